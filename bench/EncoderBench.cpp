/*
 * Starts three servers in turn, each with its own home and simulated encoders, and measures them
 * through PMS calls. Two runs put the same sixteen clients on one and then on four encoders to
 * compare throughput. The third keeps the single encoder occupied and times what a second caller
 * is told. Each server is stopped at the end of its block, before the next one starts.
 */
#include "bench/EncoderBench.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bench/PmsClient.h"
#include "bench/ServerProcess.h"

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kClients = 16;

std::string ReadOn(int encoder) {
    return "<DoorRequest type=\"ReadCard\" encoder=\"" + std::to_string(encoder) + "\"/>";
}

// A vorpade in `home` with `encoders` encoders on COM1.. (each with a card dispenser and `delayMs`
// per library call) and the extra DoorlockOption lines.
struct EncoderServer {
    TempHome home;
    uint16_t port = FreeLoopbackPort();
    // Declared last and so destroyed first: the server stops before TempHome deletes the directory
    // it works in.
    std::unique_ptr<ServerProcess> process;

    bool Start(const std::string& binDir, int encoders, int delayMs, const std::string& doorlockOption) {
        std::filesystem::create_directories(home.path() + "/encoder");
        {
            std::ofstream out(home.path() + "/Option.ini", std::ios::binary | std::ios::trunc);
            out << "[SysOption]\r\nDoorlockPortNo=" << port << "\r\n[DoorlockOption]\r\n"
                << doorlockOption << "[DoorLockOptions]\r\nHotelFlag=1\r\n[Encoders]\r\n";
            for (int e = 1; e <= encoders; ++e) out << e << "=COM" << e << "\r\n";
        }
        const std::string sim = binDir + "/cardenc-sim";
        for (int e = 1; e <= encoders; ++e) {
            const std::string n = std::to_string(e);
            // Each encoder gets its cards and its delay before the server starts, and a simulator
            // command that fails stops the whole start.
            if (RunQuiet({sim, "--dir", home.path() + "/encoder", "feed", n, "100000"}) != 0 ||
                RunQuiet({sim, "--dir", home.path() + "/encoder", "delay", n, std::to_string(delayMs)}) != 0)
                return false;
        }
        process = std::make_unique<ServerProcess>(binDir + "/vorpade", home.path());
        return process->WaitListening(port, 30s).count() >= 0;
    }
};

bool Succeeded(const std::optional<std::string>& reply) {
    return reply && reply->find("<ResultCode>200</ResultCode>") != std::string::npos;
}

// kClients clients, each `perClient` reads on encoder (client % encoders) + 1; replies per second.
double Rate(uint16_t port, int encoders, int perClient, int& failures) {
    std::atomic<int> failed{0};
    const auto begin = Clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            for (int i = 0; i < perClient; ++i) {
                // Clients are dealt out in turn: with four encoders, client 5 uses 5 % 4 + 1 =
                // encoder 2, so each encoder serves four clients.
                if (!Succeeded(PmsCall(port, ReadOn(c % encoders + 1), 120s))) ++failed;
            }
        });
    }
    for (auto& t : clients) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    failures += failed.load();
    // Failed calls count in the rate too, so it has to be read together with `failures`. One read
    // takes two calls of 200 ms, so 16 reads served one after another on one encoder take about
    // 6.4 s, or 2.5 per second; four encoders sharing 64 reads could reach about 10.
    return seconds > 0 ? kClients * perClient / seconds : 0;
}

}  // namespace

bool MeasureEncoders(const std::string& binDir, EncoderFigures& figures) {
    {
        EncoderServer one;
        if (!one.Start(binDir, 1, 200, "")) return false;
        figures.oneEncoderRate = Rate(one.port, 1, 1, figures.failures);
    }
    {
        EncoderServer four;
        if (!four.Start(binDir, 4, 200, "")) return false;
        figures.fourEncoderRate = Rate(four.port, 4, 4, figures.failures);
    }
    {
        // A read of 1.5 s per call holds the encoder for 3 s.
        EncoderServer held;
        if (!held.Start(binDir, 1, 1500, "EncoderWaitSeconds=1\r\n")) return false;
        auto holder = std::async(std::launch::async, [&] { return PmsCall(held.port, ReadOn(1), 30s); });
        // Gives the first read time to take the encoder; if the timed request got there first, it
        // would be the one holding it.
        std::this_thread::sleep_for(100ms);
        const auto start = Clock::now();
        const auto reply = PmsCall(held.port, ReadOn(1), 30s);
        figures.busyAnswerSeconds = std::chrono::duration<double>(Clock::now() - start).count();
        figures.busyAnswered = reply && reply->find("<ResultCode>409</ResultCode>") != std::string::npos;
        // Waits for the first read to finish while its server is still running.
        holder.get();
    }
    return true;
}

}  // namespace bench

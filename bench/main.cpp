// vorpade-bench: measures vorpade against the floors of this machine, in one run.
//
// It starts vorpade itself (offscreen, a temporary VORPADE_HOME and CARDENC_SIM_DIR, a free
// port, HotelFlag set, a card dispenser on the simulated encoder at zero delay) and speaks the
// PMS wire format to it on 127.0.0.1 only. Every loop is bounded in count and in time.
// Exit status: 0 when every target holds, 1 when one is missed, 2 when the run failed.

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/ApiBench.h"
#include "bench/DurableFloor.h"
#include "bench/EchoServer.h"
#include "bench/EncoderBench.h"
#include "bench/PmsClient.h"
#include "bench/ServerProcess.h"
#include "bench/Stats.h"
#include "bench/TlsBench.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using bench::IssueCardRequest;
using bench::Micros;
using bench::PmsCall;

// ParseArguments can replace these values except warmup, durableSamples and phaseLimit, which keep
// their defaults.
struct Settings {
    int requests = 1000;                   // per operation, one client
    int warmup = 20;                       // per operation, not counted
    int clients = 32;                      // concurrent issuing clients
    int perClient = 25;                    // requests of each concurrent client
    int idle = 1000;                       // idle connections held open
    int starts = 3;                        // start-up measurements
    int durableSamples = 200;              // samples of each durable write
    // Checked between requests only, so a call already under way may run past it.
    std::chrono::seconds phaseLimit{120};  // wall-clock bound of each phase
    std::string binDir;
};

const char* kReadCard = "<DoorRequest type=\"ReadCard\"/>";
const char* kEraseCard = "<DoorRequest type=\"EraseCard\"/>";

// Takes the text between the first opening and the first closing tag, and gives an empty string
// when either is missing or they are out of order. For CardNo in "<CardNo>17</CardNo>", a is 0,
// the opening tag is 8 long and b is 10, so 2 characters from position 8 give "17".
std::string Element(const std::string& reply, const std::string& name) {
    const std::string open = "<" + name + ">", close = "</" + name + ">";
    auto a = reply.find(open);
    auto b = reply.find(close);
    if (a == std::string::npos || b == std::string::npos || b < a) return {};
    return reply.substr(a + open.size(), b - a - open.size());
}

// The closing NUL must have arrived, so a reply cut off after its ResultCode still counts as
// failed.
bool Succeeded(const std::optional<std::string>& reply) {
    return reply && !reply->empty() && reply->back() == '\0' && Element(*reply, "ResultCode") == "200";
}

// micros has an entry for each counted request, failed ones included, while cardNumbers holds only
// numbers from successful replies. The two sizes therefore differ once something fails.
struct Series {
    std::vector<double> micros;
    int failures = 0;
    double wallSeconds = 0;
    std::vector<long long> cardNumbers;
};

// One client, `count` requests in a row; the request text may depend on the index.
Series RunSequential(uint16_t port, int count, int warmup, const std::function<std::string(int)>& request,
                     bool expectServerReply, std::chrono::seconds limit) {
    Series s;
    // Warm-up requests get the indexes -1, -2 and so on, which keeps them apart from the counted
    // ones starting at 0. Their replies and card numbers are dropped.
    for (int i = 0; i < warmup; ++i) PmsCall(port, request(-1 - i));
    const auto begin = Clock::now();
    for (int i = 0; i < count && Clock::now() - begin < limit; ++i) {
        // Built before the clock starts, so composing the text is not part of the measured time.
        const std::string text = request(i);
        auto start = Clock::now();
        auto reply = PmsCall(port, text, 30s);
        s.micros.push_back(Micros(Clock::now() - start));
        // An echo returns the text plus its NUL, hence one byte more than was sent; its size is
        // compared, not its content. A server reply must pass Succeeded instead.
        bool ok = expectServerReply ? Succeeded(reply) : (reply && reply->size() == text.size() + 1);
        if (!ok) ++s.failures;
        if (ok && expectServerReply) {
            // A reply may succeed without a CardNo; it then adds no number and is no failure.
            const std::string card = Element(*reply, "CardNo");
            if (!card.empty()) s.cardNumbers.push_back(std::atoll(card.c_str()));
        }
    }
    s.wallSeconds = std::chrono::duration<double>(Clock::now() - begin).count();
    return s;
}

// The column widths must match those in PrintSeries and PrintSamples, or the table no longer lines
// up.
void PrintHeader() {
    std::printf("%-34s %8s %6s %10s %10s %10s %11s %8s\n", "measurement", "requests", "conc", "p50 us",
                "p95 us", "p99 us", "req/s", "failed");
}

void PrintSeries(const std::string& name, const Series& s, int concurrency) {
    // The rate divides the number of requests made, failed ones included, by the wall time, so
    // with several clients it reflects their overlap, which the percentiles do not.
    std::printf("%-34s %8zu %6d %10.1f %10.1f %10.1f %11.1f %8d\n", name.c_str(), s.micros.size(),
                concurrency, bench::Percentile(s.micros, 50), bench::Percentile(s.micros, 95),
                bench::Percentile(s.micros, 99),
                s.wallSeconds > 0 ? static_cast<double>(s.micros.size()) / s.wallSeconds : 0.0, s.failures);
}

// For bare sample lists, which carry neither a wall time nor a failure count; those two columns
// show a dash.
void PrintSamples(const std::string& name, const std::vector<double>& samples) {
    std::printf("%-34s %8zu %6d %10.1f %10.1f %10.1f %11s %8s\n", name.c_str(), samples.size(), 1,
                bench::Percentile(samples, 50), bench::Percentile(samples, 95),
                bench::Percentile(samples, 99), "-", "-");
}

struct Target {
    std::string name;
    double value;
    std::string relation;  // "<=" or ">="
    double limit;
    // Any relation other than "<=" is read as ">=", so a new kind of comparison needs its own
    // branch here.
    bool ok() const { return relation == "<=" ? value <= limit : value >= limit; }
};

// The stream closes on return, so the file is complete before a server is started on this home.
// The port must be the one later given to WaitListening.
void WriteOptionIni(const std::string& home, uint16_t port) {
    std::ofstream out(home + "/Option.ini", std::ios::binary | std::ios::trunc);
    out << "[SysOption]\r\nDoorlockPortNo=" << port
        << "\r\n[DoorlockOption]\r\nSaveDoorlockRecord=1\r\n"
           "[DoorLockOptions]\r\nCommPort=COM1\r\nHotelFlag=1\r\nFDoorLockType=RF\r\nCurrentCardNo=1\r\n";
}

// Sets up encoder 1 in the directory that ServerProcess hands to vorpade for the same home. The
// feed runs only if the reset exited with 0.
bool PrepareEncoder(const Settings& settings, const std::string& home) {
    std::filesystem::create_directories(home + "/encoder");
    const std::string sim = settings.binDir + "/cardenc-sim";
    return bench::RunQuiet({sim, "--dir", home + "/encoder", "reset", "1"}) == 0 &&
           bench::RunQuiet({sim, "--dir", home + "/encoder", "feed", "1", "100000"}) == 0;
}

// Accepts a whole decimal number from 1 to 1000000 and ends the program with status 2 otherwise:
// "12x" stops at the x, and an empty text leaves end at its start. The upper bound also makes the
// cast to int lossless, and the lower one means at least one server start in Run.
int ParseInt(const char* text, const char* name) {
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < 1 || v > 1000000) {
        std::fprintf(stderr, "bad value for %s: %s\n", name, text);
        std::exit(2);
    }
    return static_cast<int>(v);
}

Settings ParseArguments(int argc, char** argv) {
    Settings s;
    // By default the other programs are looked for beside this executable, wherever it was called
    // from; --bin overrides that.
    s.binDir = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", name);
                std::exit(2);
            }
            // Advancing the loop's own index consumes the value, so the next round does not take
            // it for an option.
            return argv[++i];
        };
        if (a == "--requests")
            s.requests = ParseInt(value("--requests"), "--requests");
        else if (a == "--clients")
            s.clients = ParseInt(value("--clients"), "--clients");
        else if (a == "--per-client")
            s.perClient = ParseInt(value("--per-client"), "--per-client");
        else if (a == "--idle")
            s.idle = ParseInt(value("--idle"), "--idle");
        else if (a == "--starts")
            s.starts = ParseInt(value("--starts"), "--starts");
        else if (a == "--bin")
            s.binDir = value("--bin");
        else {
            std::fprintf(stderr,
                         "usage: vorpade-bench [--requests N] [--clients N] [--per-client N] [--idle N] "
                         "[--starts N] [--bin DIR]\n");
            std::exit(2);
        }
    }
    return s;
}

// Runs the phases in a fixed order: the floors, one vorpade under load, the report on it, then the
// several-encoder, TLS and key API benches. A phase that cannot run ends everything with 2 at
// once; missed targets and failed requests are only gathered and judged at the end.
int Run(const Settings& settings) {
    // Needed before the idle phase, which holds up to settings.idle sockets open in this process
    // at the same time.
    bench::RaiseFileLimit();
    utsname u{};
    uname(&u);
    std::printf("vorpade-bench: %s %s, %u cores; %d requests per operation, 127.0.0.1 only\n\n", u.sysname,
                u.release, std::thread::hardware_concurrency(), settings.requests);

    // Floor (a): the same client against a NUL-echo server of the listener's shape.
    Series echoRead, echoIssue;
    {
        // The block ends the echo server before anything else is measured, so it does not compete
        // for the machine.
        bench::EchoServer echo;
        echoRead = RunSequential(
            echo.port(), settings.requests, settings.warmup, [](int) { return kReadCard; }, false,
            settings.phaseLimit);
        echoIssue = RunSequential(echo.port(), settings.requests, settings.warmup, IssueCardRequest, false,
                                  settings.phaseLimit);
    }

    // Floor (b): the durable writes of one card issue, on the same file system as the server's home.
    bench::TempHome floorDir;
    const auto iniSamples = bench::MeasureIniReplace(floorDir.path(), settings.durableSamples);
    const auto sqlSamples = bench::MeasureSqliteInsert(floorDir.path(), settings.durableSamples);
    // Not floors but the parts of a request that are neither wire nor durable write.
    const auto logSamples = bench::MeasureLogEntry(floorDir.path(), settings.durableSamples);
    // This encoder state lies under floorDir, apart from the one under home, so the samples taken
    // here use up none of the cards fed for the server.
    if (!PrepareEncoder(settings, floorDir.path())) {
        std::fprintf(stderr, "cardenc-sim failed (is %s/cardenc-sim built?)\n", settings.binDir.c_str());
        return 2;
    }
    const auto encoderSamples =
        bench::MeasureEncoderReadAndBeep(floorDir.path() + "/encoder", settings.durableSamples);

    // Start-up to a listening socket; the last start stays up for the load.
    bench::TempHome home;
    // Chosen once and kept for all starts, because Option.ini is written only once, before the
    // first of them.
    const uint16_t port = bench::FreeLoopbackPort();
    WriteOptionIni(home.path(), port);
    if (!PrepareEncoder(settings, home.path())) {
        std::fprintf(stderr, "cardenc-sim failed (is %s/cardenc-sim built?)\n", settings.binDir.c_str());
        return 2;
    }
    std::vector<double> startups;
    std::unique_ptr<bench::ServerProcess> server;
    for (int i = 0; i < settings.starts; ++i) {
        // The old server has to be gone before the new one is constructed, since both use the same
        // port and home. Assignment alone would build the new one first and destroy the old one
        // afterwards.
        server.reset();
        server = std::make_unique<bench::ServerProcess>(settings.binDir + "/vorpade", home.path());
        auto t = server->WaitListening(port, 20s);
        // A negative duration means that the process exited or that the 20 s passed.
        if (t.count() < 0) {
            std::fprintf(stderr, "vorpade did not listen on %u; see %s/stdout.txt\n", port,
                         home.path().c_str());
            // The output is copied to stderr now, because home is deleted with its contents on
            // return.
            std::ifstream out(home.path() + "/stdout.txt");
            std::cerr << out.rdbuf();
            return 2;
        }
        startups.push_back(static_cast<double>(t.count()));
    }

    // The server at work, one client.
    Series read = RunSequential(
        port, settings.requests, settings.warmup, [](int) { return kReadCard; }, true, settings.phaseLimit);
    // Only the counted requests hand their card numbers to the distinctness check; the warm-up
    // issues cards too, but their numbers are not kept.
    Series issue =
        RunSequential(port, settings.requests, settings.warmup, IssueCardRequest, true, settings.phaseLimit);
    Series erase = RunSequential(
        port, settings.requests, settings.warmup, [](int) { return kEraseCard; }, true, settings.phaseLimit);

    // 32 concurrent PMS clients issuing cards.
    Series concurrent;
    {
        // Guards `concurrent`, the one object that the client threads write to in common.
        std::mutex mutex;
        std::vector<std::thread> threads;
        const auto begin = Clock::now();
        for (int c = 0; c < settings.clients; ++c) {
            // The client number is captured by value because the loop goes on changing c. The rest
            // is taken by reference, which holds because the threads are joined before this block
            // ends.
            threads.emplace_back([&, c] {
                Series mine;
                for (int i = 0; i < settings.perClient && Clock::now() - begin < settings.phaseLimit; ++i) {
                    auto start = Clock::now();
                    // Gives each client its own range of indexes: client 3, request 7 becomes
                    // 300007. The ranges stay apart as long as perClient is at most 100000.
                    auto reply = PmsCall(port, IssueCardRequest(c * 100000 + i), 60s);
                    mine.micros.push_back(Micros(Clock::now() - start));
                    // Here a successful reply without a CardNo is stored as 0, unlike in
                    // RunSequential, so two of them would fail the distinctness check.
                    if (Succeeded(reply))
                        mine.cardNumbers.push_back(std::atoll(Element(*reply, "CardNo").c_str()));
                    else
                        ++mine.failures;
                }
                // Each thread collects into its own Series and merges once at the end, so waiting
                // for the lock never enters a measured request.
                std::lock_guard<std::mutex> guard(mutex);
                concurrent.micros.insert(concurrent.micros.end(), mine.micros.begin(), mine.micros.end());
                concurrent.cardNumbers.insert(concurrent.cardNumbers.end(), mine.cardNumbers.begin(),
                                              mine.cardNumbers.end());
                concurrent.failures += mine.failures;
            });
        }
        for (auto& t : threads) t.join();
        // Runs from before the first thread is created until the last is joined, so the slowest
        // client sets the wall time. It may be read only after the joins.
        concurrent.wallSeconds = std::chrono::duration<double>(Clock::now() - begin).count();
    }

    // 1000 idle connections held open, and one request answered meanwhile.
    const long rssBeforeIdle = server->RssKiB();
    long rssWithIdle = -1;
    int idleOpened = 0;
    bool answeredWhileIdle = false;
    double idleRequestMicros = 0;
    {
        // Owns the connections until the end of the block, so they are still held while the single
        // request below is timed.
        std::vector<bench::Socket> idle;
        idle.reserve(static_cast<size_t>(settings.idle));
        for (int i = 0; i < settings.idle; ++i) {
            bench::Socket s = bench::ConnectLoopback(port);
            // Stopping early is not an error here, but idleOpened then differs from settings.idle
            // and the final check fails.
            if (!s.valid()) break;
            idle.push_back(std::move(s));
        }
        idleOpened = static_cast<int>(idle.size());
        // Give the server time to accept them all and start their threads.
        const auto settle = Clock::now();
        long last = -1;
        // Waits until two readings 200 ms apart are equal, for about 10 s at most. Readings of
        // 50000, 52000 and 52000 KiB end it on the third, after some 600 ms. An unreadable value
        // of -1 equals the starting value and ends it on the first.
        while (Clock::now() - settle < 10s) {
            std::this_thread::sleep_for(200ms);
            long now = server->RssKiB();
            if (now == last) break;
            last = now;
        }
        rssWithIdle = server->RssKiB();
        auto start = Clock::now();
        answeredWhileIdle = Succeeded(PmsCall(port, kReadCard, 30s));
        idleRequestMicros = Micros(Clock::now() - start);
    }
    // The peak and the running state must be read before Stop, since both ask about a live
    // process.
    const long peakRss = server->PeakRssKiB();
    const bool serverUp = server->Running();
    const int exitStatus = server->Stop();

    std::vector<long long> allIssued = issue.cardNumbers;
    allIssued.insert(allIssued.end(), concurrent.cardNumbers.begin(), concurrent.cardNumbers.end());
    // A set drops duplicates, so equal sizes prove that no number was issued twice. With the
    // defaults and no failure, 1000 sequential and 32 * 25 = 800 concurrent requests should give
    // 1800 of each.
    const size_t distinct = std::set<long long>(allIssued.begin(), allIssued.end()).size();

    // Report.
    PrintHeader();
    PrintSeries("floor: echo, ReadCard text", echoRead, 1);
    PrintSeries("floor: echo, IssueCard text", echoIssue, 1);
    PrintSamples("floor: INI replace (4 keys)", iniSamples);
    PrintSamples("floor: SQLite insert (FULL, WAL)", sqlSamples);
    PrintSamples("part: one log entry", logSamples);
    PrintSamples("part: encoder read + beep (sim)", encoderSamples);
    PrintSeries("vorpade ReadCard", read, 1);
    PrintSeries("vorpade IssueCard", issue, 1);
    PrintSeries("vorpade EraseCard", erase, 1);
    PrintSeries("vorpade IssueCard, concurrent", concurrent, settings.clients);
    std::printf("\nstart-up to listening socket (us):");
    for (double s : startups) std::printf(" %.0f", s);
    std::printf(
        "\nidle connections: %d opened, server RSS %ld KiB -> %ld KiB (+%.1f MiB); request meanwhile %s in "
        "%.0f us\n",
        idleOpened, rssBeforeIdle, rssWithIdle, static_cast<double>(rssWithIdle - rssBeforeIdle) / 1024.0,
        answeredWhileIdle ? "answered" : "NOT answered", idleRequestMicros);
    std::printf("server peak RSS (VmHWM): %ld KiB (%.1f MiB); exit status after SIGTERM: %d\n", peakRss,
                static_cast<double>(peakRss) / 1024.0, exitStatus);
    std::printf("card numbers issued: %zu, distinct: %zu\n\n", allIssued.size(), distinct);

    const double echoReadP50 = bench::Percentile(echoRead.micros, 50);
    const double echoIssueP50 = bench::Percentile(echoIssue.micros, 50);
    // One INI replacement and one SQLite insert are added up as the durable cost of a single
    // issue.
    const double durableP50 = bench::Percentile(iniSamples, 50) + bench::Percentile(sqlSamples, 50);
    const double readP50 = bench::Percentile(read.micros, 50);
    const double issueP50 = bench::Percentile(issue.micros, 50);
    const double eraseP50 = bench::Percentile(erase.micros, 50);
    // Turns a median in microseconds into requests per second: 2000 us gives 500.
    const double oneClientRate = issueP50 > 0 ? 1e6 / issueP50 : 0;
    // Counts successful issues only, so failures lower this rate although they still count in the
    // req/s column.
    const double concurrentRate =
        concurrent.wallSeconds > 0
            ? static_cast<double>(concurrent.cardNumbers.size()) / concurrent.wallSeconds
            : 0;

    std::printf("ratios to the floor (medians of this run):\n");
    std::printf("  EraseCard p50 / echo p50                       %6.2f (no target)\n",
                eraseP50 / echoReadP50);
    // The simulated encoder stands in for hardware: its share shows what is the server's own.
    const double encoderP50 = bench::Percentile(encoderSamples, 50);
    std::printf("  (ReadCard p50 - encoder read+beep p50) / echo  %6.2f (no target)\n",
                (readP50 - encoderP50) / echoReadP50);
    // Several encoders, each a vorpade of its own, after the main server has stopped.
    bench::EncoderFigures encoders;
    // False means that the servers did not start. Requests that went wrong are counted in
    // encoders.failures and judged at the end.
    if (!bench::MeasureEncoders(settings.binDir, encoders)) {
        std::fprintf(stderr, "vorpade with several encoders did not start\n");
        return 2;
    }
    std::printf(
        "several encoders (200 ms per library call, 16 clients): one encoder %.2f req/s, four %.2f req/s\n",
        encoders.oneEncoderRate, encoders.fourEncoderRate);
    std::printf("busy answer (EncoderWaitSeconds=1, encoder held 3 s): %s after %.3f s\n\n",
                encoders.busyAnswered ? "409" : "NOT the busy reply", encoders.busyAnswerSeconds);

    // The TLS port with client certificates, sessions resumed, against a TLS echo of the same shape.
    bench::TlsFigures tls;
    if (!bench::MeasureTls(settings.binDir, settings.requests, tls)) {
        std::fprintf(stderr, "the TLS measurement could not run (openssl tool, or vorpade with [Tls])\n");
        return 2;
    }
    const double tlsEchoP50 = bench::Percentile(tls.echoResumed, 50);
    const double tlsReadP50 = bench::Percentile(tls.readResumed, 50);
    const double fullP50 = bench::Percentile(tls.echoFull, 50);
    PrintHeader();
    PrintSamples("floor: TLS echo, resumed", tls.echoResumed);
    PrintSamples("floor: TLS echo, full handshake", tls.echoFull);
    PrintSamples("vorpade ReadCard over TLS, resumed", tls.readResumed);
    // Both medians come from the same kind of echo server and text, so their difference is the
    // price of the handshake.
    std::printf(
        "full handshake (client certificate, RSA 2048) costs %.0f us more than a resumed one; "
        "%d calls meant to resume did not\n\n",
        fullP50 - tlsEchoP50, tls.notResumed);

    // The HTTP key API over HTTPS, kept alive, against the XML IssueCard and a TLS echo of one run.
    bench::ApiFigures api;
    // Brings its own XML and echo series, so the key API is compared with figures taken in the
    // same phase and not with those above.
    if (!bench::MeasureApi(settings.binDir, settings.requests, api)) {
        std::fprintf(
            stderr, "the key API measurement could not run (vorpaded with [Api], vorpade-admin api-token)\n");
        return 2;
    }
    const double apiXmlP50 = bench::Percentile(api.xmlIssue, 50);
    const double apiKeyP50 = bench::Percentile(api.apiKey, 50);
    const double apiRetryP50 = bench::Percentile(api.apiRetry, 50);
    const double apiEchoP50 = bench::Percentile(api.tlsEcho, 50);
    PrintHeader();
    PrintSamples("floor: TLS echo, resumed (key API run)", api.tlsEcho);
    PrintSamples("vorpaded XML IssueCard (key API run)", api.xmlIssue);
    PrintSamples("POST /v1/keys over HTTPS, kept alive", api.apiKey);
    PrintSamples("POST /v1/keys retried, answered from the store", api.apiRetry);
    std::printf("\n");

    // Most values are ratios of medians, which lets the limits hold on machines of different
    // speed; the busy answer, the memory growth and the start-up time are absolute. With an echo
    // of 100 us and a durable cost of 1900 us, an IssueCard median of up to 4000 us meets its
    // limit of 2.0.
    std::vector<Target> targets = {
        {"POST /v1/keys p50 / XML IssueCard p50", apiXmlP50 > 0 ? apiKeyP50 / apiXmlP50 : 0, "<=", 1.5},
        {"retried key p50 / TLS echo p50 (resumed)", apiEchoP50 > 0 ? apiRetryP50 / apiEchoP50 : 0,
         "<=", 1.5},
        {"ReadCard p50 / (echo p50 + encoder read+beep p50)", readP50 / (echoReadP50 + encoderP50),
         "<=", 1.5},
        {"TLS ReadCard p50 / TLS echo p50 (resumed)", tlsEchoP50 > 0 ? tlsReadP50 / tlsEchoP50 : 0,
         "<=", 1.5},
        {"four-encoder rate / one-encoder rate",
         encoders.oneEncoderRate > 0 ? encoders.fourEncoderRate / encoders.oneEncoderRate : 0, ">=", 3.5},
        {"busy answer, s", encoders.busyAnswerSeconds, "<=", 1.3},
        {"IssueCard p50 / (echo p50 + durable p50)", issueP50 / (echoIssueP50 + durableP50), "<=", 2.0},
        {"32-client issue rate / (1 / IssueCard p50)", oneClientRate > 0 ? concurrentRate / oneClientRate : 0,
         ">=", 0.8},
        {"idle-connection RSS growth, MiB", static_cast<double>(rssWithIdle - rssBeforeIdle) / 1024.0,
         "<=", 64},
        {"start-up to listening, s (median)", bench::Percentile(startups, 50) / 1e6, "<=", 1.0},
    };
    bool allOk = true;
    // Goes through the whole list even after a miss, so that one run shows every target's result.
    for (const auto& t : targets) {
        std::printf("  %-52s %6.2f %s %-5g %s\n", t.name.c_str(), t.value, t.relation.c_str(), t.limit,
                    t.ok() ? "ok" : "MISSED");
        allOk = allOk && t.ok();
    }
    const int failures = read.failures + issue.failures + erase.failures + concurrent.failures;
    // Correctness is kept apart from speed: one failed request, a repeated card number or a
    // missing idle connection fails the run even if all targets are met.
    const bool correct = failures == 0 && distinct == allIssued.size() && idleOpened == settings.idle &&
                         answeredWhileIdle && serverUp && encoders.failures == 0 && encoders.busyAnswered &&
                         tls.failures == 0 && tls.notResumed == 0 && api.failures == 0;
    std::printf("  %-52s %s\n", "every request answered, card numbers distinct", correct ? "ok" : "FAILED");
    return allOk && correct ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Catching here makes sure the stack is unwound, so the destructors stop a running vorpade and
    // remove the temporary directories before the exit with 2.
    try {
        return Run(ParseArguments(argc, argv));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vorpade-bench: %s\n", e.what());
        return 2;
    }
}

/*
 * Times issuing a room key through vorpaded in three ways (the XML call, a new API key request, a
 * repeated one) beside a plain TLS echo. MeasureApi first makes everything the server needs in a
 * temporary home: certificates, settings, dispensed cards and a token. Only then does it start
 * vorpaded and run the series one after another. The API calls share one KeptConnection, whose
 * input buffer carries over from answer to answer, so they must be made strictly in turn. Calls
 * without the expected answer are added to the figures' failure count and do not end the run.
 */
#include "bench/ApiBench.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "bench/PmsClient.h"
#include "bench/ServerProcess.h"
#include "bench/Stats.h"
#include "bench/TlsBench.h"
#include "platform/Tls.h"

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Each series starts at -10 and drops the timings and failures of the calls below 0, so the
// figures leave out first-use costs.
constexpr int kWarmup = 10;

// The first line vorpade-admin prints: the new token.
std::string NewToken(const std::string& binDir, const std::string& home) {
    // Names the home both in the environment and with --data, and hides error output, so a failing
    // command simply yields no line.
    const std::string command = "VORPADE_HOME='" + home + "/' '" + binDir + "/vorpade-admin' --data '" +
                                home + "/' api-token add bench 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    char line[256] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    ::pclose(pipe);
    std::string token = read ? line : "";
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
    // An empty result stands for every failure here; the caller's prefix check catches it.
    return token;
}

// An HTTPS connection kept open for call after call, as a connector holds one.
class KeptConnection {
public:
    KeptConnection(const std::shared_ptr<platform::TlsContext>& client, uint16_t port)
        : socket_(ConnectLoopback(port)) {
        if (!socket_.valid()) return;
        session_ = std::make_unique<platform::TlsSession>(client, socket_.fd(), false, "localhost");
        // Dropping the session after a failed handshake makes each later Call return nullopt, so
        // the failure shows up in the counts.
        if (session_->Handshake(Clock::now() + 30s) != platform::TlsSession::Result::Ok) session_.reset();
    }
    // The status and body of one call; nullopt when the connection failed.
    std::optional<std::pair<int, std::string>> Call(const std::string& request) {
        const auto deadline = Clock::now() + 30s;
        if (!session_ || session_->Write(request, deadline) != platform::TlsSession::Result::Ok)
            return std::nullopt;
        // Reads until the whole head and the announced body are in the buffer, since one read may
        // bring only part of an answer.
        for (;;) {
            const std::size_t headEnd = in_.find("\r\n\r\n");
            if (headEnd != std::string::npos) {
                const std::size_t length = ContentLength(in_.substr(0, headEnd));
                if (in_.size() >= headEnd + 4 + length) {
                    // In "HTTP/1.1 201 Created" the status code starts at offset 9 and is three
                    // characters long.
                    const int status = std::atoi(in_.substr(9, 3).c_str());
                    std::string body = in_.substr(headEnd + 4, length);
                    // Takes away just this answer, 4 being the length of the blank-line separator;
                    // bytes beyond it stay for the next call.
                    in_.erase(0, headEnd + 4 + length);
                    return std::make_pair(status, body);
                }
            }
            std::string bytes;
            if (session_->Read(bytes, deadline) != platform::TlsSession::Result::Ok) return std::nullopt;
            in_ += bytes;
        }
    }

private:
    static std::size_t ContentLength(const std::string& head) {
        const std::size_t at = head.find("Content-Length: ");
        // The header name with its colon and space is 16 characters; stoul stops at the line end.
        // Without the header the body counts as empty.
        return at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
    }

    // Declared before the session, which works on its descriptor, so it is destroyed after the
    // session.
    Socket socket_;
    std::unique_ptr<platform::TlsSession> session_;
    std::string in_;
};

std::string KeyCall(const std::string& token, const std::string& key, int n) {
    const std::string body = R"({"room":"101001","guest":"Bench","registration":"R)" + std::to_string(n) +
                             R"(","departure":"2030-06-02T12:00:00"})";
    return "POST /v1/keys HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer " + token +
           "\r\nIdempotency-Key: " + key +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

}  // namespace

bool MeasureApi(const std::string& binDir, int requests, ApiFigures& figures) {
    TempHome home;
    const std::string dir = home.path();
    if (!MakeCertificates(dir)) return false;
    TlsFigures tls;
    figures.tlsEcho = TlsEchoSeries(dir, requests, false, tls);
    figures.failures += tls.failures;

    // vorpaded with the key API on every address (so HTTPS), a card dispenser on the encoder.
    std::filesystem::create_directories(dir + "/encoder");
    const uint16_t port = FreeLoopbackPort();
    const uint16_t apiPort = FreeLoopbackPort();
    {
        // The block closes the file, and so flushes it, before the server is started on this
        // directory.
        std::ofstream out(dir + "/Option.ini", std::ios::binary | std::ios::trunc);
        out << "[SysOption]\r\nDoorlockPortNo=" << port
            << "\r\n[DoorLockOptions]\r\nHotelFlag=1\r\n[Tls]\r\nCertificate=" << dir
            << "/server.pem\r\nPrivateKey=" << dir << "/server.key\r\n[Api]\r\nPortNo=" << apiPort
            << "\r\nBind=0.0.0.0\r\n";
    }
    if (RunQuiet({binDir + "/cardenc-sim", "--dir", dir + "/encoder", "feed", "1", "100000"}) != 0)
        return false;
    const std::string token = NewToken(binDir, dir);
    if (token.rfind("vpk_", 0) != 0) return false;
    ServerProcess server(binDir + "/vorpaded", dir);
    if (server.WaitListening(apiPort, 30s).count() < 0) return false;

    // The XML IssueCard of the same server, the reference.
    for (int i = -kWarmup; i < requests; ++i) {
        const auto start = Clock::now();
        const auto reply = PmsCall(port, IssueCardRequest(1000000 + i));
        const double took = Micros(Clock::now() - start);
        if (i < 0) continue;
        figures.xmlIssue.push_back(took);
        if (!reply || reply->find("<ResultCode>200</ResultCode>") == std::string::npos) ++figures.failures;
    }

    const platform::TlsFiles clientFiles{"", "", dir + "/ca.pem"};
    KeptConnection connection(platform::TlsContext::Client(clientFiles), apiPort);
    for (int i = -kWarmup; i < requests; ++i) {
        const auto start = Clock::now();
        // Warm-up call -10 sends "bench-0" and the first counted call "bench-10", so no key
        // repeats within this series.
        const auto answer = connection.Call(KeyCall(token, "bench-" + std::to_string(i + kWarmup), i));
        const double took = Micros(Clock::now() - start);
        if (i < 0) continue;
        figures.apiKey.push_back(took);
        if (!answer || answer->first != 201) ++figures.failures;
    }
    // The first key again and again: answered from the store, no card written.
    for (int i = -kWarmup; i < requests; ++i) {
        const auto start = Clock::now();
        // Key and body both equal those of the first warm-up call above, registration "R-10"
        // included, which makes this a true repeat of that request.
        const auto answer = connection.Call(KeyCall(token, "bench-0", -kWarmup));
        const double took = Micros(Clock::now() - start);
        if (i < 0) continue;
        figures.apiRetry.push_back(took);
        if (!answer || answer->first != 201) ++figures.failures;
    }
    // True also requires a clean server exit; failed calls show only in figures.failures.
    return server.Stop() == 0;
}

}  // namespace bench

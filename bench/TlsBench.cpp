/*
 * Times calls over TLS with client certificates, first against an echo on platform::TcpServer and
 * then against a vorpade started for the purpose, so the two can be compared within one run.
 * MeasureTls makes the certificates, runs the echo series twice, writes Option.ini, feeds the
 * encoder and only then starts vorpade. Both kinds of call go through Series, which repeats
 * TlsCall and adds its counts to one shared TlsFigures, so failures is a sum over the three
 * series.
 */
#include "bench/TlsBench.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench/PmsClient.h"
#include "bench/ServerProcess.h"
#include "bench/Stats.h"
#include "platform/TcpServer.h"
#include "platform/Tls.h"

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kWarmup = 10;
const char kReadCard[] = "<DoorRequest type=\"ReadCard\"/>";

// One PMS exchange over TLS: connect, handshake, the text and its NUL, everything until the
// server closes. Gives the reply, or nothing on a failure; `resumed` tells how the session began.
std::optional<std::string> TlsCall(const std::shared_ptr<platform::TlsContext>& client, uint16_t port,
                                   const std::string& text, bool& resumed) {
    Socket socket = ConnectLoopback(port);
    if (!socket.valid()) return std::nullopt;
    platform::TlsSession session(client, socket.fd(), false, "localhost");
    // One deadline covers handshake, write and all reads, so a call is bounded as a whole and not
    // per step.
    const auto deadline = Clock::now() + 30s;
    if (session.Handshake(deadline) != platform::TlsSession::Result::Ok) return std::nullopt;
    resumed = session.Resumed();
    if (session.Write(text + std::string(1, '\0'), deadline) != platform::TlsSession::Result::Ok)
        return std::nullopt;
    std::string reply, bytes;
    platform::TlsSession::Result result;
    while ((result = session.Read(bytes, deadline)) == platform::TlsSession::Result::Ok) reply += bytes;
    // result was set by the loop's last Read, so closing our side here does not change the verdict
    // below.
    session.Close();
    // Only an orderly close by the peer proves the reply complete; a timeout or error drops what
    // was read so far.
    if (result != platform::TlsSession::Result::Closed) return std::nullopt;
    return reply;
}

// `count` calls in a row (after the warm-up); a fresh client context for each when `full`.
std::vector<double> Series(const std::string& dir, uint16_t port, const std::string& text, int count,
                           bool full, const std::string& expect, TlsFigures& figures) {
    const platform::TlsFiles files{dir + "/client.pem", dir + "/client.key", dir + "/ca.pem"};
    auto client = platform::TlsContext::Client(files);
    std::vector<double> micros;
    // The index starts at -10, so the first ten calls run but are not recorded. Without `full`
    // they share one client context with the counted calls, which gives those a session to resume.
    for (int i = -kWarmup; i < count; ++i) {
        // A new context knows no earlier session, which forces the full handshake. It is made
        // before the clock starts, so loading the files is not timed.
        if (full) client = platform::TlsContext::Client(files);
        bool resumed = false;
        const auto start = Clock::now();
        const auto reply = TlsCall(client, port, text, resumed);
        const double took = Micros(Clock::now() - start);
        if (i < 0) continue;
        micros.push_back(took);
        // A failed call still leaves its time in the series.
        if (!reply || reply->find(expect) == std::string::npos) ++figures.failures;
        // `resumed` stays false when a call fails before its handshake is done, so such a call
        // counts here as well as in failures.
        if (!full && !resumed) ++figures.notResumed;
    }
    return micros;
}

}  // namespace

// The run's CA, the server's certificate (localhost) and one client's, made by the openssl tool.
bool MakeCertificates(const std::string& dir) {
    // With set -e the first failing command ends the shell with a non-zero status, which the
    // caller sees as false.
    const std::string script =
        "set -e; cd '" + dir +
        "';"
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=bench-ca -keyout ca.key -out ca.pem;"
        "for n in server client; do"
        " openssl req -newkey rsa:2048 -nodes -subj /CN=bench-$n -keyout $n.key -out $n.csr;"
        " printf 'subjectAltName=DNS:localhost\\n' > $n.ext;"
        " openssl x509 -req -in $n.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile $n.ext"
        " -out $n.pem; chmod 600 $n.key; done";
    return RunQuiet({"/bin/bash", "-c", script}) == 0;
}

std::vector<double> TlsEchoSeries(const std::string& dir, int requests, bool fullHandshakes,
                                  TlsFigures& figures) {
    const platform::TlsFiles serverFiles{dir + "/server.pem", dir + "/server.key", dir + "/ca.pem"};
    auto context = platform::TlsContext::Server(serverFiles);
    platform::TcpServer echo([](platform::TcpConnection& connection) {
        try {
            if (auto request = connection.ReadRequest(platform::kMaxRequestLength, 30s))
                connection.Write(*request + std::string(1, '\0'));
        } catch (const std::exception&) {
            // The call is then counted as failed.
        }
    });
    echo.UseTls([context] { return context; });
    // Port 0 lets the system choose, so Port() is asked only after Start.
    echo.Start(0);
    std::vector<double> micros =
        Series(dir, echo.Port(), kReadCard, requests, fullHandshakes, kReadCard, figures);
    echo.Stop();
    return micros;
}

bool MeasureTls(const std::string& binDir, int requests, TlsFigures& figures) {
    TempHome home;
    const std::string dir = home.path();
    if (!MakeCertificates(dir)) return false;
    const platform::TlsFiles serverFiles{dir + "/server.pem", dir + "/server.key", dir + "/ca.pem"};

    // The floor: the listener's own TCP server over TLS, echoing the request.
    figures.echoResumed = TlsEchoSeries(dir, requests, false, figures);
    figures.echoFull = TlsEchoSeries(dir, requests, true, figures);

    // vorpade with its TLS port, a card dispenser on the simulated encoder.
    std::filesystem::create_directories(dir + "/encoder");
    const uint16_t port = FreeLoopbackPort();
    const uint16_t tlsPort = FreeLoopbackPort();
    {
        // The block closes the stream, so the whole file is on disk before vorpade reads it.
        std::ofstream out(dir + "/Option.ini", std::ios::binary | std::ios::trunc);
        out << "[SysOption]\r\nDoorlockPortNo=" << port
            << "\r\n[DoorLockOptions]\r\nHotelFlag=1\r\n[Tls]\r\nPortNo=" << tlsPort
            << "\r\nCertificate=" << serverFiles.certificate << "\r\nPrivateKey=" << serverFiles.privateKey
            << "\r\nClientCA=" << serverFiles.caFile << "\r\n";
    }
    if (RunQuiet({binDir + "/cardenc-sim", "--dir", dir + "/encoder", "feed", "1", "100000"}) != 0)
        return false;
    ServerProcess server(binDir + "/vorpade", dir);
    if (server.WaitListening(tlsPort, 30s).count() < 0) return false;
    figures.readResumed =
        Series(dir, tlsPort, kReadCard, requests, false, "<ResultCode>200</ResultCode>", figures);
    // The figures count only if vorpade also ends with status 0 on SIGTERM.
    return server.Stop() == 0;
}

}  // namespace bench

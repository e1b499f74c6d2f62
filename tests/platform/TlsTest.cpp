// TLS sessions between our own two ends over a socket pair, with certificates the openssl tool
// makes for each test run: a hotel's CA, a server, a desk client, and a client of another CA.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "platform/TcpServer.h"
#include "platform/Tls.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using platform::TlsContext;
using platform::TlsFiles;
using platform::TlsSession;

class TlsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new testsupport::TempDir();
        testsupport::MakeTestCertificates(dir_->path());
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static std::string File(const std::string& name) { return dir_->file(name); }
    static TlsFiles Own(const std::string& name, const std::string& ca) {
        return {File(name + ".pem"), File(name + ".key"), ca.empty() ? "" : File(ca + ".pem")};
    }

    // A handshake between a server and a client end over a socket pair; gives both results and the
    // name of the client's certificate as the server saw it.
    struct Outcome {
        TlsSession::Result server, client;
        std::string clientName, serverError;
    };
    static Outcome Shake(const TlsFiles& serverFiles, const TlsFiles& clientFiles, const std::string& host) {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        auto serverContext = TlsContext::Server(serverFiles);
        auto clientContext = TlsContext::Client(clientFiles);
        TlsSession server(serverContext, fds[0], true);
        TlsSession client(clientContext, fds[1], false, host);
        const auto deadline = TlsSession::Clock::now() + 5s;
        auto clientSide = std::async(std::launch::async, [&] {
            const auto result = client.Handshake(deadline);
            if (result != TlsSession::Result::Ok) ::shutdown(fds[1], SHUT_RDWR);
            return result;
        });
        Outcome outcome;
        outcome.server = server.Handshake(deadline);
        if (outcome.server != TlsSession::Result::Ok) ::shutdown(fds[0], SHUT_RDWR);
        outcome.client = clientSide.get();
        outcome.clientName = server.PeerName();
        outcome.serverError = server.Error();
        if (outcome.server == TlsSession::Result::Ok && outcome.client == TlsSession::Result::Ok) {
            // One request and its answer cross, as on the PMS port.
            EXPECT_EQ(client.Write(std::string("<Request/>\0", 11), deadline), TlsSession::Result::Ok);
            std::string bytes;
            EXPECT_EQ(server.Read(bytes, deadline), TlsSession::Result::Ok);
            EXPECT_EQ(bytes, std::string("<Request/>\0", 11));
            server.Close();
            EXPECT_EQ(client.Read(bytes, deadline), TlsSession::Result::Closed);
        }
        ::close(fds[0]);
        ::close(fds[1]);
        return outcome;
    }

    static testsupport::TempDir* dir_;
};

testsupport::TempDir* TlsTest::dir_ = nullptr;

TEST_F(TlsTest, AClientCertificateOfTheHotelCaIsTheOnlyWayIn) {
    const TlsFiles server = Own("server", "hotel-ca");
    const Outcome desk = Shake(server, Own("desk", "hotel-ca"), "localhost");
    EXPECT_EQ(desk.server, TlsSession::Result::Ok) << desk.serverError;
    EXPECT_EQ(desk.client, TlsSession::Result::Ok);
    EXPECT_EQ(desk.clientName, "FRONT-1");

    const struct {
        const char* what;
        TlsFiles client;
        std::string host;
    } refused[] = {
        {"no certificate", {"", "", File("hotel-ca.pem")}, "localhost"},
        {"another CA's certificate", Own("stranger", "hotel-ca"), "localhost"},
    };
    for (const auto& c : refused) {
        const Outcome outcome = Shake(server, c.client, c.host);
        EXPECT_NE(outcome.server, TlsSession::Result::Ok) << c.what;
        EXPECT_FALSE(outcome.serverError.empty()) << c.what;
    }
}

TEST_F(TlsTest, TheClientChecksTheServersCaAndName) {
    const TlsFiles server = Own("server", "");
    EXPECT_EQ(Shake(server, {"", "", File("hotel-ca.pem")}, "localhost").client, TlsSession::Result::Ok);
    EXPECT_NE(Shake(server, {"", "", File("hotel-ca.pem")}, "pms.hotel.lan").client, TlsSession::Result::Ok);
    EXPECT_NE(Shake(server, {"", "", File("other-ca.pem")}, "localhost").client, TlsSession::Result::Ok);
}

TEST_F(TlsTest, AHandshakeThatNeverComesEndsAtItsDeadline) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    TlsSession server(TlsContext::Server(Own("server", "")), fds[0], true);
    EXPECT_EQ(server.Handshake(TlsSession::Clock::now() + 300ms), TlsSession::Result::TimedOut);
    // Plain text where a handshake belongs fails at once.
    const std::string plain = "<DoorRequest type=\"ReadCard\"/>";
    ASSERT_EQ(::write(fds[1], plain.data(), plain.size()), static_cast<ssize_t>(plain.size()));
    TlsSession second(TlsContext::Server(Own("server", "")), fds[0], true);
    EXPECT_EQ(second.Handshake(TlsSession::Clock::now() + 5s), TlsSession::Result::Failed);
    ::close(fds[0]);
    ::close(fds[1]);
}

// A server end driven one step at a time, as a poll loop drives it: the handshake, a request
// and a reply large enough that the socket fills, so every kind of wait comes up.
TEST_F(TlsTest, StepsWithoutWaitingCarryAHandshakeARequestAndALargeReply) {
    // The library writes to a socket the peer has shut: as in the programs, that is an error
    // return, not a signal.
    ::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    TlsSession server(TlsContext::Server(Own("server", "")), fds[0], true);
    TlsSession client(TlsContext::Client({"", "", File("hotel-ca.pem")}), fds[1], false, "localhost");
    const std::string reply(1 << 20, 'x');
    const auto deadline = TlsSession::Clock::now() + 10s;
    auto clientSide = std::async(std::launch::async, [&] {
        std::string got;
        if (client.Handshake(deadline) != TlsSession::Result::Ok) return got;
        if (client.Write("GET / HTTP/1.1\r\n\r\n", deadline) != TlsSession::Result::Ok) return got;
        std::string bytes;
        while (got.size() < reply.size() && client.Read(bytes, deadline) == TlsSession::Result::Ok)
            got += bytes;
        return got;
    });
    // Polls for what the last step asked and counts the waits.
    int waits = 0;
    const auto drive = [&](const std::function<TlsSession::Step()>& step) {
        for (;;) {
            const TlsSession::Step result = step();
            if (result != TlsSession::Step::WantRead && result != TlsSession::Step::WantWrite) return result;
            ++waits;
            pollfd p{fds[0], static_cast<short>(result == TlsSession::Step::WantRead ? POLLIN : POLLOUT), 0};
            if (::poll(&p, 1, 5000) != 1) return TlsSession::Step::Failed;
        }
    };
    ASSERT_EQ(drive([&] { return server.HandshakeStep(); }), TlsSession::Step::Done) << server.Error();
    std::string request;
    ASSERT_EQ(drive([&] { return server.ReadStep(request); }), TlsSession::Step::Done);
    EXPECT_EQ(request, "GET / HTTP/1.1\r\n\r\n");
    std::size_t written = 0;
    while (written < reply.size()) {
        ASSERT_EQ(drive([&] { return server.WriteStep(std::string_view(reply).substr(written), written); }),
                  TlsSession::Step::Done);
    }
    EXPECT_EQ(clientSide.get(), reply);
    EXPECT_GT(waits, 0);
    // The client ends the session: the next read says so.
    client.Close();
    std::string rest;
    EXPECT_EQ(drive([&] { return server.ReadStep(rest); }), TlsSession::Step::Closed) << server.Error();

    // Plain text where a handshake belongs fails the first step that reads it.
    int plainFds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, plainFds), 0);
    TlsSession plainServer(TlsContext::Server(Own("server", "")), plainFds[0], true);
    EXPECT_EQ(plainServer.HandshakeStep(), TlsSession::Step::WantRead);
    const std::string plain = "GET / HTTP/1.1\r\n\r\n";
    ASSERT_EQ(::write(plainFds[1], plain.data(), plain.size()), static_cast<ssize_t>(plain.size()));
    EXPECT_EQ(plainServer.HandshakeStep(), TlsSession::Step::Failed);
    ::close(plainFds[0]);
    ::close(plainFds[1]);
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST_F(TlsTest, FileProblemsAreNamedOneLineEach) {
    EXPECT_TRUE(platform::TlsFileProblems(Own("server", "hotel-ca")).empty());
    const auto info = platform::ReadCertificate(File("desk.pem"));
    EXPECT_EQ(info.subject, "CN=FRONT-1");
    EXPECT_EQ(info.issuer, "CN=hotel-ca");
    EXPECT_FALSE(info.expired);

    // A key others can read, a key of another certificate, a missing file.
    const std::string open = File("open.key");
    testsupport::WriteFile(open, testsupport::ReadFile(File("server.key")));
    ::chmod(open.c_str(), 0644);
    const auto modes = platform::TlsFileProblems({File("server.pem"), open, ""});
    ASSERT_EQ(modes.size(), 1u);
    EXPECT_NE(modes[0].find("权限为 0644"), std::string::npos) << modes[0];
    const auto mismatch = platform::TlsFileProblems({File("server.pem"), File("desk.key"), ""});
    ASSERT_EQ(mismatch.size(), 1u);
    EXPECT_NE(mismatch[0].find("不匹配"), std::string::npos) << mismatch[0];
    const auto missing = platform::TlsFileProblems({File("none.pem"), File("server.key"), ""});
    ASSERT_FALSE(missing.empty());
    EXPECT_NE(missing[0].find("none.pem 无法读取"), std::string::npos) << missing[0];
    EXPECT_THROW(TlsContext::Server({File("server.pem"), File("desk.key"), ""}), platform::TlsError);
}

// The listener's side: a TLS port served by TcpServer, spoken to by the openssl tool as a PMS
// would, one NUL-ended request per connection; the reply names the client's certificate.
TEST_F(TlsTest, TheTcpServerSpeaksTlsToARealClientAndRefusesOthers) {
    auto context = TlsContext::Server(Own("server", "hotel-ca"));
    std::mutex mutex;
    std::vector<std::string> failures;
    platform::TcpServer server([&](platform::TcpConnection& connection) {
        try {
            const auto request = connection.ReadRequest(platform::kMaxRequestLength, 5s);
            if (request)
                connection.Write("<Reply from=\"" + connection.PeerName() + "\">" + *request +
                                 std::string(1, '\0'));
        } catch (const platform::TlsHandshakeError& e) {
            std::lock_guard lock(mutex);
            failures.push_back(e.what());
        }
    });
    server.UseTls([context] { return context; });
    server.Start(0);
    const std::string port = std::to_string(server.Port());
    const auto client = [&](const std::string& options) {
        return testsupport::RunCommand(
            {"/bin/bash", "-c",
             "printf '<Request/>\\0' | timeout 10 openssl s_client -quiet -connect 127.0.0.1:" + port +
                 " -CAfile " + File("hotel-ca.pem") + " " + options + " 2>/dev/null"});
    };
    EXPECT_EQ(client("-cert " + File("desk.pem") + " -key " + File("desk.key")).output,
              std::string("<Reply from=\"FRONT-1\"><Request/>") + '\0');
    EXPECT_EQ(client("").output, "");
    EXPECT_EQ(client("-cert " + File("stranger.pem") + " -key " + File("stranger.key")).output, "");
    // Plain text on the TLS port is no request.
    EXPECT_EQ(testsupport::PmsRequest(server.Port(), "<Request/>", 5s).value_or(""), "");
    server.Stop();
    std::lock_guard lock(mutex);
    EXPECT_EQ(failures.size(), 3u);
}

// A client resumes its last session with the same host name: the server's handshake is then
// cheap. A session is never carried to another host name.
TEST_F(TlsTest, AClientResumesItsSessionWithTheSameHostOnly) {
    auto context = TlsContext::Server(Own("server", "hotel-ca"));
    platform::TcpServer server([](platform::TcpConnection& connection) {
        try {
            if (auto request = connection.ReadRequest(platform::kMaxRequestLength, 5s))
                connection.Write(*request + std::string(1, '\0'));
        } catch (const std::exception&) {
        }
    });
    server.UseTls([context] { return context; });
    server.Start(0);
    auto client = TlsContext::Client(Own("desk", "hotel-ca"));
    const auto call = [&](const std::string& host) {
        const int fd = testsupport::ConnectLoopback(server.Port());
        EXPECT_GE(fd, 0);
        bool resumed = false;
        {
            TlsSession session(client, fd, false, host);
            const auto deadline = TlsSession::Clock::now() + 5s;
            EXPECT_EQ(session.Handshake(deadline), TlsSession::Result::Ok) << session.Error();
            EXPECT_EQ(session.Write(std::string("<R/>") + '\0', deadline), TlsSession::Result::Ok);
            std::string reply, bytes;
            while (session.Read(bytes, deadline) == TlsSession::Result::Ok) reply += bytes;
            EXPECT_EQ(reply, std::string("<R/>") + '\0');
            resumed = session.Resumed();
            // Only a session ended in order may be resumed.
            session.Close();
        }
        ::close(fd);
        return resumed;
    };
    EXPECT_FALSE(call("localhost"));
    EXPECT_TRUE(call("localhost"));
    EXPECT_TRUE(call("localhost"));
    EXPECT_FALSE(call("127.0.0.1"));
    server.Stop();
}

}  // namespace

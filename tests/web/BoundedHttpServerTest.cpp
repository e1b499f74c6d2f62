// The HTTP front end under clients that dawdle, hold connections or send what it cannot read:
// a normal client is still answered, and the server never holds more sockets than its cap.
#include "web/BoundedHttpServer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestSupport.h"

namespace {

using namespace std::chrono_literals;

// Sends `bytes` on a fresh connection and gives all the server sent back before closing.
std::string Exchange(uint16_t port, const std::string& bytes) {
    return testsupport::Exchange(port, bytes, 10s).value_or("<no connection>");
}

std::string Health(uint16_t port) {
    return Exchange(port, "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n");
}

class BoundedHttpServerTest : public ::testing::Test {
protected:
    // Read time-outs far beyond the client's patience: a slow client cut off by time would not
    // explain a prompt answer.
    BoundedHttpServer::Limits Limits() {
        BoundedHttpServer::Limits limits;
        limits.maxConnections = 4;
        limits.workers = 1;
        limits.requestTime = 60s;
        limits.writeTime = 60s;
        limits.maxRequestBytes = 2048;
        return limits;
    }
    void StartServer(BoundedHttpServer::Limits limits) {
        server_ = std::make_unique<BoundedHttpServer>(limits);
        server_->Get("/health", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("ok\n", "text/plain");
        });
        server_->Post("/echo", [](const httplib::Request& request, httplib::Response& response) {
            response.set_content(request.body, "text/plain");
        });
        server_->Start("127.0.0.1", 0);
    }
    void TearDown() override {
        for (int fd : held_) ::close(fd);
    }
    // A connection that sends the start of a request and then nothing more.
    int Dawdler() {
        const int fd = testsupport::ConnectLoopback(server_->Port());
        const std::string start = "GET /health HTTP/1.1\r\nHost: x";
        ::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
        held_.push_back(fd);
        return fd;
    }

    std::unique_ptr<BoundedHttpServer> server_;
    std::vector<int> held_;
};

TEST_F(BoundedHttpServerTest, AnswersWhileSlowClientsHoldEveryConnection) {
    StartServer(Limits());
    for (int i = 0; i < 40; ++i) Dawdler();
    for (int i = 0; i < 3; ++i) {
        const std::string reply = Health(server_->Port());
        EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
        EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;
        EXPECT_EQ(reply.substr(reply.size() - 3), "ok\n");
        EXPECT_LE(server_->OpenConnections(), 4u);
    }
    // The oldest dawdlers made room: they were closed, the newest still wait.
    EXPECT_EQ(testsupport::ReadUntilClosed(held_.front(), 5s), "");
}

TEST_F(BoundedHttpServerTest, BodiesAreReadByTheirLengthAndWhatCannotBeReadIsRefused) {
    StartServer(Limits());
    const struct {
        const char* what;
        std::string request;
        std::string statusLine;
    } cases[] = {
        {"a body by its length", "POST /echo HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "HTTP/1.1 200 OK"},
        {"a chunked body", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"a length that is no number", "POST /echo HTTP/1.1\r\nContent-Length: five\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"too long a request", "POST /echo HTTP/1.1\r\nContent-Length: 4000\r\n\r\n" + std::string(4000, 'x'),
         "HTTP/1.1 413 Payload Too Large"},
        {"an unknown path", "GET /nothing HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
    };
    for (const auto& c : cases) {
        const std::string reply = Exchange(server_->Port(), c.request);
        EXPECT_EQ(reply.substr(0, reply.find("\r\n")), c.statusLine) << c.what << "\n" << reply;
    }
    const std::string echoed = Exchange(server_->Port(), cases[0].request);
    EXPECT_EQ(echoed.substr(echoed.find("\r\n\r\n") + 4), "hello");
}

TEST_F(BoundedHttpServerTest, ASlowClientIsCutOffAndStopEndsEveryConnection) {
    BoundedHttpServer::Limits limits = Limits();
    limits.requestTime = 300ms;
    StartServer(limits);
    const int slow = Dawdler();
    bool closed = false;
    EXPECT_EQ(testsupport::ReadUntilClosed(slow, 10s, &closed), "");
    EXPECT_TRUE(closed) << "the connection outlived its request time";

    StartServer(Limits());
    const int waiting = Dawdler();
    server_->Stop();
    closed = false;
    EXPECT_EQ(testsupport::ReadUntilClosed(waiting, 10s, &closed), "");
    EXPECT_TRUE(closed);
    EXPECT_EQ(server_->OpenConnections(), 0u);
}

TEST_F(BoundedHttpServerTest, AKeptAliveConnectionServesRequestAfterRequestUntilTheClientClosesIt) {
    BoundedHttpServer::Limits limits = Limits();
    limits.keepAlive = true;
    StartServer(limits);
    const int fd = testsupport::ConnectLoopback(server_->Port());
    held_.push_back(fd);
    // Two requests sent at once (the second arrives with the first), then one that asks to close.
    const std::string two =
        "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\none"
        "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\ntwo";
    ASSERT_EQ(::send(fd, two.data(), two.size(), MSG_NOSIGNAL), static_cast<ssize_t>(two.size()));
    std::this_thread::sleep_for(300ms);
    const std::string last = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(fd, last.data(), last.size(), MSG_NOSIGNAL), static_cast<ssize_t>(last.size()));
    bool closed = false;
    const std::string answers = testsupport::ReadUntilClosed(fd, 10s, &closed);
    EXPECT_TRUE(closed);
    const std::size_t first = answers.find("\r\n\r\none");
    const std::size_t second = answers.find("\r\n\r\ntwo");
    const std::size_t third = answers.find("\r\n\r\nok\n");
    ASSERT_NE(first, std::string::npos) << answers;
    ASSERT_NE(second, std::string::npos) << answers;
    ASSERT_NE(third, std::string::npos) << answers;
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);
    EXPECT_NE(answers.find("Connection: close"), std::string::npos) << answers;

    // Without keep-alive every response ends its connection, as before.
    StartServer(Limits());
    const std::string once = Health(server_->Port());
    EXPECT_NE(once.find("Connection: close"), std::string::npos) << once;
}

}  // namespace

#include "platform/TcpServer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/Errors.h"
#include "tests/support/TestSupport.h"

using namespace platform;
using namespace std::chrono_literals;
using testsupport::Exchange;

namespace {

// What the handler saw on each connection.
struct Seen {
    std::mutex mutex;
    std::vector<std::string> requests;
    int closedEarly = 0;
    int tooLong = 0;
    std::vector<std::string> peers;

    void Add(std::vector<std::string> Seen::*list, std::string value) {
        std::lock_guard lock(mutex);
        (this->*list).push_back(std::move(value));
    }
};

// Reads the request the way the listener does and answers "got:" + request + NUL.
TcpServer::Handler EchoHandler(Seen& seen) {
    return [&seen](TcpConnection& connection) {
        seen.Add(&Seen::peers, connection.PeerAddressText());
        try {
            auto request = connection.ReadRequest();
            if (!request) {
                std::lock_guard lock(seen.mutex);
                ++seen.closedEarly;
                return;
            }
            seen.Add(&Seen::requests, *request);
            connection.Write("got:" + *request + std::string(1, '\0'));
        } catch (const MaxLineLengthError&) {
            std::lock_guard lock(seen.mutex);
            ++seen.tooLong;
            throw;  // the listener ends the connection without a reply
        }
    };
}

int Connect(uint16_t port) {
    return testsupport::ConnectLoopback(port);
}

// Waits (bounded) until `done` holds; connections are accepted on the server's own thread.
template <typename Predicate>
bool WaitUntil(Predicate done) {
    for (int i = 0; i < 1000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

int OpenDescriptorCount() {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

int ThreadCount() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}

}  // namespace

TEST(TcpServer, OneRequestPerConnectionUpToTheFirstNul) {
    Seen seen;
    TcpServer server(EchoHandler(seen));
    server.Start(0);
    ASSERT_TRUE(server.Active());

    EXPECT_EQ(Exchange(server.Port(), std::string("<a/>\0<b/>\0", 10)), std::string("got:<a/>\0", 9));
    EXPECT_EQ(Exchange(server.Port(), std::string("\0", 1)), std::string("got:\0", 5));
    server.Stop();
    EXPECT_EQ(seen.requests, (std::vector<std::string>{"<a/>", ""}));
    EXPECT_EQ(seen.peers.front(), "127.0.0.1");
}

TEST(TcpServer, RequestSplitOverSegmentsIsReadWhole) {
    Seen seen;
    TcpServer server(EchoHandler(seen));
    server.Start(0);
    int fd = Connect(server.Port());
    ASSERT_GE(fd, 0);
    for (std::string part :
         {std::string("<Req"), std::string("uest>中"), std::string("文</Request>\0", 14)}) {
        ASSERT_EQ(::send(fd, part.data(), part.size(), 0), static_cast<ssize_t>(part.size()));
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(testsupport::ReadUntilClosed(fd), std::string("got:<Request>中文</Request>\0", 30));
    ::close(fd);
}

TEST(TcpServer, MaximumRequestLength) {
    Seen seen;
    TcpServer server(EchoHandler(seen));
    server.Start(0);
    const std::string limit(kMaxRequestLength, 'x');
    const std::string nul(1, '\0');
    EXPECT_EQ(Exchange(server.Port(), limit + nul), "got:" + limit + nul);
    // One byte more is refused without a reply, with or without the NUL.
    EXPECT_EQ(Exchange(server.Port(), limit + "y" + nul), "");
    EXPECT_EQ(Exchange(server.Port(), limit + limit), "");
    server.Stop();
    EXPECT_EQ(seen.requests.size(), 1u);
    EXPECT_EQ(seen.tooLong, 2);
}

TEST(TcpServer, PeerThatClosesBeforeTheNulIsDropped) {
    Seen seen;
    TcpServer server(EchoHandler(seen));
    server.Start(0);
    int fd = Connect(server.Port());
    ASSERT_GE(fd, 0);
    ::send(fd, "<half", 5, 0);
    ::close(fd);
    fd = Connect(server.Port());  // and one that sends nothing at all
    ::close(fd);
    EXPECT_TRUE(WaitUntil([&] {
        std::lock_guard lock(seen.mutex);
        return seen.closedEarly == 2;
    }));
    server.Stop();
    EXPECT_EQ(seen.closedEarly, 2);
    EXPECT_TRUE(seen.requests.empty());
}

TEST(TcpServer, StopClosesIdleConnectionsAndJoinsTheirThreads) {
    Seen seen;
    TcpServer server(EchoHandler(seen));
    server.Start(0);
    std::vector<int> clients;
    for (int i = 0; i < 5; ++i) clients.push_back(Connect(server.Port()));
    ASSERT_TRUE(WaitUntil([&] {  // every connection has reached its read
        std::lock_guard lock(seen.mutex);
        return seen.peers.size() == 5;
    }));
    server.Stop();
    EXPECT_FALSE(server.Active());
    EXPECT_EQ(seen.closedEarly, 5);
    for (int fd : clients) {
        EXPECT_EQ(testsupport::ReadUntilClosed(fd), "");  // the server closed it
        ::close(fd);
    }
    EXPECT_FALSE(Exchange(server.Port(), std::string("x\0", 2), 2s).has_value());  // no listener any more
}

TEST(TcpServer, StopReportsThreadsThatOutliveTheWaitAndTheDestructorJoinsThem) {
    std::mutex mutex;
    std::condition_variable cv;
    bool release = false;
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    {
        TcpServer server([&](TcpConnection&) {
            started = true;
            // A handler busy with something else than its socket (a slow encoder, say).
            std::unique_lock lock(mutex);
            cv.wait(lock, [&] { return release; });
            finished = true;
        });
        server.Start(0);
        int fd = Connect(server.Port());
        ASSERT_TRUE(WaitUntil([&] { return started.load(); }));
        try {
            server.Stop();
            FAIL() << "Stop returned while a thread was still running";
        } catch (const TerminateTimeoutError& e) {
            EXPECT_STREQ(e.what(), "Terminate Thread Timeout");
        }
        EXPECT_FALSE(finished);
        {
            std::lock_guard lock(mutex);
            release = true;
        }
        cv.notify_all();
        ::close(fd);
    }
    EXPECT_TRUE(finished);  // joined by the destructor, not left running
}

TEST(TcpServer, SecondListenerOnThePortFailsButARestartBindsAtOnce) {
    Seen seen;
    auto server = std::make_unique<TcpServer>(EchoHandler(seen));
    server->Start(0);
    const uint16_t port = server->Port();
    ASSERT_TRUE(Exchange(port, std::string("a\0", 2)));  // leaves a connection in TIME_WAIT

    TcpServer second(EchoHandler(seen));
    try {
        second.Start(port);
        FAIL() << "bound a port that is in use";
    } catch (const BindError& e) {
        EXPECT_STREQ(e.what(), "Could not bind socket. Address and port are already in use.");
    }
    EXPECT_FALSE(second.Active());

    server.reset();
    TcpServer restarted(EchoHandler(seen));
    restarted.Start(port);
    EXPECT_EQ(Exchange(port, std::string("b\0", 2)), std::string("got:b\0", 6));
}

TEST(TcpServer, FinishedConnectionThreadsAreJoinedAsTheyEnd) {
    Seen seen;
    TcpServer server(EchoHandler(seen));
    server.Start(0);
    const int before = ThreadCount();
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(Exchange(server.Port(), std::string("r\0", 2)));
    // A burst of connections held open at once, then all closed: no later connection is needed
    // for their threads to be joined.
    std::vector<int> clients;
    for (int i = 0; i < 40; ++i) clients.push_back(Connect(server.Port()));
    ASSERT_TRUE(WaitUntil([&] { return server.ConnectionThreads() == 40; }));
    // The count may still hold a thread of the first round that has ended but is not yet joined.
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount() >= before + 40; })) << ThreadCount() << " " << before;
    for (int fd : clients) ::close(fd);
    EXPECT_TRUE(WaitUntil([&] { return server.ConnectionThreads() == 0; })) << server.ConnectionThreads();
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == before; })) << ThreadCount() << " " << before;
    server.Stop();
    EXPECT_EQ(seen.requests.size(), 300u);
    EXPECT_EQ(seen.closedEarly, 40);
}

namespace {

// Admits peers as told and records what the accept thread reported.
struct RecordingPolicy : AcceptPolicy {
    std::mutex mutex;
    std::function<bool()> admit = [] { return true; };
    std::vector<std::pair<int, std::string>> failures;
    std::atomic<int> admitted{0}, refused{0}, ticks{0}, stopped{0};

    bool Admit(uint32_t) override {
        std::function<bool()> decide;
        {
            std::lock_guard lock(mutex);
            decide = admit;
        }
        const bool yes = decide();
        ++(yes ? admitted : refused);
        return yes;
    }
    void Tick() override { ++ticks; }
    void Stopped() override { ++stopped; }
    void AcceptFailed(int error, const std::string& what) override {
        std::lock_guard lock(mutex);
        failures.emplace_back(error, what);
    }
    std::vector<std::pair<int, std::string>> Failures() {
        std::lock_guard lock(mutex);
        return failures;
    }
};

// The process may open no further descriptor while this lives.
class NoFreeDescriptors {
public:
    NoFreeDescriptors() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit none = saved_;
        none.rlim_cur = 3;  // descriptors 0 to 2 are open: no number below the limit is free
        ::setrlimit(RLIMIT_NOFILE, &none);
    }
    ~NoFreeDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    NoFreeDescriptors(const NoFreeDescriptors&) = delete;
    NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;

private:
    rlimit saved_{};
};

}  // namespace

TEST(TcpServer, RefusedPeersAreClosedOnTheAcceptThread) {
    Seen seen;
    auto policy = std::make_shared<RecordingPolicy>();
    policy->admit = [] { return false; };
    TcpServer server(EchoHandler(seen), policy);
    server.Start(0);
    const int before = ThreadCount();
    int most = before;
    for (int i = 0; i < 300; ++i) {
        EXPECT_EQ(Exchange(server.Port(), std::string("r\0", 2)), "");
        most = std::max(most, ThreadCount());
    }
    EXPECT_EQ(most, before);  // not one thread for any of them
    EXPECT_EQ(policy->refused, 300);
    EXPECT_TRUE(WaitUntil([&] { return policy->ticks > 0; }));
    EXPECT_EQ(policy->stopped, 0);
    server.Stop();
    EXPECT_EQ(policy->stopped, 1);
    EXPECT_TRUE(seen.peers.empty());
}

TEST(TcpServer, AcceptFailuresAreReportedOnceAndRetriedUntilTheyPass) {
    Seen seen;
    auto policy = std::make_shared<RecordingPolicy>();
    TcpServer server(EchoHandler(seen), policy);
    server.Start(0);
    // One connection served and closed first: under the sanitizers the first virtual call of a
    // kind (the policy's, the connection's destruction) needs a descriptor of its own for its type
    // check, which the exhaustion below would deny. The server closes its end a moment after the
    // client has the reply, so wait for that, and for the destructor to finish.
    const int idle = OpenDescriptorCount();
    EXPECT_EQ(Exchange(server.Port(), std::string("first\0", 6)), std::string("got:first\0", 10));
    for (int i = 0; i < 200 && OpenDescriptorCount() > idle; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);

    // No descriptor for the accepted connection: retried (every 100 ms) until one is free again.
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.Port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    {
        NoFreeDescriptors exhausted;
        ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        std::this_thread::sleep_for(600ms);
    }
    ASSERT_EQ(::send(client, "late\0", 5, 0), 5);
    EXPECT_EQ(testsupport::ReadUntilClosed(client), std::string("got:late\0", 9));
    ::close(client);
    EXPECT_EQ(policy->Failures(), (std::vector<std::pair<int, std::string>>{{EMFILE, ""}}));

    // An exception on the accept thread costs that connection only, and is reported like one.
    std::atomic<int> calls{0};
    {
        std::lock_guard lock(policy->mutex);
        policy->admit = [&calls]() -> bool {
            if (++calls == 1) throw std::runtime_error("admission failed");
            return true;
        };
    }
    EXPECT_EQ(Exchange(server.Port(), std::string("a\0", 2)), "");
    EXPECT_EQ(Exchange(server.Port(), std::string("b\0", 2)), std::string("got:b\0", 6));
    server.Stop();
    EXPECT_EQ(policy->Failures().size(), 2u);
    EXPECT_EQ(policy->Failures().back(), (std::pair<int, std::string>{0, "admission failed"}));
    EXPECT_EQ(seen.requests, (std::vector<std::string>{"first", "late", "b"}));
}

namespace {

// At most `perPeer` connections from one address; records what the server did at that limit.
struct PerPeerPolicy : AcceptPolicy {
    explicit PerPeerPolicy(std::size_t perPeer) : perPeer(perPeer) {}
    bool Admit(uint32_t) override { return true; }
    std::size_t MaxConnectionsPerPeer() override { return perPeer; }
    void OverPeerLimit(uint32_t, bool closedIdle) override { ++(closedIdle ? closedIdle_ : refused); }
    std::size_t perPeer;
    std::atomic<int> closedIdle_{0}, refused{0};
};

bool Closed(int fd, std::chrono::milliseconds within) {
    bool closed = false;
    testsupport::ReadUntilClosed(fd, within, &closed);
    return closed;
}

}  // namespace

TEST(TcpServer, OneAddressHoldsAtMostItsShareAndItsOwnSilentConnectionsMakeRoom) {
    Seen seen;
    auto policy = std::make_shared<PerPeerPolicy>(2);
    TcpServer server(EchoHandler(seen), policy);
    server.Start(0);
    const int silent = Connect(server.Port());
    std::this_thread::sleep_for(50ms);
    const int begun = Connect(server.Port());
    ASSERT_EQ(::send(begun, "<half", 5, MSG_NOSIGNAL), 5);
    ASSERT_TRUE(WaitUntil([&] { return server.ConnectionThreads() >= 2; }));
    std::this_thread::sleep_for(100ms);
    // A third from the same address: its silent one goes, the one that has begun stays.
    EXPECT_EQ(Exchange(server.Port(), std::string("third\0", 6)), std::string("got:third\0", 10));
    EXPECT_TRUE(Closed(silent, 2s));
    EXPECT_EQ(policy->closedIdle_, 1);
    // Now every connection of the address has begun: the newcomer is turned away.
    const int begunToo = Connect(server.Port());
    ASSERT_EQ(::send(begunToo, "<half", 5, MSG_NOSIGNAL), 5);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(Exchange(server.Port(), std::string("fourth\0", 7)), "");
    EXPECT_EQ(policy->refused, 1);
    for (const int fd : {silent, begun, begunToo}) ::close(fd);
    server.Stop();
}

TEST(TcpServer, ARequestMustArriveWholeWithinTheTimeOutFromTheConnectionsStart) {
    std::atomic<int> timedOut{0};
    TcpServer server([&](TcpConnection& connection) {
        try {
            connection.ReadRequest(kMaxRequestLength, 600ms);
        } catch (const ReadTimeoutError&) {
            ++timedOut;
        }
    });
    server.Start(0);
    const int trickle = Connect(server.Port());
    const auto start = std::chrono::steady_clock::now();
    // A byte every 200 ms never lets a per-byte time-out expire; the whole request's does.
    bool closed = false;
    while (!closed && std::chrono::steady_clock::now() - start < 5s) {
        closed = ::send(trickle, "x", 1, MSG_NOSIGNAL) != 1 || Closed(trickle, 200ms);
    }
    EXPECT_TRUE(closed);
    EXPECT_EQ(timedOut, 1);
    ::close(trickle);
    server.Stop();
}

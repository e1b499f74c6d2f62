// The real vorpade, offscreen, in a temporary home with a simulated encoder: the wire framing
// of the listener, refused peers, a port already in use, and shutdown by signal.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/AnsiCodec.h"
#include "platform/DateTime.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::VorpadeProcess;

const char kRead[] = "<DoorRequest type=\"ReadCard\"/>";
const std::string kNul(1, '\0');

// A client socket that may be bound to a chosen loopback address before it connects.
class Client {
public:
    explicit Client(uint16_t port, const char* from = nullptr) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (from != nullptr) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            ::inet_pton(AF_INET, from, &local.sin_addr);
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
                throw std::runtime_error("bind");
        }
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(port);
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0)
            throw std::runtime_error("connect");
    }
    ~Client() { ::close(fd_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void Send(const std::string& bytes) const {
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    // Closes the sending side, as a peer that has nothing more to say.
    void FinishSending() const { ::shutdown(fd_, SHUT_WR); }
    // Everything up to the server's close, or nullopt when it has not closed within `timeout`.
    std::optional<std::string> ReadToClose(std::chrono::milliseconds timeout = 20s) const {
        bool closed = false;
        std::string all = testsupport::ReadUntilClosed(fd_, timeout, &closed);
        if (!closed) return std::nullopt;
        return all;
    }

private:
    int fd_ = -1;
};

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A reply the door-lock handler wrote: one response and its NUL.
bool IsOneReply(const std::optional<std::string>& reply) {
    return reply && reply->rfind("<DoorResponse>", 0) == 0 && reply->find('\0') == reply->size() - 1;
}

TEST(ShellEndToEnd, FramesRequestsAsThePmsSendsThem) {
    VorpadeProcess server;
    {
        // The NUL arrives in a later segment than the text: the read waits for it.
        Client client(server.port());
        client.Send("<DoorRequest type=\"Read");
        std::this_thread::sleep_for(300ms);
        client.Send("Card\"/>");
        std::this_thread::sleep_for(300ms);
        client.Send(kNul);
        EXPECT_TRUE(IsOneReply(client.ReadToClose()));
    }
    {
        // Two requests in one connection: only the first is handled, then the server closes.
        Client client(server.port());
        client.Send(std::string(kRead) + kNul + kRead + kNul);
        EXPECT_TRUE(IsOneReply(client.ReadToClose()));
    }
    // Exactly 16384 bytes before the NUL are handled; 16385 are refused without a reply.
    std::string longest = kRead;
    longest.resize(16384, ' ');
    EXPECT_TRUE(IsOneReply(server.Request(longest)));
    EXPECT_EQ(server.Request(longest + " "), "");
    // A peer that closes before its NUL gets nothing, and its text is never handled.
    {
        Client client(server.port());
        client.Send(kRead);
        client.FinishSending();
        EXPECT_EQ(client.ReadToClose(), "");
    }
    // CP936 text followed by ASCII is no UTF-8: the handler receives the empty text.
    server.Request(platform::Utf8ToAnsi("张三") + "A");

    const std::string log = server.Log();
    EXPECT_EQ(Count(log, "收到消息: "), 4u) << log;
    EXPECT_NE(log.find("收到消息: \r\n\r\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Max line length"), std::string::npos) << log;
}

TEST(ShellEndToEnd, RefusesAPeerOutsideAllowedPeers) {
    VorpadeProcess server;
    Client stranger(server.port(), "127.0.0.2");
    stranger.Send(std::string(kRead) + kNul);
    EXPECT_EQ(stranger.ReadToClose(), "");
    EXPECT_TRUE(IsOneReply(server.Request(kRead)));  // the local PMS is still served

    const std::string log = server.Log();
    EXPECT_EQ(Count(log, "127.0.0.2"), 1u) << log;
    EXPECT_NE(log.find("拒绝来自 127.0.0.2 的连接"), std::string::npos) << log;
    EXPECT_EQ(Count(log, "收到消息: "), 1u) << log;
}

// Threads of a process, as the system lists them.
int TaskCount(pid_t pid) {
    int n = 0;
    for ([[maybe_unused]] const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
        ++n;
    return n;
}

TEST(ShellEndToEnd, FloodFromARefusedAddressCostsNoThreadsAndOneLine) {
    VorpadeProcess server;
    const pid_t pid = server.process().pid();
    // The threads of a server that has served a request and settled.
    EXPECT_TRUE(IsOneReply(server.Request(kRead)));
    std::this_thread::sleep_for(500ms);
    const int before = TaskCount(pid);
    int most = before;
    constexpr int kWaves = 10;
    constexpr int kAtOnce = 30;
    for (int wave = 0; wave < kWaves; ++wave) {
        std::vector<std::unique_ptr<Client>> strangers;
        for (int i = 0; i < kAtOnce; ++i)
            strangers.push_back(std::make_unique<Client>(server.port(), "127.0.0.2"));
        most = std::max(most, TaskCount(pid));
        for (auto& stranger : strangers) EXPECT_EQ(stranger->ReadToClose(5s), "");
    }
    EXPECT_LE(most, before + 1) << "threads before the flood: " << before;
    EXPECT_TRUE(IsOneReply(server.Request(kRead)));  // the local PMS is still served
    std::string log = server.Log();
    EXPECT_EQ(Count(log, "127.0.0.2"), 1u) << log;

    // The refusals after the first are summed up in one line; the stop writes it within the minute.
    EXPECT_EQ(server.Stop(), 0);
    log = server.Log();
    testsupport::ExpectInOrder(
        log, {"收到消息: ", "拒绝来自 127.0.0.2 的连接\r\n", "收到消息: ",
              "又拒绝来自 127.0.0.2 的连接 " + std::to_string(kWaves * kAtOnce - 1) + " 次\r\n"});
    EXPECT_EQ(Count(log, "127.0.0.2"), 2u) << log;
}

// The system's stop signals and the hang-up of the starting terminal end the server in order.
TEST(ShellEndToEnd, StopSignalsEndInOrderWhileAPeerWaitsSilently) {
    for (int signal : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        VorpadeProcess server;
        Client silent(server.port());
        Client stranger(server.port(), "127.0.0.2");
        Client again(server.port(), "127.0.0.2");
        std::this_thread::sleep_for(200ms);
        server.process().Signal(signal);
        EXPECT_EQ(server.process().Wait(20s), 0);
        // The waiting connection was closed without a reply, the listener wrote what it still
        // owed, and the encoder port was closed.
        EXPECT_EQ(silent.ReadToClose(5s), "");
        EXPECT_NE(server.Log().find("又拒绝来自 127.0.0.2 的连接 1 次"), std::string::npos) << server.Log();
        EXPECT_EQ(server.Show()["open"], "0");
    }
}

// Started with hang-ups ignored (nohup), the server keeps that wish.
TEST(ShellEndToEnd, HangUpIgnoredByTheStarterIsKept) {
    testsupport::TempDir home;
    const uint16_t port = testsupport::FreePort();
    testsupport::WriteFile(home.file("Option.ini"),
                           "[SysOption]\r\nDoorlockPortNo=" + std::to_string(port) + "\r\n");
    testsupport::ChildProcess server(
        {"/bin/sh", "-c", "trap '' HUP; exec \"$0\"", testsupport::BinPath("vorpade")},
        {{"VORPADE_HOME", home.path()},
         {"CARDENC_SIM_DIR", home.path() + "encoder"},
         {"QT_QPA_PLATFORM", "offscreen"}},
        home.file("stdout.txt"));
    ASSERT_TRUE(testsupport::WaitForPort(port));
    server.Signal(SIGHUP);
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(server.Running());
    EXPECT_TRUE(IsOneReply(testsupport::PmsRequest(port, kRead)));
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(20s), 0);
}

// A disk with no room for the log (here a file-size limit): entries are lost whole, the server
// answers on, and once there is room again the next entry starts on a line of its own.
TEST(ShellEndToEnd, FullLogLosesWholeEntriesAndTheServerRunsOn) {
    testsupport::TempDir home;
    const uint16_t port = testsupport::FreePort();
    testsupport::WriteFile(home.file("Option.ini"),
                           "[SysOption]\r\nDoorlockPortNo=" + std::to_string(port) + "\r\n");
    constexpr int kLimitBlocks = 64;  // of 512 bytes, as ulimit counts them
    const std::string logPath = home.file(platform::FormatCompactDate(platform::Now()) + ".LOG");
    const std::string earlier = std::string(kLimitBlocks * 512 - 22, '.') + "\r\n";
    testsupport::WriteFile(logPath, earlier);
    testsupport::ChildProcess server(
        {"/bin/sh", "-c", "ulimit -S -f " + std::to_string(kLimitBlocks) + "; exec \"$0\"",
         testsupport::BinPath("vorpade")},
        {{"VORPADE_HOME", home.path()},
         {"CARDENC_SIM_DIR", home.path() + "encoder"},
         {"QT_QPA_PLATFORM", "offscreen"}},
        home.file("stdout.txt"));
    ASSERT_TRUE(testsupport::WaitForPort(port));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(IsOneReply(testsupport::PmsRequest(port, kRead)));
    EXPECT_TRUE(server.Running());
    EXPECT_EQ(testsupport::ReadFile(logPath), earlier);

    rlimit room{};
    ASSERT_EQ(::prlimit(server.pid(), RLIMIT_FSIZE, nullptr, &room), 0);
    room.rlim_cur = room.rlim_max;
    ASSERT_EQ(::prlimit(server.pid(), RLIMIT_FSIZE, &room, nullptr), 0);
    EXPECT_TRUE(IsOneReply(testsupport::PmsRequest(port, kRead)));
    const std::string log = testsupport::ReadAnsiFile(logPath);
    ASSERT_EQ(log.compare(0, earlier.size(), earlier), 0);
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(log[earlier.size()]))) << log.substr(earlier.size());
    EXPECT_EQ(Count(log, "收到消息: "), 1u) << log.substr(earlier.size());
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(20s), 0);
}

TEST(ShellEndToEnd, SecondCopyOnTheSamePortKeepsRunningWithoutListener) {
    VorpadeProcess first;
    testsupport::TempDir home;
    testsupport::WriteFile(home.file("Option.ini"),
                           "[SysOption]\r\nDoorlockPortNo=" + std::to_string(first.port()) + "\r\n");
    testsupport::ChildProcess second({testsupport::BinPath("vorpade")},
                                     {{"VORPADE_HOME", home.path()},
                                      {"CARDENC_SIM_DIR", home.path() + "encoder"},
                                      {"QT_QPA_PLATFORM", "offscreen"}},
                                     home.file("stdout.txt"));
    // The bind error goes to the log as well as to the box nobody answers here.
    std::string log;
    for (int i = 0; i < 200 && log.find("Could not bind") == std::string::npos; ++i) {
        std::this_thread::sleep_for(50ms);
        log.clear();
        for (const auto& entry : std::filesystem::directory_iterator(home.path())) {
            if (entry.path().extension() == ".LOG") log += testsupport::ReadAnsiFile(entry.path().string());
        }
    }
    EXPECT_NE(log.find("Could not bind socket. Address and port are already in use."), std::string::npos)
        << log;
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(second.Running());
    EXPECT_TRUE(IsOneReply(first.Request(kRead)));  // the first copy still serves
    // The second copy sits in its error box; a signal still ends it cleanly.
    second.Signal(SIGTERM);
    EXPECT_EQ(second.Wait(20s), 0);
}

}  // namespace

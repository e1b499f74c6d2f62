// The shell's connection handler on a real listener, with fake request handlers, so the
// shell's own duties show: peers, decoding, writing the reply and errors that end a connection.
#include "shell/ListenerService.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/FifoLock.h"
#include "platform/TcpServer.h"
#include "shell/LogFileUnit.h"
#include "shell/SharedObjects.h"
#include "shell/SysOptionUnit.h"
#include "tests/support/ProcessStateScope.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace std::chrono_literals;

// What the fake handlers saw, across connection threads.
struct Record {
    std::mutex mutex;
    std::vector<std::string> texts;
    int running = 0;
    int mostAtOnce = 0;
};

// Answers "ok:" + text + NUL under the operation lock, as the handlers of the kinds without
// encoders do; "throw" raises instead, "slow" holds the call a while.
class FakeHandler : public MessageHandler {
public:
    FakeHandler(IInfoMemo* memo, Record& record, platform::FifoLock& lock)
        : MessageHandler(memo), record_(record), lock_(lock) {}
    HandlerReply Serve(const HandlerRequest& request) override {
        std::lock_guard hold(lock_);
        const std::string& text = request.text;
        {
            std::lock_guard lock(record_.mutex);
            record_.texts.push_back(text);
            record_.mostAtOnce = std::max(record_.mostAtOnce, ++record_.running);
        }
        if (text == "slow") std::this_thread::sleep_for(150ms);
        {
            std::lock_guard lock(record_.mutex);
            --record_.running;
        }
        if (text == "throw") throw std::runtime_error("handler failed");
        HandlerReply reply;
        reply.bytes = "ok:" + text + std::string(1, '\0');
        return reply;
    }

private:
    Record& record_;
    platform::FifoLock& lock_;
};

class ListenerServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        log_ = std::make_unique<TLogFile>(dir_.file("test.LOG"));
        logInstallation_ = std::make_unique<LogFileInstallation>(*log_);
        options_.AllowedPeers = "127.0.0.1";
    }
    // Connection threads end before the objects they use go.
    void TearDown() override { server_.Stop(); }
    void Start(int kind) {
        kind_ = kind;
        server_.Start(0);
    }
    std::string Log() const { return testsupport::ReadAnsiFile(dir_.file("test.LOG")); }

    testsupport::ProcessStateScope shared_;
    testsupport::TempDir dir_;
    std::unique_ptr<TLogFile> log_;
    std::unique_ptr<LogFileInstallation> logInstallation_;
    TSysOption options_{dir_.file("Option.ini")};
    Record record_;
    platform::FifoLock operationLock_;
    int kind_ = kDoorlockKind;
    platform::TcpServer server_{[this](platform::TcpConnection& connection) {
                                    TCPServerExecute(connection,
                                                     ListenerSetup{kind_, options_,
                                                                   [this](int, IInfoMemo* memo) {
                                                                       return std::make_unique<FakeHandler>(
                                                                           memo, record_, operationLock_);
                                                                   },
                                                                   nullptr, nullptr, nullptr});
                                },
                                MakeListenerPolicy(options_)};
};

TEST_F(ListenerServiceTest, HandsTheDecodedTextToTheHandlerAndSurvivesItsErrors) {
    Start(kDoorlockKind);
    const uint16_t port = server_.Port();
    EXPECT_EQ(testsupport::PmsRequest(port, "读卡"), "ok:读卡" + std::string(1, '\0'));
    // CP936 bytes for a Chinese name followed by ASCII: not UTF-8, so the handler gets "".
    EXPECT_EQ(testsupport::Exchange(port, std::string("\xd5\xc5\x41", 3) + '\0'),
              "ok:" + std::string(1, '\0'));
    // A handler error ends that connection without a reply; the next one is served as usual.
    EXPECT_EQ(testsupport::PmsRequest(port, "throw"), "");
    EXPECT_EQ(testsupport::PmsRequest(port, "after"), "ok:after" + std::string(1, '\0'));
    std::lock_guard lock(record_.mutex);
    EXPECT_EQ(record_.texts, (std::vector<std::string>{"读卡", "", "throw", "after"}));
}

TEST_F(ListenerServiceTest, RequestsRunOneAtATime) {
    Start(kDoorlockKind);
    std::vector<std::future<std::optional<std::string>>> replies;
    for (int i = 0; i < 4; ++i) {
        replies.push_back(std::async(
            std::launch::async, [port = server_.Port()] { return testsupport::PmsRequest(port, "slow"); }));
    }
    for (auto& reply : replies) EXPECT_EQ(reply.get(), "ok:slow" + std::string(1, '\0'));
    std::lock_guard lock(record_.mutex);
    EXPECT_EQ(record_.texts.size(), 4u);
    EXPECT_EQ(record_.mostAtOnce, 1);
}

TEST_F(ListenerServiceTest, RefusesAPeerOutsideAllowedPeersWithOneLogLine) {
    options_.AllowedPeers = "10.0.0.0/8, 192.168.1.7";
    Start(kDoorlockKind);
    EXPECT_EQ(testsupport::PmsRequest(server_.Port(), "hello"), "");
    const std::string log = Log();
    EXPECT_NE(log.find("拒绝来自 127.0.0.1 的连接\r\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("拒绝", log.find("拒绝") + 1), std::string::npos) << log;
    std::lock_guard lock(record_.mutex);
    EXPECT_TRUE(record_.texts.empty());
}

TEST(RefusalLog, OneLinePerAddressAMinuteWithTheRestSummedUp) {
    std::vector<std::string> lines;
    RefusalLog refusals([&lines](const std::string& line) { lines.push_back(line); });
    const RefusalLog::Clock::time_point t0{};
    const auto at = [t0](int seconds) { return t0 + std::chrono::seconds(seconds); };
    const uint32_t a = 0x0A000001;  // 10.0.0.1
    const uint32_t b = 0xC0A80107;  // 192.168.1.7

    refusals.Refused(a, at(0));
    for (int s = 1; s < 60; s += 10) refusals.Refused(a, at(s));  // 6 more within the minute
    refusals.Refused(b, at(30));
    refusals.Tick(at(59));
    EXPECT_EQ(lines, (std::vector<std::string>{"拒绝来自 10.0.0.1 的连接", "拒绝来自 192.168.1.7 的连接"}));

    refusals.Tick(at(60));  // a's minute is over; b has nothing to add
    refusals.Refused(a, at(61));
    refusals.Tick(at(90));  // b went quiet for a minute: forgotten
    refusals.Refused(b, at(95));
    refusals.Tick(at(119));
    refusals.Refused(a, at(121));  // a's second minute was over: its sum goes out first
    refusals.Tick(at(200));        // and this one is summed up a minute after that line
    refusals.Tick(at(250));
    refusals.Refused(a, at(260));  // quiet since its last line: a first line again
    refusals.Refused(a, at(261));
    refusals.Flush();  // the listener stops: pending sums are written, minute over or not
    EXPECT_EQ(lines,
              (std::vector<std::string>{"拒绝来自 10.0.0.1 的连接", "拒绝来自 192.168.1.7 的连接",
                                        "又拒绝来自 10.0.0.1 的连接 6 次", "拒绝来自 192.168.1.7 的连接",
                                        "又拒绝来自 10.0.0.1 的连接 1 次", "又拒绝来自 10.0.0.1 的连接 1 次",
                                        "拒绝来自 10.0.0.1 的连接", "又拒绝来自 10.0.0.1 的连接 1 次"}));
}

TEST_F(ListenerServiceTest, AnUnknownKindGetsNoHandler) {
    Start(7);
    EXPECT_EQ(testsupport::PmsRequest(server_.Port(), "hello"), "");
    std::lock_guard lock(record_.mutex);
    EXPECT_TRUE(record_.texts.empty());
}

}  // namespace

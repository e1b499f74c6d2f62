// The real vorpade with several simulated encoders, spoken to over TCP as PMS workstations do:
// which encoder a request reaches, how requests for different encoders overlap, and the
// answers a PMS gets when an encoder is busy, a request is slow or unreadable, or the server
// is full.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/IniFile.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::VorpadeProcess;

const char kHotel[] = "[DoorLockOptions]\r\nHotelFlag=12\r\n";
const char kThreeEncoders[] = "[Encoders]\r\n1=COM1\r\n2=COM2\r\nback=COM5\r\n";
const char kRead[] = "<DoorRequest type=\"ReadCard\"/>";

// `sysOption`: further keys of the [SysOption] section the fixture opens; `extraIni`: sections.
VorpadeProcess::Options WithIni(const std::string& extraIni, const std::string& sysOption = "") {
    VorpadeProcess::Options options;
    options.extraIni = sysOption + kHotel + extraIni;
    return options;
}

std::string IssueXml(const std::string& encoderAttribute = "", const std::string& id = "1") {
    testsupport::IssueCardRequest request;
    request.attributes = encoderAttribute;
    request.requestId = id;
    request.registerId = "R-1";
    return request.Xml();
}

std::string ReadXml(const std::string& encoder) {
    return "<DoorRequest type=\"ReadCard\" encoder=\"" + encoder + "\"/>";
}

std::string Reply(const std::string& code, const std::string& message, long long cardNo,
                  const std::string& requestId = "") {
    return "<DoorResponse><RequestID>" + requestId + "</RequestID><ResultCode>" + code +
           "</ResultCode><ResultMessage>" + message + "</ResultMessage><CardNo>" + std::to_string(cardNo) +
           "</CardNo></DoorResponse>" + std::string(1, '\0');
}

int32_t StoredCounter(const VorpadeProcess& server) {
    return platform::IniFile(server.home().file("Option.ini"))
        .ReadInteger("DoorLockOptions", "CurrentCardNo", -1);
}

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A connection to the server from a chosen loopback address (a workstation of its own).
int ConnectFrom(const std::string& source, uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string RequestFrom(const std::string& source, uint16_t port, const std::string& bytes) {
    const int fd = ConnectFrom(source, port);
    if (fd < 0) return "<no connection>";
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string reply = testsupport::ReadUntilClosed(fd);
    ::close(fd);
    return reply;
}

TEST(EncodersEndToEnd, RequestsReachTheNamedTheWorkstationsOrTheFirstEncoder) {
    VorpadeProcess server(
        WithIni(std::string(kThreeEncoders) +
                    "[Workstations]\r\n127.0.0.2=back\r\n127.0.0.3=2\r\n127.0.0.4=nosuch\r\n",
                "AllowedPeers=127.0.0.0/8\r\n"));
    for (int port : {1, 2, 5}) {
        ASSERT_EQ(server.Sim({"put", std::to_string(port), "blank"}).exitStatus, 0);
        ASSERT_EQ(server.Show(port)["open"], "1") << "COM" << port << " was not opened at start-up";
    }
    const std::string log = server.Log();
    testsupport::ExpectInOrder(log, {"端口打开成功: COM1", "端口打开成功: COM2", "端口打开成功: COM5"});

    struct Case {
        std::string source;
        std::string request;
        std::string reply;
        int port;  // the encoder that beeps; 0: none
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", kRead, Reply("200", "读卡成功", 16777215), 1},         // the first encoder
        {"127.0.0.1", ReadXml("2"), Reply("200", "读卡成功", 16777215), 2},  // named
        {"127.0.0.1", ReadXml(" back "), Reply("200", "读卡成功", 16777215), 5},
        {"127.0.0.2", kRead, Reply("200", "读卡成功", 16777215), 5},  // its workstation's
        {"127.0.0.3", kRead, Reply("200", "读卡成功", 16777215), 2},
        {"127.0.0.2", ReadXml("1"), Reply("200", "读卡成功", 16777215), 1},  // the attribute wins
        {"127.0.0.1", ReadXml("9"), Reply("500", "读卡失败", 0), 0},         // unknown
        {"127.0.0.4", kRead, Reply("500", "读卡失败", 0), 0},                // workstation's is unknown
        {"127.0.0.1", "<DoorRequest type=\"EraseCard\" encoder=\"9\"/>", Reply("500", "注销卡失败 ", 0), 0},
        {"127.0.0.1", IssueXml(" encoder=\"9\""), Reply("500", "发卡失败", 0), 0},
    };
    for (const Case& c : cases) {
        std::map<int, std::string> beepsBefore;
        for (int port : {1, 2, 5}) beepsBefore[port] = server.Show(port)["beeps"];
        EXPECT_EQ(RequestFrom(c.source, server.port(), c.request + std::string(1, '\0')), c.reply)
            << c.source << " " << c.request;
        for (int port : {1, 2, 5}) {
            EXPECT_EQ(server.Show(port)["beeps"] != beepsBefore[port], port == c.port)
                << c.source << " " << c.request << " COM" << port;
        }
    }
    // The failed issue on an unknown encoder used no number and wrote nothing.
    EXPECT_EQ(StoredCounter(server), -1);
    EXPECT_EQ(Count(server.Log(), "编码器 9 不存在"), 3u);
    EXPECT_EQ(Count(server.Log(), "编码器 nosuch 不存在"), 1u);
    EXPECT_EQ(server.Stop(), 0);
    for (int port : {1, 2, 5}) EXPECT_EQ(server.Show(port)["open"], "0") << "COM" << port;
}

TEST(EncodersEndToEnd, IssuesOnTwoEncodersOverlapAndOnOneEncoderQueue) {
    VorpadeProcess server(WithIni("[Encoders]\r\n1=COM1\r\n2=COM2\r\n"));
    for (int port : {1, 2}) {
        // Card dispensers: each card made leaves the reader and the next blank one lies there.
        ASSERT_EQ(server.Sim({"feed", std::to_string(port), "10"}).exitStatus, 0);
        ASSERT_EQ(server.Sim({"delay", std::to_string(port), "300"}).exitStatus, 0);
    }
    // Two issues at once, and how long until both replies are in.
    const auto both = [&](const std::string& first, const std::string& second,
                          std::vector<std::string>& replies) {
        const auto start = Clock::now();
        auto a = std::async(std::launch::async, [&] { return server.Request(first).value_or(""); });
        auto b = std::async(std::launch::async, [&] { return server.Request(second).value_or(""); });
        replies = {a.get(), b.get()};
        return Clock::now() - start;
    };
    std::vector<std::string> sameReplies, apartReplies;
    const auto same = both(IssueXml(" encoder=\"1\""), IssueXml(" encoder=\"1\""), sameReplies);
    const auto apart = both(IssueXml(" encoder=\"1\""), IssueXml(" encoder=\"2\""), apartReplies);

    EXPECT_LT(apart * 4, same * 3) << "two encoders took "
                                   << std::chrono::duration_cast<std::chrono::milliseconds>(apart).count()
                                   << " ms, one encoder "
                                   << std::chrono::duration_cast<std::chrono::milliseconds>(same).count()
                                   << " ms";
    // Numbers stay distinct and consecutive across encoders.
    std::vector<std::string> all = sameReplies;
    all.insert(all.end(), apartReplies.begin(), apartReplies.end());
    std::set<std::string> numbers;
    for (const std::string& reply : all) {
        ASSERT_NE(reply.find("<ResultCode>200</ResultCode>"), std::string::npos) << reply;
        numbers.insert(reply.substr(reply.find("<CardNo>") + 8, 1));
    }
    EXPECT_EQ(numbers, (std::set<std::string>{"2", "3", "4", "5"}));
    EXPECT_EQ(StoredCounter(server), 5);
    EXPECT_EQ(server.Show(1)["writes"], "3");
    EXPECT_EQ(server.Show(2)["writes"], "1");
}

// Two issues that meet on one encoder with one card: the second never writes over the first's
// card. It waits for the card to be changed, within [Encoders] NextCardSeconds, and is answered
// busy with the reason when it is not.
TEST(EncodersEndToEnd, ASecondIssueNeverWritesOverTheCardTheFirstJustMade) {
    VorpadeProcess server(WithIni("[Encoders]\r\nNextCardSeconds=2\r\n[Database]\r\nCardTrail=1\r\n"));
    ASSERT_EQ(server.Sim({"put", "1", "blank"}).exitStatus, 0);
    ASSERT_EQ(server.Sim({"delay", "1", "400"}).exitStatus, 0);  // a card: write and beep
    const auto twoAtOnce = [&](const std::function<void()>& meanwhile) {
        auto first = std::async(std::launch::async, [&] { return server.Request(IssueXml("", "A")); });
        std::this_thread::sleep_for(150ms);
        testsupport::IssueCardRequest other;
        other.requestId = "B";
        other.registerId = "R-2";
        other.room = "001102";
        auto second = std::async(std::launch::async, [&] { return server.Request(other.Xml()); });
        const std::string a = first.get().value_or("");
        meanwhile();
        return std::make_pair(a, second.get().value_or(""));
    };

    // Nobody changes the card: the second is answered busy and writes nothing.
    const auto start = Clock::now();
    const auto [a1, b1] = twoAtOnce([] {});
    EXPECT_EQ(a1, Reply("200", "发卡成功", 2));
    EXPECT_EQ(b1, Reply("409", "请更换卡片", 0));
    EXPECT_GE(Clock::now() - start, 2s);
    EXPECT_EQ(server.Show()["serial"], "2");
    EXPECT_EQ(server.Show()["writes"], "1");

    // The clerk lays a fresh card in time: the second is written on it.
    const auto [a2, b2] = twoAtOnce([&] { ASSERT_EQ(server.Sim({"put", "1", "blank"}).exitStatus, 0); });
    EXPECT_EQ(a2, Reply("200", "发卡成功", 3));
    EXPECT_EQ(b2, Reply("200", "发卡成功", 4));
    EXPECT_EQ(server.Show()["writes"], "3");

    // One request at a time writes as always, onto whatever card lies there.
    EXPECT_EQ(server.Request(IssueXml("", "C")), Reply("200", "发卡成功", 5));
    EXPECT_NE(server.Log().find("编码器 1 上的卡未更换，已回复编码器忙"), std::string::npos);
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_EQ(testsupport::QueryDb(server.home().file("Client.db"),
                                   "select ResultCode, Reason, ReasonCode, CardNo from T_CardEvent"
                                   " where ResultCode <> '200'"),
              (std::vector<std::vector<std::string>>{{"409", "请更换卡片", "card_not_changed", "NULL"}}));
}

// Every failure says why, in the trail, the log and the metrics.
TEST(EncodersEndToEnd, EveryFailureCarriesItsReason) {
    const uint16_t metricsPort = testsupport::FreePort();
    VorpadeProcess server(WithIni("[Database]\r\nCardTrail=1\r\n[Encoders]\r\n1=COM1\r\nProbeSeconds=0\r\n",
                                  "MetricsPort=" + std::to_string(metricsPort) + "\r\n"));
    ASSERT_EQ(server.Sim({"remove", "1"}).exitStatus, 0);
    EXPECT_EQ(server.Request(IssueXml("", "none")), Reply("500", "发卡失败", 2));
    ASSERT_EQ(server.Sim({"put", "1", "blank"}).exitStatus, 0);
    ASSERT_EQ(server.Sim({"fail", "1", "1"}).exitStatus, 0);
    EXPECT_EQ(server.Request(IssueXml("", "refused")), Reply("500", "发卡失败", 3));
    EXPECT_EQ(server.Request(kRead), Reply("200", "读卡成功", 16777215));
    ASSERT_EQ(server.Sim({"detach", "1"}).exitStatus, 0);
    EXPECT_EQ(server.Request(IssueXml("", "unplugged")), Reply("500", "发卡失败", 4));
    EXPECT_EQ(server.Request(IssueXml(" encoder=\"9\"", "unknown")), Reply("500", "发卡失败", 0));

    testsupport::ExpectInOrder(
        server.Log(), {"发卡失败: 读卡器上没有卡", "发卡失败: 写卡被拒绝", "发卡失败: 编码器未连接"});
    const std::string metrics = testsupport::HttpGet(metricsPort, "/metrics").value_or("");
    for (const char* line : {
             "vorpade_requests_total{type=\"IssueCard\",result=\"500\",reason=\"no_card\"} 1\n",
             "vorpade_requests_total{type=\"IssueCard\",result=\"500\",reason=\"write_refused\"} 1\n",
             "vorpade_requests_total{type=\"IssueCard\",result=\"500\",reason=\"encoder_not_connected\"} 1\n",
             "vorpade_requests_total{type=\"IssueCard\",result=\"500\",reason=\"unknown_encoder\"} 1\n",
             "vorpade_requests_total{type=\"ReadCard\",result=\"200\"} 1\n",
         }) {
        EXPECT_NE(metrics.find(line), std::string::npos) << line << metrics;
    }
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_EQ(testsupport::QueryDb(server.home().file("Client.db"),
                                   "select EncoderId, ResultCode, Reason, ReasonCode from T_CardEvent"
                                   " where Operation = 'IssueCard' order by rowid"),
              (std::vector<std::vector<std::string>>{{"1", "500", "读卡器上没有卡", "no_card"},
                                                     {"1", "500", "写卡被拒绝", "write_refused"},
                                                     {"1", "500", "编码器未连接", "encoder_not_connected"},
                                                     {"9", "500", "编码器不存在", "unknown_encoder"}}));
}

TEST(EncodersEndToEnd, ARequestThatCannotStartInTimeGetsTheBusyAnswer) {
    VorpadeProcess server(
        WithIni("[DoorlockOption]\r\nEncoderWaitSeconds=1\r\n[Database]\r\nCardTrail=1\r\n"));
    ASSERT_EQ(server.Sim({"put", "1", "blank"}).exitStatus, 0);
    ASSERT_EQ(server.Sim({"delay", "1", "1500"}).exitStatus, 0);
    // A read holds the encoder for two library calls (read, beep): 3 s.
    auto holder = std::async(std::launch::async, [&] { return server.Request(kRead).value_or(""); });
    std::this_thread::sleep_for(300ms);
    const auto start = Clock::now();
    EXPECT_EQ(server.Request(IssueXml()), Reply("409", "编码器忙", 0));
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, 900ms);
    EXPECT_LT(waited, 2500ms);
    EXPECT_EQ(holder.get(), Reply("200", "读卡成功", 16777215));
    EXPECT_EQ(StoredCounter(server), -1);  // no number used
    EXPECT_EQ(server.Show()["writes"], "0");
    const std::string log = server.Log();
    EXPECT_EQ(Count(log, "编码器 1 忙"), 1u);
    EXPECT_EQ(Count(log, "收到消息"), 1u);  // the busy request left its one line only
    // Both requests reached the handler, so both have their trail row.
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_EQ(testsupport::QueryDb(server.home().file("Client.db"),
                                   "select Operation, EncoderId, ResultCode, CardNo, RoomKey, RegisterId"
                                   " from T_CardEvent order by Operation"),
              (std::vector<std::vector<std::string>>{{"IssueCard", "1", "409", "NULL", "001001101", "R-1"},
                                                     {"ReadCard", "1", "200", "16777215", "", ""}}));
}

TEST(EncodersEndToEnd, ASlowRequestIsClosedWithoutAReplyAfterTheReadTimeOut) {
    VorpadeProcess server(WithIni("", "ReadTimeoutSeconds=1\r\n"));
    const auto start = Clock::now();
    EXPECT_EQ(testsupport::Exchange(server.port(), "<DoorRequest type=\"ReadCard\"/>", 10s), "");
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 5s);
    // A complete request within the time is served as always.
    EXPECT_EQ(server.Request(kRead), Reply("500", "读卡失败", 0));
    EXPECT_EQ(Count(server.Log(), "秒内未发完请求，已关闭"), 1u);
}

bool StillOpen(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
}

// Idle sockets cannot keep a PMS out: a full server closes the oldest connection that has sent
// nothing. Only connections that are all sending their requests turn newcomers away.
TEST(EncodersEndToEnd, AtTheCapTheOldestSilentConnectionMakesRoomElseNewcomersAreClosed) {
    VorpadeProcess server(WithIni("", "MaxConnections=2\r\n"));
    std::this_thread::sleep_for(300ms);  // the start-up probe's connection is over
    const int silentA = ConnectFrom("127.0.0.1", server.port());
    std::this_thread::sleep_for(50ms);
    const int silentB = ConnectFrom("127.0.0.1", server.port());
    ASSERT_GE(silentA, 0);
    ASSERT_GE(silentB, 0);
    std::this_thread::sleep_for(300ms);  // both taken up by the server
    ASSERT_TRUE(StillOpen(silentA) && StillOpen(silentB)) << "an idle connection within the cap was closed";

    EXPECT_EQ(server.Request(kRead), Reply("500", "读卡失败", 0));
    EXPECT_EQ(testsupport::ReadUntilClosed(silentA, 5s), "") << "the oldest silent connection made room";
    EXPECT_TRUE(StillOpen(silentB));
    ::close(silentA);
    ::close(silentB);
    std::this_thread::sleep_for(300ms);

    // Two connections that have begun their requests are not idle: newcomers are closed at once.
    const int sendingA = ConnectFrom("127.0.0.1", server.port());
    const int sendingB = ConnectFrom("127.0.0.1", server.port());
    for (int fd : {sendingA, sendingB}) ::send(fd, "<DoorRequest", 12, MSG_NOSIGNAL);
    std::this_thread::sleep_for(300ms);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(server.Request(kRead), "");
    EXPECT_TRUE(StillOpen(sendingA) && StillOpen(sendingB));
    ::close(sendingA);
    ::close(sendingB);
    const std::string log = server.Log();
    EXPECT_EQ(Count(log, "连接数已达上限 2，关闭来自 127.0.0.1 的空闲连接"), 1u) << log;
    // The three refusals after it fall in the same minute: summed when the listener stops.
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_NE(server.Log().find("连接数已达上限 2，又关闭连接 3 次"), std::string::npos) << server.Log();
}

TEST(EncodersEndToEnd, ExtendedRepliesCarryTheRequestIdAndAnswerUnreadableRequests) {
    VorpadeProcess server(WithIni("[DoorlockOption]\r\nExtendedReplies=1\r\n"));
    ASSERT_EQ(server.Sim({"put", "1", "blank"}).exitStatus, 0);
    const std::string longId(70, 'x');
    std::string chineseId;
    for (int i = 0; i < 70; ++i) chineseId += "号";
    std::string chinese64;
    for (int i = 0; i < 64; ++i) chinese64 += "号";
    const std::string badDate = IssueXml("", "B-7");
    struct Case {
        std::string name;
        std::string bytes;  // sent as they are
        std::string source;
        std::string reply;
    };
    const std::string nul(1, '\0');
    const std::vector<Case> cases = {
        {"id trimmed and escaped", "<r type=\"ReadCard\"><id> \t a&amp;b&lt;\"c\"&gt; </id></r>" + nul,
         "127.0.0.1", Reply("200", "读卡成功", 16777215, "a&amp;b&lt;&quot;c&quot;&gt;")},
        {"id cut to 64 characters", "<r type=\"ReadCard\"><id>" + longId + "</id></r>" + nul, "127.0.0.1",
         Reply("200", "读卡成功", 16777215, std::string(64, 'x'))},
        {"id cut to 64 Chinese characters", "<r type=\"ReadCard\"><id>" + chineseId + "</id></r>" + nul,
         "127.0.0.1", Reply("200", "读卡成功", 16777215, chinese64)},
        {"no children, empty id", std::string(kRead) + nul, "127.0.0.1", Reply("200", "读卡成功", 16777215)},
        {"not XML", "hello" + nul, "127.0.0.1", Reply("400", "请求格式错误", 0)},
        {"not UTF-8", "<r type=\"ReadCard\">\xD5\xC5</r>" + nul, "127.0.0.1",
         Reply("400", "请求格式错误", 0)},
        {"issue with ten children",
         "<r type=\"IssueCard\"><a>Q-1</a><b/><c/><d/><e/><f/><g/><h/><i/><j/></r>" + nul, "127.0.0.1",
         Reply("400", "请求格式错误", 0, "Q-1")},
        {"date that does not convert",
         badDate.substr(0, badDate.find("2026-01-10")) + "2026-13-40" +
             badDate.substr(badDate.find("2026-01-10") + 10) + nul,
         "127.0.0.1", Reply("400", "请求格式错误", 0, "B-7")},
        {"over 16384 bytes", std::string(16385, 'a') + nul, "127.0.0.1", Reply("400", "请求格式错误", 0)},
        {"operation nobody knows", "<r type=\"Nothing\"><id>1</id></r>" + nul, "127.0.0.1", ""},
        {"peer not allowed", std::string(kRead) + nul, "127.0.0.2", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(RequestFrom(c.source, server.port(), c.bytes), c.reply) << c.name;
    EXPECT_EQ(StoredCounter(server), -1);
}

// With none of the new settings, the replies and the log are those of a single-encoder server.
TEST(EncodersEndToEnd, WithoutNewSettingsRepliesStayByteForByte) {
    VorpadeProcess server(WithIni(""));
    ASSERT_EQ(server.Sim({"put", "1", "blank"}).exitStatus, 0);
    const std::string nul(1, '\0');
    const std::vector<std::pair<std::string, std::string>> cases = {
        {std::string(kRead) + nul, Reply("200", "读卡成功", 16777215)},
        {"<r type=\"ReadCard\"><id>abc</id></r>" + nul, Reply("200", "读卡成功", 16777215)},
        {IssueXml() + nul, Reply("200", "发卡成功", 2)},
        {"<DoorRequest type=\"EraseCard\"/>" + nul, Reply("200", "注销卡成功 ", 0)},
        {"hello" + nul, ""},
        {"<r type=\"IssueCard\"><a>Q-1</a></r>" + nul, ""},
        {std::string(16385, 'a') + nul, ""},
        {"<r type=\"Nothing\"/>" + nul, ""},
    };
    for (const auto& [bytes, reply] : cases) {
        EXPECT_EQ(testsupport::Exchange(server.port(), bytes), reply) << bytes.substr(0, 80);
    }
    // A connection that sends nothing stays open.
    const int idle = ConnectFrom("127.0.0.1", server.port());
    ASSERT_GE(idle, 0);
    EXPECT_EQ(testsupport::ReadUntilClosed(idle, 1500ms), "");
    pollfd p{idle, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "the server closed an idle connection";
    ::close(idle);
    const std::string log = server.Log();
    EXPECT_EQ(Count(log, "编码器"), 0u) << log;
    EXPECT_EQ(Count(log, "请求格式错误"), 0u);
    EXPECT_EQ(StoredCounter(server), 2);
}

// A stop while requests wait for a slow encoder: the one on the encoder finishes and is answered,
// the waiting ones are closed without a card, and the trail says so.
struct StopCase {
    const char* program;
    int signal;
};

class StopWhileQueued : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopWhileQueued, AnswersTheCardOnTheEncoderAndStartsNoOther) {
    VorpadeProcess::Options options = WithIni("[Database]\r\nCardTrail=1\r\n");
    options.program = GetParam().program;
    if (options.program == std::string("vorpade")) options.args = {"--service"};
    VorpadeProcess server(options);
    ASSERT_EQ(server.Sim({"put", "1", "blank"}).exitStatus, 0);
    ASSERT_EQ(server.Sim({"delay", "1", "1000"}).exitStatus, 0);  // a card: write and beep, 2 s

    auto running = std::async(std::launch::async, [&] { return server.Request(IssueXml("", "A")); });
    for (const auto until = Clock::now() + 10s;
         Count(server.Log(), "执行操作->") == 0 && Clock::now() < until;) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(Count(server.Log(), "执行操作->"), 1u) << "A is on the encoder";
    std::vector<std::future<std::optional<std::string>>> queued;
    for (const char* id : {"B", "C"}) {
        queued.push_back(
            std::async(std::launch::async, [&server, id] { return server.Request(IssueXml("", id)); }));
    }
    std::this_thread::sleep_for(800ms);  // B and C wait for it
    server.process().Signal(GetParam().signal);

    EXPECT_EQ(running.get(), Reply("200", "发卡成功", 2));
    for (auto& reply : queued) EXPECT_EQ(reply.get().value_or(""), "");
    EXPECT_EQ(server.process().Wait(20s), 0) << server.Output();
    EXPECT_EQ(server.Show()["writes"], "1");
    EXPECT_EQ(StoredCounter(server), 2);  // the first card's number, and no other
    EXPECT_EQ(Count(server.Log(), "服务正在停止，请求未执行"), 2u) << server.Log();
    EXPECT_EQ(
        testsupport::QueryDb(server.home().file("Client.db"),
                             "select ResultCode, Reason, CardNo from T_CardEvent order by ResultCode desc"),
        (std::vector<std::vector<std::string>>{{"200", "", "2"},
                                               {"", "服务正在停止，请求未执行", "NULL"},
                                               {"", "服务正在停止，请求未执行", "NULL"}}));
}

INSTANTIATE_TEST_SUITE_P(Signals, StopWhileQueued,
                         ::testing::Values(StopCase{"vorpaded", SIGTERM}, StopCase{"vorpaded", SIGINT},
                                           StopCase{"vorpaded", SIGHUP}, StopCase{"vorpade", SIGTERM}),
                         [](const ::testing::TestParamInfo<StopCase>& info) {
                             return std::string(info.param.program) + "_signal" +
                                    std::to_string(info.param.signal);
                         });

// A PMS that gives up: a request whose connection closed while it waited for the encoder is not
// started (no card, no number); one that closed while its card was being made gets the card, and
// the trail says its answer never arrived.
TEST(EncodersEndToEnd, APmsThatGaveUpGetsNoCardAndAnUnreadAnswerIsMarked) {
    VorpadeProcess server(WithIni("[Database]\r\nCardTrail=1\r\n"));
    ASSERT_EQ(server.Sim({"put", "1", "blank"}).exitStatus, 0);
    ASSERT_EQ(server.Sim({"delay", "1", "1000"}).exitStatus, 0);  // each library call: 1 s
    const auto waitForLog = [&server](const std::string& what, std::size_t count) {
        for (const auto until = Clock::now() + 15s;
             Count(server.Log(), what) < count && Clock::now() < until;) {
            std::this_thread::sleep_for(20ms);
        }
        return Count(server.Log(), what);
    };
    const auto sendAndLeave = [&server](const std::string& xml, bool leaveNow) {
        const int fd = ConnectFrom("127.0.0.1", server.port());
        const std::string bytes = xml + std::string(1, '\0');
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (leaveNow) ::close(fd);
        return fd;
    };

    auto holder = std::async(std::launch::async, [&] { return server.Request(kRead).value_or(""); });
    ASSERT_EQ(waitForLog("执行操作->", 1), 1u);  // the read holds the encoder for 2 s
    sendAndLeave(IssueXml("", "gave-up"), true);
    std::this_thread::sleep_for(300ms);
    const int late = sendAndLeave(IssueXml("", "late"), false);
    EXPECT_EQ(holder.get(), Reply("200", "读卡成功", 16777215));
    ASSERT_EQ(waitForLog("执行操作->", 2), 2u);  // the late one's card is being made
    ::close(late);
    ASSERT_EQ(waitForLog("发卡成功", 1), 1u);

    EXPECT_EQ(server.Stop(), 0);
    EXPECT_EQ(server.Show()["writes"], "1");
    EXPECT_EQ(StoredCounter(server), 2);  // the one that gave up used no number
    EXPECT_EQ(Count(server.Log(), "来自 127.0.0.1 的请求未执行: 对方已关闭连接"), 1u) << server.Log();
    EXPECT_EQ(testsupport::QueryDb(server.home().file("Client.db"),
                                   // The rows of requests that end at once may come in either order.
                                   "select Operation, ResultCode, Reason, CardNo from T_CardEvent"
                                   " order by Operation, ResultCode"),
              (std::vector<std::vector<std::string>>{{"IssueCard", "", "对方已关闭连接，请求未执行", "NULL"},
                                                     {"IssueCard", "200", "回复未能送达", "2"},
                                                     {"ReadCard", "200", "", "16777215"}}));
}

}  // namespace

namespace {

// Another process holding Option.ini's lock cannot hold an issue or a stop: SIGTERM ends the wait,
// the issue ends as a failed counter save (no card, no number, one log line) and the process exits.
TEST(EncodersEndToEnd, AStopEndsAnIssueWaitingForAHeldCounterLock) {
    VorpadeProcess server(WithIni(""));
    ASSERT_EQ(server.Sim({"put", "1", "blank"}).exitStatus, 0);
    const std::string lockFile = platform::IniFile::LockPathFor(server.home().file("Option.ini"));
    const int held = ::open(lockFile.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    auto issue =
        std::async(std::launch::async, [&] { return server.Request(IssueXml()).value_or("<none>"); });
    for (const auto until = Clock::now() + 10s;
         Count(server.Log(), "执行操作->") == 0 && Clock::now() < until;)
        std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(300ms);  // waiting for the lock now
    // Well inside the 10 s the wait may last by itself.
    EXPECT_EQ(server.Stop(5s), 0);
    EXPECT_EQ(issue.get(), "");
    ::close(held);
    EXPECT_EQ(server.Show()["writes"], "0");
    EXPECT_EQ(Count(server.Log(), "请求未完成，未发送回复: Unable to write to"), 1u) << server.Log();
}

}  // namespace

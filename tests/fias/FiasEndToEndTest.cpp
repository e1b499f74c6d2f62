// The real vorpade as the client of a fake PMS interface: a TCP server written here from the
// protocol's description, which starts the link, sends key records and checks every answer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/AnsiCodec.h"
#include "platform/DateTime.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::VorpadeProcess;
using Rows = std::vector<std::vector<std::string>>;

// The PMS side of the link: listens, takes the newest connection, speaks CP936 records in
// STX..ETX frames.
class FakePms {
public:
    explicit FakePms(uint16_t port = testsupport::FreePort()) : port_(port) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port_);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 4) != 0) {
            throw std::runtime_error("fake PMS cannot listen on " + std::to_string(port_));
        }
    }
    ~FakePms() {
        Drop();
        ::close(listener_);
    }
    FakePms(const FakePms&) = delete;
    FakePms& operator=(const FakePms&) = delete;

    uint16_t port() const { return port_; }

    // Waits for the lock system to connect; false when it did not within `timeout`.
    bool Accept(std::chrono::milliseconds timeout = 20s) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
        Drop();
        connection_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        pending_.clear();
        return connection_ >= 0;
    }
    // Connects to the lock system when it is the server, as a PMS that is the client does.
    bool Dial(uint16_t port) {
        Drop();
        connection_ = testsupport::ConnectLoopback(port);
        pending_.clear();
        return connection_ >= 0;
    }
    // True once the lock system has closed the connection, within `timeout`; what it sent
    // before is read and dropped.
    bool ClosedByPeer(std::chrono::milliseconds timeout) {
        bool closed = false;
        testsupport::ReadUntilClosed(connection_, timeout, &closed);
        return closed;
    }
    // Closes the connection, as a PMS interface that restarts does.
    void Drop() {
        if (connection_ >= 0) ::close(connection_);
        connection_ = -1;
    }

    // Sends raw bytes as they are.
    void SendBytes(const std::string& bytes) {
        ASSERT_EQ(::send(connection_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // One record (UTF-8 text) framed, in CP936.
    void Send(const std::string& text) { SendBytes(Framed(text)); }
    static std::string Framed(const std::string& text) {
        return "\x02" + platform::Utf8ToAnsi(text) + "\x03";
    }

    // The next record (as UTF-8 text), or nullopt when none came within `timeout`.
    std::optional<std::string> Receive(std::chrono::milliseconds timeout = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            const std::size_t start = pending_.find('\x02');
            const std::size_t end = start == std::string::npos ? start : pending_.find('\x03', start);
            if (end != std::string::npos) {
                std::string text = pending_.substr(start + 1, end - start - 1);
                pending_.erase(0, end + 1);
                return platform::AnsiToUtf8(text);
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) return std::nullopt;
            pollfd p{connection_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
            char buffer[4096];
            const ssize_t n = ::recv(connection_, buffer, sizeof buffer, 0);
            if (n <= 0) return std::nullopt;
            pending_.append(buffer, static_cast<std::size_t>(n));
        }
    }

    // LS, then LD, one LR per record and LA must come in this order; the PMS answers LA.
    std::vector<std::string> LinkUp() {
        Send("LS|DA261215|TI120000|");
        std::vector<std::string> records;
        for (int i = 0; i < 6; ++i) records.push_back(Receive().value_or("(nothing)"));
        Send("LA|DA261215|TI120001|");
        return records;
    }

    // One request and the record that answers it; the time fields are cut off the answer.
    std::string Ask(const std::string& request) {
        Send(request);
        return WithoutTime(Receive().value_or("(nothing)"));
    }
    static std::string WithoutTime(const std::string& record) {
        return std::regex_replace(record, std::regex("DA[0-9]{6}\\|TI[0-9]{6}\\|"), "");
    }

private:
    uint16_t port_;
    int listener_ = -1;
    int connection_ = -1;
    std::string pending_;
};

// A day from today as a record's date (YYMMDD) and as stored (yyyy-MM-dd): the stays the tests
// ask for are always ahead of the clock.
std::string Day(int offset) {
    return platform::FormatCardDate(platform::AddMinutes(platform::Now(), int64_t{offset} * 24 * 60));
}
std::string StoredDay(int offset) {
    return platform::FormatDateTime(platform::AddMinutes(platform::Now(), int64_t{offset} * 24 * 60))
        .substr(0, 10);
}

VorpadeProcess::Options LinkedTo(const FakePms& pms, const std::string& extraIni = "") {
    VorpadeProcess::Options options;
    options.extraIni = "[DoorLockOptions]\r\nHotelFlag=12\r\n[Fias]\r\nEnabled=1\r\nHost=127.0.0.1\r\nPort=" +
                       std::to_string(pms.port()) +
                       "\r\nReconnectSeconds=1\r\nDefaultCheckoutTime=13:30\r\n" + extraIni;
    return options;
}

void ExpectLinkUp(FakePms& pms) {
    const std::vector<std::string> records = pms.LinkUp();
    ASSERT_EQ(records.size(), 6u);
    EXPECT_TRUE(
        std::regex_match(records[0], std::regex("LD\\|DA[0-9]{6}\\|TI[0-9]{6}\\|V#1\\.0\\.0\\|IFDL\\|")))
        << records[0];
    const std::vector<std::string> uses = {"LR|RIKR|FLKCKTRNWSGAGDDTG#GNIDK#|", "LR|RIKD|FLKCRNWSG#ID|",
                                           "LR|RIKZ|FLKCWSASCTRNGDDTG#GNDATI|", "LR|RIKA|FLASCTKCWSG#DATI|"};
    EXPECT_EQ(std::vector<std::string>(records.begin() + 1, records.begin() + 5), uses);
    EXPECT_TRUE(std::regex_match(records[5], std::regex("LA\\|DA[0-9]{6}\\|TI[0-9]{6}\\|"))) << records[5];
}

TEST(FiasEndToEnd, LinkUpThenEveryKeyRecordOnTheSimulatedEncoder) {
    FakePms pms;
    VorpadeProcess server(LinkedTo(pms,
                                   "[DoorlockOption]\r\nUseNativeDoorlockDb=1\r\nSaveDoorlockRecord=1\r\n["
                                   "Database]\r\nCardTrail=1\r\n"));
    ASSERT_TRUE(pms.Accept());
    ExpectLinkUp(pms);
    ASSERT_EQ(server.Sim({"put", "1", "blank"}).exitStatus, 0);

    const std::string d1 = Day(1), d2 = Day(2);
    EXPECT_EQ(
        pms.Ask("KR|WS3|KC1|RN102003|KTN|GA" + Day(0) + "|GD" + d1 + "|DT12:00|G#11122|GN张三|IDclerk|K#1|"),
        "KA|ASOK|CT发卡成功 2|KC1|WS3|G#11122|");
    auto card = server.Show();
    EXPECT_EQ(card["card"], "written");
    EXPECT_EQ(card["serial"], "2");
    EXPECT_EQ(card["lock"], "102003");
    EXPECT_EQ(card["etime"], d1 + "1200");

    // A duplicate, no encoder named (the first), no departure time (the default).
    EXPECT_EQ(pms.Ask("KR|WS3|RN102003|KTD|GD" + d2 + "|G#11122|GN张三|"),
              "KA|ASOK|CT发卡成功 3|WS3|G#11122|");
    EXPECT_EQ(server.Show()["etime"], d2 + "1330");

    // The records kept tell the PMS whose card it is.
    EXPECT_EQ(pms.Ask("KZ|DA261215|TI125208|KC1|WSFO-PC1|"),
              "KZ|ASOK|RN102003|GD" + d2 + "|DT13:30|G#11122|GN张三|CT读卡成功 3|KC1|WSFO-PC1|");
    EXPECT_EQ(pms.Ask("KM|WS3|KC1|RN102003|G#11122|"), "KA|ASUR|CT不支持修改卡|KC1|WS3|G#11122|");
    EXPECT_EQ(pms.Ask("KR|WS3|KC1|RN1020|KTN|GD" + d1 + "|G#11122|"),
              "KA|ASUR|CT房号未配置|KC1|WS3|G#11122|");
    EXPECT_EQ(pms.Ask("KR|WS3|KC1|RN102003|KTO|GD" + d1 + "|G#11122|"),
              "KA|ASUR|CT不支持的卡类型|KC1|WS3|G#11122|");
    EXPECT_EQ(pms.Ask("KR|WS3|KC7|RN102003|KTN|GD" + d1 + "|G#11122|"),
              "KA|ASUR|CT编码器不存在|KC7|WS3|G#11122|");
    EXPECT_EQ(pms.Ask("KD|WS9|KC1|RN102003|G#12345|"), "KA|ASOK|CT注销卡成功|KC1|WS9|G#12345|");
    EXPECT_EQ(server.Show()["card"], "blank");
    EXPECT_EQ(pms.Ask("KZ|KC1|WS9|"), "KZ|ASUR|CT读卡失败|KC1|WS9|");
    ASSERT_EQ(server.Sim({"remove", "1"}).exitStatus, 0);
    EXPECT_EQ(pms.Ask("KD|WS9|KC1|"), "KA|ASUR|CT注销卡失败|KC1|WS9|");
    EXPECT_EQ(server.Show()["writes"], "2");  // the refused requests wrote nothing

    EXPECT_EQ(testsupport::QueryDb(server.home().file("Client.db"),
                                   "select RegisterId, CardNo, RoomNo, IsCopy, GuestName, CheckOutTime"
                                   " from T_IssueCardRecord order by rowid"),
              (Rows{{"11122", "2", "102003", "0", "张三", StoredDay(1) + " 12:00:00"},
                    {"11122", "3", "102003", "1", "张三", StoredDay(2) + " 13:30:00"}}));
    EXPECT_EQ(testsupport::QueryDb(server.home().file("Client.db"), "select RoomNo from T_Room"),
              (Rows{{"102003"}}));
    // The card trail: the PMS's workstation and user, the encoder, the answer's status.
    // A row is written once its answer is out, so a record answered at once may overtake the row
    // of the one before it: the rows are compared as a set, once the last answer's row is there.
    const std::string trailRows =
        "select Peer, UserName, Operation, EncoderId, ResultCode, Reason, CardNo,"
        " RoomKey, RegisterId from T_CardEvent";
    Rows trail = testsupport::QueryDb(server.home().file("Client.db"), trailRows);
    for (int i = 0; i < 100 && trail.size() < 9; ++i) {
        std::this_thread::sleep_for(50ms);
        trail = testsupport::QueryDb(server.home().file("Client.db"), trailRows);
    }
    Rows expected{{"3", "clerk", "IssueCard", "1", "OK", "", "2", "102003", "11122"},
                  {"3", "", "IssueCard", "1", "OK", "", "3", "102003", "11122"},
                  {"FO-PC1", "", "ReadCard", "1", "OK", "", "3", "", ""},
                  {"3", "", "IssueCard", "1", "UR", "房号未配置", "NULL", "1020", "11122"},
                  {"3", "", "IssueCard", "1", "UR", "不支持的卡类型", "NULL", "102003", "11122"},
                  {"3", "", "IssueCard", "7", "UR", "编码器不存在", "NULL", "102003", "11122"},
                  {"9", "", "EraseCard", "1", "OK", "", "NULL", "102003", "12345"},
                  {"9", "", "ReadCard", "1", "UR", "空白卡", "NULL", "", ""},
                  {"9", "", "EraseCard", "1", "UR", "读卡器上没有卡", "NULL", "", ""}};
    std::sort(trail.begin(), trail.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(trail, expected);
    testsupport::ExpectInOrder(server.Log(), {"FIAS 链路已连接 127.0.0.1:" + std::to_string(pms.port()),
                                              "FIAS 收到: LS|DA261215|TI120000|", "FIAS 发送: LD|",
                                              "FIAS 链路已建立", "FIAS 收到: KR|WS3|KC1|RN102003|KTN|",
                                              "房间(102003)发卡成功", "FIAS 发送: KA|ASOK|CT发卡成功 2|"});
    EXPECT_EQ(server.Stop(), 0);
}

TEST(FiasEndToEnd, RecordsSplitAcrossReadsJoinedInOneReadOrBroken) {
    FakePms pms;
    VorpadeProcess server(LinkedTo(pms));
    ASSERT_TRUE(pms.Accept());
    ExpectLinkUp(pms);
    ASSERT_EQ(server.Sim({"put", "1", "blank"}).exitStatus, 0);

    const std::string framed = FakePms::Framed("KZ|KC1|WSsplit|");
    for (std::size_t at = 0; at < framed.size(); at += 4) {
        pms.SendBytes(framed.substr(at, 4));
        std::this_thread::sleep_for(30ms);
    }
    EXPECT_EQ(FakePms::WithoutTime(pms.Receive().value_or("")), "KZ|ASUR|CT读卡失败|KC1|WSsplit|");

    // A record that cannot be read and one of a type the link does not use get no answer; the
    // records around them are answered in order.
    pms.SendBytes(FakePms::Framed("KZ|KC1|WSa|") + FakePms::Framed("K") + FakePms::Framed("XT|KC1|") +
                  FakePms::Framed("KZ|KC1|WSb|"));
    EXPECT_EQ(FakePms::WithoutTime(pms.Receive().value_or("")), "KZ|ASUR|CT读卡失败|KC1|WSa|");
    EXPECT_EQ(FakePms::WithoutTime(pms.Receive().value_or("")), "KZ|ASUR|CT读卡失败|KC1|WSb|");
    EXPECT_EQ(pms.Receive(500ms), std::nullopt);
    testsupport::ExpectInOrder(server.Log(), {"FIAS 收到: K\r\n", "FIAS 记录无法解析，不回复"});
}

TEST(FiasEndToEnd, LinkStartedAgainDroppedAndPmsRestarted) {
    auto pms = std::make_unique<FakePms>();
    const uint16_t port = pms->port();
    VorpadeProcess server(LinkedTo(*pms));
    ASSERT_TRUE(pms->Accept());
    ExpectLinkUp(*pms);
    // LS again on a live link: the same answers again.
    ExpectLinkUp(*pms);
    pms->Send("LE|DA261215|TI120500|");

    // The PMS drops the connection; the lock system comes back on its own.
    pms->Drop();
    ASSERT_TRUE(pms->Accept());
    ExpectLinkUp(*pms);
    EXPECT_EQ(pms->Ask("KZ|KC1|WS1|"), "KZ|ASUR|CT读卡失败|KC1|WS1|");

    // The PMS interface restarts: nothing listens for a while, then a new one on the same port.
    pms.reset();
    std::this_thread::sleep_for(2500ms);
    pms = std::make_unique<FakePms>(port);
    ASSERT_TRUE(pms->Accept(40s));
    ExpectLinkUp(*pms);
    EXPECT_EQ(pms->Ask("KZ|KC1|WS2|"), "KZ|ASUR|CT读卡失败|KC1|WS2|");

    testsupport::ExpectInOrder(server.Log(), {"FIAS 收到链路结束(LE)", "FIAS 链路已断开", "FIAS 链路已连接",
                                              "FIAS 链路已断开", "FIAS 无法连接", "FIAS 链路已连接"});
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_NE(server.Log().find("FIAS 链路已停止"), std::string::npos);
}

TEST(FiasEndToEnd, ServiceModeKeepsTheLinkToo) {
    FakePms pms;
    VorpadeProcess::Options options = LinkedTo(pms);
    options.args = {"--service"};
    VorpadeProcess server(options);
    ASSERT_TRUE(pms.Accept());
    ExpectLinkUp(pms);
    ASSERT_EQ(server.Sim({"put", "1", "blank"}).exitStatus, 0);
    EXPECT_EQ(pms.Ask("KR|WS3|RN001101|KTN|GD" + Day(1) + "|"), "KA|ASOK|CT发卡成功 2|WS3|");
    EXPECT_EQ(server.Show()["lock"], "001101");
    EXPECT_EQ(server.Stop(), 0);
    // The link's state changes reach stderr as the memo's lines do.
    testsupport::ExpectInOrder(server.Output(), {"FIAS 链路已连接", "FIAS 链路已建立", "FIAS 链路已停止"});
}

TEST(FiasEndToEnd, AnUnknownCodePageLeavesTheLinkOffAndTheListenerServing) {
    FakePms pms;
    VorpadeProcess server(LinkedTo(pms, "Encoding=NO-SUCH-CODE-PAGE\r\n"));
    EXPECT_TRUE(server.Request("<DoorRequest type=\"ReadCard\"/>").has_value());
    EXPECT_FALSE(pms.Accept(1500ms));
    EXPECT_NE(server.Log().find("FIAS 编码无效: NO-SUCH-CODE-PAGE"), std::string::npos);
}

TEST(FiasEndToEnd, RoutesByEncoderRunsEncodersAtOnceAndAnswersBusy) {
    FakePms pms;
    VorpadeProcess server(LinkedTo(pms, "AnswerWithinSeconds=1\r\n[Encoders]\r\n1=COM1\r\nback=COM5\r\n"));
    ASSERT_TRUE(pms.Accept());
    ExpectLinkUp(pms);
    ASSERT_EQ(server.Sim({"put", "1", "blank"}).exitStatus, 0);
    ASSERT_EQ(server.Sim({"put", "5", "blank"}).exitStatus, 0);

    const std::string d1 = Day(1);
    EXPECT_EQ(pms.Ask("KR|WS3|KCback|RN001101|KTN|GD" + d1 + "|"), "KA|ASOK|CT发卡成功 2|KCback|WS3|");
    EXPECT_EQ(server.Show(5)["lock"], "001101");
    EXPECT_EQ(server.Show(1)["card"], "blank");

    // A slow encoder does not hold up another: the answer of the quick one comes first.
    ASSERT_EQ(server.Sim({"delay", "5", "1500"}).exitStatus, 0);
    pms.SendBytes(FakePms::Framed("KZ|KCback|WSslow|") + FakePms::Framed("KZ|KC1|WSquick|"));
    EXPECT_EQ(FakePms::WithoutTime(pms.Receive().value_or("")), "KZ|ASUR|CT读卡失败|KC1|WSquick|");
    EXPECT_EQ(FakePms::WithoutTime(pms.Receive().value_or("")),
              "KZ|ASOK|RN001101|GD" + d1 + "|DT13:30|CT读卡成功 2|KCback|WSslow|");

    // One encoder busy past AnswerWithinSeconds: the record behind is answered BY before the one
    // ahead of it ends, and never reaches the encoder.
    ASSERT_EQ(server.Sim({"delay", "5", "3000"}).exitStatus, 0);
    pms.SendBytes(FakePms::Framed("KZ|KCback|WSfirst|") + FakePms::Framed("KD|KCback|WSsecond|G#9|"));
    EXPECT_EQ(FakePms::WithoutTime(pms.Receive(2500ms).value_or("(none within 2.5 s)")),
              "KA|ASBY|CT编码器忙|KCback|WSsecond|G#9|");
    EXPECT_EQ(FakePms::WithoutTime(pms.Receive().value_or("")),
              "KZ|ASOK|RN001101|GD" + d1 + "|DT13:30|CT读卡成功 2|KCback|WSfirst|");
    EXPECT_EQ(server.Show(5)["card"], "written");  // the busy erase never ran
    EXPECT_EQ(server.Stop(), 0);
}

// The link as the PMS sees it when the lock system begins it: LS, LD, four LR, LA.
void ExpectLinkStartedForUs(FakePms& pms) {
    std::vector<std::string> ids;
    for (int i = 0; i < 7; ++i) ids.push_back(pms.Receive().value_or("(nothing)").substr(0, 2));
    EXPECT_EQ(ids, (std::vector<std::string>{"LS", "LD", "LR", "LR", "LR", "LR", "LA"}));
}

TEST(FiasEndToEnd, PmsRoomsStaysSeveralKeysAndAnOrderlyStop) {
    FakePms pms;
    VorpadeProcess server(LinkedTo(pms, "NextCardSeconds=10\r\n"));
    const std::string csv = server.home().file("rooms.csv");
    std::ofstream(csv) << "\xEF\xBB\xBFpms_room,building,floor,room\r\n1203,1,12,112003\r\n";
    const auto imported = testsupport::RunCommand({std::string(VORPADE_BIN_DIR) + "/vorpade-admin", "--data",
                                                   server.home().path(), "rooms", "import", csv});
    ASSERT_EQ(imported.exitStatus, 0) << imported.output;
    ASSERT_TRUE(pms.Accept());
    ExpectLinkUp(pms);
    ASSERT_EQ(server.Sim({"put", "1", "blank"}).exitStatus, 0);

    const std::string d1 = Day(1);
    EXPECT_EQ(pms.Ask("KR|KC1|RN1203|KTN|GD" + d1 + "|"), "KA|ASOK|CT发卡成功 2|KC1|");
    EXPECT_EQ(server.Show()["lock"], "112003");
    EXPECT_EQ(pms.Ask("KZ|KC1|").substr(0, 15), "KZ|ASOK|RN1203|");
    EXPECT_EQ(pms.Ask("KR|KC1|RN1204|KTN|GD" + d1 + "|"), "KA|ASUR|CT房号未配置|KC1|");
    EXPECT_EQ(pms.Ask("KR|KC1|RN1203|KTN|GD" + Day(-1) + "|"), "KA|ASUR|CT离店时间无效|KC1|");
    EXPECT_EQ(pms.Ask("KR|KC1|RN1203|KTN|GD" + d1 + "|" + "\x01" + "|"), "KA|ASUR|CT请求格式错误|KC1|");

    // Two keys: the clerk takes the first card off and lays a blank one.
    pms.Send("KR|KC1|RN1203|KTN|GD" + d1 + "|K#2|G#7|");
    std::this_thread::sleep_for(700ms);
    ASSERT_EQ(server.Sim({"remove", "1"}).exitStatus, 0);
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(server.Sim({"put", "1", "blank"}).exitStatus, 0);
    EXPECT_EQ(FakePms::WithoutTime(pms.Receive().value_or("")), "KA|ASOK|CT发卡成功 2 张 3,4|KC1|G#7|");
    EXPECT_EQ(server.Show()["writes"], "3");

    // A stop while a key is being written: that key's answer, the queued record told to retry,
    // then the link's end.
    ASSERT_EQ(server.Sim({"put", "1", "blank"}).exitStatus, 0);
    ASSERT_EQ(server.Sim({"delay", "1", "1500"}).exitStatus, 0);
    pms.SendBytes(FakePms::Framed("KR|KC1|RN1203|KTN|GD" + d1 + "|G#8|") + FakePms::Framed("KD|KC1|G#9|"));
    std::this_thread::sleep_for(500ms);
    server.process().Signal(SIGTERM);
    std::set<std::string> answers;
    for (int i = 0; i < 2; ++i) answers.insert(FakePms::WithoutTime(pms.Receive().value_or("")));
    EXPECT_EQ(answers,
              (std::set<std::string>{"KA|ASOK|CT发卡成功 5|KC1|G#8|", "KA|ASRY|CT接口正在停止|KC1|G#9|"}));
    EXPECT_EQ(pms.Receive().value_or("").substr(0, 3), "LE|");
    EXPECT_TRUE(pms.ClosedByPeer(10s));
    EXPECT_EQ(server.process().Wait(20s), 0);
    EXPECT_EQ(server.Show()["serial"], "5");
}

TEST(FiasEndToEnd, BeginsTheLinkForAPmsThatWaitsAndConnectsAgainWhenItFallsSilent) {
    FakePms pms;
    VorpadeProcess server(LinkedTo(pms, "StartLink=1\r\nLinkAliveSeconds=1\r\n"));
    ASSERT_TRUE(pms.Accept());
    ExpectLinkStartedForUs(pms);
    pms.Send("LA|DA261215|TI120001|");
    // Idle for a second: the link asks whether the PMS is still there.
    EXPECT_EQ(pms.Receive(3s).value_or("").substr(0, 3), "LA|");
    // Nothing comes back for three seconds: the connection is made again and the link begun again.
    EXPECT_TRUE(pms.Accept(8s));
    ExpectLinkStartedForUs(pms);
    EXPECT_NE(server.Log().find("FIAS 3 秒未收到 PMS 的任何记录，重新建立连接"), std::string::npos);
    EXPECT_EQ(server.Stop(), 0);
}

TEST(FiasEndToEnd, AsTheServerItTakesThePmsNewestConnectionOnceItHasShownItself) {
    const uint16_t port = testsupport::FreePort();
    VorpadeProcess::Options options;
    options.extraIni = "[Fias]\r\nEnabled=1\r\nRole=server\r\nPort=" + std::to_string(port) +
                       "\r\nStartLink=1\r\nLinkAliveSeconds=0\r\n";
    VorpadeProcess server(options);
    ASSERT_TRUE(testsupport::WaitForPort(port));
    FakePms first, second;
    ASSERT_TRUE(first.Dial(port));
    ExpectLinkStartedForUs(first);
    first.Send("LA|DA261215|TI120001|");
    EXPECT_EQ(first.Ask("KZ|KC1|WS1|"), "KZ|ASUR|CT读卡失败|KC1|WS1|");
    // The PMS connects anew: once the new connection answers the link start, the older one ends.
    ASSERT_TRUE(second.Dial(port));
    ExpectLinkStartedForUs(second);
    second.Send("LA|DA261215|TI120002|");
    EXPECT_TRUE(first.ClosedByPeer(5s));
    EXPECT_EQ(second.Ask("KZ|KC1|WS2|"), "KZ|ASUR|CT读卡失败|KC1|WS2|");
    EXPECT_EQ(server.Stop(), 0);
    testsupport::ExpectInOrder(server.Log(), {"FIAS 在端口 " + std::to_string(port) + " 等待 PMS 连接",
                                              "FIAS 接受来自 127.0.0.1 的连接", "替换旧连接"});
}

TEST(FiasEndToEnd, AsTheServerNoNewcomerThatHidesWhoItIsTakesTheLinkFromThePms) {
    const uint16_t port = testsupport::FreePort();
    VorpadeProcess::Options options;
    options.extraIni = "[DoorLockOptions]\r\nHotelFlag=12\r\n[Fias]\r\nEnabled=1\r\nRole=server\r\nPort=" +
                       std::to_string(port) + "\r\nLinkAliveSeconds=0\r\n";
    VorpadeProcess server(options);
    ASSERT_TRUE(testsupport::WaitForPort(port));
    FakePms pms;
    ASSERT_TRUE(pms.Dial(port));
    ExpectLinkUp(pms);
    ASSERT_EQ(server.Sim({"put", "1", "blank"}).exitStatus, 0);
    ASSERT_EQ(server.Sim({"delay", "1", "1500"}).exitStatus, 0);
    // Records in flight: one on the encoder, one waiting.
    pms.Send("KR|WS1|KC1|RN001101|KTN|GD" + Day(1) + "|G#1|");
    pms.Send("KZ|WS1|KC1|");
    // A bare connect, one that sends a key record first, and a storm of connects.
    const int bare = testsupport::ConnectLoopback(port);
    FakePms keyFirst;
    ASSERT_TRUE(keyFirst.Dial(port));
    keyFirst.Send("KR|WS9|KC1|RN001109|KTN|GD" + Day(1) + "|");
    std::vector<int> storm;
    for (int i = 0; i < 12; ++i) storm.push_back(testsupport::ConnectLoopback(port));
    // The PMS keeps its link: both records are answered on it, and it is not closed.
    std::set<std::string> answers;
    for (int i = 0; i < 2; ++i) answers.insert(pms.Receive(20s).value_or("(none)").substr(0, 7));
    EXPECT_EQ(answers, (std::set<std::string>{"KA|ASOK", "KZ|ASOK"}));
    EXPECT_TRUE(keyFirst.ClosedByPeer(5s));
    // The silent one is closed when its time to show itself is over; the link is still the PMS's.
    bool closed = false;
    testsupport::ReadUntilClosed(bare, 15s, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(pms.Ask("KZ|KC1|WS1|").substr(0, 7), "KZ|ASOK");
    ::close(bare);
    for (const int fd : storm) ::close(fd);
    EXPECT_EQ(server.Show()["writes"], "1");  // the newcomer's key record never ran
    EXPECT_EQ(server.Stop(), 0);
    const std::string log = server.Log();
    EXPECT_EQ(log.find("替换旧连接"), std::string::npos) << log;
    // One line for the address and each cause, the rest summed up.
    EXPECT_NE(log.find("FIAS 拒绝来自 127.0.0.1 的未表明身份的连接: "), std::string::npos) << log;
    EXPECT_NE(log.find("FIAS 拒绝来自 127.0.0.1 的过于频繁的连接"), std::string::npos) << log;
    EXPECT_NE(log.find("FIAS 又拒绝来自 127.0.0.1 的"), std::string::npos) << log;
}

// A key finished after the PMS's connection dropped is not lost: its answer goes out on the next
// connection; one kept past KeepAnswerSeconds is marked in the trail as never sent.
TEST(FiasEndToEnd, AKeyMadeWhileTheLinkWasDownIsAnsweredOnTheNextConnection) {
    FakePms pms;
    VorpadeProcess server(LinkedTo(pms, "KeepAnswerSeconds=2\r\n[Database]\r\nCardTrail=1\r\n"));
    ASSERT_TRUE(pms.Accept());
    ExpectLinkUp(pms);
    ASSERT_EQ(server.Sim({"feed", "1", "5"}).exitStatus, 0);
    ASSERT_EQ(server.Sim({"delay", "1", "1500"}).exitStatus, 0);  // write and beep: 3 s

    const std::string d1 = Day(1);
    pms.Send("KR|WS3|KC1|RN102003|KTN|GD" + d1 + "|G#77|");
    std::this_thread::sleep_for(500ms);
    pms.Drop();  // while the card is being written
    ASSERT_TRUE(pms.Accept());
    ExpectLinkUp(pms);
    EXPECT_EQ(FakePms::WithoutTime(pms.Receive().value_or("(nothing)")),
              "KA|ASOK|CT发卡成功 2|KC1|WS3|G#77|");

    // Dropped again, and the PMS stays away longer than the answer is kept.
    pms.Send("KR|WS4|KC1|RN102004|KTN|GD" + d1 + "|G#78|");
    std::this_thread::sleep_for(500ms);
    pms.Drop();
    for (const auto until = std::chrono::steady_clock::now() + 15s;
         server.Log().find("FIAS 保留的答复未能发送") == std::string::npos &&
         std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(pms.Accept());
    ExpectLinkUp(pms);
    EXPECT_EQ(pms.Receive(1s), std::nullopt);
    EXPECT_EQ(server.Show()["writes"], "2");
    EXPECT_EQ(server.Stop(), 0);
    testsupport::ExpectInOrder(
        server.Log(), {"FIAS 链路已断开，未发送: KA|ASOK|CT发卡成功 2|", "FIAS 发送: KA|ASOK|CT发卡成功 2|",
                       "FIAS 连接已断开，答复已保留",
                       "FIAS 保留的答复未能发送（已过期或链路停止）: KA|ASOK|CT发卡成功 3|"});
    Rows trail = testsupport::QueryDb(
        server.home().file("Client.db"),
        "select RegisterId, ResultCode, Reason, CardNo from T_CardEvent order by CardNo");
    EXPECT_EQ(trail,
              (Rows{{"77", "OK", "重新连接后送达", "2"}, {"78", "OK", "回复未能送达（已过期）", "3"}}));
}

TEST(FiasEndToEnd, RecordsOfAConnectionThatEndsDieWithItAndTheQueueHasABound) {
    FakePms pms;
    VorpadeProcess server(LinkedTo(pms, "AnswerWithinSeconds=0\r\n"));
    ASSERT_TRUE(pms.Accept());
    ExpectLinkUp(pms);
    ASSERT_EQ(server.Sim({"put", "1", "blank"}).exitStatus, 0);
    ASSERT_EQ(server.Sim({"delay", "1", "2000"}).exitStatus, 0);
    // One on the encoder, a hundred waiting: the next is busy at once.
    pms.Send("KZ|KC1|WS1|");
    std::this_thread::sleep_for(300ms);
    std::string burst;
    for (int i = 2; i <= 102; ++i) burst += FakePms::Framed("KZ|KC1|WS" + std::to_string(i) + "|");
    pms.SendBytes(burst);
    EXPECT_EQ(FakePms::WithoutTime(pms.Receive(1500ms).value_or("(none)")), "KZ|ASBY|CT编码器忙|KC1|WS102|");
    // The PMS drops the connection: what waited is dropped with it, and the link comes back.
    pms.Drop();
    ASSERT_TRUE(pms.Accept());
    ExpectLinkUp(pms);
    ASSERT_EQ(server.Sim({"delay", "1", "0"}).exitStatus, 0);
    EXPECT_EQ(pms.Ask("KZ|KC1|WSnew|").substr(0, 7), "KZ|ASUR");
    EXPECT_NE(server.Log().find("FIAS 连接已断开，丢弃 100 条未开始的记录，未制卡"), std::string::npos);
    EXPECT_EQ(server.Stop(), 0);
}

}  // namespace

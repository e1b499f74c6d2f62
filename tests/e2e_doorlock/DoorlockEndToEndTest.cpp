// The real vorpade, offscreen, in a temporary home with a simulated encoder, spoken to over
// TCP as a PMS does.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/IniFile.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::VorpadeProcess;
using Rows = std::vector<std::vector<std::string>>;

// The least an issue needs in Option.ini: without HotelFlag the request ends with no reply. The 12
// comes back as the "hotel" value of a written card.
const char kHotel[] = "[DoorLockOptions]\r\nHotelFlag=12\r\n";

// Passing false for attachEncoder lets a test run the server with no encoder to reach.
VorpadeProcess::Options WithIni(const std::string& extraIni, bool attachEncoder = true) {
    VorpadeProcess::Options options;
    options.extraIni = extraIni;
    options.attachEncoder = attachEncoder;
    return options;
}

// Building 0, floor 01, room number 001101: the room number carries the whole lock number.
std::string IssueXml(const std::string& copy, const std::string& room = "001101",
                     const std::string& guest = "张三") {
    // Dates, times and the register id stay at the request's defaults, and the tests count on
    // them: check-out is 2026-01-12 12:00:00 unless a test changes it. The guest goes in as XML
    // text, so an ampersand must arrive here already written as an entity.
    testsupport::IssueCardRequest request;
    request.copy = copy;
    request.room = room;
    request.guest = guest;
    return request.Xml();
}
const char kRead[] = "<DoorRequest type=\"ReadCard\"/>";
const char kErase[] = "<DoorRequest type=\"EraseCard\"/>";

// The exact bytes of a reply, so a comparison also covers the empty RequestID, spaces at the end
// of a message and the closing NUL. The NUL is added as a one-character string because appending
// the literal "\0" would add nothing.
std::string Reply(const std::string& code, const std::string& message, long long cardNo) {
    return "<DoorResponse><RequestID></RequestID><ResultCode>" + code + "</ResultCode><ResultMessage>" +
           message + "</ResultMessage><CardNo>" + std::to_string(cardNo) + "</CardNo></DoorResponse>" +
           std::string(1, '\0');
}

// Reads the counter from the file on disk, not from the running process. It holds the last number
// given, and -1 means that no number was ever stored.
int32_t StoredCounter(const VorpadeProcess& server) {
    return platform::IniFile(server.home().file("Option.ini"))
        .ReadInteger("DoorLockOptions", "CurrentCardNo", -1);
}

using testsupport::ExpectInOrder;
using testsupport::QueryDb;

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(DoorlockEndToEnd, IssueCopyReadAndEraseAtTheDesk) {
    VorpadeProcess server(
        WithIni(std::string(kHotel) +
                "[DoorlockOption]\r\nUseNativeDoorlockDb=1\r\nSaveDoorlockRecord=1\r\nDelayMinutes2=15\r\n"));
    ASSERT_EQ(server.Sim({"put", "1", "blank"}).exitStatus, 0);

    // A blank card reads with success and the number 16777215, so a 200 alone does not tell that
    // the card was issued.
    EXPECT_EQ(server.Request(kRead), Reply("200", "读卡成功", 16777215));
    // With no counter in Option.ini the first number given is 2.
    EXPECT_EQ(server.Request(IssueXml("0")), Reply("200", "发卡成功", 2));
    auto card = server.Show();
    EXPECT_EQ(card["card"], "written");
    EXPECT_EQ(card["serial"], "2");
    EXPECT_EQ(card["hotel"], "12");
    EXPECT_EQ(card["lock"], "001101");
    // Two digits each for year, month, day, hour and minute: 2026-01-12 12:00 plus 15 minutes is
    // 26 01 12 12 15.
    EXPECT_EQ(card["etime"], "2601121215");  // check-out plus DelayMinutes2
    EXPECT_EQ(StoredCounter(server), 2);

    EXPECT_EQ(server.Request(kRead), Reply("200", "读卡成功", 2));
    // A copy takes a number of its own, 3, and here overwrites the card that still lies on the
    // reader.
    EXPECT_EQ(server.Request(IssueXml("1")), Reply("200", "发卡成功", 3));
    EXPECT_EQ(server.Request(kErase), Reply("200", "注销卡成功 ", 0));
    EXPECT_EQ(server.Show()["card"], "blank");

    // The copy carries the new card's start time; the room keeps one row with that time.
    const Rows rooms = QueryDb(server.home().file("Client.db"), "select RoomNo, LastCheckInTime from T_Room");
    // The issue and its copy share one room row; a second row would mean that the copy had added
    // the room again.
    ASSERT_EQ(rooms.size(), 1u);
    EXPECT_EQ(rooms[0][0], "001001101");
    const Rows records =
        QueryDb(server.home().file("Client.db"),
                "select RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, CheckOutTime, IsCopy,"
                " GuestName from T_IssueCardRecord order by rowid");
    const Rows expected = {
        {"R-77", "2", "001001101", "1", rooms[0][1], "2026-01-12 12:15:00", "0", "张三"},
        {"R-77", "3", "001001101", "1", rooms[0][1], "2026-01-12 12:15:00", "1", "张三"},
    };
    // The start time is taken from T_Room instead of being spelled out, so this checks that the
    // two tables agree. The order by rowid puts the new card before its copy.
    EXPECT_EQ(records, expected);

    // The log line for the erase ends right after the message, while the reply to the same erase
    // has a space there.
    ExpectInOrder(
        server.Log(),
        {"收到消息: \r\n" + std::string(kRead), "读卡成功，卡号为：16777215", "完成一次操作",
         "收到消息: \r\n" + IssueXml("0"), "执行操作->", "新建房间001001101", "房间(001101)发卡成功",
         "完成一次操作", "读卡成功，卡号为：2", "房间(001101)发卡成功", "注销卡成功\r\n", "完成一次操作"});
    EXPECT_EQ(server.Stop(), 0);
}

TEST(DoorlockEndToEnd, FailedCardOperationsReplyFiveHundred) {
    VorpadeProcess server(WithIni(std::string(kHotel) + "[DoorlockOption]\r\nSaveDoorlockRecord=1\r\n"));
    // Nothing on the reader.
    EXPECT_EQ(server.Request(kRead), Reply("500", "读卡失败", 0));
    EXPECT_EQ(server.Request(kErase), Reply("500", "注销卡失败 ", 0));
    // A refused write still uses up its number, reports it and records it.
    ASSERT_EQ(server.Sim({"put", "1", "blank"}).exitStatus, 0);
    // Makes the encoder refuse one write. The next issue uses the refusal up, so the same request
    // then succeeds without any reset.
    ASSERT_EQ(server.Sim({"fail", "1", "1"}).exitStatus, 0);
    EXPECT_EQ(server.Request(IssueXml("0")), Reply("500", "发卡失败", 2));
    EXPECT_EQ(server.Show()["card"], "blank");
    // The number after the refused one: 2 is not given again, although no card carries it.
    EXPECT_EQ(server.Request(IssueXml("0")), Reply("200", "发卡成功", 3));
    EXPECT_EQ(StoredCounter(server), 3);
    EXPECT_EQ(QueryDb(server.home().file("Client.db"), "select CardNo from T_IssueCardRecord order by rowid"),
              (Rows{{"2"}, {"3"}}));
    ExpectInOrder(server.Log(), {"读卡失败: 读卡器上没有卡", "注销卡失败: 读卡器上没有卡\r\n",
                                 "房间(001101)发卡失败: 写卡被拒绝", "房间(001101)发卡成功"});
}

TEST(DoorlockEndToEnd, UnreadableRequestsCloseWithoutAByte) {
    VorpadeProcess server(WithIni(std::string(kHotel) + "[DoorlockOption]\r\nSaveDoorlockRecord=1\r\n"));
    ASSERT_EQ(server.Sim({"put", "1", "blank"}).exitStatus, 0);
    // Cuts out the whole IsCopy element. The length fits only because this request was made with
    // the one-character value "0".
    std::string tenChildren = IssueXml("0");
    tenChildren.erase(tenChildren.find("<IsCopy>"), std::string("<IsCopy>0</IsCopy>").size());
    // The first 2026-01-12 in the text becomes a day that does not exist. Should the request's
    // default date change, find returns npos and replace throws, so the case cannot turn into a
    // good request unnoticed.
    std::string badDate = IssueXml("0");
    badDate.replace(badDate.find("2026-01-12"), 10, "2026-02-30");
    // In turn: an element left open, no text at all, a declaration without a root, a type the
    // program does not know, a known type in the wrong case, a missing child and an impossible
    // date.
    for (const std::string& text :
         {std::string("<DoorRequest type=\"IssueCard\">"), std::string(),
          std::string("<?xml version=\"1.0\"?>"), std::string("<r type=\"FormatCard\"/>"),
          std::string("<r type=\"readcard\"/>"), tenChildren, badDate}) {
        // Equal to "" means connected and closed without a byte. A failed connection gives an
        // empty optional, which does not equal "".
        EXPECT_EQ(server.Request(text), "") << text;
    }
    // Bytes that are not UTF-8 reach the handler as the empty text.
    EXPECT_EQ(server.Request("<r type=\"ReadCard\">\xD5\xC5</r>"), "");
    // Still serving, and no number was used up.
    EXPECT_EQ(server.Request(IssueXml("0")), Reply("200", "发卡成功", 2));
    EXPECT_EQ(QueryDb(server.home().file("Client.db"), "select count(*) from T_IssueCardRecord"),
              (Rows{{"1"}}));
    const std::string log = server.Log();
    // Seven texts from the loop, the one that is not UTF-8 and the good issue make nine.
    EXPECT_EQ(Count(log, "收到消息: "), 9u);
    EXPECT_EQ(Count(log, "完成一次操作"), 3u) << log;  // the two unknown names and the good issue
    // The remaining six: the open element, the empty text, the lone declaration, the missing
    // child, the impossible date and the bytes that are not UTF-8. An unknown type counts as
    // completed, though it too gets no reply.
    EXPECT_EQ(Count(log, "请求未完成，未发送回复: "), 6u) << log;
}

TEST(DoorlockEndToEnd, HotelFlagMissingEndsIssueWithoutReplyOrNumber) {
    // Default options leave HotelFlag out of Option.ini.
    VorpadeProcess server;
    ASSERT_EQ(server.Sim({"put", "1", "blank"}).exitStatus, 0);
    EXPECT_EQ(server.Request(IssueXml("0")), "");
    EXPECT_EQ(server.Show()["card"], "blank");
    EXPECT_EQ(StoredCounter(server), -1);
    EXPECT_NE(server.Log().find("请求未完成，未发送回复: "), std::string::npos) << server.Log();
    // Reading does not need the hotel flag, and the server still answers after the issue that
    // ended early.
    EXPECT_EQ(server.Request(kRead), Reply("200", "读卡成功", 16777215));
}

TEST(DoorlockEndToEnd, ConcurrentIssuesGetDistinctConsecutiveNumbers) {
    VorpadeProcess server(WithIni(std::string(kHotel) + "[DoorlockOption]\r\nSaveDoorlockRecord=1\r\n"));
    // A card dispenser: each card made leaves the reader, so no request waits for a hand.
    ASSERT_EQ(server.Sim({"feed", "1", "20"}).exitStatus, 0);
    // The delay also keeps each write busy long enough for the other clients' requests to arrive
    // meanwhile.
    ASSERT_EQ(server.Sim({"delay", "1", "20"}).exitStatus, 0);  // as slow as real hardware
    constexpr int kClients = 8;
    std::vector<std::future<std::optional<std::string>>> replies;
    for (int i = 0; i < kClients; ++i) {
        // The async policy gives each client its own thread; a deferred call would run only at
        // get(), one after the other. The index is captured by value because the loop goes on
        // changing it, and it makes the rooms 001100 to 001107.
        replies.push_back(std::async(std::launch::async, [&server, i] {
            return server.Request(IssueXml("0", "00110" + std::to_string(i)));
        }));
    }
    std::set<long long> numbers;
    for (auto& reply : replies) {
        const std::optional<std::string> bytes = reply.get();
        ASSERT_TRUE(bytes);
        const std::size_t open = bytes->find("<CardNo>");
        ASSERT_NE(bytes->find("<ResultCode>200</ResultCode>"), std::string::npos) << *bytes;
        // The tag <CardNo> is 8 characters long, and stoll stops at the "<" that follows the
        // digits.
        numbers.insert(std::stoll(bytes->substr(open + 8)));
    }
    // Eight issues starting at 2 end at 9. The set drops repeats, so a number given twice would
    // leave it short.
    EXPECT_EQ(numbers, (std::set<long long>{2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(StoredCounter(server), 9);

    // One request at a time: each request's lines stand together in the log.
    const std::string log = server.Log();
    std::size_t at = 0;
    for (int i = 0; i < kClients; ++i) {
        const std::size_t received = log.find("收到消息: ", at);
        const std::size_t done = log.find("完成一次操作", received);
        ASSERT_NE(done, std::string::npos);
        // Looks for another request's first line before this one's last. After the last request
        // find returns npos, the largest value, so the comparison is false there as well.
        EXPECT_EQ(log.find("收到消息: ", received + 1) < done, false) << "interleaved requests:\n" << log;
        at = done;
    }
    const Rows records = QueryDb(server.home().file("Client.db"), "select CardNo from T_IssueCardRecord");
    EXPECT_EQ(records.size(), static_cast<std::size_t>(kClients));
}

TEST(DoorlockEndToEnd, DetachedEncoderFailsEveryOperationButServes) {
    // The missing encoder does not keep the server from starting: it opens its port and answers
    // each request with a 500.
    VorpadeProcess server(WithIni(kHotel, /*attachEncoder=*/false));
    EXPECT_EQ(server.Request(kRead), Reply("500", "读卡失败", 0));
    EXPECT_EQ(server.Request(kErase), Reply("500", "注销卡失败 ", 0));
    // The driver numbers the attempt before it reaches the encoder.
    EXPECT_EQ(server.Request(IssueXml("0")), Reply("500", "发卡失败", 2));
    ExpectInOrder(server.Log(), {"端口打开失败: COM1", "读卡失败", "注销卡失败", "房间(001101)发卡失败"});
}

TEST(DoorlockEndToEnd, IssueRecordSurvivesAKilledProcess) {
    VorpadeProcess server(WithIni(std::string(kHotel) + "[DoorlockOption]\r\nSaveDoorlockRecord=1\r\n"));
    ASSERT_EQ(server.Sim({"put", "1", "blank"}).exitStatus, 0);
    // The reply is awaited before the kill, so the test covers what is already stored when the PMS
    // hears of success.
    ASSERT_EQ(server.Request(IssueXml("0", "001101", "Ann &amp; 😀")), Reply("200", "发卡成功", 2));
    // SIGKILL cannot be caught, so the process gets no chance to write out anything it still holds
    // in memory. The row must have left the process by now. This shows nothing about a power
    // failure.
    server.process().Signal(SIGKILL);
    ASSERT_TRUE(server.process().Wait(std::chrono::seconds(10)));
    EXPECT_EQ(QueryDb(server.home().file("Client.db"), "select CardNo, GuestName from T_IssueCardRecord"),
              (Rows{{"2", "Ann & 😀"}}));
    // The log keeps the request as received, with the entity unresolved and the emoji as one
    // question mark, while the database holds the decoded name in full.
    EXPECT_NE(server.Log().find("<GuestName>Ann &amp; ?</GuestName>"), std::string::npos) << server.Log();
}

// Request dates the program could not store and read back (year 0000, or moved by the
// delay minutes outside the years 1 to 9999) are dates that do not convert: no reply, no
// card, no number.
TEST(DoorlockEndToEnd, DatesOutOfRangeEndIssueWithoutReplyOrNumber) {
    VorpadeProcess server(
        WithIni(std::string(kHotel) +
                "[DoorlockOption]\r\nSaveDoorlockRecord=1\r\nDelayMinutes=1\r\nDelayMinutes2=15\r\n"));
    ASSERT_EQ(server.Sim({"put", "1", "blank"}).exitStatus, 0);
    // Check-in and check-out as the request gives them; DelayMinutes moves the first back
    // one minute, DelayMinutes2 the second on by fifteen.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"2026-01-10 14:00:00", "0000-01-12 12:00:00"},
        {"0000-01-10 14:00:00", "2026-01-12 12:00:00"},
        {"2026-01-10 14:00:00", "9999-12-31 23:50:00"},
        {"0001-01-01 00:00:30", "2026-01-12 12:00:00"},
    };
    // The first two have year 0000 as sent. The third turns invalid by the delay: 9999-12-31 23:50
    // plus 15 minutes is 00:05 in the year 10000. The fourth goes one minute back from 0001-01-01
    // 00:00:30 into the year before 1.
    for (const auto& [in, out] : cases) {
        testsupport::IssueCardRequest request;
        // The date is the first 10 characters; the time starts at 11, past the space.
        request.inDate = in.substr(0, 10);
        request.inTime = in.substr(11);
        request.outDate = out.substr(0, 10);
        request.outTime = out.substr(11);
        const std::string text = request.Xml();
        EXPECT_EQ(server.Request(text), "") << text;
    }
    EXPECT_EQ(server.Show()["card"], "blank");
    EXPECT_EQ(StoredCounter(server), -1);
    EXPECT_EQ(Count(server.Log(), "is not a valid date and time"), 4u) << server.Log();
    // The same delays with ordinary dates work, and the four requests before used up no number:
    // this one gets 2.
    EXPECT_EQ(server.Request(IssueXml("0")), Reply("200", "发卡成功", 2));
    EXPECT_EQ(QueryDb(server.home().file("Client.db"), "select CardNo from T_IssueCardRecord"),
              (Rows{{"2"}}));
}

// A vorpade on a home the test prepares itself, with its own encoder folder and port.
class Desk {
public:
    // Option.ini must already be in the home and name this port. Two desks may share a home but
    // not an encoder folder. The folder is made first because the card and the process's output
    // both go there; one left by an earlier desk is used again. Failures here are EXPECTs, since
    // an ASSERT cannot return from a constructor, so tests check listening() before they send
    // anything.
    Desk(const std::string& home, const std::string& simDir, uint16_t port) : simDir_(simDir), port_(port) {
        std::filesystem::create_directories(simDir);
        EXPECT_EQ(testsupport::RunSim(simDir, {"put", "1", "blank"}).exitStatus, 0);
        process_ = std::make_unique<testsupport::ChildProcess>(
            std::vector<std::string>{testsupport::BinPath("vorpade")},
            std::map<std::string, std::string>{
                {"VORPADE_HOME", home}, {"CARDENC_SIM_DIR", simDir}, {"QT_QPA_PLATFORM", "offscreen"}},
            simDir + "/stdout.txt");
        // Requests sent before the port is open would fail to connect, so the constructor waits
        // for it.
        listening_ = testsupport::WaitForPort(port);
        EXPECT_TRUE(listening_) << testsupport::ReadFile(simDir + "/stdout.txt");
    }
    // Asks the process to end and gives it ten seconds before killing it. Tests rely on this at
    // the end of a scope: they then read Option.ini or start another desk on the same port.
    ~Desk() {
        process_->Signal(SIGTERM);
        if (!process_->Wait(std::chrono::seconds(10))) process_->Signal(SIGKILL);
    }
    bool listening() const { return listening_; }
    // An empty optional means no connection; an empty string means the server closed without a
    // reply.
    std::optional<std::string> Request(const std::string& text) const {
        return testsupport::PmsRequest(port_, text);
    }
    std::map<std::string, std::string> Show() const { return testsupport::SimShow(simDir_); }

private:
    std::string simDir_;
    uint16_t port_;
    bool listening_ = false;
    std::unique_ptr<testsupport::ChildProcess> process_;
};

const char kByteOrderMark[] = "\xEF\xBB\xBF";

// Files saved by hand or by an editor: values in quotes, a byte-order mark. They read as the
// Windows profile functions read them: the listener on the configured port, the hotel flag
// and the counter as written; the rest of the file stays as it was.
TEST(DoorlockEndToEnd, QuotedValuesAndByteOrderMarkReadAsWritten) {
    // The quote goes on both sides of the port and the hotel flag, counterQuote on both sides of
    // the counter. The values are the same in each case, so only the way they are written differs.
    struct Case {
        const char* name;
        std::string head;  // bytes before the first section
        std::string quote, counterQuote;
    } cases[] = {
        {"double quotes", "", "\"", "\""},
        {"single quotes", "", "'", "'"},
        {"byte-order mark", kByteOrderMark, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir home;
        const uint16_t port = testsupport::FreePort();
        // Kept apart because the same bytes are looked for again after the issues.
        const std::string portLine = "DoorlockPortNo=" + c.quote + std::to_string(port) + c.quote + "\r\n";
        testsupport::WriteFile(home.file("Option.ini"),
                               c.head + "[SysOption]\r\n" + portLine +
                                   "[DoorLockOptions]\r\nHotelFlag=" + c.quote + "12" + c.quote +
                                   "\r\nCurrentCardNo=" + c.counterQuote + "5000" + c.counterQuote + "\r\n");
        {
            // The inner scope stops the desk before the file is read below. Listening on this port
            // already shows that the quoted number was understood.
            Desk desk(home.path(), home.file("encoder"), port);
            ASSERT_TRUE(desk.listening());
            // The stored 5000 counts as given, so the next numbers are 5001 and 5002. A counter
            // that could not be read would not lead to 5001.
            EXPECT_EQ(desk.Request(IssueXml("0")), Reply("200", "发卡成功", 5001));
            EXPECT_EQ(desk.Request(IssueXml("0")), Reply("200", "发卡成功", 5002));
            EXPECT_EQ(desk.Show()["hotel"], "12");
            EXPECT_EQ(desk.Show()["serial"], "5002");
        }
        const std::string file = testsupport::ReadFile(home.file("Option.ini"));
        // An rfind at position 0 is a test for the beginning of the text: the mark, the quotes and
        // the port line must be unchanged.
        EXPECT_EQ(file.rfind(c.head + "[SysOption]\r\n" + portLine + "[DoorLockOptions]\r\n", 0), 0u) << file;
        // The counter is written back as bare digits, whatever quotes stood around it before.
        EXPECT_NE(file.find("\r\nCurrentCardNo=5002\r\n"), std::string::npos) << file;
    }
}

// Option.ini is a link to a file elsewhere: the counter goes to that file, the link stays,
// and the file keeps its mode; a restart goes on from there.
TEST(DoorlockEndToEnd, LinkedOptionIniKeepsItsLinkAndTheCounter) {
    testsupport::TempDir home, shared;
    const uint16_t port = testsupport::FreePort();
    const std::string target = shared.file("desk-option.ini");
    testsupport::WriteFile(target, "[SysOption]\r\nDoorlockPortNo=" + std::to_string(port) +
                                       "\r\n[DoorLockOptions]\r\nHotelFlag=12\r\n");
    // Sets a known mode, so that a new file put in place of the target with another mode shows up
    // at the end.
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    std::filesystem::create_symlink(target, home.file("Option.ini"));
    // Each pass starts a new process, and its desk ends with the pass. The second can reach 3 only
    // by reading the 2 that the first one left in the file.
    for (long long expected : {2, 3}) {
        Desk desk(home.path(), home.file("encoder"), port);
        ASSERT_TRUE(desk.listening());
        EXPECT_EQ(desk.Request(IssueXml("0")), Reply("200", "发卡成功", expected));
    }
    EXPECT_TRUE(std::filesystem::is_symlink(home.file("Option.ini")));
    EXPECT_EQ(std::filesystem::read_symlink(home.file("Option.ini")), target);
    // Opens the target by its own path, so a counter stored in a new file at the link's place
    // would not count.
    EXPECT_EQ(platform::IniFile(target).ReadInteger("DoorLockOptions", "CurrentCardNo", -1), 3);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The mask drops the file type and keeps the permission bits along with setuid, setgid and
    // sticky.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// Two desks on one data directory (the second started on another port), each with its
// own encoder, issuing at the same time: every card number is given once.
TEST(DoorlockEndToEnd, TwoServersOnOneHomeNeverGiveANumberTwice) {
    testsupport::TempDir home;
    const std::string ini = home.file("Option.ini");
    const uint16_t portA = testsupport::FreePort();
    testsupport::WriteFile(ini, "[SysOption]\r\nDoorlockPortNo=" + std::to_string(portA) +
                                    "\r\n[DoorLockOptions]\r\nHotelFlag=12\r\n");
    Desk a(home.path(), home.file("encoderA"), portA);
    ASSERT_TRUE(a.listening());
    // Picked once the first desk holds portA, so a port that is free now is a different one.
    const uint16_t portB = testsupport::FreePort();
    // The first desk is already listening and goes on with portA; only the desk started next takes
    // its port from this value.
    platform::IniFile(ini).WriteInteger("SysOption", "DoorlockPortNo", portB);
    Desk b(home.path(), home.file("encoderB"), portB);
    ASSERT_TRUE(b.listening());

    constexpr int kClientsPerDesk = 3, kIssuesPerClient = 12;
    std::mutex mutex;
    std::vector<long long> numbers;
    std::vector<std::thread> clients;
    for (const Desk* desk : {&a, &b}) {
        for (int c = 0; c < kClientsPerDesk; ++c) {
            // The desk pointer is captured by value because the loop changes it; the mutex and the
            // numbers are shared by reference and outlive the threads, which are joined below.
            clients.emplace_back([&, desk] {
                for (int i = 0; i < kIssuesPerClient; ++i) {
                    const std::optional<std::string> reply = desk->Request(IssueXml("0"));
                    // Locked only after the reply is in, so the lock guards the list without
                    // making the clients take turns at the servers.
                    std::lock_guard lock(mutex);
                    if (!reply || reply->find("<ResultCode>200</ResultCode>") == std::string::npos) {
                        // A failed issue is noted and the client goes on; the missing number then
                        // shows in the total as well.
                        ADD_FAILURE() << "issue failed: " << reply.value_or("(no connection)");
                        continue;
                    }
                    numbers.push_back(std::stoll(reply->substr(reply->find("<CardNo>") + 8)));
                }
            });
        }
    }
    // From here on the numbers are read without the lock, so the threads must be finished.
    for (auto& client : clients) client.join();

    constexpr int kTotal = 2 * kClientsPerDesk * kIssuesPerClient;
    const std::set<long long> distinct(numbers.begin(), numbers.end());
    EXPECT_EQ(distinct.size(), numbers.size()) << "a card number was given twice";
    // Stops here on a wrong count, which also keeps the lines below from reading the ends of an
    // empty set.
    ASSERT_EQ(numbers.size(), static_cast<std::size_t>(kTotal));
    // Nothing failed, so nothing was skipped either: 2 .. kTotal + 1.
    EXPECT_EQ(*distinct.begin(), 2);
    // Two desks with 3 clients of 12 issues make 72. With 72 distinct numbers, 2 as the lowest and
    // 73 as the highest leave no room for a gap.
    EXPECT_EQ(*distinct.rbegin(), kTotal + 1);
    EXPECT_EQ(platform::IniFile(ini).ReadInteger("DoorLockOptions", "CurrentCardNo", -1), kTotal + 1);
    // Which issue came last on each desk depends on timing, so each card need only carry one of
    // the numbers given.
    EXPECT_TRUE(distinct.count(std::stoll(a.Show()["serial"])));
    EXPECT_TRUE(distinct.count(std::stoll(b.Show()["serial"])));
}

}  // namespace

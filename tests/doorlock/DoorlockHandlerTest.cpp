/*
 * Sends whole XML requests through the message handler and checks what comes out at each end: the
 * reply bytes, the arguments given to the fake driver, the log text and the rows in the record
 * store. Most tests set the options, call Handle, and then look at the driver and the database;
 * one calls IssueGuestCard directly. The log and the store grow during a test, and the driver
 * numbers its cards from 101 upwards, so the order of requests decides the numbers expected later.
 */
#include <gtest/gtest.h>

#include "doorlock/GuestCardIssue.h"
#include "platform/AnsiCodec.h"
#include "tests/doorlock/DoorlockFixture.h"

namespace {

using namespace doorlocktest;
using platform::MakeDateTime;

using DoorlockHandlerTest = DoorlockFixture;

TEST_F(DoorlockHandlerTest, IssueWritesTheCardRepliesAndLogsEachStep) {
    const std::string xml = Issue{}.Xml();
    const auto writes = Handle(xml);
    // One request must give one write, so the reply leaves in a single piece with its closing zero
    // byte.
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0], Reply("200", "发卡成功", 101));

    ASSERT_EQ(driver.writes.size(), 1u);
    const auto& w = driver.writes[0];
    EXPECT_EQ(w.registerId, "R0001");
    EXPECT_EQ(w.buildingCode, "0");
    EXPECT_EQ(w.floorCode, "01");
    EXPECT_EQ(w.roomNo, "101");
    EXPECT_EQ(w.guestName, "Guest");
    EXPECT_EQ(w.startDate, MakeDateTime(2026, 1, 10, 14, 0, 0));
    // Date and time arguments each carry the full moment, so the driver gets the same value twice
    // for the start and again for the end.
    EXPECT_EQ(w.startTime, w.startDate);
    EXPECT_EQ(w.endDate, MakeDateTime(2026, 1, 12, 12, 0, 0));
    EXPECT_EQ(w.endTime, w.endDate);
    EXPECT_FALSE(w.isCopy);

    ExpectInOrder(Log(), {"2026-01-10 09:00:00 收到消息: \r\n" + xml + "\r\n", "执行操作->\r\n",
                          "房间(101)发卡成功\r\n", "完成一次操作\r\n"});
    // Neither switch is on: the store is left alone.
    EXPECT_TRUE(QueryDb(DbPath(), "select * from T_Room").empty());
    EXPECT_TRUE(QueryDb(DbPath(), "select * from T_IssueCardRecord").empty());
}

TEST_F(DoorlockHandlerTest, ReadEraseAndMissingDriverOutcomes) {
    // One row per outcome. result serves as the answer to both reading and erasing, since a
    // request uses just one of them. In the row "read nothing" the driver hands back -3 with a
    // failure, and the reply must still say card 0: the number of a failed read is not passed on.
    struct Case {
        const char* name;
        std::string xml;
        bool driverPresent;
        int64_t readCardNo;
        bool result;
        std::string reply;
        std::string logLine;
    };
    const Case cases[] = {
        {"read", "<x type=\"ReadCard\"><ignored/></x>", true, 1234, true, Reply("200", "读卡成功", 1234),
         "读卡成功，卡号为：1234"},
        {"read blank", "<x type=\"ReadCard\"/>", true, 16777215, true, Reply("200", "读卡成功", 16777215),
         "读卡成功，卡号为：16777215"},
        {"read nothing", "<x type=\"ReadCard\"/>", true, -3, false, Reply("500", "读卡失败", 0), "读卡失败"},
        {"read, no driver", "<x type=\"ReadCard\"/>", false, 0, false, Reply("500", "读卡失败", 0),
         "读卡失败"},
        {"erase", "<x type=\"EraseCard\"/>", true, 0, true, Reply("200", "注销卡成功 ", 0), "注销卡成功\r\n"},
        // A failure's line says why: what the driver tells, else that there is no such encoder.
        {"erase refused", "<x type=\"EraseCard\"/>", true, 0, false, Reply("500", "注销卡失败 ", 0),
         "注销卡失败: 编码器故障\r\n"},
        {"erase, no driver", "<x type=\"EraseCard\"/>", false, 0, false, Reply("500", "注销卡失败 ", 0),
         "注销卡失败: 编码器不存在\r\n"},
        {"issue, no driver", Issue{}.Xml(), false, 0, false, Reply("500", "发卡失败", 0),
         "房间(101)发卡失败"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        driver.readCardNo = c.readCardNo;
        driver.readResult = c.result;
        driver.eraseResult = c.result;
        // Pointing at the empty pool is what makes the encoder missing; the fake driver itself
        // still exists.
        encoders = c.driverPresent ? &pool : &noEncoders;
        // The log keeps growing through the loop, so each row looks only at the part written after
        // this point.
        const std::size_t logBefore = Log().size();
        const auto writes = Handle(c.xml);
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_EQ(writes[0], c.reply);
        ExpectInOrder(Log().substr(logBefore), {"收到消息: ", "执行操作->", c.logLine, "完成一次操作"});
    }
    // Holds for the issue row too: without an encoder the request never gets as far as a card
    // write.
    EXPECT_TRUE(driver.writes.empty());
}

// Every way a request ends without a reply, and the operation names that match nothing.
TEST_F(DoorlockHandlerTest, RequestsThatGetNoReply) {
    // Both switches are on so that the empty tables checked at the end mean something; with them
    // off the store would stay empty anyway.
    options->SaveDoorlockRecord = true;
    options->UseNativeDoorlockDb = true;
    Issue tenChildren;
    std::string tenXml = tenChildren.Xml();
    // Takes out one whole element and leaves the XML well formed, so the request passes the parser
    // and fails later, on its number of children.
    tenXml.erase(tenXml.find("<IsCopy>"), std::string("<IsCopy>0</IsCopy>").size());
    Issue impossibleDate;
    // Correct in form but not a day in the calendar, so a check of the digits alone would let it
    // through.
    impossibleDate.outDate = "2026-02-30";
    Issue badTime;
    badTime.inTime = "25:00:00";

    struct Case {
        const char* name;
        std::string xml;
        // The two flags mark how far a request gets. Broken XML stops before the first, bad
        // contents stop between the two, and an unknown operation passes both without doing
        // anything.
        bool parsed;    // "执行操作->" written
        bool finished;  // "完成一次操作" written
    };
    const Case cases[] = {
        {"malformed", "<Request type=\"IssueCard\"><Id></Request>", false, false},
        {"empty text", "", false, false},
        {"declaration only", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>", false, false},
        {"unknown type", "<Request type=\"FormatCard\"/>", true, true},
        {"lower-case type", "<Request type=\"issuecard\"/>", true, true},
        {"no type", "<Request/>", true, true},
        {"ten children", tenXml, true, false},
        {"impossible date", impossibleDate.Xml(), true, false},
        {"impossible time", badTime.Xml(), true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t logBefore = Log().size();
        // The call has to return normally as well: an exception leaving the handler would fail the
        // test here.
        EXPECT_TRUE(Handle(c.xml).empty());
        const std::string log = Log().substr(logBefore);
        // The text is logged as received before it is judged, so even malformed and empty requests
        // leave a trace.
        EXPECT_NE(log.find("收到消息: \r\n" + c.xml + "\r\n"), std::string::npos) << log;
        EXPECT_EQ(log.find("执行操作->") != std::string::npos, c.parsed) << log;
        EXPECT_EQ(log.find("完成一次操作") != std::string::npos, c.finished) << log;
        EXPECT_EQ(log.find("发卡"), std::string::npos) << log;
        // A request that was not carried out says so in one line.
        EXPECT_EQ(log.find("请求未完成，未发送回复: ") != std::string::npos, !c.finished) << log;
    }
    EXPECT_TRUE(driver.writes.empty());
    EXPECT_TRUE(QueryDb(DbPath(), "select * from T_Room").empty());
    EXPECT_TRUE(QueryDb(DbPath(), "select * from T_IssueCardRecord").empty());
}

TEST_F(DoorlockHandlerTest, DriverConversionErrorEndsWithoutReplyOrRecord) {
    // With both switches on, a room and an issue record could be stored; the checks below show
    // which of them survives the error.
    options->SaveDoorlockRecord = true;
    options->UseNativeDoorlockDb = true;
    driver.conversionError = true;
    Issue copy;
    copy.copy = "1";
    EXPECT_TRUE(Handle(copy.Xml()).empty());
    const std::string log = Log();
    EXPECT_EQ(log.find("完成一次操作"), std::string::npos);
    // The empty quotes are the empty text that the fake driver names in its exception.
    EXPECT_NE(log.find("请求未完成，未发送回复: '' is not a valid integer value"), std::string::npos) << log;
    // The room the copy fixed before reaching the driver stays; no issue record is added.
    EXPECT_EQ(QueryDb(DbPath(), "select RoomNo from T_Room").size(), 1u);
    EXPECT_TRUE(QueryDb(DbPath(), "select * from T_IssueCardRecord").empty());
}

TEST_F(DoorlockHandlerTest, DelaysShiftCardTimesAndTheRecordHoldsThem) {
    // The first delay is taken off the start and the second added to the end: 14:00 less 30
    // minutes is 13:30, and 12:00 plus 15 minutes is 12:15.
    options->DelayMinutes = 30;
    options->DelayMinutes2 = 15;
    options->SaveDoorlockRecord = true;
    Issue issue;
    // The word True must count as a copy just as 1 does in the other tests.
    issue.copy = "True";
    ASSERT_EQ(Handle(issue.Xml()).size(), 1u);

    ASSERT_EQ(driver.writes.size(), 1u);
    EXPECT_EQ(driver.writes[0].startDate, MakeDateTime(2026, 1, 10, 13, 30, 0));
    EXPECT_EQ(driver.writes[0].endDate, MakeDateTime(2026, 1, 12, 12, 15, 0));
    EXPECT_TRUE(driver.writes[0].isCopy);

    const auto rows = QueryDb(DbPath(), "select * from T_IssueCardRecord");
    // The stored room key joins building, floor and room: 0, 01 and 101 give 001101. The times are
    // the shifted ones given to the driver, while the last column is the unshifted clock.
    const std::vector<std::vector<std::string>> expected = {
        {"R0001", "101", "001101", "1", "2026-01-10 13:30:00", "2026-01-10 13:30:00", "2026-01-12 12:15:00",
         "1", "Guest", "2026-01-10 09:00:00"}};
    EXPECT_EQ(rows, expected);
    // The native store is off: no room is kept.
    EXPECT_TRUE(QueryDb(DbPath(), "select * from T_Room").empty());
}

TEST_F(DoorlockHandlerTest, NativeStoreTimesNewCardsAndCopies) {
    options->UseNativeDoorlockDb = true;
    options->SaveDoorlockRecord = true;
    options->DelayMinutes = 10;
    Issue copy;
    // With the default floor 01, these codes join to the key 000101. The log and the stored rows
    // use that key in different places, while the success line names the room as plain 01.
    copy.building = "00";
    copy.room = "01";
    copy.copy = "1";
    Issue card = copy;
    card.copy = "0";
    // Runs the query anew at each call, so it can be used after every step.
    const auto storedTimes = [&] { return QueryDb(DbPath(), "select RoomNo, LastCheckInTime from T_Room"); };

    // First copy ever for the room: it fixes the clock time (less the delay) for the room.
    ASSERT_EQ(Handle(copy.Xml()), std::vector<std::string>{Reply("200", "发卡成功", 101)});
    // The clock stands at 09:00 and the delay is 10 minutes, which gives 08:50. The request's own
    // check-in of 14:00 is not used for the card.
    EXPECT_EQ(driver.writes.back().startDate, MakeDateTime(2026, 1, 10, 8, 50, 0));
    EXPECT_EQ(storedTimes(), (std::vector<std::vector<std::string>>{{"000101", "2026-01-10 08:50:00"}}));
    ExpectInOrder(Log(), {"执行操作->", "新建房间000101", "房间(01)发卡成功"});

    // A new card takes the clock, not the request's check-in, and becomes the room's time.
    SetClock(MakeDateTime(2026, 1, 11, 15, 0, 0));
    ASSERT_EQ(Handle(card.Xml()).size(), 1u);
    EXPECT_EQ(driver.writes.back().startDate, MakeDateTime(2026, 1, 11, 14, 50, 0));
    EXPECT_EQ(storedTimes(), (std::vector<std::vector<std::string>>{{"000101", "2026-01-11 14:50:00"}}));

    // A copy later carries exactly that time and changes nothing.
    SetClock(MakeDateTime(2026, 1, 11, 20, 0, 0));
    ASSERT_EQ(Handle(copy.Xml()).size(), 1u);
    EXPECT_EQ(driver.writes.back().startDate, MakeDateTime(2026, 1, 11, 14, 50, 0));
    EXPECT_EQ(storedTimes(), (std::vector<std::vector<std::string>>{{"000101", "2026-01-11 14:50:00"}}));

    // A new card the encoder refuses leaves the room's time alone, but is recorded with the
    // number the attempt used.
    driver.refuseWrites = true;
    // Three cards came before, so this attempt takes number 104, and the reply names it even
    // though the card failed.
    ASSERT_EQ(Handle(card.Xml()), std::vector<std::string>{Reply("500", "发卡失败", 104)});
    EXPECT_EQ(storedTimes(), (std::vector<std::vector<std::string>>{{"000101", "2026-01-11 14:50:00"}}));
    ExpectInOrder(Log(), {"房间(01)发卡失败", "完成一次操作"});

    // Sorted by rowid to get the rows in the order they were added.
    const auto records = QueryDb(DbPath(),
                                 "select CardNo, RoomNo, LastCheckInTime, CheckInTime, IsCopy, "
                                 "OpratingTime from T_IssueCardRecord order by rowid");
    // LastCheckInTime is the start given to the driver, and CheckInTime is the request's 14:00
    // less the delay, so 13:50 in every row. The refused card is recorded with 19:50, its own
    // attempted start, while the room itself still holds 14:50.
    const std::vector<std::vector<std::string>> expected = {
        {"101", "000101", "2026-01-10 08:50:00", "2026-01-10 13:50:00", "1", "2026-01-10 09:00:00"},
        {"102", "000101", "2026-01-11 14:50:00", "2026-01-10 13:50:00", "0", "2026-01-11 15:00:00"},
        {"103", "000101", "2026-01-11 14:50:00", "2026-01-10 13:50:00", "1", "2026-01-11 20:00:00"},
        {"104", "000101", "2026-01-11 19:50:00", "2026-01-10 13:50:00", "0", "2026-01-11 20:00:00"},
    };
    EXPECT_EQ(records, expected);
}

TEST_F(DoorlockHandlerTest, NoDriverStillRecordsTheIssueWithCardZero) {
    options->SaveDoorlockRecord = true;
    GuestCardOrder order;
    order.roomNo = "101";
    int64_t cardNo = 0;
    // Called without the handler in between, to show that a null driver is an expected input: the
    // function returns false, leaves the number at 0 and still adds a record.
    EXPECT_FALSE(IssueGuestCard(nullptr, options.get(), records.get(), order, cardNo));
    EXPECT_EQ(QueryDb(DbPath(), "select CardNo from T_IssueCardRecord"),
              (std::vector<std::vector<std::string>>{{"0"}}));
}

TEST_F(DoorlockHandlerTest, AwkwardTextReachesStoreInUtf8AndLogInAnsi) {
    options->UseNativeDoorlockDb = true;
    options->SaveDoorlockRecord = true;
    Issue issue;
    // A quote inside a value would end an SQL string early if the statement were put together as
    // plain text. The key joins 0, 0'1 and 101 to 00'1101.
    issue.floor = "0'1";
    issue.guest = "李&amp;Ann&lt;B> 😀";
    ASSERT_EQ(Handle(issue.Xml()).size(), 1u);
    // The driver gets the decoded name: the entities have become & and <, and the emoji is intact.
    EXPECT_EQ(driver.writes.at(0).guestName, "李&Ann<B> 😀");
    EXPECT_EQ(QueryDb(DbPath(), "select RoomNo from T_Room"),
              (std::vector<std::vector<std::string>>{{"00'1101"}}));
    EXPECT_EQ(QueryDb(DbPath(), "select GuestName, RoomNo from T_IssueCardRecord"),
              (std::vector<std::vector<std::string>>{{"李&Ann<B> 😀", "00'1101"}}));
    // The log holds the request as received, in CP936: the emoji has no CP936 form.
    const std::string raw = testsupport::ReadFile(log->FileName);
    EXPECT_NE(raw.find(platform::Utf8ToAnsi("<GuestName>李&amp;Ann&lt;B> ?</GuestName>")), std::string::npos);
}

TEST_F(DoorlockHandlerTest, StoreThatIsNotADatabaseLeavesRepliesUnchanged) {
    // The store is closed before its file is overwritten, so that no open connection works on the
    // replaced contents.
    records.reset();
    // 4096 bytes of x carry no SQLite header, so the file exists and can be read but is rejected
    // as a database.
    testsupport::WriteFile(DbPath(), std::string(4096, 'x'));
    ReopenStore();
    ASSERT_NE(Log().find("file is not a database"), std::string::npos) << Log();

    options->UseNativeDoorlockDb = true;
    options->SaveDoorlockRecord = true;
    Issue copy;
    copy.copy = "1";
    const std::size_t logBefore = Log().size();
    // Issuing the card does not depend on the store: the guest gets the card and the reply is the
    // same as with a working database.
    ASSERT_EQ(Handle(copy.Xml()), std::vector<std::string>{Reply("200", "发卡成功", 101)});
    const std::string log = Log().substr(logBefore);
    // Read, room insert and record insert each log their failure; no room is reported new.
    std::size_t failures = 0;
    // Counts the matches by searching again one byte after the last hit, until find reports no
    // more.
    for (std::size_t at = log.find("记录库未打开"); at != std::string::npos;
         at = log.find("记录库未打开", at + 1)) {
        ++failures;
    }
    EXPECT_EQ(failures, 3u) << log;
    EXPECT_EQ(log.find("新建房间"), std::string::npos) << log;
    ExpectInOrder(log, {"房间(101)发卡成功", "完成一次操作"});
    // The damaged file must stay byte for byte as it was; it is not replaced by a new, empty
    // database.
    EXPECT_EQ(testsupport::ReadFile(DbPath()), std::string(4096, 'x'));
}

}  // namespace

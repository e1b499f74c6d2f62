// The card trail in the embedded store, and the default store left exactly as it was.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestSupport.h"

namespace {

using testsupport::QueryDb;
using testsupport::VorpadeProcess;
using Rows = std::vector<std::vector<std::string>>;

// Extra sections are appended after this text, and its closing line break lets a following
// [Database] header start on a line of its own.
const char kHotel[] = "[DoorLockOptions]\r\nHotelFlag=12\r\n[DoorlockOption]\r\nSaveDoorlockRecord=1\r\n";

std::string IssueXml(const std::string& room = "001101") {
    testsupport::IssueCardRequest request;
    request.room = room;
    return request.Xml();
}

VorpadeProcess::Options WithIni(const std::string& extraIni) {
    VorpadeProcess::Options options;
    options.extraIni = extraIni;
    return options;
}

TEST(SqliteStore, WithoutDatabaseSettingsClientDbHoldsOnlyItsTwoTables) {
    VorpadeProcess server(WithIni(kHotel));
    ASSERT_EQ(server.Sim({"put", "1", "blank"}).exitStatus, 0);
    ASSERT_NE(server.Request(IssueXml()), std::nullopt);
    ASSERT_NE(server.Request("<DoorRequest type=\"ReadCard\"/>"), std::nullopt);
    // The whole schema is compared, so one additional table or index fails the test as surely as a
    // missing one; ordering by name makes the list comparable.
    EXPECT_EQ(QueryDb(server.home().file("Client.db"), "select type, name from sqlite_master order by name"),
              (Rows{{"index", "IX_Room_RoomNo"}, {"table", "T_IssueCardRecord"}, {"table", "T_Room"}}));
}

TEST(SqliteStore, CardTrailRecordsEveryCardOperationAnsweredOrNot) {
    VorpadeProcess server(WithIni(std::string(kHotel) + "[Database]\r\nCardTrail=1\r\n"));
    EXPECT_NE(server.Request("<DoorRequest type=\"ReadCard\"/>"), std::nullopt);  // no card: 500
    ASSERT_EQ(server.Sim({"put", "1", "blank"}).exitStatus, 0);
    EXPECT_NE(server.Request(IssueXml()), std::nullopt);
    // An empty string stands for an exchange that ended without an answer, which these tests keep
    // apart from nullopt.
    EXPECT_EQ(server.Request(IssueXml("1234567")), "");  // longer than the lock number: no reply
    EXPECT_EQ(server.Request("<DoorRequest type=\"IssueCard\"><a/></DoorRequest>"), "");
    EXPECT_NE(server.Request("<DoorRequest type=\"ReadCard\"/>"), std::nullopt);
    EXPECT_NE(server.Request("<DoorRequest type=\"EraseCard\"/>"), std::nullopt);
    EXPECT_NE(server.Request("<DoorRequest type=\"Other\"/>"), std::nullopt);  // no card operation: no row
    // The server has to end before the trail is read, so that no row is still on its way into the
    // file.
    EXPECT_EQ(server.Stop(), 0);

    const std::string db = server.home().file("Client.db");
    // Seven requests leave six rows. Reason <> '' yields 1 or 0, which checks that a reason is
    // present without fixing its wording, and a time such as 2026-01-10 14:00:00 has length 19.
    // QueryDb shows an SQL NULL as the word NULL, so a missing CardNo differs from the empty
    // ResultCode of an unanswered request. RoomKey is 001 followed by the requested room: 001101
    // gives 001001101, and 1234567 gives the ten characters 0011234567.
    EXPECT_EQ(
        QueryDb(db,
                "select Peer, UserName, Operation, EncoderId, ResultCode, Reason <> '', ReasonCode, CardNo,"
                " RoomKey, RegisterId, length(EventTime) from T_CardEvent order by rowid"),
        (Rows{{"127.0.0.1", "", "ReadCard", "1", "500", "1", "no_card", "NULL", "", "", "19"},
              {"127.0.0.1", "", "IssueCard", "1", "200", "0", "", "2", "001001101", "R-77", "19"},
              {"127.0.0.1", "", "IssueCard", "1", "", "1", "error", "NULL", "0011234567", "R-77", "19"},
              {"127.0.0.1", "", "IssueCard", "1", "", "1", "malformed", "NULL", "", "", "19"},
              {"127.0.0.1", "", "ReadCard", "1", "200", "0", "", "2", "", "", "19"},
              {"127.0.0.1", "", "EraseCard", "1", "200", "0", "", "NULL", "", "", "19"}}));
    EXPECT_EQ(QueryDb(db, "select Reason from T_CardEvent where Reason like '%six-character%'").size(), 1u);
    EXPECT_EQ(QueryDb(db, "select Reason from T_CardEvent where ReasonCode = 'no_card'"),
              (Rows{{"读卡器上没有卡"}}));
    // The issue record says its card was written.
    EXPECT_EQ(QueryDb(db, "select CardNo, CardWritten from T_IssueCardRecord"), (Rows{{"2", "1"}}));
    EXPECT_EQ(QueryDb(db, "select Version from T_SchemaVersion"), (Rows{{"2"}}));
}

TEST(SqliteStore, CardTrailNamesThePeerAlsoWhenRequestsAreMetered) {
    const std::string metrics = "MetricsPort=" + std::to_string(testsupport::FreePort()) + "\r\n";
    // The metrics line has to precede kHotel. VorpadeProcess writes the extra text directly after
    // its own [SysOption] keys, so MetricsPort lands in that section; placed after kHotel it would
    // belong to [DoorlockOption].
    VorpadeProcess server(WithIni(metrics + kHotel + "[Database]\r\nCardTrail=1\r\n"));
    EXPECT_NE(server.Request("<DoorRequest type=\"ReadCard\"/>"), std::nullopt);
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_EQ(QueryDb(server.home().file("Client.db"), "select Peer, Operation from T_CardEvent"),
              (Rows{{"127.0.0.1", "ReadCard"}}));
}

// A desk meant to share its counter (a mistyped kind) must not go on with a counter of its own.
TEST(SqliteStore, UnknownStoreKindRefusesCardsButReadsAndErases) {
    VorpadeProcess server(WithIni(std::string(kHotel) + "[Database]\r\nKind=postgres\r\n"));
    ASSERT_EQ(server.Sim({"put", "1", "blank"}).exitStatus, 0);
    EXPECT_EQ(server.Request(IssueXml()), "");
    // A missing key gives an empty string here, so the check also fails when the simulator reports
    // no counter at all.
    EXPECT_EQ(server.Show()["writes"], "0") << "no card was written";
    // Reading needs only some result code, because the card is still blank, while the erase below
    // has to succeed with 200.
    EXPECT_NE(server.Request("<DoorRequest type=\"ReadCard\"/>").value_or("").find("<ResultCode>"),
              std::string::npos);
    EXPECT_NE(server.Request("<DoorRequest type=\"EraseCard\"/>").value_or("").find("<ResultCode>200<"),
              std::string::npos);
    EXPECT_EQ(server.Stop(), 0);
    const std::string log = server.Log();
    EXPECT_NE(log.find("未知的数据库类型: postgres，不记录，也不发卡"), std::string::npos) << log;
    EXPECT_NE(log.find("请求未完成，未发送回复: 未知的数据库类型: postgres，不发卡"), std::string::npos)
        << log;
    // The refusal must not fall back to the embedded store, so not even an empty file may appear.
    EXPECT_FALSE(std::filesystem::exists(server.home().file("Client.db")));
}

// Another process holding Client.db's write lock past the wait costs no record: the issue record
// and the trail row wait in the spool, the check names them, and they arrive once the file is free.
TEST(SqliteStore, ALockedClientDbKeepsTheRowsInTheSpoolUntilItIsFree) {
    VorpadeProcess server(WithIni(std::string(kHotel) + "[Database]\r\nCardTrail=1\r\n"));
    ASSERT_EQ(server.Sim({"put", "1", "blank"}).exitStatus, 0);
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(server.home().file("Client.db").c_str(), &holder), SQLITE_OK);
    // A plain begin would take no lock until its first write. The immediate form holds the write
    // lock at once, so the server's inserts are already shut out when the card is issued.
    ASSERT_EQ(sqlite3_exec(holder, "begin immediate", nullptr, nullptr, nullptr), SQLITE_OK);

    const auto reply = server.Request(IssueXml());
    ASSERT_TRUE(reply);
    // The guest's card is answered as a success although neither of its rows can reach the
    // database yet.
    EXPECT_NE(reply->find("<ResultCode>200</ResultCode>"), std::string::npos) << *reply;
    // Up to 300 rounds of 100 ms allow about 30 seconds, which must cover the server's own wait
    // for the lock. The log is read once more after the loop, so text that arrives in the last
    // round still counts.
    const auto logSays = [&server](const std::string& what) {
        for (int i = 0; i < 300 && server.Log().find(what) == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return server.Log().find(what) != std::string::npos;
    };
    ASSERT_TRUE(logSays("卡操作记录（IssueCard，卡号 2）未能写入记录库，已暂存")) << server.Log();
    EXPECT_NE(server.Log().find("发卡记录（卡号 2，房间 001001101）未能写入记录库，已暂存"),
              std::string::npos);
    // The check runs while the lock is still held; its two waiting rows are the issue record and
    // the trail row of the one card.
    const auto check = testsupport::RunCommand(
        {testsupport::BinPath("vorpade-admin"), "--data", server.home().path(), "check"});
    EXPECT_EQ(check.exitStatus, 1) << check.output;
    EXPECT_NE(check.output.find("中有 2 行尚未写入记录库"), std::string::npos) << check.output;

    // The holder wrote nothing, so its rollback only releases the lock and lets the spooled rows
    // in.
    sqlite3_exec(holder, "rollback", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    ASSERT_TRUE(logSays("暂存的记录已写入记录库: 2 行")) << server.Log();
    EXPECT_EQ(server.Stop(), 0);
    const std::string db = server.home().file("Client.db");
    // Exactly one row in each table shows that delivery from the spool neither loses nor repeats a
    // record.
    EXPECT_EQ(QueryDb(db, "select CardNo, RoomNo from T_IssueCardRecord"), (Rows{{"2", "001001101"}}));
    EXPECT_EQ(QueryDb(db, "select Operation, ResultCode, CardNo from T_CardEvent"),
              (Rows{{"IssueCard", "200", "2"}}));
    EXPECT_FALSE(testsupport::FileExists(server.home().file("RecordSpool.txt")));
}

}  // namespace

/*
 * Runs the record store against a real SQLite file and checks it from two sides: the rows read
 * back by separate queries, and the lines it adds to the log. Store operations report failures in
 * the log instead of throwing, so the failure tests count log lines. The fixture supplies the open
 * store, its path and the log, and some tests alter the database behind the store's back through a
 * connection of their own.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "shell/SharedObjects.h"
#include "tests/doorlock/DoorlockFixture.h"

namespace {

using namespace doorlocktest;
using platform::MakeDateTime;
using Rows = std::vector<std::vector<std::string>>;

using DoorlockRecordStoreTest = DoorlockFixture;

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    // The search resumes one byte after each hit, so overlapping matches count too: "aa" occurs
    // twice in "aaa".
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Runs one or more statements separated by semicolons on its own connection. A failed open ends
// only this helper, not the calling test.
void Exec(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
        << (message != nullptr ? message : "");
    // SQLite allocates the message, so it is freed here, after the check has printed it; freeing
    // null does nothing.
    sqlite3_free(message);
    sqlite3_close(db);
}

// Column order matters because inserts without a column list, like those used further down, fill
// columns by position.
TEST_F(DoorlockRecordStoreTest, CreatesBothTablesWithTheirColumnsInOrder) {
    EXPECT_EQ(QueryDb(DbPath(), "select name from pragma_table_info('T_Room') order by cid"),
              (Rows{{"RoomNo"}, {"LastCheckInTime"}}));
    EXPECT_EQ(QueryDb(DbPath(), "select name from pragma_table_info('T_IssueCardRecord') order by cid"),
              (Rows{{"RegisterId"},
                    {"CardNo"},
                    {"RoomNo"},
                    {"CardType"},
                    {"LastCheckInTime"},
                    {"CheckInTime"},
                    {"CheckOutTime"},
                    {"IsCopy"},
                    {"GuestName"},
                    {"OpratingTime"}}));
    // WAL mode is stored in the database file, so it shows on whichever connection asks.
    EXPECT_EQ(QueryDb(DbPath(), "pragma journal_mode"), (Rows{{"wal"}}));
}

TEST_F(DoorlockRecordStoreTest, UpdateAddsAMissingRoomAndChangesEveryRowOfAKnownOne) {
    TDoorlockRecordManager& store = *records;
    const std::string key = "0'1\"101";  // quotes are data, never statement text
    EXPECT_FALSE(store.GetLastCheckInTime(key));

    store.UpdateLastCheckInTime(key, MakeDateTime(2026, 1, 10, 8, 0, 0));
    EXPECT_EQ(store.GetLastCheckInTime(key), MakeDateTime(2026, 1, 10, 8, 0, 0));
    // The update found no row to change, so it added the room and logged that once.
    EXPECT_EQ(Count(Log(), "新建房间" + key), 1u);

    store.AddRoom(key, MakeDateTime(2026, 1, 9, 0, 0, 0));  // a second row for the same key
    store.UpdateLastCheckInTime(key, MakeDateTime(2026, 1, 11, 7, 5, 0));
    EXPECT_EQ(QueryDb(DbPath(), "select RoomNo, LastCheckInTime from T_Room"),
              (Rows{{key, "2026-01-11 07:05:00"}, {key, "2026-01-11 07:05:00"}}));
    // One line from the first update and one from AddRoom; the second update found rows and added
    // nothing.
    EXPECT_EQ(Count(Log(), "新建房间"), 2u);
    // This key is the stored one without its last digit, so a prefix must not match.
    EXPECT_FALSE(store.GetLastCheckInTime("0'1\"10"));
}

TEST_F(DoorlockRecordStoreTest, EmptyOrUnreadableStoredTimeReadsAsNoTime) {
    Exec(DbPath(),
         "insert into T_Room values('A', NULL); insert into T_Room values('B', '');"
         "insert into T_Room values('C', 'soon')");
    EXPECT_FALSE(records->GetLastCheckInTime("A"));
    EXPECT_FALSE(records->GetLastCheckInTime("B"));
    EXPECT_FALSE(records->GetLastCheckInTime("C"));
    EXPECT_NE(Log().find("'soon' is not a valid date and time"), std::string::npos) << Log();
}

TEST_F(DoorlockRecordStoreTest, StatementFailuresAreLoggedAndSwallowed) {
    Exec(DbPath(), "drop table T_Room");
    // Remembering the log's length lets the checks below look only at what these two calls add.
    const std::size_t before = Log().size();
    records->UpdateLastCheckInTime("101", MakeDateTime(2026, 1, 10));
    EXPECT_FALSE(records->GetLastCheckInTime("101"));
    const std::string log = Log().substr(before);
    // One line each; the failed update does not go on to add the room.
    EXPECT_EQ(Count(log, "no such table: T_Room"), 2u) << log;
    EXPECT_EQ(log.find("新建房间"), std::string::npos) << log;
}

// One path holds 4096 bytes that are no SQLite header; the other lies beneath a regular file,
// where no database can be created.
TEST_F(DoorlockRecordStoreTest, StoreThatCannotOpenLogsOnceThenEachOperationLogs) {
    testsupport::WriteFile(home.file("plainfile"), "x");
    testsupport::WriteFile(home.file("Bad.db"), std::string(4096, 'x'));
    const struct {
        const char* name;
        std::string path;
        std::string openError;
    } cases[] = {
        {"not a database", home.file("Bad.db"), "file is not a database"},
        {"directory cannot hold it", home.file("plainfile/Client.db"), "unable to open database file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = Log().size();
        TDoorlockRecordManager store;
        store.Open(c.path);
        std::string log = Log().substr(before);
        // Each log line ends in CR LF, so one pair means one line.
        EXPECT_EQ(Count(log, "\r\n"), 1u) << log;
        EXPECT_NE(log.find(c.openError), std::string::npos) << log;

        store.AddRoom("101", MakeDateTime(2026, 1, 10));
        store.UpdateLastCheckInTime("101", MakeDateTime(2026, 1, 10));
        EXPECT_FALSE(store.GetLastCheckInTime("101"));
        store.AddIssueCardRecord("R", "1", "101", 1, MakeDateTime(2026, 1, 10), MakeDateTime(2026, 1, 10),
                                 MakeDateTime(2026, 1, 11), false, "G", MakeDateTime(2026, 1, 10));
        log = Log().substr(before);
        // AddRoom, the update, the lookup and the card record log once each, which makes four.
        EXPECT_EQ(Count(log, "记录库未打开"), 4u) << log;
        EXPECT_EQ(log.find("新建房间"), std::string::npos) << log;
    }
}

TEST_F(DoorlockRecordStoreTest, ReopeningKeepsWhatWasWritten) {
    records->AddRoom("101", MakeDateTime(2026, 1, 10, 8, 0, 0));
    ReopenStore();
    EXPECT_EQ(records->GetLastCheckInTime("101"), MakeDateTime(2026, 1, 10, 8, 0, 0));
    // The single line comes from AddRoom; reopening must not add the room again.
    EXPECT_EQ(Count(Log(), "新建房间101"), 1u);
}

}  // namespace

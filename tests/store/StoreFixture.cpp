/*
 * Builds and edits a Client.db through plain SQLite calls, so a test can start from a schema or
 * state that the store code did not produce. The home path is joined directly to the file name and
 * must therefore end in a slash, as the path of a TempDir does. Both functions close their
 * connection before returning.
 */
#include "tests/store/StoreFixture.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "tests/support/TestSupport.h"

namespace storetest {

void WriteOldStore(const std::string& home) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((home + "Client.db").c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    // The equal R2 rows also carry NULL times, a room absent from T_Room and a name with a comma
    // and quotes.
    const int rc = sqlite3_exec(
        db,
        "create table T_Room(RoomNo TEXT, LastCheckInTime TEXT);"
        "create table T_IssueCardRecord(RegisterId TEXT, CardNo TEXT, RoomNo TEXT, CardType INTEGER,"
        " LastCheckInTime TEXT, CheckInTime TEXT, CheckOutTime TEXT, IsCopy INTEGER, GuestName TEXT,"
        " OpratingTime TEXT);"
        "insert into T_Room values('001001101', '2026-01-10 14:00:00');"
        "insert into T_IssueCardRecord values('R1', '5', '001001101', 1, '2026-01-10 14:00:00',"
        " '2026-01-10 14:00:00', '2026-01-12 12:00:00', 0, '张三', '2026-01-10 14:01:00'),"
        " ('R2', '6', '0102', 1, NULL, NULL, NULL, 1, 'Ann, \"B\"', '2026-02-01 09:00:00'),"
        " ('R2', '6', '0102', 1, NULL, NULL, NULL, 1, 'Ann, \"B\"', '2026-02-01 09:00:00');",
        nullptr, nullptr, &message);
    EXPECT_EQ(rc, SQLITE_OK) << (message != nullptr ? message : "");
    sqlite3_free(message);
    sqlite3_close(db);
    testsupport::WriteFile(home + "Option.ini", "[DoorLockOptions]\r\nHotelFlag=12\r\nCurrentCardNo=77\r\n");
}

void ChangeStore(const std::string& home, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((home + "Client.db").c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    // ASSERT would return from the function here and leave the connection open, so a failing
    // statement is only recorded.
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
        << (message != nullptr ? message : "");
    sqlite3_free(message);
    sqlite3_close(db);
}

}  // namespace storetest

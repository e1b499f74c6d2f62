#pragma once

#include <string>

#include "store/RowColumns.h"
#include "store/SqliteDatabase.h"
#include "store/StoreRows.h"

namespace sqlite_sql {

// Client.db's statements over the column lists, and the rows they bind and read.

// "select <every column> from <table>" of issue records, trail rows and the room table.
std::string SelectRecords();
std::string SelectEvents();
std::string SelectPmsRooms();
// "insert into <table>(<columns>) values(:<column>, ...)".
std::string InsertRecord();
std::string InsertEvent();
std::string InsertPmsRoom();
std::string InsertRoom();
// The insert of a room table row that takes the place of the one of its PMS room.
std::string ReplacePmsRoom();
// T_Room's rows.
std::string SelectRooms();
// The insert of a row unless one with the very same values is there (Client.db's rows carry no
// key).
std::string InsertRecordOnce();
std::string InsertEventOnce();

void BindRecord(SqliteStatement& statement, const IssueCardRecord& record);
void BindEvent(SqliteStatement& statement, const CardEvent& event);
void BindPmsRoom(SqliteStatement& statement, const PmsRoom& room);
// The current row of a statement that selects SelectRecords()', SelectEvents()' or
// SelectPmsRooms()' columns.
IssueCardRecord ReadRecord(const SqliteStatement& statement);
CardEvent ReadEvent(const SqliteStatement& statement);
PmsRoom ReadPmsRoom(const SqliteStatement& statement);

// The filter as a where clause over a time and a room column; BindFilter binds its values.
std::string WhereClause(const RowFilter& filter, const char* timeColumn, const char* roomColumn);
void BindFilter(SqliteStatement& statement, const RowFilter& filter);

}  // namespace sqlite_sql

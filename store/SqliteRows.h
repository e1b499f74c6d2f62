#pragma once

#include <cstddef>
#include <string>

#include "store/RowColumns.h"
#include "store/SqliteDatabase.h"
#include "store/StoreRows.h"

namespace sqlite_sql {

// Client.db's statements over the column lists, and the rows they bind and read.

// "select <columns> from <table>" of issue records, trail rows and the room table. Issue records and
// trail rows take the number of their columns the file has (a file of an earlier schema has fewer).
std::string SelectRecords(std::size_t columns);
std::string SelectEvents(std::size_t columns);
std::string SelectPmsRooms();
// "insert into <table>(<columns>) values(:<column>, ...)".
std::string InsertRecord(std::size_t columns);
std::string InsertEvent(std::size_t columns);
std::string InsertPmsRoom();
std::string InsertRoom();
// The insert of a room table row that takes the place of the one of its PMS room.
std::string ReplacePmsRoom();
// T_Room's rows.
std::string SelectRooms();
// The insert of a row unless one with the very same values is there (Client.db's rows carry no
// key).
std::string InsertRecordOnce(std::size_t columns);
std::string InsertEventOnce(std::size_t columns);

void BindRecord(SqliteStatement& statement, const IssueCardRecord& record, std::size_t columns);
void BindEvent(SqliteStatement& statement, const CardEvent& event, std::size_t columns);
void BindPmsRoom(SqliteStatement& statement, const PmsRoom& room);
// The current row of a statement that selects SelectRecords()', SelectEvents()' or
// SelectPmsRooms()' columns.
IssueCardRecord ReadRecord(const SqliteStatement& statement, std::size_t columns);
CardEvent ReadEvent(const SqliteStatement& statement, std::size_t columns);
PmsRoom ReadPmsRoom(const SqliteStatement& statement);

// The filter as a where clause over a time and a room column; BindFilter binds its values.
std::string WhereClause(const RowFilter& filter, const char* timeColumn, const char* roomColumn);
void BindFilter(SqliteStatement& statement, const RowFilter& filter);

}  // namespace sqlite_sql

/*
 * Builds the SQL text for issue records, trail rows and rooms from shared column lists, and moves
 * rows in and out of prepared statements. Writing goes by name: the insert builders put
 * ":<column>" parameters in the text, and BindValues fills them from values in the same column
 * order. Reading goes by position, so the Read functions depend on the order in which the select
 * lists its columns. The column count given to a builder must also be given to the matching Bind
 * or Read call.
 */
#include "store/SqliteRows.h"

#include <algorithm>
#include <cstdint>

namespace sqlite_sql {

namespace {

std::string Select(std::span<const Column> columns, std::size_t count, const char* table) {
    return "select " + ColumnList(columns, count) + " from " + table;
}

// The parameter list that matches ColumnList: columns A and B give ":A, :B".
std::string Parameters(std::span<const Column> columns, std::size_t count) {
    std::string list;
    for (std::size_t i = 0; i < count; ++i) list += (i == 0 ? ":" : ", :") + std::string(columns[i].name);
    return list;
}

// The verb is a parameter so that ReplacePmsRoom can pass "insert or replace" and share the rest
// of the text.
std::string Insert(std::span<const Column> columns, std::size_t count, const char* table,
                   const char* verb = "insert") {
    return std::string(verb) + " into " + table + "(" + ColumnList(columns, count) + ") values(" +
           Parameters(columns, count) + ")";
}

// "is" compares NULL with NULL as equal, so a row without a time still finds its twin. A twin is
// the same in the first `identity` columns: the ones rows had from the start, so a row written
// before the later columns were added is still the twin of its spooled copy.
std::string InsertOnce(std::span<const Column> columns, std::size_t count, const char* table,
                       std::size_t identity) {
    // Columns A and B give "A is :A and B is :B". These names also stand in the select list;
    // SQLite treats equal names as one parameter, so a single bind fills both places. The smaller
    // of count and identity keeps the condition to columns that the statement binds.
    std::string same;
    for (std::size_t i = 0; i < std::min(count, identity); ++i) {
        const std::string name = columns[i].name;
        same += (i == 0 ? "" : " and ") + name + " is :" + name;
    }
    return std::string("insert into ") + table + "(" + ColumnList(columns, count) + ") select " +
           Parameters(columns, count) + " where not exists (select 1 from " + table + " where " + same + ")";
}

// values runs parallel to columns and must hold at least count entries.
void BindValues(SqliteStatement& statement, std::span<const Column> columns, std::size_t count,
                const RowValues& values) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::string parameter = std::string(":") + columns[i].name;
        const std::optional<std::string>& value = values[i];
        if (!value) {
            // A missing value goes in as an empty optional whatever the column's type, since NULL
            // is the same for text and integers.
            statement.Bind(parameter.c_str(), std::optional<int64_t>());
        } else if (columns[i].type == ColumnType::Integer) {
            // Row values travel as text, so "12" becomes the number 12 here; std::stoll throws on
            // text that does not start with a number.
            statement.Bind(parameter.c_str(), int64_t{std::stoll(*value)});
        } else {
            statement.Bind(parameter.c_str(), *value);
        }
    }
}

constexpr const char* kRecordTable = "T_IssueCardRecord";
constexpr const char* kEventTable = "T_CardEvent";
constexpr const char* kPmsRoomTable = "T_PmsRoom";

}  // namespace

std::string SelectRecords(std::size_t columns) {
    return Select(kRecordColumns, columns, kRecordTable);
}

std::string SelectEvents(std::size_t columns) {
    return Select(kEventColumns, columns, kEventTable);
}

std::string SelectPmsRooms() {
    return Select(kPmsRoomColumns, std::size(kPmsRoomColumns), kPmsRoomTable);
}

std::string InsertRecord(std::size_t columns) {
    return Insert(kRecordColumns, columns, kRecordTable);
}

std::string InsertEvent(std::size_t columns) {
    return Insert(kEventColumns, columns, kEventTable);
}

std::string InsertPmsRoom() {
    return Insert(kPmsRoomColumns, std::size(kPmsRoomColumns), kPmsRoomTable);
}

std::string ReplacePmsRoom() {
    return Insert(kPmsRoomColumns, std::size(kPmsRoomColumns), kPmsRoomTable, "insert or replace");
}

std::string InsertRoom() {
    return Insert(kRoomColumns, std::size(kRoomColumns), "T_Room");
}

std::string SelectRooms() {
    return Select(kRoomColumns, std::size(kRoomColumns), "T_Room");
}

std::string InsertRecordOnce(std::size_t columns) {
    return InsertOnce(kRecordColumns, columns, kRecordTable, kOriginalRecordColumns);
}

std::string InsertEventOnce(std::size_t columns) {
    return InsertOnce(kEventColumns, columns, kEventTable, kClientDbEventColumns);
}

void BindRecord(SqliteStatement& statement, const IssueCardRecord& record, std::size_t columns) {
    BindValues(statement, kRecordColumns, columns, RecordValues(record));
}

void BindEvent(SqliteStatement& statement, const CardEvent& event, std::size_t columns) {
    BindValues(statement, kEventColumns, columns, EventValues(event));
}

void BindPmsRoom(SqliteStatement& statement, const PmsRoom& room) {
    BindValues(statement, kPmsRoomColumns, std::size(kPmsRoomColumns), PmsRoomValues(room));
}

// The numbers are positions in kRecordColumns; moving a column there without changing them here
// would fill the wrong fields.
IssueCardRecord ReadRecord(const SqliteStatement& statement, std::size_t columns) {
    IssueCardRecord r;
    r.RegisterId = statement.TextOrEmpty(0);
    r.CardNo = statement.TextOrEmpty(1);
    r.RoomNo = statement.TextOrEmpty(2);
    // NULL is read as 0, not as the 1 that a new IssueCardRecord starts with.
    r.CardType = static_cast<int>(statement.Int(3).value_or(0));
    r.LastCheckInTime = statement.Time(4, &r.UnreadableTimes);
    r.CheckInTime = statement.Time(5, &r.UnreadableTimes);
    r.CheckOutTime = statement.Time(6, &r.UnreadableTimes);
    r.IsCopy = statement.Int(7).value_or(0) != 0;
    r.GuestName = statement.TextOrEmpty(8);
    r.OpratingTime = statement.Time(9, &r.UnreadableTimes);
    // The enumerator serves as a column position: the test asks whether the select reaches that
    // column. In a shorter select Written stays none, as it does for NULL.
    if (columns > static_cast<std::size_t>(RecordColumn::CardWritten)) {
        if (const auto written = statement.Int(10)) r.Written = *written != 0;
    }
    return r;
}

CardEvent ReadEvent(const SqliteStatement& statement, std::size_t columns) {
    CardEvent e;
    std::vector<std::string> unreadable;
    // EventTime cannot be empty, so a missing or unreadable time becomes a default DateTime. The
    // list tells the two apart: it has an entry for unreadable text, which is then kept as it was
    // stored.
    e.EventTime = statement.Time(0, &unreadable).value_or(platform::DateTime{});
    if (!unreadable.empty()) e.UnreadableTime = statement.TextOrEmpty(0);
    e.Peer = statement.TextOrEmpty(1);
    e.UserName = statement.TextOrEmpty(2);
    e.Operation = statement.TextOrEmpty(3);
    e.EncoderId = statement.TextOrEmpty(4);
    e.ResultCode = statement.TextOrEmpty(5);
    e.Reason = statement.TextOrEmpty(6);
    e.CardNo = statement.Int(7);
    e.RoomKey = statement.TextOrEmpty(8);
    e.RegisterId = statement.TextOrEmpty(9);
    // Testing for the later of the two added columns covers both: a select that reaches position
    // 11 has position 10 as well.
    if (columns > static_cast<std::size_t>(EventColumn::ReasonCode)) {
        if (const auto flag = statement.Int(10)) e.HotelFlag = static_cast<int32_t>(*flag);
        e.ReasonCode = statement.TextOrEmpty(11);
    }
    return e;
}

PmsRoom ReadPmsRoom(const SqliteStatement& statement) {
    return {statement.TextOrEmpty(0), statement.TextOrEmpty(1), statement.TextOrEmpty(2),
            statement.TextOrEmpty(3)};
}

std::string WhereClause(const RowFilter& filter, const char* timeColumn, const char* roomColumn) {
    // The condition that is true for every row lets each filter be added with " and ", whether or
    // not another came before it. substr counts from 1, so position 4 skips three characters of
    // building and floor: "012000305" is found by "000305".
    std::string where = " where 1=1";
    if (filter.Since) where += std::string(" and ") + timeColumn + ">=:Since";
    // The whole room key (building, floor, lock number), or the lock number alone.
    if (!filter.Room.empty())
        where += std::string(" and (") + roomColumn + "=:Room or substr(" + roomColumn + ", 4)=:Room)";
    return where;
}

// The tests must stay the same as WhereClause's: a parameter in the text that is left unbound is
// NULL and would match no row.
void BindFilter(SqliteStatement& statement, const RowFilter& filter) {
    if (filter.Since) statement.Bind(":Since", *filter.Since);
    if (!filter.Room.empty()) statement.Bind(":Room", filter.Room);
}

}  // namespace sqlite_sql

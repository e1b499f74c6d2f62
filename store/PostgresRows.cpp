/*
 * Builds the SQL text and parameters for the shared store's tables, and turns result rows back
 * into structs. The column lists drive both directions: Select and Insert name the columns in list
 * order, and the readers fetch them by that same position, so a reordered list needs its reader
 * changed too. Times leave the database as text through TimeColumn and are parsed by Rows::Time.
 * Nothing here runs a statement or holds a connection.
 */
#include "store/PostgresRows.h"

namespace postgres_sql {

namespace {

// The first column brings the "select " itself, so an empty column list would give a statement
// without it.
std::string Select(std::span<const Column> columns, const char* table) {
    std::string list;
    for (const Column& column : columns) {
        list += list.empty() ? "select " : ", ";
        list += column.type == ColumnType::Time ? TimeColumn(column.name) : std::string(column.name);
    }
    return list + " from " + table;
}

// The insert of every column, then `extra` columns of the table's own.
std::string Insert(std::span<const Column> columns, const char* table, const char* extra = "") {
    // The text of extra is pasted straight after the names, so it must start with its own comma.
    std::string names = ColumnList(columns) + extra;
    // A non-empty extra counts as exactly one parameter: three columns plus ", ImportKey" give $1
    // to $4. Naming two columns in it would leave one without a value.
    const std::size_t count = columns.size() + (*extra == '\0' ? 0 : 1);
    std::string params;
    for (std::size_t i = 1; i <= count; ++i) params += (i == 1 ? "$" : ", $") + std::to_string(i);
    return std::string("insert into ") + table + "(" + names + ") values(" + params + ")";
}

}  // namespace

std::optional<std::string> TimeParam(const std::optional<platform::DateTime>& time) {
    if (!time) return std::nullopt;
    return platform::FormatDateTime(*time);
}

// to_char of NULL is NULL, so a missing time still reads as none.
std::string TimeColumn(const char* column) {
    return std::string("to_char(") + column + ", 'YYYY-MM-DD HH24:MI:SS')";
}

std::string SelectRecords() {
    return Select(kRecordColumns, "T_IssueCardRecord");
}

std::string SelectEvents() {
    return Select(kEventColumns, "T_CardEvent");
}

std::string SelectPmsRooms() {
    return Select(kPmsRoomColumns, "T_PmsRoom");
}

IssueCardRecord ReadRecord(const Rows& rows, int row) {
    IssueCardRecord r;
    r.RegisterId = rows.Text(row, 0);
    // CardNo is a bigint in the table but text in the record; libpq gives NULL as an empty string,
    // so no number reads as "".
    r.CardNo = rows.Text(row, 1);
    r.RoomNo = rows.Text(row, 2);
    r.CardType = static_cast<int>(rows.Int(row, 3).value_or(0));
    r.LastCheckInTime = rows.Time(row, 4);
    r.CheckInTime = rows.Time(row, 5);
    r.CheckOutTime = rows.Time(row, 6);
    r.IsCopy = rows.Int(row, 7).value_or(0) != 0;
    r.GuestName = rows.Text(row, 8);
    r.OpratingTime = rows.Time(row, 9);
    // NULL, as in rows older than the CardWritten column, leaves Written at its default instead of
    // turning it into false.
    if (const auto written = rows.Int(row, 10)) r.Written = *written != 0;
    return r;
}

CardEvent ReadEvent(const Rows& rows, int row) {
    CardEvent e;
    e.EventTime = rows.Time(row, 0).value_or(platform::DateTime{});
    e.Peer = rows.Text(row, 1);
    e.UserName = rows.Text(row, 2);
    e.Operation = rows.Text(row, 3);
    e.EncoderId = rows.Text(row, 4);
    e.ResultCode = rows.Text(row, 5);
    e.Reason = rows.Text(row, 6);
    e.CardNo = rows.Int(row, 7);
    e.RoomKey = rows.Text(row, 8);
    e.RegisterId = rows.Text(row, 9);
    if (const auto flag = rows.Int(row, 10)) e.HotelFlag = static_cast<int32_t>(*flag);
    e.ReasonCode = rows.Text(row, 11);
    return e;
}

std::vector<PmsRoom> ReadPmsRooms(const Rows& rows) {
    std::vector<PmsRoom> rooms;
    for (int i = 0; i < rows.Count(); ++i)
        rooms.push_back({rows.Text(i, 0), rows.Text(i, 1), rows.Text(i, 2), rows.Text(i, 3)});
    return rooms;
}

std::optional<PmsRoom> FirstPmsRoom(const Rows& rows) {
    // Without this check PQgetvalue would return a null pointer for row 0, which std::string can't
    // be built from.
    if (rows.Count() == 0) return std::nullopt;
    return PmsRoom{rows.Text(0, 0), rows.Text(0, 1), rows.Text(0, 2), rows.Text(0, 3)};
}

std::string InsertRecord() {
    // ImportKey takes the last placeholder, so its value must be appended after those of
    // RecordParams.
    return Insert(kRecordColumns, "T_IssueCardRecord", ", ImportKey");
}

std::string InsertEvent() {
    return Insert(kEventColumns, "T_CardEvent", ", ImportKey");
}

std::string InsertPmsRoom() {
    // Ends after the values list, which lets SetPmsRoom append its on conflict clause.
    return Insert(kPmsRoomColumns, "T_PmsRoom");
}

std::string InsertRoom() {
    return Insert(kRoomColumns, "T_Room");
}

std::vector<std::optional<std::string>> RecordParams(const IssueCardRecord& record) {
    RowValues values = RecordValues(record);
    // The card number is a number here: an empty one is none.
    std::optional<std::string>& cardNo = values[static_cast<std::size_t>(RecordColumn::CardNo)];
    // PostgreSQL can't read '' as a bigint, so the insert would fail; cardNo refers into values,
    // so the reset changes the returned row.
    if (cardNo && cardNo->empty()) cardNo.reset();
    return values;
}

std::vector<std::optional<std::string>> EventParams(const CardEvent& event) {
    return EventValues(event);
}

// Column names are pasted in as SQL and must come from code; filter values travel as parameters.
// Placeholders are numbered after each append, so params may already hold earlier values. With
// empty params and both filters set, the time is $1 and the room $2.
std::string WhereClause(const RowFilter& filter, const char* timeColumn, const char* roomColumn,
                        std::vector<std::optional<std::string>>& params) {
    std::string where = " where true";
    if (filter.Since) {
        params.emplace_back(platform::FormatDateTime(*filter.Since));
        where += std::string(" and ") + timeColumn + " >= $" + std::to_string(params.size());
    }
    if (!filter.Room.empty()) {
        // The whole room key (building, floor, lock number), or the lock number alone.
        params.emplace_back(filter.Room);
        // One parameter serves both comparisons. substr from 4 skips three characters, so
        // "012000305" is found by "000305" too; the schema indexes this same expression.
        const std::string param = "$" + std::to_string(params.size());
        where += std::string(" and (") + roomColumn + " = " + param + " or substr(" + roomColumn +
                 ", 4) = " + param + ")";
    }
    return where;
}

}  // namespace postgres_sql

// Client.db's rooms, issue records and card trail.
#include <string>

#include "store/SqliteRecordStore.h"
#include "store/SqliteRows.h"

using namespace sqlite_sql;

// Gives nullopt when the room has no row, and also when its row holds NULL or empty text, so a
// caller can't tell a missing room from one without a time.
std::optional<platform::DateTime> SqliteRecordStore::GetLastCheckInTime(const std::string& roomNo) {
    SqliteStatement statement(db_, "select LastCheckInTime from T_Room where RoomNo=:RoomNo");
    statement.Bind(":RoomNo", roomNo);
    if (!statement.Step()) return std::nullopt;
    const std::optional<std::string> text = statement.Text(0);
    if (!text || text->empty()) return std::nullopt;
    return platform::StrToDateTime(*text);
}

// SQLite counts the rows the where clause matched, even when the value stays the same. Writing the
// same time twice therefore returns true both times, and false means that no row has this room
// number.
bool SqliteRecordStore::UpdateLastCheckInTime(const std::string& roomNo, platform::DateTime time) {
    SqliteStatement statement(db_, "update T_Room set LastCheckInTime=:LastCheckInTime where RoomNo=:RoomNo");
    statement.Bind(":LastCheckInTime", time);
    statement.Bind(":RoomNo", roomNo);
    statement.Step();
    return db_.Changes() != 0;
}

// The index on T_Room.RoomNo is not unique, so the table itself does not refuse a second row for
// the same room.
void SqliteRecordStore::AddRoom(const std::string& roomNo, platform::DateTime time) {
    SqliteStatement statement(db_, InsertRoom());
    statement.Bind(":RoomNo", roomNo);
    statement.Bind(":LastCheckInTime", time);
    statement.Step();
}

void SqliteRecordStore::AddIssueCardRecord(const IssueCardRecord& r) {
    // The SQL and the binding must get the same column count: binding a name the SQL lacks throws,
    // and a parameter left unbound is stored as NULL.
    SqliteStatement statement(db_, InsertRecord(recordColumns_));
    BindRecord(statement, r, recordColumns_);
    statement.Step();
}

bool SqliteRecordStore::AddIssueCardRecordOnce(const IssueCardRecord& r, const std::string&) {
    SqliteStatement statement(db_, InsertRecordOnce(recordColumns_));
    BindRecord(statement, r, recordColumns_);
    statement.Step();
    // The change count belongs to the connection, so it must be read before another write replaces
    // it. Zero means this call added no row.
    return db_.Changes() != 0;
}

bool SqliteRecordStore::AddCardEventOnce(const CardEvent& e, const std::string&) {
    // Writing an event without a trail throws instead of dropping it silently, while
    // ForEachCardEvent just yields no rows.
    if (!cardTrail_) throw StoreError("记录库不保存卡操作记录");
    SqliteStatement statement(db_, InsertEventOnce(eventColumns_));
    BindEvent(statement, e, eventColumns_);
    statement.Step();
    return db_.Changes() != 0;
}

void SqliteRecordStore::AddCardEvent(const CardEvent& e) {
    if (!cardTrail_) throw StoreError("记录库不保存卡操作记录");
    SqliteStatement statement(db_, InsertEvent(eventColumns_));
    BindEvent(statement, e, eventColumns_);
    statement.Step();
}

void SqliteRecordStore::ForEachIssueCardRecord(const RowFilter& filter, const RecordSink& sink) {
    // The rowid settles the order of rows with the same time. Each row goes to the sink as it is
    // read, so the sink runs while the select is still open.
    const std::string sql = SelectRecords(recordColumns_) + WhereClause(filter, "OpratingTime", "RoomNo") +
                            " order by OpratingTime, rowid";
    SqliteStatement statement(db_, sql);
    BindFilter(statement, filter);
    while (statement.Step()) sink(ReadRecord(statement, recordColumns_));
}

void SqliteRecordStore::ForEachCardEvent(const RowFilter& filter, const EventSink& sink) {
    if (!cardTrail_) return;
    const std::string sql = SelectEvents(eventColumns_) + WhereClause(filter, "EventTime", "RoomKey") +
                            " order by EventTime, rowid";
    SqliteStatement statement(db_, sql);
    BindFilter(statement, filter);
    while (statement.Step()) sink(ReadEvent(statement, eventColumns_));
}

// Picks the newest issue record whose card number, lock and end time all fit. The lock is compared
// with the last six characters of RoomNo: '123456789' fits lock '456789'.
std::optional<CardGuest> SqliteRecordStore::GuestOfCard(int64_t cardNo, const std::string& lockNo,
                                                        platform::DateTime endsAt) {
    // A column exists when the count is greater than its zero-based position. Naming CardWritten
    // in a file without it would make the prepare fail. Where it exists, NULL counts as written
    // through coalesce, and 0 rules the record out.
    const bool status = recordColumns_ > static_cast<std::size_t>(RecordColumn::CardWritten);
    SqliteStatement statement(
        db_,
        std::string("select RegisterId, GuestName, RoomNo from T_IssueCardRecord where CardNo = :CardNo"
                    " and substr(RoomNo, -6) = :Lock and CheckOutTime >= :From and CheckOutTime < :Until") +
            (status ? " and coalesce(CardWritten, 1) = 1" : "") +
            " order by OpratingTime desc, rowid desc limit 1");
    statement.Bind(":CardNo", std::to_string(cardNo));
    statement.Bind(":Lock", lockNo);
    // The window is one minute, closed at the start and open at the end: an end of 12:00:00
    // accepts 12:00:59 but not 12:01:00. The column is text, so this relies on the stored times
    // sharing the format that Bind writes.
    statement.Bind(":From", endsAt);
    statement.Bind(":Until", platform::AddMinutes(endsAt, 1));
    if (!statement.Step()) return std::nullopt;
    return CardGuest{statement.TextOrEmpty(0), statement.TextOrEmpty(1), statement.TextOrEmpty(2)};
}

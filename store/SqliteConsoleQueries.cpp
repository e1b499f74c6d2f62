// What the web console reads from Client.db: one desk's, so the desk filter and the heartbeat do
// not apply.
#include <algorithm>

#include "store/SqliteRecordStore.h"
#include "store/SqliteRows.h"

using namespace sqlite_sql;

namespace {

// A successful operation: the XML reply's code or the key-card link's answer.
constexpr const char* kSucceeded = "ResultCode in ('200', 'OK')";

// The console's filter over a time and a room column; trail rows also by operation and outcome.
std::string ConsoleWhere(const TrailFilter& filter, const char* timeColumn, const char* roomColumn,
                         bool trail) {
    // The always-true condition lets each later one start with " and", and keeps the clause valid
    // when the filter is empty.
    std::string where = " where 1=1";
    // A room fits by its whole stored value or by what follows its first three characters:
    // '123456789' is found by '456789' too. Both uses of :Room are one parameter, bound once.
    if (!filter.Room.empty())
        where += std::string(" and (") + roomColumn + "=:Room or substr(" + roomColumn + ", 4)=:Room)";
    if (filter.From) where += std::string(" and ") + timeColumn + ">=:From";
    // From is included and Until is not, so two adjoining ranges never return the same row twice.
    if (filter.Until) where += std::string(" and ") + timeColumn + "<:Until";
    // Issue records have no Operation or ResultCode column, so these filters must stay out of
    // their query.
    if (!trail) return where;
    if (!filter.Operation.empty()) where += " and Operation=:Operation";
    if (filter.Result == TrailFilter::Outcome::Succeeded) where += std::string(" and ") + kSucceeded;
    // A NULL ResultCode makes the "in" test NULL, and "not NULL" would drop the row from both
    // outcomes. With coalesce it becomes 0, "not 0" is true, and the row counts as failed.
    if (filter.Result == TrailFilter::Outcome::Failed)
        where += std::string(" and not coalesce(") + kSucceeded + ", 0)";
    return where;
}

// Repeats the conditions of ConsoleWhere and must change together with it. Binding a name that is
// not in the SQL throws, and a parameter left unbound is NULL, so its comparison would match no
// row.
void BindConsoleFilter(SqliteStatement& statement, const TrailFilter& filter, bool trail, int64_t offset,
                       int limit) {
    if (!filter.Room.empty()) statement.Bind(":Room", filter.Room);
    if (filter.From) statement.Bind(":From", *filter.From);
    if (filter.Until) statement.Bind(":Until", *filter.Until);
    if (trail && !filter.Operation.empty()) statement.Bind(":Operation", filter.Operation);
    statement.Bind(":Offset", std::max<int64_t>(offset, 0));
    // SQLite takes a negative limit as no limit at all. The clamp turns -1 into 0 rows and cuts
    // larger requests to kMaxPage.
    statement.Bind(":Limit", int64_t{std::clamp(limit, 0, RecordStore::kMaxPage)});
}

}  // namespace

// Newest rows come first. The rowid gives rows with equal times a fixed order, without which
// neighbouring pages could repeat or miss some of them.
std::vector<CardEvent> SqliteRecordStore::TrailPage(const TrailFilter& filter, int64_t offset, int limit) {
    std::vector<CardEvent> rows;
    if (!cardTrail_) return rows;
    const std::string sql = SelectEvents(eventColumns_) + ConsoleWhere(filter, "EventTime", "RoomKey", true) +
                            " order by EventTime desc, rowid desc limit :Limit offset :Offset";
    SqliteStatement statement(db_, sql);
    BindConsoleFilter(statement, filter, true, offset, limit);
    while (statement.Step()) rows.push_back(ReadEvent(statement, eventColumns_));
    return rows;
}

// Needs no trail check, as it reads T_IssueCardRecord. The filter's operation and outcome are
// ignored here.
std::vector<IssueCardRecord> SqliteRecordStore::IssueRecordPage(const TrailFilter& filter, int64_t offset,
                                                                int limit) {
    const std::string sql = SelectRecords(recordColumns_) +
                            ConsoleWhere(filter, "OpratingTime", "RoomNo", false) +
                            " order by OpratingTime desc, rowid desc limit :Limit offset :Offset";
    SqliteStatement statement(db_, sql);
    BindConsoleFilter(statement, filter, false, offset, limit);
    std::vector<IssueCardRecord> rows;
    while (statement.Step()) rows.push_back(ReadRecord(statement, recordColumns_));
    return rows;
}

// Hours without a successful issue are absent from the result, not listed as zero. When `since`
// falls at 14:30, the 14:00 entry counts just the rows from 14:30 on.
std::vector<std::pair<platform::DateTime, int64_t>> SqliteRecordStore::IssuedPerHour(
    platform::DateTime since) {
    std::vector<std::pair<platform::DateTime, int64_t>> hours;
    if (!cardTrail_) return hours;
    const std::string sql = std::string(
                                "select substr(EventTime, 1, 13), count(*) from T_CardEvent"
                                " where Operation = 'IssueCard' and EventTime >= :Since and ") +
                            kSucceeded + " group by 1 order by 1";
    SqliteStatement statement(db_, sql);
    statement.Bind(":Since", since);
    while (statement.Step()) {
        // The first 13 characters end with the hour, so 14:37:05 is cut to "14" and completed to
        // 14:00:00. A group whose text does not parse is skipped.
        if (const auto hour = platform::ParseDateTime(statement.TextOrEmpty(0) + ":00:00"))
            hours.emplace_back(*hour, statement.Int(1).value_or(0));
    }
    return hours;
}

std::vector<std::pair<std::string, int64_t>> SqliteRecordStore::FailuresByReason(platform::DateTime since,
                                                                                 int limit) {
    std::vector<std::pair<std::string, int64_t>> reasons;
    if (!cardTrail_) return reasons;
    // The label is the Reason, or the result code when the Reason is NULL or empty: code 500 gives
    // '结果码 500', and no code gives '结果码 （无）'. Grouping is by this label, so rows with one reason
    // but different codes are counted together. Equal counts are sorted by label.
    const std::string sql =
        std::string(
            "select coalesce(nullif(Reason, ''), '结果码 ' || coalesce(nullif(ResultCode, ''), '（无）')),"
            " count(*) from T_CardEvent where EventTime >= :Since and not coalesce(") +
        kSucceeded + ", 0) group by 1 order by 2 desc, 1 limit :Limit";
    SqliteStatement statement(db_, sql);
    statement.Bind(":Since", since);
    statement.Bind(":Limit", int64_t{std::clamp(limit, 0, kMaxPage)});
    while (statement.Step()) reasons.emplace_back(statement.TextOrEmpty(0), statement.Int(1).value_or(0));
    return reasons;
}

// An operation has up to two entries, failures (0) before successes (1). An outcome that did not
// occur has no entry, and rows with a NULL ResultCode count as failures.
std::vector<OperationCount> SqliteRecordStore::OperationCounts(platform::DateTime since) {
    std::vector<OperationCount> counts;
    if (!cardTrail_) return counts;
    const std::string sql =
        std::string("select Operation, coalesce(") + kSucceeded +
        ", 0), count(*) from T_CardEvent where EventTime >= :Since group by 1, 2 order by 1, 2";
    SqliteStatement statement(db_, sql);
    statement.Bind(":Since", since);
    while (statement.Step())
        counts.push_back(
            {statement.TextOrEmpty(0), statement.Int(1).value_or(0) != 0, statement.Int(2).value_or(0)});
    return counts;
}

std::vector<PmsRoom> SqliteRecordStore::SearchPmsRooms(const std::string& text, int64_t offset, int limit) {
    std::vector<PmsRoom> rooms;
    // The room table is made on its first write. Until then, preparing the select would throw.
    if (!HasRoomTable()) return rooms;
    // An empty text selects every room. instr looks for the text literally and case-sensitively,
    // so '%' and '_' are ordinary characters, unlike with "like".
    SqliteStatement statement(
        db_, SelectPmsRooms() +
                 " where :Text = '' or instr(PmsRoomNo, :Text) > 0 or instr(RoomNo, :Text) > 0"
                 " order by PmsRoomNo limit :Limit offset :Offset");
    statement.Bind(":Text", text);
    statement.Bind(":Offset", std::max<int64_t>(offset, 0));
    statement.Bind(":Limit", int64_t{std::clamp(limit, 0, kMaxPage)});
    while (statement.Step()) rooms.push_back(ReadPmsRoom(statement));
    return rooms;
}

// What the web console reads from the shared store: through the functions of schema step 4, since
// a desk may not read the trail or the issue records themselves; and the desks' heartbeat.
#include <libpq-fe.h>

#include <algorithm>

#include "store/PostgresRecordStore.h"
#include "store/PostgresRows.h"

using namespace postgres_sql;

namespace {

std::optional<std::string> TextOrNull(const std::string& text) {
    if (text.empty()) return std::nullopt;
    return text;
}

std::string PageSize(int limit) {
    return std::to_string(std::clamp(limit, 0, RecordStore::kMaxPage));
}

std::optional<std::string> NumberOrNull(const std::optional<int64_t>& number) {
    if (!number) return std::nullopt;
    return std::to_string(*number);
}

std::string Offset(int64_t offset) {
    return std::to_string(std::max<int64_t>(offset, 0));
}

}  // namespace

std::vector<CardEvent> PostgresRecordStore::TrailPage(const TrailFilter& filter, int64_t offset, int limit) {
    std::lock_guard lock(mutex_);
    const char* outcome = filter.Result == TrailFilter::Outcome::Succeeded ? "ok"
                          : filter.Result == TrailFilter::Outcome::Failed  ? "failed"
                                                                           : "";
    Result result = Exec(
        "select * from vorpade_console_events($1, $2::timestamp, $3::timestamp, $4, $5, $6, $7, $8,"
        " $9::bigint, $10::bigint, $11::integer)",
        {TextOrNull(filter.Room), TimeParam(filter.From), TimeParam(filter.Until),
         TextOrNull(filter.Operation), TextOrNull(outcome), TextOrNull(filter.Desk), TextOrNull(filter.Guest),
         TextOrNull(filter.RegisterId), NumberOrNull(filter.CardNo), Offset(offset), PageSize(limit)});
    const Rows rows(result);
    std::vector<CardEvent> events;
    for (int i = 0; i < rows.Count(); ++i) {
        // The trail row's columns, then the desk that wrote it.
        CardEvent e = ReadEvent(rows, i);
        e.Desk = rows.Text(i, 12);
        events.push_back(std::move(e));
    }
    return events;
}

std::vector<IssueCardRecord> PostgresRecordStore::IssueRecordPage(const TrailFilter& filter, int64_t offset,
                                                                  int limit) {
    std::lock_guard lock(mutex_);
    Result result = Exec(
        "select * from vorpade_console_records($1, $2::timestamp, $3::timestamp, $4, $5, $6::bigint,"
        " $7::bigint, $8::integer)",
        {TextOrNull(filter.Room), TimeParam(filter.From), TimeParam(filter.Until), TextOrNull(filter.Guest),
         TextOrNull(filter.RegisterId), NumberOrNull(filter.CardNo), Offset(offset), PageSize(limit)});
    const Rows rows(result);
    std::vector<IssueCardRecord> records;
    for (int i = 0; i < rows.Count(); ++i) records.push_back(ReadRecord(rows, i));
    return records;
}

std::vector<std::pair<platform::DateTime, int64_t>> PostgresRecordStore::IssuedPerHour(
    platform::DateTime since) {
    std::lock_guard lock(mutex_);
    Result result = Exec("select * from vorpade_console_issued_per_hour($1::timestamp)",
                         {platform::FormatDateTime(since)});
    const Rows rows(result);
    std::vector<std::pair<platform::DateTime, int64_t>> hours;
    for (int i = 0; i < rows.Count(); ++i) {
        if (const auto hour = rows.Time(i, 0)) hours.emplace_back(*hour, rows.Int(i, 1).value_or(0));
    }
    return hours;
}

std::vector<std::pair<std::string, int64_t>> PostgresRecordStore::FailuresByReason(platform::DateTime since,
                                                                                   int limit) {
    std::lock_guard lock(mutex_);
    Result result = Exec("select * from vorpade_console_failures($1::timestamp, $2::integer)",
                         {platform::FormatDateTime(since), PageSize(limit)});
    const Rows rows(result);
    std::vector<std::pair<std::string, int64_t>> reasons;
    for (int i = 0; i < rows.Count(); ++i) reasons.emplace_back(rows.Text(i, 0), rows.Int(i, 1).value_or(0));
    return reasons;
}

std::vector<OperationCount> PostgresRecordStore::OperationCounts(platform::DateTime since) {
    std::lock_guard lock(mutex_);
    Result result =
        Exec("select * from vorpade_console_counts($1::timestamp)", {platform::FormatDateTime(since)});
    const Rows rows(result);
    std::vector<OperationCount> counts;
    for (int i = 0; i < rows.Count(); ++i)
        counts.push_back({rows.Text(i, 0), rows.Text(i, 1) == "t", rows.Int(i, 2).value_or(0)});
    return counts;
}

std::vector<DayCount> PostgresRecordStore::DayCounts(platform::DateTime from, platform::DateTime until) {
    std::lock_guard lock(mutex_);
    Result result = Exec("select * from vorpade_console_day($1::timestamp, $2::timestamp)",
                         {platform::FormatDateTime(from), platform::FormatDateTime(until)});
    const Rows rows(result);
    std::vector<DayCount> counts;
    for (int i = 0; i < rows.Count(); ++i) {
        counts.push_back({static_cast<int>(rows.Int(i, 0).value_or(0)), rows.Text(i, 1),
                          rows.Text(i, 2) == "t", rows.Text(i, 3), rows.Text(i, 4), rows.Text(i, 5),
                          rows.Int(i, 6).value_or(0)});
    }
    return counts;
}

std::vector<PmsRoom> PostgresRecordStore::SearchPmsRooms(const std::string& text, int64_t offset, int limit) {
    std::lock_guard lock(mutex_);
    Result result = Exec(SelectPmsRooms() +
                             " where $1 = '' or strpos(PmsRoomNo, $1) > 0 or strpos(RoomNo, $1) > 0"
                             " order by PmsRoomNo offset $2::bigint limit $3::integer",
                         {text, Offset(offset), PageSize(limit)});
    return ReadPmsRooms(Rows(result));
}

void PostgresRecordStore::Beat(const DeskBeat& desk) {
    std::lock_guard lock(mutex_);
    // A desk's row is its login role's: another role's row of the same name is left alone.
    Result result = Exec("select vorpade_beat($1, $2, $3::integer, $4)",
                         {desk.Desk, desk.Host, std::to_string(desk.Port), desk.Version});
    if (Rows(result).Text(0, 0) != "t")
        throw StoreError("心跳未写入: " + desk.Desk + " 的心跳行属于另一个登录角色");
}

std::vector<DeskBeat> PostgresRecordStore::Desks() {
    std::lock_guard lock(mutex_);
    Result result = Exec(
        "select Desk, Host, Port, Version, " + TimeColumn("LastSeen") +
        ", greatest(extract(epoch from (now() - LastSeen)), 0)::bigint from T_DeskHeartbeat order by Desk");
    const Rows rows(result);
    std::vector<DeskBeat> desks;
    for (int i = 0; i < rows.Count(); ++i) {
        desks.push_back({rows.Text(i, 0), rows.Text(i, 1), static_cast<int32_t>(rows.Int(i, 2).value_or(0)),
                         rows.Text(i, 3), rows.Text(i, 4), rows.Int(i, 5).value_or(0)});
    }
    return desks;
}

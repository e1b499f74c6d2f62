// The shared store's rooms, issue records and card trail, and their copies from Client.db.
#include <libpq-fe.h>

#include "store/PostgresRecordStore.h"
#include "store/PostgresRows.h"

using namespace postgres_sql;

std::optional<platform::DateTime> PostgresRecordStore::GetLastCheckInTime(const std::string& roomNo) {
    std::lock_guard lock(mutex_);
    Result result =
        Exec("select " + TimeColumn("LastCheckInTime") + " from T_Room where RoomNo = $1", {roomNo});
    Rows rows(result);
    if (rows.Count() == 0) return std::nullopt;
    return rows.Time(0, 0);
}

bool PostgresRecordStore::UpdateLastCheckInTime(const std::string& roomNo, platform::DateTime time) {
    std::lock_guard lock(mutex_);
    Result result = Exec("update T_Room set LastCheckInTime = $1 where RoomNo = $2",
                         {platform::FormatDateTime(time), roomNo});
    return std::string(PQcmdTuples(result.get())) != "0";
}

void PostgresRecordStore::AddRoom(const std::string& roomNo, platform::DateTime time) {
    std::lock_guard lock(mutex_);
    // Another desk may have added the room a moment ago: the later time is the one to keep.
    Exec(InsertRoom() + " on conflict (RoomNo) do update set LastCheckInTime = excluded.LastCheckInTime",
         {roomNo, platform::FormatDateTime(time)});
}

void PostgresRecordStore::AddIssueCardRecord(const IssueCardRecord& record) {
    std::lock_guard lock(mutex_);
    std::vector<Param> params = RecordParams(record);
    params.emplace_back(std::nullopt);
    Exec(InsertRecord(), params);
}

void PostgresRecordStore::AddCardEvent(const CardEvent& event) {
    std::lock_guard lock(mutex_);
    std::vector<Param> params = EventParams(event);
    params.emplace_back(std::nullopt);
    Exec(InsertEvent(), params);
}

void PostgresRecordStore::ForEachIssueCardRecord(const RowFilter& filter, const RecordSink& sink) {
    std::lock_guard lock(mutex_);
    std::vector<Param> params;
    const std::string where = WhereClause(filter, "OpratingTime", "RoomNo", params);
    ExecEach(SelectRecords() + where + " order by OpratingTime, Id", params,
             [&sink](pg_result* row) { sink(ReadRecord(Rows(row), 0)); });
}

void PostgresRecordStore::ForEachCardEvent(const RowFilter& filter, const EventSink& sink) {
    std::lock_guard lock(mutex_);
    std::vector<Param> params;
    const std::string where = WhereClause(filter, "EventTime", "RoomKey", params);
    ExecEach(SelectEvents() + where + " order by EventTime, Id", params,
             [&sink](pg_result* row) { sink(ReadEvent(Rows(row), 0)); });
}

std::optional<CardGuest> PostgresRecordStore::GuestOfCard(int64_t cardNo, const std::string& lockNo,
                                                          platform::DateTime endsAt) {
    std::lock_guard lock(mutex_);
    // Through the function: a desk may not read the issue records themselves.
    Result result =
        Exec("select RegisterId, GuestName, RoomNo from vorpade_card_issue($1::bigint, $2, $3::timestamp)",
             {std::to_string(cardNo), lockNo, platform::FormatDateTime(endsAt)});
    Rows rows(result);
    if (rows.Count() == 0) return std::nullopt;
    return CardGuest{rows.Text(0, 0), rows.Text(0, 1), rows.Text(0, 2)};
}

bool PostgresRecordStore::ImportRoom(const std::string& roomNo,
                                     const std::optional<platform::DateTime>& time) {
    std::lock_guard lock(mutex_);
    Result result = Exec(InsertRoom() + " on conflict do nothing", {roomNo, TimeParam(time)});
    return std::string(PQcmdTuples(result.get())) == "1";
}

bool PostgresRecordStore::ImportIssueCardRecord(const IssueCardRecord& record, const std::string& importKey) {
    return InsertUnlessKeyed(InsertRecord(), RecordParams(record), importKey);
}

bool PostgresRecordStore::ImportCardEvent(const CardEvent& event, const std::string& importKey) {
    return InsertUnlessKeyed(InsertEvent(), EventParams(event), importKey);
}

bool PostgresRecordStore::InsertUnlessKeyed(const std::string& insert, std::vector<Param> params,
                                            const std::string& importKey) {
    std::lock_guard lock(mutex_);
    params.emplace_back(importKey);
    Result result = Exec(insert + kOnImportKeyConflict, params);
    return std::string(PQcmdTuples(result.get())) == "1";
}

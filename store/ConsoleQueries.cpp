/*
 * Fallback answers for a store that does not override a console query: the page and count queries
 * throw StoreError, so data the store cannot give is not mistaken for an empty result, while the
 * heartbeat pair stays silent.
 */
#include "store/ConsoleQueries.h"

std::vector<CardEvent> ConsoleQueries::TrailPage(const TrailFilter&, int64_t, int) {
    throw StoreError("记录库不保存卡操作记录");
}

// Worded as a missing query, not missing data: a store may hold issue records and still offer no
// paging.
std::vector<IssueCardRecord> ConsoleQueries::IssueRecordPage(const TrailFilter&, int64_t, int) {
    throw StoreError("记录库不支持查询发卡记录");
}

std::vector<std::pair<platform::DateTime, int64_t>> ConsoleQueries::IssuedPerHour(platform::DateTime) {
    throw StoreError("记录库不保存卡操作记录");
}

std::vector<std::pair<std::string, int64_t>> ConsoleQueries::FailuresByReason(platform::DateTime, int) {
    throw StoreError("记录库不保存卡操作记录");
}

std::vector<OperationCount> ConsoleQueries::OperationCounts(platform::DateTime) {
    throw StoreError("记录库不保存卡操作记录");
}

std::vector<DayCount> ConsoleQueries::DayCounts(platform::DateTime, platform::DateTime) {
    throw StoreError("记录库不保存卡操作记录");
}

std::vector<PmsRoom> ConsoleQueries::SearchPmsRooms(const std::string&, int64_t, int) {
    throw StoreError("记录库不支持查询房间表");
}

void ConsoleQueries::Beat(const DeskBeat&) {}

std::vector<DeskBeat> ConsoleQueries::Desks() {
    return {};
}

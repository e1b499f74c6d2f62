#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/DateTime.h"
#include "store/StoreRows.h"

// What the web console reads, and the desks' heartbeat it shows. Reads only, a page at a time;
// every call throws StoreError on failure. A store that keeps no trail or room table throws for
// the pages of it.
class ConsoleQueries {
public:
    virtual ~ConsoleQueries() = default;

    // A page of trail rows or issue records matching the filter, newest first; `limit` is capped
    // at kMaxPage.
    static constexpr int kMaxPage = 1000;
    virtual std::vector<CardEvent> TrailPage(const TrailFilter& filter, int64_t offset, int limit);
    virtual std::vector<IssueCardRecord> IssueRecordPage(const TrailFilter& filter, int64_t offset,
                                                         int limit);
    // Successful card issues per hour since `since`: (the hour's start, count), hours without
    // any left out.
    virtual std::vector<std::pair<platform::DateTime, int64_t>> IssuedPerHour(platform::DateTime since);
    // Failed operations since `since` by reason (the result code when no reason was written),
    // the most frequent first, at most `limit`.
    virtual std::vector<std::pair<std::string, int64_t>> FailuresByReason(platform::DateTime since,
                                                                          int limit);
    virtual std::vector<OperationCount> OperationCounts(platform::DateTime since);
    // The trail rows at or after `from` and before `until`, counted by DayCount's columns.
    virtual std::vector<DayCount> DayCounts(platform::DateTime from, platform::DateTime until);
    // Room table rows whose PMS room or lock number contains `text` (all when empty), in PMS
    // room order.
    virtual std::vector<PmsRoom> SearchPmsRooms(const std::string& text, int64_t offset, int limit);
    // Shared store: this desk is alive (one row per desk), and every desk's row. Others keep
    // no heartbeat: Beat does nothing and Desks is empty.
    virtual void Beat(const DeskBeat& desk);
    virtual std::vector<DeskBeat> Desks();
};

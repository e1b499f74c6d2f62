#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "platform/DateTime.h"
#include "store/StoreRows.h"

class RecordStore;

namespace web {

// Every row a filter matches, newest first, a batch at a time, for a download of any length. The
// rows are read a day at a time (a day starts where the newest row not yet read lies), so no
// read skips further than one day's rows however long the filter's span, and days without rows
// cost one look-up. Rows without a readable time, which no day holds, come last. Store failures
// are thrown from Next.
template <typename Row>
class RowWalk {
public:
    using Fetch = std::function<std::vector<Row>(const TrailFilter& filter, int64_t offset, int limit)>;
    using Time = std::function<std::optional<platform::DateTime>(const Row& row)>;

    RowWalk(TrailFilter filter, Fetch fetch, Time time);
    // The next rows; empty once every row has been given.
    std::vector<Row> Next();

private:
    std::vector<Row> Tail();

    TrailFilter filter_;
    Fetch fetch_;
    Time time_;
    std::optional<platform::DateTime> until_;
    std::optional<platform::DateTime> windowFrom_;
    int64_t offset_ = 0;
    bool inWindow_ = false;
    bool done_ = false;
    // Rows given so far; then where the rows without a time (sorted after all others) start.
    int64_t given_ = 0;
    bool tail_ = false;
};

// The card trail's rows of `filter` in `store`.
RowWalk<CardEvent> TrailRows(RecordStore& store, const TrailFilter& filter);
// The issue records of `filter` in `store`.
RowWalk<IssueCardRecord> IssueRecordRows(RecordStore& store, const TrailFilter& filter);

}  // namespace web

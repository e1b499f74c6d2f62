/*
 * The walk goes backwards through time as a small state machine. Next looks up the newest row
 * below until_, opens a window from that row's midnight, pages through it with offset_, then
 * lowers until_ to the window's start and looks again. given_ keeps counting across windows, so
 * Tail can start behind the dated rows.
 */
#include "web/TrailExport.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "store/RecordStore.h"

namespace web {

template <typename Row>
RowWalk<Row>::RowWalk(TrailFilter filter, Fetch fetch, Time time)
    : filter_(std::move(filter)), fetch_(std::move(fetch)), time_(std::move(time)), until_(filter_.Until) {}

template <typename Row>
std::vector<Row> RowWalk<Row>::Next() {
    if (tail_) return Tail();
    while (!done_) {
        if (!inWindow_) {
            TrailFilter probe = filter_;
            probe.Until = until_;
            const std::vector<Row> newest = fetch_(probe, 0, 1);
            if (newest.empty()) {
                // If until_ is still the filter's own end, nothing has matched at all, so there is
                // no tail to read.
                done_ = true;
                // Days end where a time is; rows without one are only in the unbounded filter.
                if (until_ != filter_.Until && !filter_.From) {
                    tail_ = true;
                    offset_ = given_;
                    return Tail();
                }
                break;
            }
            // A row whose time cannot be read sorts anywhere: the rest is read as one span.
            const std::optional<platform::DateTime> time = time_(newest.front());
            windowFrom_ = filter_.From;
            if (time) {
                const platform::DateTime day = std::chrono::floor<std::chrono::days>(*time);
                // A newest row at 2024-05-03 14:20 opens the window at 2024-05-03 00:00. A From of
                // 08:00 that day is later than midnight and stays, which makes this the last
                // window.
                if (!windowFrom_ || day > *windowFrom_) windowFrom_ = day;
            }
            offset_ = 0;
            inWindow_ = true;
        }
        TrailFilter window = filter_;
        window.From = windowFrom_;
        window.Until = until_;
        std::vector<Row> rows = fetch_(window, offset_, RecordStore::kMaxPage);
        offset_ += static_cast<int64_t>(rows.size());
        given_ += static_cast<int64_t>(rows.size());
        // A full page leaves the window open. If it held exactly the last rows, the next read is
        // empty, closes the window and the loop goes on.
        if (rows.size() < static_cast<std::size_t>(RecordStore::kMaxPage)) {
            if (windowFrom_ == filter_.From) {
                done_ = true;
            } else {
                until_ = windowFrom_;
                inWindow_ = false;
            }
        }
        if (!rows.empty()) return rows;
    }
    return {};
}

template <typename Row>
std::vector<Row> RowWalk<Row>::Tail() {
    while (tail_) {
        std::vector<Row> rows = fetch_(filter_, offset_, RecordStore::kMaxPage);
        // Counted before the erase below, because the offset refers to the store's rows and not to
        // those handed out.
        offset_ += static_cast<int64_t>(rows.size());
        if (rows.size() < static_cast<std::size_t>(RecordStore::kMaxPage)) tail_ = false;
        // Rows written since the walk began move the rest down: a dated row here was given.
        std::erase_if(rows, [this](const Row& row) { return time_(row).has_value(); });
        if (!rows.empty()) return rows;
    }
    return {};
}

// The template's bodies are in this source file, so a further row type needs its own instantiation
// here.
template class RowWalk<CardEvent>;
template class RowWalk<IssueCardRecord>;

RowWalk<CardEvent> TrailRows(RecordStore& store, const TrailFilter& filter) {
    // The fetch function holds the store by reference, so the store must outlive the walk.
    return RowWalk<CardEvent>(
        filter,
        [&store](const TrailFilter& f, int64_t offset, int limit) {
            return store.TrailPage(f, offset, limit);
        },
        [](const CardEvent& e) -> std::optional<platform::DateTime> {
            if (!e.UnreadableTime.empty()) return std::nullopt;
            return e.EventTime;
        });
}

RowWalk<IssueCardRecord> IssueRecordRows(RecordStore& store, const TrailFilter& filter) {
    return RowWalk<IssueCardRecord>(
        filter,
        [&store](const TrailFilter& f, int64_t offset, int limit) {
            return store.IssueRecordPage(f, offset, limit);
        },
        [](const IssueCardRecord& r) { return r.OpratingTime; });
}

}  // namespace web

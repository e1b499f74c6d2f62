/*
 * Queues answers under one mutex until Take hands them out or they end unsent. Keep and Expire
 * move ended entries to a local list while locked and run EndUnsent after unlocking, so a finish
 * callback can call back in without deadlock. Take leaves finish uncalled on what it returns; that
 * passes to its caller.
 */
#include "fias/KeptAnswers.h"

#include <algorithm>
#include <iterator>

#include "shell/LogFileUnit.h"

namespace fias {

KeptAnswers::KeptAnswers(int keepSeconds) : keep_(std::max(keepSeconds, 0)) {}

KeptAnswers::~KeptAnswers() {
    Expire(true);
}

void KeptAnswers::EndUnsent(std::vector<Entry>& ended) {
    for (Entry& entry : ended) {
        WriteLog("FIAS 保留的答复未能发送（已过期或链路停止）: " + entry.answer.Text());
        try {
            // A throwing callback must not keep the entries after it from ending.
            if (entry.finish) entry.finish(false);
        } catch (...) {
            // Its trail row and count report their own failures.
        }
    }
}

void KeptAnswers::Keep(Entry entry) {
    std::vector<Entry> ended;
    {
        std::lock_guard lock(mutex_);
        if (entry.kept == Clock::time_point{}) entry.kept = Clock::now();
        kept_.push_back(std::move(entry));
        while (kept_.size() > kMax) {
            ended.push_back(std::move(kept_.front()));
            kept_.pop_front();
        }
    }
    EndUnsent(ended);
}

std::vector<KeptAnswers::Entry> KeptAnswers::Take() {
    // Runs before the lock below because Expire locks the same non-recursive mutex.
    Expire();
    std::lock_guard lock(mutex_);
    std::vector<Entry> taken(std::make_move_iterator(kept_.begin()), std::make_move_iterator(kept_.end()));
    kept_.clear();
    return taken;
}

void KeptAnswers::Expire(bool all) {
    std::vector<Entry> ended;
    {
        std::lock_guard lock(mutex_);
        const auto now = Clock::now();
        std::deque<Entry> remaining;
        // Looks at each entry, since one given back to Keep joins the back with its old time.
        for (Entry& entry : kept_) {
            if (all || now - entry.kept >= keep_) {
                ended.push_back(std::move(entry));
            } else {
                remaining.push_back(std::move(entry));
            }
        }
        kept_.swap(remaining);
    }
    EndUnsent(ended);
}

}  // namespace fias

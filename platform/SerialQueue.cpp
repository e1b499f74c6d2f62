/*
 * Two threads share one list of waiting items: the runner takes them from the front, the expirer
 * removes those past their deadline. Whoever removes an item under the lock alone owns its ending
 * and calls Finish after unlocking, which is why no item ends twice. Stopping empties the list,
 * and both threads then leave their loops.
 */
#include "platform/SerialQueue.h"

#include <algorithm>

namespace platform {

SerialQueue::SerialQueue() {
    runner_ = std::thread([this] { RunItems(); });
    expirer_ = std::thread([this] { ExpireItems(); });
}

SerialQueue::~SerialQueue() {
    Join();
}

SerialQueue::Admission SerialQueue::Post(Item item, std::size_t maxWaiting) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return Admission::Stopped;
        // The running item has already left the list and does not count: with a bound of 2, one
        // running and two waiting, the next is Full.
        if (maxWaiting > 0 && waiting_.size() >= maxWaiting) return Admission::Full;
        waiting_.push_back(std::move(item));
    }
    // Both threads wait on this one condition, so waking a single one could reach the expirer and
    // leave the runner asleep.
    changed_.notify_all();
    return Admission::Queued;
}

template <typename Which>
std::deque<SerialQueue::Item> SerialQueue::TakeWaiting(Which which) {
    std::deque<Item> taken;
    // Stable, so the items that stay keep their posting order, and so do the taken ones behind
    // them.
    auto keep = std::stable_partition(waiting_.begin(), waiting_.end(),
                                      [&](const Item& item) { return !which(item); });
    std::move(keep, waiting_.end(), std::back_inserter(taken));
    waiting_.erase(keep, waiting_.end());
    return taken;
}

void SerialQueue::Finish(std::deque<Item>& items, End how) {
    for (Item& item : items) {
        // Each item has its own try, so a `done` that throws does not keep the rest from ending.
        try {
            if (item.done) item.done(how);
        } catch (...) {
            // An item's end has no one to report to.
        }
    }
}

std::size_t SerialQueue::Withdraw(uint64_t tag) {
    std::deque<Item> taken;
    {
        std::lock_guard lock(mutex_);
        // Tag 0 selects nothing, so Withdraw(0) leaves untagged items waiting and gives 0.
        taken = TakeWaiting([tag](const Item& item) { return tag != 0 && item.tag == tag; });
    }
    changed_.notify_all();
    Finish(taken, End::Withdrawn);
    return taken.size();
}

void SerialQueue::StopStarting() {
    std::deque<Item> taken;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        taken = std::move(waiting_);
        // A moved-from deque has no promised content, and RunItems returns only when it finds the
        // list empty.
        waiting_.clear();
    }
    changed_.notify_all();
    Finish(taken, End::Stopped);
}

void SerialQueue::Join() {
    StopStarting();
    {
        std::lock_guard lock(mutex_);
        // Only the first caller joins; a later one returns at once, even while that join is still
        // going on.
        if (joined_) return;
        joined_ = true;
    }
    if (runner_.joinable()) runner_.join();
    if (expirer_.joinable()) expirer_.join();
}

std::size_t SerialQueue::Waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

bool SerialQueue::Running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

void SerialQueue::RunItems() {
    for (;;) {
        Item item;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
            if (waiting_.empty()) return;  // stopping, and nothing is left to end
            item = std::move(waiting_.front());
            waiting_.pop_front();
            // Set in the same locked step as the removal, so no one sees the item as neither
            // waiting nor running. It stays set until `done` has returned.
            running_ = true;
        }
        // The expirer ends items at their deadline; one that is due as it is taken ends the same way.
        const bool due = item.deadline && *item.deadline <= Clock::now();
        if (!due) {
            try {
                item.work();
            } catch (...) {
                // Work reports its own failures.
            }
        }
        std::deque<Item> one;
        one.push_back(std::move(item));
        Finish(one, due ? End::Expired : End::Ran);
        {
            std::lock_guard lock(mutex_);
            running_ = false;
        }
        changed_.notify_all();
    }
}

void SerialQueue::ExpireItems() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        // The list is in posting order, not by deadline, so the earliest is searched anew on each
        // pass. An item due in 5 s, posted during a 30 s wait, wakes this thread and shortens the
        // wait.
        std::optional<Clock::time_point> next;
        for (const Item& item : waiting_) {
            if (item.deadline && (!next || *item.deadline < *next)) next = item.deadline;
        }
        if (next && *next <= Clock::now()) {
            const auto now = Clock::now();
            std::deque<Item> expired =
                TakeWaiting([now](const Item& item) { return item.deadline && *item.deadline <= now; });
            lock.unlock();
            Finish(expired, End::Expired);
            lock.lock();
            // The list and `stopping_` may have changed while unlocked, so both are looked at
            // again before any wait.
            continue;
        }
        if (next) {
            changed_.wait_until(lock, *next);
        } else {
            changed_.wait(lock);
        }
    }
}

}  // namespace platform

/*
 * Hands a lock to its waiters in order of arrival. Each attempt that queues appends a ticket to
 * waiting_ and sleeps on turn_ until the lock is free and its ticket is first; mutex_ guards this
 * state.
 */
#include "platform/FifoLock.h"

namespace platform {

bool FifoLock::MayTake(std::list<uint64_t>::iterator ticket) const {
    return !held_ && ticket == waiting_.begin();
}

// Close does not end this wait, as the condition here leaves out closed_.
void FifoLock::lock() {
    std::unique_lock guard(mutex_);
    const auto ticket = waiting_.insert(waiting_.end(), nextTicket_++);
    turn_.wait(guard, [&] { return MayTake(ticket); });
    waiting_.erase(ticket);
    held_ = true;
}

bool FifoLock::try_lock_for(std::chrono::steady_clock::duration wait) {
    return try_lock_until(std::chrono::steady_clock::now() + wait);
}

bool FifoLock::try_lock_until(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock guard(mutex_);
    if (closed_) return false;
    const auto ticket = waiting_.insert(waiting_.end(), nextTicket_++);
    const auto ready = [&] { return closed_ || MayTake(ticket); };
    if (deadline) {
        turn_.wait_until(guard, *deadline, ready);
    } else {
        turn_.wait(guard, ready);
    }
    // Evaluated again because the wait also ends on a timeout or on Close.
    const bool taken = !closed_ && MayTake(ticket);
    const bool wasHead = ticket == waiting_.begin();
    waiting_.erase(ticket);
    if (taken) {
        held_ = true;
        return true;
    }
    // The one behind may now be at the head of a free lock.
    if (wasHead) {
        guard.unlock();
        turn_.notify_all();
    }
    return false;
}

void FifoLock::Close() {
    {
        std::lock_guard guard(mutex_);
        closed_ = true;
    }
    turn_.notify_all();
}

bool FifoLock::Closed() {
    std::lock_guard guard(mutex_);
    return closed_;
}

uint64_t FifoLock::Waiting() {
    std::lock_guard guard(mutex_);
    return waiting_.size();
}

void FifoLock::unlock() {
    {
        std::lock_guard guard(mutex_);
        held_ = false;
    }
    // Wakes everyone because turn_ is shared and only the first ticket may go on; a single wake-up
    // could reach a waiter further back.
    turn_.notify_all();
}

}  // namespace platform

#include "platform/FifoLock.h"

namespace platform {

bool FifoLock::MayTake(std::list<uint64_t>::iterator ticket) const {
    return !held_ && ticket == waiting_.begin();
}

void FifoLock::lock() {
    std::unique_lock guard(mutex_);
    const auto ticket = waiting_.insert(waiting_.end(), nextTicket_++);
    turn_.wait(guard, [&] { return MayTake(ticket); });
    waiting_.erase(ticket);
    held_ = true;
}

bool FifoLock::try_lock_for(std::chrono::steady_clock::duration wait) {
    std::unique_lock guard(mutex_);
    const auto ticket = waiting_.insert(waiting_.end(), nextTicket_++);
    const bool taken =
        turn_.wait_until(guard, std::chrono::steady_clock::now() + wait, [&] { return MayTake(ticket); });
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

uint64_t FifoLock::Waiting() {
    std::lock_guard guard(mutex_);
    return waiting_.size();
}

void FifoLock::unlock() {
    {
        std::lock_guard guard(mutex_);
        held_ = false;
    }
    turn_.notify_all();
}

}  // namespace platform

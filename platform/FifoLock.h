#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>

namespace platform {

// A mutex that is handed on in the order it was asked for. A waiter may give up after a
// bounded wait; it then leaves the queue and the ones behind it move up.
class FifoLock {
public:
    FifoLock() = default;
    FifoLock(const FifoLock&) = delete;
    FifoLock& operator=(const FifoLock&) = delete;

    void lock();
    void unlock();
    // False when the lock could not be had within `wait`; the caller then does not hold it.
    bool try_lock_for(std::chrono::steady_clock::duration wait);
    // How many callers wait for their turn at this moment (the holder not counted).
    uint64_t Waiting();

private:
    // Ticket at the head of the queue and the lock free: that ticket may take it.
    bool MayTake(std::list<uint64_t>::iterator ticket) const;

    std::mutex mutex_;
    std::condition_variable turn_;
    std::list<uint64_t> waiting_;
    uint64_t nextTicket_ = 0;
    bool held_ = false;
};

}  // namespace platform

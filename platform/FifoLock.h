#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>

namespace platform {

// A mutex that is handed on in the order it was asked for. A waiter may give up after a
// bounded wait; it then leaves the queue and the ones behind it move up.
class FifoLock {
public:
    FifoLock() = default;
    FifoLock(const FifoLock&) = delete;
    FifoLock& operator=(const FifoLock&) = delete;

    // Waits for its turn, also after Close.
    void lock();
    void unlock();
    // False when the lock could not be had within `wait`, or the lock is closed; the caller then
    // does not hold it.
    bool try_lock_for(std::chrono::steady_clock::duration wait);
    // Waits for its turn until `deadline` (none: as long as it takes); false when the deadline
    // passes first or the lock is closed before the turn comes.
    bool try_lock_until(std::optional<std::chrono::steady_clock::time_point> deadline);
    // Every waiter of try_lock_until and try_lock_for gives up at once, and so does every later
    // one: the program is stopping and starts no new work. lock() still waits for its turn.
    void Close();
    bool Closed();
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
    bool closed_ = false;
};

}  // namespace platform

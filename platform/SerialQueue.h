#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace platform {

// Work items run one at a time, in the order they were posted, on a thread of the queue's own.
// Every posted item ends exactly once through its `done`: Ran after its work ran, Expired when
// its deadline passed before it started (at the deadline, not when the queue gets to it),
// Stopped when the queue stopped starting work first, Withdrawn when its poster took it back.
// `done` is never called with the queue's lock held; for Ran it is called on the queue's thread
// before the next item starts. The destructor stops starting work and joins both threads.
class SerialQueue {
public:
    using Clock = std::chrono::steady_clock;
    enum class End { Ran, Expired, Stopped, Withdrawn };
    struct Item {
        // Must not throw; what escapes is swallowed.
        std::function<void()> work;
        std::function<void(End)> done;
        std::optional<Clock::time_point> deadline;
        // Items posted with one tag can be withdrawn together; 0 is no tag.
        uint64_t tag = 0;
    };
    enum class Admission { Queued, Full, Stopped };

    SerialQueue();
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    // Queues `item` unless `maxWaiting` items already wait (0: no bound) or the queue stops;
    // `done` is not called for an item that was not queued.
    Admission Post(Item item, std::size_t maxWaiting = 0);
    // Ends every waiting item posted with `tag` as Withdrawn; gives how many.
    std::size_t Withdraw(uint64_t tag);
    // Ends every waiting item as Stopped and refuses later ones; the running one finishes.
    void StopStarting();
    // StopStarting, then waits for the running item and ends the threads.
    void Join();

    std::size_t Waiting() const;
    bool Running() const;

private:
    void RunItems();
    void ExpireItems();
    // Removes the waiting items `which` selects and gives them, under the lock.
    template <typename Which>
    std::deque<Item> TakeWaiting(Which which);
    static void Finish(std::deque<Item>& items, End how);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Item> waiting_;
    bool running_ = false;
    bool stopping_ = false;
    bool joined_ = false;
    std::thread runner_;
    std::thread expirer_;
};

}  // namespace platform

// The encoder pool: the one path every card operation takes, with the first encoder's lock as
// the operation lock the dialogs hold.
#include "encoder/EncoderPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "encoder/BaseDoorlockUnit.h"

namespace {

using namespace std::chrono_literals;

struct NamedDriver : TBaseDoorlock {
    explicit NamedDriver(std::string name) : name(std::move(name)) {}
    std::string name;
};

std::unique_ptr<EncoderPool> TwoEncoders() {
    auto pool = std::make_unique<EncoderPool>();
    pool->Add("A", "COM1", std::make_unique<NamedDriver>("first"));
    pool->Add("B", "COM2", std::make_unique<NamedDriver>("second"));
    return pool;
}

std::string NameOf(TBaseDoorlock* driver) {
    return static_cast<NamedDriver*>(driver)->name;
}

// Requests must run in the order they were taken up: each caller gets its turn in the order
// it asked, whoever the scheduler wakes first; the operation lock is the first encoder's.
TEST(EncoderPool, TurnsOnTheFirstEncoderFollowTheOrderOfAskingBehindTheOperationLock) {
    constexpr int kCallers = 6;
    auto pool = TwoEncoders();
    std::mutex orderMutex;
    std::vector<int> order;
    std::vector<std::thread> callers;

    pool->OperationLock().lock();  // a dialog holds it while the callers line up
    for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([i, &pool, &order, &orderMutex] {
            pool->Run("A", std::nullopt, [&](TBaseDoorlock* driver) {
                EXPECT_EQ(NameOf(driver), "first");
                std::lock_guard<std::mutex> lock(orderMutex);
                order.push_back(i);
            });
        });
        // The next caller asks only once this one waits in line.
        while (pool->Turns("A") != static_cast<std::size_t>(i + 1)) std::this_thread::yield();
    }
    // Another encoder is not held up by the first one's lock.
    std::string other;
    EXPECT_EQ(pool->Run("B", std::nullopt, [&](TBaseDoorlock* driver) { other = NameOf(driver); }),
              EncoderPool::RunResult::Ok);
    EXPECT_EQ(other, "second");
    pool->OperationLock().unlock();
    for (std::thread& caller : callers) caller.join();

    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(pool->OperationLock().Waiting(), 0u);
}

TEST(EncoderPool, ABoundedWaitEndsBusyAndAnUnknownEncoderRunsNothing) {
    auto pool = TwoEncoders();
    bool ran = false;
    const auto work = [&ran](TBaseDoorlock*) { ran = true; };
    std::unique_lock held(pool->OperationLock());
    EXPECT_EQ(pool->Run("A", EncoderPool::DeadlineAfter(1), work), EncoderPool::RunResult::Busy);
    // A deadline already past (a record queued too long) is busy at once.
    EXPECT_EQ(pool->Run("B", EncoderPool::Clock::now() - 1s, work), EncoderPool::RunResult::Busy);
    EXPECT_EQ(pool->Run("C", std::nullopt, work), EncoderPool::RunResult::UnknownEncoder);
    EXPECT_FALSE(ran);
    held.unlock();
    EXPECT_EQ(pool->Run("A", EncoderPool::DeadlineAfter(1), work), EncoderPool::RunResult::Ok);
    EXPECT_TRUE(ran);
    EXPECT_EQ(EncoderPool::DeadlineAfter(0), std::nullopt);
}

// The program stops: work waiting for an encoder, and work asked for later, never starts; the
// dialogs' and the port closing's own use of the lock still gets its turn.
TEST(EncoderPool, AfterStopStartingWaitingAndLaterWorkNeverRuns) {
    auto pool = TwoEncoders();
    bool ran = false;
    const auto work = [&ran](TBaseDoorlock*) { ran = true; };
    std::unique_lock held(pool->OperationLock());  // the first encoder is at work
    auto waiting = std::async(std::launch::async, [&] { return pool->Run("A", std::nullopt, work); });
    while (pool->OperationLock().Waiting() != 1) std::this_thread::yield();
    pool->StopStarting();
    EXPECT_EQ(waiting.get(), EncoderPool::RunResult::Stopping);
    held.unlock();
    EXPECT_EQ(pool->Run("B", EncoderPool::DeadlineAfter(1), work), EncoderPool::RunResult::Stopping);
    EXPECT_FALSE(ran);
    pool->DisconnectAll();  // still takes every lock in turn
}

// Turns asked for without waiting (the key-card link's): bounded, ended busy at their deadline
// although the encoder is still at work, taken back by their tag, and ended by a stop.
TEST(EncoderPool, QueuedTurnsHaveABoundADeadlineATagAndAStop) {
    auto pool = TwoEncoders();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> started{false};
    std::mutex endsMutex;
    std::vector<std::string> ends;
    const auto turn = [&](const std::string& name, std::optional<EncoderPool::Clock::time_point> deadline,
                          uint64_t tag, std::size_t bound = 0) {
        EncoderPool::Turn t;
        t.deadline = deadline;
        t.tag = tag;
        t.maxWaiting = bound;
        t.work = [released, &started](TBaseDoorlock*) {
            started = true;
            released.wait();
        };
        t.done = [&, name](EncoderPool::RunResult result) {
            std::lock_guard lock(endsMutex);
            ends.push_back(name + ":" + std::to_string(static_cast<int>(result)));
        };
        return pool->Submit("A", std::move(t));
    };
    const uint64_t link = pool->NewTag();
    ASSERT_EQ(turn("running", std::nullopt, 0), EncoderPool::RunResult::Ok);
    while (!started) std::this_thread::yield();
    ASSERT_EQ(turn("expires", EncoderPool::Clock::now() + 200ms, 0), EncoderPool::RunResult::Ok);
    ASSERT_EQ(turn("withdrawn", std::nullopt, link), EncoderPool::RunResult::Ok);
    ASSERT_EQ(turn("stopped", std::nullopt, 0), EncoderPool::RunResult::Ok);
    EXPECT_EQ(turn("full", std::nullopt, 0, 3), EncoderPool::RunResult::QueueFull);
    // The deadline ends its turn while the encoder is still held by the running one.
    while (pool->Turns("A") != 3) std::this_thread::yield();
    EXPECT_EQ(pool->Withdraw(link), 1u);
    pool->StopStarting();
    release.set_value();
    pool->Stop();
    const auto code = [](EncoderPool::RunResult r) { return std::to_string(static_cast<int>(r)); };
    EXPECT_EQ(ends, (std::vector<std::string>{"expires:" + code(EncoderPool::RunResult::Busy),
                                              "withdrawn:" + code(EncoderPool::RunResult::Withdrawn),
                                              "stopped:" + code(EncoderPool::RunResult::Stopping),
                                              "running:" + code(EncoderPool::RunResult::Ok)}));
}

}  // namespace

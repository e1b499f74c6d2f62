#include "shell/OperationLock.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace {

// Requests must run in the order they were taken up: each caller gets its turn in the order
// it asked, whoever the scheduler wakes first.
TEST(OperationLock, TurnsFollowTheOrderOfAsking) {
    constexpr int kCallers = 6;
    std::mutex orderMutex;
    std::vector<int> order;
    std::vector<std::thread> callers;

    OperationLock::lock();  // held here while the callers line up
    for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([i, &order, &orderMutex] {
            OperationGuard guard;
            std::lock_guard<std::mutex> lock(orderMutex);
            order.push_back(i);
        });
        // The next caller asks only once this one waits in line.
        while (OperationLock::Waiting() != static_cast<uint64_t>(i + 1)) std::this_thread::yield();
    }
    OperationLock::unlock();
    for (std::thread& caller : callers) caller.join();

    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(OperationLock::Waiting(), 0u);
}

}  // namespace

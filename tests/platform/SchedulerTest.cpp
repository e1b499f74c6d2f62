// The periodic tasks' one thread and the stop steps' watch.
#include "platform/Scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(Scheduler, TasksRunByTheirPeriodsOneAtATimeAndAThrowingTaskRunsAgain) {
    std::atomic<int> fast{0}, throwing{0}, inside{0}, overlap{0};
    std::promise<void> later;
    platform::Scheduler scheduler;
    const auto guard = [&](auto&& body) {
        if (inside++ > 0) ++overlap;
        body();
        --inside;
    };
    scheduler.Every(
        "fast", 10ms, [&] { guard([&] { ++fast; }); }, platform::Scheduler::FirstRun::Now);
    scheduler.Every("throws", 10ms, [&] {
        guard([&] { ++throwing; });
        throw std::runtime_error("a failed pass");
    });
    scheduler.Every("late", 1h, [&] { later.set_value(); });
    while (fast < 5 || throwing < 3) std::this_thread::sleep_for(5ms);
    scheduler.Stop();
    const int stopped = fast;
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(fast, stopped);  // nothing starts after the stop
    EXPECT_EQ(overlap, 0);
    // A task due only after a period has not run.
    EXPECT_EQ(later.get_future().wait_for(0s), std::future_status::timeout);
}

TEST(StopWatch, AStepOverItsBudgetIsReportedWhileItRunsAndWhenItEnds) {
    std::mutex mutex;
    std::vector<std::string> lines;
    std::promise<void> reported;
    {
        platform::StopWatch watch([&](const std::string& line) {
            std::lock_guard lock(mutex);
            lines.push_back(line);
            if (lines.size() == 1) reported.set_value();
        });
        watch.Step("快的部分", 1000ms, [] {});
        // The step waits until the watch has said it overran: the report comes while it runs.
        watch.Step("慢的部分", 20ms, [&] { reported.get_future().wait(); });
        watch.Step("出错的部分", 1000ms, [] { throw std::runtime_error("failed"); });
    }
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "停止慢的部分超过 20 毫秒仍未完成，继续等待");
    EXPECT_EQ(lines[1].rfind("停止慢的部分用了 ", 0), 0u) << lines[1];
}

}  // namespace

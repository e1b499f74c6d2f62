/*
 * Runs periodic tasks on one thread and times the steps of a stop on another. Both classes work
 * alike: callers change the shared state under the mutex and then notify, while the thread's loop
 * looks at that state afresh after every wake-up. Tasks, steps and reports are called without the
 * lock.
 */
#include "platform/Scheduler.h"

#include <algorithm>

namespace platform {

// The thread member is declared last, so the mutex, the list and the flag exist before Loop first
// touches them.
Scheduler::Scheduler() : thread_([this] { Loop(); }) {}

Scheduler::~Scheduler() {
    Stop();
}

void Scheduler::Every(std::string name, Clock::duration period, std::function<void()> task, FirstRun first) {
    {
        std::lock_guard lock(mutex_);
        const Clock::time_point next = first == FirstRun::Now ? Clock::now() : Clock::now() + period;
        tasks_.push_back(Task{std::move(name), period, std::move(task), next});
    }
    // Loop may be sleeping until a later task's time, and the new one may be due sooner.
    changed_.notify_all();
}

void Scheduler::Stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    // A task may call Stop: it then runs on this very thread, which cannot join itself, so the
    // join is left to a later call from another thread.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Scheduler::Loop() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        auto due = std::min_element(tasks_.begin(), tasks_.end(),
                                    [](const Task& a, const Task& b) { return a.next < b.next; });
        if (due == tasks_.end()) {
            changed_.wait(lock);
            continue;
        }
        if (due->next > Clock::now()) {
            // A copy: adding a task while this waits may move the list.
            const Clock::time_point next = due->next;
            changed_.wait_until(lock, next);
            continue;
        }
        // Runs outside the lock, so a task may add another; the list only grows.
        const std::function<void()> run = due->run;
        // Set before unlocking, since `due` may dangle once another task is added. Missed runs are
        // not made up: with a period of 10 s, a run from 0 to 25 s is followed by one at 25 s, and
        // the next is due at 35 s.
        due->next = Clock::now() + due->period;
        lock.unlock();
        try {
            run();
        } catch (...) {
            // A task reports its own failures; it runs again at its next time.
        }
        lock.lock();
    }
}

StopWatch::StopWatch(Report report) : report_(std::move(report)), thread_([this] { Watch(); }) {}

StopWatch::~StopWatch() {
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void StopWatch::Step(const std::string& name, std::chrono::milliseconds budget,
                     const std::function<void()>& step) {
    const auto started = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(mutex_);
        name_ = name;
        budget_ = budget;
        deadline_ = started + budget;
        running_ = true;
        overran_ = false;
    }
    changed_.notify_all();
    try {
        step();
    } catch (...) {
        // A stop step reports its own failures; the next step runs regardless.
    }
    bool overran = false;
    {
        std::lock_guard lock(mutex_);
        running_ = false;
        // Read under the lock that clears `running_`, so Watch cannot mark this step as overrun
        // afterwards. Its own report may still be under way when the one below is made.
        overran = overran_;
    }
    changed_.notify_all();
    if (overran) {
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        try {
            report_("停止" + name + "用了 " + std::to_string(took.count()) + " 毫秒（限 " +
                    std::to_string(budget.count()) + " 毫秒）");
        } catch (...) {
        }
    }
}

void StopWatch::Watch() {
    std::unique_lock lock(mutex_);
    while (!ending_) {
        // After its one report a step is waited on without a deadline; the passed one would make
        // this loop spin.
        if (!running_ || overran_) {
            changed_.wait(lock);
            continue;
        }
        if (std::chrono::steady_clock::now() < deadline_) {
            changed_.wait_until(lock, deadline_);
            continue;
        }
        overran_ = true;
        // Built under the lock, because the next Step may replace the name and budget once it is
        // released.
        const std::string line =
            "停止" + name_ + "超过 " + std::to_string(budget_.count()) + " 毫秒仍未完成，继续等待";
        lock.unlock();
        try {
            report_(line);
        } catch (...) {
        }
        lock.lock();
    }
}

}  // namespace platform

#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform {

// The periodic tasks of a process on one thread: each task runs every `period`, one task at a
// time, the first run right away or one period after it was added. A task that throws is run
// again at its next time. Stop (or the destructor) ends the thread once the running task returns;
// no task starts after it.
class Scheduler {
public:
    using Clock = std::chrono::steady_clock;
    enum class FirstRun { Now, AfterPeriod };

    Scheduler();
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    void Every(std::string name, Clock::duration period, std::function<void()> task,
               FirstRun first = FirstRun::AfterPeriod);
    void Stop();

private:
    struct Task {
        std::string name;
        Clock::duration period;
        std::function<void()> run;
        Clock::time_point next;
    };
    void Loop();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Task> tasks_;
    bool stopping_ = false;
    std::thread thread_;
};

// Times the steps of a stop: a step still running when its budget is over is reported by name
// then, while it still runs (so a hang shows in the log), and once more with its whole time when
// it ends. One thread watches every step of the object's life.
class StopWatch {
public:
    using Report = std::function<void(const std::string& line)>;
    explicit StopWatch(Report report);
    ~StopWatch();
    StopWatch(const StopWatch&) = delete;
    StopWatch& operator=(const StopWatch&) = delete;

    // Runs `step` on the calling thread under the watch; nothing escapes it.
    void Step(const std::string& name, std::chrono::milliseconds budget, const std::function<void()>& step);

private:
    void Watch();

    Report report_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool ending_ = false;
    // The step now running; none between steps.
    std::string name_;
    std::chrono::steady_clock::time_point deadline_{};
    bool running_ = false;
    bool overran_ = false;
    std::chrono::milliseconds budget_{0};
    std::thread thread_;
};

}  // namespace platform

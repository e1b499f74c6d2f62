#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

// Calls `beat` now and then every `every` on a thread of its own, until destroyed (which
// joins the thread). With a shared store each desk writes its heartbeat row so, and the web
// console of any desk shows which desks run.
class DeskHeartbeat {
public:
    static constexpr auto kEvery = std::chrono::seconds(30);

    explicit DeskHeartbeat(std::function<void()> beat, std::chrono::milliseconds every = kEvery);
    ~DeskHeartbeat();
    DeskHeartbeat(const DeskHeartbeat&) = delete;
    DeskHeartbeat& operator=(const DeskHeartbeat&) = delete;

private:
    void Loop();

    std::function<void()> beat_;
    const std::chrono::milliseconds every_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

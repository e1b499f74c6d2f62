#pragma once

#include <functional>
#include <thread>

namespace platform {

// A thread that runs one function and is joined when the object goes: what a part that needs a
// thread of its own (a link, a writer) owns, so no thread outlives its owner. Nothing escapes the
// function.
class OwnedThread {
public:
    OwnedThread() = default;
    explicit OwnedThread(std::function<void()> run);
    ~OwnedThread();
    OwnedThread(OwnedThread&&) = delete;
    OwnedThread& operator=(OwnedThread&&) = delete;

    void Start(std::function<void()> run);
    // Waits for the function to return.
    void Join();

private:
    std::thread thread_;
};

}  // namespace platform

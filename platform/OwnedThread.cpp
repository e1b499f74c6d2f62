#include "platform/OwnedThread.h"

namespace platform {

OwnedThread::OwnedThread(std::function<void()> run) {
    Start(std::move(run));
}

OwnedThread::~OwnedThread() {
    Join();
}

void OwnedThread::Start(std::function<void()> run) {
    Join();
    thread_ = std::thread([run = std::move(run)] {
        try {
            run();
        } catch (...) {
            // The function reports its own failures; nothing may end the process from here.
        }
    });
}

void OwnedThread::Join() {
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace platform

#include "app/DeskHeartbeat.h"

DeskHeartbeat::DeskHeartbeat(std::function<void()> beat, std::chrono::milliseconds every)
    : beat_(std::move(beat)), every_(every), thread_([this] { Loop(); }) {}

DeskHeartbeat::~DeskHeartbeat() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void DeskHeartbeat::Loop() {
    for (;;) {
        try {
            beat_();
        } catch (...) {
            // A missed beat is only a desk that looks late; the next one tries again.
        }
        std::unique_lock lock(mutex_);
        if (wake_.wait_for(lock, every_, [this] { return stopping_; })) return;
    }
}

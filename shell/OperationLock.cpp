#include "shell/OperationLock.h"

std::mutex OperationLock::mutex_;
std::condition_variable OperationLock::turn_;
uint64_t OperationLock::nextTicket_ = 0;
uint64_t OperationLock::serving_ = 0;

void OperationLock::lock() {
    std::unique_lock<std::mutex> guard(mutex_);
    const uint64_t ticket = nextTicket_++;
    turn_.wait(guard, [ticket] { return serving_ == ticket; });
}

uint64_t OperationLock::Waiting() {
    std::lock_guard<std::mutex> guard(mutex_);
    const uint64_t holdersAndWaiters = nextTicket_ - serving_;
    return holdersAndWaiters > 0 ? holdersAndWaiters - 1 : 0;
}

void OperationLock::unlock() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        ++serving_;
    }
    turn_.notify_all();
}

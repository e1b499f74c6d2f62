#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

// The one process-wide lock that serialises every request and every operation the
// dialogs make on the driver, the options and the record store. It is fair: waiters are
// served in the order they asked, so requests run in the order they were taken up.
// Never hold it while a dialog or message box waits for a person.
class OperationLock {
public:
    static void lock();
    static void unlock();
    // How many callers wait for their turn at this moment (the holder not counted).
    static uint64_t Waiting();

private:
    static std::mutex mutex_;
    static std::condition_variable turn_;
    static uint64_t nextTicket_;
    static uint64_t serving_;
};

// RAII holder of the operation lock.
class OperationGuard {
public:
    OperationGuard() { OperationLock::lock(); }
    ~OperationGuard() { OperationLock::unlock(); }
    OperationGuard(const OperationGuard&) = delete;
    OperationGuard& operator=(const OperationGuard&) = delete;
};

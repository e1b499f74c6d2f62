#pragma once

#include <cstdint>

#include "platform/FifoLock.h"

// The process-wide lock of the first (or only) encoder: it serialises every request for that
// encoder and every operation that the dialogs make on its driver. It is fair: waiters are
// served in the order they asked, so requests run in the order they were taken up.
// Never hold it while a dialog or message box waits for a person.
class OperationLock {
public:
    static void lock();
    static void unlock();
    static platform::FifoLock& Instance();
    // How many callers wait for their turn at this moment (the holder not counted).
    static uint64_t Waiting();
};

// RAII holder of the operation lock.
class OperationGuard {
public:
    OperationGuard() { OperationLock::lock(); }
    ~OperationGuard() { OperationLock::unlock(); }
    OperationGuard(const OperationGuard&) = delete;
    OperationGuard& operator=(const OperationGuard&) = delete;
};

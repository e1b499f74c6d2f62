/*
 * Forwards the static calls to one function-local lock, built on first use even when threads race.
 */
#include "shell/OperationLock.h"

platform::FifoLock& OperationLock::Instance() {
    static platform::FifoLock lock;
    return lock;
}

void OperationLock::lock() {
    Instance().lock();
}

uint64_t OperationLock::Waiting() {
    return Instance().Waiting();
}

void OperationLock::unlock() {
    Instance().unlock();
}

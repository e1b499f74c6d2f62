#include "shell/OperationLock.h"

platform::FifoLock& OperationLock::Instance() {
    static platform::FifoLock lock;
    return lock;
}

void OperationLock::lock() {
    Instance().lock();
}

void OperationLock::unlock() {
    Instance().unlock();
}

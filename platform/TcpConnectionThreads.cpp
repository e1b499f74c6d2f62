#include "platform/TcpServer.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "platform/TcpServerWorker.h"

// The TCP server's connection threads: one per connection for its whole life, kept a moment for
// the next one, joined by the accept thread once finished.
namespace platform {

namespace {

// Connection threads only parse a request and drive the encoder: a small stack keeps
// thousands of idle connections cheap. Sanitizer builds need far more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kConnectionStackSize = 4 * 1024 * 1024;
#else
constexpr std::size_t kConnectionStackSize = 256 * 1024;
#endif

// How long a connection thread waits for the next connection before it ends.
constexpr auto kIdleLinger = std::chrono::seconds(2);

}  // namespace

void* TcpServer::Worker::Run(void* arg) {
    auto* self = static_cast<Worker*>(arg);
    try {
        self->server->Serve(*self);
    } catch (...) {
        // Only a failing lock could get here; the thread ends and is joined.
    }
    self->done.store(true, std::memory_order_release);
    // The accept thread joins this thread now; the server outlives every join.
    self->server->Wake();
    return nullptr;
}

void TcpServer::Serve(Worker& worker) {
    std::unique_lock lock(worker.mutex);
    for (;;) {
        if (worker.connection) {
            TcpConnection& connection = *worker.connection;
            lock.unlock();
            try {
                handler_(connection);
            } catch (...) {
                // An error that escapes the handler ends the connection without a reply.
            }
            lock.lock();
            try {
                worker.connection.reset();
            } catch (...) {
            }
            open_.fetch_sub(1);
            if (worker.quit) return;
            lock.unlock();
            {
                std::lock_guard workers(workersMutex_);
                if (stopping_.load()) return;
                idle_.push_back(&worker);
            }
            lock.lock();
            continue;
        }
        if (worker.quit) return;
        if (worker.work.wait_for(lock, kIdleLinger, [&] { return worker.connection || worker.quit; }))
            continue;
        // Nothing to do for a while: leave, unless the accept thread has just picked this thread
        // (it is then no longer idle, and its connection is on the way).
        lock.unlock();
        bool picked = true;
        {
            std::lock_guard workers(workersMutex_);
            auto it = std::find(idle_.begin(), idle_.end(), &worker);
            if (it != idle_.end()) {
                idle_.erase(it);
                picked = false;
            }
        }
        lock.lock();
        if (!picked) return;
    }
}

void TcpServer::StartWorker(std::unique_ptr<TcpConnection> connection) {
    open_.fetch_add(1);
    Worker* idle = nullptr;
    {
        std::lock_guard lock(workersMutex_);
        if (!idle_.empty()) {
            // The thread that finished last: its stack is still warm.
            idle = idle_.back();
            idle_.pop_back();
        }
    }
    if (idle != nullptr) {
        {
            std::lock_guard lock(idle->mutex);
            idle->connection = std::move(connection);
        }
        idle->work.notify_one();
        return;
    }

    auto worker = std::make_unique<Worker>();
    worker->server = this;
    worker->connection = std::move(connection);
    Worker* raw = worker.get();
    {
        std::lock_guard lock(workersMutex_);
        workers_.push_back(std::move(worker));
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kConnectionStackSize);
    int rc = pthread_create(&raw->thread, &attr, &Worker::Run, raw);
    if (rc != 0) {
        // Finished threads may still hold the memory a new one needs.
        ReapFinished();
        rc = pthread_create(&raw->thread, &attr, &Worker::Run, raw);
    }
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // No thread for it: the connection is closed without a reply.
        open_.fetch_sub(1);
        std::lock_guard lock(workersMutex_);
        workers_.remove_if([raw](const std::unique_ptr<Worker>& w) { return w.get() == raw; });
    }
}

std::size_t TcpServer::ConnectionsFrom(uint32_t peer) const {
    std::lock_guard lock(workersMutex_);
    std::size_t count = 0;
    for (const auto& worker : workers_) {
        std::lock_guard workerLock(worker->mutex);
        const TcpConnection* connection = worker->connection.get();
        if (connection != nullptr && !connection->closedForRoom_ && connection->PeerAddress() == peer)
            ++count;
    }
    return count;
}

bool TcpServer::MakeRoom(std::optional<uint32_t>& closedPeer, std::optional<uint32_t> onlyFrom) {
    std::lock_guard lock(workersMutex_);
    Worker* oldest = nullptr;
    std::chrono::steady_clock::time_point oldestAt{};
    for (auto& worker : workers_) {
        std::lock_guard workerLock(worker->mutex);
        const TcpConnection* connection = worker->connection.get();
        if (connection == nullptr || connection->closedForRoom_ || !connection->SentNothing()) continue;
        if (onlyFrom && connection->PeerAddress() != *onlyFrom) continue;
        if (oldest == nullptr || connection->AcceptedAt() < oldestAt) {
            oldest = worker.get();
            oldestAt = connection->AcceptedAt();
        }
    }
    if (oldest == nullptr) return false;
    std::lock_guard workerLock(oldest->mutex);
    // Its thread may have finished the connection meanwhile; that made room as well.
    TcpConnection* connection = oldest->connection.get();
    if (connection == nullptr) return true;
    connection->closedForRoom_ = true;
    // The thread's blocked read returns as if the peer had closed, and the connection ends.
    connection->Shutdown();
    closedPeer = connection->PeerAddress();
    return true;
}

std::size_t TcpServer::ConnectionThreads() const {
    std::lock_guard lock(workersMutex_);
    return workers_.size();
}

void TcpServer::ReapFinished() {
    std::vector<std::unique_ptr<Worker>> finished;
    {
        std::lock_guard lock(workersMutex_);
        for (auto it = workers_.begin(); it != workers_.end();) {
            if ((*it)->done.load(std::memory_order_acquire)) {
                finished.push_back(std::move(*it));
                it = workers_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // `done` is set as the thread's last step, so these joins return at once.
    for (auto& worker : finished) pthread_join(worker->thread, nullptr);
}

void TcpServer::StopConnectionThreads() {
    std::lock_guard lock(workersMutex_);
    idle_.clear();
    for (auto& worker : workers_) {
        {
            std::lock_guard workerLock(worker->mutex);
            worker->quit = true;
            if (worker->connection) worker->connection->StopReading();
        }
        worker->work.notify_one();
    }
}

void TcpServer::JoinConnectionThreads() {
    std::lock_guard lock(workersMutex_);
    for (auto& worker : workers_) pthread_join(worker->thread, nullptr);
    workers_.clear();
}

}  // namespace platform

#pragma once

// Private to the TCP server's files: the state one connection thread shares with the server.

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/TcpServer.h"

namespace platform {

// One connection thread. It serves one connection at a time for the connection's whole life,
// closes it when the handler returns, and then waits a moment for the next one, so bursts of
// connections reuse threads; after kIdleLinger without work it ends and is joined. The server
// shuts a connection down only while the thread still holds it (under `mutex`).
struct TcpServer::Worker {
    TcpServer* server = nullptr;
    pthread_t thread{};
    std::mutex mutex;
    std::condition_variable work;
    std::unique_ptr<TcpConnection> connection;
    bool quit = false;
    std::atomic<bool> done{false};

    // The thread's entry: `arg` is the worker.
    static void* Run(void* arg);
};

}  // namespace platform

#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace bench {

// The loopback floor: a minimal server of the same shape as vorpade's listener (one thread
// per accepted connection), which reads up to the first NUL, writes those bytes and the
// NUL back in one write and closes. Listens on 127.0.0.1 only.
class EchoServer {
public:
    EchoServer();
    ~EchoServer();
    EchoServer(const EchoServer&) = delete;
    EchoServer& operator=(const EchoServer&) = delete;

    uint16_t port() const { return port_; }

private:
    struct Worker {
        std::thread thread;
        std::atomic<bool> done{false};
    };
    void AcceptLoop();
    static void Serve(int fd);
    void Reap(bool all);

    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptThread_;
    std::mutex mutex_;
    std::list<std::unique_ptr<Worker>> workers_;
};

}  // namespace bench

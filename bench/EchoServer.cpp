/*
 * Accepts loopback connections on a background thread and gives each its own worker, which echoes
 * one NUL-terminated request and closes. The accept loop adds workers to a list and clears out
 * those that have raised their done flag. The destructor first ends the accept loop, then joins
 * whatever workers are left.
 */
#include "bench/EchoServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "platform/WriteAll.h"

namespace bench {

EchoServer::EchoServer() {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) throw std::runtime_error("echo server: socket failed");
    int one = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname below reads back which one it chose.
    addr.sin_port = 0;
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listenFd_, 128) != 0) {
        close(listenFd_);
        throw std::runtime_error("echo server: bind/listen failed");
    }
    socklen_t len = sizeof addr;
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, since the loop uses listenFd_ as soon as it runs.
    acceptThread_ = std::thread([this] { AcceptLoop(); });
}

EchoServer::~EchoServer() {
    stopping_ = true;
    shutdown(listenFd_, SHUT_RDWR);
    if (acceptThread_.joinable()) acceptThread_.join();
    // Closed only after the join, so the accept loop cannot poll a descriptor number that has been
    // reused.
    close(listenFd_);
    Reap(true);
}

void EchoServer::AcceptLoop() {
    while (!stopping_) {
        pollfd p{listenFd_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        auto worker = std::make_unique<Worker>();
        // The Worker lives on the heap, so this pointer stays valid when its owner moves into the
        // list.
        Worker* w = worker.get();
        w->thread = std::thread([fd, w] {
            Serve(fd);
            w->done = true;
        });
        std::lock_guard<std::mutex> guard(mutex_);
        workers_.push_back(std::move(worker));
        Reap(false);
    }
}

void EchoServer::Serve(int fd) {
    std::string request;
    char buffer[4096];
    bool complete = false;
    // The size is checked before each recv, so a request can grow to 16384 + 4096 = 20480 bytes.
    // One without a NUL is closed unanswered.
    while (!complete && request.size() <= 16384) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            request.push_back(buffer[i]);
            if (buffer[i] == '\0') {
                complete = true;
                break;
            }
        }
    }
    if (complete) {
        platform::WriteAll(fd, request, platform::WriteTarget::Socket);
    }
    close(fd);
}

// Joins finished workers; with `all` joins every one. Callers hold mutex_ unless `all`.
void EchoServer::Reap(bool all) {
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (all || (*it)->done) {
            (*it)->thread.join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace bench

#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/OwnedThread.h"

namespace platform {
class TlsContext;
}

// An HTTP server whose clients cannot hold it: the HTTP library parses and routes each request
// and renders its response, but the sockets are this class's own. One thread does all socket
// work without blocking: it reads each request whole within a time limit, writes each response
// whole within another, and holds at most `maxConnections` sockets. A full server closes the
// connection that has been sending its request the longest; while every connection is being
// answered it accepts no more (the rest wait in the kernel, taking no descriptor of this
// process). Complete requests are handled by a fixed number of worker threads. One request per
// connection (every response says "Connection: close"), unless the limits keep connections
// alive: then a connection whose client does not ask to close waits, within the request time,
// for its next request. With a TLS context it speaks HTTPS only:
// the handshake runs on the same thread, without blocking, within the request's time limit.
class BoundedHttpServer : public httplib::Server {
public:
    struct Limits {
        std::size_t maxConnections = 16;
        std::size_t workers = 2;
        // From accept to the request's last byte.
        std::chrono::milliseconds requestTime{3000};
        // From the response's first byte to its last.
        std::chrono::milliseconds writeTime{3000};
        // Request line, headers and body together.
        std::size_t maxRequestBytes = 64 * 1024;
        // A connection serves one request after another (the time between them counts as the
        // next request's reading time).
        bool keepAlive = false;
    };

    explicit BoundedHttpServer(Limits limits);
    // Stops the server and joins its threads.
    ~BoundedHttpServer() override;
    BoundedHttpServer(const BoundedHttpServer&) = delete;
    BoundedHttpServer& operator=(const BoundedHttpServer&) = delete;

    // Binds host:port (an IPv4 address; port 0 picks a free one) and starts serving, over TLS
    // when `tls` is given. Throws std::runtime_error when the address cannot be bound or no
    // thread can be started.
    void Start(const std::string& host, uint16_t port, std::shared_ptr<platform::TlsContext> tls = nullptr);
    // Closes every connection, drops requests not yet handled and joins the threads; waits for
    // handlers already running.
    void Stop();
    uint16_t Port() const { return port_; }
    // Called from a handler: when the request it handles had been read whole (a worker may take
    // it up later, when every worker was busy).
    static std::chrono::steady_clock::time_point RequestReceivedAt();
    // Connections open at this moment (for tests and monitoring).
    std::size_t OpenConnections() const;

private:
    struct Connection;
    struct Job {
        uint64_t id;
        std::string request;
        std::string peer;
        std::chrono::steady_clock::time_point received;
    };
    struct Done {
        uint64_t id;
        std::string response;
        bool keepOpen = false;
    };

    void IoLoop();
    void WorkerLoop();
    // Accepts one connection, first closing the oldest reading one when full; false when the
    // process or system is out of descriptors or memory (accepting then pauses a moment).
    bool Accept(std::chrono::steady_clock::time_point now);
    // Reads what the socket holds; gives false when the connection is to be closed.
    bool ReadFrom(Connection& connection, std::chrono::steady_clock::time_point now);
    // Writes what the socket takes; gives false when the connection is to be closed (all written
    // without keeping it open, or failed).
    bool WriteTo(Connection& connection);
    // A kept-alive connection after its response: back to reading its next request.
    bool ReadNext(Connection& connection);
    // One round of the TLS handshake; false when it failed.
    bool Handshake(Connection& connection, std::chrono::steady_clock::time_point now);
    // A whole request read: handed to the workers, or answered at once when it cannot be one.
    // False while it is still incomplete.
    bool TakeRequest(Connection& connection, std::chrono::steady_clock::time_point now);
    // Closes the connection that has waited longest for its request; false when none is reading.
    bool CloseOldestReading();
    void TakeFinished(std::chrono::steady_clock::time_point now);
    void Respond(Connection& connection, std::string response, std::chrono::steady_clock::time_point now,
                 bool keepOpen = false);
    // The response, and whether the connection stays open for the next request.
    std::pair<std::string, bool> Handle(const Job& job);
    void Wake();

    const Limits limits_;
    std::shared_ptr<platform::TlsContext> tls_;
    int listenFd_ = -1;
    int wakeFd_ = -1;
    uint16_t port_ = 0;
    bool running_ = false;
    platform::OwnedThread io_;
    std::vector<std::unique_ptr<platform::OwnedThread>> workers_;

    // The I/O thread's own.
    std::vector<std::unique_ptr<Connection>> connections_;
    uint64_t nextId_ = 1;

    mutable std::mutex mutex_;  // everything below
    std::condition_variable jobReady_;
    std::deque<Job> jobs_;
    std::vector<Done> finished_;
    std::size_t open_ = 0;
    bool stopping_ = false;
};

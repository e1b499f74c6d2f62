#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace platform {

// The side of a connection a request handler sees: it may write its reply.
class Connection {
public:
    virtual ~Connection() = default;
    // Writes all bytes in one piece (one send, repeated only for a partial send).
    // Gives false when the peer is gone; never throws.
    virtual bool Write(std::string_view bytes) = 0;
};

constexpr std::size_t kMaxRequestLength = 16384;

// One accepted TCP connection, owned by its thread.
class TcpConnection final : public Connection {
public:
    TcpConnection(int fd, uint32_t peerAddress);
    ~TcpConnection() override;
    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;

    // The peer's IPv4 address in host byte order, and as dotted text.
    uint32_t PeerAddress() const { return peer_; }
    std::string PeerAddressText() const;

    // Reads up to the first NUL and gives the bytes before it; waits as long as it takes.
    // Gives nullopt when the peer closes (or the server shuts the connection) first.
    // Throws MaxLineLengthError when more than maxLength bytes precede the NUL.
    std::optional<std::string> ReadRequest(std::size_t maxLength = kMaxRequestLength);

    bool Write(std::string_view bytes) override;
    // Shuts the socket down both ways; a blocked read returns.
    void Shutdown();

private:
    int fd_;
    uint32_t peer_;
    std::string pending_;
};

// A listener on all local IPv4 addresses, one thread per connection, no pool, no limit.
class TcpServer {
public:
    using Handler = std::function<void(TcpConnection&)>;

    explicit TcpServer(Handler handler);
    // Stops the server; waits for every connection thread (no thread is ever detached).
    ~TcpServer();
    TcpServer(const TcpServer&) = delete;
    TcpServer& operator=(const TcpServer&) = delete;

    // Binds 0.0.0.0:port with the given backlog and starts accepting. Port 0 picks a free port.
    // Throws BindError when the port cannot be bound.
    void Start(uint16_t port, int backlog = 15);
    // Stops accepting, shuts down every open connection and joins the threads, polling every
    // 250 ms for at most 5000 ms. Throws TerminateTimeoutError when threads outlive that; they
    // are then joined by the destructor.
    void Stop();
    bool Active() const { return active_; }
    // The bound port (useful after Start(0)).
    uint16_t Port() const { return port_; }

private:
    struct Worker;
    void AcceptLoop();
    void ReapFinished();

    Handler handler_;
    std::atomic<bool> active_{false};
    std::atomic<bool> stopping_{false};
    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::thread acceptThread_;
    std::mutex workersMutex_;
    std::list<std::unique_ptr<Worker>> workers_;
};

}  // namespace platform

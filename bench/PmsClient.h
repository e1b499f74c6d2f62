#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bench {

// A connected TCP socket to 127.0.0.1:port; closed at the end of the scope.
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket();
    Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    int fd() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Connects to the loopback address only: benchmarks never target another host.
Socket ConnectLoopback(uint16_t port);

// One PMS exchange: connect, send text + NUL in one write, read until the server closes
// (or `timeout`). Gives the reply bytes (its NUL included), or nullopt when the
// connection failed or timed out.
std::optional<std::string> PmsCall(uint16_t port, std::string_view text,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The IssueCard request every issuing measurement sends: request id and registration `n`,
// room 101001, a stay in 2030.
std::string IssueCardRequest(int n);

// Raises this process's open-file limit to its hard limit (many idle connections).
void RaiseFileLimit();

}  // namespace bench

/*
 * Client side of the benchmarks: opens loopback connections, sends one NUL-terminated request on
 * each and collects the reply until the server closes. Socket owns the descriptor, so every early
 * return in PmsCall closes the connection. Failures come back as an invalid Socket or an empty
 * optional, not as exceptions.
 */
#include "bench/PmsClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/WriteAll.h"

namespace bench {

Socket::~Socket() {
    if (fd_ >= 0) close(fd_);
}

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) close(fd_);
        fd_ = other.fd_;
        // The source gives up the descriptor, so only one Socket ever closes it.
        other.fd_ = -1;
    }
    return *this;
}

Socket ConnectLoopback(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Socket();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return Socket();
    }
    int one = 1;
    // Turns off Nagle's algorithm, so small requests are not held back and added to the measured
    // times.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return Socket(fd);
}

std::optional<std::string> PmsCall(uint16_t port, std::string_view text, std::chrono::milliseconds timeout) {
    Socket s = ConnectLoopback(port);
    if (!s.valid()) return std::nullopt;
    std::string bytes(text);
    bytes.push_back('\0');
    if (platform::WriteAll(s.fd(), bytes, platform::WriteTarget::Socket) < bytes.size()) return std::nullopt;
    std::string reply;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[4096];
    for (;;) {
        // The remaining time is worked out anew for each wait, so a reply that trickles in cannot
        // stretch the total beyond the timeout.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{s.fd(), POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0) return std::nullopt;
        if (r == 0) continue;
        ssize_t n = recv(s.fd(), buffer, sizeof buffer, 0);
        if (n < 0) return std::nullopt;
        // The server's close is what ends a reply. Closing without sending anything gives an empty
        // string, not nullopt.
        if (n == 0) break;
        reply.append(buffer, static_cast<size_t>(n));
    }
    return reply;
}

void RaiseFileLimit() {
    rlimit limit{};
    // An unprivileged process may raise its soft limit up to the hard limit but no further.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// For n = 7 the RequestID is 7 and the RegisterId R7; everything else is the same for every n.
std::string IssueCardRequest(int n) {
    return "<DoorRequest type=\"IssueCard\"><RequestID>" + std::to_string(n) + "</RequestID><RegisterId>R" +
           std::to_string(n) +
           "</RegisterId><BuildingCode>1</BuildingCode><FloorCode>01</FloorCode><RoomNo>101001</RoomNo>"
           "<GuestName>Bench Guest</GuestName><CheckInDate>2030-01-01</CheckInDate><CheckInTime>14:00:00"
           "</CheckInTime><CheckOutDate>2030-01-03</CheckOutDate><CheckOutTime>12:00:00</CheckOutTime>"
           "<IsCopy>0</IsCopy></DoorRequest>";
}

}  // namespace bench

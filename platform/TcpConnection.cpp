#include "platform/TcpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/Errors.h"
#include "platform/Tls.h"
#include "platform/WriteAll.h"

// The connection side of the TCP server: reading one request up to its NUL, writing the reply,
// and the states the accept thread asks about.
namespace platform {

TcpConnection::TcpConnection(int fd, uint32_t peerAddress) : fd_(fd), peer_(peerAddress) {}

TcpConnection::~TcpConnection() {
    if (fd_ < 0) return;
    if (tls_ && handshaken_) tls_->Close();
    tls_.reset();
    // Send FIN after the reply, and discard what the peer sent beyond its request: closing
    // with unread bytes would reset the connection and could cost the peer our reply.
    ::shutdown(fd_, SHUT_WR);
    // Bounded, so a peer that keeps sending cannot hold the thread here.
    char discard[4096];
    for (int i = 0; i < 16 && ::recv(fd_, discard, sizeof discard, MSG_DONTWAIT) > 0; ++i) {
    }
    ::close(fd_);
}

std::string IPv4Text(uint32_t address) {
    in_addr network{};
    network.s_addr = htonl(address);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &network, text, sizeof text);
    return text;
}

std::string TcpConnection::PeerAddressText() const {
    return IPv4Text(peer_);
}

std::optional<std::string> TcpConnection::ReadRequest(std::size_t maxLength,
                                                      std::chrono::milliseconds timeout) {
    const bool bounded = timeout > std::chrono::milliseconds::zero();
    // From the connection's start, not from each byte: a peer that trickles its request holds
    // its connection no longer than one that sends nothing.
    const auto deadline = acceptedAt_ + timeout;
    // Bytes read earlier may already hold the terminator.
    std::size_t scanned = 0;
    for (;;) {
        auto nul = pending_.find('\0', scanned);
        if (nul != std::string::npos) {
            if (nul > maxLength) throw MaxLineLengthError();
            std::string request = pending_.substr(0, nul);
            pending_.erase(0, nul + 1);
            return request;
        }
        if (pending_.size() > maxLength) throw MaxLineLengthError();
        scanned = pending_.size();

        if (tls_) {
            const std::optional<TlsSession::Clock::time_point> until =
                bounded ? std::optional<TlsSession::Clock::time_point>(deadline) : std::nullopt;
            if (!handshaken_) {
                const TlsSession::Result shaken = tls_->Handshake(until);
                if (shaken == TlsSession::Result::TimedOut) throw ReadTimeoutError();
                if (shaken != TlsSession::Result::Ok) throw TlsHandshakeError(tls_->Error());
                handshaken_ = true;
                peerName_ = tls_->PeerName();
            }
            std::string bytes;
            const TlsSession::Result read = tls_->Read(bytes, until);
            if (read == TlsSession::Result::TimedOut) throw ReadTimeoutError();
            if (read != TlsSession::Result::Ok) {
                pending_.clear();
                return std::nullopt;
            }
            received_.store(true);
            pending_ += bytes;
            continue;
        }
        if (bounded) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) throw ReadTimeoutError();
            pollfd readable{fd_, POLLIN, 0};
            const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready == 0) throw ReadTimeoutError();
        }
        char buffer[8192];
        ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) received_.store(true);
        if (n <= 0) {
            pending_.clear();  // the peer left before the terminator: the partial request is dropped
            return std::nullopt;
        }
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
}

void TcpConnection::UseTls(std::unique_ptr<TlsSession> session) {
    tls_ = std::move(session);
}

bool TcpConnection::Write(std::string_view bytes) {
    if (tls_) {
        // The socket is non-blocking under TLS: a peer that stops reading gets this long.
        return handshaken_ && tls_->Write(bytes, TlsSession::Clock::now() + std::chrono::seconds(30)) ==
                                  TlsSession::Result::Ok;
    }
    return WriteAll(fd_, bytes, WriteTarget::Socket) == bytes.size();
}

bool TcpConnection::PeerGone() const {
    pollfd state{fd_, POLLRDHUP, 0};
    if (::poll(&state, 1, 0) <= 0) return false;
    // Once this side stopped reading (the server stops), its own shutdown reads like the peer's
    // close; only a reset still tells.
    const short gone = stoppedReading_.load() ? (POLLHUP | POLLERR) : (POLLRDHUP | POLLHUP | POLLERR);
    return (state.revents & gone) != 0;
}

bool TcpConnection::SentNothing() const {
    if (received_.load()) return false;
    // Bytes already in the socket buffer count, read or not.
    char byte;
    return ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

void TcpConnection::Shutdown() {
    ::shutdown(fd_, SHUT_RDWR);
}

void TcpConnection::StopReading() {
    stoppedReading_ = true;
    ::shutdown(fd_, SHUT_RD);
}

}  // namespace platform

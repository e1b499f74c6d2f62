// The key-card link's connections: connecting to the PMS, listening for it, the TLS handshake
// and reads.
#include "fias/FiasLink.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>

#include "encoder/EncoderPool.h"
#include "platform/TcpServer.h"
#include "platform/Text.h"
#include "platform/WriteAll.h"
#include "shell/LogFileUnit.h"
#include "shell/SysOptionUnit.h"

namespace fias {

namespace {

constexpr int kConnectTimeoutMs = 10000;
// A write to a PMS that stopped reading gives up after this long (and the link is made again).
constexpr int kSendTimeoutSeconds = 3;
// A TLS handshake of the link, from its first byte to its last.
constexpr auto kTlsHandshakeTime = std::chrono::seconds(10);
// How long a read waits for the rest of a TLS record the socket has begun to bring.
constexpr auto kTlsRecordWait = std::chrono::milliseconds(50);

// A socket, closed at the end of its scope unless released.
class SocketHolder {
public:
    explicit SocketHolder(int fd) : fd_(fd) {}
    ~SocketHolder() {
        if (fd_ >= 0) ::close(fd_);
    }
    SocketHolder(const SocketHolder&) = delete;
    SocketHolder& operator=(const SocketHolder&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// A link socket: reads poll; writes block, but never longer than the send time-out; a peer
// that vanished is noticed by keepalive within about a minute and a half, not two hours.
void SetUpLinkSocket(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    timeval sendTimeout{kSendTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    const int idle = 60, interval = 10, count = 3;
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace

int Link::Connect() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(config_.port);
    if (getaddrinfo(config_.host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) return -1;
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, freeaddrinfo);

    for (addrinfo* a = addresses.get(); a != nullptr; a = a->ai_next) {
        SocketHolder socket(
            ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
        if (socket.get() < 0) continue;
        if (::connect(socket.get(), a->ai_addr, a->ai_addrlen) != 0) {
            if (errno != EINPROGRESS) continue;
            // Waits in short steps, so a stop does not wait for the connect.
            bool connected = false;
            for (int waited = 0; waited < kConnectTimeoutMs && !Stopping(); waited += kPollMs) {
                pollfd p{socket.get(), POLLOUT, 0};
                const int ready = ::poll(&p, 1, kPollMs);
                if (ready < 0 && errno != EINTR) break;
                if (ready > 0) {
                    int error = 0;
                    socklen_t length = sizeof error;
                    connected =
                        ::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
                    break;
                }
            }
            if (!connected) continue;
        }
        SetUpLinkSocket(socket.get());
        return socket.release();
    }
    return -1;
}

bool Link::OpenListener() {
    if (listener_ >= 0) return true;
    SocketHolder socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socket.get() < 0) return false;
    const int on = 1;
    ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(config_.port);
    if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket.get(), 4) != 0) {
        return false;
    }
    listener_ = socket.release();
    Report("FIAS 在端口 " + std::to_string(config_.port) + " 等待 PMS 连接");
    return true;
}

void Link::CloseListener() {
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
}

int Link::TakeConnection() {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    const int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
    if (fd < 0) return -1;
    const uint32_t peer = address.sin_family == AF_INET ? ntohl(address.sin_addr.s_addr) : 0;
    if (!IsPeerAllowed(config_.allowedPeers, peer)) {
        refusals_.Refused(peer, RefusalLog::Clock::now());
        ::close(fd);
        return -1;
    }
    SetUpLinkSocket(fd);
    WriteLog("FIAS 接受来自 " + platform::IPv4Text(peer) + " 的连接");
    return fd;
}

int Link::AcceptPms() {
    bool reported = false;
    auto nextGateCheck = Clock::now() + kGateCheck;
    while (!Stopping()) {
        if (!OpenListener()) {
            if (!reported) Report("FIAS 无法在端口 " + std::to_string(config_.port) + " 监听，稍后重试");
            reported = true;
            if (!Pause(std::max(1, config_.reconnectSeconds))) return -1;
            continue;
        }
        pollfd p{listener_, POLLIN, 0};
        const int ready = ::poll(&p, 1, kPollMs);
        refusals_.Tick(RefusalLog::Clock::now());
        if (ready > 0) {
            const int fd = TakeConnection();
            if (fd >= 0) return fd;
        }
        if (gate_ && Clock::now() >= nextGateCheck) {
            nextGateCheck = Clock::now() + kGateCheck;
            if (!gate_->StillHeld()) {
                gateHeld_ = false;
                Report("FIAS 链路锁已失去，停止监听");
                CloseListener();
                return -1;
            }
        }
    }
    return -1;
}

bool Link::BeginTls(int fd, std::unique_ptr<platform::TlsSession>& session) {
    session.reset();
    if (!config_.tls) return true;
    const bool server = config_.role == Role::Server;
    try {
        // Made for each connection, so certificates replaced on disk serve the next one.
        auto context = server ? platform::TlsContext::Server(config_.tlsFiles)
                              : platform::TlsContext::Client(config_.tlsFiles);
        auto tls = std::make_unique<platform::TlsSession>(context, fd, server, server ? "" : config_.host);
        const auto result = tls->Handshake(Clock::now() + kTlsHandshakeTime);
        if (result != platform::TlsSession::Result::Ok) {
            Report("FIAS TLS 握手失败: " +
                   (result == platform::TlsSession::Result::TimedOut ? std::string("超时") : tls->Error()));
            return false;
        }
        WriteLog("FIAS TLS 已建立，对方证书: " +
                 (tls->PeerName().empty() ? std::string("无") : tls->PeerName()));
        session = std::move(tls);
        return true;
    } catch (const platform::TlsError& e) {
        Report(std::string("FIAS TLS 无法使用: ") + e.what());
        return false;
    }
}

bool Link::Receive(int fd, std::string& bytes) {
    bytes.clear();
    std::unique_lock lock(sendMutex_);
    if (!tls_) {
        lock.unlock();
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) bytes.assign(buffer, static_cast<std::size_t>(n));
        return n > 0 || (n < 0 && (errno == EINTR || errno == EAGAIN));
    }
    // The socket said readable: a record may be on its way. What the session holds decrypted
    // is taken at once, without waiting again. Sends wait meanwhile: one thread at a time.
    auto deadline = Clock::now() + kTlsRecordWait;
    for (;;) {
        std::string chunk;
        const auto result = tls_->Read(chunk, deadline);
        if (result == platform::TlsSession::Result::Ok) {
            bytes += chunk;
            deadline = Clock::now();
            continue;
        }
        if (result == platform::TlsSession::Result::TimedOut) return true;
        if (result == platform::TlsSession::Result::Failed) WriteLog("FIAS TLS 读取失败: " + tls_->Error());
        return !bytes.empty();
    }
}

}  // namespace fias

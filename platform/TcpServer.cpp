#include "platform/TcpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <vector>

#include "platform/Errors.h"
#include "platform/TcpServerWorker.h"
#include "platform/Tls.h"

namespace platform {

namespace {

constexpr auto kStopPollInterval = std::chrono::milliseconds(250);
constexpr auto kStopTimeout = std::chrono::milliseconds(5000);
constexpr auto kTickInterval = std::chrono::milliseconds(1000);
// Out of descriptors or memory: finished connections need a moment to give theirs back.
constexpr int kRetryPauseMs = 100;
constexpr auto kFailureReportInterval = std::chrono::minutes(1);

// Errors of one incoming connection (Linux hands pending network errors to accept): that
// connection is gone, the listener is fine.
bool IsConnectionError(int error) {
    switch (error) {
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
        case EPERM:  // a firewall rule refused it
            return true;
        default:
            return false;
    }
}

}  // namespace

TcpServer::TcpServer(Handler handler, std::shared_ptr<AcceptPolicy> policy)
    : handler_(std::move(handler)), policy_(std::move(policy)) {
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

TcpServer::~TcpServer() {
    try {
        Stop();
    } catch (...) {
        // Threads that outlived the wait are joined below.
    }
    JoinConnectionThreads();
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

void TcpServer::Start(uint16_t port, int backlog) {
    if (active_) return;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw BindError();
    // A restart binds at once despite connections in TIME_WAIT; a second live listener on the
    // same port still fails, since no socket sets SO_REUSEPORT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, backlog) != 0) {
        ::close(fd);
        throw BindError();
    }
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    listenFd_ = fd;
    stopping_ = false;
    try {
        acceptThread_ = std::thread([this] { AcceptLoop(); });
    } catch (...) {
        ::close(listenFd_);
        listenFd_ = -1;
        throw;
    }
    active_ = true;
}

void TcpServer::Wake() {
    if (wakeFd_ < 0) return;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

void TcpServer::WaitForWake(int milliseconds) {
    pollfd wake{wakeFd_, POLLIN, 0};  // a negative descriptor is ignored: a plain sleep
    if (::poll(&wake, 1, milliseconds) > 0) {
        uint64_t count = 0;
        [[maybe_unused]] ssize_t n = ::read(wakeFd_, &count, sizeof count);
    }
}

// What the accept thread carries from one turn of its loop to the next.
struct TcpServer::AcceptState {
    using Clock = std::chrono::steady_clock;
    struct Report {
        Clock::time_point when;
        int error;
        std::string what;
    };
    // Inside a run of failures: only its first is reported.
    bool failing = false;
    std::optional<Report> lastReport;
    Clock::time_point nextTick = Clock::now() + kTickInterval;
    // Finished connection threads are to be joined at the next turn.
    bool reapDue = false;
};

// Runs until the server stops, whatever accept or the policy do: a failure is reported when a
// run of failures begins and retried after a pause, so the process never sits without a listener.
void TcpServer::AcceptLoop() {
    AcceptState state;
    while (!stopping_.load()) {
        try {
            AcceptTurn(state);
        } catch (const std::bad_alloc&) {
            AcceptFailed(state, ENOMEM, "");
        } catch (const std::exception& e) {
            AcceptFailed(state, 0, e.what());
        } catch (...) {
            AcceptFailed(state, 0, "");
        }
    }
    if (policy_) {
        try {
            policy_->Stopped();
        } catch (...) {
        }
    }
}

void TcpServer::AcceptTurn(AcceptState& state) {
    if (state.reapDue) {
        state.reapDue = false;
        ReapFinished();
    }
    const auto now = AcceptState::Clock::now();
    if (now >= state.nextTick) {
        state.nextTick = now + kTickInterval;
        state.reapDue = true;  // also covers a server that could not make its wake descriptor
        if (policy_) policy_->Tick();
        return;
    }
    if (WaitForConnection(state, std::chrono::ceil<std::chrono::milliseconds>(state.nextTick - now)))
        AcceptOne(state);
}

bool TcpServer::WaitForConnection(AcceptState& state, std::chrono::milliseconds wait) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(wait.count()));
    if (ready < 0) {
        if (errno != EINTR) AcceptFailed(state, errno, "");
        return false;
    }
    if (fds[1].revents & POLLIN) {
        uint64_t count = 0;
        [[maybe_unused]] ssize_t n = ::read(wakeFd_, &count, sizeof count);
        state.reapDue = true;
    }
    return !stopping_.load() && fds[0].revents != 0;
}

void TcpServer::AcceptOne(AcceptState& state) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (!IsConnectionError(error)) AcceptFailed(state, error, "");
        return;
    }
    state.failing = false;
    std::unique_ptr<TcpConnection> connection;
    try {
        connection = std::make_unique<TcpConnection>(fd, ntohl(peer.sin_addr.s_addr));
    } catch (...) {
        ::close(fd);
        throw;
    }
    if (tlsContext_) connection->UseTls(std::make_unique<TlsSession>(tlsContext_(), fd, true));
    if (!Admit(*connection)) {
        connection->Shutdown();
        return;  // closed here, on this thread
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    StartWorker(std::move(connection));
}

bool TcpServer::Admit(const TcpConnection& connection) {
    if (!policy_) return true;
    const uint32_t peer = connection.PeerAddress();
    if (!policy_->Admit(peer)) return false;
    // One address cannot take every connection: at its limit its own silent ones make room.
    if (const std::size_t perPeer = policy_->MaxConnectionsPerPeer();
        perPeer > 0 && ConnectionsFrom(peer) >= perPeer) {
        std::optional<uint32_t> closed;
        const bool room = MakeRoom(closed, peer);
        policy_->OverPeerLimit(peer, room);
        if (!room) return false;
    }
    const std::size_t most = policy_->MaxConnections();
    if (most == 0 || open_.load() < most) return true;
    std::optional<uint32_t> closed;
    if (!MakeRoom(closed)) {
        policy_->OverCapacity(connection.PeerAddress());
        return false;
    }
    if (closed) policy_->ClosedIdle(*closed);
    return true;
}

// Called from the loop's catch handlers too, so nothing in it may throw out of it.
void TcpServer::AcceptFailed(AcceptState& state, int error, const char* what) noexcept {
    if (stopping_.load()) return;
    try {
        const auto now = AcceptState::Clock::now();
        const bool repeated = state.lastReport && state.lastReport->error == error &&
                              state.lastReport->what == what &&
                              now - state.lastReport->when < kFailureReportInterval;
        if (!state.failing && !repeated) {
            state.lastReport = AcceptState::Report{now, error, what};
            if (policy_) policy_->AcceptFailed(error, what);
        }
    } catch (...) {
        // Not even the report could be made: the retry below still happens.
    }
    state.failing = true;
    state.reapDue = true;
    WaitForWake(kRetryPauseMs);
}

std::size_t RaiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? static_cast<std::size_t>(-1)
                                           : static_cast<std::size_t>(limit.rlim_cur);
}

void TcpServer::UseTls(std::function<std::shared_ptr<TlsContext>()> context) {
    tlsContext_ = std::move(context);
}

void TcpServer::Stop() {
    if (!active_) return;
    stopping_ = true;
    Wake();
    ::shutdown(listenFd_, SHUT_RDWR);
    if (acceptThread_.joinable()) acceptThread_.join();
    ::close(listenFd_);
    listenFd_ = -1;
    active_ = false;

    StopConnectionThreads();

    const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
    for (;;) {
        ReapFinished();
        {
            std::lock_guard lock(workersMutex_);
            if (workers_.empty()) return;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        // Polls every 250 ms; a thread that finishes meanwhile cuts the wait short.
        WaitForWake(static_cast<int>(kStopPollInterval.count()));
    }
    throw TerminateTimeoutError();
}

}  // namespace platform

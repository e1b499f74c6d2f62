#include "platform/TcpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <new>
#include <vector>

#include "platform/Errors.h"
#include "platform/Tls.h"
#include "platform/WriteAll.h"

namespace platform {

namespace {

// Connection threads only parse a request and drive the encoder: a small stack keeps
// thousands of idle connections cheap. Sanitizer builds need far more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kConnectionStackSize = 4 * 1024 * 1024;
#else
constexpr std::size_t kConnectionStackSize = 256 * 1024;
#endif

constexpr auto kStopPollInterval = std::chrono::milliseconds(250);
constexpr auto kStopTimeout = std::chrono::milliseconds(5000);
constexpr auto kTickInterval = std::chrono::milliseconds(1000);
// Out of descriptors or memory: finished connections need a moment to give theirs back.
constexpr int kRetryPauseMs = 100;
constexpr auto kFailureReportInterval = std::chrono::minutes(1);
// How long a connection thread waits for the next connection before it ends.
constexpr auto kIdleLinger = std::chrono::seconds(2);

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

// ---- TcpConnection ----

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
    const auto deadline = std::chrono::steady_clock::now() + timeout;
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

// ---- TcpServer ----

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

    static void* Run(void* arg) {
        auto* self = static_cast<Worker*>(arg);
        try {
            self->server->Serve(*self);
        } catch (...) {
            // Only a failing lock could get here; the thread ends and is joined.
        }
        self->done.store(true, std::memory_order_release);
        // The accept thread joins this thread now; the server outlives every join.
        self->server->Wake();
        return nullptr;
    }
};

void TcpServer::Serve(Worker& worker) {
    std::unique_lock lock(worker.mutex);
    for (;;) {
        if (worker.connection) {
            TcpConnection& connection = *worker.connection;
            lock.unlock();
            try {
                handler_(connection);
            } catch (...) {
                // An error that escapes the handler ends the connection without a reply.
            }
            lock.lock();
            try {
                worker.connection.reset();
            } catch (...) {
            }
            open_.fetch_sub(1);
            if (worker.quit) return;
            lock.unlock();
            {
                std::lock_guard workers(workersMutex_);
                if (stopping_.load()) return;
                idle_.push_back(&worker);
            }
            lock.lock();
            continue;
        }
        if (worker.quit) return;
        if (worker.work.wait_for(lock, kIdleLinger, [&] { return worker.connection || worker.quit; }))
            continue;
        // Nothing to do for a while: leave, unless the accept thread has just picked this thread
        // (it is then no longer idle, and its connection is on the way).
        lock.unlock();
        bool picked = true;
        {
            std::lock_guard workers(workersMutex_);
            auto it = std::find(idle_.begin(), idle_.end(), &worker);
            if (it != idle_.end()) {
                idle_.erase(it);
                picked = false;
            }
        }
        lock.lock();
        if (!picked) return;
    }
}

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
    {
        std::lock_guard lock(workersMutex_);
        for (auto& worker : workers_) pthread_join(worker->thread, nullptr);
        workers_.clear();
    }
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

// Runs until the server stops, whatever accept or the policy do: a failure is reported when a
// run of failures begins and retried after a pause, so the process never sits without a listener.
void TcpServer::AcceptLoop() {
    using Clock = std::chrono::steady_clock;
    bool failing = false;
    struct Report {
        Clock::time_point when;
        int error;
        std::string what;
    };
    std::optional<Report> lastReport;
    auto nextTick = Clock::now() + kTickInterval;
    bool reapDue = false;

    // Called from handlers too, so nothing in it may throw out of it.
    const auto failed = [&](int error, const char* what) noexcept {
        if (stopping_.load()) return;
        try {
            const auto now = Clock::now();
            const bool repeated = lastReport && lastReport->error == error && lastReport->what == what &&
                                  now - lastReport->when < kFailureReportInterval;
            if (!failing && !repeated) {
                lastReport = Report{now, error, what};
                if (policy_) policy_->AcceptFailed(error, what);
            }
        } catch (...) {
            // Not even the report could be made: the retry below still happens.
        }
        failing = true;
        reapDue = true;
        WaitForWake(kRetryPauseMs);
    };

    while (!stopping_.load()) {
        try {
            if (reapDue) {
                reapDue = false;
                ReapFinished();
            }
            auto now = Clock::now();
            if (now >= nextTick) {
                nextTick = now + kTickInterval;
                reapDue = true;  // also covers a server that could not make its wake descriptor
                if (policy_) policy_->Tick();
                continue;
            }
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(nextTick - now);
            pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
            const int ready = ::poll(fds, 2, static_cast<int>(wait.count()));
            if (ready < 0) {
                if (errno != EINTR) failed(errno, "");
                continue;
            }
            if (fds[1].revents & POLLIN) {
                uint64_t count = 0;
                [[maybe_unused]] ssize_t n = ::read(wakeFd_, &count, sizeof count);
                reapDue = true;
            }
            if (stopping_.load()) break;
            if (fds[0].revents == 0) continue;

            sockaddr_in peer{};
            socklen_t length = sizeof peer;
            const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
            if (fd < 0) {
                const int error = errno;
                if (!IsConnectionError(error)) failed(error, "");
                continue;
            }
            failing = false;
            std::unique_ptr<TcpConnection> connection;
            try {
                connection = std::make_unique<TcpConnection>(fd, ntohl(peer.sin_addr.s_addr));
            } catch (...) {
                ::close(fd);
                throw;
            }
            if (tlsContext_) connection->UseTls(std::make_unique<TlsSession>(tlsContext_(), fd, true));
            if (policy_ && !policy_->Admit(connection->PeerAddress())) {
                connection->Shutdown();
                continue;  // closed here, on this thread
            }
            if (policy_) {
                const std::size_t most = policy_->MaxConnections();
                if (most > 0 && open_.load() >= most) {
                    std::optional<uint32_t> closed;
                    if (MakeRoom(closed)) {
                        if (closed) policy_->ClosedIdle(*closed);
                    } else {
                        policy_->OverCapacity(connection->PeerAddress());
                        connection->Shutdown();
                        continue;
                    }
                }
            }
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            StartWorker(std::move(connection));
        } catch (const std::bad_alloc&) {
            failed(ENOMEM, "");
        } catch (const std::exception& e) {
            failed(0, e.what());
        } catch (...) {
            failed(0, "");
        }
    }
    if (policy_) {
        try {
            policy_->Stopped();
        } catch (...) {
        }
    }
}

void TcpServer::UseTls(std::function<std::shared_ptr<TlsContext>()> context) {
    tlsContext_ = std::move(context);
}

void TcpServer::StartWorker(std::unique_ptr<TcpConnection> connection) {
    open_.fetch_add(1);
    Worker* idle = nullptr;
    {
        std::lock_guard lock(workersMutex_);
        if (!idle_.empty()) {
            // The thread that finished last: its stack is still warm.
            idle = idle_.back();
            idle_.pop_back();
        }
    }
    if (idle != nullptr) {
        {
            std::lock_guard lock(idle->mutex);
            idle->connection = std::move(connection);
        }
        idle->work.notify_one();
        return;
    }

    auto worker = std::make_unique<Worker>();
    worker->server = this;
    worker->connection = std::move(connection);
    Worker* raw = worker.get();
    {
        std::lock_guard lock(workersMutex_);
        workers_.push_back(std::move(worker));
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kConnectionStackSize);
    int rc = pthread_create(&raw->thread, &attr, &Worker::Run, raw);
    if (rc != 0) {
        // Finished threads may still hold the memory a new one needs.
        ReapFinished();
        rc = pthread_create(&raw->thread, &attr, &Worker::Run, raw);
    }
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // No thread for it: the connection is closed without a reply.
        open_.fetch_sub(1);
        std::lock_guard lock(workersMutex_);
        workers_.remove_if([raw](const std::unique_ptr<Worker>& w) { return w.get() == raw; });
    }
}

bool TcpServer::MakeRoom(std::optional<uint32_t>& closedPeer) {
    std::lock_guard lock(workersMutex_);
    Worker* oldest = nullptr;
    std::chrono::steady_clock::time_point oldestAt{};
    for (auto& worker : workers_) {
        std::lock_guard workerLock(worker->mutex);
        const TcpConnection* connection = worker->connection.get();
        if (connection == nullptr || connection->closedForRoom_ || !connection->SentNothing()) continue;
        if (oldest == nullptr || connection->AcceptedAt() < oldestAt) {
            oldest = worker.get();
            oldestAt = connection->AcceptedAt();
        }
    }
    if (oldest == nullptr) return false;
    std::lock_guard workerLock(oldest->mutex);
    // Its thread may have finished the connection meanwhile; that made room as well.
    TcpConnection* connection = oldest->connection.get();
    if (connection == nullptr) return true;
    connection->closedForRoom_ = true;
    // The thread's blocked read returns as if the peer had closed, and the connection ends.
    connection->Shutdown();
    closedPeer = connection->PeerAddress();
    return true;
}

std::size_t TcpServer::ConnectionThreads() const {
    std::lock_guard lock(workersMutex_);
    return workers_.size();
}

void TcpServer::ReapFinished() {
    std::vector<std::unique_ptr<Worker>> finished;
    {
        std::lock_guard lock(workersMutex_);
        for (auto it = workers_.begin(); it != workers_.end();) {
            if ((*it)->done.load(std::memory_order_acquire)) {
                finished.push_back(std::move(*it));
                it = workers_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // `done` is set as the thread's last step, so these joins return at once.
    for (auto& worker : finished) pthread_join(worker->thread, nullptr);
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

    {
        std::lock_guard lock(workersMutex_);
        idle_.clear();
        for (auto& worker : workers_) {
            {
                std::lock_guard workerLock(worker->mutex);
                worker->quit = true;
                if (worker->connection) worker->connection->StopReading();
            }
            worker->work.notify_one();
        }
    }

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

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

// Counts for one address of the host, not for the whole connect: three addresses that stay silent
// can take up to 30 seconds.
constexpr int kConnectTimeoutMs = 10000;
// A write to a PMS that stopped reading gives up after this long (and the link is made again).
constexpr int kSendTimeoutSeconds = 3;
// A TLS handshake of the link, from its first byte to its last.
constexpr auto kTlsHandshakeTime = std::chrono::seconds(10);
// How long a read waits for the rest of a TLS record the socket has begun to bring.
constexpr auto kTlsRecordWait = std::chrono::milliseconds(50);
// How long the link start may take to go out to a newcomer.
constexpr auto kNewcomerWriteTime = std::chrono::seconds(2);

Record Stamped(const char* id) {
    Record record(id);
    return Stamp(record, platform::Now());
}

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
    // Connect and TakeConnection create their sockets non-blocking. The flag has to go here, since
    // SO_SNDTIMEO limits only calls that block.
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    timeval sendTimeout{kSendTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    // 60 seconds of silence, then 3 probes 10 seconds apart: 60 + 3 * 10 = 90 seconds until a
    // vanished peer ends the connection.
    const int idle = 60, interval = 10, count = 3;
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace

// Tries the host's addresses in the order getaddrinfo gives them and returns the first that
// connects, already set up as a link socket and owned by the caller. A failed name lookup gives
// -1, and so does a list in which no address connects.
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
            // An interrupted poll counts as a whole step. On a stop the loop ends with `connected`
            // false, and the remaining addresses get no wait either.
            for (int waited = 0; waited < kConnectTimeoutMs && !Stopping(); waited += kPollMs) {
                pollfd p{socket.get(), POLLOUT, 0};
                const int ready = ::poll(&p, 1, kPollMs);
                if (ready < 0 && errno != EINTR) break;
                if (ready > 0) {
                    // A refused connection makes poll return too, so readiness shows only that the
                    // attempt is over; SO_ERROR tells whether it succeeded.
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

// The client's counterpart of AcceptPms, handing back the connection in the same Newcomer form, or
// null. The Newcomer takes the descriptor before BeginTls runs, so a failed handshake closes it
// through the destructor.
std::unique_ptr<Link::Newcomer> Link::ConnectPms() {
    const int fd = Connect();
    if (fd < 0) return nullptr;
    auto connection = std::make_unique<Newcomer>();
    connection->fd = fd;
    if (!BeginTls(fd, connection->tls)) return nullptr;
    connection->handshaken = true;
    return connection;
}

// Can be called again at will: an open listener is kept, and a failure leaves listener_ at -1, so
// the next call starts afresh. AcceptPms relies on this by calling it in every round.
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

// Connections still waiting to identify themselves go with the listener. The -1 makes OpenListener
// create a new socket next time.
void Link::CloseListener() {
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
    CloseNewcomers();
}

Link::Newcomer::Newcomer() : framer(kNewcomerBytes) {}

// The session was built on this descriptor, so it goes before the descriptor is closed. Dropping a
// Newcomer is what closes a refused connection.
Link::Newcomer::~Newcomer() {
    tls.reset();
    if (fd >= 0) ::close(fd);
}

// A token bucket for each address: a new one starts with kAttemptBurst tokens, an attempt costs
// one, and kAttemptsPerSecond come back each second up to the burst. If the burst were 10 and the
// rate 2, ten quick attempts would pass, an eleventh would fail, and half a second later one more
// would pass.
bool Link::AttemptAllowed(uint32_t peer, Clock::time_point now) {
    // Addresses quiet long enough to have a full bucket again are forgotten.
    if (attempts_.size() > 256) {
        // A bucket idle that long would be full anyway, so forgetting it changes no decision. The
        // extra second makes up for the integer division rounding down: 10 / 3 gives 3, while a
        // full refill takes 3.33 seconds.
        std::erase_if(attempts_, [&](const auto& entry) {
            return now - entry.second.last > std::chrono::seconds(kAttemptBurst / kAttemptsPerSecond + 1);
        });
    }
    auto [it, added] = attempts_.try_emplace(peer, Attempts{static_cast<double>(kAttemptBurst), now});
    Attempts& attempts = it->second;
    if (!added) {
        const double seconds = std::chrono::duration<double>(now - attempts.last).count();
        attempts.tokens = std::min<double>(kAttemptBurst, attempts.tokens + seconds * kAttemptsPerSecond);
        attempts.last = now;
    }
    if (attempts.tokens < 1) return false;
    attempts.tokens -= 1;
    return true;
}

// Accepts at most one connection. The address and rate checks come before the eviction, so a peer
// they turn away cannot displace one already waiting. The early returns close the connection
// through the Newcomer's destructor.
void Link::TakeConnection() {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    const int fd =
        ::accept4(listener_, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    auto newcomer = std::make_unique<Newcomer>();
    newcomer->fd = fd;
    newcomer->peer = address.sin_family == AF_INET ? ntohl(address.sin_addr.s_addr) : 0;
    const auto now = Clock::now();
    newcomer->deadline = now + kNewcomerTime;
    if (!IsPeerAllowed(config_.allowedPeers, newcomer->peer)) {
        refusals_.Refused(newcomer->peer, RefusalLog::Clock::now());
        return;
    }
    if (!AttemptAllowed(newcomer->peer, now)) {
        attemptRefusals_.Refused(newcomer->peer, RefusalLog::Clock::now());
        return;
    }
    // Too many waiting to show who they are: the oldest of the same address goes, else the oldest.
    const auto sameAddress = [&](const std::unique_ptr<Newcomer>& waiting) {
        return waiting->peer == newcomer->peer;
    };
    if (static_cast<std::size_t>(std::count_if(newcomers_.begin(), newcomers_.end(), sameAddress)) >=
        kMaxNewcomersPerPeer) {
        // newcomers_ stays in order of arrival, since this method appends and TendNewcomers keeps
        // the order, so the first match is the oldest.
        const auto oldest = std::find_if(newcomers_.begin(), newcomers_.end(), sameAddress);
        RefuseNewcomer(std::move(*oldest), "等待确认身份的连接过多");
        newcomers_.erase(oldest);
    } else if (newcomers_.size() >= kMaxNewcomers) {
        RefuseNewcomer(std::move(newcomers_.front()), "等待确认身份的连接过多");
        newcomers_.erase(newcomers_.begin());
    }
    if (config_.tls) {
        try {
            // Made for each connection, so certificates replaced on disk serve the next one.
            newcomer->tls = std::make_unique<platform::TlsSession>(
                platform::TlsContext::Server(config_.tlsFiles), fd, true);
        } catch (const platform::TlsError& e) {
            RefuseNewcomer(std::move(newcomer), std::string("TLS 无法使用: ") + e.what());
            return;
        }
    } else {
        newcomer->handshaken = true;
    }
    newcomers_.push_back(std::move(newcomer));
    if (newcomers_.back()->handshaken) {
        std::string reason;
        // A TLS newcomer has to finish its handshake first. A plain one is ready now, and with
        // revents 0 this call sends the link start, if set, and reads nothing.
        if (!AdvanceNewcomer(*newcomers_.back(), 0, reason)) {
            RefuseNewcomer(std::move(newcomers_.back()), reason);
            newcomers_.pop_back();
        }
    }
}

// Appends the entries in the order of newcomers_. TendNewcomers finds the revents by position, so
// the list must not change between the two calls. During a handshake, the session's last step
// decides whether to wait for reading or writing.
void Link::PollNewcomers(std::vector<pollfd>& polled) const {
    for (const auto& newcomer : newcomers_) {
        polled.push_back({newcomer->fd, newcomer->handshaken ? short{POLLIN} : newcomer->wants, 0});
    }
}

// Moves one newcomer on without waiting for input: handshake, link start, then reading up to its
// first frame. False means refuse it, with `reason` set; true means keep it, and TendNewcomers
// sees from a non-empty `frames` that it has qualified.
bool Link::AdvanceNewcomer(Newcomer& newcomer, short revents, std::string& reason) {
    if (!newcomer.handshaken) {
        if (revents == 0) return true;
        const auto step = newcomer.tls->HandshakeStep();
        if (step == platform::TlsSession::Step::WantRead || step == platform::TlsSession::Step::WantWrite) {
            newcomer.wants = step == platform::TlsSession::Step::WantWrite ? POLLOUT : POLLIN;
            return true;
        }
        if (step != platform::TlsSession::Step::Done) {
            reason = "TLS 握手失败: " + newcomer.tls->Error();
            return false;
        }
        newcomer.handshaken = true;
        WriteLog("FIAS TLS 已建立，对方证书: " +
                 (newcomer.tls->PeerName().empty() ? std::string("无") : newcomer.tls->PeerName()));
        revents = POLLIN;  // what came with the handshake's last flight may wait in the session
    }
    if (config_.startLink && !newcomer.linkStartSent) {
        // A PMS that waits for the link to be begun shows who it is by its answer.
        newcomer.linkStartSent = true;
        std::string bytes = Frame(encoder_.FromUtf8(Stamped("LS").Text()));
        for (const Record& record : LinkStartAnswers(platform::Now(), config_.version))
            bytes += Frame(encoder_.FromUtf8(record.Text()));
        const bool sent = newcomer.tls ? newcomer.tls->Write(bytes, Clock::now() + kNewcomerWriteTime) ==
                                             platform::TlsSession::Result::Ok
                                       : platform::WriteAll(newcomer.fd, bytes,
                                                            platform::WriteTarget::Socket) == bytes.size();
        if (!sent) {
            reason = "无法发送链路开始";
            return false;
        }
    }
    if ((revents & (POLLIN | POLLHUP | POLLERR)) == 0) return true;
    std::string bytes;
    bool ended = false;
    if (newcomer.tls) {
        // Drained until the session has no more: data it already holds would not make the socket
        // readable again, and poll would miss it.
        for (;;) {
            const auto step = newcomer.tls->ReadStep(bytes);
            if (step == platform::TlsSession::Step::Done) continue;
            ended = step == platform::TlsSession::Step::Closed || step == platform::TlsSession::Step::Failed;
            break;
        }
    } else {
        char buffer[4096];
        const ssize_t n = ::recv(newcomer.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) bytes.assign(buffer, static_cast<std::size_t>(n));
        ended = n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN);
    }
    newcomer.received += bytes.size();
    for (std::string& frame : newcomer.framer.Feed(bytes)) newcomer.frames.push_back(std::move(frame));
    // Comes before the check of `ended`, so a peer that sends its link record and closes at once
    // still qualifies. Just the first frame is examined; others stay in `frames` behind it.
    if (!newcomer.frames.empty()) {
        std::string error;
        const std::optional<Record> first = ParseRecord(decoder_.ToUtf8(newcomer.frames.front()), error);
        if (!first || (first->Id() != "LS" && first->Id() != "LA" && first->Id() != "LD")) {
            reason = "第一条记录不是链路记录(LS/LA/LD)";
            return false;
        }
        return true;
    }
    if (ended) {
        reason = "未发送链路记录即断开";
        return false;
    }
    if (newcomer.received > kNewcomerBytes || newcomer.framer.Dropped() > 0) {
        reason = "未发送链路记录";
        return false;
    }
    return true;
}

// Advances each newcomer by one round and hands over at most one that has shown a link record.
// `first` is where their entries begin in `polled`. A second one that qualifies in the same round
// stays queued, unless its deadline has passed, and a later call can take it without new input,
// because its frames are already there.
std::unique_ptr<Link::Newcomer> Link::TendNewcomers(const std::vector<pollfd>& polled, std::size_t first) {
    const auto now = Clock::now();
    std::unique_ptr<Newcomer> qualified;
    std::vector<std::unique_ptr<Newcomer>> kept;
    for (std::size_t i = 0; i < newcomers_.size(); ++i) {
        std::unique_ptr<Newcomer>& newcomer = newcomers_[i];
        const short revents = first + i < polled.size() ? polled[first + i].revents : 0;
        std::string reason;
        if (!AdvanceNewcomer(*newcomer, revents, reason)) {
            RefuseNewcomer(std::move(newcomer), reason);
        } else if (!newcomer->frames.empty() && !qualified) {
            qualified = std::move(newcomer);
        } else if (now >= newcomer->deadline) {
            reason = std::to_string(kNewcomerTime.count()) + " 秒内未" +
                     (newcomer->handshaken ? "发送链路记录" : "完成 TLS 握手");
            RefuseNewcomer(std::move(newcomer), reason);
        } else {
            kept.push_back(std::move(newcomer));
        }
    }
    newcomers_ = std::move(kept);
    if (qualified) {
        SetUpLinkSocket(qualified->fd);
        // SetUpLinkSocket has just made the socket blocking. A TLS session goes back to
        // non-blocking, since its reads and writes are given deadlines, which a blocking call
        // could overrun.
        if (qualified->tls) ::fcntl(qualified->fd, F_SETFL, ::fcntl(qualified->fd, F_GETFL) | O_NONBLOCK);
        WriteLog("FIAS 接受来自 " + platform::IPv4Text(qualified->peer) + " 的连接");
    }
    return qualified;
}

void Link::RefuseNewcomer(std::unique_ptr<Newcomer> newcomer, const std::string& reason) {
    if (!newcomer) return;
    newcomerRefusals_.Refused(newcomer->peer, RefusalLog::Clock::now(), reason);
}

void Link::CloseNewcomers() {
    newcomers_.clear();
}

// The server's wait: returns a newcomer that has shown a link record, or null on a stop or when
// the gate is lost. When one is returned, the listener stays open and the other newcomers stay in
// newcomers_.
std::unique_ptr<Link::Newcomer> Link::AcceptPms() {
    bool reported = false;
    auto nextGateCheck = Clock::now() + kGateCheck;
    while (!Stopping()) {
        if (!OpenListener()) {
            if (!reported) Report("FIAS 无法在端口 " + std::to_string(config_.port) + " 监听，稍后重试");
            reported = true;
            if (!Pause(std::max(1, config_.reconnectSeconds))) return nullptr;
            continue;
        }
        // The listener takes index 0, hence the 1 passed to TendNewcomers.
        std::vector<pollfd> polled{{listener_, POLLIN, 0}};
        PollNewcomers(polled);
        const int ready = ::poll(polled.data(), polled.size(), kPollMs);
        refusals_.Tick(RefusalLog::Clock::now());
        newcomerRefusals_.Tick(RefusalLog::Clock::now());
        attemptRefusals_.Tick(RefusalLog::Clock::now());
        if (ready < 0) {
            // With zeros after a failed poll, TendNewcomers reads from no socket on stale flags
            // but still applies the deadlines.
            for (pollfd& p : polled) p.revents = 0;
        }
        if (std::unique_ptr<Newcomer> qualified = TendNewcomers(polled, 1)) return qualified;
        // Comes after TendNewcomers, because an accept can evict and append newcomers, and the
        // positions would no longer match `polled`.
        if (ready > 0 && (polled[0].revents & POLLIN) != 0) TakeConnection();
        // Asked at intervals of kGateCheck rather than in every round, since DatabaseGate goes to
        // the database for it. Losing the gate closes the port, so this desk takes no more PMS
        // connections.
        if (gate_ && Clock::now() >= nextGateCheck) {
            nextGateCheck = Clock::now() + kGateCheck;
            if (!gate_->StillHeld()) {
                gateHeld_ = false;
                Report("FIAS 链路锁已失去，停止监听");
                CloseListener();
                return nullptr;
            }
        }
    }
    return nullptr;
}

// True with an empty session means a plain connection. On false the session is empty too, and
// closing the descriptor is left to the caller. A TlsError ends here as a report.
bool Link::BeginTls(int fd, std::unique_ptr<platform::TlsSession>& session) {
    session.reset();
    if (!config_.tls) return true;
    try {
        // Made for each connection, so certificates replaced on disk serve the next one.
        auto tls = std::make_unique<platform::TlsSession>(platform::TlsContext::Client(config_.tlsFiles), fd,
                                                          false, config_.host);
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

// True means the connection goes on, even with `bytes` empty; false means it has ended. The mutex
// covers the look at tls_ as well as the session's use, but a plain read lets go of it first, so a
// slow send does not hold it up.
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
            // The 50 ms are for the first piece alone. From here on, a read that finds nothing
            // times out at once, so a record that came after 20 ms is returned then, not after 50.
            deadline = Clock::now();
            continue;
        }
        if (result == platform::TlsSession::Result::TimedOut) return true;
        if (result == platform::TlsSession::Result::Failed) WriteLog("FIAS TLS 读取失败: " + tls_->Error());
        // Bytes read before the end are still delivered, with true; the end is left for a later
        // call to report.
        return !bytes.empty();
    }
}

}  // namespace fias

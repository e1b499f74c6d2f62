#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace platform {

class TlsContext;
class TlsSession;

// The side of a connection a request handler sees: it may write its reply.
class Connection {
public:
    virtual ~Connection() = default;
    // Writes all bytes in one piece (one send, repeated only for a partial send).
    // Gives false when the peer is gone; never throws.
    virtual bool Write(std::string_view bytes) = 0;
    // The peer's IPv4 address in host byte order, when the connection has one.
    virtual std::optional<uint32_t> PeerIPv4() const { return std::nullopt; }
    // True once the peer has closed its side: it has given up and will read no reply.
    virtual bool PeerGone() const { return false; }
    // The name the peer proved with its certificate (TLS with client certificates); empty when none.
    virtual std::string PeerName() const { return ""; }
};

// A TLS handshake that failed: the peer is no client we talk to (no valid certificate, plain
// text on the TLS port). what() is the library's reason.
class TlsHandshakeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

constexpr std::size_t kMaxRequestLength = 16384;

// An IPv4 address in host byte order as dotted text.
std::string IPv4Text(uint32_t address);

// Raises the process's limit of open files to its hard limit; gives the limit in force after.
std::size_t RaiseOpenFileLimit();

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

    // Speaks TLS from now on through `session` (the server's end, over this socket): the
    // handshake runs at the first read, within that read's time-out.
    void UseTls(std::unique_ptr<TlsSession> session);
    bool IsTls() const { return tls_ != nullptr; }

    // Reads up to the first NUL and gives the bytes before it; waits as long as it takes, or,
    // when `timeout` is above zero, until `timeout` after the connection was accepted (then
    // throws ReadTimeoutError): the whole request, handshake included, must come within it.
    // Over TLS a failed handshake throws TlsHandshakeError.
    // Gives nullopt when the peer closes (or the server shuts the connection) first.
    // Throws MaxLineLengthError when more than maxLength bytes precede the NUL.
    std::optional<std::string> ReadRequest(
        std::size_t maxLength = kMaxRequestLength,
        std::chrono::milliseconds timeout = std::chrono::milliseconds::zero());

    bool Write(std::string_view bytes) override;
    std::optional<uint32_t> PeerIPv4() const override { return peer_; }
    bool PeerGone() const override;
    std::string PeerName() const override { return peerName_; }
    // Shuts the socket down both ways; a blocked read returns.
    void Shutdown();
    // Shuts the reading side down: a blocked read returns, a reply can still be written.
    void StopReading();

    // When the connection was accepted.
    std::chrono::steady_clock::time_point AcceptedAt() const { return acceptedAt_; }
    // True while the peer has sent no byte at all (nothing read, nothing waiting to be read).
    bool SentNothing() const;

private:
    friend class TcpServer;
    int fd_;
    uint32_t peer_;
    std::chrono::steady_clock::time_point acceptedAt_ = std::chrono::steady_clock::now();
    std::string pending_;
    std::unique_ptr<TlsSession> tls_;
    bool handshaken_ = false;
    std::string peerName_;
    std::atomic<bool> stoppedReading_{false};
    std::atomic<bool> received_{false};
    bool closedForRoom_ = false;  // under its worker's mutex
};

// What the accept thread asks of its owner. Every call comes from the accept thread alone, so an
// implementation needs no lock of its own for state that only these calls touch. Nothing may block
// for long: connections wait meanwhile.
class AcceptPolicy {
public:
    virtual ~AcceptPolicy() = default;
    // False: the peer (IPv4, host byte order) is closed at once without a reply and without a
    // thread of its own.
    virtual bool Admit(uint32_t peer) = 0;
    // About once a second while the server runs.
    virtual void Tick() {}
    // The accept thread's last call, once the server stops.
    virtual void Stopped() {}
    // An accept that failed for a reason the loop retries after a short pause: the errno value
    // (ENOMEM for an allocation failure), or 0 with the text of another exception. Called when a
    // run of failures begins; the same failure at most once a minute.
    virtual void AcceptFailed(int error, const std::string& what) {
        (void)error;
        (void)what;
    }
    // Connections served at once; 0 is no limit. Asked for each admitted peer.
    virtual std::size_t MaxConnections() { return 0; }
    // Connections served at once from one address; 0 is no limit. Asked for each admitted peer.
    virtual std::size_t MaxConnectionsPerPeer() { return 0; }
    // An admitted peer had MaxConnectionsPerPeer connections open: the oldest of them that had
    // sent nothing yet was closed (`closedIdle`), or, when each had begun its request, the
    // newcomer is closed at once without a reply.
    virtual void OverPeerLimit(uint32_t peer, bool closedIdle) {
        (void)peer;
        (void)closedIdle;
    }
    // An admitted peer found the server full and no connection could make room: it is closed at
    // once without a reply.
    virtual void OverCapacity(uint32_t peer) { (void)peer; }
    // The server was full: the oldest connection that had sent nothing yet, from `peer`, was
    // closed to make room for a new one.
    virtual void ClosedIdle(uint32_t peer) { (void)peer; }
};

// A listener on all local IPv4 addresses. Each connection is served on one thread for its whole
// life; with a connection limit, a full server makes room by closing the oldest connection that
// has sent nothing yet, and only when there is none turns the newcomer away; a thread that finished its
// connection takes the next one if it comes within a moment, else it ends. The accept thread joins each
// connection thread as soon as it ends; no thread is ever detached.
class TcpServer {
public:
    using Handler = std::function<void(TcpConnection&)>;

    // Without a policy every peer is served and accept failures are retried unreported.
    explicit TcpServer(Handler handler, std::shared_ptr<AcceptPolicy> policy = nullptr);
    // Stops the server; waits for every connection thread (no thread is ever detached).
    ~TcpServer();
    TcpServer(const TcpServer&) = delete;
    TcpServer& operator=(const TcpServer&) = delete;

    // Every connection accepted from now on speaks TLS with the context `context` gives at that
    // moment (so a reloaded certificate serves the next connection). Set before Start.
    void UseTls(std::function<std::shared_ptr<TlsContext>()> context);

    // Binds 0.0.0.0:port with the given backlog and starts accepting. Port 0 picks a free port.
    // Throws BindError when the port cannot be bound.
    void Start(uint16_t port, int backlog = 15);
    // Stops accepting, stops reading on every open connection (one that waits for its request
    // ends; one whose request is being served still writes its reply) and joins the threads,
    // polling every 250 ms for at most 5000 ms. Throws TerminateTimeoutError when threads
    // outlive that; they are then joined by the destructor.
    void Stop();
    bool Active() const { return active_; }
    // The bound port (useful after Start(0)).
    uint16_t Port() const { return port_; }
    // Connection threads not yet joined: serving ones, idle ones waiting for the next
    // connection, and finished ones for a moment.
    std::size_t ConnectionThreads() const;

private:
    struct Worker;
    struct AcceptState;
    void AcceptLoop();
    // One turn of the accept loop: joins finished threads when due, ticks the policy once a
    // second, else waits for a connection until the next tick and takes it.
    void AcceptTurn(AcceptState& state);
    // Waits at most `wait` for the listener or a wake; true when a connection is waiting and the
    // server is not stopping.
    bool WaitForConnection(AcceptState& state, std::chrono::milliseconds wait);
    // Accepts one connection and hands it to a thread, unless the policy turns it away (closed
    // at once, without a reply).
    void AcceptOne(AcceptState& state);
    // Whether the policy lets `connection` in, making room for it on a full server.
    bool Admit(const TcpConnection& connection);
    // A failure of the accept loop: reported to the policy when a run of failures begins (the
    // same failure at most once a minute), then a pause before the retry. Never throws.
    void AcceptFailed(AcceptState& state, int error, const char* what) noexcept;
    void StartWorker(std::unique_ptr<TcpConnection> connection);
    // Makes room for one more connection by closing the oldest one whose peer has sent nothing
    // yet (of `onlyFrom` alone, when given). False when every such connection has sent
    // something; `closedPeer` is set when a connection was closed (a connection that ended
    // meanwhile makes room too).
    bool MakeRoom(std::optional<uint32_t>& closedPeer, std::optional<uint32_t> onlyFrom = std::nullopt);
    // Connections open from `peer` now (not counting those closed to make room).
    std::size_t ConnectionsFrom(uint32_t peer) const;
    // A connection thread's life: its connections one after another, then its end.
    void Serve(Worker& worker);
    void ReapFinished();
    // Stops the connection threads: idle ones end, serving ones stop reading and end with
    // their connection.
    void StopConnectionThreads();
    // Joins every connection thread, however long it takes (the destructor's last wait).
    void JoinConnectionThreads();
    // Wakes the accept thread: a connection thread has finished, or the server stops.
    void Wake();
    // Sleeps on the accept thread for `milliseconds`, or until woken.
    void WaitForWake(int milliseconds);

    Handler handler_;
    std::shared_ptr<AcceptPolicy> policy_;
    std::function<std::shared_ptr<TlsContext>()> tlsContext_;
    std::atomic<bool> active_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> open_{0};
    int listenFd_ = -1;
    int wakeFd_ = -1;  // eventfd; -1 when none could be made (finished threads then go at the next tick)
    uint16_t port_ = 0;
    std::thread acceptThread_;
    mutable std::mutex workersMutex_;
    std::list<std::unique_ptr<Worker>> workers_;
    std::vector<Worker*> idle_;  // threads waiting for a connection, under workersMutex_
};

}  // namespace platform

#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "shell/MessageHandler.h"

namespace platform {
class TcpConnection;
class TcpServer;
class AcceptPolicy;
}  // namespace platform
class TSysOption;
class TlsOptions;
class MetricsRegistry;
class HandshakeRefusals;

// Builds the request handler for a kind; the program's handler factory, a fake in tests.
using MessageHandlerFactory = std::function<std::unique_ptr<MessageHandler>(int kind, IInfoMemo* memo)>;

// What a listener serves with: its kind, the system options (port, peers, limits), the handlers'
// factory and memo, the metrics registry (none: nothing is counted) and the [Tls] settings (none,
// or no port: no TLS listener). All outlive the listener.
struct ListenerSetup {
    int kind = 0;
    const TSysOption& options;
    MessageHandlerFactory factory;
    IInfoMemo* memo = nullptr;
    MetricsRegistry* metrics = nullptr;
    std::shared_ptr<const TlsOptions> tls;
};

// Serves one admitted connection on its own thread: one request is read up to its NUL (within
// ReadTimeoutSeconds when set, else without limit), decoded, and handed to the kind's handler's
// Serve; the reply it gives is written here, then counted. Nothing escapes: an oversized request
// (unless the handler answers it), a time-out, an early close or a failing handler ends the
// connection without a reply. On a TLS connection the handshake comes first, within the same
// time; one that fails is logged through `refusals` and ends the connection.
void TCPServerExecute(platform::TcpConnection& connection, const ListenerSetup& setup,
                      HandshakeRefusals* refusals = nullptr);
// The listener's accept-thread duties: a peer outside the system options' AllowedPeers is closed
// at once without a thread, and its refusals are logged through RefusalLog; accept failures are
// logged.
std::shared_ptr<platform::AcceptPolicy> MakeListenerPolicy(const TSysOption& options);

// The listener of an interface kind, the same under the main window and without windows: the
// start line in the memo, the kind's port bound on all IPv4 addresses with a backlog of 15, one
// thread per admitted connection, and the stop line once it has stopped. With [Tls] PortNo, a
// second listener beside it on that port speaks TLS to the same handlers and peers; when its
// files are at fault or its port cannot be bound it stays off with one line, and the plain one
// serves on. A reload (ReloadTls, on SIGUSR1) takes the [Tls] settings read again and their files
// for the next connections.
class ListenerHost {
public:
    explicit ListenerHost(ListenerSetup setup);
    // Stops the listener when it still runs and joins every connection thread.
    ~ListenerHost();
    ListenerHost(const ListenerHost&) = delete;
    ListenerHost& operator=(const ListenerHost&) = delete;

    // Adds the kind's start line, then binds and starts accepting. Throws std::runtime_error when
    // the port is out of range or cannot be bound (the text the desk sees).
    void Start();
    // Stops accepting, closes every open connection and waits for their threads, then adds the
    // stop line. Gives the error text when threads outlived the wait, nothing otherwise.
    std::optional<std::string> Stop();
    bool Active() const;
    // The listening port (0 while not listening).
    uint16_t Port() const;
    // The TLS listener's port (0 while it is not listening).
    uint16_t TlsPort() const;
    // New [Tls] settings, read again from the file: their files serve the next connections (and
    // start the TLS listener when it was off for its files); what a reload request runs.
    void ReloadTls(std::shared_ptr<const TlsOptions> options);

private:
    class TlsSide;

    ListenerSetup setup_;
    std::unique_ptr<platform::TcpServer> server_;
    std::unique_ptr<TlsSide> tls_;
};

// The listener and what runs beside it (the key-card link), as a window starts and stops them;
// the program owns them.
class Serving {
public:
    virtual ~Serving() = default;
    // Adds the kind's start line to `memo`, then binds and starts accepting. Throws
    // std::runtime_error when the port is out of range or cannot be bound.
    virtual void StartListener(IInfoMemo* memo) = 0;
    // Starts what runs beside the listener; a part that cannot start is logged and shown in `memo`.
    virtual void StartSideServices(IInfoMemo* memo) = 0;
    // No work that has not started may start from now on.
    virtual void StopStarting() = 0;
    // Stops what runs beside the listener, then the listener (adding its stop line to the memo),
    // and lets go of the memo. Gives the error text when connection threads outlived the wait.
    virtual std::optional<std::string> StopServing() = 0;
    virtual bool ListenerActive() const = 0;
    virtual uint16_t ListenerPort() const = 0;
};

// The log lines of refused peers: at most one a minute for each address. The first refusal gets
// its own line (with its reason, when one is given); the refusals after it are summed up, with
// their count, in one line once the minute since the last line is over (or when the listener
// stops). `what` names what was refused.
class RefusalLog {
public:
    using Clock = std::chrono::steady_clock;
    using Writer = std::function<void(const std::string& line)>;

    explicit RefusalLog(Writer write, std::string what = "连接");

    void Refused(uint32_t peer, Clock::time_point now, const std::string& reason = "");
    // Writes the sums whose minute is over and forgets addresses that went quiet.
    void Tick(Clock::time_point now);
    // Writes every sum still pending.
    void Flush();

private:
    struct Entry {
        Clock::time_point lastLine;
        uint64_t unwritten = 0;
    };
    // Writes the entry's sum when its minute is over; false when the entry can be forgotten.
    bool Settle(uint32_t peer, Entry& entry, Clock::time_point now);
    void WriteSum(uint32_t peer, Entry& entry);

    Writer write_;
    std::string what_;
    std::unordered_map<uint32_t, Entry> entries_;
};

// The refusal lines of failed TLS handshakes: a RefusalLog that the connection threads share.
class HandshakeRefusals {
public:
    explicit HandshakeRefusals(RefusalLog::Writer write);
    void Refused(uint32_t peer, const std::string& reason);
    void Tick();
    void Flush();

private:
    std::mutex mutex_;
    RefusalLog log_;
};

// The log lines of connections closed because MaxConnections were open: the first gets its own
// line; those after it are summed up in one line once a minute (or when the listener stops).
class CapacityLog {
public:
    using Clock = std::chrono::steady_clock;
    using Writer = std::function<void(const std::string& line)>;

    explicit CapacityLog(Writer write);

    // Which connection was closed: the newcomer, or an idle one that had sent nothing yet.
    enum Which { Newcomer, Idle };
    void Closed(uint32_t peer, std::size_t limit, Clock::time_point now, Which which = Newcomer);
    void Tick(Clock::time_point now);
    void Flush();

private:
    void WriteSum();

    Writer write_;
    std::optional<Clock::time_point> lastLine_;
    uint64_t unwritten_ = 0;
    std::size_t limit_ = 0;
};

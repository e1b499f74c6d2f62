#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "fias/FiasKeyService.h"
#include "fias/FiasRecord.h"
#include "fias/KeptAnswers.h"
#include "platform/AnsiCodec.h"
#include "platform/OwnedThread.h"
#include "platform/Tls.h"
#include "shell/ListenerService.h"
#include "shell/MessageHandler.h"

class FiasOptions;
class MetricsRegistry;
struct StoreSettings;

namespace fias {

// Who may hold the link where several desks could: one desk at a time holds it.
class LinkGate {
public:
    virtual ~LinkGate() = default;
    // True when this desk holds the link now (taken by this call or before).
    virtual bool TryHold() = 0;
    // False once this desk no longer holds it; asked every few seconds while the link is up.
    virtual bool StillHeld() = 0;
    // The desk that holds it, for the log ("" when not known).
    virtual std::string Holder() = 0;
};

// The key-card link: one thread keeps one connection to the PMS interface (connecting to it, or
// taking the PMS's newest connection when the link is the server), cuts the stream into records,
// answers link control at once and hands key records to the card pipeline, which queues them on
// their encoder, so one encoder's records run in order and different encoders' at once; each
// answer goes out as it is ready. Every key record gets exactly one answer on the connection it
// came by: records that cannot start within their bound, or find their encoder's queue full, are
// answered busy, and records of a connection that ends before they start are dropped with it. A lost link is
// taken up again after a wait that starts at `reconnectSeconds` and doubles up to a minute. Destroying the
// link stops it in order: records on an encoder finish and are answered, queued ones are answered RY, then LE
// goes out and the connection closes; every thread is joined.
class Link : public SideService {
public:
    enum class Role { Client, Server };
    struct Config {
        Role role = Role::Client;
        std::string host;
        uint16_t port = 0;
        // Server role: the peers a connection is taken from (an AllowedPeers list).
        std::string allowedPeers = "127.0.0.1";
        std::string encoding = "CP936";
        int reconnectSeconds = 5;
        std::string version;
        // Begin the link ourselves after connecting: LS, then the link description.
        bool startLink = false;
        // Idle this long: send LA; nothing from the PMS for three of them: connect again. 0: never.
        int linkAliveSeconds = 0;
        // Records that may wait for one encoder; the next is answered busy at once.
        std::size_t maxQueued = 100;
        // An answer of a card made (or erased) whose connection had gone is kept this long and
        // sent first on the next connection, after the link records. 0: not kept.
        int keepAnswerSeconds = 300;
        // The link speaks TLS: the files are read again for each connection, so new ones serve
        // the next. A client checks the PMS's certificate names `host`.
        bool tls = false;
        platform::TlsFiles tlsFiles;
    };

    // Throws std::runtime_error for an encoding iconv does not know. Starts the link thread.
    // `services` and `metrics` (none: the link's state is not shown there) outlive the link.
    // With a gate the link is made only while this desk holds it.
    Link(Config config, const DoorlockServices& services, KeyService::Settings settings, IInfoMemo* memo,
         MetricsRegistry* metrics, std::unique_ptr<LinkGate> gate = nullptr);
    ~Link() override;
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

private:
    using Clock = KeyService::Clock;
    static constexpr int kPollMs = 250;
    // How often a desk that holds the link checks it still does, and one that waits asks again.
    static constexpr auto kGateCheck = std::chrono::seconds(5);
    // Link-control records seen within a minute, logged as one line.
    struct ControlLog {
        Clock::time_point windowStart{};
        uint64_t unwritten = 0;
    };

    void RunLink();
    // Waits until this desk holds the gate (at once without one); false when stopping.
    bool HoldGate();
    // Connects, or gives -1 after a failure or when stopping.
    int Connect();
    // Server role: the PMS's next allowed connection, or -1 when stopping or the gate is lost.
    int AcceptPms();
    bool OpenListener();
    void CloseListener();
    // Takes a waiting connection from the listener: its fd when the peer is allowed, else -1.
    int TakeConnection();
    // With TLS: the handshake on a new connection within its bound; none when it failed (the
    // reason reported). Without TLS: nothing to do, and true.
    bool BeginTls(int fd, std::unique_ptr<platform::TlsSession>& session);
    // Reads and handles records until the connection ends or the link stops; gives the fd of a
    // newer connection that replaces this one (server role), else -1.
    int Serve(int fd, uint64_t connection, std::unique_ptr<platform::TlsSession> session);
    // Reads what the connection has: false when it has ended; `bytes` may be empty.
    bool Receive(int fd, std::string& bytes);
    // A new connection served: the send side set to it, and LS sent when the link begins it.
    void BeginConnection(int fd, uint64_t connection, std::unique_ptr<platform::TlsSession> session);
    // LA after `alive` without a record either way; false after three of them without a record
    // from the PMS (the connection is made again).
    bool KeepAlive(std::chrono::seconds alive, uint64_t connection);
    // Every few seconds: false once this desk no longer holds the gate.
    bool GateStillHeld(Clock::time_point& nextCheck);
    // What the connection brings, cut into records and handled; false when it has ended.
    bool ReadRecords(int fd, Framer& framer, uint64_t connection);
    // The end of a connection: records not yet started are dropped, the socket closed.
    void EndConnection();
    // The end of the link on a stop: queued records answered RY, running ones finished, LE sent.
    void StopInOrder(uint64_t connection);
    void OnText(const std::string& bytes, uint64_t connection);
    void OnLinkControl(const Record& record, uint64_t connection);
    void Dispatch(const Record& request, uint64_t connection);
    // Waits until every key record handed to the pipeline has been answered or dropped.
    void AwaitRecordsInFlight();
    // The answers kept from an earlier connection, sent on this one (once its link records are out).
    void SendKeptAnswers(uint64_t connection);
    // Sends on the connection the request came by; nothing when that connection is gone. A
    // quiet send is not logged. True when it went out.
    bool Send(const Record& record, uint64_t connection, bool quiet = false);
    // Waits up to `seconds`, less when the link stops; false when stopping.
    bool Pause(int seconds);
    bool Stopping();
    // A change of the link's state: log and main window.
    void Report(const std::string& line);
    // The link's state on /metrics, when the metrics endpoint is on.
    void ShowLinkState(bool connected, bool established);
    // True when a link-control record is to be logged now; counts it otherwise.
    bool LogControlNow();
    void FlushControlLog(bool force);

    Config config_;
    EncoderPool& encoders_;
    KeyService keys_;
    MetricsRegistry* metrics_;
    IInfoMemo* memo_;
    std::unique_ptr<LinkGate> gate_;
    platform::CodePage decoder_;  // the link thread's

    std::mutex mutex_;  // stopping_, inFlight_
    std::condition_variable wake_;
    bool stopping_ = false;
    // Key records handed to the pipeline and not yet answered or dropped.
    std::size_t inFlight_ = 0;

    std::mutex sendMutex_;  // fd_, tls_, connection_, encoder_, lastSent_
    int fd_ = -1;
    std::unique_ptr<platform::TlsSession> tls_;
    uint64_t connection_ = 0;
    platform::CodePage encoder_;
    Clock::time_point lastSent_{};

    // The link thread's own.
    int listener_ = -1;
    bool gateHeld_ = false;
    bool established_ = false;
    // The pool's tag of the records of the connection served: withdrawn together when it ends.
    uint64_t connectionTag_ = 0;
    Clock::time_point lastReceived_{};
    ControlLog controlLog_;
    RefusalLog refusals_;
    KeptAnswers kept_;
    // Serialises keeping an answer with handing the kept ones to a new connection, so none is left
    // behind between the two. True once the served connection's link records are out: an answer
    // kept then goes out on it at once.
    std::mutex keepMutex_;
    bool answersFlow_ = false;

    platform::OwnedThread thread_;
};

// The link as Option.ini sets it up, or nullptr when [Fias] Enabled is off. It serves key
// records with `services`; `services`, `memo` and `metrics` outlive the link. With a shared
// PostgreSQL store (`store`) only one desk at a time holds the link.
std::unique_ptr<SideService> StartFiasLink(const FiasOptions& options, const DoorlockServices& services,
                                           IInfoMemo* memo, MetricsRegistry* metrics,
                                           const StoreSettings* store = nullptr);

}  // namespace fias

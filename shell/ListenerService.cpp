/*
 * Accepts interface connections on a plain port and, when configured, on a TLS port, and serves
 * one request per connection: read, decode, handle, reply, count. The host owns both servers and
 * starts the plain one first; a failed TLS start is logged and leaves the plain one running.
 * Accept policies decide whom to admit, and their ticks drive the logs that fold repeated refusals
 * into sums. A reload swaps the TLS context under a mutex. Servers and policies refer to the
 * host's setup, so it must outlive them.
 */
#include "shell/ListenerService.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/AnsiCodec.h"
#include "platform/Errors.h"
#include "platform/TcpServer.h"
#include "platform/Tls.h"
#include "shell/InterfaceKindUnit.h"
#include "shell/LogFileUnit.h"
#include "shell/Metrics.h"
#include "shell/SharedObjects.h"
#include "shell/SysOptionUnit.h"
#include "shell/TlsOptions.h"

namespace {

// The window of both log classes: after a written line, further events are counted for this long
// and then summed in one line.
constexpr auto kRefusalLinePeriod = std::chrono::minutes(1);

// The steady clock does not jump when the system time is set, so differences of two readings are
// true durations.
int64_t SteadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string AcceptErrorText(int error, const std::string& what) {
    switch (error) {
        case EMFILE:
            return "进程打开的文件过多";
        case ENFILE:
            return "系统打开的文件过多";
        case ENOMEM:
            return "内存不足";
        case ENOBUFS:
            return "网络缓冲区不足";
        // No errno value was given, so the exception's own text is the best description there is.
        case 0:
            return what.empty() ? std::string("未知错误") : what;
        default:
            return "错误码 " + std::to_string(error);
    }
}

// Applies the options' peer list and connection limits to one server and logs what it turns away.
// The options are held by reference and read at each call, so they must outlive the policy.
class ListenerPolicy final : public platform::AcceptPolicy {
public:
    // `tick`, when set, runs on the accept thread about once a second too; `handshakes`, when
    // set, is ticked and flushed with the refusals of peers.
    ListenerPolicy(const TSysOption& options, std::function<void()> tick, HandshakeRefusals* handshakes)
        : options_(options), tick_(std::move(tick)), handshakes_(handshakes) {}
    bool Admit(uint32_t peer) override {
        if (IsPeerAllowed(options_.AllowedPeers, peer)) return true;
        refusals_.Refused(peer, RefusalLog::Clock::now());
        return false;
    }
    void Tick() override {
        refusals_.Tick(RefusalLog::Clock::now());
        perPeer_.Tick(RefusalLog::Clock::now());
        overCapacity_.Tick(RefusalLog::Clock::now());
        if (handshakes_ != nullptr) handshakes_->Tick();
        if (tick_) tick_();
    }
    void Stopped() override {
        // Writes the counts still waiting for their window to end; without this the last refusals
        // before a stop would not appear in the log.
        refusals_.Flush();
        perPeer_.Flush();
        overCapacity_.Flush();
        if (handshakes_ != nullptr) handshakes_->Flush();
    }
    std::size_t MaxConnections() override {
        // A negative setting becomes 0 first; cast directly, -1 would turn into the largest
        // size_t.
        return static_cast<std::size_t>(std::max<int32_t>(options_.MaxConnections, 0));
    }
    std::size_t MaxConnectionsPerPeer() override {
        return static_cast<std::size_t>(std::max<int32_t>(options_.MaxConnectionsPerPeer, 0));
    }
    void OverPeerLimit(uint32_t peer, bool closedIdle) override {
        // The reason shows in the full line that opens a peer's window. Repeats within the window
        // are counted without it, whichever of the two actions was taken.
        perPeer_.Refused(peer, RefusalLog::Clock::now(),
                         "该地址已有 " + std::to_string(MaxConnectionsPerPeer()) +
                             " 个连接（MaxConnectionsPerPeer），" +
                             (closedIdle ? "关闭其最早的尚未发来数据的连接" : "拒绝新连接"));
    }
    void OverCapacity(uint32_t peer) override {
        overCapacity_.Closed(peer, MaxConnections(), RefusalLog::Clock::now());
    }
    void ClosedIdle(uint32_t peer) override {
        // Shares one log, and so one window, with OverCapacity: idle closures and other closures
        // add up in the same sum.
        overCapacity_.Closed(peer, MaxConnections(), RefusalLog::Clock::now(), CapacityLog::Idle);
    }
    void AcceptFailed(int error, const std::string& what) override {
        WriteLog("接受连接失败: " + AcceptErrorText(error, what) + "，稍后重试");
    }

private:
    const TSysOption& options_;
    std::function<void()> tick_;
    HandshakeRefusals* handshakes_;
    RefusalLog refusals_{[](const std::string& line) { WriteLog(line); }};
    RefusalLog perPeer_{[](const std::string& line) { WriteLog(line); }};
    CapacityLog overCapacity_{[](const std::string& line) { WriteLog(line); }};
};

std::string JoinProblems(const std::vector<std::string>& problems) {
    std::string text;
    for (const std::string& problem : problems) text += (text.empty() ? "" : "；") + problem;
    return text;
}

}  // namespace

// The TLS listener beside the plain one: its settings, the context new connections get, and its
// server. The context and server are swapped by a reload on the plain listener's accept thread
// while connection threads and the owner read them: all under the mutex.
class ListenerHost::TlsSide {
public:
    explicit TlsSide(const ListenerSetup& setup) : setup_(setup), options_(setup.tls) {}

    // Starts the listener when its files are sound and its port binds; else one line, and off.
    void Start() {
        std::lock_guard lock(mutex_);
        StartLocked(true);
    }

    // With no running server this is a new attempt to start; with one, it replaces the certificate
    // and leaves the listener up. Problems are logged and the former context stays in use.
    void Reload(std::shared_ptr<const TlsOptions> reread) {
        std::lock_guard lock(mutex_);
        // A copy, because the port is overwritten below and the caller's options are const.
        auto options = std::make_shared<TlsOptions>(*reread);
        if (!server_) {
            options_ = options;
            // Passing false keeps the outcome of a reload out of the memo; it goes to the log
            // alone.
            if (options_->ListenerWanted()) StartLocked(false);
            return;
        }
        if (options->PortNo != options_->PortNo)
            WriteLog("TLS 端口的改动（" + std::to_string(options->PortNo) + "）要在重新启动后生效");
        const std::vector<std::string> problems = options->ListenerProblems();
        if (!problems.empty()) {
            WriteLog("TLS 证书未重新加载，仍使用原来的证书: " + JoinProblems(problems));
            return;
        }
        try {
            // The assignment happens after the new context is built, so when Server throws,
            // context_ and options_ both keep their former values.
            context_ = platform::TlsContext::Server(options->ServerFiles());
            // Keeps the port in use, not the one just read, so the next reload compares against
            // the real one. With 9443 in use and 9444 in the file, the restart notice is written
            // at each reload.
            options->PortNo = options_->PortNo;
            options_ = options;
            WriteLog("TLS 证书和私钥已重新加载: " + options_->Certificate);
        } catch (const platform::TlsError& e) {
            WriteLog(std::string("TLS 证书未重新加载，仍使用原来的证书: ") + e.what());
        }
    }

    // Stops the listener; gives the error text when its threads outlived the wait.
    std::optional<std::string> Stop() {
        std::unique_ptr<platform::TcpServer> server;
        {
            std::lock_guard lock(mutex_);
            // The server is taken out under the lock but stopped after its release: its threads
            // take the same mutex to fetch the context, and waiting for them while holding it
            // could deadlock.
            server = std::move(server_);
        }
        if (!server) return std::nullopt;
        std::optional<std::string> error;
        try {
            server->Stop();
        } catch (const std::exception& e) {
            error = e.what();
        }
        WriteLog("TLS 接口监听服务器已经停止。");
        return error;
    }

    uint16_t Port() const {
        std::lock_guard lock(mutex_);
        return server_ && server_->Active() ? server_->Port() : 0;
    }

private:
    // The caller must hold mutex_. On failure server_ stays empty, which lets a later reload try
    // again.
    void StartLocked(bool atStart) {
        const int32_t port = options_->PortNo;
        const auto off = [&](const std::string& why) {
            const std::string line = "TLS 端口 " + std::to_string(port) + " 未启动: " + why;
            WriteLog(line);
            if (atStart && setup_.memo != nullptr) setup_.memo->AddLoggedLine(line);
        };
        if (const std::vector<std::string> problems = options_->ListenerProblems(); !problems.empty())
            return off(JoinProblems(problems));
        try {
            context_ = platform::TlsContext::Server(options_->ServerFiles());
            const ListenerSetup* setup = &setup_;
            // Held in a local until Start has succeeded, so that server_ being set means the
            // listener was started.
            auto server = std::make_unique<platform::TcpServer>(
                [setup, this](platform::TcpConnection& connection) {
                    TCPServerExecute(connection, *setup, &refusals_);
                },
                std::make_shared<ListenerPolicy>(setup_.options, nullptr, &refusals_));
            // Asked for the context through a callback rather than given it once, so a reload
            // takes effect without a new server. The shared_ptr keeps a replaced context alive for
            // whoever still holds it. During StartLocked a caller waits here until the mutex is
            // free.
            server->UseTls([this] {
                std::lock_guard lock(mutex_);
                return context_;
            });
            server->Start(static_cast<uint16_t>(port), 15);
            server_ = std::move(server);
        } catch (const std::exception& e) {
            return off(e.what());
        }
        const std::string line = "TLS 接口监听服务器已经启动，端口 " + std::to_string(port) +
                                 (options_->ClientCA.empty() ? "" : "，客户端必须出示证书") + "。";
        WriteLog(line);
        if (atStart && setup_.memo != nullptr) setup_.memo->AddLoggedLine(line);
    }

    const ListenerSetup& setup_;
    mutable std::mutex mutex_;
    std::shared_ptr<const TlsOptions> options_;
    std::shared_ptr<platform::TlsContext> context_;
    // Before the server: its threads use both until its destructor has joined them.
    HandshakeRefusals refusals_{[](const std::string& line) { WriteLog(line); }};
    std::unique_ptr<platform::TcpServer> server_;
};

namespace {

// Raises the open-file limit as far as the system lets the process, and says so when it stays
// below what `maxConnections` on each of `listeners` and the rest of the server need: connections
// beyond it would then fail to be accepted.
void CheckFileLimit(int32_t maxConnections, std::size_t listeners) {
    // The log, the store, the console's and the metrics' connections, the encoders, the link.
    constexpr std::size_t kOtherDescriptors = 128;
    const std::size_t limit = platform::RaiseOpenFileLimit();
    // The limit is raised in any case; without a positive MaxConnections there is no number to
    // compare it with.
    if (maxConnections <= 0) return;
    // For example, 2 listeners with 500 connections each need 2 * 500 + 128 = 1128 descriptors.
    const std::size_t needed = listeners * static_cast<std::size_t>(maxConnections) + kOtherDescriptors;
    if (limit >= needed) return;
    WriteLog("可同时打开的文件数上限为 " + std::to_string(limit) + "，低于 MaxConnections=" +
             std::to_string(maxConnections) + " 所需的约 " + std::to_string(needed) +
             " 个：连接多时新连接会被拒绝。请提高上限（systemd 服务的 LimitNOFILE）或减小 MaxConnections");
}

}  // namespace

// Serves one request and returns. A timeout, a failed handshake, a peer that closed early and a
// kind without a handler end without a reply; an overlong request is answered by the handler's own
// refusal. No exception leaves this function.
void TCPServerExecute(platform::TcpConnection& connection, const ListenerSetup& setup,
                      HandshakeRefusals* refusals) {
    try {
        const int kind = setup.kind;
        if (kind != kDoorlockKind && kind != kPoliceKind && kind != kMemberKind) return;
        const int32_t timeoutSeconds = setup.options.ReadTimeoutSeconds;
        std::optional<std::string> read;
        try {
            // Throws MaxLineLengthError past 16384 bytes; nullopt when the peer closed first.
            read = connection.ReadRequest(platform::kMaxRequestLength, std::chrono::seconds(timeoutSeconds));
        } catch (const platform::ReadTimeoutError&) {
            WriteLog("来自 " + connection.PeerAddressText() + " 的连接 " + std::to_string(timeoutSeconds) +
                     " 秒内未发完请求，已关闭");
            return;
        } catch (const platform::TlsHandshakeError& e) {
            if (refusals != nullptr) refusals->Refused(connection.PeerAddress(), e.what());
            return;
        } catch (const platform::MaxLineLengthError&) {
            if (std::unique_ptr<MessageHandler> handler = setup.factory(kind, setup.memo)) {
                // The request text is left empty, as the read threw before giving one, and no
                // callback for a departed peer is passed.
                HandlerReply reply = handler->RequestTooLong(
                    HandlerRequest{std::string(), connection.PeerIPv4(), {}, connection.PeerName()});
                WriteReply(connection, reply);
            }
            return;
        }
        if (!read) return;
        // The handler is made after the request has been read, so a peer that sends nothing does
        // not cause one to be created.
        std::unique_ptr<MessageHandler> handler = setup.factory(kind, setup.memo);
        if (!handler) return;
        // Counted from here, so the time spent waiting for the encoder's lock is included.
        const int64_t start = SteadyNanoseconds();
        // The callback holds the connection by reference, so it must not be called after this
        // function has returned.
        HandlerRequest request{platform::DecodeRequest(*read), connection.PeerIPv4(),
                               [&connection] { return connection.PeerGone(); }, connection.PeerName()};
        if (connection.IsTls()) WriteLog("TLS 请求来自 " + request.Workstation());
        HandlerReply reply = handler->Serve(request);
        const bool sent = WriteReply(connection, reply);
        // A reply marked countedWhenDone is left out of both metrics here, including the one for
        // replies not sent.
        if (setup.metrics != nullptr && !reply.countedWhenDone) {
            const double seconds = static_cast<double>(SteadyNanoseconds() - start) / 1e9;
            setup.metrics->RecordRequest(reply.type, reply.ResultLabel(), seconds);
            // A reply without bytes has nothing to send, so a false result from WriteReply does
            // not count as a lost reply.
            if (reply.bytes && !sent) setup.metrics->RecordReplyNotSent();
        }
    } catch (...) {
        // An error that escapes the handler or the read ends this connection without a reply.
    }
}

std::shared_ptr<platform::AcceptPolicy> MakeListenerPolicy(const TSysOption& options) {
    return std::make_shared<ListenerPolicy>(options, nullptr, nullptr);
}

// ---- ListenerHost ----

ListenerHost::ListenerHost(ListenerSetup setup) : setup_(std::move(setup)) {}

ListenerHost::~ListenerHost() {
    // server_ is set once Start has succeeded, so a host that was never started leaves the metric
    // alone.
    if (setup_.metrics != nullptr && server_) setup_.metrics->SetListenerUp(false);
    // The servers' destructors stop them and join every thread that outlived a stop; the plain
    // one first, as its accept thread may reload the TLS side.
    server_.reset();
    tls_.reset();
}

void ListenerHost::Start() {
    const int32_t port = KindPort(setup_.options, setup_.kind);
    if (setup_.memo != nullptr) setup_.memo->AddLine(KindStartLine(setup_.kind));
    // Checked before the cast to uint16_t, which would wrap: 65536 would become port 0.
    if (port < 0 || port > 65535) {
        throw std::runtime_error("Invalid port number " + std::to_string(port) + ".");
    }
    // The server's callback keeps this pointer to the member, so the host must stay at its address
    // while the server exists.
    const ListenerSetup* setup = &setup_;
    auto server = std::make_unique<platform::TcpServer>(
        [setup](platform::TcpConnection& connection) { TCPServerExecute(connection, *setup); },
        std::make_shared<ListenerPolicy>(setup_.options, nullptr, nullptr));
    // Created before the plain server starts, because that server's accept thread may read tls_
    // for a reload; the pointer is then not written while the thread runs.
    if (setup_.tls && setup_.tls->ListenerWanted()) tls_ = std::make_unique<TlsSide>(setup_);
    CheckFileLimit(setup_.options.MaxConnections, tls_ ? 2 : 1);
    // A failure here leaves by exception with server_ empty, the metric not raised and the TLS
    // side not started.
    server->Start(static_cast<uint16_t>(port), 15);
    server_ = std::move(server);
    if (setup_.metrics != nullptr) setup_.metrics->SetListenerUp(true);
    if (tls_) tls_->Start();
}

void ListenerHost::ReloadTls(std::shared_ptr<const TlsOptions> options) {
    // Without TLS settings at start, or without newly read ones, there is nothing to compare or
    // reload.
    if (!setup_.tls || !options) return;
    WriteLog("收到重新加载请求");
    if (tls_) {
        tls_->Reload(std::move(options));
        return;
    }
    // Off at start (no port then): a port set since takes a restart.
    if (!options->ListenerWanted()) return;
    WriteLog("TLS 端口要在重新启动后生效");
}

uint16_t ListenerHost::TlsPort() const {
    return tls_ ? tls_->Port() : 0;
}

std::optional<std::string> ListenerHost::Stop() {
    if (setup_.metrics != nullptr) setup_.metrics->SetListenerUp(false);
    std::optional<std::string> error;
    if (server_) {
        try {
            // server_ is kept after the stop, so the destructor can still join threads that
            // outlived it.
            server_->Stop();
        } catch (const std::exception& e) {
            error = e.what();
        }
    }
    if (tls_) {
        // The TLS side is stopped even when the plain one failed, but the first error wins: its
        // text is returned if both fail.
        if (std::optional<std::string> tlsError = tls_->Stop(); tlsError && !error) error = tlsError;
    }
    if (setup_.memo != nullptr) setup_.memo->AddLine("接口监听服务器已经停止。");
    return error;
}

bool ListenerHost::Active() const {
    return server_ && server_->Active();
}

uint16_t ListenerHost::Port() const {
    return Active() ? server_->Port() : 0;
}

// ---- RefusalLog ----

RefusalLog::RefusalLog(Writer write, std::string what) : write_(std::move(write)), what_(std::move(what)) {}

// A peer's first refusal gets a full line, later ones are counted. Refusals at 0, 10 and 20
// seconds write one line and leave a count of 2; the tick at about 60 seconds writes that sum and
// opens a new window.
void RefusalLog::Refused(uint32_t peer, Clock::time_point now, const std::string& reason) {
    auto it = entries_.find(peer);
    // Settle answers false when a full window passed without repeats. The entry is then dropped,
    // so this refusal counts as a first one and gets a full line with its reason.
    if (it != entries_.end() && !Settle(peer, it->second, now)) {
        entries_.erase(it);
        it = entries_.end();
    }
    if (it == entries_.end()) {
        write_("拒绝来自 " + platform::IPv4Text(peer) + " 的" + what_ +
               (reason.empty() ? "" : ": " + reason));
        entries_.emplace(peer, Entry{now, 0});
    } else {
        ++it->second.unwritten;
    }
}

void RefusalLog::Tick(Clock::time_point now) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        // Erasing quiet peers here keeps the map from growing with each address ever refused;
        // erase returns the next valid iterator.
        it = Settle(it->first, it->second, now) ? std::next(it) : entries_.erase(it);
    }
}

void RefusalLog::Flush() {
    for (auto& [peer, entry] : entries_) {
        if (entry.unwritten > 0) WriteSum(peer, entry);
    }
    entries_.clear();
}

// Returns whether the entry is still needed. Inside the window nothing happens; after it, a
// waiting count is written and a new window starts, while a count of zero means the peer went
// quiet.
bool RefusalLog::Settle(uint32_t peer, Entry& entry, Clock::time_point now) {
    if (now - entry.lastLine < kRefusalLinePeriod) return true;
    if (entry.unwritten == 0) return false;
    WriteSum(peer, entry);
    entry.lastLine = now;
    return true;
}

void RefusalLog::WriteSum(uint32_t peer, Entry& entry) {
    write_("又拒绝来自 " + platform::IPv4Text(peer) + " 的" + what_ + " " + std::to_string(entry.unwritten) +
           " 次");
    // Reset with the write, so no refusal is reported in two sums.
    entry.unwritten = 0;
}

// ---- HandshakeRefusals ----

HandshakeRefusals::HandshakeRefusals(RefusalLog::Writer write) : log_(std::move(write), " TLS 连接") {}

// RefusalLog has no lock of its own. Connection threads report failed handshakes here while the
// accept thread ticks, so the three methods take the mutex.
void HandshakeRefusals::Refused(uint32_t peer, const std::string& reason) {
    std::lock_guard lock(mutex_);
    log_.Refused(peer, RefusalLog::Clock::now(), "握手失败（" + reason + "）");
}

void HandshakeRefusals::Tick() {
    std::lock_guard lock(mutex_);
    log_.Tick(RefusalLog::Clock::now());
}

void HandshakeRefusals::Flush() {
    std::lock_guard lock(mutex_);
    log_.Flush();
}

// ---- CapacityLog ----

CapacityLog::CapacityLog(Writer write) : write_(std::move(write)) {}

// One window covers closures from whatever peer: the first gets a line naming its peer, those
// within the next minute are counted without an address.
void CapacityLog::Closed(uint32_t peer, std::size_t limit, Clock::time_point now, Which which) {
    // Remembered even when no line is written, so the sum names the limit in force at the latest
    // closure.
    limit_ = limit;
    if (lastLine_ && now - *lastLine_ < kRefusalLinePeriod) {
        ++unwritten_;
        return;
    }
    // The earlier count goes out before the new line, which keeps the log in the order of events.
    if (unwritten_ > 0) WriteSum();
    write_("连接数已达上限 " + std::to_string(limit) + "，关闭来自 " + platform::IPv4Text(peer) +
           (which == Idle ? " 的空闲连接" : " 的连接"));
    lastLine_ = now;
}

void CapacityLog::Tick(Clock::time_point now) {
    if (!lastLine_ || now - *lastLine_ < kRefusalLinePeriod) return;
    if (unwritten_ == 0) {
        // A window without further closures ends here; the next closure then gets a full line at
        // once instead of being counted.
        lastLine_.reset();
        return;
    }
    WriteSum();
    // The sum itself opens a new window, so lasting overload gives about one line a minute.
    lastLine_ = now;
}

void CapacityLog::Flush() {
    if (unwritten_ > 0) WriteSum();
    // Forgets the window too, so a closure after a flush starts again with a full line.
    lastLine_.reset();
}

void CapacityLog::WriteSum() {
    write_("连接数已达上限 " + std::to_string(limit_) + "，又关闭连接 " + std::to_string(unwritten_) + " 次");
    unwritten_ = 0;
}

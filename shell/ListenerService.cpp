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
#include "shell/InterfaceKindUnit.h"
#include "shell/LogFileUnit.h"
#include "shell/Metrics.h"
#include "shell/SharedObjects.h"
#include "shell/SysOptionUnit.h"

namespace {

constexpr auto kRefusalLinePeriod = std::chrono::minutes(1);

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
        case 0:
            return what.empty() ? std::string("未知错误") : what;
        default:
            return "错误码 " + std::to_string(error);
    }
}

class ListenerPolicy final : public platform::AcceptPolicy {
public:
    explicit ListenerPolicy(const TSysOption& options) : options_(options) {}
    bool Admit(uint32_t peer) override {
        if (IsPeerAllowed(options_.AllowedPeers, peer)) return true;
        refusals_.Refused(peer, RefusalLog::Clock::now());
        return false;
    }
    void Tick() override {
        refusals_.Tick(RefusalLog::Clock::now());
        overCapacity_.Tick(RefusalLog::Clock::now());
    }
    void Stopped() override {
        refusals_.Flush();
        overCapacity_.Flush();
    }
    std::size_t MaxConnections() override {
        return static_cast<std::size_t>(std::max<int32_t>(options_.MaxConnections, 0));
    }
    void OverCapacity(uint32_t peer) override {
        overCapacity_.Closed(peer, MaxConnections(), RefusalLog::Clock::now());
    }
    void ClosedIdle(uint32_t peer) override {
        overCapacity_.Closed(peer, MaxConnections(), RefusalLog::Clock::now(), CapacityLog::Idle);
    }
    void AcceptFailed(int error, const std::string& what) override {
        WriteLog("接受连接失败: " + AcceptErrorText(error, what) + "，稍后重试");
    }

private:
    const TSysOption& options_;
    RefusalLog refusals_{[](const std::string& line) { WriteLog(line); }};
    CapacityLog overCapacity_{[](const std::string& line) { WriteLog(line); }};
};

}  // namespace

void TCPServerExecute(platform::TcpConnection& connection, const ListenerSetup& setup) {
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
        } catch (const platform::MaxLineLengthError&) {
            if (std::unique_ptr<MessageHandler> handler = setup.factory(kind, setup.memo)) {
                HandlerReply reply =
                    handler->RequestTooLong(HandlerRequest{std::string(), connection.PeerIPv4(), {}});
                WriteReply(connection, reply);
            }
            return;
        }
        if (!read) return;
        std::unique_ptr<MessageHandler> handler = setup.factory(kind, setup.memo);
        if (!handler) return;
        // Counted from here, so the time spent waiting for the encoder's lock is included.
        const int64_t start = SteadyNanoseconds();
        HandlerReply reply =
            handler->Serve(HandlerRequest{platform::DecodeRequest(*read), connection.PeerIPv4(),
                                          [&connection] { return connection.PeerGone(); }});
        const bool sent = WriteReply(connection, reply);
        if (setup.metrics != nullptr) {
            const double seconds = static_cast<double>(SteadyNanoseconds() - start) / 1e9;
            setup.metrics->RecordRequest(reply.type, reply.ResultLabel(), seconds);
            if (reply.bytes && !sent) setup.metrics->RecordReplyNotSent();
        }
    } catch (...) {
        // An error that escapes the handler or the read ends this connection without a reply.
    }
}

std::shared_ptr<platform::AcceptPolicy> MakeListenerPolicy(const TSysOption& options) {
    return std::make_shared<ListenerPolicy>(options);
}

// ---- ListenerHost ----

ListenerHost::ListenerHost(ListenerSetup setup) : setup_(std::move(setup)) {}

ListenerHost::~ListenerHost() {
    if (setup_.metrics != nullptr && server_) setup_.metrics->SetListenerUp(false);
    // The server's destructor stops it and joins every thread that outlived a stop.
    server_.reset();
}

void ListenerHost::Start() {
    const int32_t port = KindPort(setup_.options, setup_.kind);
    if (setup_.memo != nullptr) setup_.memo->AddLine(KindStartLine(setup_.kind));
    if (port < 0 || port > 65535) {
        throw std::runtime_error("Invalid port number " + std::to_string(port) + ".");
    }
    const ListenerSetup* setup = &setup_;
    auto server = std::make_unique<platform::TcpServer>(
        [setup](platform::TcpConnection& connection) { TCPServerExecute(connection, *setup); },
        MakeListenerPolicy(setup_.options));
    server->Start(static_cast<uint16_t>(port), 15);
    server_ = std::move(server);
    if (setup_.metrics != nullptr) setup_.metrics->SetListenerUp(true);
}

std::optional<std::string> ListenerHost::Stop() {
    if (setup_.metrics != nullptr) setup_.metrics->SetListenerUp(false);
    std::optional<std::string> error;
    if (server_) {
        try {
            server_->Stop();
        } catch (const std::exception& e) {
            error = e.what();
        }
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

RefusalLog::RefusalLog(Writer write) : write_(std::move(write)) {}

void RefusalLog::Refused(uint32_t peer, Clock::time_point now) {
    auto it = entries_.find(peer);
    if (it != entries_.end() && !Settle(peer, it->second, now)) {
        entries_.erase(it);
        it = entries_.end();
    }
    if (it == entries_.end()) {
        write_("拒绝来自 " + platform::IPv4Text(peer) + " 的连接");
        entries_.emplace(peer, Entry{now, 0});
    } else {
        ++it->second.unwritten;
    }
}

void RefusalLog::Tick(Clock::time_point now) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        it = Settle(it->first, it->second, now) ? std::next(it) : entries_.erase(it);
    }
}

void RefusalLog::Flush() {
    for (auto& [peer, entry] : entries_) {
        if (entry.unwritten > 0) WriteSum(peer, entry);
    }
    entries_.clear();
}

bool RefusalLog::Settle(uint32_t peer, Entry& entry, Clock::time_point now) {
    if (now - entry.lastLine < kRefusalLinePeriod) return true;
    if (entry.unwritten == 0) return false;
    WriteSum(peer, entry);
    entry.lastLine = now;
    return true;
}

void RefusalLog::WriteSum(uint32_t peer, Entry& entry) {
    write_("又拒绝来自 " + platform::IPv4Text(peer) + " 的连接 " + std::to_string(entry.unwritten) + " 次");
    entry.unwritten = 0;
}

// ---- CapacityLog ----

CapacityLog::CapacityLog(Writer write) : write_(std::move(write)) {}

void CapacityLog::Closed(uint32_t peer, std::size_t limit, Clock::time_point now, Which which) {
    limit_ = limit;
    if (lastLine_ && now - *lastLine_ < kRefusalLinePeriod) {
        ++unwritten_;
        return;
    }
    if (unwritten_ > 0) WriteSum();
    write_("连接数已达上限 " + std::to_string(limit) + "，关闭来自 " + platform::IPv4Text(peer) +
           (which == Idle ? " 的空闲连接" : " 的连接"));
    lastLine_ = now;
}

void CapacityLog::Tick(Clock::time_point now) {
    if (!lastLine_ || now - *lastLine_ < kRefusalLinePeriod) return;
    if (unwritten_ == 0) {
        lastLine_.reset();
        return;
    }
    WriteSum();
    lastLine_ = now;
}

void CapacityLog::Flush() {
    if (unwritten_ > 0) WriteSum();
    lastLine_.reset();
}

void CapacityLog::WriteSum() {
    write_("连接数已达上限 " + std::to_string(limit_) + "，又关闭连接 " + std::to_string(unwritten_) + " 次");
    unwritten_ = 0;
}

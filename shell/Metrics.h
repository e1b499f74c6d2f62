#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/TcpServer.h"

// Whether the server can do its work right now: the listener is up and every encoder is open.
struct HealthStatus {
    bool healthy = false;
    std::string reason;  // one line
};

// Counters, gauges and the request latency histogram of one server process, rendered in the
// Prometheus text format. Every member is safe to call from any thread.
class MetricsRegistry {
public:
    // Upper bounds (seconds) of the latency histogram's buckets; +Inf follows.
    static constexpr std::array<double, 11> kLatencyBuckets{0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                            0.5,   1,    2.5,   5,    10};

    explicit MetricsRegistry(std::string kind = "doorlock");

    void SetListenerUp(bool up);
    // One handled request: its type label, its result label and the time from its arrival to
    // the end of its handling.
    void RecordRequest(const std::string& type, const std::string& result, double seconds);
    // A reply the handler wrote but the peer never got.
    void RecordReplyNotSent();
    void SetEncoderOpen(const std::string& encoder, bool open);
    void RecordEncoderCall(const std::string& encoder, const std::string& operation, bool ok);
    void SetCardCounter(int64_t value);
    // The FIAS link, once it runs: connected to the PMS, and link records exchanged (LS..LA).
    void SetFiasLink(bool connected, bool established);

    std::string Render() const;
    HealthStatus Health() const;

private:
    struct Histogram {
        std::array<uint64_t, kLatencyBuckets.size()> buckets{};  // not cumulative
        uint64_t count = 0;
        double sum = 0;
    };

    mutable std::mutex mutex_;
    const std::string kind_;
    bool listenerUp_ = false;
    std::map<std::pair<std::string, std::string>, uint64_t> requests_;  // (type, result)
    std::map<std::string, Histogram> latency_;                          // by type
    uint64_t repliesNotSent_ = 0;
    std::map<std::string, bool> encoderOpen_;
    std::map<std::tuple<std::string, std::string, bool>, uint64_t> encoderCalls_;
    std::optional<int64_t> cardCounter_;
    std::optional<std::pair<bool, bool>> fiasLink_;  // (connected, established)
};

// The process-wide registry; null, and nothing is recorded, while the metrics endpoint is off.
MetricsRegistry* Metrics();
// Installed at start-up before the listener starts, removed after everything has stopped.
void SetMetrics(MetricsRegistry* registry);

// The type label of a request text: its `type` when it is one the handlers know, "other" else.
std::string RequestTypeLabel(const std::string& text);
// The result label of what a handler wrote: the reply's ResultCode ("200", "500"), "sent" for
// a reply without one, "none" when nothing was written.
std::string ReplyResultLabel(const std::optional<std::string>& reply);

// Measures one request from its construction to its destruction and records it with the
// registry, when there is one. The handler writes through connection(), which keeps a copy
// of the reply for the result label and counts a reply the peer did not get.
class RequestMeter final : public platform::Connection {
public:
    RequestMeter(platform::Connection& connection, const std::string& text);
    ~RequestMeter() override;
    RequestMeter(const RequestMeter&) = delete;
    RequestMeter& operator=(const RequestMeter&) = delete;

    platform::Connection& connection() { return registry_ != nullptr ? *this : inner_; }
    bool Write(std::string_view bytes) override;
    std::optional<uint32_t> PeerIPv4() const override { return inner_.PeerIPv4(); }

private:
    platform::Connection& inner_;
    MetricsRegistry* registry_;
    std::string type_;
    std::optional<std::string> reply_;
    int64_t startNanoseconds_ = 0;
};

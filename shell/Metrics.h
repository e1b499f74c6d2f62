#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/DateTime.h"

// Whether the server can do its work right now: the listener is up, every encoder is open and a
// shared database, when there is one, is usable.
struct HealthStatus {
    bool healthy = false;
    std::string reason;  // one line
};

// What the registry holds now, for a page that shows it.
struct MetricsSnapshot {
    bool listenerUp = false;
    std::map<std::string, bool> encoderOpen;              // by port
    std::map<std::string, std::string> encoderLastError;  // by port: the last failed call and when
    std::map<std::string, std::string> encoderProblem;    // by port: why it does not answer (its probe)
    std::optional<int64_t> cardCounter;
    std::optional<std::pair<bool, bool>> fiasLink;               // (connected, established)
    std::optional<std::pair<bool, std::string>> fiasLinkHolder;  // (here, the other desk)
    std::optional<std::pair<bool, std::string>> database;        // (usable, reason)
    std::size_t spoolRows = 0;                                   // rows waiting in the spool
    std::optional<int64_t> spoolOldestSeconds;                   // how long the oldest has waited
    bool spoolAlarm = false;                                     // waited past the alarm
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
    // the end of its handling. `frontEnd` names the protocol it came by; the XML requests of the
    // listener ("xml") carry no front-end label, every other front end carries its name.
    // `reason` is the stable code of why it failed (a `reason` label), empty when it succeeded.
    void RecordRequest(const std::string& type, const std::string& result, double seconds,
                       const std::string& frontEnd = kXmlFrontEnd, const std::string& reason = "");
    static constexpr const char* kXmlFrontEnd = "xml";
    // A reply the handler wrote but the peer never got.
    void RecordReplyNotSent();
    // `problem`: why an encoder that is not open does not answer, as its probe found it.
    void SetEncoderOpen(const std::string& encoder, bool open, const std::string& problem = "");
    void RecordEncoderCall(const std::string& encoder, const std::string& operation, bool ok);
    void SetCardCounter(int64_t value);
    // The shared database, once it is configured: usable (reachable, right schema) or why not.
    void SetDatabase(bool usable, const std::string& reason);
    // A database operation that failed, by kind ("card_number", "record").
    void RecordDatabaseError(const std::string& kind);
    // One statement sent to the shared database: the time until its result came.
    void RecordDatabaseStatement(double seconds);
    // The FIAS link, once it runs: connected to the PMS, and link records exchanged (LS..LA).
    void SetFiasLink(bool connected, bool established);
    // With several desks on one store: whether this desk holds the link, else which desk does.
    void SetFiasLinkHolder(bool here, const std::string& holder);
    // Rows waiting in the spool and the time their oldest was made (none when empty); one that
    // has waited longer than the alarm makes the server unhealthy.
    void SetSpool(std::size_t rows, std::optional<platform::DateTime> oldest);
    void SetSpoolAlarm(std::chrono::seconds alarm);
    // One call of the HTTP key API: its route ("POST /v1/keys"), its HTTP status and the name of
    // the token it showed (empty: none was accepted, no label). The series appear once the first
    // call is counted.
    void RecordApiCall(const std::string& route, int status, const std::string& token = "");

    std::string Render() const;
    MetricsSnapshot Snapshot() const;
    HealthStatus Health() const;

private:
    struct Histogram {
        std::array<uint64_t, kLatencyBuckets.size()> buckets{};  // not cumulative
        uint64_t count = 0;
        double sum = 0;

        void Add(double seconds);
        // The bucket, sum and count lines of `name`, with `label` ("" for none) on each.
        void Render(const std::string& name, const std::string& label, std::string& out) const;
    };

    mutable std::mutex mutex_;
    const std::string kind_;
    bool listenerUp_ = false;
    // The label set of a request series: front end (empty for XML), type, result and the reason
    // of a failure (empty: no label).
    std::map<std::tuple<std::string, std::string, std::string, std::string>, uint64_t> requests_;
    std::map<std::pair<std::string, std::string>, Histogram> latency_;  // by front end and type
    uint64_t repliesNotSent_ = 0;
    std::map<std::string, bool> encoderOpen_;
    std::map<std::string, std::string> encoderLastError_;
    std::map<std::string, std::string> encoderProblem_;
    std::map<std::tuple<std::string, std::string, bool>, uint64_t> encoderCalls_;
    std::optional<int64_t> cardCounter_;
    std::optional<std::pair<bool, bool>> fiasLink_;
    std::optional<std::pair<bool, std::string>>
        fiasLinkHolder_;  // (here, the other desk)         // (connected, established)
    std::optional<std::pair<bool, std::string>> database_;  // (usable, reason)
    std::map<std::string, uint64_t> databaseErrors_;
    std::size_t spoolRows_ = 0;
    bool spoolShown_ = false;
    std::optional<platform::DateTime> spoolOldest_;
    std::chrono::seconds spoolAlarm_{300};
    // With the mutex held: the oldest spooled row's wait in seconds, when there is one.
    std::optional<int64_t> SpoolWait() const;
    Histogram databaseStatements_;
    std::map<std::tuple<std::string, int, std::string>, uint64_t> apiCalls_;  // by route, status and token
};

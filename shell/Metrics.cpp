/*
 * Keeps running counts and latest states in maps and plain members, and turns them into the
 * metrics text, a snapshot or a one-line health verdict. The Record methods add to counts and
 * latency histograms, while the Set methods overwrite a state. Render, Snapshot and Health each
 * hold the one mutex from start to end, so what they give is consistent within itself. That mutex
 * is not recursive: code that holds it may call SpoolWait, which takes no lock, but none of the
 * public methods. Several groups of series stay out of the output until their first value arrives.
 */
#include "shell/Metrics.h"

#include <algorithm>
#include <cstdio>

#include "platform/DateTime.h"

namespace {

// Label values go between double quotes: backslash, quote and line feed are escaped.
std::string Label(std::string_view value) {
    std::string out;
    for (char c : value) {
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

// Nine significant digits keep a bucket bound short and the same on every scrape: 0.1 comes out as
// "0.1" and 10 as "10", without trailing zeros or binary rounding noise. The longest result fits
// well within the 32 bytes.
std::string Number(double value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.9g", value);
    return buffer;
}

// Opens a metric family and must come before its samples. The help text goes in unescaped, so it
// must hold no line feed or backslash.
void Header(std::string& out, const char* name, const char* type, const char* help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

}  // namespace

MetricsRegistry::MetricsRegistry(std::string kind) : kind_(std::move(kind)) {}

void MetricsRegistry::SetListenerUp(bool up) {
    std::lock_guard lock(mutex_);
    listenerUp_ = up;
}

// Only the first bucket whose bound is not exceeded is raised, because Render does the
// accumulating. 0.03 s goes to the 0.05 bucket and exactly 0.005 s to the first one. A time above
// 10 s enters no bucket and shows only in the count and the sum.
void MetricsRegistry::Histogram::Add(double seconds) {
    for (std::size_t i = 0; i < kLatencyBuckets.size(); ++i) {
        if (seconds <= kLatencyBuckets[i]) {
            ++buckets[i];
            break;
        }
    }
    ++count;
    sum += seconds;
}

// Prometheus expects each bucket to include the smaller ones, so the stored counts are summed on
// the way. With times of 0.03, 0.2 and 12 s, the 0.05 and 0.1 lines say 1, the lines from 0.25 to
// 10 say 2, and +Inf, taken from the total count, says 3.
void MetricsRegistry::Histogram::Render(const std::string& name, const std::string& label,
                                        std::string& out) const {
    // The bucket lines always end with an le label, so a given label needs a comma after it. The
    // sum and count lines have no other label, so without one they drop the braces as well. The
    // caller must have escaped the label's value already.
    const std::string labels = label.empty() ? "" : label + ",";
    const std::string own = label.empty() ? "" : "{" + label + "}";
    uint64_t cumulative = 0;
    for (std::size_t i = 0; i < kLatencyBuckets.size(); ++i) {
        cumulative += buckets[i];
        out += name + "_bucket{" + labels + "le=\"" + Number(kLatencyBuckets[i]) + "\"} " +
               std::to_string(cumulative) + "\n";
    }
    out += name + "_bucket{" + labels + "le=\"+Inf\"} " + std::to_string(count) + "\n";
    out += name + "_sum" + own + " " + Number(sum) + "\n";
    out += name + "_count" + own + " " + std::to_string(count) + "\n";
}

void MetricsRegistry::RecordRequest(const std::string& type, const std::string& result, double seconds,
                                    const std::string& frontEnd, const std::string& reason) {
    // XML requests are stored under an empty front end, which Render takes as "write no label".
    const std::string label = frontEnd == kXmlFrontEnd ? std::string() : frontEnd;
    std::lock_guard lock(mutex_);
    ++requests_[{label, type, result, reason}];
    // The latency key leaves out result and reason, so successes and failures of one type share a
    // histogram.
    latency_[{label, type}].Add(seconds);
}

void MetricsRegistry::RecordReplyNotSent() {
    std::lock_guard lock(mutex_);
    ++repliesNotSent_;
}

void MetricsRegistry::SetEncoderOpen(const std::string& encoder, bool open, const std::string& problem) {
    std::lock_guard lock(mutex_);
    encoderOpen_[encoder] = open;
    // An old problem text must not outlive the state it explained. Opening the encoder clears it,
    // and so does a closed state reported without a cause, after which Health falls back to its
    // plain "not open" message.
    if (open || problem.empty()) {
        encoderProblem_.erase(encoder);
    } else {
        encoderProblem_[encoder] = problem;
    }
}

namespace {

// An encoder call as the desk names it; the metrics' labels keep the call's own name.
std::string EncoderCallWords(const std::string& operation) {
    static const std::pair<const char*, const char*> kWords[] = {
        {"connect", "打开端口"}, {"disconnect", "关闭端口"}, {"beep", "蜂鸣"},
        {"write", "写卡"},       {"read", "读卡"},           {"erase", "注销卡"}};
    for (const auto& [name, words] : kWords) {
        if (operation == name) return words;
    }
    // A call without a translation is shown under its own name.
    return operation;
}

}  // namespace

void MetricsRegistry::RecordEncoderCall(const std::string& encoder, const std::string& operation, bool ok) {
    std::lock_guard lock(mutex_);
    // The outcome is part of the key, so successes and failures of one operation count separately.
    // A later success leaves the last error text in place, which is why that text carries its
    // time.
    ++encoderCalls_[{encoder, operation, ok}];
    if (!ok)
        encoderLastError_[encoder] =
            EncoderCallWords(operation) + " 失败于 " + platform::FormatDateTime(platform::Now());
}

MetricsSnapshot MetricsRegistry::Snapshot() const {
    std::lock_guard lock(mutex_);
    // Read once, so that the wait shown and the alarm flag come from the same moment. The alarm
    // needs strictly more than the limit: at the default of 300, a wait of 300 s is still quiet
    // and 301 s raises it.
    const std::optional<int64_t> wait = SpoolWait();
    return MetricsSnapshot{listenerUp_,
                           encoderOpen_,
                           encoderLastError_,
                           encoderProblem_,
                           cardCounter_,
                           fiasLink_,
                           fiasLinkHolder_,
                           database_,
                           spoolRows_,
                           wait,
                           wait && *wait > spoolAlarm_.count()};
}

// Gives nothing when the spool is empty or the time of its oldest row is unknown. A row time ahead
// of the clock, as after the clock was set back, counts as a wait of 0 rather than a negative one.
std::optional<int64_t> MetricsRegistry::SpoolWait() const {
    if (spoolRows_ == 0 || !spoolOldest_) return std::nullopt;
    return std::max<int64_t>((platform::Now() - *spoolOldest_).count(), 0);
}

void MetricsRegistry::SetSpool(std::size_t rows, std::optional<platform::DateTime> oldest) {
    std::lock_guard lock(mutex_);
    spoolRows_ = rows;
    // A time passed along with zero rows is dropped, so an empty spool never has an age.
    spoolOldest_ = rows == 0 ? std::nullopt : oldest;
    // Once set, this stays set: after the spool drains, its series go on at 0 instead of
    // vanishing.
    spoolShown_ = spoolShown_ || rows > 0;
}

void MetricsRegistry::SetSpoolAlarm(std::chrono::seconds alarm) {
    std::lock_guard lock(mutex_);
    spoolAlarm_ = alarm;
}

void MetricsRegistry::SetCardCounter(int64_t value) {
    std::lock_guard lock(mutex_);
    cardCounter_ = value;
}

void MetricsRegistry::SetDatabase(bool usable, const std::string& reason) {
    std::lock_guard lock(mutex_);
    // The first call also makes the whole database group appear in Render. Errors and statement
    // times recorded earlier are kept and show up from then on.
    database_ = std::make_pair(usable, reason);
}

void MetricsRegistry::RecordDatabaseError(const std::string& kind) {
    std::lock_guard lock(mutex_);
    ++databaseErrors_[kind];
}

void MetricsRegistry::RecordDatabaseStatement(double seconds) {
    std::lock_guard lock(mutex_);
    databaseStatements_.Add(seconds);
}

void MetricsRegistry::SetFiasLink(bool connected, bool established) {
    std::lock_guard lock(mutex_);
    fiasLink_ = std::make_pair(connected, established);
}

void MetricsRegistry::SetFiasLinkHolder(bool here, const std::string& holder) {
    std::lock_guard lock(mutex_);
    fiasLinkHolder_ = std::make_pair(here, holder);
}

void MetricsRegistry::RecordApiCall(const std::string& route, int status, const std::string& token) {
    std::lock_guard lock(mutex_);
    ++apiCalls_[{route, status, token}];
}

// The maps are walked in key order, so series keep a stable order between scrapes. The lock is
// held while the text is built, so recording threads wait until it is done.
std::string MetricsRegistry::Render() const {
    std::lock_guard lock(mutex_);
    std::string out;
    Header(out, "vorpade_info", "gauge", "接口类型与版本");
    out += "vorpade_info{kind=\"" + Label(kind_) + "\"} 1\n";
    Header(out, "vorpade_listener_up", "gauge", "监听服务器是否在运行 (1 运行, 0 未运行)");
    out += std::string("vorpade_listener_up ") + (listenerUp_ ? "1" : "0") + "\n";

    Header(out, "vorpade_requests_total", "counter", "按类型和结果统计的请求数");
    // This label comes first and brings its own trailing comma, while the optional reason label
    // comes last and brings a leading one. Either can be absent without leaving a stray comma.
    const auto frontEndLabel = [](const std::string& frontEnd) {
        return frontEnd.empty() ? std::string() : "frontend=\"" + Label(frontEnd) + "\",";
    };
    for (const auto& [key, count] : requests_) {
        const auto& [frontEnd, type, result, reason] = key;
        const std::string reasonLabel = reason.empty() ? std::string() : ",reason=\"" + Label(reason) + "\"";
        out += "vorpade_requests_total{" + frontEndLabel(frontEnd) + "type=\"" + Label(type) +
               "\",result=\"" + Label(result) + "\"" + reasonLabel + "} " + std::to_string(count) + "\n";
    }
    Header(out, "vorpade_replies_not_sent_total", "counter", "已写出但对方未收到的回复数");
    out += "vorpade_replies_not_sent_total " + std::to_string(repliesNotSent_) + "\n";

    Header(out, "vorpade_request_duration_seconds", "histogram", "请求从到达到处理完毕的时间 (秒)");
    for (const auto& [key, histogram] : latency_) {
        histogram.Render("vorpade_request_duration_seconds",
                         frontEndLabel(key.first) + "type=\"" + Label(key.second) + "\"", out);
    }

    Header(out, "vorpade_encoder_open", "gauge", "读卡器端口是否已打开 (1 已打开, 0 未打开)");
    for (const auto& [encoder, open] : encoderOpen_) {
        out += "vorpade_encoder_open{encoder=\"" + Label(encoder) + "\"} " + (open ? "1" : "0") + "\n";
    }
    Header(out, "vorpade_encoder_calls_total", "counter", "按读卡器、操作和结果统计的读卡器调用数");
    for (const auto& [key, count] : encoderCalls_) {
        const auto& [encoder, operation, ok] = key;
        out += "vorpade_encoder_calls_total{encoder=\"" + Label(encoder) + "\",operation=\"" +
               Label(operation) + "\",result=\"" + (ok ? "ok" : "fail") + "\"} " + std::to_string(count) +
               "\n";
    }
    if (cardCounter_) {
        Header(out, "vorpade_card_counter", "gauge", "最近发出的卡号 (卡号计数器)");
        out += "vorpade_card_counter " + std::to_string(*cardCounter_) + "\n";
    }
    if (database_) {
        Header(out, "vorpade_database_up", "gauge", "共享数据库是否可用 (1 可用, 0 不可用或结构版本不对)");
        out += std::string("vorpade_database_up ") + (database_->first ? "1" : "0") + "\n";
        Header(out, "vorpade_database_errors_total", "counter", "按种类统计的数据库操作失败数");
        for (const auto& [kind, count] : databaseErrors_) {
            out +=
                "vorpade_database_errors_total{kind=\"" + Label(kind) + "\"} " + std::to_string(count) + "\n";
        }
        Header(out, "vorpade_database_statement_seconds", "histogram",
               "每条数据库语句从发出到得到结果的时间 (秒)");
        databaseStatements_.Render("vorpade_database_statement_seconds", "", out);
    }
    if (fiasLink_) {
        Header(out, "vorpade_fias_link_connected", "gauge", "FIAS 链路是否已连接 (1 已连接, 0 未连接)");
        out += std::string("vorpade_fias_link_connected ") + (fiasLink_->first ? "1" : "0") + "\n";
        Header(out, "vorpade_fias_link_established", "gauge", "FIAS 链路是否已建立 (收到 LA 后为 1)");
        out += std::string("vorpade_fias_link_established ") + (fiasLink_->second ? "1" : "0") + "\n";
    }
    if (fiasLinkHolder_) {
        Header(out, "vorpade_fias_link_held", "gauge", "FIAS 链路是否由本机负责 (1 本机, 0 另一台前台)");
        out += std::string("vorpade_fias_link_held ") + (fiasLinkHolder_->first ? "1" : "0") + "\n";
        // The holder is named only while another desk has the link, so this series ends when this
        // desk takes over.
        if (!fiasLinkHolder_->first) {
            Header(out, "vorpade_fias_link_holder", "gauge", "负责 FIAS 链路的前台");
            out += "vorpade_fias_link_holder{desk=\"" + Label(fiasLinkHolder_->second) + "\"} 1\n";
        }
    }
    // Shown from the first time the spool held rows on, so a series that appears is news.
    if (spoolShown_) {
        Header(out, "vorpade_spool_rows", "gauge", "暂存文件中尚未写入记录库的行数");
        out += "vorpade_spool_rows " + std::to_string(spoolRows_) + "\n";
        Header(out, "vorpade_spool_oldest_seconds", "gauge", "暂存文件中最早一行已等待的时间 (秒)");
        // An emptied spool has no wait and is written as 0.
        out += "vorpade_spool_oldest_seconds " + std::to_string(SpoolWait().value_or(0)) + "\n";
    }
    if (!apiCalls_.empty()) {
        Header(out, "vorpade_api_requests_total", "counter", "按路由和状态码统计的发卡接口 (HTTP) 调用数");
        for (const auto& [key, count] : apiCalls_) {
            const auto& [route, status, token] = key;
            const std::string tokenLabel = token.empty() ? std::string() : ",token=\"" + Label(token) + "\"";
            out += "vorpade_api_requests_total{route=\"" + Label(route) + "\",status=\"" +
                   std::to_string(status) + "\"" + tokenLabel + "} " + std::to_string(count) + "\n";
        }
    }
    return out;
}

// The first cause found is the only one reported, in the order listener, encoders, database,
// spool. What has never been reported does not count against health: an encoder without a
// SetEncoderOpen call or a database that was never set passes.
HealthStatus MetricsRegistry::Health() const {
    std::lock_guard lock(mutex_);
    if (!listenerUp_) return {false, "监听服务器未运行"};
    // With several encoders closed, the one whose name sorts first is named.
    for (const auto& [encoder, open] : encoderOpen_) {
        if (!open) {
            const auto problem = encoderProblem_.find(encoder);
            if (problem != encoderProblem_.end())
                return {false, "读卡器不应答: " + encoder + "（" + problem->second + "）"};
            return {false, "读卡器端口未打开: " + encoder};
        }
    }
    if (database_ && !database_->first) return {false, "数据库不可用: " + database_->second};
    // The same strict comparison as in Snapshot, so page and health verdict agree on when the
    // alarm starts.
    if (const std::optional<int64_t> wait = SpoolWait(); wait && *wait > spoolAlarm_.count()) {
        return {false, "暂存文件中有 " + std::to_string(spoolRows_) + " 行记录未写入记录库，最早的已等待 " +
                           std::to_string(*wait) + " 秒"};
    }
    return {true, "正常"};
}

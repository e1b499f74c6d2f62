/*
 * Draws the status page from one snapshot of the metrics, the encoder list and one reading of the
 * store. StoreSection fills a StoreReading while it writes its own text; the banner, today's
 * counts and the desks are then drawn from that reading. Facts brings the same sources into the
 * plain values AlertBanner takes. Each section function returns its own HTML, and StatusPage puts
 * them in order.
 */
#include "web/ConsolePages.h"

#include <algorithm>

#include <httplib.h>

#include <chrono>
#include <string>
#include <vector>

#include "shell/Metrics.h"
#include "store/RecordStore.h"
#include "web/WebConsole.h"
#include "web/WebPages.h"

namespace web {

namespace {

// What the store gave for the page, read once.
struct StoreReading {
    // Set only after the version, the counts and the desks have all been read; it also means that
    // the store pointer is not null.
    bool readable = false;
    // Why the reading failed; used by the banner only while `readable` is false.
    std::string problem;
    std::vector<OperationCount> counts;
    std::vector<DeskBeat> desks;
};

std::string ListenerSection(const std::string& listener, const MetricsSnapshot& snapshot) {
    return "<h2>监听</h2><table><tr><th>接口</th><th>状态</th></tr><tr>" + Cell(listener) + "<td>" +
           YesNo(snapshot.listenerUp, "运行中", "未运行") + "</td></tr></table>";
}

// The encoder list gives the rows, and the metrics are looked up by port, not by encoder number.
std::string EncoderSection(const std::vector<EncoderStatus>& encoders, const MetricsSnapshot& snapshot) {
    std::string section =
        "<table><tr><th>编号</th><th>端口</th><th>打开</th><th>忙</th><th>最近错误</th></tr>";
    {
        for (const EncoderStatus& encoder : encoders) {
            const auto open = snapshot.encoderOpen.find(encoder.port);
            const auto error = snapshot.encoderLastError.find(encoder.port);
            const auto problem = snapshot.encoderProblem.find(encoder.port);
            // Only a port known to be closed marks the row; one without a recorded state does not.
            const bool down = open != snapshot.encoderOpen.end() && !open->second;
            // The missing state is tested first, so `open` is followed only when it was found. A
            // problem found by the probe then takes the place of the open or closed state.
            section += std::string(down ? "<tr class=\"down\">" : "<tr>") + Cell(encoder.id) +
                       Cell(encoder.port) + "<td>" +
                       (open == snapshot.encoderOpen.end() ? std::string("未知")
                        : problem != snapshot.encoderProblem.end()
                            ? "<span class=\"bad\">不应答：" + Html(problem->second) + "</span>"
                            : YesNo(open->second, "已打开", "未打开")) +
                       "</td>" + Cell(encoder.busy ? "忙" : "空闲") +
                       Cell(error == snapshot.encoderLastError.end() ? "无" : error->second) + "</tr>";
        }
    }
    return "<h2>读卡器</h2>" + Scrolling(section + "</table>");
}

std::string FiasSection(const MetricsSnapshot& snapshot) {
    std::string section = "<h2>FIAS 链路</h2><p>";
    if (!snapshot.fiasLink) {
        section += "未启用";
    } else {
        section += YesNo(snapshot.fiasLink->first, "已连接", "未连接");
        // The second value tells whether the link is established, which is worth saying only once
        // it is connected.
        if (snapshot.fiasLink->first) section += snapshot.fiasLink->second ? "，链路已建立" : "，链路未建立";
    }
    // The holder is a pair: whether this desk holds the link, and the name of the holder, which
    // may be empty.
    if (snapshot.fiasLinkHolder) {
        const auto& [ours, holder] = *snapshot.fiasLinkHolder;
        section += "；" + (ours ? std::string("由本前台持有")
                                : "由 " + Html(holder.empty() ? std::string("（未知）") : holder) + " 持有");
    }
    return section + "</p>";
}

// The store's kind, whether it answers and its schema version; reads today's counts and the
// desks into `reading` on the way.
std::string StoreSection(const WebConsoleSources& sources, platform::DateTime today, StoreReading& reading) {
    std::string section = "<h2>记录库</h2><p>";
    if (!sources.store) {
        section += "<span class=\"bad\">无法打开</span>：" + Html(sources.storeProblem);
        // The banner prints this reason in brackets, so an empty one is replaced with fixed words.
        reading.problem = sources.storeProblem.empty() ? "无法打开" : sources.storeProblem;
    } else {
        try {
            const int version = sources.store->SchemaVersion();
            section += Html(sources.store->Kind()) + "：" + YesNo(true, "可以访问", "") + "，结构版本 " +
                       std::to_string(version);
            reading.counts = sources.store->OperationCounts(today);
            reading.desks = sources.store->Desks();
            // Has to stay last: if any read above throws, the flag stays false and the rest of the
            // page treats the store as unreadable.
            reading.readable = true;
        } catch (const std::exception& e) {
            section +=
                Html(sources.store->Kind()) + "：" + YesNo(false, "", "无法访问") + "，" + Html(e.what());
            reading.problem = e.what();
        }
    }
    return section + "</p>";
}

// The banner's facts: the encoders and the link as the metrics know them, the store as this
// page found it, the spool as the program hands it in.
StatusFacts Facts(const WebConsoleSources& sources, const MetricsSnapshot& snapshot,
                  const std::vector<EncoderStatus>& encoders, const StoreReading& reading) {
    StatusFacts facts;
    for (const EncoderStatus& encoder : encoders) {
        const auto open = snapshot.encoderOpen.find(encoder.port);
        // Stays without a value when the port has no recorded state, which AlertBanner takes as no
        // fault.
        std::optional<bool> answers;
        if (open != snapshot.encoderOpen.end()) answers = open->second;
        // An encoder its probe found not answering is down whatever its port's state.
        if (snapshot.encoderProblem.count(encoder.port) != 0) answers = false;
        facts.encoders.push_back({encoder.id, encoder.port, answers});
    }
    if (snapshot.fiasLink) {
        // True only when a holder is known and it is not this desk. Without a known holder, a lost
        // link counts as this desk's fault to report.
        const bool elsewhere = snapshot.fiasLinkHolder && !snapshot.fiasLinkHolder->first;
        // The second value changes meaning here: in the snapshot it says the link is established,
        // in the facts that another desk holds it.
        facts.fiasLink = std::make_pair(snapshot.fiasLink->first, elsewhere);
    }
    // What this page has just met comes first; the metrics' own view of the database is asked only
    // when the page could read the store.
    if (!reading.readable) {
        facts.databaseProblem = reading.problem;
    } else if (snapshot.database && !snapshot.database->first) {
        facts.databaseProblem = snapshot.database->second;
    }
    // The program's own figures win when it provides them. Otherwise the snapshot counts only
    // while its alarm is on, and its wait is raised to at least kStuckSpoolSeconds so that
    // AlertBanner's test passes: 120 seconds becomes 300, while 900 stays 900.
    if (sources.spool) {
        facts.spool = sources.spool();
    } else if (snapshot.spoolRows > 0 && snapshot.spoolAlarm) {
        // Past the store's own alarm ([Database] SpoolAlarmSeconds): stuck, whatever the banner's own bound.
        facts.spool =
            SpoolBacklog{static_cast<int64_t>(snapshot.spoolRows),
                         std::max<int64_t>(snapshot.spoolOldestSeconds.value_or(0), kStuckSpoolSeconds)};
    }
    return facts;
}

// Rows the store has not taken yet: a red line once the oldest has waited past the alarm.
std::string SpoolSection(const MetricsSnapshot& snapshot) {
    // With nothing waiting, the section disappears altogether.
    if (snapshot.spoolRows == 0) return "";
    const std::string text = "暂存文件中有 " + std::to_string(snapshot.spoolRows) + " 行记录尚未写入记录库" +
                             (snapshot.spoolOldestSeconds
                                  ? "，最早的已等待 " + std::to_string(*snapshot.spoolOldestSeconds) + " 秒"
                                  : std::string());
    return std::string("<p class=\"") + (snapshot.spoolAlarm ? "error" : "note") + "\">" + Html(text) +
           "</p>";
}

std::string CardCounterSection(const MetricsSnapshot& snapshot) {
    return "<h2>卡号计数</h2><p>" +
           (snapshot.cardCounter ? std::to_string(*snapshot.cardCounter) : std::string("（尚无）")) + "</p>";
}

// Each operation's successes and failures today.
std::string TodaySection(const WebConsoleSources& sources, const StoreReading& reading) {
    std::string section = "<h2>今日</h2>";
    // `readable` must be tested first, since the store may be null when it is false.
    if (!reading.readable || !sources.store->KeepsCardTrail()) return section + NoTrailNote();
    section += "<p><a href=\"/day\">今日日报</a></p><table><tr><th>操作</th><th>成功</th><th>失败</th></tr>";
    for (const char* operation : {"IssueCard", "ReadCard", "EraseCard"}) {
        // The store may give several rows for one operation, so they are summed by outcome. An
        // operation without rows still gets its line, with zeros.
        int64_t ok = 0, failed = 0;
        for (const OperationCount& count : reading.counts) {
            if (count.Operation != operation) continue;
            (count.Succeeded ? ok : failed) += count.Count;
        }
        section += "<tr>" + Cell(OperationName(operation)) + Cell(std::to_string(ok)) + "<td" +
                   (failed > 0 ? " class=\"bad\"" : "") + ">" + std::to_string(failed) + "</td></tr>";
    }
    return section + "</table>";
}

// The desks of a shared store, each running while its heartbeat is recent.
std::string DesksSection(const std::vector<DeskBeat>& desks) {
    std::string section =
        "<table><tr><th>前台</th><th>主机</th><th>端口</th><th>版本</th><th>最后一次心跳</th>"
        "<th>状态</th></tr>";
    for (const DeskBeat& desk : desks) {
        // A heartbeat 90 seconds old still counts as running; at 91 the desk is shown as stopped.
        section += "<tr>" + Cell(desk.Desk) + Cell(desk.Host) + Cell(std::to_string(desk.Port)) +
                   Cell(desk.Version) + Cell(desk.LastSeen) + "<td>" +
                   YesNo(desk.SecondsAgo <= 90, "运行中", "已停止") + "</td></tr>";
    }
    return "<h2>前台</h2>" + Scrolling(section + "</table>");
}

}  // namespace

void StatusPage(const WebConsoleSources& sources, const httplib::Request&, httplib::Response& response) {
    // One snapshot serves the whole page, so the banner and the sections agree. Without metrics,
    // an empty one stands in.
    const MetricsSnapshot snapshot = sources.metrics ? sources.metrics->Snapshot() : MetricsSnapshot{};
    const std::vector<EncoderStatus> encoders =
        sources.encoders ? sources.encoders() : std::vector<EncoderStatus>{};
    const platform::DateTime today = std::chrono::floor<std::chrono::days>(sources.now());
    StoreReading reading;
    // Built before the banner although shown further down, because this call fills `reading`,
    // which Facts and the later sections need.
    const std::string store = StoreSection(sources, today, reading);
    std::string body = AlertBanner(Facts(sources, snapshot, encoders, reading));
    body += ListenerSection(sources.listener, snapshot);
    body += EncoderSection(encoders, snapshot);
    body += FiasSection(snapshot);
    body += store;
    body += SpoolSection(snapshot);
    body += CardCounterSection(snapshot);
    body += TodaySection(sources, reading);
    // The list is empty when the store could not be read, which leaves just the table's headings.
    if (sources.sharedStore) body += DesksSection(reading.desks);
    body += "<p class=\"note\">页面每 30 秒自动刷新。</p>";
    // The 30 matches the seconds named in the note above; change both together.
    response.set_content(Page("状态", "status", body, 30), kHtml);
}

}  // namespace web

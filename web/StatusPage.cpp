#include "web/ConsolePages.h"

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
    bool readable = false;
    std::vector<OperationCount> counts;
    std::vector<DeskBeat> desks;
};

std::string ListenerSection(const std::string& listener, const MetricsSnapshot& snapshot) {
    return "<h2>监听</h2><table><tr><th>接口</th><th>状态</th></tr><tr>" + Cell(listener) + "<td>" +
           YesNo(snapshot.listenerUp, "运行中", "未运行") + "</td></tr></table>";
}

std::string EncoderSection(const WebConsoleSources& sources, const MetricsSnapshot& snapshot) {
    std::string section =
        "<h2>读卡器</h2><table><tr><th>编号</th><th>端口</th><th>打开</th><th>忙</th><th>最近错误</th></tr>";
    if (sources.encoders) {
        for (const EncoderStatus& encoder : sources.encoders()) {
            const auto open = snapshot.encoderOpen.find(encoder.port);
            const auto error = snapshot.encoderLastError.find(encoder.port);
            const auto problem = snapshot.encoderProblem.find(encoder.port);
            const bool down = open != snapshot.encoderOpen.end() && !open->second;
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
    return section + "</table>";
}

std::string FiasSection(const MetricsSnapshot& snapshot) {
    std::string section = "<h2>FIAS 链路</h2><p>";
    if (!snapshot.fiasLink) {
        section += "未启用";
    } else {
        section += YesNo(snapshot.fiasLink->first, "已连接", "未连接");
        if (snapshot.fiasLink->first) section += snapshot.fiasLink->second ? "，链路已建立" : "，链路未建立";
    }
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
    } else {
        try {
            const int version = sources.store->SchemaVersion();
            section += Html(sources.store->Kind()) + "：" + YesNo(true, "可以访问", "") + "，结构版本 " +
                       std::to_string(version);
            reading.counts = sources.store->OperationCounts(today);
            reading.desks = sources.store->Desks();
            reading.readable = true;
        } catch (const std::exception& e) {
            section +=
                Html(sources.store->Kind()) + "：" + YesNo(false, "", "无法访问") + "，" + Html(e.what());
        }
    }
    return section + "</p>";
}

std::string CardCounterSection(const MetricsSnapshot& snapshot) {
    return "<h2>卡号计数</h2><p>" +
           (snapshot.cardCounter ? std::to_string(*snapshot.cardCounter) : std::string("（尚无）")) + "</p>";
}

// Each operation's successes and failures today.
std::string TodaySection(const WebConsoleSources& sources, const StoreReading& reading) {
    std::string section = "<h2>今日</h2>";
    if (!reading.readable || !sources.store->KeepsCardTrail()) return section + NoTrailNote();
    section += "<table><tr><th>操作</th><th>成功</th><th>失败</th></tr>";
    for (const char* operation : {"IssueCard", "ReadCard", "EraseCard"}) {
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
        "<h2>前台</h2><table><tr><th>前台</th><th>主机</th><th>端口</th><th>版本</th><th>最后一次心跳</th>"
        "<th>状态</th></tr>";
    for (const DeskBeat& desk : desks) {
        section += "<tr>" + Cell(desk.Desk) + Cell(desk.Host) + Cell(std::to_string(desk.Port)) +
                   Cell(desk.Version) + Cell(desk.LastSeen) + "<td>" +
                   YesNo(desk.SecondsAgo <= 90, "运行中", "已停止") + "</td></tr>";
    }
    return section + "</table>";
}

}  // namespace

void StatusPage(const WebConsoleSources& sources, const httplib::Request&, httplib::Response& response) {
    const MetricsSnapshot snapshot = sources.metrics ? sources.metrics->Snapshot() : MetricsSnapshot{};
    std::string body = ListenerSection(sources.listener, snapshot);
    body += EncoderSection(sources, snapshot);
    body += FiasSection(snapshot);
    const platform::DateTime today = std::chrono::floor<std::chrono::days>(sources.now());
    StoreReading reading;
    body += StoreSection(sources, today, reading);
    body += CardCounterSection(snapshot);
    body += TodaySection(sources, reading);
    if (sources.sharedStore) body += DesksSection(reading.desks);
    body += "<p class=\"note\">页面每 30 秒自动刷新。</p>";
    response.set_content(Page("状态", "status", body, 30), kHtml);
}

}  // namespace web

/*
 * Renders the hourly issue counts and failure reasons of the last 168 clock hours. ChartsPage sets
 * the window's start and owns the body string that AddCharts appends to. A missing or throwing
 * store becomes text in that body, so the page is still built.
 */
#include "web/ConsolePages.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "store/RecordStore.h"
#include "web/WebConsole.h"
#include "web/WebPages.h"

namespace web {

namespace {

constexpr int kHours = 7 * 24;

// Adds the issues per hour since `from`, then the failures by reason, to `body`. Throws what the
// store throws, leaving in `body` what was read before.
void AddCharts(RecordStore& store, platform::DateTime from, std::string& body) {
    const auto hours = store.IssuedPerHour(from);
    int64_t total = 0;
    for (const auto& hour : hours) total += hour.second;
    body += "<h2>最近 7 天每小时发卡数（共 " + std::to_string(total) + " 张）</h2>" +
            HourlyChart(hours, from, kHours);
    std::vector<std::pair<std::string, int64_t>> reasons;
    // Reasons the store counts apart may read alike in words: they are one bar.
    for (const auto& [counted, count] : store.FailuresByReason(from, 10)) {
        const std::string words = FailureReasonWords(counted);
        const auto same =
            std::find_if(reasons.begin(), reasons.end(), [&](const auto& r) { return r.first == words; });
        if (same == reasons.end()) {
            reasons.emplace_back(words, count);
        } else {
            same->second += count;
        }
    }
    // Merging can lift a later reason over an earlier one: counts 5, 4 and 3 whose last two read
    // alike become 5 and 7, and 7 must move first. Ties keep the order they were met in.
    std::stable_sort(reasons.begin(), reasons.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    body += "<h2>最近 7 天失败原因</h2>";
    if (reasons.empty()) {
        body += "<p class=\"note\">没有失败的操作。</p>";
        return;
    }
    body += ReasonChart(reasons) + "<table><tr><th>原因</th><th>次数</th></tr>";
    for (const auto& [reason, count] : reasons)
        body += "<tr>" + Cell(reason) + Cell(std::to_string(count)) + "</tr>";
    body += "</table>";
}

}  // namespace

void ChartsPage(const WebConsoleSources& sources, const httplib::Request&, httplib::Response& response) {
    // The running hour is the window's last: at 14:35 on the 8th it starts at 15:00 on the 1st,
    // 167 hours before 14:00.
    const platform::DateTime from =
        std::chrono::floor<std::chrono::hours>(sources.now()) - std::chrono::hours(kHours - 1);
    std::string body;
    if (!sources.store) {
        body += StoreMissing(sources.storeProblem);
    } else {
        try {
            AddCharts(*sources.store, from, body);
        } catch (const std::exception& e) {
            // When only the failure query throws, the hourly chart is already in the body and
            // stays above this message.
            body += StoreFailure(e);
        }
    }
    response.set_content(Page("图表", "charts", body), kHtml);
}

}  // namespace web

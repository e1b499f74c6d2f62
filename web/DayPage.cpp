/*
 * Builds the daily report page, which shows one day's card operations as totals, by hour, by
 * failure reason, by encoder and, for a shared store, by desk. DayPage settles which day is meant,
 * puts the date form on top and asks the store for that day's counts. DayReport then goes through
 * those counts once, adding each to several tallies, and turns the tallies into tables and charts.
 * The helpers return pieces of HTML as strings, and nothing is kept between requests.
 */
#include <httplib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "store/RecordStore.h"
#include "web/ConsolePages.h"
#include "web/ConsoleRequest.h"
#include "web/WebConsole.h"
#include "web/WebPages.h"

namespace web {

namespace {

// The order here is the index into Tally's arrays and the column order that TallyHead spells out
// by hand, so a change here needs the same change there.
constexpr std::array<const char*, 3> kOperations = {"IssueCard", "ReadCard", "EraseCard"};

// Successes of each operation and all failures, of one hour, encoder or desk.
struct Tally {
    // Indexed as kOperations: 0 issued, 1 read, 2 erased.
    std::array<int64_t, 3> succeeded{};
    std::array<int64_t, 3> failed{};

    // An operation outside kOperations adds nothing. A successful IssueCard row with Count 5 adds
    // 5 to succeeded[0]; a failed EraseCard row with Count 2 adds 2 to failed[2].
    void Add(const DayCount& count) {
        for (std::size_t i = 0; i < kOperations.size(); ++i) {
            if (count.Operation != kOperations[i]) continue;
            (count.Succeeded ? succeeded : failed)[i] += count.Count;
        }
    }
    int64_t Failed() const { return failed[0] + failed[1] + failed[2]; }
};

// With `fault` set, a number above zero gets the "bad" class; a zero stays plain, so a clean day
// shows no marked cells.
std::string NumberCell(int64_t n, bool fault = false) {
    return std::string("<td class=\"number") + (fault && n > 0 ? " bad" : "") + "\">" + std::to_string(n) +
           "</td>";
}

// `first` goes into the markup as it stands, so callers pass fixed text.
std::string TallyHead(const char* first) {
    return std::string("<tr><th>") + first +
           "</th><th>发卡成功</th><th>发卡失败</th><th>读卡成功</th><th>读卡失败</th><th>注销成功</th>"
           "<th>注销失败</th></tr>";
}

std::string TallyCells(const Tally& t) {
    std::string cells;
    // A success cell and then a failure cell for each operation: six cells, to match the six
    // headings after TallyHead's first.
    for (std::size_t i = 0; i < kOperations.size(); ++i)
        cells += NumberCell(t.succeeded[i]) + NumberCell(t.failed[i], true);
    return cells;
}

// A table of tallies by key (encoder or desk), with `empty` naming the rows of no key.
std::string TallyTable(const char* id, const char* first, const std::map<std::string, Tally>& tallies,
                       const char* empty) {
    std::string table = "<table id=\"" + std::string(id) + "\">" + TallyHead(first);
    // The map gives the rows in key order, so the row without a key, if there is one, comes first.
    for (const auto& [key, tally] : tallies)
        table += "<tr>" + Cell(key.empty() ? empty : key) + TallyCells(tally) + "</tr>";
    return Scrolling(table + "</table>");
}

// `dateText` fills the input box, while the links to the day before and the day after are worked
// out from `day`.
std::string DayForm(const std::string& dateText, platform::DateTime day) {
    const auto link = [](platform::DateTime d, const char* text) {
        // The first ten characters are the date alone, the form DayPage takes back in `date`.
        return "<a href=\"/day?date=" + platform::FormatDateTime(d).substr(0, 10) + "\">" + text + "</a>";
    };
    return "<form class=\"filter\" method=\"get\" action=\"/day\"><label>日期<input type=\"date\" "
           "name=\"date\" "
           "value=\"" +
           Html(dateText) + "\"></label><button type=\"submit\">查看</button></form><p class=\"pager\">" +
           link(day - std::chrono::days(1), "前一天") + link(day + std::chrono::days(1), "后一天") + "</p>";
}

// The day's sections from its counts.
std::string DayReport(const std::vector<DayCount>& counts, platform::DateTime day, bool sharedStore) {
    std::array<Tally, 24> hours{};
    Tally total;
    std::map<std::string, Tally> encoders, desks;
    std::map<std::string, int64_t> reasons;
    std::vector<std::pair<platform::DateTime, int64_t>> issued;
    for (const DayCount& count : counts) {
        // The check guards the array index. A count with an hour outside 0 to 23 is missing from
        // the hourly table but still counts in the totals below.
        if (count.Hour >= 0 && count.Hour < 24) hours[static_cast<std::size_t>(count.Hour)].Add(count);
        total.Add(count);
        encoders[count.EncoderId].Add(count);
        desks[count.Desk].Add(count);
        // Keyed by the words shown, so reasons that read the same are added up in one row.
        if (!count.Succeeded) reasons[FailureReasonWords(count.Reason)] += count.Count;
        if (count.Succeeded && count.Operation == "IssueCard")
            issued.emplace_back(day + std::chrono::hours(count.Hour), count.Count);
    }
    std::string body = "<h2>全天</h2>" + Scrolling("<table id=\"day-total\">" + TallyHead("") + "<tr>" +
                                                   Cell("合计") + TallyCells(total) + "</tr></table>");
    // Each entry of `issued` is the start of its hour, so Hour 9 stands at 09:00 of `day`.
    body += "<h2>每小时发卡数</h2>" + HourlyChart(issued, day, 24);
    std::string hourly = "<table id=\"day-hours\">" + TallyHead("时段");
    for (int h = 0; h < 24; ++h) {
        // Pads to two digits: h = 9 gives 09:00–10:00, and the last row, h = 23, ends at 24:00.
        const std::string from = (h < 10 ? "0" : "") + std::to_string(h);
        const std::string to = (h + 1 < 10 ? "0" : "") + std::to_string(h + 1);
        hourly += "<tr>" + Cell(from + ":00–" + to + ":00") + TallyCells(hours[static_cast<std::size_t>(h)]) +
                  "</tr>";
    }
    body += "<h2>按小时</h2>" + Scrolling(hourly + "</table>");
    body += "<h2>失败原因</h2>";
    if (reasons.empty()) {
        body += "<p class=\"note\">这一天没有失败的操作。</p>";
    } else {
        // A map cannot be ordered by its values, so the pairs are copied out. The stable sort
        // leaves equal counts in the map's order: A 2, B 5, C 2 becomes B, A, C.
        std::vector<std::pair<std::string, int64_t>> sorted(reasons.begin(), reasons.end());
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const auto& a, const auto& b) { return a.second > b.second; });
        std::string table = "<table id=\"day-reasons\"><tr><th>原因</th><th>次数</th></tr>";
        for (const auto& [reason, n] : sorted) table += "<tr>" + Cell(reason) + NumberCell(n) + "</tr>";
        body += ReasonChart(sorted) + Scrolling(table + "</table>");
    }
    body += "<h2>按读卡器</h2>" + TallyTable("day-encoders", "读卡器", encoders, "（未知）");
    if (sharedStore) body += "<h2>按前台</h2>" + TallyTable("day-desks", "前台", desks, "（未知）");
    return body;
}

}  // namespace

void DayPage(const WebConsoleSources& sources, const httplib::Request& request, httplib::Response& response) {
    // Cut to midnight, since the store is asked for whole days counted from `day`.
    const platform::DateTime today = std::chrono::floor<std::chrono::days>(sources.now());
    std::string dateText = Param(request, "date");
    platform::DateTime day = today;
    std::string body;
    if (!dateText.empty()) {
        // Only text of exactly ten characters reaches the parser, so the midnight added here is
        // the only time of day in it.
        const auto parsed =
            dateText.size() == 10 ? platform::ParseDateTime(dateText + " 00:00:00") : std::nullopt;
        if (parsed) {
            day = *parsed;
        } else {
            body += "<p class=\"error\">日期 “" + Html(dateText) + "” 无效（应为 年-月-日），显示今天。</p>";
        }
    }
    const std::string shown = platform::FormatDateTime(day).substr(0, 10);
    // At this point `body` holds something only when the date was refused. The box then shows
    // today, the day really reported, and the error line quotes the refused text. This test has to
    // come before the form is put into `body`.
    if (dateText.empty() || body.size() > 0) dateText = shown;
    body = DayForm(dateText, day) + body;
    if (!sources.store) {
        body += StoreMissing(sources.storeProblem);
    } else if (!sources.store->KeepsCardTrail()) {
        body += NoTrailNote();
    } else {
        try {
            // The report is appended only once it is complete, so a store that throws leaves the
            // form and the error message, never half a report.
            body += DayReport(sources.store->DayCounts(day, day + std::chrono::days(1)), day,
                              sources.sharedStore);
        } catch (const std::exception& e) {
            body += StoreFailure(e);
        }
    }
    response.set_content(Page(shown + " 日报", "day", body), kHtml);
}

}  // namespace web

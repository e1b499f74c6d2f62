#include "web/ConsolePages.h"

#include <httplib.h>

#include <optional>
#include <string>
#include <vector>

#include "store/RecordStore.h"
#include "web/ConsoleRequest.h"
#include "web/TrailRequest.h"
#include "web/WebConsole.h"
#include "web/WebPages.h"

namespace web {

namespace {

std::string Option(const std::string& value, const std::string& text, const std::string& selected) {
    return "<option value=\"" + Html(value) + "\"" + (value == selected ? " selected" : "") + ">" +
           Html(text) + "</option>";
}

// The filter form holding the request's values, the CSV link, and what the filter left out.
std::string TrailForm(const TrailRequest& trail, bool sharedStore) {
    std::string form =
        "<form class=\"filter\" method=\"get\" action=\"/trail\">"
        "<label>房间（PMS 房号或锁号）<input name=\"room\" value=\"" +
        Html(trail.roomText) + "\"></label><label>从<input type=\"date\" name=\"from\" value=\"" +
        Html(trail.fromText) + "\"></label><label>到<input type=\"date\" name=\"to\" value=\"" +
        Html(trail.toText) + "\"></label><label>操作<select name=\"op\">" +
        Option("", "全部", trail.operation) + Option("IssueCard", "发卡", trail.operation) +
        Option("ReadCard", "读卡", trail.operation) + Option("EraseCard", "注销", trail.operation) +
        "</select></label><label>结果<select name=\"result\">" + Option("", "全部", trail.result) +
        Option("ok", "成功", trail.result) + Option("failed", "失败", trail.result) + "</select></label>";
    if (sharedStore) form += "<label>前台<input name=\"desk\" value=\"" + Html(trail.desk) + "\"></label>";
    form += "<button type=\"submit\">查询</button> <a href=\"/trail.csv?" + Html(trail.Query()) +
            "\">下载 CSV</a></form>";
    for (const std::string& problem : trail.problems) form += "<p class=\"error\">" + Html(problem) + "</p>";
    return form;
}

std::string CardEventRow(const CardEvent& e, bool sharedStore) {
    const std::string time =
        e.UnreadableTime.empty() ? platform::FormatDateTime(e.EventTime) : e.UnreadableTime;
    return "<tr>" + Cell(time) + Cell(OperationName(e.Operation)) + "<td class=\"" +
           (Succeeded(e.ResultCode) ? "ok" : "bad") + "\">" +
           Html(e.ResultCode.empty() ? "未回复" : e.ResultCode) + "</td>" +
           Cell(e.CardNo ? std::to_string(*e.CardNo) : "") + Cell(e.RoomKey) + Cell(e.RegisterId) +
           Cell(e.UserName.empty() ? e.Peer : e.Peer + " " + e.UserName) + Cell(e.EncoderId) +
           Cell(e.Reason) + (sharedStore ? Cell(e.Desk) : "") + "</tr>";
}

// One page of the card trail from `offset`; `more` is set when a further page exists.
std::string CardEventTable(const WebConsoleSources& sources, const TrailFilter& filter, int64_t offset,
                           bool& more) {
    std::string table = "<h2>卡操作</h2>";
    try {
        std::vector<CardEvent> events = sources.store->TrailPage(filter, offset, kPageRows + 1);
        more = events.size() > static_cast<std::size_t>(kPageRows);
        if (more) events.pop_back();
        if (!sources.store->KeepsCardTrail()) table += NoTrailNote();
        table +=
            "<table id=\"trail\"><tr><th>时间</th><th>操作</th><th>结果</th><th>卡号</th><th>房间</th>"
            "<th>登记号</th><th>来源</th><th>读卡器</th><th>原因</th>" +
            std::string(sources.sharedStore ? "<th>前台</th>" : "") + "</tr>";
        for (const CardEvent& e : events) table += CardEventRow(e, sources.sharedStore);
        table += "</table>";
        if (events.empty()) table += "<p class=\"note\">没有符合条件的卡操作。</p>";
    } catch (const std::exception& e) {
        table += StoreFailure(e);
    }
    return table;
}

std::string IssueRecordRow(const IssueCardRecord& r) {
    const auto time = [](const std::optional<platform::DateTime>& t) {
        return t ? platform::FormatDateTime(*t) : std::string();
    };
    return "<tr>" + Cell(time(r.OpratingTime)) + Cell(r.RoomNo) + Cell(r.CardNo) + Cell(r.GuestName) +
           Cell(r.RegisterId) + Cell(time(r.CheckInTime)) + Cell(time(r.CheckOutTime)) +
           Cell(r.IsCopy ? "是" : "否") + "</tr>";
}

// One page of the issue records from `offset`; `more` is set when a further page exists.
std::string IssueRecordTable(RecordStore& store, const TrailFilter& filter, int64_t offset, bool& more) {
    std::string table = "<h2>发卡记录</h2>";
    try {
        std::vector<IssueCardRecord> records = store.IssueRecordPage(filter, offset, kPageRows + 1);
        if (records.size() > static_cast<std::size_t>(kPageRows)) {
            more = true;
            records.pop_back();
        }
        table +=
            "<table "
            "id=\"records\"><tr><th>操作时间</th><th>房间</th><th>卡号</th><th>客人</th><th>登记号</th>"
            "<th>入住</th><th>离店</th><th>副卡</th></tr>";
        for (const IssueCardRecord& r : records) table += IssueRecordRow(r);
        table += "</table>";
        if (records.empty()) table += "<p class=\"note\">没有符合条件的发卡记录。</p>";
    } catch (const std::exception& e) {
        table += StoreFailure(e);
    }
    return table;
}

}  // namespace

void TrailPage(const WebConsoleSources& sources, const httplib::Request& request,
               httplib::Response& response) {
    std::string body;
    TrailRequest trail;
    try {
        trail = ReadTrailRequest(request, sources.store.get());
    } catch (const std::exception& e) {
        body += StoreFailure(e);
    }
    const int64_t page = PageNumber(request);
    body += TrailForm(trail, sources.sharedStore);
    if (!sources.store) {
        body += StoreMissing(sources.storeProblem);
        response.set_content(Page("制卡记录", "trail", body), kHtml);
        return;
    }
    const int64_t offset = (page - 1) * kPageRows;
    bool more = false;
    body += CardEventTable(sources, trail.filter, offset, more);
    body += IssueRecordTable(*sources.store, trail.filter, offset, more);
    body += Pager(page, more, "/trail?" + trail.Query() + "&page=");
    response.set_content(Page("制卡记录", "trail", body), kHtml);
}

}  // namespace web

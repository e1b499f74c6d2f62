/*
 * Draws the HTML page that shows card operations and issue records under one filter form.
 * TrailPage reads the request into a TrailRequest, prints the form from its texts, then hands its
 * filter and a shared offset to both tables. The two tables report through one `more` flag whether
 * the pager offers a further page, so they turn pages together. Store failures are caught section
 * by section and shown in place, which lets the rest of the page still appear.
 */
#include "web/ConsolePages.h"

#include <httplib.h>

#include <optional>
#include <string>
#include <vector>

#include "store/RecordStore.h"
#include "web/ConsoleRequest.h"
#include "web/RoomNames.h"
#include "web/TrailRequest.h"
#include "web/WebConsole.h"
#include "web/WebPages.h"

namespace web {

namespace {

std::string Option(const std::string& value, const std::string& text, const std::string& selected) {
    return "<option value=\"" + Html(value) + "\"" + (value == selected ? " selected" : "") + ">" +
           Html(text) + "</option>";
}

// The filter form holding the request's values, the download links, and what the filter left out.
std::string TrailForm(const TrailRequest& trail, bool sharedStore) {
    // The value comes from the request and passes through Html before it enters the quoted
    // attribute. Label, name and type are inserted as they are, so they must stay literals.
    const auto field = [](const char* label, const char* name, const std::string& value,
                          const char* type = "text") {
        return std::string("<label>") + label + "<input type=\"" + type + "\" name=\"" + name +
               "\" value=\"" + Html(value) + "\"></label>";
    };
    std::string form =
        "<form class=\"filter\" method=\"get\" action=\"/trail\">" + field("客人姓名", "guest", trail.guest) +
        field("登记号", "reg", trail.registerId) + field("卡号", "card", trail.cardText) +
        field("房间（PMS 房号或锁号）", "room", trail.roomText) +
        field("从", "from", trail.fromText, "date") + field("到", "to", trail.toText, "date") +
        "<label>操作<select name=\"op\">" + Option("", "全部", trail.operation) +
        Option("IssueCard", "发卡", trail.operation) + Option("ReadCard", "读卡", trail.operation) +
        Option("EraseCard", "注销", trail.operation) +
        "</select></label><label>结果<select name=\"result\">" + Option("", "全部", trail.result) +
        Option("ok", "成功", trail.result) + Option("failed", "失败", trail.result) + "</select></label>";
    if (sharedStore) form += field("前台", "desk", trail.desk);
    // The links repeat the filter but no page number, so a download starts at the first matching
    // row whichever page is open. Html is applied to the query because it stands inside an
    // attribute.
    form += "<button type=\"submit\">查询</button></form><p class=\"downloads\"><a href=\"/trail.csv?" +
            Html(trail.Query()) + "\">下载 CSV</a><a href=\"/trail.xlsx?" + Html(trail.Query()) +
            "\">下载 Excel 表格（.xlsx）</a><span class=\"note\">每个文件最多 " +
            std::to_string(kDownloadRows) +
            " 行，超出时文件的最后一行会注明；记录更多时请缩小日期范围分次下载。</span></p>";
    for (const std::string& problem : trail.problems) form += "<p class=\"error\">" + Html(problem) + "</p>";
    return form;
}

// The cells must keep the order of the headings in CardEventTable, including the desk cell, which
// both add under the same sharedStore condition.
std::string CardEventRow(const CardEvent& e, const RoomNames& rooms, bool sharedStore) {
    const std::string time =
        e.UnreadableTime.empty() ? platform::FormatDateTime(e.EventTime) : e.UnreadableTime;
    const bool ok = Succeeded(e.ResultCode);
    return "<tr>" + Cell(time) + Cell(OperationName(e.Operation)) + "<td class=\"" + (ok ? "ok" : "bad") +
           "\">" + ResultWords(e.ResultCode) + "</td>" +
           Cell(ReasonWords(e.ResultCode, e.ReasonCode, e.Reason)) + Cell(CardNumberWords(e.CardNo)) +
           Cell(rooms.Name(e.RoomKey)) + Cell(e.RegisterId) +
           Cell(e.UserName.empty() ? e.Peer : e.Peer + " " + e.UserName) + Cell(e.EncoderId) +
           (sharedStore ? Cell(e.Desk) : "") + "</tr>";
}

// One page of the card trail from `offset`; `more` is set when a further page exists.
std::string CardEventTable(const WebConsoleSources& sources, const TrailFilter& filter,
                           const RoomNames& rooms, int64_t offset, bool& more) {
    std::string table = "<h2>卡操作</h2>";
    try {
        // One row more than the page shows is asked for: if it arrives, a further page exists and
        // the extra row is dropped. This saves a separate count.
        std::vector<CardEvent> events = sources.store->TrailPage(filter, offset, kPageRows + 1);
        more = events.size() > static_cast<std::size_t>(kPageRows);
        if (more) events.pop_back();
        if (!sources.store->KeepsCardTrail()) table += NoTrailNote();
        // The rows are gathered in a string of their own and added once complete, so an exception
        // midway leaves the heading and the failure message but no half-open table.
        std::string rows =
            "<table id=\"trail\"><tr><th>时间</th><th>操作</th><th>结果</th><th>原因</th><th>卡号</th>"
            "<th>房间</th><th>登记号</th><th>来源</th><th>读卡器</th>" +
            std::string(sources.sharedStore ? "<th>前台</th>" : "") + "</tr>";
        for (const CardEvent& e : events) rows += CardEventRow(e, rooms, sources.sharedStore);
        table += Scrolling(rows + "</table>");
        if (events.empty()) table += "<p class=\"note\">没有符合条件的卡操作。</p>";
    } catch (const std::exception& e) {
        table += StoreFailure(e);
    }
    return table;
}

std::string IssueRecordRow(const IssueCardRecord& r, const RoomNames& rooms) {
    const auto time = [](const std::optional<platform::DateTime>& t) {
        return t ? platform::FormatDateTime(*t) : std::string();
    };
    // Written has three states: yes, no, and not known, which leaves the cell blank. A missing
    // time is left blank in the same way.
    return "<tr>" + Cell(time(r.OpratingTime)) + Cell(rooms.Name(r.RoomNo)) +
           Cell(CardNumberWords(r.CardNo)) + Cell(r.GuestName) + Cell(r.RegisterId) +
           Cell(time(r.CheckInTime)) + Cell(time(r.CheckOutTime)) + Cell(r.IsCopy ? "是" : "否") +
           Cell(r.Written ? (*r.Written ? "是" : "否") : "") + "</tr>";
}

// One page of the issue records from `offset`; `more` is set when a further page exists.
std::string IssueRecordTable(RecordStore& store, const TrailFilter& filter, const RoomNames& rooms,
                             int64_t offset, bool& more) {
    std::string table = "<h2>发卡记录</h2>";
    try {
        std::vector<IssueCardRecord> records = store.IssueRecordPage(filter, offset, kPageRows + 1);
        // Here `more` is only raised, whereas CardEventTable assigns it. This table must therefore
        // be drawn second, or a further page of records would be forgotten when the card trail has
        // none.
        if (records.size() > static_cast<std::size_t>(kPageRows)) {
            more = true;
            records.pop_back();
        }
        std::string rows =
            "<table "
            "id=\"records\"><tr><th>操作时间</th><th>房间</th><th>卡号</th><th>客人</th><th>登记号</th>"
            "<th>入住</th><th>离店</th><th>副卡</th><th>已写卡</th></tr>";
        for (const IssueCardRecord& r : records) rows += IssueRecordRow(r, rooms);
        table += Scrolling(rows + "</table>");
        if (records.empty()) table += "<p class=\"note\">没有符合条件的发卡记录。</p>";
    } catch (const std::exception& e) {
        table += StoreFailure(e);
    }
    return table;
}

}  // namespace

// The last row of a download that reached its limit. The number comes from kDownloadRows, so the
// text follows a change of the limit, as does the note beside the links.
std::string DownloadLimitNote() {
    return "已达到每个文件 " + std::to_string(kDownloadRows) +
           " 行的上限，此后的记录未写入；请缩小日期范围分次下载。";
}

void TrailPage(const WebConsoleSources& sources, const httplib::Request& request,
               httplib::Response& response) {
    std::string body;
    // Declared outside the try block because the form and the tables need it either way. If
    // reading throws, nothing has been assigned: the form appears empty and the filter keeps its
    // defaults.
    TrailRequest trail;
    try {
        trail = ReadTrailRequest(request, sources.store.get());
    } catch (const std::exception& e) {
        body += StoreFailure(e);
    }
    const int64_t page = PageNumber(request);
    body += TrailForm(trail, sources.sharedStore);
    // Checked after the form is drawn, so the page keeps its usual shape without a store. The code
    // below dereferences the store and relies on this return.
    if (!sources.store) {
        body += StoreMissing(sources.storeProblem);
        response.set_content(Page("制卡记录", "trail", body), kHtml);
        return;
    }
    // Pages count from 1: page 1 starts at row 0 and page 3 at 2 * kPageRows. Both tables use this
    // offset, so the shorter one shows its empty note once the other runs on alone.
    const int64_t offset = (page - 1) * kPageRows;
    bool more = false;
    // Room names are an extra: if they cannot be loaded, the failure is shown and the tables are
    // drawn with the default-constructed names.
    RoomNames rooms;
    try {
        rooms = RoomNames(*sources.store);
    } catch (const std::exception& e) {
        body += StoreFailure(e);
    }
    body += CardEventTable(sources, trail.filter, rooms, offset, more);
    body += IssueRecordTable(*sources.store, trail.filter, rooms, offset, more);
    body += Pager(page, more, "/trail?" + trail.Query() + "&page=");
    response.set_content(Page("制卡记录", "trail", body), kHtml);
}

}  // namespace web

#include "web/ConsolePages.h"

#include <httplib.h>

#include <string>
#include <vector>

#include "store/RecordStore.h"
#include "web/TrailRequest.h"
#include "web/WebConsole.h"
#include "web/WebPages.h"

namespace web {

namespace {

constexpr const char* kPlain = "text/plain; charset=utf-8";

// The byte-order mark tells a spreadsheet the file is UTF-8.
constexpr const char* kCsvHead =
    "\xEF\xBB\xBF时间,操作,结果码,成功,卡号,房间,登记号,来源,操作员,读卡器,原因,前台\r\n";

std::string CsvLine(const CardEvent& e) {
    const std::string time =
        e.UnreadableTime.empty() ? platform::FormatDateTime(e.EventTime) : e.UnreadableTime;
    const std::string fields[] = {time,
                                  e.Operation,
                                  e.ResultCode,
                                  Succeeded(e.ResultCode) ? "是" : "否",
                                  e.CardNo ? std::to_string(*e.CardNo) : "",
                                  e.RoomKey,
                                  e.RegisterId,
                                  e.Peer,
                                  e.UserName,
                                  e.EncoderId,
                                  e.Reason,
                                  e.Desk};
    std::string line;
    for (std::size_t i = 0; i < std::size(fields); ++i) {
        if (i > 0) line += ',';
        line += CsvField(fields[i]);
    }
    return line + "\r\n";
}

}  // namespace

void TrailCsv(const WebConsoleSources& sources, const httplib::Request& request,
              httplib::Response& response) {
    if (!sources.store) {
        response.status = 503;
        response.set_content("记录库无法打开：" + sources.storeProblem + "\n", kPlain);
        return;
    }
    try {
        const TrailRequest trail = ReadTrailRequest(request, sources.store.get());
        std::string csv = kCsvHead;
        for (int64_t offset = 0; offset < kCsvRows; offset += RecordStore::kMaxPage) {
            const std::vector<CardEvent> events =
                sources.store->TrailPage(trail.filter, offset, RecordStore::kMaxPage);
            for (const CardEvent& e : events) csv += CsvLine(e);
            if (events.size() < static_cast<std::size_t>(RecordStore::kMaxPage)) break;
        }
        response.set_header("Content-Disposition", "attachment; filename=\"trail.csv\"");
        response.set_content(csv, "text/csv; charset=utf-8");
    } catch (const std::exception& e) {
        response.status = 503;
        response.set_content(std::string("记录库无法读取：") + e.what() + "\n", kPlain);
    }
}

}  // namespace web

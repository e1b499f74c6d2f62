/*
 * Sends the card trail chosen by the request's filter as a CSV download. TrailCsv takes the rows
 * batch by batch and CsvLine writes each one, with RoomNames giving the room. The whole text is
 * built in memory before it is sent, so a store that fails midway gives a plain 503 answer and no
 * partial file.
 */
#include "web/ConsolePages.h"

#include <httplib.h>

#include <string>
#include <vector>

#include "store/RecordStore.h"
#include "web/RoomNames.h"
#include "web/TrailExport.h"
#include "web/TrailRequest.h"
#include "web/WebConsole.h"
#include "web/WebPages.h"

namespace web {

namespace {

constexpr const char* kPlain = "text/plain; charset=utf-8";

// The byte-order mark tells a spreadsheet the file is UTF-8.
constexpr const char* kCsvHead =
    "\xEF\xBB\xBF时间,操作,结果,原因,卡号,房间,登记号,来源,操作员,读卡器,前台\r\n";

std::string CsvLine(const CardEvent& e, const RoomNames& rooms) {
    // A time kept as unreadable text goes out as that text, not as a formatted date.
    const std::string time =
        e.UnreadableTime.empty() ? platform::FormatDateTime(e.EventTime) : e.UnreadableTime;
    // The order must match the column names in kCsvHead, eleven on each side.
    const std::string fields[] = {time,
                                  OperationName(e.Operation),
                                  ResultWords(e.ResultCode),
                                  ReasonWords(e.ResultCode, e.ReasonCode, e.Reason),
                                  CardNumberWords(e.CardNo),
                                  rooms.Name(e.RoomKey),
                                  e.RegisterId,
                                  e.Peer,
                                  e.UserName,
                                  e.EncoderId,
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
    std::string csv = kCsvHead;
    try {
        const TrailRequest trail = ReadTrailRequest(request, sources.store.get());
        // Reads the room table once before the walk, so naming a row's room takes no further
        // query.
        const RoomNames rooms(*sources.store);
        RowWalk<CardEvent> rows = TrailRows(*sources.store, trail.filter);
        int64_t written = 0;
        bool full = false;
        for (std::vector<CardEvent> events = rows.Next(); !events.empty() && !full; events = rows.Next()) {
            for (const CardEvent& e : events) {
                // Tested before a row is written, so the limit is reported only when at least one
                // more row exists. A trail of exactly kDownloadRows rows ends without the note.
                if (written == kDownloadRows) {
                    full = true;
                    break;
                }
                csv += CsvLine(e, rooms);
                ++written;
            }
        }
        // The file itself says where it stops and why.
        if (full) csv += CsvField(DownloadLimitNote()) + "\r\n";
    } catch (const std::exception& e) {
        response.status = 503;
        response.set_content(std::string("记录库无法读取：") + e.what() + "\n", kPlain);
        return;
    }
    // Set only after every row was read, so an error answer is not offered as trail.csv.
    response.set_header("Content-Disposition", "attachment; filename=\"trail.csv\"");
    response.set_content(csv, "text/csv; charset=utf-8");
}

}  // namespace web

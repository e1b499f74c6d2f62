/*
 * Shows the room search page: a form holding the search text, then one page of matching rooms with
 * links to its neighbours. A store that is absent or throws gives a message below the form instead
 * of the table.
 */
#include "web/ConsolePages.h"

#include <httplib.h>

#include <string>
#include <vector>

#include "store/RecordStore.h"
#include "web/ConsoleRequest.h"
#include "web/WebConsole.h"
#include "web/WebPages.h"

namespace web {

namespace {

// The rooms matching `search` on `page`, with the pager. Throws what the store throws.
std::string RoomTable(RecordStore& store, const std::string& search, int64_t page) {
    // Pages count from 1, so page 1 starts at offset 0. One row more than fits is asked for, and
    // its presence tells that another page follows without a separate count.
    std::vector<PmsRoom> rooms = store.SearchPmsRooms(search, (page - 1) * kPageRows, kPageRows + 1);
    const bool more = rooms.size() > static_cast<std::size_t>(kPageRows);
    // The extra row is not shown here; it is the first row of the next page.
    if (more) rooms.pop_back();
    std::string table =
        "<table id=\"rooms\"><tr><th>PMS 房号</th><th>楼栋</th><th>楼层</th><th>锁号</th></tr>";
    for (const PmsRoom& room : rooms)
        table += "<tr>" + Cell(room.PmsRoomNo) + Cell(room.BuildingCode) + Cell(room.FloorCode) +
                 Cell(room.RoomNo) + "</tr>";
    table += "</table>";
    if (rooms.empty()) table += "<p class=\"note\">没有符合条件的房间。</p>";
    // The search text is encoded so that a "&" or a space in it stays part of `q` when the pager's
    // links are followed.
    return table + Pager(page, more, "/rooms?q=" + UrlEncode(search) + "&page=");
}

}  // namespace

void RoomsPage(const WebConsoleSources& sources, const httplib::Request& request,
               httplib::Response& response) {
    const std::string search = Param(request, "q");
    const int64_t page = PageNumber(request);
    std::string body =
        "<form class=\"filter\" method=\"get\" action=\"/rooms\"><label>PMS 房号或锁号<input name=\"q\" "
        "value=\"" +
        Html(search) + "\"></label><button type=\"submit\">搜索</button></form>";
    if (!sources.store) {
        body += StoreMissing(sources.storeProblem);
    } else {
        try {
            body += RoomTable(*sources.store, search, page);
        } catch (const std::exception& e) {
            body += StoreFailure(e);
        }
    }
    response.set_content(Page("房间", "rooms", body), kHtml);
}

}  // namespace web

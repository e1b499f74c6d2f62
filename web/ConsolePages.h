#pragma once

#include <cstdint>
#include <string>

struct WebConsoleSources;
namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

// The console's pages behind the login, each drawn from what `sources` reads at the request.
namespace web {

// Rows of the trail's and the room table's pages.
constexpr int kPageRows = 50;
// The most trail rows one download (CSV, or a sheet of the workbook) holds: each is made whole in
// memory before it is sent. The trail page says so beside the links, and a file cut there says so
// in its last row.
constexpr int64_t kDownloadRows = 500000;
// That last row's text.
std::string DownloadLimitNote();

// The listener, encoders, FIAS link, store, card counter, today's operations and the desks.
void StatusPage(const WebConsoleSources& sources, const httplib::Request& request,
                httplib::Response& response);
// The card trail and the issue records, filtered and a page at a time.
void TrailPage(const WebConsoleSources& sources, const httplib::Request& request,
               httplib::Response& response);
// The filtered card trail as a CSV file.
void TrailCsv(const WebConsoleSources& sources, const httplib::Request& request, httplib::Response& response);
// The filtered card trail and issue records as a spreadsheet (.xlsx) with typed cells.
void TrailXlsx(const WebConsoleSources& sources, const httplib::Request& request,
               httplib::Response& response);
// One day's issues, reads and erases by hour, failures by reason, per encoder and per desk.
void DayPage(const WebConsoleSources& sources, const httplib::Request& request, httplib::Response& response);
// The last seven days' issues per hour and failures by reason.
void ChartsPage(const WebConsoleSources& sources, const httplib::Request& request,
                httplib::Response& response);
// The FIAS room table, searched.
void RoomsPage(const WebConsoleSources& sources, const httplib::Request& request,
               httplib::Response& response);

}  // namespace web

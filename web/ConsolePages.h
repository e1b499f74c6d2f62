#pragma once

#include <cstdint>

struct WebConsoleSources;
namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

// The console's pages behind the login, each drawn from what `sources` reads at the request.
namespace web {

// Rows of the trail's and the room table's pages.
constexpr int kPageRows = 50;
// The most rows one CSV download holds.
constexpr int64_t kCsvRows = 100000;

// The listener, encoders, FIAS link, store, card counter, today's operations and the desks.
void StatusPage(const WebConsoleSources& sources, const httplib::Request& request,
                httplib::Response& response);
// The card trail and the issue records, filtered and a page at a time.
void TrailPage(const WebConsoleSources& sources, const httplib::Request& request,
               httplib::Response& response);
// The filtered card trail as a CSV file.
void TrailCsv(const WebConsoleSources& sources, const httplib::Request& request, httplib::Response& response);
// The last seven days' issues per hour and failures by reason.
void ChartsPage(const WebConsoleSources& sources, const httplib::Request& request,
                httplib::Response& response);
// The FIAS room table, searched.
void RoomsPage(const WebConsoleSources& sources, const httplib::Request& request,
               httplib::Response& response);

}  // namespace web

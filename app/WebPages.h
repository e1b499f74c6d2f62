#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/DateTime.h"

// The web console's markup: every text that comes from the store or a request goes through
// Html() (or CsvField) on its way out; nothing else writes it into a page. The charts are SVG
// drawn here, so a page loads nothing but itself and its style sheet.
namespace web {

// `text` as HTML text or attribute value: & < > " ' become character references.
std::string Html(std::string_view text);
// `text` for a URL's query: everything but letters, digits and -._~ percent-encoded (UTF-8 bytes).
std::string UrlEncode(std::string_view text);
// One CSV field: quoted when it holds a comma, quote or line break; a field a spreadsheet would
// take for a formula (= + - @ at its start) gets a leading apostrophe.
std::string CsvField(std::string_view text);

// A whole page: the title, the navigation with `active` ("status", "trail", "charts",
// "rooms") marked, and `body` (markup already escaped). `refreshSeconds` above 0 reloads the
// page by itself, without a script.
std::string Page(const std::string& title, const std::string& active, const std::string& body,
                 int refreshSeconds = 0);
// The login page, with `message` (plain text) above the form when not empty.
std::string LoginPage(const std::string& message);
// The style sheet every page links to.
const std::string& StyleSheet();

// Bars of cards issued per hour, `hours` hours from `from` (hours not in `counts` are 0).
std::string HourlyChart(const std::vector<std::pair<platform::DateTime, int64_t>>& counts,
                        platform::DateTime from, int hours);
// Horizontal bars, one per reason, in the order given.
std::string ReasonChart(const std::vector<std::pair<std::string, int64_t>>& reasons);

}  // namespace web

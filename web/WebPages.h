#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/DateTime.h"

// The web console's markup: every text that comes from the store or a request goes through
// Html() (or CsvField) on its way out; nothing else writes it into a page. The charts are SVG
// drawn here, so a page loads nothing but itself and its style sheet.
namespace web {

// The content type of every page.
inline constexpr const char* kHtml = "text/html; charset=utf-8";

// `text` as HTML text or attribute value: & < > " ' become character references.
std::string Html(std::string_view text);
// `text` for a URL's query: everything but letters, digits and -._~ percent-encoded (UTF-8 bytes).
std::string UrlEncode(std::string_view text);
// One CSV field: quoted when it holds a comma, quote or line break; a field a spreadsheet would
// take for a formula (= + - @ at its start) gets a leading apostrophe.
std::string CsvField(std::string_view text);

// A whole page: the title, the navigation with `active` ("status", "trail", "day", "charts",
// "rooms") marked, and `body` (markup already escaped). `refreshSeconds` above 0 reloads the
// page by itself, without a script.
std::string Page(const std::string& title, const std::string& active, const std::string& body,
                 int refreshSeconds = 0);
// The login page, with `message` (plain text) above the form when not empty.
std::string LoginPage(const std::string& message);
// One table cell holding `text`.
std::string Cell(const std::string& text);
// `table` (markup) in a box that scrolls sideways on a narrow screen instead of cutting it off.
std::string Scrolling(const std::string& table);
// `good` marked as fine when `yes`, else `bad` marked as a fault.
std::string YesNo(bool yes, const char* good, const char* bad);
// The paragraph saying the store could not be read, with the reason `e` gives.
std::string StoreFailure(const std::exception& e);
// The paragraph saying the console has no store connection, and why (`problem`, plain text).
std::string StoreMissing(const std::string& problem);
// The note that the store keeps no card trail.
std::string NoTrailNote();
// The page number and the links to the pages before and after: `link` is the page's address up to
// its "page=" (plain text), `more` says whether a next page exists.
std::string Pager(int64_t page, bool more, const std::string& link);

// The name a person at the desk knows a card trail operation by ("IssueCard" is 发卡).
std::string OperationName(const std::string& operation);
// Whether a card trail result code is a success.
bool Succeeded(const std::string& resultCode);
// A trail row's outcome in words: 成功 or 失败, never the protocol's code.
std::string ResultWords(const std::string& resultCode);
// Why a trail row failed, in words: the text of its reason code, else its written reason; a row
// no reply was sent for says so, one with neither 未记录原因. Empty for a success.
std::string ReasonWords(const std::string& resultCode, const std::string& reasonCode,
                        const std::string& reason);
// A failure reason as the store counts it (the written reason, else "结果码 " and the code), in
// words: a row without a reply is 未回复, one with only a code 未记录原因.
std::string FailureReasonWords(const std::string& counted);
// A card number as the desk says it: the encoder's number of a blank card is 空白卡.
std::string CardNumberWords(const std::optional<int64_t>& cardNo);
// A card number stored as text (issue records), the same way.
std::string CardNumberWords(const std::string& cardNo);

// The style sheet every page links to.
const std::string& StyleSheet();

// Bars of cards issued per hour, `hours` hours from `from` (hours not in `counts` are 0).
std::string HourlyChart(const std::vector<std::pair<platform::DateTime, int64_t>>& counts,
                        platform::DateTime from, int hours);
// Horizontal bars, one per reason, in the order given.
std::string ReasonChart(const std::vector<std::pair<std::string, int64_t>>& reasons);

}  // namespace web

/*
 * Turns stored records and request values into the console's HTML, CSV fields and SVG charts, as
 * plain strings with no state but constant tables. Page and LoginPage make whole documents; the
 * smaller functions make fragments that a caller joins into the body given to Page, which inserts
 * it unescaped. Functions that return words, such as OperationName and ReasonWords, give plain
 * text that still has to pass through Html or Cell. The two charts scale their bars to the largest
 * count and carry their own sizes, while other styling comes from StyleSheet.
 */
#include "web/WebPages.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>

#include "platform/AnsiCodec.h"
#include "platform/Text.h"
#include "shell/CardReason.h"

namespace web {

namespace {

// Cuts `text` to at most `characters` UTF-8 characters, marking the cut.
std::string Shortened(std::string_view text, std::size_t characters) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a UTF-8 character, so only the first byte of each
        // character is counted.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        // The cut falls on the first byte of the character beyond the limit, so no character is
        // split. With a limit of 2, "发卡机" is cut at byte 6 and gives "发卡…"; the mark comes on top
        // of the limit.
        if (count++ == characters) return std::string(text.substr(0, i)) + "…";
    }
    return std::string(text);
}

std::string Number(int64_t n) {
    return std::to_string(n);
}

}  // namespace

std::string Html(std::string_view text) {
    // HTML takes XML's references, &apos; included; control and bidirectional characters show as
    // escapes, so a stored value can neither hide nor turn the text around it.
    return platform::XmlEscape(platform::WithVisibleControls(text, "\t\r\n"), platform::XmlQuotes::Escaped);
}

std::string UrlEncode(std::string_view text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        // isalnum is undefined for negative values other than EOF, and char may be signed, so
        // bytes above 127 must be made unsigned first; the shift below needs this too.
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
            out += c;
        } else {
            out += '%';
            // The high half of the byte comes first, then the low half: "/" is 0x2F, which gives 2
            // and 15, hence "%2F".
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
        }
    }
    return out;
}

std::string CsvField(std::string_view text) {
    return platform::CsvCell(text);
}

std::string Page(const std::string& title, const std::string& active, const std::string& body,
                 int refreshSeconds) {
    // An array, because the navigation shows the pages in this order; the map below is only for
    // looking up paths. Each id here must also be in kPaths, or at() throws for every page.
    static const std::pair<const char*, const char*> kPages[] = {
        {"status", "状态"}, {"trail", "制卡记录"}, {"day", "日报"}, {"charts", "图表"}, {"rooms", "房间"}};
    static const std::map<std::string, std::string> kPaths = {
        {"status", "/"}, {"trail", "/trail"}, {"day", "/day"}, {"charts", "/charts"}, {"rooms", "/rooms"}};
    std::string page =
        "<!DOCTYPE html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">";
    if (refreshSeconds > 0)
        page += "<meta http-equiv=\"refresh\" content=\"" + Number(refreshSeconds) + "\">";
    // The title is plain text and is escaped at both places it is used. The body is not, since
    // escaping it would show its tags as text.
    page += "<title>" + Html(title) +
            " - 门锁接口控制台</title><link rel=\"stylesheet\" href=\"/static/console.css\">";
    page += "</head><body><header><span class=\"brand\">门锁接口控制台</span><nav>";
    for (const auto& [id, name] : kPages) {
        // active is a std::string, so this compares the text and not pointers. An id that is not
        // in the table simply marks no entry.
        page += "<a href=\"" + kPaths.at(id) + "\"" + (active == id ? " class=\"active\"" : "") + ">" + name +
                "</a>";
    }
    page += "</nav><a class=\"logout\" href=\"/logout\">退出登录</a></header><main><h1>" + Html(title) +
            "</h1>" + body + "</main></body></html>\n";
    return page;
}

// Does not use Page, whose navigation and logout link would make no sense before a login.
std::string LoginPage(const std::string& message) {
    std::string page =
        "<!DOCTYPE html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>登录 - "
        "门锁接口控制台</title>"
        "<link rel=\"stylesheet\" href=\"/static/console.css\"></head><body class=\"login\"><main>"
        "<h1>门锁接口控制台</h1>";
    if (!message.empty()) page += "<p class=\"error\">" + Html(message) + "</p>";
    page +=
        "<form method=\"post\" action=\"/login\"><label>管理员密码 <input type=\"password\" "
        "name=\"password\" "
        "autocomplete=\"current-password\" autofocus required></label> <button type=\"submit\">登录</button>"
        "</form></main></body></html>\n";
    return page;
}

std::string Cell(const std::string& text) {
    return "<td>" + Html(text) + "</td>";
}

std::string Scrolling(const std::string& table) {
    return "<div class=\"scroll\">" + table + "</div>";
}

std::string YesNo(bool yes, const char* good, const char* bad) {
    // good and bad go into the markup unescaped, so callers must pass fixed words or text already
    // escaped.
    return yes ? std::string("<span class=\"ok\">") + good + "</span>"
               : std::string("<span class=\"bad\">") + bad + "</span>";
}

std::string StoreFailure(const std::exception& e) {
    return "<p class=\"error\">记录库无法读取：" + Html(e.what()) + "</p>";
}

std::string StoreMissing(const std::string& problem) {
    return "<p class=\"error\">记录库无法打开：" + Html(problem) + "</p>";
}

std::string NoTrailNote() {
    return "<p class=\"note\">记录库不保存卡操作记录（[Database] CardTrail=1 时保存）。</p>";
}

std::string Pager(int64_t page, bool more, const std::string& link) {
    std::string pager = "<p class=\"pager\">第 " + Number(page) + " 页 ";
    // The link and number are escaped together as one attribute value: a link ending in "&page="
    // on page 3 gives "&amp;page=2" here and "&amp;page=4" below. Page 1 has no link back, so
    // numbers below 1 are never offered.
    if (page > 1) pager += "<a href=\"" + Html(link + Number(page - 1)) + "\">上一页</a>";
    if (more) pager += "<a href=\"" + Html(link + Number(page + 1)) + "\">下一页</a>";
    return pager + "</p>";
}

std::string OperationName(const std::string& operation) {
    if (operation == "IssueCard") return "发卡";
    if (operation == "ReadCard") return "读卡";
    if (operation == "EraseCard") return "注销";
    // An operation without a name of its own is shown as stored, so a new kind stays visible.
    return operation;
}

bool Succeeded(const std::string& resultCode) {
    // Exact matches only: an empty code, which a row without a reply has, counts as a failure.
    return resultCode == "200" || resultCode == "OK";
}

std::string ResultWords(const std::string& resultCode) {
    return Succeeded(resultCode) ? "成功" : "失败";
}

std::string ReasonWords(const std::string& resultCode, const std::string& reasonCode,
                        const std::string& reason) {
    if (Succeeded(resultCode)) return "";
    // A known code wins over the written reason, so the same fault reads the same in every row
    // whatever text was stored with it.
    if (const auto known = ReasonFromCode(reasonCode)) return std::string(ReasonText(*known));
    if (!reason.empty()) return reason;
    // Reached only with neither a known code nor a written reason. The result code then separates
    // a row that was never answered from one that was answered without saying why.
    return resultCode.empty() ? "未回复" : "未记录原因";
}

std::string FailureReasonWords(const std::string& counted) {
    static const std::string kCode = "结果码 ";
    // rfind with position 0 tests for the prefix at the very start only. A counted text without it
    // is a written reason and is returned unchanged.
    if (counted.rfind(kCode, 0) != 0) return counted;
    // "结果码 （无）" becomes 未回复, while "结果码 500" becomes 未记录原因. The prefix, its trailing space
    // included, must match what the store writes.
    return counted == kCode + "（无）" ? "未回复" : "未记录原因";
}

std::string CardNumberWords(const std::optional<int64_t>& cardNo) {
    // No number at all gives an empty text, which is kept apart from a blank card.
    if (!cardNo) return "";
    // The encoder library reads this number from a card that holds nothing.
    if (*cardNo == 16777215) return "空白卡";
    return std::to_string(*cardNo);
}

std::string CardNumberWords(const std::string& cardNo) {
    // Compared as text, so only this exact spelling is a blank card; an empty or non-numeric value
    // passes through as it is.
    return cardNo == "16777215" ? "空白卡" : cardNo;
}

const std::string& StyleSheet() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. The class names must match those the functions above write, such as "ok", "bad",
    // "scroll" and "pager".
    static const std::string kStyle =
        "body{font-family:\"WenQuanYi Micro Hei\",\"Noto Sans CJK SC\",sans-serif;margin:0;color:#1a202c;"
        "background:#f7fafc}\n"
        "header{display:flex;flex-wrap:wrap;align-items:center;gap:.4em 1.5em;background:#2c5282;color:#fff;"
        "padding:.6em 1.2em}\n"
        "header nav{display:flex;flex-wrap:wrap;gap:.3em 1em}\n"
        "header a{color:#e2e8f0;text-decoration:none}\nheader a.active{color:#fff;"
        "font-weight:bold;border-bottom:2px solid "
        "#fff}\n.brand{font-weight:bold}\n.logout{margin-left:auto}\n"
        "main{padding:1em 1.2em}\nh1{font-size:1.4em;margin:.2em 0 .8em}\nh2{font-size:1.1em;margin:1.2em 0 "
        ".5em}\n"
        ".scroll{max-width:100%;overflow-x:auto;margin-bottom:1em}\n"
        "table{border-collapse:collapse;background:#fff;margin-bottom:1em}\n.scroll table{margin-bottom:0}\n"
        "th,td{border:1px solid #cbd5e0;padding:.25em .6em;text-align:left;white-space:nowrap}\n"
        "td.number{text-align:right}\n"
        "th{background:#edf2f7}\n.ok{color:#276749}\n.bad{color:#c53030;font-weight:bold}\ntr.down "
        "td{background:#fff5f5}\n"
        ".error{color:#c53030}\n.note{color:#4a5568}\nform.filter{margin-bottom:1em;display:flex;"
        "flex-wrap:wrap;gap:.6em;align-items:end}\nform.filter label{display:flex;flex-direction:column;"
        "font-size:.9em}\nform.filter input,form.filter select{max-width:100%;box-sizing:border-box}\n"
        ".pager a{margin-right:1em}\nbody.login main{max-width:26em;margin:4em auto;"
        "background:#fff;padding:1.5em;border:1px solid #cbd5e0}\nsvg{background:#fff;border:1px solid "
        "#cbd5e0;max-width:100%;height:auto}\n"
        ".banner{background:#c53030;color:#fff;padding:.8em 1.2em;margin:0 0 1em;border-radius:4px}\n"
        ".banner h2{margin:0 0 .4em;font-size:1.1em}\n.banner ul{margin:0;padding-left:1.2em}\n"
        ".banner li{margin:.2em 0}\n"
        ".downloads a{margin-right:1em}\n"
        "@media (max-width:600px){header{padding:.5em .8em}main{padding:.8em .6em}h1{font-size:1.2em}"
        "form.filter label{flex:1 1 40%}body.login main{margin:1.5em .6em;padding:1em}"
        "th,td{padding:.2em .4em}}\n"
        "@media "
        "print{header,form.filter,.pager,.downloads,.noprint{display:none}body,table,svg{background:#fff}"
        "main{padding:0}.scroll{overflow:visible}a{color:inherit;text-decoration:none}"
        "h2{break-after:avoid}table,svg{break-inside:avoid}}\n";
    return kStyle;
}

std::string HourlyChart(const std::vector<std::pair<platform::DateTime, int64_t>>& counts,
                        platform::DateTime from, int hours) {
    constexpr int kBar = 5, kLeft = 48, kTop = 16, kHeight = 200, kBottom = 36;
    // A negative hours would turn into a huge size in the cast, so it is raised to 0 first.
    std::vector<int64_t> bars(static_cast<std::size_t>(std::max(hours, 0)), 0);
    for (const auto& [hour, count] : counts) {
        // Rounds down, not towards zero: a time 30 minutes before from gives -1 and is left out,
        // where truncation would give 0 and add it to the first bar.
        const auto index = std::chrono::floor<std::chrono::hours>(hour - from).count();
        // Adds instead of assigning, so several entries within the same hour share one bar;
        // entries outside the range are dropped.
        if (index >= 0 && index < hours) bars[static_cast<std::size_t>(index)] += count;
    }
    // At least 1, so that a chart without any cards does not divide by zero below.
    const int64_t top = std::max<int64_t>(1, *std::max_element(bars.begin(), bars.end()));
    // Left margin, bars and right margin: 168 hours give 48 + 840 + 16 = 904.
    const int width = kLeft + hours * kBar + 16;
    std::string svg =
        "<svg xmlns=\"http://www.w3.org/2000/svg\" role=\"img\" aria-label=\"每小时发卡数\" width=\"" +
        Number(width) + "\" height=\"" + Number(kTop + kHeight + kBottom) + "\" viewBox=\"0 0 " +
        Number(width) + " " + Number(kTop + kHeight + kBottom) + "\">";
    const int baseline = kTop + kHeight;
    svg += "<line x1=\"" + Number(kLeft) + "\" y1=\"" + Number(baseline) + "\" x2=\"" + Number(width - 8) +
           "\" y2=\"" + Number(baseline) + "\" stroke=\"#4a5568\"/>";
    svg += "<text x=\"" + Number(kLeft - 6) + "\" y=\"" + Number(kTop + 4) +
           "\" font-size=\"11\" text-anchor=\"end\">" + Number(top) + "</text>";
    svg += "<text x=\"" + Number(kLeft - 6) + "\" y=\"" + Number(baseline) +
           "\" font-size=\"11\" text-anchor=\"end\">0</text>";
    for (int i = 0; i < hours; ++i) {
        const auto value = bars[static_cast<std::size_t>(i)];
        const platform::DateTime hour = from + std::chrono::hours(i);
        const int x = kLeft + i * kBar;
        if (value > 0) {
            // Scaled so that the highest bar fills kHeight: with top 50, a value of 10 gives 10 *
            // 200 / 50 = 40. Integer division would make 1 of 500 vanish, so a bar with any cards
            // is at least 1 high.
            const int64_t h = std::max<int64_t>(1, value * kHeight / top);
            // SVG's y grows downwards, so the bar starts h above the baseline and reaches down to
            // it. One unit less than kBar in width leaves a gap between neighbours.
            svg += "<rect x=\"" + Number(x) + "\" y=\"" + Number(baseline - h) + "\" width=\"" +
                   Number(kBar - 1) + "\" height=\"" + Number(h) + "\" fill=\"#2b6cb0\"><title>" +
                   Html(platform::FormatDateTime(hour).substr(0, 13)) + " 时：" + Number(value) +
                   " 张</title></rect>";
        }
        // A tick and date every 24 hours counted from the start, so they mark midnight only when
        // from is a midnight. Hours without cards get theirs too, as this stands outside the test
        // above.
        if (i % 24 == 0) {
            svg += "<line x1=\"" + Number(x) + "\" y1=\"" + Number(baseline) + "\" x2=\"" + Number(x) +
                   "\" y2=\"" + Number(baseline + 5) + "\" stroke=\"#4a5568\"/><text x=\"" + Number(x + 2) +
                   "\" y=\"" + Number(baseline + 18) + "\" font-size=\"11\">" +
                   Html(platform::FormatDateTime(hour).substr(5, 5)) + "</text>";
        }
    }
    return svg + "</svg>";
}

std::string ReasonChart(const std::vector<std::pair<std::string, int64_t>>& reasons) {
    constexpr int kLabel = 300, kBarWidth = 360, kRow = 24;
    // Starts at 1 and not 0, so the division below is defined even if every count is 0.
    int64_t top = 1;
    for (const auto& reason : reasons) top = std::max(top, reason.second);
    // An empty list still gets the height of one row: 24 + 12 = 36, as against 84 for three
    // reasons.
    const int height = std::max<int>(1, static_cast<int>(reasons.size())) * kRow + 12;
    std::string svg =
        "<svg xmlns=\"http://www.w3.org/2000/svg\" role=\"img\" aria-label=\"失败原因\" width=\"" +
        Number(kLabel + kBarWidth + 60) + "\" height=\"" + Number(height) + "\" viewBox=\"0 0 " +
        Number(kLabel + kBarWidth + 60) + " " + Number(height) + "\">";
    int y = 6;
    for (const auto& [reason, count] : reasons) {
        // The largest count fills kBarWidth: with top 40, a count of 10 gives 10 * 360 / 40 = 90.
        // Tiny shares are raised to 1 so that they stay visible.
        const int64_t w = std::max<int64_t>(1, count * kBarWidth / top);
        // Shortened before escaping, since a cut in escaped text could split a character
        // reference. The title element holds the full reason, which browsers show as a tooltip.
        svg += "<text x=\"" + Number(kLabel - 8) + "\" y=\"" + Number(y + 15) +
               "\" font-size=\"12\" text-anchor=\"end\">" + Html(Shortened(reason, 24)) + "<title>" +
               Html(reason) + "</title></text><rect x=\"" + Number(kLabel) + "\" y=\"" + Number(y + 3) +
               "\" width=\"" + Number(w) + "\" height=\"" + Number(kRow - 8) +
               "\" fill=\"#c53030\"/><text x=\"" + Number(kLabel + w + 6) + "\" y=\"" + Number(y + 15) +
               "\" font-size=\"12\">" + Number(count) + "</text>";
        y += kRow;
    }
    return svg + "</svg>";
}

}  // namespace web

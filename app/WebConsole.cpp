/*
 * Serves the web console: a login and a few pages that read the record store, the encoder states
 * and the metrics. StartWebConsole checks the settings, prepares TLS, gathers the data sources and
 * starts a WebConsole, whose Start registers the routes before it listens. Requests for data pages
 * pass through Guarded, which looks up the session that Login created and Logout removes. The
 * tables of sessions and failed logins are shared by the server's workers and are touched under
 * mutex_. Pages are built as one string, so text from requests or the store has to be escaped
 * before it is added.
 */
#include "app/WebConsole.h"

#include <sys/random.h>

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

#include "app/BoundedHttpServer.h"
#include "app/Services.h"
#include "app/WebOptions.h"
#include "app/WebPages.h"
#include "encoder/EncoderPool.h"
#include "platform/Errors.h"
#include "platform/Text.h"
#include "platform/Tls.h"
#include "shell/DataDirectory.h"
#include "shell/InterfaceKindUnit.h"
#include "shell/LogFileUnit.h"
#include "shell/Metrics.h"
#include "shell/SharedObjects.h"
#include "shell/TlsOptions.h"
#include "store/PostgresRecordStore.h"
#include "store/SqliteRecordStore.h"

namespace {

// Login, Logout and HasSession must use the same name, or a session could be neither found nor
// ended.
constexpr const char* kCookie = "vorpade_session";
constexpr const char* kHtml = "text/html; charset=utf-8";
// Scripts, frames, plug-ins and every other origin are shut out; pages load their own style
// sheet and nothing else, and forms post only back here.
constexpr const char* kPolicy =
    "default-src 'none'; style-src 'self'; img-src 'self'; form-action 'self'; frame-ancestors 'none'; "
    "base-uri 'none'";

// Draws 32 bytes from the kernel's random source and writes them as 64 hex digits, which need no
// quoting in a cookie. If no bytes can be had it throws, so a session is not created with a weaker
// token.
std::string NewToken() {
    unsigned char bytes[32];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        // getrandom may return fewer bytes than asked for; the loop continues behind those already
        // received.
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n <= 0) throw std::runtime_error("no random bytes");
        got += static_cast<std::size_t>(n);
    }
    static const char kHex[] = "0123456789abcdef";
    std::string token;
    for (const unsigned char byte : bytes) {
        // The high half comes first: byte 0xA7 gives "a7".
        token += kHex[byte >> 4];
        token += kHex[byte & 15];
    }
    return token;
}

// Splits the header at semicolons and returns the first cookie of that name. An absent cookie and
// an empty one both give "", which HasSession takes as no session.
std::string CookieValue(const httplib::Request& request, const std::string& name) {
    const std::string header = request.get_header_value("Cookie");
    std::size_t pos = 0;
    while (pos < header.size()) {
        std::size_t end = header.find(';', pos);
        if (end == std::string::npos) end = header.size();
        const std::string pair = platform::Trim(header.substr(pos, end - pos));
        // The equals sign is part of the comparison, so a longer name that merely begins with this
        // one does not match.
        if (pair.rfind(name + "=", 0) == 0) return pair.substr(name.size() + 1);
        pos = end + 1;
    }
    return "";
}

// Returns -1 for a character that is no hex digit; UrlDecode relies on that to tell an escape from
// a plain percent sign.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes in a single pass, so "%2541" becomes "%41" and not "A". A percent sign without two hex
// digits behind it is kept as ordinary text.
std::string UrlDecode(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
                   HexValue(text[i + 2]) >= 0) {
            // For "%E6" this is 14 * 16 + 6 = 230, one byte of a UTF-8 character; the bytes around
            // it complete the character.
            out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// A field of an application/x-www-form-urlencoded body.
std::string FormField(const std::string& body, const std::string& name) {
    // The body is split at & and = before anything is decoded, so a password containing those
    // characters, sent as %26 and %3D, stays in one piece. The first field of the name wins. The
    // value is not trimmed, unlike in Param, because spaces can belong to a password.
    std::size_t pos = 0;
    // An empty rest at pos == size is still a valid, empty pair. After the last pair pos becomes
    // size + 1, which ends the loop.
    while (pos <= body.size()) {
        std::size_t end = body.find('&', pos);
        if (end == std::string::npos) end = body.size();
        const std::string pair = body.substr(pos, end - pos);
        const std::size_t equals = pair.find('=');
        // Without an equals sign the count is npos and the whole pair is taken as the name.
        if (UrlDecode(pair.substr(0, equals)) == name)
            return equals == std::string::npos ? "" : UrlDecode(pair.substr(equals + 1));
        pos = end + 1;
    }
    return "";
}

// An absent parameter and a blank one both come out as an empty string, so the pages treat them
// alike.
std::string Param(const httplib::Request& request, const char* name) {
    return platform::Trim(request.get_param_value(name));
}

// Falls back to the first page instead of failing: "", "abc", "-2" and "0" all give 1.
int64_t PageNumber(const httplib::Request& request) {
    // At most nine digits reach stoll, so it cannot overflow, and the offset later computed from
    // the page is 64 bits wide.
    const std::string text = Param(request, "page");
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return 1;
    return std::max<int64_t>(1, std::stoll(text));
}

// With 303 the browser fetches the target with GET even after a POST, so reloading the page after
// a login does not send the password again.
void Redirect(httplib::Response& response, const std::string& to) {
    response.status = 303;
    response.set_header("Location", to);
}

// An operation without a translation is shown under its stored name, so that a new kind of event
// still appears in the table.
std::string OperationName(const std::string& operation) {
    if (operation == "IssueCard") return "发卡";
    if (operation == "ReadCard") return "读卡";
    if (operation == "EraseCard") return "注销";
    return operation;
}

// Two spellings count as success. Anything else is a failure, including the empty code that the
// trail page shows as unanswered.
bool Succeeded(const std::string& resultCode) {
    return resultCode == "200" || resultCode == "OK";
}

// Escapes its text, so callers pass plain values. Markup such as the result of YesNo has to be
// placed in a td by hand, or its tags would show as text.
std::string Cell(const std::string& text) {
    return "<td>" + web::Html(text) + "</td>";
}

// The labels go into the page unescaped and must be fixed text from this code. A caller that knows
// the answer passes "" for the label that cannot be chosen.
std::string YesNo(bool yes, const char* good, const char* bad) {
    return yes ? std::string("<span class=\"ok\">") + good + "</span>"
               : std::string("<span class=\"bad\">") + bad + "</span>";
}

// The message can carry text from the database, so it is escaped like other data.
std::string StoreFailure(const std::exception& e) {
    return "<p class=\"error\">记录库无法读取：" + web::Html(e.what()) + "</p>";
}

// The filter of the trail page as the request gives it, and the query text that repeats it.
struct TrailRequest {
    // The filter is what the store is asked; the strings below keep what the user typed, for
    // refilling the form and building links. They can differ, as when a PMS room number was
    // translated into a lock's room key.
    TrailFilter filter;
    std::string roomText, fromText, toText, operation, result, desk;
    std::vector<std::string> problems;

    // Leaves out the page number, which the pager appends. The separators are plain ampersands, so
    // the caller escapes the result before putting it in an attribute.
    std::string Query() const {
        return "room=" + web::UrlEncode(roomText) + "&from=" + web::UrlEncode(fromText) +
               "&to=" + web::UrlEncode(toText) + "&op=" + web::UrlEncode(operation) +
               "&result=" + web::UrlEncode(result) + "&desk=" + web::UrlEncode(desk);
    }
};

// Accepts a date alone, such as "2024-03-05", and gives its midnight. The length check keeps out
// text that already has a time, to which a second one would be added.
std::optional<platform::DateTime> Day(const std::string& text) {
    if (text.size() != 10) return std::nullopt;
    return platform::ParseDateTime(text + " 00:00:00");
}

}  // namespace

WebConsole::WebConsole(WebConsoleSources sources) : sources_(std::move(sources)) {}

// An exception leaving a destructor would end the program, so a failure to stop is swallowed.
// After an earlier Stop this does nothing.
WebConsole::~WebConsole() {
    try {
        Stop();
    } catch (...) {
        // Nothing left to report to.
    }
}

// The server is set up in a local variable and handed to server_ only once it is listening. If
// starting throws, server_ stays empty, Port gives 0 and Stop has nothing to do.
void WebConsole::Start(const std::string& bind, uint16_t port, std::shared_ptr<platform::TlsContext> tls) {
    // A person or two with a browser; a CSV download may take a while to write.
    BoundedHttpServer::Limits limits;
    limits.maxConnections = 16;
    // Two workers mean that two requests can run at the same time, which is why the session and
    // login tables need mutex_.
    limits.workers = 2;
    limits.requestTime = std::chrono::seconds(10);
    limits.writeTime = std::chrono::seconds(60);
    auto server = std::make_unique<BoundedHttpServer>(limits);
    // Has to be read before tls is moved away below, and set before the first request: Login and
    // Logout use it for the expected origin and the Secure attribute.
    tls_ = tls != nullptr;
    // Set in one place so that a new route gets these headers without its handler doing anything.
    // no-store keeps guest and card data out of the browser's cache.
    server->set_post_routing_handler([](const httplib::Request&, httplib::Response& response) {
        response.set_header("Content-Security-Policy", kPolicy);
        response.set_header("X-Content-Type-Options", "nosniff");
        response.set_header("X-Frame-Options", "DENY");
        // Login depends on this choice: under no-referrer a browser would send "null" as the
        // Origin of the login form, and the comparison there would refuse it.
        response.set_header("Referrer-Policy", "same-origin");
        response.set_header("Cross-Origin-Resource-Policy", "same-origin");
        response.set_header("Cross-Origin-Opener-Policy", "same-origin");
        response.set_header("Cache-Control", "no-store");
    });
    // The style sheet and the login page are served without a session, because the browser needs
    // both before anyone can log in.
    server->Get("/static/console.css", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(web::StyleSheet(), "text/css; charset=utf-8");
    });
    server->Get("/login", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(web::LoginPage(""), kHtml);
    });
    server->Post("/login", [this](const httplib::Request& q, httplib::Response& r) { Login(q, r); });
    // Not guarded: with an expired session it still clears the cookie and leads to the login page.
    server->Get("/logout", [this](const httplib::Request& q, httplib::Response& r) { Logout(q, r); });
    server->Get("/", Guarded([this](const httplib::Request& q, httplib::Response& r) { StatusPage(q, r); }));
    server->Get("/trail",
                Guarded([this](const httplib::Request& q, httplib::Response& r) { TrailPage(q, r); }));
    server->Get("/trail.csv",
                Guarded([this](const httplib::Request& q, httplib::Response& r) { TrailCsv(q, r); }));
    server->Get("/charts",
                Guarded([this](const httplib::Request& q, httplib::Response& r) { ChartsPage(q, r); }));
    server->Get("/rooms",
                Guarded([this](const httplib::Request& q, httplib::Response& r) { RoomsPage(q, r); }));
    server->Start(bind, port, std::move(tls));
    server_ = std::move(server);
}

// The route handlers hold a pointer to this console, so the server must be stopped before the
// console's members go. A second call finds server_ empty and returns.
void WebConsole::Stop() {
    if (!server_) return;
    server_->Stop();
    server_.reset();
}

// Gives the port of the running server, and 0 before Start has succeeded or after Stop.
uint16_t WebConsole::Port() const {
    return server_ ? server_->Port() : 0;
}

// Wraps a page handler so that it runs only with a live session. The address asked for is not
// remembered: after the login the browser lands on the status page. A new page that shows data has
// to be registered through this wrapper.
WebConsole::Handler WebConsole::Guarded(Handler page) {
    return [this, page = std::move(page)](const httplib::Request& request, httplib::Response& response) {
        if (!HasSession(request)) {
            Redirect(response, "/login");
            return;
        }
        page(request, response);
    };
}

// Checks and renews in one step under one lock, so that the other worker cannot remove the session
// in between.
bool WebConsole::HasSession(const httplib::Request& request) {
    const std::string token = CookieValue(request, kCookie);
    if (token.empty()) return false;
    const auto now = sources_.clock();
    std::lock_guard lock(mutex_);
    const auto found = sessions_.find(token);
    if (found == sessions_.end()) return false;
    // The limit counts from the last request and not from the login. An idle time of exactly
    // kIdleLimit still passes.
    if (now - found->second > kIdleLimit) {
        sessions_.erase(found);
        return false;
    }
    // Each guarded request restarts the idle time. The status page reloads itself, so a browser
    // left open on it keeps renewing the session.
    found->second = now;
    return true;
}

// The checks run from cheap to costly: origin, then lock-out, then the password. Only a wrong or
// empty password counts towards the lock-out; a request refused earlier does not.
void WebConsole::Login(const httplib::Request& request, httplib::Response& response) {
    // A form posted from a page of another origin is refused (the browser names the origin).
    const std::string origin = request.get_header_value("Origin");
    const std::string self = std::string(tls_ ? "https://" : "http://") + request.get_header_value("Host");
    if (!origin.empty() && origin != self) {
        response.status = 403;
        response.set_content(web::LoginPage("拒绝来自其他网站的登录请求"), kHtml);
        return;
    }
    const std::string peer = request.remote_addr;
    const auto now = sources_.clock();
    {
        std::lock_guard lock(mutex_);
        // While the address is locked, even the right password gets 429, because it is not looked
        // at. The lookup creates an entry for a new address; a successful login removes it again.
        if (attempts_[peer].lockedUntil > now) {
            response.status = 429;
            response.set_content(web::LoginPage("密码错误次数过多，请一分钟后再试"), kHtml);
            return;
        }
    }
    // Checked outside the lock: password hashing is slow on purpose, and holding mutex_ meanwhile
    // would stall the session check of the other worker.
    const std::string password = FormField(request.body, "password");
    if (!password.empty() && sources_.checkPassword && sources_.checkPassword(password)) {
        const std::string token = NewToken();
        {
            std::lock_guard lock(mutex_);
            // Forgets earlier mistakes, so the count is one of wrong passwords in a row.
            attempts_.erase(peer);
            // Expired sessions go first, so that a live one is not pushed out by the bound while
            // dead ones still take up places.
            std::erase_if(sessions_, [now](const auto& s) { return now - s.second > kIdleLimit; });
            // A bound on sessions nobody logged out of: the least recently used one goes.
            if (sessions_.size() >= 64) {
                sessions_.erase(
                    std::min_element(sessions_.begin(), sessions_.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; }));
            }
            // With 64 sessions held, one was removed above and this brings the table back to 64,
            // so it does not grow beyond that.
            sessions_[token] = now;
        }
        WriteLog("网页控制台: " + peer + " 登录");
        // HttpOnly hides the token from scripts, and SameSite=Strict keeps the browser from
        // sending it with requests that come from other sites. There is no expiry time, so the
        // browser drops the cookie when its session ends; the idle limit is kept on the server.
        std::string cookie = std::string(kCookie) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict";
        // Added only under TLS, since a browser does not send a Secure cookie over plain HTTP and
        // the login would then not last.
        if (tls_) cookie += "; Secure";
        response.set_header("Set-Cookie", cookie);
        Redirect(response, "/");
        return;
    }
    // Carries the outcome out of the locked block, so that logging and building the answer happen
    // without holding mutex_.
    bool locked = false;
    {
        std::lock_guard lock(mutex_);
        Attempts& attempts = attempts_[peer];
        if (++attempts.wrong >= kWrongPasswords) {
            // The count starts again from zero, so after the lock-out an address has the full
            // number of tries before the next one.
            attempts.wrong = 0;
            attempts.lockedUntil = now + kLockOut;
            locked = true;
        }
        // Addresses that stopped trying are forgotten, so the table stays small.
        if (attempts_.size() > 1024) {
            std::erase_if(attempts_, [now](const auto& a) { return a.second.lockedUntil <= now; });
        }
    }
    if (locked) {
        // The log line and the two 429 pages say one minute as fixed text; they do not follow
        // kLockOut and have to be changed together with it.
        WriteLog("网页控制台: " + peer + " 连续 " + std::to_string(kWrongPasswords) +
                 " 次密码错误，锁定 1 分钟");
        response.status = 429;
        response.set_content(web::LoginPage("密码错误次数过多，请一分钟后再试"), kHtml);
        return;
    }
    response.status = 401;
    response.set_content(web::LoginPage("密码错误"), kHtml);
}

// Removes the session on the server as well as the cookie, so a copy of the token stops working
// too. An unknown or empty token erases nothing, and the answer is the same.
void WebConsole::Logout(const httplib::Request& request, httplib::Response& response) {
    const std::string token = CookieValue(request, kCookie);
    {
        std::lock_guard lock(mutex_);
        sessions_.erase(token);
    }
    // A browser replaces a cookie only when name and path agree with the stored one, so both must
    // stay as Login sets them. Max-Age=0 makes it expire at once.
    std::string cookie = std::string(kCookie) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict";
    if (tls_) cookie += "; Secure";
    response.set_header("Set-Cookie", cookie);
    Redirect(response, "/login");
}

// Puts together live metrics, the encoder pool and the record store. A missing source shortens or
// marks its own part of the page, and the rest is still shown.
void WebConsole::StatusPage(const httplib::Request&, httplib::Response& response) {
    std::string body;
    // One snapshot serves the whole page, so its parts describe the same moment. Without a
    // registry an empty snapshot stands in and the metric values appear as unknown or not
    // available.
    const MetricsSnapshot snapshot = sources_.metrics ? sources_.metrics->Snapshot() : MetricsSnapshot{};
    body += "<h2>监听</h2><table><tr><th>接口</th><th>状态</th></tr><tr>" + Cell(sources_.listener) + "<td>" +
            YesNo(snapshot.listenerUp, "运行中", "未运行") + "</td></tr></table>";

    body +=
        "<h2>读卡器</h2><table><tr><th>编号</th><th>端口</th><th>打开</th><th>忙</th><th>最近错误</th></tr>";
    if (sources_.encoders) {
        // Joins two sources by port: id and busy state come from the pool, the open flag and the
        // last error from the metrics. A port the metrics do not know yet is shown as unknown, not
        // as closed.
        for (const EncoderPool::EncoderState& encoder : sources_.encoders->States()) {
            const auto open = snapshot.encoderOpen.find(encoder.port);
            const auto error = snapshot.encoderLastError.find(encoder.port);
            body += "<tr>" + Cell(encoder.id) + Cell(encoder.port) + "<td>" +
                    (open == snapshot.encoderOpen.end() ? std::string("未知")
                                                        : YesNo(open->second, "已打开", "未打开")) +
                    "</td>" + Cell(encoder.busy ? "忙" : "空闲") +
                    Cell(error == snapshot.encoderLastError.end() ? "无" : error->second) + "</tr>";
        }
    }
    body += "</table>";

    body += "<h2>FIAS 链路</h2><p>";
    // An absent value means that no link is reported. In the pair, first tells whether there is a
    // connection and second whether the link on it is established, so second is looked at only
    // when first is true.
    if (!snapshot.fiasLink) {
        body += "未启用";
    } else {
        body += YesNo(snapshot.fiasLink->first, "已连接", "未连接");
        if (snapshot.fiasLink->first) body += snapshot.fiasLink->second ? "，链路已建立" : "，链路未建立";
    }
    // Shown only when a holder is reported. If first is false, second names the desk that holds
    // the link, and an empty name is written as unknown.
    if (snapshot.fiasLinkHolder) {
        body +=
            "；" + (snapshot.fiasLinkHolder->first ? std::string("由本前台持有")
                                                   : "由 " +
                                                         web::Html(snapshot.fiasLinkHolder->second.empty()
                                                                       ? std::string("（未知）")
                                                                       : snapshot.fiasLinkHolder->second) +
                                                         " 持有");
    }
    body += "</p>";

    body += "<h2>记录库</h2><p>";
    const platform::DateTime now = sources_.now();
    // Cuts the time down to midnight, so the counts cover the calendar day: at 14:37 they start
    // from 00:00 of that day, not from 14:37 the day before.
    const platform::DateTime today = std::chrono::floor<std::chrono::days>(now);
    std::vector<OperationCount> counts;
    std::vector<DeskBeat> desks;
    // Set after the last of the three reads, so the table of today's operations is not built from
    // figures of which a part failed to arrive.
    bool readable = false;
    if (!sources_.store) {
        body += "<span class=\"bad\">无法打开</span>：" + web::Html(sources_.storeProblem);
    } else {
        try {
            const int version = sources_.store->SchemaVersion();
            body += web::Html(sources_.store->Kind()) + "：" + YesNo(true, "可以访问", "") + "，结构版本 " +
                    std::to_string(version);
            counts = sources_.store->OperationCounts(today);
            desks = sources_.store->Desks();
            readable = true;
        } catch (const std::exception& e) {
            body += web::Html(sources_.store->Kind()) + "：" + YesNo(false, "", "无法访问") + "，" +
                    web::Html(e.what());
        }
    }
    body += "</p>";
    body += "<h2>卡号计数</h2><p>" +
            (snapshot.cardCounter ? std::to_string(*snapshot.cardCounter) : std::string("（尚无）")) + "</p>";

    body += "<h2>今日</h2>";
    if (readable && sources_.store->KeepsCardTrail()) {
        body += "<table><tr><th>操作</th><th>成功</th><th>失败</th></tr>";
        // The fixed list gives a row of zeros to an operation nobody has used today, and keeps the
        // rows in the same order.
        for (const char* operation : {"IssueCard", "ReadCard", "EraseCard"}) {
            int64_t ok = 0, failed = 0;
            // An operation can have several entries, so its counts are added up, separately for
            // success and failure.
            for (const OperationCount& count : counts) {
                if (count.Operation != operation) continue;
                (count.Succeeded ? ok : failed) += count.Count;
            }
            body += "<tr>" + Cell(OperationName(operation)) + Cell(std::to_string(ok)) + "<td" +
                    (failed > 0 ? " class=\"bad\"" : "") + ">" + std::to_string(failed) + "</td></tr>";
        }
        body += "</table>";
    } else {
        body += "<p class=\"note\">记录库不保存卡操作记录（[Database] CardTrail=1 时保存）。</p>";
    }

    // The desk table makes sense only for a store that several desks share; a local store has just
    // this one.
    if (sources_.sharedStore) {
        body +=
            "<h2>前台</h2><table><tr><th>前台</th><th>主机</th><th>端口</th><th>版本</th><th>最后一次心跳</"
            "th>"
            "<th>状态</th></tr>";
        // A desk reports about every 30 seconds, so 90 seconds allow for missed or late beats:
        // last seen 90 seconds ago is still running, 91 is stopped.
        for (const DeskBeat& desk : desks) {
            body += "<tr>" + Cell(desk.Desk) + Cell(desk.Host) + Cell(std::to_string(desk.Port)) +
                    Cell(desk.Version) + Cell(desk.LastSeen) + "<td>" +
                    YesNo(desk.SecondsAgo <= 90, "运行中", "已停止") + "</td></tr>";
        }
        body += "</table>";
    }
    body += "<p class=\"note\">页面每 30 秒自动刷新。</p>";
    // The 30 is the refresh interval in seconds that the note above tells the user; change both
    // together.
    response.set_content(web::Page("状态", "status", body, 30), kHtml);
}

namespace {

// Turns the query parameters into a store filter. Unusable input is dropped and does not fail the
// request; for dates a message is kept as well. The store may be null, and then a room is taken as
// typed. A failing room lookup throws, so callers keep this call inside a try block.
TrailRequest ReadTrailRequest(const httplib::Request& request, RecordStore* store) {
    TrailRequest trail;
    trail.roomText = Param(request, "room");
    trail.fromText = Param(request, "from");
    trail.toText = Param(request, "to");
    trail.operation = Param(request, "op");
    trail.result = Param(request, "result");
    trail.desk = Param(request, "desk");
    if (!trail.roomText.empty()) {
        // The typed text stays as the filter if no PMS room matches. If one does, its codes are
        // joined without separators: building 01, floor 03 and lock 12 give 010312.
        trail.filter.Room = trail.roomText;
        // A PMS room number stands for its lock's room key.
        if (store) {
            if (const auto room = store->FindPmsRoom(trail.roomText))
                trail.filter.Room = room->BuildingCode + room->FloorCode + room->RoomNo;
        }
    }
    if (!trail.fromText.empty()) {
        // An unreadable date leaves the filter without a lower bound, and the page tells the user
        // that it was not used.
        trail.filter.From = Day(trail.fromText);
        if (!trail.filter.From) trail.problems.push_back("起始日期 “" + trail.fromText + "” 无效，未使用");
    }
    if (!trail.toText.empty()) {
        if (const auto day = Day(trail.toText)) {
            // The bound is the midnight after the chosen day, so that the day itself is included:
            // 2024-05-03 gives 2024-05-04 00:00.
            trail.filter.Until = *day + std::chrono::days(1);
        } else {
            trail.problems.push_back("截止日期 “" + trail.toText + "” 无效，未使用");
        }
    }
    if (trail.operation == "IssueCard" || trail.operation == "ReadCard" || trail.operation == "EraseCard") {
        trail.filter.Operation = trail.operation;
    } else {
        // Cleared so that the form shows "全部" and the links do not carry on a value that had no
        // effect.
        trail.operation.clear();
    }
    if (trail.result == "ok") trail.filter.Result = TrailFilter::Outcome::Succeeded;
    if (trail.result == "failed") trail.filter.Result = TrailFilter::Outcome::Failed;
    trail.filter.Desk = trail.desk;
    return trail;
}

// Marks the entry equal to the current value, so the form keeps the user's choice after a search.
std::string Option(const std::string& value, const std::string& text, const std::string& selected) {
    return "<option value=\"" + web::Html(value) + "\"" + (value == selected ? " selected" : "") + ">" +
           web::Html(text) + "</option>";
}

}  // namespace

// Shows two lists from the same filter and the same page number: card events and issue records.
// They are read in separate try blocks, so that a failure in one leaves the other on the page.
void WebConsole::TrailPage(const httplib::Request& request, httplib::Response& response) {
    std::string body;
    TrailRequest trail;
    try {
        trail = ReadTrailRequest(request, sources_.store.get());
    } catch (const std::exception& e) {
        body += StoreFailure(e);
    }
    const int64_t page = PageNumber(request);
    body +=
        "<form class=\"filter\" method=\"get\" action=\"/trail\">"
        "<label>房间（PMS 房号或锁号）<input name=\"room\" value=\"" +
        web::Html(trail.roomText) + "\"></label><label>从<input type=\"date\" name=\"from\" value=\"" +
        web::Html(trail.fromText) + "\"></label><label>到<input type=\"date\" name=\"to\" value=\"" +
        web::Html(trail.toText) + "\"></label><label>操作<select name=\"op\">" +
        Option("", "全部", trail.operation) + Option("IssueCard", "发卡", trail.operation) +
        Option("ReadCard", "读卡", trail.operation) + Option("EraseCard", "注销", trail.operation) +
        "</select></label><label>结果<select name=\"result\">" + Option("", "全部", trail.result) +
        Option("ok", "成功", trail.result) + Option("failed", "失败", trail.result) + "</select></label>";
    if (sources_.sharedStore) {
        body += "<label>前台<input name=\"desk\" value=\"" + web::Html(trail.desk) + "\"></label>";
    }
    // The query text is already URL-encoded; the HTML step on top turns its separators into &amp;,
    // as an attribute needs.
    body += "<button type=\"submit\">查询</button> <a href=\"/trail.csv?" + web::Html(trail.Query()) +
            "\">下载 CSV</a></form>";
    for (const std::string& problem : trail.problems)
        body += "<p class=\"error\">" + web::Html(problem) + "</p>";

    // The form stays visible, but there is nothing to ask, so the page ends here with the reason
    // the store did not open.
    if (!sources_.store) {
        body += "<p class=\"error\">记录库无法打开：" + web::Html(sources_.storeProblem) + "</p>";
        response.set_content(web::Page("制卡记录", "trail", body), kHtml);
        return;
    }
    // Pages count from 1: page 3 skips 2 * kPageRows rows in both lists.
    const int64_t offset = (page - 1) * kPageRows;
    bool more = false;
    body += "<h2>卡操作</h2>";
    try {
        // One row more than a page is asked for. If it arrives there is a next page, and the row
        // is taken off before printing; no separate count query is needed.
        std::vector<CardEvent> events = sources_.store->TrailPage(trail.filter, offset, kPageRows + 1);
        more = events.size() > static_cast<std::size_t>(kPageRows);
        if (more) events.pop_back();
        if (!sources_.store->KeepsCardTrail())
            body += "<p class=\"note\">记录库不保存卡操作记录（[Database] CardTrail=1 时保存）。</p>";
        body +=
            "<table id=\"trail\"><tr><th>时间</th><th>操作</th><th>结果</th><th>卡号</th><th>房间</th>"
            "<th>登记号</th><th>来源</th><th>读卡器</th><th>原因</th>" +
            std::string(sources_.sharedStore ? "<th>前台</th>" : "") + "</tr>";
        for (const CardEvent& e : events) {
            // A stored time that could not be read is shown as its raw text, so the event is not
            // lost from the list.
            const std::string time =
                e.UnreadableTime.empty() ? platform::FormatDateTime(e.EventTime) : e.UnreadableTime;
            // An event without a result code is shown as unanswered and coloured as a failure.
            body += "<tr>" + Cell(time) + Cell(OperationName(e.Operation)) + "<td class=\"" +
                    (Succeeded(e.ResultCode) ? "ok" : "bad") + "\">" +
                    web::Html(e.ResultCode.empty() ? "未回复" : e.ResultCode) + "</td>" +
                    Cell(e.CardNo ? std::to_string(*e.CardNo) : "") + Cell(e.RoomKey) + Cell(e.RegisterId) +
                    Cell(e.UserName.empty() ? e.Peer : e.Peer + " " + e.UserName) + Cell(e.EncoderId) +
                    Cell(e.Reason) + (sources_.sharedStore ? Cell(e.Desk) : "") + "</tr>";
        }
        body += "</table>";
        if (events.empty()) body += "<p class=\"note\">没有符合条件的卡操作。</p>";
    } catch (const std::exception& e) {
        body += StoreFailure(e);
    }

    body += "<h2>发卡记录</h2>";
    try {
        std::vector<IssueCardRecord> records =
            sources_.store->IssueRecordPage(trail.filter, offset, kPageRows + 1);
        if (records.size() > static_cast<std::size_t>(kPageRows)) {
            // Only ever raised here, not cleared, so the pager offers a next page if either list
            // has one. The shorter list then shows its note for no matches.
            more = true;
            records.pop_back();
        }
        body +=
            "<table "
            "id=\"records\"><tr><th>操作时间</th><th>房间</th><th>卡号</th><th>客人</th><th>登记号</th>"
            "<th>入住</th><th>离店</th><th>副卡</th></tr>";
        // A missing time becomes an empty cell.
        const auto time = [](const std::optional<platform::DateTime>& t) {
            return t ? platform::FormatDateTime(*t) : std::string();
        };
        for (const IssueCardRecord& r : records) {
            body += "<tr>" + Cell(time(r.OpratingTime)) + Cell(r.RoomNo) + Cell(r.CardNo) +
                    Cell(r.GuestName) + Cell(r.RegisterId) + Cell(time(r.CheckInTime)) +
                    Cell(time(r.CheckOutTime)) + Cell(r.IsCopy ? "是" : "否") + "</tr>";
        }
        body += "</table>";
        if (records.empty()) body += "<p class=\"note\">没有符合条件的发卡记录。</p>";
    } catch (const std::exception& e) {
        body += StoreFailure(e);
    }

    // The links repeat the filter with the user's own text, so a PMS room number is translated
    // again for the next page.
    body += "<p class=\"pager\">第 " + std::to_string(page) + " 页 ";
    if (page > 1)
        body += "<a href=\"/trail?" + web::Html(trail.Query()) + "&amp;page=" + std::to_string(page - 1) +
                "\">上一页</a>";
    if (more)
        body += "<a href=\"/trail?" + web::Html(trail.Query()) + "&amp;page=" + std::to_string(page + 1) +
                "\">下一页</a>";
    body += "</p>";
    response.set_content(web::Page("制卡记录", "trail", body), kHtml);
}

// Collects the whole file in memory before it answers. A failure half-way therefore gives a clean
// 503 and not a file that looks complete but is cut off.
void WebConsole::TrailCsv(const httplib::Request& request, httplib::Response& response) {
    if (!sources_.store) {
        response.status = 503;
        response.set_content("记录库无法打开：" + sources_.storeProblem + "\n", "text/plain; charset=utf-8");
        return;
    }
    try {
        const TrailRequest trail = ReadTrailRequest(request, sources_.store.get());
        // The byte-order mark tells a spreadsheet the file is UTF-8.
        std::string csv =
            "\xEF\xBB\xBF时间,操作,结果码,成功,卡号,房间,登记号,来源,操作员,读卡器,原因,前台\r\n";
        // Reads in blocks of the largest page the store allows, so one download is several
        // queries. Offsets stop at kCsvRows; if that is not a multiple of the block size, the last
        // block may run past it.
        for (int64_t offset = 0; offset < kCsvRows; offset += RecordStore::kMaxPage) {
            const std::vector<CardEvent> events =
                sources_.store->TrailPage(trail.filter, offset, RecordStore::kMaxPage);
            for (const CardEvent& e : events) {
                const std::string time =
                    e.UnreadableTime.empty() ? platform::FormatDateTime(e.EventTime) : e.UnreadableTime;
                // The order must match the heading line above, twelve columns in both. Unlike the
                // page, the file keeps the stored operation name and gives operator and address
                // their own columns.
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
                for (std::size_t i = 0; i < std::size(fields); ++i) {
                    if (i > 0) csv += ',';
                    csv += web::CsvField(fields[i]);
                }
                csv += "\r\n";
            }
            // A block that is not full was the last one, which saves a further query.
            if (events.size() < static_cast<std::size_t>(RecordStore::kMaxPage)) break;
        }
        response.set_header("Content-Disposition", "attachment; filename=\"trail.csv\"");
        response.set_content(csv, "text/csv; charset=utf-8");
    } catch (const std::exception& e) {
        response.status = 503;
        response.set_content(std::string("记录库无法读取：") + e.what() + "\n", "text/plain; charset=utf-8");
    }
}

// Covers 168 hourly columns that end with the hour now running, plus the reasons for failures over
// the same span.
void WebConsole::ChartsPage(const httplib::Request&, httplib::Response& response) {
    std::string body;
    const platform::DateTime now = sources_.now();
    constexpr int kHours = 7 * 24;
    // At 14:37 on a Wednesday the hour is cut to 14:00 and 167 hours are taken off, giving 15:00
    // on the Wednesday before. The current, unfinished hour is the 168th column; taking off 168
    // would leave it out.
    const platform::DateTime from =
        std::chrono::floor<std::chrono::hours>(now) - std::chrono::hours(kHours - 1);
    if (!sources_.store) {
        body += "<p class=\"error\">记录库无法打开：" + web::Html(sources_.storeProblem) + "</p>";
    } else {
        try {
            const auto hours = sources_.store->IssuedPerHour(from);
            int64_t total = 0;
            for (const auto& hour : hours) total += hour.second;
            body += "<h2>最近 7 天每小时发卡数（共 " + std::to_string(total) + " 张）</h2>" +
                    web::HourlyChart(hours, from, kHours);
            // The limit of 10 keeps the chart readable; the chart and the table below it are built
            // from the same list.
            const auto reasons = sources_.store->FailuresByReason(from, 10);
            body += "<h2>最近 7 天失败原因</h2>";
            if (reasons.empty()) {
                body += "<p class=\"note\">没有失败的操作。</p>";
            } else {
                body += web::ReasonChart(reasons) + "<table><tr><th>原因</th><th>次数</th></tr>";
                for (const auto& [reason, count] : reasons)
                    body += "<tr>" + Cell(reason) + Cell(std::to_string(count)) + "</tr>";
                body += "</table>";
            }
        } catch (const std::exception& e) {
            body += StoreFailure(e);
        }
    }
    response.set_content(web::Page("图表", "charts", body), kHtml);
}

// An empty search text is passed to the store as it is. The form is built before the store is
// touched, so it is there even when the rooms cannot be read.
void WebConsole::RoomsPage(const httplib::Request& request, httplib::Response& response) {
    const std::string search = Param(request, "q");
    const int64_t page = PageNumber(request);
    std::string body =
        "<form class=\"filter\" method=\"get\" action=\"/rooms\"><label>PMS 房号或锁号<input name=\"q\" "
        "value=\"" +
        web::Html(search) + "\"></label><button type=\"submit\">搜索</button></form>";
    if (!sources_.store) {
        body += "<p class=\"error\">记录库无法打开：" + web::Html(sources_.storeProblem) + "</p>";
    } else {
        try {
            // Asks for one row beyond the page, as the trail does, to learn whether a next page
            // exists.
            std::vector<PmsRoom> rooms =
                sources_.store->SearchPmsRooms(search, (page - 1) * kPageRows, kPageRows + 1);
            const bool more = rooms.size() > static_cast<std::size_t>(kPageRows);
            if (more) rooms.pop_back();
            body += "<table id=\"rooms\"><tr><th>PMS 房号</th><th>楼栋</th><th>楼层</th><th>锁号</th></tr>";
            for (const PmsRoom& room : rooms)
                body += "<tr>" + Cell(room.PmsRoomNo) + Cell(room.BuildingCode) + Cell(room.FloorCode) +
                        Cell(room.RoomNo) + "</tr>";
            body += "</table>";
            if (rooms.empty()) body += "<p class=\"note\">没有符合条件的房间。</p>";
            body += "<p class=\"pager\">第 " + std::to_string(page) + " 页 ";
            // Holds a plain ampersand, so the finished link goes through web::Html as a whole
            // below.
            const std::string query = "/rooms?q=" + web::UrlEncode(search) + "&page=";
            if (page > 1)
                body += "<a href=\"" + web::Html(query + std::to_string(page - 1)) + "\">上一页</a>";
            if (more) body += "<a href=\"" + web::Html(query + std::to_string(page + 1)) + "\">下一页</a>";
            body += "</p>";
        } catch (const std::exception& e) {
            body += StoreFailure(e);
        }
    }
    response.set_content(web::Page("房间", "rooms", body), kHtml);
}

// Returns null both when no console is wanted and when it cannot start. The failures handled here
// are written to the log and not thrown, so they do not keep the rest of the server from running.
std::unique_ptr<WebConsole> StartWebConsole(Services& services) {
    const std::string optionFile = DataDirectory() + "Option.ini";
    WebOptions options(optionFile);
    options.Load();
    if (!options.Wanted()) return nullptr;
    // Must come before the cast to 16 bits further down, which would wrap silently: 70000 would
    // become 4464.
    if (options.PortNo > 65535) {
        WriteLog("网页控制台端口 " + std::to_string(options.PortNo) + " 无效, 网页控制台未启动");
        return nullptr;
    }
    // Stays null for a console that listens on this machine only, and a null context means plain
    // HTTP.
    std::shared_ptr<platform::TlsContext> tls;
    if (!options.LocalOnly()) {
        // Off this machine a password crosses the network: HTTPS or nothing.
        TlsOptions tlsOptions(optionFile);
        tlsOptions.Load();
        const platform::TlsFiles files{tlsOptions.Certificate, tlsOptions.PrivateKey, ""};
        if (files.certificate.empty() || files.privateKey.empty()) {
            WriteLog("网页控制台未启动: [Web] Bind=" + options.Bind +
                     " 不是 127.0.0.1，需要 [Tls] Certificate 和 PrivateKey（只用 HTTPS）");
            return nullptr;
        }
        // Checked before the context is built, so that one log line can name several problems of
        // the files together.
        const std::vector<std::string> problems = platform::TlsFileProblems(files);
        if (!problems.empty()) {
            std::string line = "网页控制台未启动: ";
            for (std::size_t i = 0; i < problems.size(); ++i) line += (i > 0 ? "; " : "") + problems[i];
            WriteLog(line);
            return nullptr;
        }
        try {
            tls = platform::TlsContext::Server(files);
        } catch (const platform::TlsError& e) {
            WriteLog(std::string("网页控制台未启动: ") + e.what());
            return nullptr;
        }
    }

    WebConsoleSources sources;
    // The password check keeps this pointer, as the console keeps those to the metrics and the
    // encoders, so the services must outlive the console.
    TSysOption* sysOption = &services.SysOption();
    sources.checkPassword = [sysOption](const std::string& entered) {
        return sysOption->CheckPassword(entered);
    };
    sources.metrics = services.Metrics();
    sources.encoders = &services.Encoders();
    // Composed once at start-up; the status page adds the live state from the metrics to it.
    sources.listener = KindTitle(services.Kind()) + "，端口 " +
                       std::to_string(KindPort(services.SysOption(), services.Kind()));
    const StoreSettings& store = services.StoreInUse();
    sources.sharedStore = store.IsPostgres();
    // A store that does not open is no reason to give up: the console starts without it, and its
    // pages show the message kept here. Nothing tries again later, so the store stays missing
    // until the console is started anew.
    try {
        // A connection of its own, so a long page never holds up a card request.
        if (store.IsPostgres()) {
            PostgresOptions pg = PostgresOptionsOf(store);
            // The suffix lets a database administrator tell the console's connections from those
            // that serve card requests.
            pg.applicationName = store.ApplicationName + " web";
            sources.store = std::make_unique<PostgresRecordStore>(store.Conninfo, pg);
        } else {
            sources.store = std::make_unique<SqliteRecordStore>(DataDirectory() + "Client.db", false, true);
        }
    } catch (const std::exception& e) {
        sources.storeProblem = e.what();
    }
    auto console = std::make_unique<WebConsole>(std::move(sources));
    // Noted now because the context is moved into Start and can no longer be asked when the log
    // line is written.
    const bool https = tls != nullptr;
    try {
        console->Start(options.Bind, static_cast<uint16_t>(options.PortNo), std::move(tls));
    } catch (const std::exception& e) {
        WriteLog("网页控制台无法在 " + options.Bind + ":" + std::to_string(options.PortNo) + " 监听（" +
                 e.what() + "）, 网页控制台未启动");
        return nullptr;
    }
    // The port is taken from the running server and not from the settings, so the log names the
    // one really in use.
    WriteLog("网页控制台在 " + std::string(https ? "https://" : "http://") + options.Bind + ":" +
             std::to_string(console->Port()) + " 启动");
    return console;
}

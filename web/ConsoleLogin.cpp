#include "web/WebConsole.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>

#include "shell/LogFileUnit.h"
#include "web/ConsoleRequest.h"
#include "web/WebPages.h"

namespace {

// What the login page says while the administrator password is still the installation's initial one.
constexpr const char* kChangeInitialPassword =
    "管理员密码仍是安装时的初始密码，网页控制台不接受它。请先在服务器上以 root 运行 "
    "vorpade-passwd 设置新的管理员密码，再用新密码登录。";

void RefuseLogin(httplib::Response& response, int status, const std::string& message) {
    response.status = status;
    response.set_content(web::LoginPage(message), web::kHtml);
}

}  // namespace

void WebConsole::Login(const httplib::Request& request, httplib::Response& response) {
    // A form posted from a page of another origin is refused (the browser names the origin).
    const std::string origin = request.get_header_value("Origin");
    if (!origin.empty() && !OwnOrigin(origin)) {
        RefuseLogin(response, 403, "拒绝来自其他网站的登录请求");
        return;
    }
    const std::string peer = request.remote_addr;
    const auto now = sources_.clock();
    // An address that gave wrong passwords waits before its next try is even checked.
    if (const auto wait = sessions_.WaitLeft(peer, now); wait > ConsoleSessions::Clock::duration::zero()) {
        RefuseTooSoon(response, wait);
        return;
    }
    const std::string password = web::FormField(request.body, "password");
    const bool right = !password.empty() && sources_.checkPassword && sources_.checkPassword(password);
    if (right && sources_.initialPassword && sources_.initialPassword(password)) {
        // The build's initial password is published: it opens nothing here until changed.
        WriteLog("网页控制台: " + peer + " 用初始密码登录被拒绝（请先用 vorpade-passwd 修改管理员密码）");
        RefuseLogin(response, 403, kChangeInitialPassword);
        return;
    }
    if (right) {
        const std::string token = sessions_.Open(peer, now);
        WriteLog("网页控制台: " + peer + " 登录");
        response.set_header("Set-Cookie", SessionCookie(token));
        web::Redirect(response, "/");
        return;
    }
    if (const auto wait = sessions_.Wrong(peer, now); wait > ConsoleSessions::Clock::duration::zero()) {
        const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
        WriteLog("网页控制台: " + peer + " 连续密码错误，放慢其登录：下一次尝试须等待 " +
                 std::to_string(seconds) + " 秒");
        RefuseTooSoon(response, wait);
        return;
    }
    RefuseLogin(response, 401, "密码错误");
}

void WebConsole::LoginPage(httplib::Response& response) const {
    const bool initial = sources_.initialPasswordInUse && sources_.initialPasswordInUse();
    response.set_content(web::LoginPage(initial ? kChangeInitialPassword : ""), web::kHtml);
}

void WebConsole::RefuseTooSoon(httplib::Response& response, ConsoleSessions::Clock::duration wait) const {
    const auto seconds = std::max<long long>(1, std::chrono::ceil<std::chrono::seconds>(wait).count());
    response.set_header("Retry-After", std::to_string(seconds));
    RefuseLogin(response, 429, "密码错误次数过多，请 " + std::to_string(seconds) + " 秒后再试");
}

bool WebConsole::OwnOrigin(const std::string& origin) const {
    // scheme "://" host [":" port], the scheme this console speaks and a host it answers to.
    const std::string scheme = tls_ ? "https://" : "http://";
    if (origin.compare(0, scheme.size(), scheme) != 0) return false;
    const std::string host = origin.substr(scheme.size());
    return !host.empty() && host.find('/') == std::string::npos && sources_.web.AcceptsHost(host);
}

bool WebConsole::RefuseForeignHost(const httplib::Request& request, httplib::Response& response) const {
    if (sources_.web.AcceptsHost(request.get_header_value("Host"))) return false;
    response.status = 421;
    response.set_content("421 此控制台不以该主机名提供服务\n", "text/plain; charset=utf-8");
    return true;
}

void WebConsole::Logout(const httplib::Request& request, httplib::Response& response) {
    sessions_.Close(web::CookieValue(request, kSessionCookie));
    response.set_header("Set-Cookie", SessionCookie(""));
    web::Redirect(response, "/login");
}

std::string WebConsole::SessionCookie(const std::string& token) const {
    // An empty token ends the browser's session cookie at once.
    std::string cookie = std::string(kSessionCookie) + "=" + token + "; Path=/; " +
                         (token.empty() ? "Max-Age=0; " : "") + "HttpOnly; SameSite=Strict";
    if (tls_) cookie += "; Secure";
    return cookie;
}

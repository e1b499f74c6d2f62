#include "web/WebConsole.h"

#include <httplib.h>

#include "shell/LogFileUnit.h"
#include "web/ConsoleRequest.h"
#include "web/WebPages.h"

namespace {

void RefuseLogin(httplib::Response& response, int status, const std::string& message) {
    response.status = status;
    response.set_content(web::LoginPage(message), web::kHtml);
}

}  // namespace

void WebConsole::Login(const httplib::Request& request, httplib::Response& response) {
    // A form posted from a page of another origin is refused (the browser names the origin).
    const std::string origin = request.get_header_value("Origin");
    const std::string self = std::string(tls_ ? "https://" : "http://") + request.get_header_value("Host");
    if (!origin.empty() && origin != self) {
        RefuseLogin(response, 403, "拒绝来自其他网站的登录请求");
        return;
    }
    const std::string peer = request.remote_addr;
    const auto now = sources_.clock();
    if (sessions_.LockedOut(peer, now)) {
        RefuseLogin(response, 429, "密码错误次数过多，请一分钟后再试");
        return;
    }
    const std::string password = web::FormField(request.body, "password");
    if (!password.empty() && sources_.checkPassword && sources_.checkPassword(password)) {
        const std::string token = sessions_.Open(peer, now);
        WriteLog("网页控制台: " + peer + " 登录");
        response.set_header("Set-Cookie", SessionCookie(token));
        web::Redirect(response, "/");
        return;
    }
    if (sessions_.Wrong(peer, now)) {
        WriteLog("网页控制台: " + peer + " 连续 " + std::to_string(ConsoleSessions::kWrongPasswords) +
                 " 次密码错误，锁定 1 分钟");
        RefuseLogin(response, 429, "密码错误次数过多，请一分钟后再试");
        return;
    }
    RefuseLogin(response, 401, "密码错误");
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

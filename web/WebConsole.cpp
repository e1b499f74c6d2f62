#include "web/WebConsole.h"

#include <utility>

#include "store/RecordStore.h"
#include "web/BoundedHttpServer.h"
#include "web/ConsolePages.h"
#include "web/ConsoleRequest.h"
#include "web/WebPages.h"

namespace {

// Scripts, frames, plug-ins and every other origin are shut out; pages load their own style
// sheet and nothing else, and forms post only back here.
constexpr const char* kPolicy =
    "default-src 'none'; style-src 'self'; img-src 'self'; form-action 'self'; frame-ancestors 'none'; "
    "base-uri 'none'";

void SetSecurityHeaders(const httplib::Request&, httplib::Response& response) {
    response.set_header("Content-Security-Policy", kPolicy);
    response.set_header("X-Content-Type-Options", "nosniff");
    response.set_header("X-Frame-Options", "DENY");
    response.set_header("Referrer-Policy", "same-origin");
    response.set_header("Cross-Origin-Resource-Policy", "same-origin");
    response.set_header("Cross-Origin-Opener-Policy", "same-origin");
    response.set_header("Cache-Control", "no-store");
}

}  // namespace

WebConsole::WebConsole(WebConsoleSources sources) : sources_(std::move(sources)) {}

WebConsole::~WebConsole() {
    try {
        Stop();
    } catch (...) {
        // Nothing left to report to.
    }
}

void WebConsole::Start(const std::string& bind, uint16_t port, std::shared_ptr<platform::TlsContext> tls) {
    // A person or two with a browser; a CSV download may take a while to write.
    auto server =
        std::make_unique<BoundedHttpServer>(BoundedHttpServer::Limits{.maxConnections = 16,
                                                                      .workers = 2,
                                                                      .requestTime = std::chrono::seconds(10),
                                                                      .writeTime = std::chrono::seconds(60)});
    tls_ = tls != nullptr;
    server->set_post_routing_handler(SetSecurityHeaders);
    // A request for a name that is not the console's (a rebound DNS name) is answered 421 first.
    server->set_pre_routing_handler([this](const httplib::Request& q, httplib::Response& r) {
        return RefuseForeignHost(q, r) ? httplib::Server::HandlerResponse::Handled
                                       : httplib::Server::HandlerResponse::Unhandled;
    });
    server->Get("/static/console.css", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(web::StyleSheet(), "text/css; charset=utf-8");
    });
    server->Get("/login", [this](const httplib::Request&, httplib::Response& r) { LoginPage(r); });
    server->Post("/login", [this](const httplib::Request& q, httplib::Response& r) { Login(q, r); });
    server->Get("/logout", [this](const httplib::Request& q, httplib::Response& r) { Logout(q, r); });
    // A page behind the login, drawn from this console's sources.
    const auto page =
        [this](void (*draw)(const WebConsoleSources&, const httplib::Request&, httplib::Response&)) {
            return Guarded(
                [this, draw](const httplib::Request& q, httplib::Response& r) { draw(sources_, q, r); });
        };
    server->Get("/", page(web::StatusPage));
    server->Get("/trail", page(web::TrailPage));
    server->Get("/trail.csv", page(web::TrailCsv));
    server->Get("/trail.xlsx", page(web::TrailXlsx));
    server->Get("/day", page(web::DayPage));
    server->Get("/charts", page(web::ChartsPage));
    server->Get("/rooms", page(web::RoomsPage));
    server->Start(bind, port, std::move(tls));
    server_ = std::move(server);
}

void WebConsole::Stop() {
    if (!server_) return;
    server_->Stop();
    server_.reset();
}

uint16_t WebConsole::Port() const {
    return server_ ? server_->Port() : 0;
}

WebConsole::Handler WebConsole::Guarded(Handler page) {
    return [this, page = std::move(page)](const httplib::Request& request, httplib::Response& response) {
        const std::string token = web::CookieValue(request, kSessionCookie);
        if (token.empty() || !sessions_.Use(token, sources_.clock())) {
            web::Redirect(response, "/login");
            return;
        }
        page(request, response);
    };
}

#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/DateTime.h"
#include "web/ConsoleSessions.h"
#include "web/StatusBanner.h"
#include "web/WebOptions.h"

class BoundedHttpServer;
class MetricsRegistry;
class RecordStore;
class TSysOption;
class TlsOptions;
class WebOptions;
struct StoreSettings;
namespace platform {
class TlsContext;
}
namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

// One encoder as the status page shows it.
struct EncoderStatus {
    std::string id;
    std::string port;
    bool busy = false;
};

// What the console shows, handed in by the program. Every part but `checkPassword` may be
// missing; the pages then say so.
struct WebConsoleSources {
    // The administrator password check (the window's own).
    std::function<bool(const std::string& entered)> checkPassword;
    // True when `entered` is the installation's initial password, which is published: the
    // console does not accept it, wherever it is stored.
    std::function<bool(const std::string& entered)> initialPassword;
    // True while no administrator password has been set over the initial one: the login page
    // says so, and how to set one.
    std::function<bool()> initialPasswordInUse;
    // [Web]: the names a request's Host and a login's Origin may carry.
    WebOptions web{""};
    MetricsRegistry* metrics = nullptr;
    // The encoders in the pool's order, as they are at the call.
    std::function<std::vector<EncoderStatus>()> encoders;
    // The console's own reading connection to the record store, and why there is none.
    std::unique_ptr<RecordStore> store;
    std::string storeProblem;
    bool sharedStore = false;
    // The interface kind's name and listening port, for the status page.
    std::string listener;
    // The local spool's backlog, for the status page's banner; none when the run keeps no spool.
    std::function<std::optional<web::SpoolBacklog>()> spool;
    std::function<platform::DateTime()> now = [] { return platform::Now(); };
    // What session idleness and lock-outs are measured by.
    std::function<std::chrono::steady_clock::time_point()> clock = [] {
        return std::chrono::steady_clock::now();
    };
};

// The read-only web console: login with the administrator password, then the status, card
// trail, charts and room pages. It issues, erases and changes nothing. Sessions end after 30
// minutes without a request; after five wrong passwords from one address its next tries wait,
// longer each time (ConsoleSessions). A request whose Host is none of the console's names is
// refused before anything else. Every response forbids framing, scripts and any other origin.
class WebConsole {
public:
    explicit WebConsole(WebConsoleSources sources);
    ~WebConsole();
    WebConsole(const WebConsole&) = delete;
    WebConsole& operator=(const WebConsole&) = delete;

    // Serves on bind:port (HTTPS when `tls` is given). Throws std::runtime_error when it cannot.
    void Start(const std::string& bind, uint16_t port, std::shared_ptr<platform::TlsContext> tls);
    void Stop();
    uint16_t Port() const;

private:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
    static constexpr const char* kSessionCookie = "vorpade_session";

    // Wraps a page: no session sends the browser to the login page.
    Handler Guarded(Handler page);
    void Login(const httplib::Request& request, httplib::Response& response);
    void Logout(const httplib::Request& request, httplib::Response& response);
    // The login page as a GET shows it: with the notice while the initial password is in use.
    void LoginPage(httplib::Response& response) const;
    // A login tried within its address's wait: 429, with the seconds left.
    void RefuseTooSoon(httplib::Response& response, ConsoleSessions::Clock::duration wait) const;
    // Whether a login's Origin is this console: its scheme and one of its names.
    bool OwnOrigin(const std::string& origin) const;
    // Answers 421 and gives true when the request's Host is none of the console's names.
    bool RefuseForeignHost(const httplib::Request& request, httplib::Response& response) const;
    // The session cookie of a login (`token`) or a logout (empty token).
    std::string SessionCookie(const std::string& token) const;

    WebConsoleSources sources_;
    bool tls_ = false;
    ConsoleSessions sessions_;
    std::unique_ptr<BoundedHttpServer> server_;
};

// What the console of a run is started with, every setting read once by the program.
struct WebConsoleSetup {
    // [Web]: with PortNo 0 there is no console.
    const WebOptions& web;
    // [Tls]: its certificate and key serve the console off 127.0.0.1.
    const TlsOptions& tls;
    // The administrator password, and the listener's port for the status page.
    const TSysOption& sysOption;
    // The interface kind the listener serves.
    int kind;
    // Null when neither the metrics endpoint nor the console asked for a registry.
    MetricsRegistry* metrics;
    std::function<std::vector<EncoderStatus>()> encoders;
    // [Database] as the run opened its store: the console opens a reading connection of its own.
    const StoreSettings& store;
    // The data directory, ending in a slash (where Client.db is).
    std::string dataDirectory;
};

// With [Web] PortNo above 0, starts the console of this run; a bind other than 127.0.0.1
// without [Tls] Certificate/PrivateKey, or files that do not serve, leave it off with one log
// line. A console that cannot listen is logged too; the program runs on either way.
std::unique_ptr<WebConsole> StartWebConsole(const WebConsoleSetup& setup);

#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/DateTime.h"

class BoundedHttpServer;
class EncoderPool;
class MetricsRegistry;
class RecordStore;
namespace platform {
class TlsContext;
}
namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

// What the console shows, handed in by the program. Every part but `checkPassword` may be
// missing; the pages then say so.
struct WebConsoleSources {
    // The administrator password check (the window's own).
    std::function<bool(const std::string& entered)> checkPassword;
    MetricsRegistry* metrics = nullptr;
    EncoderPool* encoders = nullptr;
    // The console's own reading connection to the record store, and why there is none.
    std::unique_ptr<RecordStore> store;
    std::string storeProblem;
    bool sharedStore = false;
    // The interface kind's name and listening port, for the status page.
    std::string listener;
    std::function<platform::DateTime()> now = [] { return platform::Now(); };
    // What session idleness and lock-outs are measured by.
    std::function<std::chrono::steady_clock::time_point()> clock = [] {
        return std::chrono::steady_clock::now();
    };
};

// The read-only web console: login with the administrator password, then the status, card
// trail, charts and room pages. It issues, erases and changes nothing. Sessions end after 30
// minutes without a request; five wrong passwords from one address lock that address out for a
// minute. Every response forbids framing, scripts and any other origin.
class WebConsole {
public:
    static constexpr auto kIdleLimit = std::chrono::minutes(30);
    static constexpr int kWrongPasswords = 5;
    static constexpr auto kLockOut = std::chrono::minutes(1);
    static constexpr int kPageRows = 50;
    // The most rows one CSV download holds.
    static constexpr int64_t kCsvRows = 100000;

    explicit WebConsole(WebConsoleSources sources);
    ~WebConsole();
    WebConsole(const WebConsole&) = delete;
    WebConsole& operator=(const WebConsole&) = delete;

    // Serves on bind:port (HTTPS when `tls` is given). Throws std::runtime_error when it cannot.
    void Start(const std::string& bind, uint16_t port, std::shared_ptr<platform::TlsContext> tls);
    void Stop();
    uint16_t Port() const;

private:
    using Clock = std::chrono::steady_clock;
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    // Wraps a page: no session sends the browser to the login page.
    Handler Guarded(Handler page);
    bool HasSession(const httplib::Request& request);
    void Login(const httplib::Request& request, httplib::Response& response);
    void Logout(const httplib::Request& request, httplib::Response& response);
    void StatusPage(const httplib::Request& request, httplib::Response& response);
    void TrailPage(const httplib::Request& request, httplib::Response& response);
    void TrailCsv(const httplib::Request& request, httplib::Response& response);
    void ChartsPage(const httplib::Request& request, httplib::Response& response);
    void RoomsPage(const httplib::Request& request, httplib::Response& response);

    WebConsoleSources sources_;
    bool tls_ = false;
    std::unique_ptr<BoundedHttpServer> server_;

    struct Attempts {
        int wrong = 0;
        Clock::time_point lockedUntil{};
    };
    std::mutex mutex_;                                   // sessions_ and attempts_
    std::map<std::string, Clock::time_point> sessions_;  // token -> last request
    std::map<std::string, Attempts> attempts_;           // by peer address
};

class Services;
// With [Web] PortNo above 0, starts the console of this run; a bind other than 127.0.0.1
// without [Tls] Certificate/PrivateKey, or files that do not serve, leave it off with one log
// line. A console that cannot listen is logged too; the program runs on either way.
std::unique_ptr<WebConsole> StartWebConsole(Services& services);

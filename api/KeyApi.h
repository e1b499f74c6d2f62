#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/ApiOptions.h"
#include "api/ApiReply.h"
#include "api/IdempotentCalls.h"
#include "api/KeyCalls.h"
#include "doorlock/CardPipeline.h"
#include "store/RecordStore.h"
#include "web/BoundedHttpServer.h"
#include "web/WrongAttempts.h"

class TlsOptions;
class MetricsRegistry;

// What the key API is started with, all read once by the program.
struct KeyApiSetup {
    ApiOptions api;
    const TlsOptions& tls;
    DoorlockServices doorlocks;
    // [Database] as the run opened its store: the API keeps its tokens' and keys' rows over a
    // connection of its own.
    StoreSettings store;
    std::string dataDirectory;
    // [Encoders] NextCardSeconds: the longest wait for each further card of several.
    int nextCardSeconds = 30;
    // True once the program stops.
    std::function<bool()> stopping;
};

// The HTTP key API: keys, card reads and erases by JSON for a cloud PMS's connector, on its own
// bounded HTTP server ([Api] Bind:PortNo; HTTPS only off the loopback; connections kept alive).
// Every route but /v1/health and /v1/openapi.json wants a token of the store with the route's
// scope; an address that showed five wrong tokens waits before its next is even looked at. Each
// call is counted in the metrics by route and status; a token never reaches the log.
class KeyApi : public BoundedHttpServer {
public:
    KeyApi(const KeyApiSetup& setup, std::unique_ptr<RecordStore> store);
    ~KeyApi() override;

    // Deletes idempotency keys older than [Api] IdempotencyHours (the services' scheduler).
    void PruneKeys() noexcept;

    // The routes and the scope each wants.
    static constexpr const char* kKeysScope = "keys:write";
    static constexpr const char* kReadScope = "cards:read";
    static constexpr const char* kEraseScope = "cards:erase";

private:
    // The caller of a request with a token of `scope`, or the answer that refuses it.
    std::optional<ApiReply> Authorize(const httplib::Request& request, const char* scope, ApiCaller& caller);
    ApiReply PostKeys(const httplib::Request& request, const ApiCaller& caller);
    ApiReply ListEncoders() const;
    ApiReply Health() const;
    // Serves `route` with `handle` after the token check (no scope: no token wanted).
    using Handle = std::function<ApiReply(const httplib::Request&, const ApiCaller&)>;
    httplib::Server::Handler Route(std::string route, const char* scope, Handle handle);
    // Writes the reply and counts the call under its route, status and token (`token` empty: none
    // was accepted).
    void Send(const std::string& route, const ApiReply& reply, httplib::Response& response,
              const std::string& token = "") const;
    void NoteUsed(const std::string& tokenName);

    ApiOptions options_;
    DoorlockServices doorlocks_;
    std::unique_ptr<RecordStore> store_;
    // The store's tokens and keys, one call at a time: a Client.db connection takes no two transactions
    // from several threads at once.
    std::unique_ptr<ApiAccess> access_;
    KeyCalls calls_;
    IdempotentCalls idempotent_;
    WrongAttempts wrongTokens_;
    std::mutex usedMutex_;
    std::map<std::string, std::chrono::steady_clock::time_point> lastNoted_;  // by token name
};

// Starts the key API when [Api] PortNo asks for it; null when it is off or cannot start (logged:
// no certificate off the loopback, the port taken, no store).
std::unique_ptr<KeyApi> StartKeyApi(const KeyApiSetup& setup);

// The OpenAPI document served at /v1/openapi.json (docs/openapi.json, built in).
extern const char* const kOpenApiDocument;

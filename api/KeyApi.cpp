/*
 * Serves HTTP routes that make, read and erase door cards, and turns each request into one JSON
 * reply. StartKeyApi prepares TLS and a store connection, builds a KeyApi, whose constructor
 * registers the handlers, and only then starts listening. A routed request runs through the
 * wrapper made by Route: Authorize checks the token and fills in the caller, the handler builds an
 * ApiReply, and Send writes and counts it. Posting a key goes through idempotent_ to calls_, while
 * reads and erases go to calls_ directly. Handlers run on several worker threads at once;
 * lastNoted_, which they share, is guarded by usedMutex_.
 */
#include "api/KeyApi.h"

#include <nlohmann/json.hpp>

#include <variant>

#include "api/KeyRequest.h"
#include "api/SerialApiAccess.h"
#include "encoder/EncoderPool.h"
#include "platform/Errors.h"
#include "platform/Text.h"
#include "shell/ApiTokens.h"
#include "shell/LogFileUnit.h"
#include "shell/Metrics.h"
#include "store/PostgresRecordStore.h"
#include "web/HttpsContext.h"

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// A connector keeps a connection or two open and sends a key at a time; several desks' connectors
// and a monitor fit easily. Each key call holds a worker for as long as its card takes.
constexpr BoundedHttpServer::Limits kLimits{.maxConnections = 64,
                                            .workers = 8,
                                            .requestTime = std::chrono::seconds(10),
                                            .writeTime = std::chrono::seconds(10),
                                            .maxRequestBytes = 64 * 1024,
                                            .keepAlive = true};
// The last use of a token is written at most this often.
constexpr auto kNoteUsedEvery = std::chrono::minutes(1);

// Compares whole entries of the comma-separated list, so a scope that is only part of a longer
// name does not match. With "keys:write, cards:read" the first entry is characters 0 to 9, the
// second starts at 11 and loses its leading space to Trim, and start then becomes 23, past the
// size of 22, which ends the loop.
bool HasScope(const std::string& scopes, const std::string& scope) {
    std::size_t start = 0;
    while (start <= scopes.size()) {
        std::size_t comma = scopes.find(',', start);
        if (comma == std::string::npos) comma = scopes.size();
        if (platform::Trim(scopes.substr(start, comma - start)) == scope) return true;
        start = comma + 1;
    }
    return false;
}

// The token of an "Authorization: Bearer …" header; empty when there is none.
std::string BearerToken(const httplib::Request& request) {
    const std::string header = request.get_header_value("Authorization");
    // The length is tested before the scheme is compared. A header with nothing but spaces after
    // "Bearer " also gives an empty token, which Authorize answers like a missing header.
    if (header.size() < 7 || !platform::EqualsIgnoringCase(header.substr(0, 7), "Bearer ")) return {};
    return platform::Trim(header.substr(7));
}

// An id [Encoders] can have: at most 8 visible characters. Anything else names no encoder, and
// is not repeated into the log.
bool IsEncoderId(const std::string& id) {
    if (id.empty() || id.size() > kMaxEncoderIdLength) return false;
    for (const char c : id) {
        // Refuses control characters, the space and DEL. Where char is signed, bytes from 0x80 up
        // are negative and fail the first test too.
        if (c <= 0x20 || c == 0x7F) return false;
    }
    return true;
}

ApiReply NoSuchEncoder() {
    return Problem(404, CardReason::UnknownEncoder, "没有该编号的编码器");
}

ApiReply Unauthorized(const std::string& detail) {
    ApiReply reply = Problem(401, CardReason::Unauthorized, detail);
    // HTTP wants a 401 to name the scheme the client should use, so each 401 is built here.
    reply.headers.emplace_back("WWW-Authenticate", "Bearer");
    return reply;
}

}  // namespace

// The initialisers follow the declaration order in the class, which matters: access_ refers to
// *store_, and idempotent_ to *access_. The owner name comes from the setup's ApplicationName,
// without the " api" that StartKeyApi adds to its own copy for the connection.
KeyApi::KeyApi(const KeyApiSetup& setup, std::unique_ptr<RecordStore> store)
    : BoundedHttpServer(kLimits),
      options_(setup.api),
      doorlocks_(setup.doorlocks),
      store_(std::move(store)),
      access_(std::make_unique<SerialApiAccess>(*store_)),
      calls_(setup.doorlocks, KeyCalls::Settings{.keySeconds = setup.api.KeySeconds,
                                                 .nextCardSeconds = setup.nextCardSeconds,
                                                 .maxQueued = 100,
                                                 .stopping = setup.stopping}),
      idempotent_(*access_, IdempotentCalls::NewOwner(setup.store.ApplicationName),
                  std::chrono::hours(setup.api.IdempotencyHours), setup.stopping) {
    Post("/v1/keys", Route("POST /v1/keys", kKeysScope,
                           [this](const httplib::Request& q, const ApiCaller& c) { return PostKeys(q, c); }));
    Get("/v1/encoders", Route("GET /v1/encoders", kReadScope,
                              [this](const httplib::Request&, const ApiCaller&) { return ListEncoders(); }));
    Get(R"(/v1/encoders/([^/]+)/card)", Route("GET /v1/encoders/{id}/card", kReadScope,
                                              [this](const httplib::Request& q, const ApiCaller& c) {
                                                  const std::string id = q.matches[1];
                                                  // The route pattern takes anything but a slash as
                                                  // the id, so it is checked here before calls_ uses
                                                  // it in log lines and answers.
                                                  return IsEncoderId(id) ? calls_.Read(id, c)
                                                                         : NoSuchEncoder();
                                              }));
    Delete(R"(/v1/encoders/([^/]+)/card)", Route("DELETE /v1/encoders/{id}/card", kEraseScope,
                                                 [this](const httplib::Request& q, const ApiCaller& c) {
                                                     const std::string id = q.matches[1];
                                                     return IsEncoderId(id) ? calls_.Erase(id, c)
                                                                            : NoSuchEncoder();
                                                 }));
    Get("/v1/health", Route("GET /v1/health", nullptr,
                            [this](const httplib::Request&, const ApiCaller&) { return Health(); }));
    Get("/v1/openapi.json",
        Route("GET /v1/openapi.json", nullptr, [](const httplib::Request&, const ApiCaller&) {
            ApiReply reply;
            reply.body = kOpenApiDocument;
            return reply;
        }));
    // A known path asked with another method: 405 with the methods it takes.
    const auto wrongMethod = [this](const char* route, const char* allow) {
        // The handler keeps the two pointers, not copies of the text, so both arguments must
        // outlive the server; string literals do. No token is asked for, and the call is counted
        // without one.
        return [this, route, allow](const httplib::Request&, httplib::Response& response) {
            ApiReply reply = Problem(405, CardReason::NotSupported, std::string("该路径只接受 ") + allow);
            reply.headers.emplace_back("Allow", allow);
            Send(route, reply, response);
        };
    };
    Get("/v1/keys", wrongMethod("/v1/keys", "POST"));
    Put("/v1/keys", wrongMethod("/v1/keys", "POST"));
    Patch("/v1/keys", wrongMethod("/v1/keys", "POST"));
    Delete("/v1/keys", wrongMethod("/v1/keys", "POST"));
    for (const char* path : {"/v1/encoders", "/v1/health", "/v1/openapi.json"}) {
        Post(path, wrongMethod(path, "GET"));
        Put(path, wrongMethod(path, "GET"));
        Patch(path, wrongMethod(path, "GET"));
        Delete(path, wrongMethod(path, "GET"));
    }
    Post(R"(/v1/encoders/([^/]+)/card)", wrongMethod("/v1/encoders/{id}/card", "GET, DELETE"));
    Put(R"(/v1/encoders/([^/]+)/card)", wrongMethod("/v1/encoders/{id}/card", "GET, DELETE"));
    Patch(R"(/v1/encoders/([^/]+)/card)", wrongMethod("/v1/encoders/{id}/card", "GET, DELETE"));
    // Whatever no route serves: a problem too, never the library's empty page.
    set_error_handler([this](const httplib::Request&, httplib::Response& response) {
        // The library also calls this handler for error answers that the routes wrote themselves.
        // Those already have a body and were counted by Send, so replacing them here would lose
        // their reason and count them twice.
        if (!response.body.empty()) return;
        const int status = response.status;
        // The fixed name "other" keeps arbitrary request paths out of the metrics' route labels.
        Send("other",
             Problem(status == 404 ? 404 : status,
                     status == 404 ? CardReason::NotFound : CardReason::Malformed,
                     status == 404 ? "没有该路径" : "请求无法处理"),
             response);
    });
}

// Stop has to run in this destructor: the members are destroyed before the base class, and a
// worker still in a handler would use them through the captured this.
KeyApi::~KeyApi() {
    // The workers end before the store and the calls they use.
    Stop();
}

httplib::Server::Handler KeyApi::Route(std::string route, const char* scope, Handle handle) {
    return [this, route = std::move(route), scope, handle = std::move(handle)](
               const httplib::Request& request, httplib::Response& response) {
        // Declared outside the try block so that the last Send still has the token name when the
        // handler throws. The name stays empty on routes without a scope.
        ApiCaller caller;
        caller.peer = request.remote_addr;
        // The answer's deadline is counted from this moment, so time spent on the token check
        // comes out of the same budget.
        caller.received = RequestReceivedAt();
        ApiReply reply;
        try {
            if (scope != nullptr) {
                if (std::optional<ApiReply> refused = Authorize(request, scope, caller)) {
                    Send(route, *refused, response, caller.tokenName);
                    return;
                }
            }
            reply = handle(request, caller);
        } catch (const std::exception& e) {
            // The exception's text goes to the log only; the caller gets a general 500. Without
            // this catch the failure would get past Send and not be counted under its route.
            WriteLog(std::string("发卡接口请求处理失败: ") + e.what());
            reply = Problem(500, CardReason::Error, "处理出错");
        }
        Send(route, reply, response, caller.tokenName);
    };
}

void KeyApi::Send(const std::string& route, const ApiReply& reply, httplib::Response& response,
                  const std::string& token) const {
    response.status = reply.status;
    for (const auto& [name, value] : reply.headers) response.set_header(name, value);
    // Answers about cards and guests are nobody's to keep.
    response.set_header("Cache-Control", "no-store");
    response.set_content(reply.body, reply.ContentType());
    if (doorlocks_.metrics != nullptr) doorlocks_.metrics->RecordApiCall(route, reply.status, token);
}

// Fills caller.tokenName as soon as the token is found, before the scope is checked, so a 403 is
// still counted under its token. The scope must not be null here; Route skips this call for open
// routes.
std::optional<ApiReply> KeyApi::Authorize(const httplib::Request& request, const char* scope,
                                          ApiCaller& caller) {
    const Clock::time_point now = Clock::now();
    // Looked at before the token is read, so a waiting address costs no store lookup, and even a
    // right token gets 429 until the wait is over.
    if (const auto wait = wrongTokens_.WaitLeft(caller.peer, now); wait > Clock::duration::zero()) {
        ApiReply reply = Problem(429, CardReason::TooManyAttempts, "该地址的错误令牌过多，请稍后再试");
        // Rounded up, so that a client which obeys the header does not come back too early: 200 ms
        // left gives 1, not 0.
        reply.headers.emplace_back("Retry-After",
                                   std::to_string(std::chrono::ceil<std::chrono::seconds>(wait).count()));
        return reply;
    }
    const std::string token = BearerToken(request);
    // A missing token is refused without being counted as a wrong one.
    if (token.empty()) return Unauthorized("缺少令牌（Authorization: Bearer …）");
    std::optional<ApiTokenRow> row;
    try {
        row = access_->FindApiToken(ApiTokenHash(token));
    } catch (const std::exception& e) {
        WriteLog(std::string("发卡接口: 令牌无法核对，记录库不可用: ") + e.what());
        // A store failure says nothing about the token, so it is answered with 503 and the address
        // is not charged with a wrong attempt.
        return Problem(503, CardReason::DatabaseUnavailable, "记录库不可用，令牌无法核对；请稍后重试");
    }
    if (!row) {
        // Wrong counts the attempt and gives the wait it leads to, if any. This request still gets
        // its 401; the 429 comes with later ones.
        if (const auto wait = wrongTokens_.Wrong(caller.peer, now); wait > Clock::duration::zero()) {
            WriteLog("发卡接口: " + caller.peer + " 的错误令牌过多，等待 " +
                     std::to_string(std::chrono::ceil<std::chrono::seconds>(wait).count()) + " 秒后才再核对");
        }
        return Unauthorized("令牌无效或已吊销");
    }
    wrongTokens_.Forgive(caller.peer);
    caller.tokenName = row->Name;
    // Noted before the scope check, so a call refused with 403 counts as a use of the token too.
    NoteUsed(row->Name);
    if (!HasScope(row->Scopes, scope))
        return Problem(403, CardReason::Forbidden, "令牌 " + row->Name + " 没有 " + scope + " 权限");
    return std::nullopt;
}

// Limits the store writes per token: uses at 0, 30 and 60 seconds write at 0 and 60. The interval
// is measured on the steady clock, so setting the system time does not disturb it.
void KeyApi::NoteUsed(const std::string& tokenName) {
    const Clock::time_point now = Clock::now();
    {
        std::lock_guard lock(usedMutex_);
        auto [at, fresh] = lastNoted_.try_emplace(tokenName, now);
        if (!fresh && now - at->second < kNoteUsedEvery) return;
        // Set under the lock and before the write, so that parallel calls with the same token do
        // not all write. A failed write is therefore not tried again until the minute has passed.
        at->second = now;
    }
    try {
        access_->NoteApiTokenUsed(tokenName, platform::Now());
    } catch (const std::exception& e) {
        // Only logged: a missing last-use time is no ground to refuse a call whose token was
        // accepted.
        WriteLog(std::string("发卡接口: 令牌的最后使用时间未能写入: ") + e.what());
    }
}

ApiReply KeyApi::PostKeys(const httplib::Request& request, const ApiCaller& caller) {
    if (!request.has_header("Idempotency-Key"))
        return Problem(400, CardReason::Malformed, "缺少 Idempotency-Key 请求头（1 到 64 个可见字符）");
    const std::string key = request.get_header_value("Idempotency-Key");
    // get_header_value gives one value only, so a repeated header is refused instead of picking
    // one of its keys.
    if (!IsIdempotencyKey(key) || request.get_header_value_count("Idempotency-Key") != 1)
        return Problem(400, CardReason::Malformed, "Idempotency-Key 须为 1 到 64 个可见 ASCII 字符");
    std::variant<KeyRequest, KeyRequestError> read = ReadKeyRequest(request.body);
    if (const KeyRequestError* error = std::get_if<KeyRequestError>(&read))
        return Problem(400, CardReason::Malformed, error->detail);
    const KeyRequest& keyRequest = std::get<KeyRequest>(read);
    // Requests refused above never reach Run and so take no key. The hash is made from the parsed
    // request's canonical form, not the raw body. The deadline is the same AnswerBy moment from
    // which calls_ works out the card order's own deadline.
    return idempotent_.Run(caller.tokenName, key, ApiTokenHash(keyRequest.Canonical()),
                           calls_.AnswerBy(caller),
                           [&](bool& cardsMade) { return calls_.Issue(keyRequest, caller, cardsMade); });
}

ApiReply KeyApi::ListEncoders() const {
    Json encoders = Json::array();
    for (const EncoderPool::EncoderState& state : doorlocks_.encoders.States()) {
        encoders.push_back({{"id", state.id},
                            {"port", state.port},
                            {"connected", state.connected.value_or(true)},
                            {"busy", state.busy}});
    }
    return JsonReply(200, {{"encoders", encoders}});
}

ApiReply KeyApi::Health() const {
    if (doorlocks_.metrics == nullptr) return JsonReply(200, {{"status", "ok"}, {"detail", "正常"}});
    const HealthStatus health = doorlocks_.metrics->Health();
    // The status code carries the verdict as well as the body, so a monitor that looks only at the
    // code sees 503 when unhealthy.
    return JsonReply(health.healthy ? 200 : 503,
                     {{"status", health.healthy ? "ok" : "unhealthy"}, {"detail", health.reason}});
}

void KeyApi::PruneKeys() noexcept {
    idempotent_.Prune();
}

std::unique_ptr<KeyApi> StartKeyApi(const KeyApiSetup& setup) {
    const ApiOptions& api = setup.api;
    if (!api.Wanted()) return nullptr;
    std::shared_ptr<platform::TlsContext> tls;
    if (!api.LocalOnly()) {
        tls = HttpsContext("发卡接口", "[Api] Bind=" + api.Bind, setup.tls);
        // Without a TLS context the API stays off; it does not fall back to plain HTTP on an
        // address beyond the loopback.
        if (!tls) return nullptr;
    }
    std::unique_ptr<RecordStore> store;
    try {
        StoreSettings settings = setup.store;
        // Changes the local copy only, so this connection has a name of its own while setup.store
        // keeps the plain one for the KeyApi constructor.
        settings.ApplicationName += " api";
        store = OpenRecordStore(settings, setup.dataDirectory);
    } catch (const std::exception& e) {
        WriteLog(std::string("发卡接口未启动: 记录库无法打开: ") + e.what());
        return nullptr;
    }
    auto server = std::make_unique<KeyApi>(setup, std::move(store));
    // Read now, because tls is moved into Start below and would be null by the time of the log
    // line.
    const bool https = tls != nullptr;
    try {
        server->Start(api.Bind, static_cast<uint16_t>(api.PortNo), std::move(tls));
    } catch (const std::exception& e) {
        WriteLog("发卡接口无法在 " + api.Bind + ":" + std::to_string(api.PortNo) + " 监听（" + e.what() +
                 "）, 发卡接口未启动");
        return nullptr;
    }
    WriteLog("发卡接口在 " + std::string(https ? "https://" : "http://") + api.Bind + ":" +
             std::to_string(server->Port()) + " 启动");
    return server;
}

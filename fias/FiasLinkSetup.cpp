// The key-card link as Option.ini sets it up, and the shared store's gate that lets one desk
// hold it.
#include <cstdio>
#include <exception>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "fias/FiasLink.h"
#include "fias/FiasOptions.h"
#include "platform/Text.h"
#include "shell/LogFileUnit.h"
#include "store/PostgresRecordStore.h"
#include "store/RecordStore.h"

namespace fias {

namespace {

// The lease row that says which desk holds the link.
constexpr const char* kLinkLease = "fias-link";
// The lease lasts this long from its last renewal on the database's clock. The link renews it
// every Link::kGateCheck, each renewal within the statement time limit, and a holder that cannot
// renew gives the link up before the lease runs out for another desk.
constexpr int kLeaseSeconds = 15;

std::string FreshToken() {
    std::random_device random;
    char token[40];
    std::snprintf(token, sizeof token, "%08x%08x%08x%08x", random(), random(), random(), random());
    return token;
}

// The shared PostgreSQL store's lease row: the desk whose token it holds holds the link.
class DatabaseGate final : public LinkGate {
public:
    explicit DatabaseGate(const StoreSettings& settings)
        : store_(settings.Conninfo, PostgresOptionsOf(settings)),
          holder_(settings.ApplicationName),
          token_(FreshToken()) {
        store_.ObserveWith([](bool, const std::string&) {});
    }
    ~DatabaseGate() override {
        // Given up at once, so another desk takes the link over without waiting for the lease
        // to run out.
        try {
            if (held_) store_.ReleaseLease(kLinkLease, token_);
        } catch (...) {
        }
    }
    DatabaseGate(const DatabaseGate&) = delete;
    DatabaseGate& operator=(const DatabaseGate&) = delete;

    bool TryHold() override { return Renew(); }
    bool StillHeld() override { return Renew(); }
    std::string Holder() override {
        try {
            return store_.LeaseHolder(kLinkLease);
        } catch (const std::exception&) {
            return "";
        }
    }

private:
    bool Renew() {
        try {
            held_ = store_.TakeLease(kLinkLease, holder_, token_, kLeaseSeconds);
        } catch (const std::exception& e) {
            held_ = false;
            Failed(e.what());
        }
        return held_;
    }
    void Failed(const std::string& why) {
        if (why == lastFailure_) return;
        lastFailure_ = why;
        WriteLog("FIAS 链路租约: " + why);
    }
    PostgresRecordStore store_;
    const std::string holder_;
    const std::string token_;
    bool held_ = false;
    std::string lastFailure_;
};

}  // namespace

std::unique_ptr<SideService> StartFiasLink(const FiasOptions& options, const DoorlockServices& services,
                                           IInfoMemo* memo, MetricsRegistry* metrics,
                                           const StoreSettings* store) {
    if (!options.Enabled) return nullptr;
    if (options.Port <= 0 || options.Port > 65535) {
        throw std::runtime_error("FIAS 端口无效: " + std::to_string(options.Port));
    }
    Link::Config config;
    if (options.IsServerRole()) {
        config.role = Link::Role::Server;
    } else if (!options.Role.empty() && !platform::EqualsIgnoringCase(options.Role, "client")) {
        throw std::runtime_error("FIAS 角色无效: " + options.Role + "（应为 client 或 server）");
    }
    config.host = options.Host;
    config.port = static_cast<uint16_t>(options.Port);
    config.allowedPeers = options.AllowedPeers;
    config.encoding = options.Encoding;
    config.reconnectSeconds = options.ReconnectSeconds;
    config.version = VORPADE_VERSION;
    config.startLink = options.StartLink;
    config.linkAliveSeconds = options.LinkAliveSeconds;
    config.keepAnswerSeconds = options.KeepAnswerSeconds;
    if (options.Tls) {
        config.tls = true;
        config.tlsFiles = {options.Certificate, options.PrivateKey, options.CAFile};
        if (const std::vector<std::string> problems = options.TlsProblems(); !problems.empty()) {
            std::string text;
            for (const std::string& problem : problems) text += (text.empty() ? "" : "；") + problem;
            throw std::runtime_error("FIAS TLS 设置有误，链路未启动: " + text);
        }
    }
    KeyService::Settings settings;
    settings.defaultCheckoutTime = options.DefaultCheckoutTime;
    settings.arrivalTime = options.ArrivalTime;
    settings.answerWithinSeconds = options.AnswerWithinSeconds;
    settings.nextCardSeconds = options.NextCardSeconds;
    try {
        platform::CodePage probe(config.encoding);
    } catch (const std::exception&) {
        throw std::runtime_error("FIAS 编码无效: " + config.encoding);
    }
    std::unique_ptr<LinkGate> gate;
    if (store != nullptr && store->IsPostgres()) gate = std::make_unique<DatabaseGate>(*store);
    return std::make_unique<Link>(config, services, settings, memo, metrics, std::move(gate));
}

}  // namespace fias

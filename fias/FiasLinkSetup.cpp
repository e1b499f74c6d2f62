// The key-card link as Option.ini sets it up, and the shared store's gate that lets one desk
// hold it.
#include <exception>
#include <memory>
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

// The PMS-shared lock that says which desk holds the link.
constexpr int64_t kLinkLockKey = 7163120516;

// The shared PostgreSQL store's advisory lock: the desk whose session holds it holds the link.
class DatabaseGate final : public LinkGate {
public:
    // The lock belongs to a database session, so the gate keeps a store of its own for as long as
    // it lives. If that session ends, the server releases the lock.
    explicit DatabaseGate(const StoreSettings& settings)
        : store_(settings.Conninfo, PostgresOptionsOf(settings)) {
        store_.ObserveWith([](bool, const std::string&) {});
    }
    // A database failure gives the same false as a lock held by another desk; the log tells the
    // two apart.
    bool TryHold() override {
        try {
            return store_.TryAdvisoryLock(kLinkLockKey);
        } catch (const std::exception& e) {
            Failed(e.what());
            return false;
        }
    }
    // An unreachable database counts as a lost lock, since another desk may hold it by then.
    // AcceptPms stops listening on a false.
    bool StillHeld() override {
        try {
            return store_.HoldsAdvisoryLock(kLinkLockKey);
        } catch (const std::exception& e) {
            Failed(e.what());
            return false;
        }
    }
    std::string Holder() override {
        try {
            return store_.AdvisoryLockHolder(kLinkLockKey);
        } catch (const std::exception&) {
            return "";
        }
    }

private:
    // A message repeated in a row is logged once. Only the last one is compared, so A, A, B, A
    // gives three lines.
    void Failed(const std::string& why) {
        if (why == lastFailure_) return;
        lastFailure_ = why;
        WriteLog("FIAS 链路锁: " + why);
    }
    PostgresRecordStore store_;
    std::string lastFailure_;
};

}  // namespace

// Checks the settings before the Link is built. Null means the link is switched off; an exception
// tells which setting keeps it from starting.
std::unique_ptr<SideService> StartFiasLink(const FiasOptions& options, const DoorlockServices& services,
                                           IInfoMemo* memo, MetricsRegistry* metrics,
                                           const StoreSettings* store) {
    if (!options.Enabled) return nullptr;
    // Checked ahead of the cast to uint16_t below, which would turn 65541 into 5.
    if (options.Port <= 0 || options.Port > 65535) {
        throw std::runtime_error("FIAS 端口无效: " + std::to_string(options.Port));
    }
    Link::Config config;
    // An empty role leaves the Config default in place, as "client" does; a misspelt one is
    // refused rather than taken for the client.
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
        // The problems are joined into one message, so they can all be seen from a single start.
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
        // Built just to learn whether the encoding is known, so a bad name stops the start here
        // with a message that names it.
        platform::CodePage probe(config.encoding);
    } catch (const std::exception&) {
        throw std::runtime_error("FIAS 编码无效: " + config.encoding);
    }
    // Without a shared PostgreSQL store the gate stays null, and AcceptPms then skips its gate
    // checks.
    std::unique_ptr<LinkGate> gate;
    if (store != nullptr && store->IsPostgres()) gate = std::make_unique<DatabaseGate>(*store);
    return std::make_unique<Link>(config, services, settings, memo, metrics, std::move(gate));
}

}  // namespace fias

#include "app/Services.h"

#include <unistd.h>

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/DeskHeartbeat.h"
#include "app/HandlerFactory.h"
#include "app/MeteredDoorlock.h"
#include "encoder/VorpadeUnit.h"
#include "platform/CommandLine.h"
#include "platform/DateTime.h"
#include "platform/IniFile.h"
#include "shell/DataDirectory.h"
#include "shell/InterfaceKindUnit.h"
#include "shell/Metrics.h"
#include "shell/SharedObjects.h"
#include "web/MetricsServer.h"
#include "web/WebConsole.h"
#include "web/WebOptions.h"

namespace {

// How this desk names itself to a shared database: program, host and listener port.
std::string DeskName(int32_t port) {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    return "vorpade@" + std::string(host) + ":" + std::to_string(port);
}

// The encoders as the web console's status page shows them.
std::vector<EncoderStatus> EncoderStatuses(const EncoderPool& pool) {
    std::vector<EncoderStatus> statuses;
    for (const EncoderPool::EncoderState& state : pool.States())
        statuses.push_back({state.id, state.port, state.busy});
    return statuses;
}

}  // namespace

Services::Services(int kind, TSysOption::Program program) : kind_(kind) {
    const std::string optionFile = DataDirectory() + "Option.ini";
    // 1. Door-lock options.
    doorLockOptions_ = std::make_unique<TDoorLockOptions>(optionFile);
    doorLockOptions_->Load();
    // 2. The daily log file, named after the day of start-up.
    logFile_ = std::make_unique<TLogFile>(LogFileNameFor(DataDirectory(), platform::Now()));
    logInstallation_ = std::make_unique<LogFileInstallation>(*logFile_);
    // A FIFO or device in a setting file's place is never opened; it reads as no file.
    for (const std::string& file : {optionFile, InstallSettingFile(ExecutableDirectory())}) {
        if (platform::IniFile::IsRefused(file)) WriteLog(file + " 不是普通文件，已拒绝读取");
    }
    // 3. System options.
    sysOption_ = std::make_unique<TSysOption>(optionFile, program);
    sysOption_->Load();
    auto tls = std::make_shared<TlsOptions>(optionFile);
    tls->Load();
    tlsOptions_ = std::move(tls);
    if (sysOption_->KeepLogDays > 0)
        logRetention_ =
            std::make_unique<LogRetention>(DataDirectory(), sysOption_->KeepLogDays, logFile_->FileName);
    // 4. Health and metrics, when [SysOption] MetricsPort asks for them, then the record store;
    // a failure of the store is only logged.
    metrics_ = StartMetricsEndpoint(sysOption_->MetricsPort, KindName(kind_));
    // The web console's status page reads the same registry, kept without the endpoint too.
    webOptions_ = std::make_unique<WebOptions>(optionFile);
    webOptions_->Load();
    if (!metrics_ && webOptions_->Wanted())
        consoleMetrics_ = std::make_unique<MetricsRegistry>(KindName(kind_));
    recordManager_ = std::make_unique<TDoorlockRecordManager>();
    cardCounter_ = std::make_unique<CardCounter>(*doorLockOptions_);
    try {
        storeSettings_ = LoadStoreSettings(optionFile);
        storeSettings_.ApplicationName = DeskName(KindPort(*sysOption_, kind_));
        const StoreSettings& storeSettings = storeSettings_;
        if (MetricsRegistry* registry = Metrics(); registry && storeSettings.IsPostgres()) {
            registry->SetDatabase(false, "尚未连接");
            recordManager_->ObserveWith(
                {[registry](bool usable, const std::string& reason) {
                     registry->SetDatabase(usable, reason);
                 },
                 [registry](const std::string& kind) { registry->RecordDatabaseError(kind); },
                 [registry](double seconds) { registry->RecordDatabaseStatement(seconds); }});
        }
        TDoorLockOptions* doorLock = doorLockOptions_.get();
        recordManager_->TakeHotelFlagFrom(
            [doorLock]() -> std::optional<int32_t> { return StrToDecimalInt(doorLock->HotelFlagNow()); });
        recordManager_->Open(storeSettings, DataDirectory());
        // A shared store gives the card numbers of every desk.
        if (recordManager_->KeepsCardCounter()) {
            TDoorlockRecordManager* store = recordManager_.get();
            cardCounter_->ShareThrough(
                [store](int32_t hotelFlag, int64_t seed) { return store->TakeCardNo(hotelFlag, seed); });
        }
        // Every desk on a shared store says it is alive, for the web console of any desk.
        if (storeSettings.IsPostgres()) {
            char host[256] = {};
            if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
            const DeskBeat beat{storeSettings.ApplicationName, host, KindPort(*sysOption_, kind_),
                                platform::ProgramVersion(),    "",   0};
            TDoorlockRecordManager* store = recordManager_.get();
            heartbeat_ = std::make_unique<DeskHeartbeat>([store, beat] { store->Beat(beat); });
        }
    } catch (const std::exception& e) {
        WriteLog(e.what());
    } catch (...) {
        WriteLog("Unknown error");
    }
    // The pool exists for every kind: its operation lock runs the requests of the kinds without
    // encoders one at a time too.
    encoders_ = std::make_unique<EncoderPool>();
}

Services::~Services() {
    // The console first, which reads the pool; then close the ports; then every member goes in
    // the reverse order of its construction.
    console_.reset();
    try {
        encoders_->DisconnectAll();
    } catch (...) {
        // A port that does not close is forgotten with its driver.
    }
}

void Services::OpenEncoders() {
    if (kind_ == kDoorlockKind) {
        AddEncoders();
        // 7. Open the encoder ports; each logs its outcome and the program runs on either way.
        encoders_->ConnectAll();
    }
    // 8. The web console, once what it shows is there.
    if (!console_) {
        const EncoderPool* pool = encoders_.get();
        console_ = StartWebConsole({.web = *webOptions_,
                                    .tls = *tlsOptions_,
                                    .sysOption = *sysOption_,
                                    .kind = kind_,
                                    .metrics = Metrics(),
                                    .encoders = [pool] { return EncoderStatuses(*pool); },
                                    .store = storeSettings_,
                                    .dataDirectory = DataDirectory()});
    }
}

void Services::StopStarting() {
    encoders_->StopStarting();
    doorLockOptions_->StopWaiting();
}

void Services::AddEncoders() {
    if (kind_ != kDoorlockKind || !encoders_->Ids().empty()) return;
    // 6. The encoder pool; with the metrics on, every encoder's calls are counted under its port.
    const EncoderSettings settings = LoadEncoderSettings(DataDirectory() + "Option.ini");
    for (const std::string& line : settings.Ignored) WriteLog(line);
    DriverWrapper meter;
    if (MetricsRegistry* registry = Metrics()) {
        registry->SetCardCounter(doorLockOptions_->CurrentCardNo);
        // The gauge follows the counter in the order numbers are taken, whichever encoder's
        // card is written first.
        cardCounter_->ObserveWith([registry](int64_t cardNo) { registry->SetCardCounter(cardNo); });
        meter = [registry](std::unique_ptr<TBaseDoorlock> driver, const std::string& port) {
            return std::unique_ptr<TBaseDoorlock>(
                std::make_unique<MeteredDoorlock>(std::move(driver), *registry, port));
        };
    }
    AddConfiguredEncoders(*encoders_, settings, *doorLockOptions_, *cardCounter_, meter);
}

MetricsRegistry* Services::Metrics() {
    return metrics_ ? metrics_->registry.get() : consoleMetrics_.get();
}

DoorlockServices Services::Doorlocks() {
    return DoorlockServices{*sysOption_, *recordManager_, *encoders_};
}

MessageHandlerFactory Services::HandlerFactory() {
    return [this](int kind, IInfoMemo* memo) { return CreateMessageHandler(*this, kind, memo); };
}

SideServiceStarter Services::SideServices() {
    return [this](IInfoMemo* memo) { return StartSideService(*this, kind_, memo); };
}

ListenerSetup Services::Listener(IInfoMemo* memo) {
    return ListenerSetup{kind_, *sysOption_, HandlerFactory(), memo, Metrics(), tlsOptions_};
}

#include "app/Services.h"

#include <unistd.h>

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/KeyApi.h"
#include "app/HandlerFactory.h"
#include "app/MeteredDoorlock.h"
#include "encoder/VorpadeUnit.h"
#include "fias/FiasLink.h"
#include "platform/CommandLine.h"
#include "platform/DateTime.h"
#include "platform/IniFile.h"
#include "shell/DataDirectory.h"
#include "shell/InterfaceKindUnit.h"
#include "shell/Metrics.h"
#include "shell/SharedObjects.h"
#include "shell/ShutdownSignals.h"
#include "web/MetricsServer.h"
#include "web/WebConsole.h"

namespace {

using std::chrono::milliseconds;

// Each desk on a shared store says it runs this often, for the web console of any desk.
constexpr auto kHeartbeatEvery = std::chrono::seconds(30);
// How often a reload request (SIGUSR1) is looked for.
constexpr auto kReloadCheckEvery = std::chrono::seconds(1);
// The time each stop step may take before it is reported: the listener's join wait and the
// encoder calls still running; the link's orderly end; the others are quick.
constexpr milliseconds kListenerStopBudget{10000};
constexpr milliseconds kLinkStopBudget{15000};
constexpr milliseconds kEncoderStopBudget{15000};
constexpr milliseconds kPartStopBudget{5000};

std::string HostName() {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    return host;
}

// How this desk names itself to a shared database: program, host and listener port.
std::string DeskName(int32_t port) {
    return "vorpade@" + HostName() + ":" + std::to_string(port);
}

// The encoders as the web console's status page shows them.
std::vector<EncoderStatus> EncoderStatuses(const EncoderPool& pool) {
    std::vector<EncoderStatus> statuses;
    for (const EncoderPool::EncoderState& state : pool.States())
        statuses.push_back({state.id, state.port, state.busy});
    return statuses;
}

}  // namespace

Services::Services(int kind, TSysOption::Program program)
    : kind_(kind), settings_(DataDirectory() + "Option.ini") {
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
    // 3. System options, the scheduler and the daily logs kept.
    sysOption_ = std::make_unique<TSysOption>(optionFile, program);
    sysOption_->Load();
    scheduler_ = std::make_unique<platform::Scheduler>();
    if (sysOption_->KeepLogDays > 0) {
        logRetention_ =
            std::make_unique<LogRetention>(DataDirectory(), sysOption_->KeepLogDays, logFile_->FileName);
        scheduler_->Every("日志保留", LogRetention::kTickEvery, [this] { logRetention_->Tick(); });
    }
    // 4. Health and metrics, when [SysOption] MetricsPort asks for them, then the record store;
    // a failure of the store is only logged.
    metrics_ = StartMetricsEndpoint(sysOption_->MetricsPort, KindName(kind_));
    // The web console's status page and the key API's health read the same registry, kept without
    // the endpoint too.
    if (!metrics_ && (settings_.web.Wanted() || settings_.api.Wanted()))
        consoleMetrics_ = std::make_unique<MetricsRegistry>(KindName(kind_));
    recordManager_ = std::make_unique<TDoorlockRecordManager>();
    cardCounter_ = std::make_unique<CardCounter>(*doorLockOptions_);
    OpenStore();
    // The pool exists for every kind: its operation lock runs the requests of the kinds without
    // encoders one at a time too.
    encoders_ = std::make_unique<EncoderPool>();
    ScheduleTasks();
}

void Services::OpenStore() {
    try {
        if (!settings_.storeError.empty()) throw StoreError(settings_.storeError);
        StoreSettings& store = settings_.store;
        store.ApplicationName = DeskName(KindPort(*sysOption_, kind_));
        if (MetricsRegistry* registry = Metrics(); registry && store.IsPostgres()) {
            registry->SetDatabase(false, "尚未连接");
            recordManager_->ObserveWith(
                {[registry](bool usable, const std::string& reason) {
                     registry->SetDatabase(usable, reason);
                 },
                 [registry](const std::string& kind) { registry->RecordDatabaseError(kind); },
                 [registry](double seconds) { registry->RecordDatabaseStatement(seconds); },
                 SpoolObserver()});
        } else if (registry) {
            recordManager_->ObserveWith({{}, {}, {}, SpoolObserver()});
        }
        TDoorLockOptions* doorLock = doorLockOptions_.get();
        recordManager_->TakeHotelFlagFrom(
            [doorLock]() -> std::optional<int32_t> { return StrToDecimalInt(doorLock->HotelFlagNow()); });
        recordManager_->Open(store, DataDirectory());
        // A database restored from an older backup is caught up with this desk before it issues.
        if (store.IsPostgres()) {
            if (const std::optional<int32_t> flag = StrToDecimalInt(doorLock->HotelFlagNow()))
                recordManager_->CatchUpCounter(*flag, doorLock->CurrentCardNo);
        }
        // A shared store gives the card numbers of every desk.
        if (recordManager_->KeepsCardCounter()) {
            TDoorlockRecordManager* records = recordManager_.get();
            cardCounter_->ShareThrough(
                [records](int32_t hotelFlag, int64_t seed) { return records->TakeCardNo(hotelFlag, seed); });
        }
    } catch (const std::exception& e) {
        WriteLog(e.what());
    } catch (...) {
        WriteLog("Unknown error");
    }
}

TDoorlockRecordManager::Observer::SpoolFunction Services::SpoolObserver() {
    MetricsRegistry* registry = Metrics();
    if (registry == nullptr) return {};
    registry->SetSpoolAlarm(std::chrono::seconds(std::max(1, settings_.store.SpoolAlarmSeconds)));
    return [registry](std::size_t rows, std::optional<platform::DateTime> oldest) {
        registry->SetSpool(rows, oldest);
    };
}

void Services::ScheduleTasks() {
    TDoorlockRecordManager* records = recordManager_.get();
    scheduler_->Every("暂存记录写回", TDoorlockRecordManager::kReplayEvery,
                      [records] { records->ReplaySpoolNow(); });
    // Every desk on a shared store says it is alive, for the web console of any desk.
    if (settings_.store.IsPostgres()) {
        const DeskBeat beat{settings_.store.ApplicationName, HostName(), KindPort(*sysOption_, kind_),
                            platform::ProgramVersion(),      "",         0};
        scheduler_->Every(
            "心跳", kHeartbeatEvery, [records, beat] { records->Beat(beat); },
            platform::Scheduler::FirstRun::Now);
    }
    reloadsSeen_ = ReloadRequests();
    scheduler_->Every("重新加载", kReloadCheckEvery, [this] { ReloadWhenAsked(); });
    // A shared database that nobody asked anything of lately is asked, so /health and the console
    // show a lost one within seconds.
    if (settings_.store.IsPostgres()) {
        scheduler_->Every("数据库检查", TDoorlockRecordManager::kDatabaseQuiet, [records] {
            records->CheckDatabaseWhenQuiet(TDoorlockRecordManager::kDatabaseQuiet);
        });
    }
}

void Services::ProbeEncoders() {
    MetricsRegistry* registry = Metrics();
    for (const EncoderPool::ProbeChange& change : encoders_->ProbeIdle()) {
        const std::string name = "读卡器 " + change.id + "（" + change.port + "）";
        const std::string problem(ReasonText(change.problem));
        if (!change.connected) {
            WriteLog(name + "不应答: " + problem);
        } else if (change.wasKnown) {
            WriteLog(name + "已恢复应答");
        }
        if (registry != nullptr) registry->SetEncoderOpen(change.port, change.connected, problem);
    }
}

void Services::ReloadWhenAsked() {
    const unsigned requests = ReloadRequests();
    if (requests == reloadsSeen_) return;
    reloadsSeen_ = requests;
    std::lock_guard lock(servingMutex_);
    if (!listener_) return;
    // The whole file is read again; the listener's TLS files are what a reload changes.
    const ServerSettings reread(DataDirectory() + "Option.ini");
    listener_->ReloadTls(reread.tls);
}

Services::~Services() {
    Stop();
}

void Services::Stop() {
    if (stopped_) return;
    stopped_ = true;
    StopStarting();
    platform::StopWatch watch([](const std::string& line) { WriteLog(line); });
    watch.Step("发卡接口", kListenerStopBudget, [this] {
        std::unique_ptr<KeyApi> api;
        {
            std::lock_guard lock(servingMutex_);
            api = std::move(api_);
        }
        api.reset();
    });
    watch.Step("FIAS 链路", kLinkStopBudget, [this] {
        std::unique_ptr<SideService> link;
        {
            std::lock_guard lock(servingMutex_);
            link = std::move(link_);
        }
        link.reset();
    });
    watch.Step("接口监听服务器", kListenerStopBudget, [this] {
        if (const std::optional<std::string> error = StopServing()) WriteLog(*error);
    });
    watch.Step("网页控制台", kPartStopBudget, [this] { console_.reset(); });
    watch.Step("编码器", kEncoderStopBudget, [this] {
        encoders_->Stop();
        encoders_->DisconnectAll();
    });
    watch.Step("健康和指标端点", kPartStopBudget, [this] { metrics_.reset(); });
    watch.Step("定时任务", kPartStopBudget, [this] { scheduler_->Stop(); });
    watch.Step("卡号副本写入", kPartStopBudget, [this] { cardCounter_->ShareThrough({}); });
}

void Services::OpenEncoders() {
    if (kind_ == kDoorlockKind) {
        AddEncoders();
        // 7. Open the encoder ports; each logs its outcome and the program runs on either way.
        encoders_->ConnectAll();
        // An idle encoder is asked now and then whether it still answers (unplugged, switched off).
        if (const int seconds = settings_.encoders.ProbeSeconds; seconds > 0 && !probing_) {
            probing_ = true;
            scheduler_->Every(
                "读卡器检查", std::chrono::seconds(seconds), [this] { ProbeEncoders(); },
                platform::Scheduler::FirstRun::Now);
        }
    }
    // 8. The web console, once what it shows is there.
    if (!console_) {
        const EncoderPool* pool = encoders_.get();
        console_ = StartWebConsole({.web = settings_.web,
                                    .tls = *settings_.tls,
                                    .sysOption = *sysOption_,
                                    .kind = kind_,
                                    .metrics = Metrics(),
                                    .encoders = [pool] { return EncoderStatuses(*pool); },
                                    .store = settings_.store,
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
    for (const std::string& line : settings_.encoders.Ignored) WriteLog(line);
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
    AddConfiguredEncoders(*encoders_, settings_.encoders, *doorLockOptions_, *cardCounter_, meter);
}

void Services::StartListener(IInfoMemo* memo) {
    std::lock_guard lock(servingMutex_);
    listener_.reset();
    auto listener = std::make_unique<ListenerHost>(Listener(memo));
    // A listener that cannot start is kept, so its stop line still goes to the memo.
    listener_ = std::move(listener);
    listener_->Start();
}

void Services::StartSideServices(IInfoMemo* memo) {
    if (kind_ != kDoorlockKind) return;
    // A side service that cannot start is logged, and the listener serves on.
    try {
        auto link = fias::StartFiasLink(settings_.fias, Doorlocks(), memo, Metrics(), &settings_.store);
        std::lock_guard lock(servingMutex_);
        link_ = std::move(link);
    } catch (const std::exception& e) {
        WriteLog(e.what());
        if (memo != nullptr) memo->AddLoggedLine(e.what());
    }
    StartKeyApi();
}

void Services::StartKeyApi() {
    if (!settings_.api.Wanted()) return;
    {
        std::lock_guard lock(servingMutex_);
        if (api_) return;
    }
    EncoderPool* pool = encoders_.get();
    auto api = ::StartKeyApi({.api = settings_.api,
                              .tls = *settings_.tls,
                              .doorlocks = Doorlocks(),
                              .store = settings_.store,
                              .dataDirectory = DataDirectory(),
                              .nextCardSeconds = settings_.encoders.NextCardSeconds,
                              .stopping = [pool] { return pool->Stopping(); }});
    if (!api) return;
    std::lock_guard lock(servingMutex_);
    api_ = std::move(api);
    if (!pruningKeys_) {
        pruningKeys_ = true;
        scheduler_->Every("幂等键清理", std::chrono::hours(1), [this] {
            std::lock_guard lock(servingMutex_);
            if (api_) api_->PruneKeys();
        });
    }
}

std::optional<std::string> Services::StopServing() {
    std::unique_ptr<KeyApi> api;
    std::unique_ptr<SideService> link;
    std::unique_ptr<ListenerHost> listener;
    {
        std::lock_guard lock(servingMutex_);
        api = std::move(api_);
        link = std::move(link_);
        listener = std::move(listener_);
    }
    api.reset();
    link.reset();
    if (!listener) return std::nullopt;
    const std::optional<std::string> error = listener->Stop();
    // Joins whatever connection threads outlived the stop before the memo they hold goes away.
    listener.reset();
    return error;
}

bool Services::ListenerActive() const {
    std::lock_guard lock(servingMutex_);
    return listener_ && listener_->Active();
}

uint16_t Services::ListenerPort() const {
    std::lock_guard lock(servingMutex_);
    return listener_ ? listener_->Port() : 0;
}

uint16_t Services::TlsListenerPort() const {
    std::lock_guard lock(servingMutex_);
    return listener_ ? listener_->TlsPort() : 0;
}

MetricsRegistry* Services::Metrics() {
    return metrics_ ? metrics_->registry.get() : consoleMetrics_.get();
}

DoorlockServices Services::Doorlocks() {
    return DoorlockServices{*sysOption_, *recordManager_, *encoders_, Metrics()};
}

MessageHandlerFactory Services::HandlerFactory() {
    return [handlers = HandlerServices{Doorlocks(), police_, member_, encoders_->OperationLock()}](
               int kind, IInfoMemo* memo) { return CreateMessageHandler(handlers, kind, memo); };
}

ListenerSetup Services::Listener(IInfoMemo* memo) {
    return ListenerSetup{kind_, *sysOption_, HandlerFactory(), memo, Metrics(), settings_.tls};
}

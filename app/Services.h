#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/ServerSettings.h"
#include "doorlock/DoorlockMessageHandlerUnit.h"
#include "doorlock/DoorlockRecordManagerUnit.h"
#include "encoder/CardCounter.h"
#include "encoder/DoorLockOptionsUnit.h"
#include "encoder/EncoderPool.h"
#include "platform/Scheduler.h"
#include "shell/ListenerService.h"
#include "shell/LogFileUnit.h"
#include "shell/LogRetention.h"
#include "shell/SysOptionUnit.h"
#include "shell/TlsOptions.h"
#include "store/RecordStore.h"

class TBasePolice;
class TBaseMember;
class MetricsRegistry;
struct MetricsEndpoint;
class WebConsole;
class KeyApi;

// The services of one run of the interface server, owned by the program entry: every object a
// run shares and every part that runs on threads of its own. The constructor and OpenEncoders
// build them in the start-up order, StartListener and StartSideServices start serving, and the
// destructor stops and frees everything in the reverse order (see Stop):
//
//   1. door-lock options, loaded from Option.ini
//   2. the daily log file, named after the day of start-up (WriteLog writes through it from here)
//   3. system options and the server settings ([Tls], [Web], [Database], [Encoders],
//      [Workstations], [Fias]), read from Option.ini once; the scheduler of the periodic tasks; with
//      KeepLogDays, the old daily logs deleted now and on each new day (a scheduler task)
//   4. the record store (a failure only logged; its spool written back by a scheduler task; a
//      shared store also gives the card numbers and says every 30 s that this desk runs). Then the
//      card counter and, when MetricsPort asks for it, the health and metrics endpoint.
//   6. (OpenEncoders) the encoder pool: every encoder of [Encoders], the first one included, each
//      with its driver, its queue of turns and its first-come lock.
//   7. (OpenEncoders) every encoder port opened; each logs its outcome.
//   8. (OpenEncoders) the web console, when [Web] PortNo asks for it.
//   9. (StartListener) the listener of the kind's port, and the TLS listener beside it; SIGUSR1
//      reads the settings again for it (a scheduler task).
//  10. (StartSideServices) the key-card link, when [Fias] enables it.
//  11. (StartSideServices) the HTTP key API, when [Api] PortNo asks for it; its old idempotency
//      keys deleted hourly (a scheduler task).
//
// Step 5, the application object, belongs to the desk program, between the constructor and
// OpenEncoders. Every other object receives what it uses from here by reference and never
// outlives this object; nothing calls back into it.
class Services : public Serving {
public:
    // `kind`: the interface kind (1 door lock, 2 police, 3 member card); `program`: the desk
    // program or the windowless server, whose listener has bounds by default.
    explicit Services(int kind, TSysOption::Program program = TSysOption::Program::Desk);
    // Stop(), then frees everything in the reverse order of start-up.
    ~Services() override;
    Services(const Services&) = delete;
    Services& operator=(const Services&) = delete;

    // Steps 6 and 7 for the door-lock kind only (the others use no encoder and leave the ports
    // to a door-lock server), then step 8.
    void OpenEncoders();
    // Step 6 alone: the encoders, their ports still closed.
    void AddEncoders();

    // Steps 9 and 10 (Serving): what the window starts, or the windowless service.
    void StartListener(IInfoMemo* memo) override;
    void StartSideServices(IInfoMemo* memo) override;
    // The program stops: no waiting request starts on an encoder, and waits for Option.ini's
    // lock end as failed saves.
    void StopStarting() override;
    std::optional<std::string> StopServing() override;
    bool ListenerActive() const override;
    uint16_t ListenerPort() const override;
    uint16_t TlsListenerPort() const;

    // Every running part stopped in the reverse order of its start: the key API, the key-card link, the
    // listeners, the web console, the encoders (their queues' threads joined, their ports closed),
    // the metrics endpoint, the scheduler, the record store's writer. Each step has a time budget;
    // a step that overruns it is logged by name while it runs and when it ends. Runs once.
    void Stop();

    int Kind() const { return kind_; }
    TDoorLockOptions& DoorLockOptions() { return *doorLockOptions_; }
    // The daily log file WriteLog writes through.
    TLogFile& Log() { return *logFile_; }
    TSysOption& SysOption() { return *sysOption_; }
    // The settings of Option.ini this run read once (a reload reads them again for the listener).
    const ServerSettings& Settings() const { return settings_; }
    // [Tls] as read at start-up.
    std::shared_ptr<const TlsOptions> Tls() const { return settings_.tls; }
    TDoorlockRecordManager& DoorlockRecordManager() { return *recordManager_; }
    EncoderPool& Encoders() { return *encoders_; }
    // The first encoder's driver: the shared driver the Options command configures; null for the
    // kinds without encoders.
    TBaseDoorlock* Doorlock() { return encoders_->FirstDriver(); }
    // The providers of the police and member-card kinds; empty unless a build installs one.
    TBasePolice* Police() { return police_; }
    TBaseMember* Member() { return member_; }
    // The metrics registry; null while the endpoint, the web console and the key API are all off.
    MetricsRegistry* Metrics();
    // [Database] as this run opened its record store (with the desk's own name).
    const StoreSettings& StoreInUse() const { return settings_.store; }

    // What door-lock requests and key records are served with.
    DoorlockServices Doorlocks();
    // The request handler of this run's kind for each connection.
    MessageHandlerFactory HandlerFactory();
    // The listener of this run's kind with `memo`.
    ListenerSetup Listener(IInfoMemo* memo);

private:
    void OpenStore();
    // What reports the spool to the metrics registry (nothing without one).
    TDoorlockRecordManager::Observer::SpoolFunction SpoolObserver();
    void ScheduleTasks();
    // SIGUSR1: the settings read again, handed to the listener.
    void ReloadWhenAsked();
    // The scheduler's probe of the idle encoders: a change is logged and shown on /metrics.
    void ProbeEncoders();
    // Step 11: the key API, when [Api] PortNo asks for it.
    void StartKeyApi();

    const int kind_;
    std::unique_ptr<TDoorLockOptions> doorLockOptions_;
    std::unique_ptr<TLogFile> logFile_;
    std::unique_ptr<LogFileInstallation> logInstallation_;
    std::unique_ptr<TSysOption> sysOption_;
    ServerSettings settings_;
    std::unique_ptr<LogRetention> logRetention_;
    std::unique_ptr<TDoorlockRecordManager> recordManager_;
    std::unique_ptr<CardCounter> cardCounter_;
    std::unique_ptr<MetricsEndpoint> metrics_;
    // The web console's and the key API's registry when the endpoint is off.
    std::unique_ptr<MetricsRegistry> consoleMetrics_;
    std::unique_ptr<EncoderPool> encoders_;
    TBasePolice* police_ = nullptr;
    TBaseMember* member_ = nullptr;
    std::unique_ptr<WebConsole> console_;
    // The listener and the side services, and the memo they were started with; under servingMutex_
    // (the scheduler's reload reads the listener).
    mutable std::mutex servingMutex_;
    std::unique_ptr<ListenerHost> listener_;
    std::unique_ptr<SideService> link_;
    std::unique_ptr<KeyApi> api_;
    bool pruningKeys_ = false;
    unsigned reloadsSeen_ = 0;
    bool probing_ = false;
    bool stopped_ = false;
    // Last, so that on any path out its thread ends before what its tasks use goes.
    std::unique_ptr<platform::Scheduler> scheduler_;
};

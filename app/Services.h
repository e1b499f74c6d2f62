#pragma once

#include <functional>
#include <memory>

#include "doorlock/DoorlockMessageHandlerUnit.h"
#include "doorlock/DoorlockRecordManagerUnit.h"
#include "encoder/CardCounter.h"
#include "encoder/DoorLockOptionsUnit.h"
#include "encoder/EncoderPool.h"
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
class DeskHeartbeat;
class WebConsole;
class WebOptions;

// Starts what runs beside the listener (the key-card link), given the memo; may give nothing.
using SideServiceStarter = std::function<std::unique_ptr<SideService>(IInfoMemo* memo)>;

// The services of one run of the interface server, owned by the program entry. The constructor
// builds them in the start-up order, the destructor tears them down in the reverse order:
//
//   1. door-lock options, loaded from Option.ini
//   2. the daily log file, named after the day of start-up (WriteLog writes through it from here)
//   3. system options and [Tls], loaded from Option.ini; with KeepLogDays, the old daily logs deleted now
//      and once a day
//   4. the record store; a failure is only logged. A shared store also gives the card numbers.
//      Then the card counter and, when MetricsPort asks for it, the health and metrics endpoint.
//   6. (OpenEncoders) the encoder pool: every encoder of [Encoders], the first one included, each
//      with its driver and first-come lock; the first encoder's lock is the operation lock.
//   7. (OpenEncoders) every encoder port opened; each logs its outcome.
//   8. (OpenEncoders) the web console, when [Web] PortNo asks for it.
//
// Step 5, the application object, belongs to the desk program, between the two calls. Every other
// object receives what it uses from here by reference and never outlives this object.
class Services {
public:
    // `kind`: the interface kind (1 door lock, 2 police, 3 member card); `program`: the desk
    // program or the windowless server, whose listener has bounds by default.
    explicit Services(int kind, TSysOption::Program program = TSysOption::Program::Desk);
    // Closes the encoder ports, then frees everything in the reverse order of start-up.
    ~Services();
    Services(const Services&) = delete;
    Services& operator=(const Services&) = delete;

    // Steps 6 and 7 for the door-lock kind only (the others use no encoder and leave the ports
    // to a door-lock server), then step 8.
    void OpenEncoders();
    // Step 6 alone: the encoders, their ports still closed.
    void AddEncoders();
    // The program stops: no waiting request starts on an encoder, and waits for Option.ini's
    // lock end as failed saves.
    void StopStarting();

    int Kind() const { return kind_; }
    TDoorLockOptions& DoorLockOptions() { return *doorLockOptions_; }
    // The daily log file WriteLog writes through.
    TLogFile& Log() { return *logFile_; }
    TSysOption& SysOption() { return *sysOption_; }
    // [Tls] as read at start-up (a reload reads the files again, not this).
    std::shared_ptr<const TlsOptions> Tls() const { return tlsOptions_; }
    TDoorlockRecordManager& DoorlockRecordManager() { return *recordManager_; }
    EncoderPool& Encoders() { return *encoders_; }
    // The first encoder's driver: the shared driver the Options command configures; null for the
    // kinds without encoders.
    TBaseDoorlock* Doorlock() { return encoders_->FirstDriver(); }
    // The providers of the police and member-card kinds; empty unless a build installs one.
    TBasePolice* Police() { return police_; }
    TBaseMember* Member() { return member_; }
    // The metrics registry; null while both the endpoint and the web console are off.
    MetricsRegistry* Metrics();
    // [Database] as this run opened its record store (with the desk's own name).
    const StoreSettings& StoreInUse() const { return storeSettings_; }

    // What door-lock requests and key records are served with.
    DoorlockServices Doorlocks();
    // The request handler of a kind for each connection, and what runs beside the listener.
    MessageHandlerFactory HandlerFactory();
    SideServiceStarter SideServices();
    // The listener of this run's kind with `memo`.
    ListenerSetup Listener(IInfoMemo* memo);

private:
    const int kind_;
    std::unique_ptr<TDoorLockOptions> doorLockOptions_;
    std::unique_ptr<TLogFile> logFile_;
    std::unique_ptr<LogFileInstallation> logInstallation_;
    std::unique_ptr<TSysOption> sysOption_;
    std::shared_ptr<const TlsOptions> tlsOptions_;
    std::unique_ptr<LogRetention> logRetention_;
    StoreSettings storeSettings_;
    std::unique_ptr<TDoorlockRecordManager> recordManager_;
    std::unique_ptr<CardCounter> cardCounter_;
    std::unique_ptr<MetricsEndpoint> metrics_;
    // [Web] as read at start-up.
    std::unique_ptr<WebOptions> webOptions_;
    // The web console's registry when the endpoint is off.
    std::unique_ptr<MetricsRegistry> consoleMetrics_;
    std::unique_ptr<DeskHeartbeat> heartbeat_;
    std::unique_ptr<EncoderPool> encoders_;
    TBasePolice* police_ = nullptr;
    TBaseMember* member_ = nullptr;
    std::unique_ptr<WebConsole> console_;
};

// The door-lock interface server: start-up in a fixed order, the main window's loop (or, with
// --service, the listener alone), and the shutdown in the reverse order, also when the system
// sends SIGTERM, SIGINT or SIGHUP.
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/HandlerFactory.h"
#include "app/MainFormWiring.h"
#include "app/MeteredDoorlock.h"
#include "app/MetricsServer.h"
#include "app/ServiceMode.h"
#include "doorlock/DoorlockRecordManagerUnit.h"
#include "encoder/BaseDoorlockUnit.h"
#include "encoder/DoorLockOptionsUnit.h"
#include "encoder/EncoderPool.h"
#include "encoder/SettingForm.h"
#include "encoder/VorpadeUnit.h"
#include "guisupport/Application.h"
#include "platform/CommandLine.h"
#include "platform/DateTime.h"
#include "shell/DataDirectory.h"
#include "shell/InterfaceKindUnit.h"
#include "shell/LogFileUnit.h"
#include "shell/MainFormUnit.h"
#include "shell/Metrics.h"
#include "shell/OperationLock.h"
#include "shell/SharedObjects.h"
#include "shell/ShutdownSignals.h"
#include "shell/SysOptionUnit.h"

namespace {

// Every connection holds a socket while it waits for its request, and their number is not
// limited: take the whole file-handle allowance the system grants, not the default 1024.
void RaiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// A file-size limit (ulimit -f) makes a write that passes it fail, and every write here handles
// failure; without this the process would be killed instead.
void KeepRunningAtTheFileSizeLimit() {
    ::signal(SIGXFSZ, SIG_IGN);
}

// F1 and F2: the record store, then the log file, also when start-up or the loop fails.
// The two option objects live until the process ends.
struct Finalisation {
    Finalisation() = default;
    Finalisation(const Finalisation&) = delete;
    Finalisation& operator=(const Finalisation&) = delete;
    ~Finalisation() {
        SetSharedCardCounter({});
        delete DoorlockRecordManager;
        DoorlockRecordManager = nullptr;
        delete LogFile;
        LogFile = nullptr;
    }
};

const std::vector<platform::CommandLineOption> kOptions = {
    {"kind", '\0', "<类型>", "接口类型: doorlock (门锁, 默认)、police (公安)、member (会员卡)"},
    {"service", '\0', "", "作为系统服务运行: 不开窗口, 信息和日志写到标准错误输出"},
    {"data", '\0', "<目录>", "数据目录 (Option.ini、日志、Client.db), 优先于 VORPADE_HOME"},
};

struct RunOptions {
    int kind = kDoorlockKind;
    bool service = false;
};

// Reads the command line; gives the exit status when the program ends here.
std::optional<int> ReadCommandLine(int argc, char** argv, RunOptions& run) {
    platform::CommandLine commandLine;
    if (auto status = platform::HandleStandardOptions(
            argc, argv, "vorpade", "澄岚Orvix门锁、公安和会员卡接口服务器。", kOptions, commandLine))
        return status;
    if (commandLine.IsSet("kind")) {
        const std::optional<int> kind = KindFromName(commandLine.Value("kind"));
        if (!kind) {
            std::fprintf(stderr, "vorpade: 未知的接口类型: %s (可选 doorlock、police、member)\n",
                         commandLine.Value("kind").c_str());
            return 2;
        }
        run.kind = *kind;
    }
    run.service = commandLine.IsSet("service");
    if (commandLine.IsSet("data")) {
        if (commandLine.Value("data").empty()) {
            std::fprintf(stderr, "vorpade: 选项 --data 缺少值\n");
            return 2;
        }
        SetDataDirectoryOption(commandLine.Value("data"));
        std::error_code ec;
        std::filesystem::create_directories(DataDirectory(), ec);
        if (ec) {
            std::fprintf(stderr, "vorpade: 数据目录无法创建: %s (%s)\n", DataDirectory().c_str(),
                         ec.message().c_str());
            return 1;
        }
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    RunOptions run;
    if (auto status = ReadCommandLine(argc, argv, run)) return *status;
    EchoLogToStderr(run.service);
    InstallShutdownSignals();
    RaiseOpenFileLimit();
    KeepRunningAtTheFileSizeLimit();
    Finalisation finalisation;

    // 1. Door-lock options.
    DoorLockOptions = new TDoorLockOptions(DataDirectory() + "Option.ini");
    DoorLockOptions->Load();
    // 2. The daily log file, named after the day of start-up.
    LogFile = new TLogFile(LogFileNameFor(DataDirectory(), platform::Now()));
    // 3. System options.
    SysOption = new TSysOption(DataDirectory() + "Option.ini");
    SysOption->Load();
    // 4. Record store; a failure is only logged.
    try {
        DoorlockRecordManager = new TDoorlockRecordManager;
        DoorlockRecordManager->Open(LoadStoreSettings(DataDirectory() + "Option.ini"), DataDirectory());
        // A shared store gives the card numbers of every desk.
        if (DoorlockRecordManager->KeepsCardCounter()) {
            SetSharedCardCounter([](int32_t hotelFlag, int64_t seed) {
                return DoorlockRecordManager->TakeCardNo(hotelFlag, seed);
            });
        }
    } catch (const std::exception& e) {
        WriteLog(e.what());
    } catch (...) {
        WriteLog("Unknown error");
    }

    // Health and metrics, when [SysOption] MetricsPort asks for them; stopped after everything else.
    std::unique_ptr<MetricsEndpoint> metrics =
        StartMetricsEndpoint(SysOption->MetricsPort, KindName(run.kind));

    // 5. The application object, titled for the interface kind; a service has no windows.
    std::unique_ptr<Application> app;
    if (!run.service) {
        app = std::make_unique<Application>(argc, argv);
        QApplication::setApplicationName(QStringLiteral("vorpade"));
        Application::setTitle(QString::fromStdString(KindTitle(run.kind)));
        InstallDoorlockSettingsDialog();
    }

    // 6. The door-lock driver, owned here; the window and handlers see it as the shared driver.
    // The police and member-card kinds use no encoder, so they leave its ports to a door-lock server.
    // The program's driver serves the first encoder; further encoders of [Encoders] get drivers of
    // their own.
    std::unique_ptr<TBaseDoorlock> driver;
    std::unique_ptr<TBaseDoorlock> meteredDriver;
    std::unique_ptr<TEncoderPool> pool;
    TBaseDoorlock* sharedDriver = nullptr;
    if (run.kind == kDoorlockKind) {
        const TEncoderSettings encoders = LoadEncoderSettings(DataDirectory() + "Option.ini");
        for (const std::string& line : encoders.Ignored) WriteLog(line);
        driver = CreateDoorlockDriver(encoders);
        sharedDriver = driver.get();
        if (metrics) {
            metrics->registry->SetCardCounter(DoorLockOptions->CurrentCardNo);
            const std::string port =
                encoders.Encoders.empty() ? DoorLockOptions->CommPort : encoders.Encoders.front().Port;
            meteredDriver = std::make_unique<TMeteredDoorlock>(*driver, *metrics->registry, port);
            sharedDriver = meteredDriver.get();
        }
        // Every further encoder is counted too, under its own port.
        DriverWrapper meter;
        if (metrics) {
            meter = [&metrics](std::unique_ptr<TBaseDoorlock> encoderDriver, const std::string& port) {
                return std::unique_ptr<TBaseDoorlock>(
                    std::make_unique<TMeteredDoorlock>(std::move(encoderDriver), *metrics->registry, port));
            };
        }
        pool = CreateEncoderPool(encoders, sharedDriver, OperationLock::Instance(), meter);
        EncoderPool = pool.get();
        // 7. Open the encoder ports; each logs its outcome and the program runs on either way.
        pool->ConnectAll();
    }

    // 8. The main window and the program's loop, or the service's listener until a signal.
    int status = 0;
    if (run.service) {
        Doorlock = sharedDriver;
        status = RunService(run.kind, CreateMessageHandler, StartSideService);
    } else {
        ShowMainForm(*app, sharedDriver, MainFormWiring(), run.kind);
    }

    // S3, S4: close the ports, free the drivers.
    if (pool) {
        pool->DisconnectAll();
        EncoderPool = nullptr;
        pool.reset();
    }
    Doorlock = nullptr;
    meteredDriver.reset();
    driver.reset();
    return status;
}

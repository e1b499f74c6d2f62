// The door-lock interface server: start-up in a fixed order, the main window's loop, and the
// shutdown in the reverse order, also when the system sends SIGTERM, SIGINT or SIGHUP.
#include <signal.h>
#include <sys/resource.h>

#include <exception>
#include <memory>
#include <string>

#include "app/MainFormWiring.h"
#include "doorlock/DoorlockRecordManagerUnit.h"
#include "encoder/BaseDoorlockUnit.h"
#include "encoder/DoorLockOptionsUnit.h"
#include "encoder/EncoderPool.h"
#include "encoder/SettingForm.h"
#include "encoder/VorpadeUnit.h"
#include "guisupport/Application.h"
#include "platform/DateTime.h"
#include "shell/InterfaceKindUnit.h"
#include "shell/LogFileUnit.h"
#include "shell/MainFormUnit.h"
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
        delete DoorlockRecordManager;
        DoorlockRecordManager = nullptr;
        delete LogFile;
        LogFile = nullptr;
    }
};

}  // namespace

int main(int argc, char** argv) {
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
        DoorlockRecordManager->Open(DataDirectory() + "Client.db");
    } catch (const std::exception& e) {
        WriteLog(e.what());
    } catch (...) {
        WriteLog("Unknown error");
    }

    // 5. The application object, titled for the door-lock kind.
    Application app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("vorpade"));
    Application::setTitle(QString::fromStdString(KindTitle(kDoorlockKind)));

    // 6. The door-lock driver, owned here; the window and handlers see it as the shared driver.
    // It serves the first encoder; further encoders of [Encoders] get drivers of their own.
    const TEncoderSettings encoders = LoadEncoderSettings(DataDirectory() + "Option.ini");
    for (const std::string& line : encoders.Ignored) WriteLog(line);
    InstallDoorlockSettingsDialog();
    std::unique_ptr<TBaseDoorlock> driver = CreateDoorlockDriver(encoders);
    std::unique_ptr<TEncoderPool> pool = CreateEncoderPool(encoders, driver.get(), OperationLock::Instance());
    EncoderPool = pool.get();
    // 7. Open the encoder ports; each logs its outcome and the program runs on either way.
    pool->ConnectAll();

    // 8. The main window and the program's loop.
    ShowMainForm(app, driver.get(), MainFormWiring());

    // S3, S4: close the ports, free the drivers.
    pool->DisconnectAll();
    EncoderPool = nullptr;
    pool.reset();
    Doorlock = nullptr;
    driver.reset();
    return 0;
}

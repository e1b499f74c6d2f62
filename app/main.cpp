// The desk program of the door-lock interface server: the services in their start-up order, the
// main window's loop (or, with --service, the listener alone), and the shutdown in the reverse
// order, also when the system sends SIGTERM, SIGINT or SIGHUP.
#include "app/ConfigCheck.h"
#include "app/MainFormWiring.h"
#include "app/ProgramStart.h"
#include "app/ServiceMode.h"
#include "app/Services.h"
#include "encoder/SettingForm.h"
#include "encoder/VorpadeUnit.h"
#include "guisupport/Application.h"
#include "shell/InterfaceKindUnit.h"
#include "shell/MainFormUnit.h"

int main(int argc, char** argv) {
    RunOptions run;
    if (auto status = ReadCommandLine(argc, argv, "vorpade", run)) return *status;
    if (run.checkConfig) return RunConfigCheck("vorpade");
    PrepareProcess(run.service);

    // 1-4: options, log file, system options, record store (and the metrics endpoint).
    Services services(run.kind);
    if (run.service) {
        services.OpenEncoders();
        return RunService(services);
    }

    // 5. The application object, titled for the interface kind.
    Application app(argc, argv);
    // The windows' class (X11 WM_CLASS) and Wayland app id: the desktop entry names both.
    QApplication::setApplicationName(QStringLiteral("vorpade"));
    QGuiApplication::setDesktopFileName(QStringLiteral("org.vorpade.Vorpade"));
    Application::setTitle(QString::fromStdString(KindTitle(run.kind)));
    InstallDoorlockSettingsDialog(services.DoorLockOptions(), services.Encoders().OperationLock());
    // 6, 7: the encoders and their ports.
    services.OpenEncoders();
    // 8. The main window and the program's loop.
    ShowMainForm(app, WireMainForm(services), run.kind);
    SetDoorlockSettingsHook({});
    return 0;
}

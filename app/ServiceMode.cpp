#include "app/ServiceMode.h"

#include <poll.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string>

#include "shell/InterfaceKindUnit.h"
#include "shell/LogFileUnit.h"
#include "shell/ShutdownSignals.h"

namespace {

// The service's log is echoed to stderr already (its journal under systemd): a line the log has
// is not written a second time.
class StderrMemo : public IInfoMemo {
public:
    void AddLine(const std::string& line) override { WriteStderrLine(line); }
    void AddLoggedLine(const std::string&) override {}
};

void WaitForShutdownSignal() {
    const int fd = ShutdownSignalFd();
    // Without the signal pipe the signals keep their default action: they end the process.
    if (fd < 0) {
        for (;;) ::pause();
    }
    pollfd entry{fd, POLLIN, 0};
    while (::poll(&entry, 1, -1) < 0 && errno == EINTR) {
    }
    DrainShutdownSignals();
}

}  // namespace

int RunService(Services& services) {
    StderrMemo memo;
    // The same listener as the window's: only AllowedPeers get a connection thread.
    try {
        services.StartListener(&memo);
    } catch (const std::exception& e) {
        WriteLog(e.what());
        WriteLog("接口监听服务器无法启动, 服务退出。");
        services.Stop();
        return 1;
    }
    // As in the window: a side service that cannot start is logged, and the listener serves on.
    services.StartSideServices(&memo);
    sd_notify(0, ("READY=1\nSTATUS=" + KindStartLine(services.Kind())).c_str());

    WaitForShutdownSignal();

    sd_notify(0, "STOPPING=1");
    // Every part stops, in the reverse order of its start, before the memo goes.
    services.Stop();
    return 0;
}

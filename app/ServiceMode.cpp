#include "app/ServiceMode.h"

#include <poll.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "shell/InterfaceKindUnit.h"
#include "shell/LogFileUnit.h"
#include "shell/ShutdownSignals.h"

namespace {

class StderrMemo : public IInfoMemo {
public:
    void AddLine(const std::string& line) override { WriteStderrLine(line); }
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

int RunService(ListenerSetup listener, const SideServiceStarter& startSide,
               const std::function<void()>& stopping) {
    StderrMemo memo;
    listener.memo = &memo;
    const int kind = listener.kind;
    // The same listener as the window's: only AllowedPeers get a connection thread.
    ListenerHost host(std::move(listener));
    try {
        host.Start();
    } catch (const std::exception& e) {
        WriteLog(e.what());
        WriteLog("接口监听服务器无法启动, 服务退出。");
        return 1;
    }
    std::unique_ptr<SideService> side;
    if (startSide) {
        // As in the window: a side service that cannot start is logged, and the listener serves on.
        try {
            side = startSide(&memo);
        } catch (const std::exception& e) {
            WriteLog(e.what());
            memo.AddLine(e.what());
        }
    }
    sd_notify(0, ("READY=1\nSTATUS=" + KindStartLine(kind)).c_str());

    WaitForShutdownSignal();

    sd_notify(0, "STOPPING=1");
    if (stopping) stopping();
    side.reset();
    if (const std::optional<std::string> error = host.Stop()) WriteLog(*error);
    return 0;
}

#include "app/ServiceMode.h"

#include <poll.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/TcpServer.h"
#include "shell/InterfaceKindUnit.h"
#include "shell/ListenerService.h"
#include "shell/LogFileUnit.h"
#include "shell/Metrics.h"
#include "shell/SharedObjects.h"
#include "shell/ShutdownSignals.h"
#include "shell/SysOptionUnit.h"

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

void SetListenerUp(bool up) {
    if (MetricsRegistry* metrics = Metrics()) metrics->SetListenerUp(up);
}

}  // namespace

int RunService(int kind, const MessageHandlerFactory& factory) {
    InterfaceKind = kind;
    StderrMemo memo;
    const int32_t port = KindPort(SysOption != nullptr ? *SysOption : TSysOption::Defaults(), kind);
    // The same peer rules as the window's listener: only AllowedPeers get a connection thread.
    platform::TcpServer server(
        [kind, &memo, &factory](platform::TcpConnection& connection) {
            TCPServerExecute(connection, kind, &memo, factory);
        },
        MakeListenerPolicy());
    memo.AddLine(KindStartLine(kind));
    try {
        if (port < 0 || port > 65535)
            throw std::runtime_error("Invalid port number " + std::to_string(port) + ".");
        server.Start(static_cast<uint16_t>(port), 15);
    } catch (const std::exception& e) {
        WriteLog(e.what());
        WriteLog("接口监听服务器无法启动, 服务退出。");
        return 1;
    }
    SetListenerUp(true);
    sd_notify(0, ("READY=1\nSTATUS=" + KindStartLine(kind)).c_str());

    WaitForShutdownSignal();

    sd_notify(0, "STOPPING=1");
    SetListenerUp(false);
    try {
        server.Stop();
    } catch (const std::exception& e) {
        WriteLog(e.what());
    }
    memo.AddLine("接口监听服务器已经停止。");
    return 0;
}

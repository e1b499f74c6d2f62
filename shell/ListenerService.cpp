#include "shell/ListenerService.h"

#include <optional>
#include <string>

#include "platform/AnsiCodec.h"
#include "platform/TcpServer.h"
#include "shell/HandlerFactory.h"
#include "shell/LogFileUnit.h"
#include "shell/Metrics.h"
#include "shell/OperationLock.h"
#include "shell/SharedObjects.h"
#include "shell/SysOptionUnit.h"

namespace {

// Without loaded system options only the local host may connect, as the default setting says.
bool PeerAllowed(const platform::TcpConnection& connection) {
    const std::string allowed = SysOption != nullptr ? SysOption->AllowedPeers : std::string("127.0.0.1");
    return IsPeerAllowed(allowed, connection.PeerAddress());
}

}  // namespace

void TCPServerExecute(platform::TcpConnection& connection, int kind, IInfoMemo* memo,
                      const MessageHandlerFactory& factory) {
    try {
        if (!PeerAllowed(connection)) {
            WriteLog("拒绝来自 " + connection.PeerAddressText() + " 的连接");
            connection.Shutdown();
            return;
        }
        if (kind != kDoorlockKind && kind != kPoliceKind && kind != kMemberKind) return;
        // Throws MaxLineLengthError past 16384 bytes; nullopt when the peer closed first.
        std::optional<std::string> request = connection.ReadRequest();
        if (!request) return;
        const std::string text = platform::DecodeRequest(*request);
        std::unique_ptr<TMessageHandler> handler = factory(kind, memo);
        if (!handler) return;
        // Counted from here, so the time spent waiting for the operation lock is included.
        RequestMeter meter(connection, text);
        OperationGuard guard;
        handler->HandleMessage(meter.connection(), text);
    } catch (...) {
        // An error that escapes the handler or the read ends this connection without a reply.
    }
}

void TCPServerExecute(platform::TcpConnection& connection, int kind, IInfoMemo* memo) {
    TCPServerExecute(connection, kind, memo, CreateMessageHandler);
}

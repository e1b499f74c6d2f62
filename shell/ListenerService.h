#pragma once

#include <functional>
#include <memory>

#include "shell/MessageHandler.h"

namespace platform {
class TcpConnection;
}

// Builds the request handler for a kind; the program's handler factory, a fake in tests.
using MessageHandlerFactory = std::function<std::unique_ptr<TMessageHandler>(int kind, IInfoMemo* memo)>;

// Serves one accepted connection on its own thread: a peer outside the system options'
// AllowedPeers is closed at once without a reply and logged; otherwise one request is read up to
// its NUL, decoded, and handed to the kind's handler under the operation lock. Nothing escapes:
// an oversized request, an early close or a failing handler ends the connection without a reply.
void TCPServerExecute(platform::TcpConnection& connection, int kind, IInfoMemo* memo,
                      const MessageHandlerFactory& factory);

#pragma once

#include "shell/ListenerService.h"

// Serves the listener of interface kind `kind`, its handlers built by `factory`, with no window at
// all, until SIGTERM or SIGINT. What the main window's memo would show goes to stderr as UTF-8
// lines. When NOTIFY_SOCKET is
// set, systemd hears READY=1 once the port is bound and STOPPING=1 when shutdown starts.
// Gives the exit status: 0 after an orderly stop, 1 when the port cannot be bound (the reason
// is logged). The shared objects are set up and torn down by the caller, as for the window.
int RunService(int kind, const MessageHandlerFactory& factory);

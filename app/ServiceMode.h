#pragma once

#include <functional>

#include "app/Services.h"

// Serves the listener `listener` (its memo is replaced by stderr lines) with no window at all,
// until SIGTERM, SIGINT or SIGHUP. What the main window's memo would show goes to stderr as UTF-8
// lines. When NOTIFY_SOCKET is set, systemd hears READY=1 once the port is bound and STOPPING=1
// when shutdown starts. Gives the exit status: 0 after an orderly stop, 1 when the port cannot be
// bound (the reason is logged). `startSide` (optional) starts what runs beside the listener once
// it is up; it stops before the listener. `stopping` (optional) is called first on the way out, so
// no work that has not started yet starts.
int RunService(ListenerSetup listener, const SideServiceStarter& startSide = {},
               const std::function<void()>& stopping = {});

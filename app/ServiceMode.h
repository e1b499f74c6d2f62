#pragma once

#include "app/Services.h"

// Serves the run's listener and side services with no window at all, until SIGTERM, SIGINT or
// SIGHUP. What the main window's memo would show goes to stderr as UTF-8 lines. When
// NOTIFY_SOCKET is set, systemd hears READY=1 once the port is bound and STOPPING=1 when shutdown
// starts. Gives the exit status: 0 after an orderly stop (every part of `services` stopped in the
// reverse order of its start), 1 when the port cannot be bound (the reason is logged).
int RunService(Services& services);

#pragma once

// SIGTERM, SIGINT and SIGHUP (unless inherited as ignored) end the server in the normal shutdown order
// instead of killing it: the handler only writes a byte to a pipe, and the window thread watches the pipe's
// read end. Install first thing in main, so a signal that arrives during start-up is not lost.
void InstallShutdownSignals();
// The read end of the pipe (-1 before InstallShutdownSignals); readable once a signal came.
int ShutdownSignalFd();
// Reads away what the signals wrote, so the pipe does not stay readable.
void DrainShutdownSignals();
// How many reload requests (SIGUSR1, installed with the shutdown signals) came so far: whoever
// reloads compares it with the count it last saw.
unsigned ReloadRequests();

#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// A temporary directory, removed with its contents at the end of the scope.
class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;
    const std::string& path() const { return path_; }  // no trailing "/"

private:
    std::string path_;
};

// Runs a program to its end (stdout/stderr to /dev/null); gives its exit status or -1.
int RunQuiet(const std::vector<std::string>& argv);

// The real vorpade, started in `home` (VORPADE_HOME) with the simulated encoder's state in
// home/encoder (CARDENC_SIM_DIR), on the Qt offscreen platform, listening on `port`.
// The caller writes Option.ini first. SIGTERM at the end of the scope, SIGKILL if it lingers.
class ServerProcess {
public:
    ServerProcess(const std::string& program, const std::string& home);
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Polls connect() until the port accepts; gives the time since the fork, or a negative
    // duration when the process exited or `timeout` passed first.
    std::chrono::microseconds WaitListening(uint16_t port, std::chrono::milliseconds timeout);
    // VmRSS / VmHWM of /proc/<pid>/status in KiB; -1 when unreadable.
    long RssKiB() const { return StatusKiB("VmRSS:"); }
    long PeakRssKiB() const { return StatusKiB("VmHWM:"); }
    bool Running();
    // SIGTERM and wait (bounded); gives the exit status, or -1 after a SIGKILL.
    int Stop();

private:
    long StatusKiB(const char* key) const;

    pid_t pid_ = -1;
    bool reaped_ = false;
    std::chrono::steady_clock::time_point started_;
};

// A TCP port on 127.0.0.1 that nothing listens on at the moment of the call.
uint16_t FreeLoopbackPort();

}  // namespace bench

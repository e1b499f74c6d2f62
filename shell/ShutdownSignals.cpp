#include "shell/ShutdownSignals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {

int g_pipe[2] = {-1, -1};
std::atomic<unsigned> g_reloads{0};
static_assert(std::atomic<unsigned>::is_always_lock_free);

extern "C" void OnReloadSignal(int) {
    g_reloads.fetch_add(1, std::memory_order_relaxed);
}

extern "C" void OnShutdownSignal(int) {
    const int saved = errno;
    const char byte = 1;
    // A full pipe already says "shut down"; nothing more to do.
    [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

void InstallShutdownSignals() {
    if (g_pipe[0] >= 0) return;
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction action {};
    action.sa_handler = OnShutdownSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    struct sigaction reload {};
    reload.sa_handler = OnReloadSignal;
    sigemptyset(&reload.sa_mask);
    reload.sa_flags = SA_RESTART;
    ::sigaction(SIGUSR1, &reload, nullptr);
    // A hang-up of the starting terminal or session ends the server in order too, unless whoever
    // started it asked to ignore hang-ups (nohup): that wish is kept.
    struct sigaction inherited {};
    if (::sigaction(SIGHUP, nullptr, &inherited) == 0 && inherited.sa_handler != SIG_IGN) {
        ::sigaction(SIGHUP, &action, nullptr);
    }
}

int ShutdownSignalFd() {
    return g_pipe[0];
}

void DrainShutdownSignals() {
    if (g_pipe[0] < 0) return;
    char buffer[64];
    while (::read(g_pipe[0], buffer, sizeof buffer) > 0) {
    }
}

unsigned ReloadRequests() {
    return g_reloads.load(std::memory_order_relaxed);
}

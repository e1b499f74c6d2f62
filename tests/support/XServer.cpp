/*
 * Starts an Xvfb child process and inspects its windows by parsing the text that the tools xprop
 * and xwininfo print. The constructor forks, hands the child the write end of a pipe and waits up
 * to 20 seconds for a display number on it; only a complete number sets the pid and the display
 * name. The window queries need that display name and share no other state: the window list comes
 * from one xwininfo run, and each candidate is then checked and captioned by further tool runs.
 */
#include "tests/support/XServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "tests/support/TestSupport.h"

namespace testsupport {

namespace {

// Must stay equal to the "3" given to -displayfd in the exec call below.
constexpr int kDisplayFd = 3;

// The text of a one-value string property line: NAME = "text", with xprop's escapes undone.
std::optional<std::string> QuotedValue(const std::string& line) {
    // The four characters ` = "` are skipped by open + 4, so `NAME = "a\"b"` gives a"b. A line
    // without them, or without a closing quote, gives nullopt.
    const std::size_t open = line.find(" = \"");
    if (open == std::string::npos) return std::nullopt;
    std::string value;
    for (std::size_t i = open + 4; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '"') return value;
        if (c == '\\' && i + 1 < line.size()) {
            value += line[++i];
            continue;
        }
        value += c;
    }
    return std::nullopt;
}

// Full path of an X tool found through PATH (RunCommand takes no search).
std::string Tool(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const std::string candidate = dir + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "/usr/bin/" + name;
}

std::string Xprop(const std::string& display, unsigned long window, const std::string& property) {
    char id[32];
    std::snprintf(id, sizeof id, "0x%lx", window);
    // A UTF-8 locale, so xprop prints the caption's bytes as they are.
    return RunCommand({Tool("xprop"), "-display", display, "-id", id, "-notype", property},
                      {{"LC_ALL", "C.UTF-8"}}, std::chrono::seconds(10))
        .output;
}

}  // namespace

XvfbServer::XvfbServer() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        error_ = "pipe failed";
        return;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], kDisplayFd);  // the copy stays open across exec
        const int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
               "-noreset", static_cast<char*>(nullptr));
        // Reached only when exec fails. The exit closes the child's pipe ends, so the parent reads
        // end of file at once instead of waiting out the deadline.
        _exit(127);
    }
    // With the parent's own copy of the write end open, read would never report end of file after
    // the child's death.
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        error_ = "fork failed";
        return;
    }
    // Xvfb writes the display number once it accepts clients; it gives up or dies otherwise.
    std::string number;
    // One fixed deadline for the whole wait: each poll gets only what is left, so a number
    // arriving in pieces cannot extend it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (number.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fds[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[16];
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        number.append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    // Without the newline the number may be cut short, so it counts as a failed start and the
    // child is killed and reaped here; pid_ stays -1.
    if (number.find('\n') == std::string::npos) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        error_ = "Xvfb did not start (is the package xvfb installed?)";
        return;
    }
    pid_ = pid;
    display_ = ":" + number.substr(0, number.find('\n'));
}

XvfbServer::~XvfbServer() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // Up to 500 polls of 10 ms, about 5 seconds, for an orderly exit before SIGKILL.
    for (int i = 0; i < 500; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        usleep(10000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

std::optional<std::string> XWindowCaption(const std::string& display, unsigned long window) {
    return QuotedValue(Xprop(display, window, "_NET_WM_NAME"));
}

std::vector<XWindow> XWindowsOfProcess(const std::string& display, pid_t pid) {
    std::vector<XWindow> windows;
    const std::string tree = RunCommand({Tool("xwininfo"), "-display", display, "-root", "-children"}, {},
                                        std::chrono::seconds(10))
                                 .output;
    std::istringstream lines(tree);
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t start = line.find("0x");
        if (start == std::string::npos || line.find("child") != std::string::npos) continue;
        const unsigned long id = std::strtoul(line.c_str() + start, nullptr, 16);
        const std::string owner = Xprop(display, id, "_NET_WM_PID");
        // The text on both sides makes the match exact: pid 12 matches neither " = 123" nor " =
        // 412". Windows without the property drop out here too.
        if (owner.find(" = " + std::to_string(pid) + "\n") == std::string::npos) continue;
        char idText[32];
        std::snprintf(idText, sizeof idText, "0x%lx", id);
        const std::string info =
            RunCommand({Tool("xwininfo"), "-display", display, "-id", idText}, {}, std::chrono::seconds(10))
                .output;
        if (info.find("Map State: IsViewable") == std::string::npos) continue;
        windows.push_back({id, XWindowCaption(display, id).value_or("")});
    }
    return windows;
}

}  // namespace testsupport

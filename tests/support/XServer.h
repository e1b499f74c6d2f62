#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// A private X server (Xvfb) on a display number it picks itself, for the life of the object.
// Tests that need a real X server skip when it cannot start.
class XvfbServer {
public:
    XvfbServer();
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    bool running() const { return pid_ > 0; }
    // ":N" while running.
    const std::string& display() const { return display_; }
    // Why the server did not start.
    const std::string& error() const { return error_; }

private:
    pid_t pid_ = -1;
    std::string display_;
    std::string error_;
};

// The caption the X server holds for a window: _NET_WM_NAME (UTF-8) as xprop reads it, or
// nullopt when the window has none.
std::optional<std::string> XWindowCaption(const std::string& display, unsigned long window);

// The top-level windows that the process `pid` has mapped, with their captions.
struct XWindow {
    unsigned long id = 0;
    std::string caption;
};
std::vector<XWindow> XWindowsOfProcess(const std::string& display, pid_t pid);

}  // namespace testsupport

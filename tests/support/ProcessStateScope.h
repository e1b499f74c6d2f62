#pragma once

#include "platform/DateTime.h"

namespace testsupport {

// The little process-wide state a test may change: the clock and the message-box seam.
// Construction starts clean (the real clock, no recorded message boxes, no message-box hook); the
// end of the scope leaves both clean again. The objects a test serves with are its own: it builds
// them and hands them to what it tests, and installs its log file with LogFileInstallation.
class ProcessStateScope {
public:
    ProcessStateScope();
    ~ProcessStateScope();
    ProcessStateScope(const ProcessStateScope&) = delete;
    ProcessStateScope& operator=(const ProcessStateScope&) = delete;

    // Stops the clock at `now` until the end of the scope or the next call.
    static void SetClock(platform::DateTime now);
};

}  // namespace testsupport

/*
 * Runs the same reset at both ends of the scope, so a clock or message-box hook set in between
 * does not outlast it.
 */
#include "tests/support/ProcessStateScope.h"

#include "guisupport/MessageBox.h"

namespace testsupport {

namespace {

void InstallCleanState() {
    platform::SetClockForTesting({});
    MessageBox::setOnShown({});
    MessageBox::clearShown();
}

}  // namespace

ProcessStateScope::ProcessStateScope() {
    InstallCleanState();
}

ProcessStateScope::~ProcessStateScope() {
    InstallCleanState();
}

void ProcessStateScope::SetClock(platform::DateTime now) {
    platform::SetClockForTesting([now] { return now; });
}

}  // namespace testsupport

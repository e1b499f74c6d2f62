#pragma once

#include "platform/DateTime.h"

class TDoorLockOptions;
class TLogFile;
class TSysOption;
class TDoorlockRecordManager;
class TBaseDoorlock;
class TBasePolice;
class TBaseMember;

namespace testsupport {

// The program's process-wide state for one test. Construction installs a clean slate: every
// shared object and provider empty, no shared card counter, the door-lock kind, the real clock, no recorded
// message boxes and no message-box hook; the test then sets what it needs. The end of the scope puts every
// shared object back as it was before and leaves the clock and the seam clean again. Declare it before the
// objects a fixture installs, so it outlives them.
class SharedObjectsScope {
public:
    SharedObjectsScope();
    ~SharedObjectsScope();
    SharedObjectsScope(const SharedObjectsScope&) = delete;
    SharedObjectsScope& operator=(const SharedObjectsScope&) = delete;

    // Stops the clock at `now` until the end of the scope or the next call.
    static void SetClock(platform::DateTime now);

private:
    TDoorLockOptions* doorLockOptions_;
    TLogFile* logFile_;
    TSysOption* sysOption_;
    TDoorlockRecordManager* recordManager_;
    TBaseDoorlock* doorlock_;
    TBasePolice* police_;
    TBaseMember* member_;
    int interfaceKind_;
};

}  // namespace testsupport

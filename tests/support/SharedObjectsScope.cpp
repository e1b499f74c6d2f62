/*
 * Saves the program's shared pointers and interface kind, clears them for a test and puts them
 * back afterwards. The initialisers read the old values before the constructor body resets them.
 * Only pointers are kept and nothing is deleted, so the objects must be kept alive by their
 * owners.
 */
#include "tests/support/SharedObjectsScope.h"

#include "encoder/VorpadeUnit.h"
#include "guisupport/MessageBox.h"
#include "shell/SharedObjects.h"

namespace testsupport {

namespace {

void InstallCleanState() {
    DoorLockOptions = nullptr;
    LogFile = nullptr;
    SysOption = nullptr;
    DoorlockRecordManager = nullptr;
    Doorlock = nullptr;
    Police = nullptr;
    Member = nullptr;
    InterfaceKind = kDoorlockKind;
    SetSharedCardCounter({});
    platform::SetClockForTesting({});
    MessageBox::setOnShown({});
    MessageBox::clearShown();
}

}  // namespace

SharedObjectsScope::SharedObjectsScope()
    : doorLockOptions_(DoorLockOptions),
      logFile_(LogFile),
      sysOption_(SysOption),
      recordManager_(DoorlockRecordManager),
      doorlock_(Doorlock),
      police_(Police.load()),
      member_(Member.load()),
      interfaceKind_(InterfaceKind.load()) {
    InstallCleanState();
}

SharedObjectsScope::~SharedObjectsScope() {
    // The reset comes first because it also clears the card counter, clock and message boxes,
    // which are not saved; run last, it would wipe the restored pointers.
    InstallCleanState();
    DoorLockOptions = doorLockOptions_;
    LogFile = logFile_;
    SysOption = sysOption_;
    DoorlockRecordManager = recordManager_;
    Doorlock = doorlock_;
    Police = police_;
    Member = member_;
    InterfaceKind = interfaceKind_;
}

void SharedObjectsScope::SetClock(platform::DateTime now) {
    platform::SetClockForTesting([now] { return now; });
}

}  // namespace testsupport

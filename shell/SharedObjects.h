#pragma once

#include <atomic>
#include <string>

class TDoorLockOptions;
class TLogFile;
class TSysOption;
class TDoorlockRecordManager;
class TBaseDoorlock;
class TBasePolice;
class TBaseMember;

// Interface kinds: which title, port, request handler and test dialog the shell uses.
enum InterfaceKindValue : int { kDoorlockKind = 1, kPoliceKind = 2, kMemberKind = 3 };

// The process-wide objects, one each for the whole run. Set during start-up on the
// window thread before any connection thread exists; callers test for emptiness first.
extern TDoorLockOptions* DoorLockOptions;
extern TLogFile* LogFile;
extern TSysOption* SysOption;
extern TDoorlockRecordManager* DoorlockRecordManager;
// Shared driver reference: set by ShowMainForm, read by the window, handlers and dialogs.
extern TBaseDoorlock* Doorlock;
// Providers of the other interface kinds; empty in this program unless a build installs one.
extern std::atomic<TBasePolice*> Police;
extern std::atomic<TBaseMember*> Member;
// 1 door lock, 2 police, 3 member card; fixed while the listener runs.
extern std::atomic<int> InterfaceKind;

// The program's data directory, with its trailing "/": --data, else $VORPADE_HOME, else
// $STATE_DIRECTORY, else the directory of the executable (see DataDirectory.h).
std::string DataDirectory();
// The directory of the running executable, with its trailing "/".
std::string ExecutableDirectory();

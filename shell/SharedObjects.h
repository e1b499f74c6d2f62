#pragma once

#include <string>

// Interface kinds: which title, port, request handler and test dialog the shell uses.
enum InterfaceKindValue : int { kDoorlockKind = 1, kPoliceKind = 2, kMemberKind = 3 };

// The program's data directory, with its trailing "/": --data, else $VORPADE_HOME, else
// $STATE_DIRECTORY, else the directory of the executable (see DataDirectory.h).
std::string DataDirectory();
// The directory of the running executable, with its trailing "/".
std::string ExecutableDirectory();

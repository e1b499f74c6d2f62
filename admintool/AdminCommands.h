#pragma once

#include <iosfwd>

#include "admintool/AdminArguments.h"

// The commands of vorpade-admin, each in the file of its concern. Each gives the exit status
// (0 done, 1 failed or problems found) and throws UsageError or another exception for
// RunAdminTool to report.
namespace admintool {

// TrailCommands.cpp
int ListRecords(const Arguments& args, std::ostream& out);
int ListEvents(const Arguments& args, std::ostream& out, std::ostream& err);
// MigrateCommand.cpp
int Migrate(const Arguments& args, std::ostream& out, std::ostream& err);
// DatabaseCommands.cpp
int InitDb(const Arguments& args, std::ostream& out);
int RaiseCounter(const Arguments& args, std::ostream& out);
int Prune(const Arguments& args, std::ostream& out);
int Check(const Arguments& args, std::ostream& out);
// RoomCommands.cpp
int Rooms(const Arguments& args, std::ostream& out, std::ostream& err);
// TlsCheckCommand.cpp
int TlsCheck(const Arguments& args, std::ostream& out);
// ApiTokenCommands.cpp
int ApiTokens(const Arguments& args, std::ostream& out, std::ostream& err);

}  // namespace admintool

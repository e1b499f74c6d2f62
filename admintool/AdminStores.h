#pragma once

#include <memory>
#include <string>

#include "admintool/AdminArguments.h"
#include "store/PostgresRecordStore.h"
#include "store/RecordStore.h"
#include "store/SqliteRecordStore.h"

// The stores the tool's commands work on. Each throws what opening the store throws.
namespace admintool {

bool Exists(const std::string& path);
// The tool's sessions: named as the tool, and a statement may take as long as it needs (a schema
// change on a large table, a long listing read at a person's pace); connecting keeps the limit.
PostgresOptions AdminOptions(StoreSettings settings);
// The embedded store read-only: the tool never creates or changes Client.db.
std::unique_ptr<SqliteRecordStore> OpenClientDb(const Arguments& args);
// The store Option.ini names, as vorpade opens it.
std::unique_ptr<RecordStore> OpenConfiguredStore(const Arguments& args);
// The database init-db and counter work on: --conninfo, else the one [Database] names.
std::unique_ptr<PostgresRecordStore> OpenDatabase(const Arguments& args);
// Changing rows needs the store writable: the shared database --conninfo names (a role that may
// change it), else as [Database] names it, or Client.db (made as the desk makes it when `create`:
// the room table may be set up before the first start).
std::unique_ptr<RecordStore> OpenStoreToChange(const Arguments& args, bool create = false);

}  // namespace admintool

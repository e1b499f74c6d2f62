/*
 * Opens the record store a command works on, chosen from Option.ini, --conninfo and the data
 * directory. Commands that only read go through OpenConfiguredStore, where Client.db is opened
 * read-only; those that change rows go through OpenStoreToChange. PostgreSQL sessions get their
 * options from AdminOptions in each case. The caller owns the store it receives.
 */
#include "admintool/AdminStores.h"

#include <sys/stat.h>

#include <stdexcept>

namespace admintool {

bool Exists(const std::string& path) {
    struct stat info {};
    // Also true for a directory, and false for whatever makes stat fail, not just a missing file.
    return ::stat(path.c_str(), &info) == 0;
}

PostgresOptions AdminOptions(StoreSettings settings) {
    settings.ApplicationName = "vorpade-admin";
    PostgresOptions options = PostgresOptionsOf(settings);
    options.unlimitedStatements = true;
    return options;
}

std::unique_ptr<SqliteRecordStore> OpenClientDb(const Arguments& args) {
    const std::string path = args.dataDirectory + "Client.db";
    if (!Exists(path)) throw std::runtime_error("找不到记录库 " + path);
    return std::make_unique<SqliteRecordStore>(path, false, true);
}

std::unique_ptr<RecordStore> OpenConfiguredStore(const Arguments& args) {
    const StoreSettings settings = LoadStoreSettings(OptionFile(args));
    if (settings.IsPostgres()) {
        auto store = std::make_unique<PostgresRecordStore>(settings.Conninfo, AdminOptions(settings));
        store->Connect();
        return store;
    }
    if (!settings.IsSqlite()) OpenRecordStore(settings, args.dataDirectory);  // throws for an unknown kind
    return OpenClientDb(args);
}

std::unique_ptr<PostgresRecordStore> OpenDatabase(const Arguments& args) {
    StoreSettings settings = LoadStoreSettings(OptionFile(args));
    std::string conninfo = args.databaseConninfo;
    if (conninfo.empty()) {
        // Option.ini has to name a PostgreSQL database only when --conninfo is absent; with it,
        // the file still supplies the other session settings.
        if (!settings.IsPostgres())
            throw std::runtime_error("Option.ini [Database] 没有 PostgreSQL 数据库，请用 --conninfo 指定");
        conninfo = settings.Conninfo;
    }
    // Handed out without Connect(), unlike the stores of the other functions here: RaiseCounter
    // connects by itself, and InitDb goes straight to InitSchema.
    return std::make_unique<PostgresRecordStore>(conninfo, AdminOptions(settings));
}

std::unique_ptr<RecordStore> OpenStoreToChange(const Arguments& args, bool create) {
    const StoreSettings settings = LoadStoreSettings(OptionFile(args));
    if (!args.databaseConninfo.empty()) {
        auto store = std::make_unique<PostgresRecordStore>(args.databaseConninfo, AdminOptions(settings));
        store->Connect();
        return store;
    }
    // Reached only without --conninfo. PostgreSQL is opened as configured and an unknown kind
    // throws there, so the code below deals with Client.db alone, the only store `create` applies
    // to.
    if (!settings.IsSqlite()) return OpenConfiguredStore(args);
    const std::string path = args.dataDirectory + "Client.db";
    if (!create && !Exists(path)) throw std::runtime_error("找不到记录库 " + path);
    return std::make_unique<SqliteRecordStore>(path, false);
}

}  // namespace admintool

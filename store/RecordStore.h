#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/IniSettings.h"
#include "store/ApiAccess.h"
#include "store/CardNumbers.h"
#include "store/CardRecords.h"
#include "store/ConsoleQueries.h"
#include "store/RoomTable.h"
#include "store/StoreAdministration.h"
#include "store/StoreRows.h"

// The whole record store of one kind (SQLite or PostgreSQL), for its owner: the record manager,
// the web console and the administration tool open one and hand each part to the code that uses
// it. Calls may come from several threads; each implementation serialises them itself.
class RecordStore : public CardNumbers,
                    public CardRecords,
                    public RoomTable,
                    public StoreAdministration,
                    public ConsoleQueries,
                    public ApiAccess {};

// [Database] of Option.ini. Keys and defaults are in the table of RecordStore.cpp.
struct StoreSettings {
    // The defaults: Client.db in the data directory, no card trail.
    StoreSettings();

    std::string Kind;      // "sqlite" or "postgresql", compared without case
    std::string Conninfo;  // a libpq connection string; the password comes from libpq's own means
    bool CardTrail;        // SQLite only: keep T_CardEvent too (a PostgreSQL store always does)
    // PostgreSQL only: the longest any database step may take, connecting included (at least 1).
    int32_t StatementTimeoutSeconds;
    // Rows waiting in the spool longer than this make the desk unhealthy (/health 503).
    int32_t SpoolAlarmSeconds;
    // PostgreSQL only: how far the card counters move on when a desk first meets a server the
    // database has not seen (a promoted standby that may lack the newest numbers).
    int32_t FailoverGap;
    // PostgreSQL only: the desk reaches the database through a transaction-mode pooler.
    bool TransactionPooling;
    // Not a setting: how the desk names itself to the database ("vorpade@host:port").
    std::string ApplicationName = "vorpade";

    bool IsPostgres() const;
    // An empty kind is SQLite's too.
    bool IsSqlite() const;
};

StoreSettings LoadStoreSettings(const std::string& iniFile);
// The [Database] settings table, for the settings reference and the check.
std::vector<platform::SettingInfo> StoreSettingTable();

// Why the store the settings name cannot be used, found without changing anything: Client.db
// must be a database (or, missing, be creatable in `dataDirectory`); a PostgreSQL database must
// answer within StatementTimeoutSeconds and hold this program's schema. Empty when it can be
// used.
std::optional<std::string> ProbeRecordStore(const StoreSettings& settings, const std::string& dataDirectory);

// The files a libpq connection string names (sslcert, sslkey, sslrootcert, sslcrl, passfile):
// parameter and path. Throws StoreError when libpq cannot read the string.
std::vector<std::pair<std::string, std::string>> ConninfoFiles(const std::string& conninfo);

// Opens the store the settings name: Client.db in `dataDirectory` (with its trailing "/") or the
// PostgreSQL database. Throws StoreError when the kind is unknown or the store cannot be opened
// (a PostgreSQL store that cannot be reached is opened all the same and connects on first use).
std::unique_ptr<RecordStore> OpenRecordStore(const StoreSettings& settings, const std::string& dataDirectory);

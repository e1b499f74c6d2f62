/*
 * Turns the [Database] section into a StoreSettings and, from that, into a working store. One
 * table drives the defaults, the reading and the description of the settings; LoadStoreSettings
 * lays the file's values over the defaults. ProbeRecordStore and OpenRecordStore then make the
 * same choice between PostgreSQL and SQLite, the first returning a reason as text where the second
 * throws. Both take their PostgreSQL options from PostgresOptionsOf and build the same Client.db
 * path, so they must be changed together.
 */
#include "store/RecordStore.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/Errors.h"
#include "platform/IniFile.h"
#include "platform/IniSettings.h"
#include "platform/Text.h"
#include "store/PostgresRecordStore.h"
#include "store/SqliteRecordStore.h"

namespace {

constexpr const char* kDatabase = "Database";

// The [Database] settings; vorpade only reads them, the person who sets up the desk writes them.
constexpr platform::IniSetting<StoreSettings> kStoreSettings[] = {
    {kDatabase, "Kind", &StoreSettings::Kind, "sqlite"},
    {kDatabase, "Conninfo", &StoreSettings::Conninfo, ""},
    {kDatabase, "CardTrail", &StoreSettings::CardTrail, false},
    platform::IniSetting<StoreSettings>(kDatabase, "StatementTimeoutSeconds",
                                        &StoreSettings::StatementTimeoutSeconds, 5)
        .Within(1, 3600),
    platform::IniSetting<StoreSettings>(kDatabase, "SpoolAlarmSeconds", &StoreSettings::SpoolAlarmSeconds,
                                        300)
        .Within(1, 604800),
    platform::IniSetting<StoreSettings>(kDatabase, "FailoverGap", &StoreSettings::FailoverGap, 1000)
        .Within(0, 1000000),
    {kDatabase, "TransactionPooling", &StoreSettings::TransactionPooling, false},
};

}  // namespace

// Lower limits are applied here as well because a StoreSettings can be filled without
// LoadStoreSettings: a timeout of 0 becomes 1 second and a gap of -5 becomes 0.
PostgresOptions PostgresOptionsOf(const StoreSettings& settings) {
    PostgresOptions options;
    options.timeLimit = std::chrono::seconds(std::max(1, settings.StatementTimeoutSeconds));
    options.applicationName = settings.ApplicationName;
    options.transactionPooling = settings.TransactionPooling;
    options.failoverGap = std::max(0, settings.FailoverGap);
    return options;
}

bool StoreSettings::IsPostgres() const {
    return platform::EqualsIgnoringCase(Kind, "postgresql");
}

// A kind such as "mysql" fails both this test and IsPostgres, which is how the probe and the
// opener recognise an unknown one.
bool StoreSettings::IsSqlite() const {
    return Kind.empty() || platform::EqualsIgnoringCase(Kind, "sqlite");
}

// The numeric and bool fields have no initialisers of their own, so one without a row in
// kStoreSettings would stay indeterminate. ApplicationName is outside the table and keeps its
// initialiser.
StoreSettings::StoreSettings() {
    for (const auto& setting : kStoreSettings) setting.ApplyDefault(*this);
}

std::vector<platform::SettingInfo> StoreSettingTable() {
    return platform::Describe(kStoreSettings);
}

StoreSettings LoadStoreSettings(const std::string& iniFile) {
    const platform::IniFile ini(iniFile);
    StoreSettings settings;
    for (const auto& setting : kStoreSettings) setting.Read(ini, settings);
    settings.StatementTimeoutSeconds = std::max(1, settings.StatementTimeoutSeconds);
    return settings;
}

std::optional<std::string> ProbeRecordStore(const StoreSettings& settings, const std::string& dataDirectory) {
    try {
        if (settings.IsPostgres()) {
            PostgresRecordStore store(settings.Conninfo, PostgresOptionsOf(settings));
            // Constructing the store does not reach the server, so the probe connects explicitly.
            store.Connect();
            return std::nullopt;
        }
        if (!settings.IsSqlite()) return "未知的数据库类型: " + settings.Kind;
        const std::string file = dataDirectory + "Client.db";
        // A missing file is settled here, before a store is constructed on it: only an existing
        // directory that cannot be written or entered is a reason to refuse.
        if (::access(file.c_str(), F_OK) != 0) {
            // Made at start-up, with the data directory when that is missing too.
            if (::access(dataDirectory.c_str(), F_OK) == 0 &&
                ::access(dataDirectory.c_str(), W_OK | X_OK) != 0)
                return file + " 不存在，也无法在数据目录中创建: " + std::strerror(errno);
            return std::nullopt;
        }
        SqliteRecordStore store(file, settings.CardTrail, true);
        if (::access(file.c_str(), W_OK) != 0) return file + " 不可写: " + std::strerror(errno);
        return std::nullopt;
    } catch (const StoreError& e) {
        return e.what();
    }
}

std::vector<std::pair<std::string, std::string>> ConninfoFiles(const std::string& conninfo) {
    char* error = nullptr;
    std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> options(
        PQconninfoParse(conninfo.c_str(), &error), &PQconninfoFree);
    if (!options) {
        // Copied before PQfreemem releases libpq's buffer; error can be null when libpq ran out of
        // memory, hence the fallback text.
        std::string text = error != nullptr ? platform::Trim(error) : "连接串无法识别";
        PQfreemem(error);
        throw StoreError(WithoutPassword(text, conninfo));
    }
    std::vector<std::pair<std::string, std::string>> files;
    // The array lists every parameter libpq knows and ends at a null keyword; those the string
    // leaves out have no value. "host=db sslkey=/k.pem" therefore yields just ("sslkey",
    // "/k.pem").
    for (const PQconninfoOption* option = options.get(); option->keyword != nullptr; ++option) {
        const std::string keyword = option->keyword;
        if (option->val == nullptr || *option->val == '\0') continue;
        if (keyword == "sslcert" || keyword == "sslkey" || keyword == "sslrootcert" || keyword == "sslcrl" ||
            keyword == "passfile")
            files.emplace_back(keyword, option->val);
    }
    return files;
}

std::unique_ptr<RecordStore> OpenRecordStore(const StoreSettings& settings,
                                             const std::string& dataDirectory) {
    if (settings.IsPostgres())
        return std::make_unique<PostgresRecordStore>(settings.Conninfo, PostgresOptionsOf(settings));
    if (!settings.IsSqlite()) throw StoreError("未知的数据库类型: " + settings.Kind);
    return std::make_unique<SqliteRecordStore>(dataDirectory + "Client.db", settings.CardTrail);
}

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
    {kDatabase, "StatementTimeoutSeconds", &StoreSettings::StatementTimeoutSeconds, 5},
};

}  // namespace

PostgresOptions PostgresOptionsOf(const StoreSettings& settings) {
    PostgresOptions options;
    options.timeLimit = std::chrono::seconds(std::max(1, settings.StatementTimeoutSeconds));
    options.applicationName = settings.ApplicationName;
    return options;
}

std::vector<IssueCardRecord> RecordStore::IssueCardRecords(const RowFilter& filter) {
    std::vector<IssueCardRecord> rows;
    ForEachIssueCardRecord(filter, [&rows](const IssueCardRecord& row) { rows.push_back(row); });
    return rows;
}

std::vector<CardEvent> RecordStore::TrailPage(const TrailFilter&, int64_t, int) {
    throw StoreError("记录库不保存卡操作记录");
}

std::vector<IssueCardRecord> RecordStore::IssueRecordPage(const TrailFilter&, int64_t, int) {
    throw StoreError("记录库不支持查询发卡记录");
}

std::vector<std::pair<platform::DateTime, int64_t>> RecordStore::IssuedPerHour(platform::DateTime) {
    throw StoreError("记录库不保存卡操作记录");
}

std::vector<std::pair<std::string, int64_t>> RecordStore::FailuresByReason(platform::DateTime, int) {
    throw StoreError("记录库不保存卡操作记录");
}

std::vector<OperationCount> RecordStore::OperationCounts(platform::DateTime) {
    throw StoreError("记录库不保存卡操作记录");
}

std::vector<PmsRoom> RecordStore::SearchPmsRooms(const std::string&, int64_t, int) {
    throw StoreError("记录库不支持查询房间表");
}

int RecordStore::SchemaVersion() {
    return 0;
}

void RecordStore::Beat(const DeskBeat&) {}

std::vector<DeskBeat> RecordStore::Desks() {
    return {};
}

std::vector<CardEvent> RecordStore::CardEvents(const RowFilter& filter) {
    std::vector<CardEvent> rows;
    ForEachCardEvent(filter, [&rows](const CardEvent& row) { rows.push_back(row); });
    return rows;
}

namespace {

std::size_t Characters(const std::string& text) {
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size(); at += platform::NextUtf8Character(text, at).length) ++count;
    return count;
}

bool PlainText(const std::string& text) {
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || c == '|') return false;
    }
    return true;
}

}  // namespace

std::string PmsRoomProblem(const PmsRoom& room) {
    if (room.PmsRoomNo.empty() || Characters(room.PmsRoomNo) > 8 || !PlainText(room.PmsRoomNo))
        return "PMS 房号应为 1 到 8 个字符: " + room.PmsRoomNo;
    for (const auto* part : {&room.BuildingCode, &room.FloorCode}) {
        if (Characters(*part) > 8 || !PlainText(*part))
            return std::string(part == &room.BuildingCode ? "楼号" : "楼层") + "应为至多 8 个字符: " + *part;
    }
    bool digits = room.RoomNo.size() == 6;
    for (char c : room.RoomNo) digits = digits && c >= '0' && c <= '9';
    if (!digits) return "锁号应为 6 位数字: " + room.RoomNo;
    return "";
}

bool StoreSettings::IsPostgres() const {
    return platform::EqualsIgnoringCase(Kind, "postgresql");
}

bool StoreSettings::IsSqlite() const {
    return Kind.empty() || platform::EqualsIgnoringCase(Kind, "sqlite");
}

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
            store.Connect();
            return std::nullopt;
        }
        if (!settings.IsSqlite()) return "未知的数据库类型: " + settings.Kind;
        const std::string file = dataDirectory + "Client.db";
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
        std::string text = error != nullptr ? platform::Trim(error) : "连接串无法识别";
        PQfreemem(error);
        throw StoreError(WithoutPassword(text, conninfo));
    }
    std::vector<std::pair<std::string, std::string>> files;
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

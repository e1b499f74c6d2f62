#include "store/SqliteRecordStore.h"

#include <cstdint>
#include <iterator>

#include "store/SqliteRows.h"
#include "store/Transaction.h"

using namespace sqlite_sql;

namespace {

const char* const kCreateTables =
    "create table if not exists T_Room(RoomNo TEXT, LastCheckInTime TEXT);"
    "create index if not exists IX_Room_RoomNo on T_Room(RoomNo);"
    "create table if not exists T_IssueCardRecord(RegisterId TEXT, CardNo TEXT, RoomNo TEXT, CardType "
    "INTEGER,"
    " LastCheckInTime TEXT, CheckInTime TEXT, CheckOutTime TEXT, IsCopy INTEGER, GuestName TEXT,"
    " OpratingTime TEXT);";

// Schema changes beyond the original two tables, in order; entry i brings version i+1.
const char* const kSchemaSteps[] = {
    "create table if not exists T_CardEvent(EventTime TEXT, Peer TEXT, UserName TEXT, Operation TEXT,"
    " EncoderId TEXT, ResultCode TEXT, Reason TEXT, CardNo INTEGER, RoomKey TEXT, RegisterId TEXT);"
    "create index if not exists IX_CardEvent_EventTime on T_CardEvent(EventTime);",
    // 2: why an operation failed as a stable code beside its text, the hotel flag an issued card
    // carries, and whether an issue record's card was written.
    "alter table T_CardEvent add column HotelFlag INTEGER;"
    "alter table T_CardEvent add column ReasonCode TEXT;"
    "alter table T_IssueCardRecord add column CardWritten INTEGER;",
};

}  // namespace

SqliteRecordStore::SqliteRecordStore(const std::string& databaseFile, bool cardTrail, bool readOnly)
    : db_(databaseFile, readOnly), cardTrail_(cardTrail) {
    if (readOnly) {
        // Reads the file header: a file that is no database fails here.
        db_.Exec("select count(*) from sqlite_master;");
        cardTrail_ = db_.HasTable("T_CardEvent");
        CountColumns();
    } else {
        // WAL with a full sync on every commit: a written row survives a crash of the process.
        // The pragmas also read the file header, so a file that is no database fails here.
        db_.Exec("pragma journal_mode=WAL; pragma synchronous=FULL;");
        db_.Exec(kCreateTables);
        if (cardTrail_) MigrateSchema();
        CountColumns();
    }
}

void SqliteRecordStore::CountColumns() {
    if (db_.HasColumn("T_IssueCardRecord", ColumnName(RecordColumn::CardWritten)))
        recordColumns_ = std::size(kRecordColumns);
    if (cardTrail_ && db_.HasColumn("T_CardEvent", ColumnName(EventColumn::ReasonCode)))
        eventColumns_ = std::size(kEventColumns);
}

SqliteRecordStore::~SqliteRecordStore() = default;

void SqliteRecordStore::MigrateSchema() {
    Transaction transaction(db_);
    db_.Exec("create table if not exists T_SchemaVersion(Version INTEGER NOT NULL);");
    int64_t version = 0;
    {
        SqliteStatement current(db_, "select max(Version) from T_SchemaVersion");
        if (current.Step()) version = current.Int(0).value_or(0);
    }
    const auto steps = static_cast<int64_t>(std::size(kSchemaSteps));
    for (; version < steps; ++version) db_.Exec(kSchemaSteps[version]);
    db_.Exec("delete from T_SchemaVersion;");
    SqliteStatement insert(db_, "insert into T_SchemaVersion(Version) values(:Version)");
    insert.Bind(":Version", version);
    insert.Step();
    transaction.Commit();
}

PruneCount SqliteRecordStore::Prune(platform::DateTime before) {
    PruneCount count;
    const std::string time = platform::FormatDateTime(before);
    // In batches, so other writers (a running desk) wait for one short transaction at a time.
    const auto prune = [&](const char* sql) {
        int64_t total = 0;
        for (;;) {
            SqliteStatement statement(db_, sql);
            statement.Bind(":Before", time);
            statement.Step();
            const int changed = db_.Changes();
            total += changed;
            if (changed == 0) return total;
        }
    };
    count.records = prune(
        "delete from T_IssueCardRecord where rowid in (select rowid from T_IssueCardRecord"
        " where OpratingTime < :Before limit 5000)");
    if (db_.HasTable("T_CardEvent")) {
        count.events = prune(
            "delete from T_CardEvent where rowid in (select rowid from T_CardEvent where EventTime < :Before"
            " limit 5000)");
    }
    return count;
}

int64_t SqliteRecordStore::TakeCardNo(int32_t, int64_t) {
    throw StoreError("记录库不保存卡号计数");
}

std::vector<std::string> SqliteRecordStore::CheckIntegrity() {
    SqliteStatement statement(db_, "pragma integrity_check");
    std::vector<std::string> lines;
    while (statement.Step()) lines.push_back(statement.TextOrEmpty(0));
    return lines;
}

std::vector<std::pair<std::string, std::optional<platform::DateTime>>> SqliteRecordStore::Rooms() {
    SqliteStatement statement(db_, SelectRooms() + " order by rowid");
    std::vector<std::pair<std::string, std::optional<platform::DateTime>>> rows;
    while (statement.Step()) rows.emplace_back(statement.TextOrEmpty(0), statement.Time(1));
    return rows;
}

int SqliteRecordStore::SchemaVersion() {
    if (!db_.HasTable("T_SchemaVersion")) return 0;
    SqliteStatement version(db_, "select max(Version) from T_SchemaVersion");
    return version.Step() ? static_cast<int>(version.Int(0).value_or(0)) : 0;
}

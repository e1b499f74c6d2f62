#include "store/SqliteRecordStore.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>

namespace {

constexpr int kBusyTimeoutMs = 5000;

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
};

// One prepared statement, finalised at the end of the scope. Values are bound by name only.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db_, sql, -1, &stmt_, nullptr) != SQLITE_OK) Fail();
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    void Bind(const char* name, const std::string& value) {
        Check(sqlite3_bind_text(stmt_, Index(name), value.data(), static_cast<int>(value.size()),
                                SQLITE_TRANSIENT));
    }
    void Bind(const char* name, int64_t value) { Check(sqlite3_bind_int64(stmt_, Index(name), value)); }
    void Bind(const char* name, platform::DateTime value) { Bind(name, platform::FormatDateTime(value)); }
    void Bind(const char* name, const std::optional<platform::DateTime>& value) {
        if (value) {
            Bind(name, *value);
        } else {
            Check(sqlite3_bind_null(stmt_, Index(name)));
        }
    }
    void Bind(const char* name, const std::optional<int64_t>& value) {
        if (value) {
            Bind(name, *value);
        } else {
            Check(sqlite3_bind_null(stmt_, Index(name)));
        }
    }

    // Ready to run again with new values.
    void Reset() { sqlite3_reset(stmt_); }
    // Runs one step: true when a row is there to read.
    bool Step() {
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc != SQLITE_DONE) Fail();
        return false;
    }
    // Column `i` of the current row as text; nullopt for NULL.
    std::optional<std::string> Text(int i) const {
        const unsigned char* text = sqlite3_column_text(stmt_, i);
        if (text == nullptr) return std::nullopt;
        return std::string(reinterpret_cast<const char*>(text),
                           static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
    }
    std::string TextOrEmpty(int i) const { return Text(i).value_or(std::string()); }
    std::optional<int64_t> Int(int i) const {
        if (sqlite3_column_type(stmt_, i) == SQLITE_NULL) return std::nullopt;
        return sqlite3_column_int64(stmt_, i);
    }
    // A stored date-time; an empty or unreadable text gives no time. An unreadable non-empty
    // text is added to `unreadable` as "column: text", when given.
    std::optional<platform::DateTime> Time(int i, std::vector<std::string>* unreadable = nullptr) const {
        const std::optional<std::string> text = Text(i);
        if (!text) return std::nullopt;
        std::optional<platform::DateTime> time = platform::ParseDateTime(*text);
        if (!time && !text->empty() && unreadable != nullptr)
            unreadable->push_back(std::string(sqlite3_column_name(stmt_, i)) + ": " + *text);
        return time;
    }

private:
    int Index(const char* name) {
        const int index = sqlite3_bind_parameter_index(stmt_, name);
        if (index == 0) throw StoreError(std::string("no such parameter: ") + name);
        return index;
    }
    void Check(int rc) {
        if (rc != SQLITE_OK) Fail();
    }
    [[noreturn]] void Fail() { throw StoreError(sqlite3_errmsg(db_)); }

    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

void Exec(sqlite3* db, const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        const std::string text = message != nullptr ? message : sqlite3_errmsg(db);
        sqlite3_free(message);
        throw StoreError(text);
    }
}

// The filter as a where clause over a time and a room column; its values are bound later.
std::string WhereClause(const RowFilter& filter, const char* timeColumn, const char* roomColumn) {
    std::string where = " where 1=1";
    if (filter.Since) where += std::string(" and ") + timeColumn + ">=:Since";
    // The whole room key (building, floor, lock number), or the lock number alone.
    if (!filter.Room.empty())
        where += std::string(" and (") + roomColumn + "=:Room or substr(" + roomColumn + ", 4)=:Room)";
    return where;
}

void BindFilter(Statement& statement, const RowFilter& filter) {
    if (filter.Since) statement.Bind(":Since", *filter.Since);
    if (!filter.Room.empty()) statement.Bind(":Room", filter.Room);
}

}  // namespace

namespace {

// The named parameters of an issue record's and a trail row's columns.
const char* const kSelectRecord =
    "select RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, CheckInTime, CheckOutTime, IsCopy,"
    " GuestName, OpratingTime from T_IssueCardRecord";

// The current row of a statement that selects kSelectRecord's columns.
IssueCardRecord ReadRecord(const Statement& statement) {
    IssueCardRecord r;
    r.RegisterId = statement.TextOrEmpty(0);
    r.CardNo = statement.TextOrEmpty(1);
    r.RoomNo = statement.TextOrEmpty(2);
    r.CardType = static_cast<int>(statement.Int(3).value_or(0));
    r.LastCheckInTime = statement.Time(4, &r.UnreadableTimes);
    r.CheckInTime = statement.Time(5, &r.UnreadableTimes);
    r.CheckOutTime = statement.Time(6, &r.UnreadableTimes);
    r.IsCopy = statement.Int(7).value_or(0) != 0;
    r.GuestName = statement.TextOrEmpty(8);
    r.OpratingTime = statement.Time(9, &r.UnreadableTimes);
    return r;
}

void BindRecord(Statement& statement, const IssueCardRecord& r) {
    statement.Bind(":RegisterId", r.RegisterId);
    statement.Bind(":CardNo", r.CardNo);
    statement.Bind(":RoomNo", r.RoomNo);
    statement.Bind(":CardType", int64_t{r.CardType});
    statement.Bind(":LastCheckInTime", r.LastCheckInTime);
    statement.Bind(":CheckInTime", r.CheckInTime);
    statement.Bind(":CheckOutTime", r.CheckOutTime);
    statement.Bind(":IsCopy", int64_t{r.IsCopy ? 1 : 0});
    statement.Bind(":GuestName", r.GuestName);
    statement.Bind(":OpratingTime", r.OpratingTime);
}

void BindEvent(Statement& statement, const CardEvent& e) {
    statement.Bind(":EventTime", e.EventTime);
    statement.Bind(":Peer", e.Peer);
    statement.Bind(":UserName", e.UserName);
    statement.Bind(":Operation", e.Operation);
    statement.Bind(":EncoderId", e.EncoderId);
    statement.Bind(":ResultCode", e.ResultCode);
    statement.Bind(":Reason", e.Reason);
    statement.Bind(":CardNo", e.CardNo);
    statement.Bind(":RoomKey", e.RoomKey);
    statement.Bind(":RegisterId", e.RegisterId);
}

// The current row of a statement that selects kSelectEvent's columns.
CardEvent ReadEvent(const Statement& statement) {
    CardEvent e;
    std::vector<std::string> unreadable;
    e.EventTime = statement.Time(0, &unreadable).value_or(platform::DateTime{});
    if (!unreadable.empty()) e.UnreadableTime = statement.TextOrEmpty(0);
    e.Peer = statement.TextOrEmpty(1);
    e.UserName = statement.TextOrEmpty(2);
    e.Operation = statement.TextOrEmpty(3);
    e.EncoderId = statement.TextOrEmpty(4);
    e.ResultCode = statement.TextOrEmpty(5);
    e.Reason = statement.TextOrEmpty(6);
    e.CardNo = statement.Int(7);
    e.RoomKey = statement.TextOrEmpty(8);
    e.RegisterId = statement.TextOrEmpty(9);
    return e;
}

const char* const kSelectEvent =
    "select EventTime, Peer, UserName, Operation, EncoderId, ResultCode, Reason, CardNo, RoomKey, RegisterId"
    " from T_CardEvent";

// A successful operation: the XML reply's code or the key-card link's answer.
constexpr const char* kSucceeded = "ResultCode in ('200', 'OK')";

// The console's filter over a time and a room column; trail rows also by operation and outcome.
std::string ConsoleWhere(const TrailFilter& filter, const char* timeColumn, const char* roomColumn,
                         bool trail) {
    std::string where = " where 1=1";
    if (!filter.Room.empty())
        where += std::string(" and (") + roomColumn + "=:Room or substr(" + roomColumn + ", 4)=:Room)";
    if (filter.From) where += std::string(" and ") + timeColumn + ">=:From";
    if (filter.Until) where += std::string(" and ") + timeColumn + "<:Until";
    if (!trail) return where;
    if (!filter.Operation.empty()) where += " and Operation=:Operation";
    if (filter.Result == TrailFilter::Outcome::Succeeded) where += std::string(" and ") + kSucceeded;
    if (filter.Result == TrailFilter::Outcome::Failed)
        where += std::string(" and not coalesce(") + kSucceeded + ", 0)";
    return where;
}

void BindConsoleFilter(Statement& statement, const TrailFilter& filter, bool trail, int64_t offset,
                       int limit) {
    if (!filter.Room.empty()) statement.Bind(":Room", filter.Room);
    if (filter.From) statement.Bind(":From", *filter.From);
    if (filter.Until) statement.Bind(":Until", *filter.Until);
    if (trail && !filter.Operation.empty()) statement.Bind(":Operation", filter.Operation);
    statement.Bind(":Offset", std::max<int64_t>(offset, 0));
    statement.Bind(":Limit", int64_t{std::clamp(limit, 0, RecordStore::kMaxPage)});
}

}  // namespace

SqliteRecordStore::SqliteRecordStore(const std::string& databaseFile, bool cardTrail, bool readOnly)
    : cardTrail_(cardTrail) {
    const int flags = (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) |
                      SQLITE_OPEN_FULLMUTEX;
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(databaseFile.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        const std::string text = db != nullptr ? std::string(sqlite3_errmsg(db)) + ": " + databaseFile
                                               : std::string(sqlite3_errstr(rc));
        sqlite3_close_v2(db);
        throw StoreError(text);
    }
    db_ = db;
    try {
        sqlite3_busy_timeout(db_, kBusyTimeoutMs);
        if (readOnly) {
            // Reads the file header: a file that is no database fails here.
            Exec(db_, "select count(*) from sqlite_master;");
            Statement trail(db_, "select 1 from sqlite_master where type='table' and name='T_CardEvent'");
            cardTrail_ = trail.Step();
        } else {
            // WAL with a full sync on every commit: a written row survives a crash of the process.
            // The pragmas also read the file header, so a file that is no database fails here.
            Exec(db_, "pragma journal_mode=WAL; pragma synchronous=FULL;");
            Exec(db_, kCreateTables);
            if (cardTrail_) MigrateSchema();
        }
    } catch (...) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw;
    }
}

SqliteRecordStore::~SqliteRecordStore() {
    sqlite3_close_v2(db_);
}

void SqliteRecordStore::MigrateSchema() {
    Exec(db_, "begin immediate;");
    try {
        Exec(db_, "create table if not exists T_SchemaVersion(Version INTEGER NOT NULL);");
        int64_t version = 0;
        {
            Statement current(db_, "select max(Version) from T_SchemaVersion");
            if (current.Step()) version = current.Int(0).value_or(0);
        }
        const auto steps = static_cast<int64_t>(std::size(kSchemaSteps));
        for (; version < steps; ++version) Exec(db_, kSchemaSteps[version]);
        Exec(db_, "delete from T_SchemaVersion;");
        Statement insert(db_, "insert into T_SchemaVersion(Version) values(:Version)");
        insert.Bind(":Version", version);
        insert.Step();
        Exec(db_, "commit;");
    } catch (...) {
        sqlite3_exec(db_, "rollback;", nullptr, nullptr, nullptr);
        throw;
    }
}

std::optional<platform::DateTime> SqliteRecordStore::GetLastCheckInTime(const std::string& roomNo) {
    Statement statement(db_, "select LastCheckInTime from T_Room where RoomNo=:RoomNo");
    statement.Bind(":RoomNo", roomNo);
    if (!statement.Step()) return std::nullopt;
    const std::optional<std::string> text = statement.Text(0);
    if (!text || text->empty()) return std::nullopt;
    return platform::StrToDateTime(*text);
}

bool SqliteRecordStore::UpdateLastCheckInTime(const std::string& roomNo, platform::DateTime time) {
    Statement statement(db_, "update T_Room set LastCheckInTime=:LastCheckInTime where RoomNo=:RoomNo");
    statement.Bind(":LastCheckInTime", time);
    statement.Bind(":RoomNo", roomNo);
    statement.Step();
    return sqlite3_changes(db_) != 0;
}

void SqliteRecordStore::AddRoom(const std::string& roomNo, platform::DateTime time) {
    Statement statement(db_, "insert into T_Room(RoomNo, LastCheckInTime) Values(:RoomNo, :LastCheckInTime)");
    statement.Bind(":RoomNo", roomNo);
    statement.Bind(":LastCheckInTime", time);
    statement.Step();
}

void SqliteRecordStore::AddIssueCardRecord(const IssueCardRecord& r) {
    Statement statement(db_,
                        "insert into T_IssueCardRecord(RegisterId, CardNo, RoomNo, CardType, LastCheckInTime,"
                        " CheckInTime, CheckOutTime, IsCopy, GuestName, OpratingTime)\r\n"
                        " Values(:RegisterId, :CardNo, :RoomNo, :CardType, :LastCheckInTime, :CheckInTime,"
                        " :CheckOutTime, :IsCopy, :GuestName, :OpratingTime)");
    BindRecord(statement, r);
    statement.Step();
}

bool SqliteRecordStore::AddIssueCardRecordOnce(const IssueCardRecord& r, const std::string&) {
    Statement statement(
        db_,
        "insert into T_IssueCardRecord(RegisterId, CardNo, RoomNo, CardType, LastCheckInTime,"
        " CheckInTime, CheckOutTime, IsCopy, GuestName, OpratingTime)"
        " select :RegisterId, :CardNo, :RoomNo, :CardType, :LastCheckInTime, :CheckInTime,"
        " :CheckOutTime, :IsCopy, :GuestName, :OpratingTime where not exists (select 1 from"
        " T_IssueCardRecord where RegisterId is :RegisterId and CardNo is :CardNo and RoomNo is"
        " :RoomNo and CardType is :CardType and LastCheckInTime is :LastCheckInTime and"
        " CheckInTime is :CheckInTime and CheckOutTime is :CheckOutTime and IsCopy is :IsCopy"
        " and GuestName is :GuestName and OpratingTime is :OpratingTime)");
    BindRecord(statement, r);
    statement.Step();
    return sqlite3_changes(db_) != 0;
}

bool SqliteRecordStore::AddCardEventOnce(const CardEvent& e, const std::string&) {
    if (!cardTrail_) throw StoreError("记录库不保存卡操作记录");
    Statement statement(
        db_,
        "insert into T_CardEvent(EventTime, Peer, UserName, Operation, EncoderId, ResultCode, Reason,"
        " CardNo, RoomKey, RegisterId) select :EventTime, :Peer, :UserName, :Operation, :EncoderId,"
        " :ResultCode, :Reason, :CardNo, :RoomKey, :RegisterId where not exists (select 1 from T_CardEvent"
        " where EventTime is :EventTime and Peer is :Peer and UserName is :UserName and Operation is"
        " :Operation and EncoderId is :EncoderId and ResultCode is :ResultCode and Reason is :Reason and"
        " CardNo is :CardNo and RoomKey is :RoomKey and RegisterId is :RegisterId)");
    BindEvent(statement, e);
    statement.Step();
    return sqlite3_changes(db_) != 0;
}

void SqliteRecordStore::AddCardEvent(const CardEvent& e) {
    if (!cardTrail_) throw StoreError("记录库不保存卡操作记录");
    Statement statement(
        db_,
        "insert into T_CardEvent(EventTime, Peer, UserName, Operation, EncoderId, ResultCode, Reason,"
        " CardNo, RoomKey, RegisterId) values(:EventTime, :Peer, :UserName, :Operation, :EncoderId,"
        " :ResultCode, :Reason, :CardNo, :RoomKey, :RegisterId)");
    BindEvent(statement, e);
    statement.Step();
}

PruneCount SqliteRecordStore::Prune(platform::DateTime before) {
    PruneCount count;
    const std::string time = platform::FormatDateTime(before);
    // In batches, so other writers (a running desk) wait for one short transaction at a time.
    const auto prune = [&](const char* sql) {
        int64_t total = 0;
        for (;;) {
            Statement statement(db_, sql);
            statement.Bind(":Before", time);
            statement.Step();
            const int changed = sqlite3_changes(db_);
            total += changed;
            if (changed == 0) return total;
        }
    };
    count.records = prune(
        "delete from T_IssueCardRecord where rowid in (select rowid from T_IssueCardRecord"
        " where OpratingTime < :Before limit 5000)");
    Statement trail(db_, "select 1 from sqlite_master where type='table' and name='T_CardEvent'");
    if (trail.Step()) {
        count.events = prune(
            "delete from T_CardEvent where rowid in (select rowid from T_CardEvent where EventTime < :Before"
            " limit 5000)");
    }
    return count;
}

int64_t SqliteRecordStore::TakeCardNo(int32_t, int64_t) {
    throw StoreError("记录库不保存卡号计数");
}

void SqliteRecordStore::ForEachIssueCardRecord(const RowFilter& filter, const RecordSink& sink) {
    const std::string sql = std::string(kSelectRecord) + WhereClause(filter, "OpratingTime", "RoomNo") +
                            " order by OpratingTime, rowid";
    Statement statement(db_, sql.c_str());
    BindFilter(statement, filter);
    while (statement.Step()) sink(ReadRecord(statement));
}

void SqliteRecordStore::ForEachCardEvent(const RowFilter& filter, const EventSink& sink) {
    if (!cardTrail_) return;
    const std::string sql = std::string(kSelectEvent) + WhereClause(filter, "EventTime", "RoomKey") +
                            " order by EventTime, rowid";
    Statement statement(db_, sql.c_str());
    BindFilter(statement, filter);
    while (statement.Step()) sink(ReadEvent(statement));
}

std::vector<std::string> SqliteRecordStore::CheckIntegrity() {
    Statement statement(db_, "pragma integrity_check");
    std::vector<std::string> lines;
    while (statement.Step()) lines.push_back(statement.TextOrEmpty(0));
    return lines;
}

std::vector<std::pair<std::string, std::optional<platform::DateTime>>> SqliteRecordStore::Rooms() {
    Statement statement(db_, "select RoomNo, LastCheckInTime from T_Room order by rowid");
    std::vector<std::pair<std::string, std::optional<platform::DateTime>>> rows;
    while (statement.Step()) rows.emplace_back(statement.TextOrEmpty(0), statement.Time(1));
    return rows;
}

bool SqliteRecordStore::HasRoomTable() {
    Statement statement(db_, "select 1 from sqlite_master where type='table' and name='T_PmsRoom'");
    return statement.Step();
}

void SqliteRecordStore::MakeRoomTable() {
    Exec(db_,
         "create table if not exists T_PmsRoom(PmsRoomNo TEXT primary key, BuildingCode TEXT not null,"
         " FloorCode TEXT not null, RoomNo TEXT not null);"
         "create index if not exists IX_PmsRoom_RoomNo on T_PmsRoom(RoomNo);");
}

std::vector<PmsRoom> SqliteRecordStore::SelectPmsRooms(const char* where, const std::string& key) {
    std::vector<PmsRoom> rooms;
    if (!HasRoomTable()) return rooms;
    const std::string sql =
        std::string("select PmsRoomNo, BuildingCode, FloorCode, RoomNo from T_PmsRoom") + where;
    Statement statement(db_, sql.c_str());
    if (!key.empty()) statement.Bind(":Key", key);
    while (statement.Step()) {
        rooms.push_back({statement.TextOrEmpty(0), statement.TextOrEmpty(1), statement.TextOrEmpty(2),
                         statement.TextOrEmpty(3)});
    }
    return rooms;
}

std::optional<PmsRoom> SqliteRecordStore::FindPmsRoom(const std::string& pmsRoomNo) {
    std::vector<PmsRoom> rooms = SelectPmsRooms(" where PmsRoomNo = :Key", pmsRoomNo);
    if (rooms.empty()) return std::nullopt;
    return rooms.front();
}

std::optional<PmsRoom> SqliteRecordStore::FindPmsRoomByLock(const std::string& lockNo) {
    std::vector<PmsRoom> rooms = SelectPmsRooms(" where RoomNo = :Key order by PmsRoomNo limit 1", lockNo);
    if (rooms.empty()) return std::nullopt;
    return rooms.front();
}

std::vector<PmsRoom> SqliteRecordStore::PmsRooms() {
    return SelectPmsRooms(" order by PmsRoomNo", "");
}

void SqliteRecordStore::ReplacePmsRooms(const std::vector<PmsRoom>& rooms) {
    Exec(db_, "begin immediate;");
    try {
        MakeRoomTable();
        Exec(db_, "delete from T_PmsRoom;");
        Statement insert(db_,
                         "insert into T_PmsRoom(PmsRoomNo, BuildingCode, FloorCode, RoomNo)"
                         " values(:PmsRoomNo, :BuildingCode, :FloorCode, :RoomNo)");
        for (const PmsRoom& room : rooms) {
            insert.Reset();
            insert.Bind(":PmsRoomNo", room.PmsRoomNo);
            insert.Bind(":BuildingCode", room.BuildingCode);
            insert.Bind(":FloorCode", room.FloorCode);
            insert.Bind(":RoomNo", room.RoomNo);
            insert.Step();
        }
        Exec(db_, "commit;");
    } catch (...) {
        sqlite3_exec(db_, "rollback;", nullptr, nullptr, nullptr);
        throw;
    }
}

void SqliteRecordStore::SetPmsRoom(const PmsRoom& room) {
    MakeRoomTable();
    Statement statement(db_,
                        "insert or replace into T_PmsRoom(PmsRoomNo, BuildingCode, FloorCode, RoomNo)"
                        " values(:PmsRoomNo, :BuildingCode, :FloorCode, :RoomNo)");
    statement.Bind(":PmsRoomNo", room.PmsRoomNo);
    statement.Bind(":BuildingCode", room.BuildingCode);
    statement.Bind(":FloorCode", room.FloorCode);
    statement.Bind(":RoomNo", room.RoomNo);
    statement.Step();
}

bool SqliteRecordStore::RemovePmsRoom(const std::string& pmsRoomNo) {
    if (!HasRoomTable()) return false;
    Statement statement(db_, "delete from T_PmsRoom where PmsRoomNo = :PmsRoomNo");
    statement.Bind(":PmsRoomNo", pmsRoomNo);
    statement.Step();
    return sqlite3_changes(db_) != 0;
}

std::optional<CardGuest> SqliteRecordStore::GuestOfCard(int64_t cardNo) {
    Statement statement(db_,
                        "select RegisterId, GuestName from T_IssueCardRecord where CardNo = :CardNo"
                        " order by OpratingTime desc, rowid desc limit 1");
    statement.Bind(":CardNo", std::to_string(cardNo));
    if (!statement.Step()) return std::nullopt;
    return CardGuest{statement.TextOrEmpty(0), statement.TextOrEmpty(1)};
}

std::vector<CardEvent> SqliteRecordStore::TrailPage(const TrailFilter& filter, int64_t offset, int limit) {
    std::vector<CardEvent> rows;
    if (!cardTrail_) return rows;
    const std::string sql = std::string(kSelectEvent) + ConsoleWhere(filter, "EventTime", "RoomKey", true) +
                            " order by EventTime desc, rowid desc limit :Limit offset :Offset";
    Statement statement(db_, sql.c_str());
    BindConsoleFilter(statement, filter, true, offset, limit);
    while (statement.Step()) rows.push_back(ReadEvent(statement));
    return rows;
}

std::vector<IssueCardRecord> SqliteRecordStore::IssueRecordPage(const TrailFilter& filter, int64_t offset,
                                                                int limit) {
    const std::string sql = std::string(kSelectRecord) +
                            ConsoleWhere(filter, "OpratingTime", "RoomNo", false) +
                            " order by OpratingTime desc, rowid desc limit :Limit offset :Offset";
    Statement statement(db_, sql.c_str());
    BindConsoleFilter(statement, filter, false, offset, limit);
    std::vector<IssueCardRecord> rows;
    while (statement.Step()) rows.push_back(ReadRecord(statement));
    return rows;
}

std::vector<std::pair<platform::DateTime, int64_t>> SqliteRecordStore::IssuedPerHour(
    platform::DateTime since) {
    std::vector<std::pair<platform::DateTime, int64_t>> hours;
    if (!cardTrail_) return hours;
    const std::string sql = std::string(
                                "select substr(EventTime, 1, 13), count(*) from T_CardEvent"
                                " where Operation = 'IssueCard' and EventTime >= :Since and ") +
                            kSucceeded + " group by 1 order by 1";
    Statement statement(db_, sql.c_str());
    statement.Bind(":Since", since);
    while (statement.Step()) {
        if (const auto hour = platform::ParseDateTime(statement.TextOrEmpty(0) + ":00:00"))
            hours.emplace_back(*hour, statement.Int(1).value_or(0));
    }
    return hours;
}

std::vector<std::pair<std::string, int64_t>> SqliteRecordStore::FailuresByReason(platform::DateTime since,
                                                                                 int limit) {
    std::vector<std::pair<std::string, int64_t>> reasons;
    if (!cardTrail_) return reasons;
    const std::string sql =
        std::string(
            "select coalesce(nullif(Reason, ''), '结果码 ' || coalesce(nullif(ResultCode, ''), '（无）')),"
            " count(*) from T_CardEvent where EventTime >= :Since and not coalesce(") +
        kSucceeded + ", 0) group by 1 order by 2 desc, 1 limit :Limit";
    Statement statement(db_, sql.c_str());
    statement.Bind(":Since", since);
    statement.Bind(":Limit", int64_t{std::clamp(limit, 0, kMaxPage)});
    while (statement.Step()) reasons.emplace_back(statement.TextOrEmpty(0), statement.Int(1).value_or(0));
    return reasons;
}

std::vector<OperationCount> SqliteRecordStore::OperationCounts(platform::DateTime since) {
    std::vector<OperationCount> counts;
    if (!cardTrail_) return counts;
    const std::string sql =
        std::string("select Operation, coalesce(") + kSucceeded +
        ", 0), count(*) from T_CardEvent where EventTime >= :Since group by 1, 2 order by 1, 2";
    Statement statement(db_, sql.c_str());
    statement.Bind(":Since", since);
    while (statement.Step())
        counts.push_back(
            {statement.TextOrEmpty(0), statement.Int(1).value_or(0) != 0, statement.Int(2).value_or(0)});
    return counts;
}

std::vector<PmsRoom> SqliteRecordStore::SearchPmsRooms(const std::string& text, int64_t offset, int limit) {
    std::vector<PmsRoom> rooms;
    if (!HasRoomTable()) return rooms;
    Statement statement(db_,
                        "select PmsRoomNo, BuildingCode, FloorCode, RoomNo from T_PmsRoom"
                        " where :Text = '' or instr(PmsRoomNo, :Text) > 0 or instr(RoomNo, :Text) > 0"
                        " order by PmsRoomNo limit :Limit offset :Offset");
    statement.Bind(":Text", text);
    statement.Bind(":Offset", std::max<int64_t>(offset, 0));
    statement.Bind(":Limit", int64_t{std::clamp(limit, 0, kMaxPage)});
    while (statement.Step()) {
        rooms.push_back({statement.TextOrEmpty(0), statement.TextOrEmpty(1), statement.TextOrEmpty(2),
                         statement.TextOrEmpty(3)});
    }
    return rooms;
}

int SqliteRecordStore::SchemaVersion() {
    Statement table(db_, "select 1 from sqlite_master where type='table' and name='T_SchemaVersion'");
    if (!table.Step()) return 0;
    Statement version(db_, "select max(Version) from T_SchemaVersion");
    return version.Step() ? static_cast<int>(version.Int(0).value_or(0)) : 0;
}

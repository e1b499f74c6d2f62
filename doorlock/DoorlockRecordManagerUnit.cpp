#include "doorlock/DoorlockRecordManagerUnit.h"

#include <sqlite3.h>

#include <stdexcept>

#include "platform/Errors.h"
#include "shell/LogFileUnit.h"

namespace {

// A database failure; what() is the engine's own message text, logged as it stands.
class StoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

constexpr int kBusyTimeoutMs = 5000;

const char* const kCreateTables =
    "create table if not exists T_Room(RoomNo TEXT, LastCheckInTime TEXT);"
    "create index if not exists IX_Room_RoomNo on T_Room(RoomNo);"
    "create table if not exists T_IssueCardRecord(RegisterId TEXT, CardNo TEXT, RoomNo TEXT, CardType "
    "INTEGER,"
    " LastCheckInTime TEXT, CheckInTime TEXT, CheckOutTime TEXT, IsCopy INTEGER, GuestName TEXT,"
    " OpratingTime TEXT);";

// One prepared statement, finalised at the end of the scope. Values are bound by name only.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) : db_(db) {
        if (db_ == nullptr) throw StoreError("记录库未打开");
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

    // Runs one step: true when a row is there to read.
    bool Step() {
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc != SQLITE_DONE) Fail();
        return false;
    }
    // Column 0 of the current row as text; nullopt for NULL.
    std::optional<std::string> Text0() const {
        const unsigned char* text = sqlite3_column_text(stmt_, 0);
        if (text == nullptr) return std::nullopt;
        return std::string(reinterpret_cast<const char*>(text),
                           static_cast<std::size_t>(sqlite3_column_bytes(stmt_, 0)));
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

// Every operation's frame: a failure of any kind becomes one log entry with its own text.
template <typename Body>
void Guarded(Body&& body) {
    try {
        body();
    } catch (const std::exception& e) {
        WriteLog(e.what());
    }
}

}  // namespace

TDoorlockRecordManager::TDoorlockRecordManager() = default;

TDoorlockRecordManager::~TDoorlockRecordManager() {
    if (Connection != nullptr) sqlite3_close_v2(Connection);
}

void TDoorlockRecordManager::Open(const std::string& databaseFile) {
    std::lock_guard lock(mutex_);
    DatabaseFile = databaseFile;
    if (Connection != nullptr) {
        sqlite3_close_v2(Connection);
        Connection = nullptr;
    }
    sqlite3* db = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    int rc = sqlite3_open_v2(DatabaseFile.c_str(), &db, flags, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_busy_timeout(db, kBusyTimeoutMs);
        // WAL with a full sync on every commit: a written row survives a crash of the process.
        // The pragmas also read the file header, so a file that is no database fails here.
        char* message = nullptr;
        rc =
            sqlite3_exec(db, "pragma journal_mode=WAL; pragma synchronous=FULL;", nullptr, nullptr, &message);
        if (rc == SQLITE_OK) rc = sqlite3_exec(db, kCreateTables, nullptr, nullptr, &message);
        if (rc != SQLITE_OK) {
            WriteLog(message != nullptr ? message : sqlite3_errmsg(db));
            sqlite3_free(message);
            sqlite3_close_v2(db);
            return;
        }
        Connection = db;
        return;
    }
    WriteLog(db != nullptr ? std::string(sqlite3_errmsg(db)) + ": " + DatabaseFile
                           : std::string(sqlite3_errstr(rc)));
    sqlite3_close_v2(db);
}

std::optional<platform::DateTime> TDoorlockRecordManager::GetLastCheckInTime(const std::string& roomNo) {
    std::lock_guard lock(mutex_);
    std::optional<platform::DateTime> result;
    Guarded([&] {
        Statement statement(Connection, "select LastCheckInTime from T_Room where RoomNo=:RoomNo");
        statement.Bind(":RoomNo", roomNo);
        if (!statement.Step()) return;
        const std::optional<std::string> text = statement.Text0();
        if (!text || text->empty()) return;
        result = platform::StrToDateTime(*text);
    });
    return result;
}

void TDoorlockRecordManager::UpdateLastCheckInTime(const std::string& roomNo, platform::DateTime time) {
    std::lock_guard lock(mutex_);
    bool changed = true;
    Guarded([&] {
        Statement statement(Connection,
                            "update T_Room set LastCheckInTime=:LastCheckInTime where RoomNo=:RoomNo");
        statement.Bind(":LastCheckInTime", time);
        statement.Bind(":RoomNo", roomNo);
        statement.Step();
        changed = sqlite3_changes(Connection) != 0;
    });
    if (!changed) AddRoom(roomNo, time);
}

void TDoorlockRecordManager::AddRoom(const std::string& roomNo, platform::DateTime time) {
    std::lock_guard lock(mutex_);
    Guarded([&] {
        Statement statement(Connection,
                            "insert into T_Room(RoomNo, LastCheckInTime) Values(:RoomNo, :LastCheckInTime)");
        statement.Bind(":RoomNo", roomNo);
        statement.Bind(":LastCheckInTime", time);
        statement.Step();
        WriteLog("新建房间" + roomNo);
    });
}

void TDoorlockRecordManager::AddIssueCardRecord(
    const std::string& registerId, const std::string& cardNo, const std::string& roomNo, int cardType,
    platform::DateTime lastCheckInTime, platform::DateTime checkInTime, platform::DateTime checkOutTime,
    bool isCopy, const std::string& guestName, platform::DateTime opratingTime) {
    std::lock_guard lock(mutex_);
    Guarded([&] {
        Statement statement(
            Connection,
            "insert into T_IssueCardRecord(RegisterId, CardNo, RoomNo, CardType, LastCheckInTime,"
            " CheckInTime, CheckOutTime, IsCopy, GuestName, OpratingTime)\r\n"
            " Values(:RegisterId, :CardNo, :RoomNo, :CardType, :LastCheckInTime, :CheckInTime,"
            " :CheckOutTime, :IsCopy, :GuestName, :OpratingTime)");
        statement.Bind(":RegisterId", registerId);
        statement.Bind(":CardNo", cardNo);
        statement.Bind(":RoomNo", roomNo);
        statement.Bind(":CardType", int64_t{cardType});
        statement.Bind(":LastCheckInTime", lastCheckInTime);
        statement.Bind(":CheckInTime", checkInTime);
        statement.Bind(":CheckOutTime", checkOutTime);
        statement.Bind(":IsCopy", int64_t{isCopy ? 1 : 0});
        statement.Bind(":GuestName", guestName);
        statement.Bind(":OpratingTime", opratingTime);
        statement.Step();
    });
}

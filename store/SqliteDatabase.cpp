/*
 * Wraps SQLite's C interface so that handles are released by destructors and failed calls surface
 * as StoreError. A statement is prepared on an open connection, then bound, stepped and read
 * column by column. It keeps a reference to the connection object, which must therefore outlive
 * it. Error texts come from the connection, so they have to be fetched before another call on it
 * replaces them. Date-times are stored as text, through the same path as strings.
 */
#include "store/SqliteDatabase.h"

#include <sqlite3.h>

#include "store/RecordStore.h"

namespace {

constexpr int kBusyTimeoutMs = 5000;

}  // namespace

void SqliteDatabase::Closer::operator()(sqlite3* db) const {
    // Unlike sqlite3_close, the v2 call accepts a connection with unfinalised statements and puts
    // off the real close until they are gone.
    sqlite3_close_v2(db);
}

SqliteDatabase::SqliteDatabase(const std::string& file, bool readOnly) {
    // The full mutex makes single calls on a shared connection take turns, but not sequences: a
    // write and the Changes() after it are still two calls.
    const int flags = (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) |
                      SQLITE_OPEN_FULLMUTEX;
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(file.c_str(), &db, flags, nullptr);
    // The handle is owned even when the open failed: it holds the message and must be closed.
    db_.reset(db);
    // The handle is null when SQLite could not allocate it. The message then has to come from the
    // result code.
    if (rc != SQLITE_OK)
        throw StoreError(db != nullptr ? std::string(sqlite3_errmsg(db)) + ": " + file
                                       : std::string(sqlite3_errstr(rc)));
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
}

SqliteDatabase::~SqliteDatabase() = default;

// Statements run in turn up to the first error. Those before it stay in effect unless a
// transaction around them is rolled back.
void SqliteDatabase::Exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, &message) != SQLITE_OK) {
        // SQLite allocates the message, so it is copied before being freed and the exception
        // carries the copy.
        const std::string text = message != nullptr ? message : sqlite3_errmsg(db_.get());
        sqlite3_free(message);
        throw StoreError(text);
    }
}

// A select leaves this count as it was, so it says something about a statement only right after an
// insert, update or delete.
int SqliteDatabase::Changes() const {
    return sqlite3_changes(db_.get());
}

bool SqliteDatabase::HasTable(const char* name) {
    SqliteStatement statement(*this, "select 1 from sqlite_master where type='table' and name=:Name");
    statement.Bind(":Name", std::string(name));
    return statement.Step();
}

bool SqliteDatabase::HasColumn(const char* table, const char* column) {
    SqliteStatement statement(*this, "select 1 from pragma_table_info(:Table) where name=:Column");
    statement.Bind(":Table", std::string(table));
    statement.Bind(":Column", std::string(column));
    return statement.Step();
}

void SqliteDatabase::Fail() const {
    throw StoreError(sqlite3_errmsg(db_.get()));
}

// SQLite does not nest transactions: a second begin before the commit or rollback throws.
void SqliteDatabase::BeginTransaction() {
    Exec("begin immediate;");
}

void SqliteDatabase::CommitTransaction() {
    Exec("commit;");
}

void SqliteDatabase::RollBackTransaction() noexcept {
    // The result is ignored, because SQLite may already have rolled back by itself after an error,
    // and then this call fails harmlessly.
    sqlite3_exec(db_.get(), "rollback;", nullptr, nullptr, nullptr);
}

SqliteStatement::SqliteStatement(SqliteDatabase& db, const char* sql) : db_(db) {
    // Only the first statement in the text is compiled. On failure SQLite leaves stmt_ null, so
    // nothing leaks although the destructor does not run.
    if (sqlite3_prepare_v2(db_.db_.get(), sql, -1, &stmt_, nullptr) != SQLITE_OK) db_.Fail();
}

SqliteStatement::~SqliteStatement() {
    sqlite3_finalize(stmt_);
}

void SqliteStatement::Bind(const char* name, const std::string& value) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes at once. The date-time overload passes a
    // temporary string that is gone before Step.
    Check(sqlite3_bind_text(stmt_, Index(name), value.data(), static_cast<int>(value.size()),
                            SQLITE_TRANSIENT));
}

void SqliteStatement::Bind(const char* name, int64_t value) {
    Check(sqlite3_bind_int64(stmt_, Index(name), value));
}

void SqliteStatement::Bind(const char* name, platform::DateTime value) {
    Bind(name, platform::FormatDateTime(value));
}

void SqliteStatement::Bind(const char* name, const std::optional<platform::DateTime>& value) {
    if (value) {
        Bind(name, *value);
    } else {
        BindNull(name);
    }
}

void SqliteStatement::Bind(const char* name, const std::optional<int64_t>& value) {
    if (value) {
        Bind(name, *value);
    } else {
        BindNull(name);
    }
}

void SqliteStatement::BindNull(const char* name) {
    Check(sqlite3_bind_null(stmt_, Index(name)));
}

// Values stay bound after a reset. It is needed before binding again, as SQLite refuses to bind on
// a statement that has been stepped and not reset.
void SqliteStatement::Reset() {
    sqlite3_reset(stmt_);
}

bool SqliteStatement::Step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    // An insert, update or delete without returned rows ends in SQLITE_DONE, so false means
    // finished, not failed.
    if (rc != SQLITE_DONE) db_.Fail();
    return false;
}

std::optional<std::string> SqliteStatement::Text(int i) const {
    // The text must be fetched before its length, since the fetch may convert the value. The copy
    // is needed because the pointer is valid only until the next step, reset or finalise.
    const unsigned char* text = sqlite3_column_text(stmt_, i);
    if (text == nullptr) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(text),
                       static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
}

std::optional<int64_t> SqliteStatement::Int(int i) const {
    // Without this check NULL would read as 0.
    if (sqlite3_column_type(stmt_, i) == SQLITE_NULL) return std::nullopt;
    return sqlite3_column_int64(stmt_, i);
}

std::optional<platform::DateTime> SqliteStatement::Time(int i, std::vector<std::string>* unreadable) const {
    const std::optional<std::string> text = Text(i);
    if (!text) return std::nullopt;
    std::optional<platform::DateTime> time = platform::ParseDateTime(*text);
    if (!time && !text->empty() && unreadable != nullptr)
        unreadable->push_back(std::string(sqlite3_column_name(stmt_, i)) + ": " + *text);
    return time;
}

int SqliteStatement::Index(const char* name) {
    const int index = sqlite3_bind_parameter_index(stmt_, name);
    // Parameter positions start at 1, and 0 means the name is unknown. The name must include its
    // colon.
    if (index == 0) throw StoreError(std::string("no such parameter: ") + name);
    return index;
}

void SqliteStatement::Check(int rc) {
    if (rc != SQLITE_OK) db_.Fail();
}

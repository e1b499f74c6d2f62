#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/DateTime.h"
#include "store/Transaction.h"

struct sqlite3;
struct sqlite3_stmt;

// One open SQLite database file, closed by the destructor. Every failure throws StoreError with
// the engine's message. Its transactions begin immediately: the write lock is taken at the start,
// so a transaction never fails halfway for another writer.
class SqliteDatabase final : public TransactionSession {
public:
    // Opens (creating when missing, unless read-only) the file; waits up to five seconds for a
    // lock another connection holds.
    SqliteDatabase(const std::string& file, bool readOnly);
    ~SqliteDatabase();
    SqliteDatabase(const SqliteDatabase&) = delete;
    SqliteDatabase& operator=(const SqliteDatabase&) = delete;

    // Runs statements without parameters.
    void Exec(const char* sql);
    // Rows the last insert, update or delete changed.
    int Changes() const;
    bool HasTable(const char* name);
    bool HasColumn(const char* table, const char* column);
    [[noreturn]] void Fail() const;

    void BeginTransaction() override;
    void CommitTransaction() override;
    void RollBackTransaction() noexcept override;

private:
    friend class SqliteStatement;
    struct Closer {
        void operator()(sqlite3* db) const;
    };
    std::unique_ptr<sqlite3, Closer> db_;
};

// One prepared statement, finalised at the end of the scope. Values are bound by name only.
class SqliteStatement {
public:
    SqliteStatement(SqliteDatabase& db, const char* sql);
    SqliteStatement(SqliteDatabase& db, const std::string& sql) : SqliteStatement(db, sql.c_str()) {}
    ~SqliteStatement();
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    void Bind(const char* name, const std::string& value);
    void Bind(const char* name, int64_t value);
    void Bind(const char* name, platform::DateTime value);
    // Nothing binds NULL.
    void Bind(const char* name, const std::optional<platform::DateTime>& value);
    void Bind(const char* name, const std::optional<int64_t>& value);

    // Ready to run again with new values.
    void Reset();
    // Runs one step: true when a row is there to read.
    bool Step();
    // Column `i` of the current row as text; nullopt for NULL.
    std::optional<std::string> Text(int i) const;
    std::string TextOrEmpty(int i) const { return Text(i).value_or(std::string()); }
    std::optional<int64_t> Int(int i) const;
    // A stored date-time; an empty or unreadable text gives no time. An unreadable non-empty
    // text is added to `unreadable` as "column: text", when given.
    std::optional<platform::DateTime> Time(int i, std::vector<std::string>* unreadable = nullptr) const;

private:
    int Index(const char* name);
    void BindNull(const char* name);
    void Check(int rc);

    SqliteDatabase& db_;
    sqlite3_stmt* stmt_ = nullptr;
};

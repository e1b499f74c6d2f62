#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/RecordStore.h"

struct pg_conn;
struct pg_result;

// `text` (a library message, a connection string) with the password of `conninfo` and every
// "password=..." or "user:password@" in it masked, so it can be logged or shown.
std::string WithoutPassword(std::string text, const std::string& conninfo);

// A record store on a PostgreSQL server, shared by every desk: rooms, issue records, the card
// trail and the card counter of each hotel flag. One connection, made on first use and made
// again on the next call after it broke; calls are serialised on it. Values travel only as
// bound parameters.
class PostgresRecordStore final : public RecordStore {
public:
    // Does not connect yet: a server that is down at start-up is reached on a later call.
    explicit PostgresRecordStore(std::string conninfo);
    ~PostgresRecordStore() override;
    PostgresRecordStore(const PostgresRecordStore&) = delete;
    PostgresRecordStore& operator=(const PostgresRecordStore&) = delete;

    // Connects now (creating or migrating the schema); throws StoreError.
    void Connect();

    std::string Kind() const override { return "postgresql"; }
    std::optional<platform::DateTime> GetLastCheckInTime(const std::string& roomNo) override;
    bool UpdateLastCheckInTime(const std::string& roomNo, platform::DateTime time) override;
    void AddRoom(const std::string& roomNo, platform::DateTime time) override;
    void AddIssueCardRecord(const IssueCardRecord& record) override;
    void AddCardEvent(const CardEvent& event) override;
    bool KeepsCardTrail() const override { return true; }
    bool KeepsCardCounter() const override { return true; }
    int64_t TakeCardNo(int32_t hotelFlag, int64_t seed) override;
    std::vector<IssueCardRecord> IssueCardRecords(const RowFilter& filter) override;
    std::vector<CardEvent> CardEvents(const RowFilter& filter) override;
    std::vector<CounterRow> Counters() override;
    std::vector<std::string> CheckIntegrity() override;

    // Copies from another store, each row at most once: a row whose import key is present
    // already is left alone. Each gives true when it added the row.
    bool ImportRoom(const std::string& roomNo, const std::optional<platform::DateTime>& time);
    bool ImportIssueCardRecord(const IssueCardRecord& record, const std::string& importKey);
    bool ImportCardEvent(const CardEvent& event, const std::string& importKey);
    bool ImportCounter(int32_t hotelFlag, int64_t currentCardNo);

    struct ConnDeleter {
        void operator()(pg_conn* conn) const;
    };
    struct ResultDeleter {
        void operator()(pg_result* result) const;
    };
    using Result = std::unique_ptr<pg_result, ResultDeleter>;

private:
    using Param = std::optional<std::string>;
    // With the mutex held: the open connection, made when there is none or it broke.
    pg_conn* Connection();
    void MigrateSchema(pg_conn* conn);
    // Runs one statement with text parameters (nullopt is NULL); throws StoreError, and drops a
    // broken connection so the next call connects again. Each statement text is prepared once
    // per connection, so the server parses and plans it only the first time.
    Result Exec(const std::string& sql, const std::vector<Param>& params = {});
    // The prepared statement's name for `sql` on `conn`, prepared now when it is new.
    const std::string& Prepared(pg_conn* conn, const std::string& sql, int paramCount);
    // Drops the connection and the statements prepared on it.
    void Disconnect();

    std::string conninfo_;
    std::mutex mutex_;
    std::unique_ptr<pg_conn, ConnDeleter> conn_;
    std::unordered_map<std::string, std::string> prepared_;  // statement text -> name on conn_
    uint64_t statementsNamed_ = 0;                           // names are never used twice on a connection
};

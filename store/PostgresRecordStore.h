#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "store/RecordStore.h"
#include "store/Transaction.h"

struct pg_conn;
struct pg_result;

// `text` (a library message, a connection string) with the password of `conninfo` and every
// "password=..." or "user:password@" in it masked, so it can be logged or shown.
std::string WithoutPassword(std::string text, const std::string& conninfo);

// The schema version this program reads and writes; `vorpade-admin init-db` brings a database to it.
constexpr int kPostgresSchemaVersion = 8;

// A database failure with the server's SQLSTATE (empty when the failure was not the server's).
class PostgresError : public StoreError {
public:
    PostgresError(const std::string& message, std::string sqlState)
        : StoreError(message), sqlState_(std::move(sqlState)) {}
    const std::string& SqlState() const { return sqlState_; }

private:
    std::string sqlState_;
};

// How a desk's sessions run.
struct PostgresOptions {
    // No database step (connecting included) takes longer; the server also cancels a statement
    // or a lock wait past it.
    std::chrono::seconds timeLimit{5};
    // Shown to the DBA in pg_stat_activity: which desk this is.
    std::string applicationName = "vorpade";
    // After a failed connect, calls fail at once for this long instead of waiting again.
    std::chrono::seconds retryPause{5};
    // A person's tool: statements run as long as they need (a schema change or a long listing;
    // the person can interrupt), only connecting keeps the time limit.
    bool unlimitedStatements = false;
    // Through a transaction-mode pooler: each statement outside a transaction runs in one of its
    // own that sets the time limits and the isolation level, instead of setting them once for
    // the session.
    bool transactionPooling = false;
    // A desk's own session: at each connect the server is recorded, and a server the database has
    // not seen before (a promoted standby, another cluster) moves the card counters on by
    // `failoverGap` once for all desks; `serverMet` is told the gap when this desk did it.
    bool meetServer = false;
    int64_t failoverGap = 1000;
    std::function<void(int64_t gap)> serverMet;
};

// The options [Database] gives a desk's sessions.
PostgresOptions PostgresOptionsOf(const StoreSettings& settings);

// What the store tells of its connection: reachable with the right schema, or the reason not.
using PostgresStateObserver = std::function<void(bool usable, const std::string& reason)>;

// A record store on a PostgreSQL server, shared by every desk: rooms, issue records, the card
// trail and the card counter of each hotel flag. One connection, made on first use and made
// again on the next call after it broke; calls are serialised on it. Values travel only as
// bound parameters. A desk never changes the schema: it checks the version at connect and
// refuses to work with any other (`vorpade-admin init-db` creates and upgrades it). Every
// session runs in UTF-8 and read committed, with the time limit on statements and lock waits.
// The connection is in PostgresSession.cpp, the schema in PostgresSchema.cpp, and each
// audience's part in a file of its own (PostgresCardNumbers, PostgresCardRecords,
// PostgresRoomTable, PostgresAdministration, PostgresConsoleQueries, PostgresApiAccess).
class PostgresRecordStore final : public RecordStore, private TransactionSession {
public:
    // Does not connect yet: a server that is down at start-up is reached on a later call.
    explicit PostgresRecordStore(std::string conninfo, PostgresOptions options = {});
    ~PostgresRecordStore() override;
    PostgresRecordStore(const PostgresRecordStore&) = delete;
    PostgresRecordStore& operator=(const PostgresRecordStore&) = delete;

    // Connects now and checks the schema; throws StoreError.
    void Connect();
    // Creates the schema or upgrades it to kPostgresSchemaVersion (as the database's owner) and
    // gives the version found before (0: none). Grants a desk role and a read-only role what
    // each needs when they are named. Throws StoreError.
    int InitSchema(const std::string& deskRole = "", const std::string& readerRole = "");
    // Told every change between usable and not (and the reason); set before the first call.
    void ObserveWith(PostgresStateObserver observer);
    // Told how long each statement took until its result came; set before the first call.
    void TimeStatementsWith(std::function<void(double seconds)> timer);
    // A lease row for work only one desk may do at a time: taken (or renewed) for `seconds` of the
    // database's clock when it is free, expired or already this `token`'s. True when `token`
    // holds it now. Works through a transaction-mode pooler and after a failover, unlike a
    // session's lock.
    bool TakeLease(const std::string& name, const std::string& holder, const std::string& token, int seconds);
    // Gives the lease up when `token` holds it, so another desk need not wait for it to expire.
    void ReleaseLease(const std::string& name, const std::string& token);
    // The holder of an unexpired lease ("" when none).
    std::string LeaseHolder(const std::string& name);
    // Raises a hotel flag's counter to at least `value` (creating it); gives the counter. The
    // database owner's: a desk role moves the counter only through CounterAtLeast.
    int64_t RaiseCounter(int32_t hotelFlag, int64_t value);
    // A desk's own last number ahead of the counter (in the numbering's cycle) moves the counter
    // to it; gives the counter before (none: no row) and after.
    std::pair<std::optional<int64_t>, int64_t> CounterAtLeast(int32_t hotelFlag, int64_t value);
    // What the database says of its replication: one line each, warnings about standbys whose
    // commits it does not wait for.
    std::vector<std::string> ReplicationReport();

    // CardNumbers.
    bool KeepsCardCounter() const override { return true; }
    int64_t TakeCardNo(int32_t hotelFlag, int64_t seed) override;
    std::vector<CounterRow> Counters() override;
    void CheckReachable() override;

    // CardRecords: each row an import key may name is added once.
    std::optional<platform::DateTime> GetLastCheckInTime(const std::string& roomNo) override;
    bool UpdateLastCheckInTime(const std::string& roomNo, platform::DateTime time) override;
    void AddRoom(const std::string& roomNo, platform::DateTime time) override;
    void AddIssueCardRecord(const IssueCardRecord& record) override;
    void AddCardEvent(const CardEvent& event) override;
    bool AddIssueCardRecordOnce(const IssueCardRecord& record, const std::string& key) override {
        return ImportIssueCardRecord(record, key);
    }
    bool AddCardEventOnce(const CardEvent& event, const std::string& key) override {
        return ImportCardEvent(event, key);
    }
    bool KeepsCardTrail() const override { return true; }
    bool KeepsCardStatus() const override { return true; }
    std::optional<CardGuest> GuestOfCard(int64_t cardNo, const std::string& lockNo,
                                         platform::DateTime endsAt) override;
    void ForEachIssueCardRecord(const RowFilter& filter, const RecordSink& sink) override;
    void ForEachCardEvent(const RowFilter& filter, const EventSink& sink) override;

    // RoomTable.
    std::optional<PmsRoom> FindPmsRoom(const std::string& pmsRoomNo) override;
    std::optional<PmsRoom> FindPmsRoomByLock(const std::string& lockNo,
                                             const std::string& roomKey = "") override;
    std::vector<PmsRoom> PmsRooms() override;
    void ReplacePmsRooms(const std::vector<PmsRoom>& rooms) override;
    void SetPmsRoom(const PmsRoom& room) override;
    bool RemovePmsRoom(const std::string& pmsRoomNo) override;

    // StoreAdministration.
    std::string Kind() const override { return "postgresql"; }
    std::vector<std::string> CheckIntegrity() override;
    PruneCount Prune(platform::DateTime before) override;
    int SchemaVersion() override;

    // ConsoleQueries.
    std::vector<CardEvent> TrailPage(const TrailFilter& filter, int64_t offset, int limit) override;
    std::vector<IssueCardRecord> IssueRecordPage(const TrailFilter& filter, int64_t offset,
                                                 int limit) override;
    std::vector<std::pair<platform::DateTime, int64_t>> IssuedPerHour(platform::DateTime since) override;
    std::vector<std::pair<std::string, int64_t>> FailuresByReason(platform::DateTime since,
                                                                  int limit) override;
    std::vector<OperationCount> OperationCounts(platform::DateTime since) override;
    std::vector<DayCount> DayCounts(platform::DateTime from, platform::DateTime until) override;
    std::vector<PmsRoom> SearchPmsRooms(const std::string& text, int64_t offset, int limit) override;
    void Beat(const DeskBeat& desk) override;
    std::vector<DeskBeat> Desks() override;

    // ApiAccess: a desk finds tokens and keeps keys through the functions of schema step 8; the
    // owner's tool adds, lists and revokes tokens on the table itself.
    void AddApiToken(const std::string& name, const std::string& scopes, const std::string& tokenHash,
                     platform::DateTime created) override;
    std::vector<ApiTokenRow> ApiTokens() override;
    bool RevokeApiToken(const std::string& name, platform::DateTime at) override;
    std::optional<ApiTokenRow> FindApiToken(const std::string& tokenHash) override;
    void NoteApiTokenUsed(const std::string& name, platform::DateTime at) override;
    std::optional<IdempotencyRow> ClaimIdempotencyKey(const IdempotencyRow& row,
                                                      platform::DateTime expiredBefore) override;
    std::optional<IdempotencyRow> FindIdempotencyKey(const std::string& tokenName,
                                                     const std::string& key) override;
    bool FinishIdempotencyKey(const std::string& tokenName, const std::string& key, const std::string& owner,
                              int status, const std::string& body) override;
    void ReleaseIdempotencyKey(const std::string& tokenName, const std::string& key,
                               const std::string& owner) override;
    int64_t PruneIdempotencyKeys(platform::DateTime before) override;

    // Copies from another store, each row at most once: a row whose import key is present
    // already is left alone. Each gives true when it added the row.
    bool ImportRoom(const std::string& roomNo, const std::optional<platform::DateTime>& time);
    bool ImportIssueCardRecord(const IssueCardRecord& record, const std::string& importKey);
    bool ImportCardEvent(const CardEvent& event, const std::string& importKey);
    // The counter becomes the higher of the two; true when it changed.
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
    using Clock = std::chrono::steady_clock;
    // With the mutex held: the open connection, made when there is none or it broke. A schema
    // other than this program's fails unless `forSchemaChange`.
    pg_conn* Connection(bool forSchemaChange = false);
    pg_conn* Open();
    void CheckSchema(pg_conn* conn);
    // Runs one statement with text parameters (nullopt is NULL); throws StoreError, and drops a
    // broken connection so the next call connects again. Sent as the unnamed statement.
    Result Exec(const std::string& sql, const std::vector<Param>& params = {});
    Result ExecOn(pg_conn* conn, const std::string& sql, const std::vector<Param>& params = {});
    // The settings each session (`set `) or, through a pooler, each transaction (`set local `)
    // runs with.
    std::string SessionSettings(const std::string& set) const;
    // With the mutex held, on a connection just made: records the server (MeetServer of options).
    void MeetServer(pg_conn* conn);
    // Asks the server to cancel the statement in flight on `conn`.
    void CancelStatement(pg_conn* conn) noexcept;
    // Several statements without parameters, as one simple query.
    void ExecScript(pg_conn* conn, const std::string& sql);
    // Waits for the statement just sent and gives its result, within the time limit: past it
    // the connection is dropped (its server may be out of reach) and the call fails.
    Result Await(pg_conn* conn);
    // Waits until `conn` can take `events`, within the deadline (none: as long as it takes);
    // past it the connection is dropped and the call fails.
    void WaitFor(pg_conn* conn, short events, std::optional<Clock::time_point> deadline);
    std::optional<Clock::time_point> StatementDeadline() const;
    // Sends `sql`, prepared once per connection, with `params`; with `singleRow` each row comes
    // as a result of its own.
    void Send(pg_conn* conn, const std::string& sql, const std::vector<Param>& params, bool singleRow);
    // Sends what is still buffered, within the deadline.
    void Flush(pg_conn* conn, std::optional<Clock::time_point> deadline);
    // The next result of the statement in flight, within the deadline; empty when all came.
    Result NextResult(pg_conn* conn, std::optional<Clock::time_point> deadline);
    // Runs a query and hands its rows over one at a time, as the server sends them.
    void ExecEach(const std::string& sql, const std::vector<Param>& params,
                  const std::function<void(pg_result* row)>& each);
    [[noreturn]] void Fail(pg_conn* conn, pg_result* result);
    // Runs `insert` (of a row's columns and its import key) with the row's `params` and the key,
    // unless a row with that key is there; true when it added the row.
    bool InsertUnlessKeyed(const std::string& insert, std::vector<Param> params,
                           const std::string& importKey);
    // Ends the transaction a failed step left open, when the connection is still there.
    void RollBack() noexcept;
    // A transaction runs on the connection of the moment; its statements are sent with the mutex held.
    void BeginTransaction() override;
    void CommitTransaction() override;
    void RollBackTransaction() noexcept override;
    // Drops the connection.
    void Disconnect();
    void Report(bool usable, const std::string& reason);

    std::string conninfo_;
    PostgresOptions options_;
    PostgresStateObserver observer_;
    std::function<void(double)> timer_;
    std::optional<bool> reportedUsable_;
    Clock::time_point retryAt_{};
    std::string lastFailure_;
    std::mutex mutex_;
    std::unique_ptr<pg_conn, ConnDeleter> conn_;
    bool inTransaction_ = false;
    bool verified_ = false;  // the connection of the moment passed its schema check
    // After a statement ran out of time the store stays reported unusable this long, though
    // connecting again works at once (a synchronous standby that is down).
    static constexpr std::chrono::seconds kUnusableAfterTimeout{30};
    Clock::time_point unusableUntil_{};
};

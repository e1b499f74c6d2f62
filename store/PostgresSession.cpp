// The shared store's one connection: made on first use, its statements sent without blocking and
// awaited within the time limit, dropped when it breaks.
#include <libpq-fe.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/SettingFile.h"
#include "store/PostgresRecordStore.h"
#include "store/PostgresRows.h"
#include "store/RecordStore.h"

using namespace postgres_sql;

namespace {

std::string TrimmedMessage(const char* message, const std::string& conninfo) {
    std::string text = message != nullptr ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text.empty() ? "PostgreSQL 未知错误" : WithoutPassword(text, conninfo);
}

// A session between statements hears nothing from the server unless it is ending: a server that
// restarts or ends the session says goodbye and closes the socket. Seeing that before a statement
// is sent lets the first request after a restart connect again and be served instead of failing;
// a rare notice costs only a new connection.
bool IdleSessionLives(pg_conn* conn) {
    if (PQstatus(conn) != CONNECTION_OK) return false;
    pollfd socket{PQsocket(conn), POLLIN, 0};
    return ::poll(&socket, 1, 0) == 0;
}

}  // namespace

void PostgresRecordStore::ConnDeleter::operator()(pg_conn* conn) const {
    PQfinish(conn);
}

void PostgresRecordStore::ResultDeleter::operator()(pg_result* result) const {
    PQclear(result);
}

PostgresRecordStore::PostgresRecordStore(std::string conninfo, PostgresOptions options)
    : conninfo_(std::move(conninfo)), options_(std::move(options)) {}

PostgresRecordStore::~PostgresRecordStore() = default;

void PostgresRecordStore::ObserveWith(PostgresStateObserver observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

void PostgresRecordStore::TimeStatementsWith(std::function<void(double seconds)> timer) {
    std::lock_guard lock(mutex_);
    timer_ = std::move(timer);
}

void PostgresRecordStore::Report(bool usable, const std::string& reason) {
    if (reportedUsable_ == usable && usable) return;
    if (reportedUsable_ == usable && reason == lastFailure_) return;
    reportedUsable_ = usable;
    if (!usable) lastFailure_ = reason;
    if (!observer_) return;
    try {
        observer_(usable, reason);
    } catch (...) {
        // An observer's failure changes nothing here.
    }
}

void PostgresRecordStore::Connect() {
    std::lock_guard lock(mutex_);
    Connection();
}

pg_conn* PostgresRecordStore::Connection(bool forSchemaChange) {
    if (conn_ && IdleSessionLives(conn_.get())) return conn_.get();
    Disconnect();
    // A database that just failed is not asked again at once: each request would wait the
    // whole time limit for it.
    const auto now = Clock::now();
    if (now < retryAt_) {
        const auto seconds = std::chrono::ceil<std::chrono::seconds>(retryAt_ - now).count();
        throw StoreError(lastFailure_ + "（" + std::to_string(seconds) + " 秒后再试）");
    }
    try {
        pg_conn* conn = Open();
        if (!forSchemaChange) CheckSchema(conn);
        if (options_.meetServer) MeetServer(conn);
        verified_ = true;
        if (now >= unusableUntil_) Report(true, "");
        return conn;
    } catch (const StoreError& e) {
        Disconnect();
        retryAt_ = Clock::now() + options_.retryPause;
        Report(false, e.what());
        throw;
    }
}

pg_conn* PostgresRecordStore::Open() {
    // The library opens the files the connection string names itself, and would wait on a FIFO
    // in a file's place for as long as nobody writes to it: only regular files are let through
    // (a missing one the library reports as it does).
    std::vector<std::pair<std::string, std::string>> files;
    try {
        files = ConninfoFiles(conninfo_);
    } catch (const StoreError&) {
        // A connection string the library cannot read it reports itself, below.
    }
    for (const auto& [parameter, path] : files) {
        if (::access(path.c_str(), F_OK) != 0) continue;
        if (const std::string problem = platform::SettingFileProblem(path); !problem.empty())
            throw StoreError("PostgreSQL 连接失败: 连接串的 " + parameter + ": " + problem);
    }
    const std::string timeout = std::to_string(std::max<int64_t>(options_.timeLimit.count(), 1));
    // The connection string may set what comes before it; the client encoding after it holds:
    // every text this program sends and reads is UTF-8.
    // Of several hosts the first writable one is taken (a standby cannot take a card number);
    // the connection string may ask otherwise.
    const char* const keywords[] = {
        "connect_timeout",  "application_name",     "keepalives", "keepalives_idle", "keepalives_interval",
        "keepalives_count", "target_session_attrs", "dbname",     "client_encoding", nullptr};
    const char* const values[] = {timeout.c_str(),
                                  options_.applicationName.c_str(),
                                  "1",
                                  "30",
                                  "10",
                                  "3",
                                  "read-write",
                                  conninfo_.c_str(),
                                  "UTF8",
                                  nullptr};
    std::unique_ptr<pg_conn, ConnDeleter> conn(PQconnectdbParams(keywords, values, 1));
    if (!conn) throw StoreError("PostgreSQL 连接失败: 内存不足");
    if (PQstatus(conn.get()) != CONNECTION_OK) {
        throw StoreError("PostgreSQL 连接失败: " + TrimmedMessage(PQerrorMessage(conn.get()), conninfo_));
    }
    // Server notices ("already exists, skipping") are no failures and would only clutter stderr.
    PQsetNoticeProcessor(
        conn.get(), [](void*, const char*) {}, nullptr);
    // Only a UTF-8 database holds every guest name a PMS may send.
    const char* encoding = PQparameterStatus(conn.get(), "server_encoding");
    if (encoding == nullptr || std::string_view(encoding) != "UTF8") {
        throw StoreError(std::string("PostgreSQL 数据库编码为 ") + (encoding != nullptr ? encoding : "未知") +
                         "，存不下所有文字，请改用 UTF8 编码的数据库");
    }
    if (PQsetnonblocking(conn.get(), 1) != 0) throw StoreError("PostgreSQL 连接无法设为非阻塞");
    conn_ = std::move(conn);
    // The session's own settings, whatever the database's or the role's defaults are. Through a
    // transaction-mode pooler the next statement may run on another server connection: there
    // each transaction sets them for itself (SessionSettings).
    if (!options_.transactionPooling) ExecScript(conn_.get(), SessionSettings("set "));
    return conn_.get();
}

std::string PostgresRecordStore::SessionSettings(const std::string& set) const {
    const std::string limit = std::to_string(options_.timeLimit.count()) + "s";
    const bool local = set != "set ";
    return set + "statement_timeout = '" + (options_.unlimitedStatements ? "0" : limit) + "'; " + set +
           "lock_timeout = '" + limit + "'; " + set +
           (local ? "transaction_isolation" : "default_transaction_isolation") + " = 'read committed'";
}

void PostgresRecordStore::ExecScript(pg_conn* conn, const std::string& sql) {
    if (PQsendQuery(conn, sql.c_str()) != 1) Fail(conn, nullptr);
    Result result = Await(conn);
    const ExecStatusType status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) Fail(conn, result.get());
}

std::optional<PostgresRecordStore::Clock::time_point> PostgresRecordStore::StatementDeadline() const {
    if (options_.unlimitedStatements) return std::nullopt;
    // The server cancels a statement at the time limit; a second more is for its answer to come.
    return Clock::now() + options_.timeLimit + std::chrono::seconds(1);
}

void PostgresRecordStore::WaitFor(pg_conn* conn, short events, std::optional<Clock::time_point> deadline) {
    for (;;) {
        int timeout = -1;
        if (deadline) {
            timeout = static_cast<int>(std::max<int64_t>(
                std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count(), 0));
        }
        pollfd socket{PQsocket(conn), events, 0};
        const int ready = timeout == 0 ? 0 : ::poll(&socket, 1, timeout);
        if (ready > 0) return;
        if (ready < 0 && errno == EINTR) continue;
        // A statement the server still runs (a commit waiting for a synchronous standby that is
        // down does not heed the statement time limit) is cancelled first, so no server process
        // is left waiting for a session that is gone.
        CancelStatement(conn);
        Disconnect();
        const std::string reason =
            "PostgreSQL: " + std::to_string(options_.timeLimit.count()) +
            " 秒内没有应答（服务器不可达，或提交在等待同步备库），已取消该语句并断开连接";
        unusableUntil_ = Clock::now() + kUnusableAfterTimeout;
        Report(false, reason);
        throw StoreError(reason);
    }
}

void PostgresRecordStore::CancelStatement(pg_conn* conn) noexcept {
    if (PQtransactionStatus(conn) != PQTRANS_ACTIVE) return;
    std::unique_ptr<PGcancel, void (*)(PGcancel*)> cancel(PQgetCancel(conn), PQfreeCancel);
    char error[256];
    if (cancel) PQcancel(cancel.get(), error, sizeof error);
}

void PostgresRecordStore::Flush(pg_conn* conn, std::optional<Clock::time_point> deadline) {
    for (int flushed; (flushed = PQflush(conn)) != 0;) {
        if (flushed < 0) Fail(conn, nullptr);
        WaitFor(conn, POLLOUT | POLLIN, deadline);
        if (PQconsumeInput(conn) != 1) Fail(conn, nullptr);
    }
}

PostgresRecordStore::Result PostgresRecordStore::NextResult(pg_conn* conn,
                                                            std::optional<Clock::time_point> deadline) {
    while (PQisBusy(conn)) {
        WaitFor(conn, POLLIN, deadline);
        if (PQconsumeInput(conn) != 1) Fail(conn, nullptr);
    }
    return Result(PQgetResult(conn));
}

PostgresRecordStore::Result PostgresRecordStore::Await(pg_conn* conn) {
    const auto deadline = StatementDeadline();
    Flush(conn, deadline);
    // The last result is the statement's; an error among several is kept over a later success.
    Result kept;
    while (Result current = NextResult(conn, deadline)) {
        const ExecStatusType status = PQresultStatus(current.get());
        const bool failed = status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK;
        if (!kept || failed || PQresultStatus(kept.get()) == PGRES_COMMAND_OK ||
            PQresultStatus(kept.get()) == PGRES_TUPLES_OK)
            kept = std::move(current);
    }
    if (!kept) Fail(conn, nullptr);
    return kept;
}

void PostgresRecordStore::Send(pg_conn* conn, const std::string& sql, const std::vector<Param>& params,
                               bool singleRow) {
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const Param& p : params) values.push_back(p ? p->c_str() : nullptr);
    // The unnamed statement: nothing prepared outlives the statement, so a transaction-mode
    // pooler may hand each statement to another server connection.
    if (PQsendQueryParams(conn, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                          nullptr, 0) != 1 ||
        (singleRow && PQsetSingleRowMode(conn) != 1))
        Fail(conn, nullptr);
}

void PostgresRecordStore::ExecEach(const std::string& sql, const std::vector<Param>& params,
                                   const std::function<void(pg_result* row)>& each) {
    pg_conn* conn = Connection();
    Send(conn, sql, params, true);
    Flush(conn, StatementDeadline());
    // Each row is waited for on its own: a reader that takes its time over the rows is not the
    // server's delay.
    Result failure;
    while (Result current = NextResult(conn, StatementDeadline())) {
        const ExecStatusType status = PQresultStatus(current.get());
        if (status == PGRES_SINGLE_TUPLE) {
            if (failure) continue;
            try {
                each(current.get());
            } catch (...) {
                // The rest of the rows would still come on this connection: it is given up.
                Disconnect();
                throw;
            }
        } else if (status != PGRES_TUPLES_OK && !failure) {
            failure = std::move(current);
        }
    }
    if (failure) Fail(conn, failure.get());
}

void PostgresRecordStore::Fail(pg_conn* conn, pg_result* result) {
    const char* state = result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    const std::string sqlState = state != nullptr ? state : "";
    const std::string message =
        TrimmedMessage(result != nullptr ? PQresultErrorMessage(result) : PQerrorMessage(conn), conninfo_);
    if (PQstatus(conn) != CONNECTION_OK) Disconnect();
    // The server became a standby (or was one all along): the next connect looks for the
    // writable one.
    if (sqlState == "25006") {
        Disconnect();
        Report(false, "PostgreSQL: 服务器只读（备库），改连可写的主机: " + message);
    }
    throw PostgresError("PostgreSQL: " + message, sqlState);
}

PostgresRecordStore::Result PostgresRecordStore::Exec(const std::string& sql,
                                                      const std::vector<Param>& params) {
    pg_conn* conn = Connection();
    if (!options_.transactionPooling || inTransaction_) return ExecOn(conn, sql, params);
    // Through a transaction-mode pooler a statement's settings travel in its own transaction.
    ExecScript(conn, "begin; " + SessionSettings("set local "));
    try {
        Result result = ExecOn(conn, sql, params);
        ExecScript(conn, "commit");
        return result;
    } catch (...) {
        RollBack();
        throw;
    }
}

PostgresRecordStore::Result PostgresRecordStore::ExecOn(pg_conn* conn, const std::string& sql,
                                                        const std::vector<Param>& params) {
    const auto sent = Clock::now();
    Send(conn, sql, params, false);
    Result result = Await(conn);
    if (timer_) timer_(std::chrono::duration<double>(Clock::now() - sent).count());
    const ExecStatusType status = PQresultStatus(result.get());
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
        // Usable again once a time-out's while is over (only a session that passed its checks).
        if (verified_ && reportedUsable_ == false && Clock::now() >= unusableUntil_) Report(true, "");
        return result;
    }
    Fail(conn, result.get());
}

void PostgresRecordStore::RollBack() noexcept {
    if (!conn_) return;
    try {
        ExecScript(conn_.get(), "rollback");
    } catch (...) {
        // A connection that cannot roll back was dropped by the failure: nothing stays open.
    }
}

void PostgresRecordStore::BeginTransaction() {
    pg_conn* conn = Connection();
    ExecScript(conn, options_.transactionPooling ? "begin; " + SessionSettings("set local ") : "begin");
    inTransaction_ = true;
}

void PostgresRecordStore::CommitTransaction() {
    inTransaction_ = false;
    // Only on the session that began it: a session made again meanwhile has no transaction.
    if (!conn_) throw StoreError("PostgreSQL: 连接已断开，事务未提交");
    ExecScript(conn_.get(), "commit");
}

void PostgresRecordStore::RollBackTransaction() noexcept {
    inTransaction_ = false;
    RollBack();
}

void PostgresRecordStore::Disconnect() {
    verified_ = false;
    conn_.reset();
}

#include "store/PostgresRecordStore.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <string_view>
#include <utility>

namespace {

// Serialises schema changes of every process that connects at the same moment.
constexpr const char* kSchemaLockKey = "7163120514";

// Schema steps in order; entry i brings version i+1. Times are local wall-clock times.
const char* const kSchemaSteps[] = {
    "create table if not exists T_Room(RoomNo text primary key, LastCheckInTime timestamp);"
    "create table if not exists T_IssueCardRecord(Id bigserial primary key, RegisterId text, CardNo text,"
    " RoomNo text, CardType integer, LastCheckInTime timestamp, CheckInTime timestamp, CheckOutTime "
    "timestamp,"
    " IsCopy integer, GuestName text, OpratingTime timestamp, ImportKey text unique);"
    "create index if not exists IX_IssueCardRecord_OpratingTime on T_IssueCardRecord(OpratingTime);"
    "create table if not exists T_CardEvent(Id bigserial primary key, EventTime timestamp not null, Peer "
    "text,"
    " UserName text, Operation text, EncoderId text, ResultCode text, Reason text, CardNo bigint, RoomKey "
    "text,"
    " RegisterId text, ImportKey text unique);"
    "create index if not exists IX_CardEvent_EventTime on T_CardEvent(EventTime);"
    "create table if not exists T_CardCounter(HotelFlag integer primary key, CurrentCardNo bigint not null);",
};

// The wrap rule in SQL: the serial after x is 1..16777214, then 1 again.
#define NEXT_SERIAL(x) "mod(mod(" x ", 16777214) + 16777214, 16777214) + 1"

constexpr const char* kHidden = "******";

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Masks every "password=<value>" (quoted or not, any blanks around "=") in `text`.
void MaskPasswordKeywords(std::string& text) {
    const std::string keyword = "password";
    for (std::size_t at = 0; (at = text.find(keyword, at)) != std::string::npos;) {
        std::size_t pos = at + keyword.size();
        while (pos < text.size() && IsBlank(text[pos])) ++pos;
        if (pos >= text.size() || text[pos] != '=') {
            at += keyword.size();
            continue;
        }
        ++pos;
        while (pos < text.size() && IsBlank(text[pos])) ++pos;
        std::size_t end = pos;
        if (end < text.size() && text[end] == '\'') {
            for (++end; end < text.size() && text[end] != '\''; ++end) {
                if (text[end] == '\\') ++end;
            }
            end = std::min(end + 1, text.size());
        } else {
            while (end < text.size() && !IsBlank(text[end]) && text[end] != '"') ++end;
        }
        text.replace(pos, end - pos, kHidden);
        at = pos + std::char_traits<char>::length(kHidden);
    }
}

// Masks the password of every "scheme://user:password@host" in `text`; the URI ends at a
// blank or a double quote (libpq quotes a URI it cannot parse).
void MaskUriPasswords(std::string& text) {
    for (std::size_t at = 0; (at = text.find("://", at)) != std::string::npos;) {
        const std::size_t start = at + 3;
        std::size_t end = start;
        while (end < text.size() && !IsBlank(text[end]) && text[end] != '"') ++end;
        // The user part ends at the last "@" (a password may hold a raw "@" or "/").
        const std::size_t atSign = text.rfind('@', end == start ? start : end - 1);
        if (atSign != std::string::npos && atSign >= start) {
            const std::size_t colon = text.find(':', start);
            if (colon != std::string::npos && colon < atSign) {
                text.replace(colon + 1, atSign - colon - 1, kHidden);
                end = colon + 1 + std::char_traits<char>::length(kHidden) + (end - atSign);
            }
        }
        at = end;
    }
}

std::string TrimmedMessage(const char* message, const std::string& conninfo) {
    std::string text = message != nullptr ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text.empty() ? "PostgreSQL 未知错误" : WithoutPassword(text, conninfo);
}

std::optional<std::string> TimeParam(const std::optional<platform::DateTime>& time) {
    if (!time) return std::nullopt;
    return platform::FormatDateTime(*time);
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

std::string TimeColumn(const char* column) {
    return std::string("to_char(") + column + ", 'YYYY-MM-DD HH24:MI:SS')";
}

class Rows {
public:
    explicit Rows(const PostgresRecordStore::Result& result) : result_(result.get()) {}
    int Count() const { return PQntuples(result_); }
    bool Null(int row, int column) const { return PQgetisnull(result_, row, column) != 0; }
    std::string Text(int row, int column) const { return PQgetvalue(result_, row, column); }
    std::optional<int64_t> Int(int row, int column) const {
        if (Null(row, column)) return std::nullopt;
        return std::stoll(Text(row, column));
    }
    std::optional<platform::DateTime> Time(int row, int column) const {
        if (Null(row, column)) return std::nullopt;
        return platform::ParseDateTime(Text(row, column));
    }

private:
    pg_result* result_;
};

// The filter as a where clause over a time and a room column, with its parameters.
std::string WhereClause(const RowFilter& filter, const char* timeColumn, const char* roomColumn,
                        std::vector<std::optional<std::string>>& params) {
    std::string where = " where true";
    if (filter.Since) {
        params.emplace_back(platform::FormatDateTime(*filter.Since));
        where += std::string(" and ") + timeColumn + " >= $" + std::to_string(params.size());
    }
    if (!filter.Room.empty()) {
        params.emplace_back(filter.Room);
        where += std::string(" and ") + roomColumn + " = $" + std::to_string(params.size());
    }
    return where;
}

std::vector<std::optional<std::string>> RecordParams(const IssueCardRecord& r) {
    return {r.RegisterId,
            r.CardNo,
            r.RoomNo,
            std::to_string(r.CardType),
            TimeParam(r.LastCheckInTime),
            TimeParam(r.CheckInTime),
            TimeParam(r.CheckOutTime),
            std::string(r.IsCopy ? "1" : "0"),
            r.GuestName,
            TimeParam(r.OpratingTime)};
}

std::vector<std::optional<std::string>> EventParams(const CardEvent& e) {
    std::optional<std::string> cardNo;
    if (e.CardNo) cardNo = std::to_string(*e.CardNo);
    return {platform::FormatDateTime(e.EventTime),
            e.Peer,
            e.UserName,
            e.Operation,
            e.EncoderId,
            e.ResultCode,
            e.Reason,
            cardNo,
            e.RoomKey,
            e.RegisterId};
}

const char* const kInsertRecord =
    "insert into T_IssueCardRecord(RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, CheckInTime,"
    " CheckOutTime, IsCopy, GuestName, OpratingTime, ImportKey) values($1, $2, $3, $4, $5, $6, $7, $8, $9, "
    "$10, $11)";
const char* const kInsertEvent =
    "insert into T_CardEvent(EventTime, Peer, UserName, Operation, EncoderId, ResultCode, Reason, CardNo, "
    "RoomKey,"
    " RegisterId, ImportKey) values($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11)";

}  // namespace

void PostgresRecordStore::ConnDeleter::operator()(pg_conn* conn) const {
    PQfinish(conn);
}

void PostgresRecordStore::ResultDeleter::operator()(pg_result* result) const {
    PQclear(result);
}

std::string WithoutPassword(std::string text, const std::string& conninfo) {
    // The password as libpq reads it, wherever the message repeats it (too short a one would
    // mask ordinary letters; the patterns below still catch it where it stands as a password).
    if (PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), nullptr)) {
        for (PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
            if (std::string_view(option->keyword) != "password" || option->val == nullptr) continue;
            const std::string secret = option->val;
            if (secret.size() < 4) continue;
            for (std::size_t at = 0; (at = text.find(secret, at)) != std::string::npos;) {
                text.replace(at, secret.size(), kHidden);
                at += std::char_traits<char>::length(kHidden);
            }
        }
        PQconninfoFree(options);
    }
    MaskPasswordKeywords(text);
    MaskUriPasswords(text);
    return text;
}

PostgresRecordStore::PostgresRecordStore(std::string conninfo) : conninfo_(std::move(conninfo)) {}

PostgresRecordStore::~PostgresRecordStore() = default;

void PostgresRecordStore::Connect() {
    std::lock_guard lock(mutex_);
    Connection();
}

pg_conn* PostgresRecordStore::Connection() {
    if (conn_ && IdleSessionLives(conn_.get())) return conn_.get();
    Disconnect();
    // The connection string comes last so its own settings win over these defaults.
    const char* const keywords[] = {"connect_timeout", "fallback_application_name", "dbname", nullptr};
    const char* const values[] = {"5", "vorpade", conninfo_.c_str(), nullptr};
    std::unique_ptr<pg_conn, ConnDeleter> conn(PQconnectdbParams(keywords, values, 1));
    if (!conn) throw StoreError("PostgreSQL 连接失败: 内存不足");
    if (PQstatus(conn.get()) != CONNECTION_OK) {
        throw StoreError("PostgreSQL 连接失败: " + TrimmedMessage(PQerrorMessage(conn.get()), conninfo_));
    }
    // Server notices ("already exists, skipping") are no failures and would only clutter stderr.
    PQsetNoticeProcessor(
        conn.get(), [](void*, const char*) {}, nullptr);
    MigrateSchema(conn.get());
    conn_ = std::move(conn);
    return conn_.get();
}

void PostgresRecordStore::MigrateSchema(pg_conn* conn) {
    auto run = [this, conn](const std::string& sql, const std::vector<Param>& params = {}) {
        std::vector<const char*> values;
        for (const Param& p : params) values.push_back(p ? p->c_str() : nullptr);
        Result result(PQexecParams(conn, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                                   nullptr, nullptr, 0));
        const ExecStatusType status = PQresultStatus(result.get());
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            const std::string message = TrimmedMessage(PQerrorMessage(conn), conninfo_);
            Result rollback(PQexec(conn, "rollback"));
            throw StoreError(message);
        }
        return result;
    };
    run("begin");
    run("select pg_advisory_xact_lock($1::bigint)", {std::string(kSchemaLockKey)});
    run("create table if not exists T_SchemaVersion(Version integer not null)");
    Result current = run("select coalesce(max(Version), 0) from T_SchemaVersion");
    int64_t version = std::stoll(PQgetvalue(current.get(), 0, 0));
    const auto steps = static_cast<int64_t>(std::size(kSchemaSteps));
    if (version < steps) {
        for (; version < steps; ++version) {
            // Several statements in one step: sent without parameters, as one simple query.
            Result result(PQexec(conn, kSchemaSteps[version]));
            if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
                const std::string message = TrimmedMessage(PQerrorMessage(conn), conninfo_);
                Result rollback(PQexec(conn, "rollback"));
                throw StoreError(message);
            }
        }
        run("delete from T_SchemaVersion");
        run("insert into T_SchemaVersion(Version) values($1)", {std::to_string(version)});
    }
    run("commit");
}

PostgresRecordStore::Result PostgresRecordStore::Exec(const std::string& sql,
                                                      const std::vector<Param>& params) {
    pg_conn* conn = Connection();
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const Param& p : params) values.push_back(p ? p->c_str() : nullptr);
    const std::string& name = Prepared(conn, sql, static_cast<int>(values.size()));
    Result result(PQexecPrepared(conn, name.c_str(), static_cast<int>(values.size()), values.data(), nullptr,
                                 nullptr, 0));
    const ExecStatusType status = PQresultStatus(result.get());
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return result;
    const std::string message = TrimmedMessage(PQerrorMessage(conn), conninfo_);
    if (PQstatus(conn) != CONNECTION_OK) {
        Disconnect();
    } else {
        // Prepared again next time, in case the failure was the statement's own (a changed table).
        prepared_.erase(sql);
    }
    throw StoreError("PostgreSQL: " + message);
}

const std::string& PostgresRecordStore::Prepared(pg_conn* conn, const std::string& sql, int paramCount) {
    if (auto found = prepared_.find(sql); found != prepared_.end()) return found->second;
    std::string name = "vorpade_" + std::to_string(++statementsNamed_);
    Result result(PQprepare(conn, name.c_str(), sql.c_str(), paramCount, nullptr));
    if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
        const std::string message = TrimmedMessage(PQerrorMessage(conn), conninfo_);
        if (PQstatus(conn) != CONNECTION_OK) Disconnect();
        throw StoreError("PostgreSQL: " + message);
    }
    return prepared_.emplace(sql, std::move(name)).first->second;
}

void PostgresRecordStore::Disconnect() {
    prepared_.clear();
    conn_.reset();
}

std::optional<platform::DateTime> PostgresRecordStore::GetLastCheckInTime(const std::string& roomNo) {
    std::lock_guard lock(mutex_);
    Result result =
        Exec("select " + TimeColumn("LastCheckInTime") + " from T_Room where RoomNo = $1", {roomNo});
    Rows rows(result);
    if (rows.Count() == 0) return std::nullopt;
    return rows.Time(0, 0);
}

bool PostgresRecordStore::UpdateLastCheckInTime(const std::string& roomNo, platform::DateTime time) {
    std::lock_guard lock(mutex_);
    Result result = Exec("update T_Room set LastCheckInTime = $1 where RoomNo = $2",
                         {platform::FormatDateTime(time), roomNo});
    return std::string(PQcmdTuples(result.get())) != "0";
}

void PostgresRecordStore::AddRoom(const std::string& roomNo, platform::DateTime time) {
    std::lock_guard lock(mutex_);
    // Another desk may have added the room a moment ago: the later time is the one to keep.
    Exec(
        "insert into T_Room(RoomNo, LastCheckInTime) values($1, $2)"
        " on conflict (RoomNo) do update set LastCheckInTime = excluded.LastCheckInTime",
        {roomNo, platform::FormatDateTime(time)});
}

void PostgresRecordStore::AddIssueCardRecord(const IssueCardRecord& record) {
    std::lock_guard lock(mutex_);
    std::vector<Param> params = RecordParams(record);
    params.emplace_back(std::nullopt);
    Exec(kInsertRecord, params);
}

void PostgresRecordStore::AddCardEvent(const CardEvent& event) {
    std::lock_guard lock(mutex_);
    std::vector<Param> params = EventParams(event);
    params.emplace_back(std::nullopt);
    Exec(kInsertEvent, params);
}

int64_t PostgresRecordStore::TakeCardNo(int32_t hotelFlag, int64_t seed) {
    std::lock_guard lock(mutex_);
    // One statement, so one transaction: the row is locked from the read to the write, and a
    // flag's first use starts from the seed.
    Result result = Exec("insert into T_CardCounter(HotelFlag, CurrentCardNo) values($1, " NEXT_SERIAL("$2::bigint") ")"
                         " on conflict (HotelFlag) do update set CurrentCardNo = " NEXT_SERIAL(
                             "T_CardCounter.CurrentCardNo") " returning CurrentCardNo",
                         {std::to_string(hotelFlag), std::to_string(seed)});
    Rows rows(result);
    if (rows.Count() != 1) throw StoreError("PostgreSQL 未返回卡号");
    return *rows.Int(0, 0);
}

std::vector<IssueCardRecord> PostgresRecordStore::IssueCardRecords(const RowFilter& filter) {
    std::lock_guard lock(mutex_);
    std::vector<Param> params;
    const std::string where = WhereClause(filter, "OpratingTime", "RoomNo", params);
    Result result = Exec("select RegisterId, CardNo, RoomNo, CardType, " + TimeColumn("LastCheckInTime") +
                             ", " + TimeColumn("CheckInTime") + ", " + TimeColumn("CheckOutTime") +
                             ", IsCopy, GuestName, " + TimeColumn("OpratingTime") +
                             " from T_IssueCardRecord" + where + " order by OpratingTime, Id",
                         params);
    Rows rows(result);
    std::vector<IssueCardRecord> records;
    for (int i = 0; i < rows.Count(); ++i) {
        IssueCardRecord r;
        r.RegisterId = rows.Text(i, 0);
        r.CardNo = rows.Text(i, 1);
        r.RoomNo = rows.Text(i, 2);
        r.CardType = static_cast<int>(rows.Int(i, 3).value_or(0));
        r.LastCheckInTime = rows.Time(i, 4);
        r.CheckInTime = rows.Time(i, 5);
        r.CheckOutTime = rows.Time(i, 6);
        r.IsCopy = rows.Int(i, 7).value_or(0) != 0;
        r.GuestName = rows.Text(i, 8);
        r.OpratingTime = rows.Time(i, 9);
        records.push_back(std::move(r));
    }
    return records;
}

std::vector<CardEvent> PostgresRecordStore::CardEvents(const RowFilter& filter) {
    std::lock_guard lock(mutex_);
    std::vector<Param> params;
    const std::string where = WhereClause(filter, "EventTime", "RoomKey", params);
    Result result =
        Exec("select " + TimeColumn("EventTime") +
                 ", Peer, UserName, Operation, EncoderId, ResultCode, Reason, CardNo, RoomKey, RegisterId"
                 " from T_CardEvent" +
                 where + " order by EventTime, Id",
             params);
    Rows rows(result);
    std::vector<CardEvent> events;
    for (int i = 0; i < rows.Count(); ++i) {
        CardEvent e;
        e.EventTime = rows.Time(i, 0).value_or(platform::DateTime{});
        e.Peer = rows.Text(i, 1);
        e.UserName = rows.Text(i, 2);
        e.Operation = rows.Text(i, 3);
        e.EncoderId = rows.Text(i, 4);
        e.ResultCode = rows.Text(i, 5);
        e.Reason = rows.Text(i, 6);
        e.CardNo = rows.Int(i, 7);
        e.RoomKey = rows.Text(i, 8);
        e.RegisterId = rows.Text(i, 9);
        events.push_back(std::move(e));
    }
    return events;
}

std::vector<CounterRow> PostgresRecordStore::Counters() {
    std::lock_guard lock(mutex_);
    Result result = Exec("select HotelFlag, CurrentCardNo from T_CardCounter order by HotelFlag");
    Rows rows(result);
    std::vector<CounterRow> counters;
    for (int i = 0; i < rows.Count(); ++i) {
        counters.push_back({static_cast<int32_t>(*rows.Int(i, 0)), *rows.Int(i, 1)});
    }
    return counters;
}

std::vector<std::string> PostgresRecordStore::CheckIntegrity() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> problems;
    Result version = Exec("select coalesce(max(Version), 0) from T_SchemaVersion");
    const int64_t current = *Rows(version).Int(0, 0);
    if (current != static_cast<int64_t>(std::size(kSchemaSteps))) {
        problems.push_back("数据库结构版本为 " + std::to_string(current) + "，程序需要 " +
                           std::to_string(std::size(kSchemaSteps)));
    }
    Result counters =
        Exec("select count(*) from T_CardCounter where CurrentCardNo < 1 or CurrentCardNo > 16777214");
    if (*Rows(counters).Int(0, 0) != 0) problems.push_back("卡号计数超出 1..16777214");
    // A number given twice under one hotel flag shows as two successful issues of one card.
    Result twice = Exec(
        "select CardNo, count(*) from T_CardEvent where Operation = 'IssueCard' and ResultCode = '200'"
        " and CardNo is not null group by CardNo having count(*) > 1 order by CardNo limit 20");
    Rows twiceRows(twice);
    for (int i = 0; i < twiceRows.Count(); ++i) {
        problems.push_back("卡号 " + twiceRows.Text(i, 0) + " 发出 " + twiceRows.Text(i, 1) + " 次");
    }
    if (problems.empty()) problems.push_back("ok");
    return problems;
}

bool PostgresRecordStore::ImportRoom(const std::string& roomNo,
                                     const std::optional<platform::DateTime>& time) {
    std::lock_guard lock(mutex_);
    Result result = Exec("insert into T_Room(RoomNo, LastCheckInTime) values($1, $2) on conflict do nothing",
                         {roomNo, TimeParam(time)});
    return std::string(PQcmdTuples(result.get())) == "1";
}

bool PostgresRecordStore::ImportIssueCardRecord(const IssueCardRecord& record, const std::string& importKey) {
    std::lock_guard lock(mutex_);
    std::vector<Param> params = RecordParams(record);
    params.emplace_back(importKey);
    Result result = Exec(std::string(kInsertRecord) + " on conflict (ImportKey) do nothing", params);
    return std::string(PQcmdTuples(result.get())) == "1";
}

bool PostgresRecordStore::ImportCardEvent(const CardEvent& event, const std::string& importKey) {
    std::lock_guard lock(mutex_);
    std::vector<Param> params = EventParams(event);
    params.emplace_back(importKey);
    Result result = Exec(std::string(kInsertEvent) + " on conflict (ImportKey) do nothing", params);
    return std::string(PQcmdTuples(result.get())) == "1";
}

bool PostgresRecordStore::ImportCounter(int32_t hotelFlag, int64_t currentCardNo) {
    std::lock_guard lock(mutex_);
    Result result =
        Exec("insert into T_CardCounter(HotelFlag, CurrentCardNo) values($1, $2) on conflict do nothing",
             {std::to_string(hotelFlag), std::to_string(currentCardNo)});
    return std::string(PQcmdTuples(result.get())) == "1";
}

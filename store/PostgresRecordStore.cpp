#include "store/PostgresRecordStore.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

namespace {

// Serialises schema changes of every process that runs them at the same moment.
constexpr const char* kSchemaLockKey = "7163120514";

// The web console's read functions, by their signatures.
#define CONSOLE_FUNCTIONS                                                                        \
    "vorpade_console_events(text, timestamp, timestamp, text, text, text, bigint, integer),"     \
    " vorpade_console_records(text, timestamp, timestamp, bigint, integer),"                     \
    " vorpade_console_issued_per_hour(timestamp), vorpade_console_failures(timestamp, integer)," \
    " vorpade_console_counts(timestamp)"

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
    // 2: card numbers as numbers, the hotel flag in the trail, the server's own time of each row,
    // ranges the program keeps, indexes for the room filter and the check, and import keys
    // unique only where there is one. Constraints hold for new rows; old ones are not rechecked.
    "alter table T_IssueCardRecord alter column CardNo type bigint"
    " using case when CardNo ~ '^[0-9]{1,18}$' then CardNo::bigint end;"
    "alter table T_CardEvent add column HotelFlag integer;"
    "alter table T_IssueCardRecord add column recorded_at timestamptz not null default now();"
    "alter table T_CardEvent add column recorded_at timestamptz not null default now();"
    "alter table T_IssueCardRecord add constraint CK_IssueCardRecord_CardNo"
    " check (CardNo between 0 and 16777215) not valid;"
    "alter table T_IssueCardRecord add constraint CK_IssueCardRecord_IsCopy check (IsCopy in (0, 1)) not "
    "valid;"
    "alter table T_CardEvent add constraint CK_CardEvent_CardNo check (CardNo between 0 and 16777215) not "
    "valid;"
    "alter table T_CardEvent add constraint CK_CardEvent_ResultCode check (ResultCode ~ '^([0-9]{3})?$') not "
    "valid;"
    "alter table T_CardEvent add constraint CK_CardEvent_Operation"
    " check (Operation in ('IssueCard', 'ReadCard', 'EraseCard')) not valid;"
    "alter table T_CardCounter add constraint CK_CardCounter_CurrentCardNo"
    " check (CurrentCardNo between 0 and 16777214) not valid;"
    "alter table T_IssueCardRecord drop constraint if exists t_issuecardrecord_importkey_key;"
    "alter table T_CardEvent drop constraint if exists t_cardevent_importkey_key;"
    "create unique index UX_IssueCardRecord_ImportKey on T_IssueCardRecord(ImportKey) where ImportKey is not "
    "null;"
    "create unique index UX_CardEvent_ImportKey on T_CardEvent(ImportKey) where ImportKey is not null;"
    "create index IX_IssueCardRecord_Room on T_IssueCardRecord(RoomNo, OpratingTime);"
    "create index IX_CardEvent_Room on T_CardEvent(RoomKey, EventTime);"
    "create index IX_CardEvent_Issued on T_CardEvent(HotelFlag, CardNo)"
    " where Operation = 'IssueCard' and ResultCode = '200';",
    // 3: the room table that maps the PMS's room numbers to locks, the issue records by card, and
    // the key-card link's answer statuses (two capitals) in the trail beside the XML result codes.
    "alter table T_CardEvent drop constraint CK_CardEvent_ResultCode;"
    "alter table T_CardEvent add constraint CK_CardEvent_ResultCode"
    " check (ResultCode ~ '^([0-9]{3}|[A-Z]{2})?$') not valid;"
    "create table T_PmsRoom(PmsRoomNo text primary key, BuildingCode text not null, FloorCode text not null,"
    " RoomNo text not null check (RoomNo ~ '^[0-9]{6}$'));"
    "create index IX_PmsRoom_RoomNo on T_PmsRoom(RoomNo);"
    "create index IX_IssueCardRecord_CardNo on T_IssueCardRecord(CardNo, OpratingTime);"
    // A desk learns whose card it read without being able to read the issue records.
    "create function vorpade_card_guest(card bigint) returns table(RegisterId text, GuestName text)"
    " language sql stable security definer set search_path from current as $$"
    " select RegisterId, GuestName from T_IssueCardRecord where CardNo = card"
    " order by OpratingTime desc, Id desc limit 1 $$;"
    "revoke all on function vorpade_card_guest(bigint) from public;",
    // 4: what the web console of any desk reads: each desk's heartbeat, the desk that wrote a
    // trail row (its application name) and indexes for newest-first pages. A desk may not read
    // the trail or the issue records themselves: the console reads them through these functions,
    // at most 1000 rows a call, with every value bound.
    "create table T_DeskHeartbeat(Desk text primary key, Host text not null, Port integer not null,"
    " Version text not null, LastSeen timestamptz not null default now());"
    "alter table T_CardEvent add column Desk text default current_setting('application_name', true);"
    "create index IX_CardEvent_EventTime_Id on T_CardEvent(EventTime, Id);"
    "create index IX_CardEvent_Lock on T_CardEvent(substr(RoomKey, 4), EventTime);"
    "create index IX_IssueCardRecord_OpratingTime_Id on T_IssueCardRecord(OpratingTime, Id);"
    "create function vorpade_console_events(room text, from_time timestamp, until_time timestamp, op text,"
    " outcome text, desk_name text, skip bigint, take integer) returns table(EventTime text, Peer text,"
    " UserName text, Operation text, EncoderId text, ResultCode text, Reason text, CardNo bigint,"
    " RoomKey text, RegisterId text, HotelFlag integer, Desk text)"
    " language plpgsql stable security definer set search_path from current as $$"
    " declare q text := 'select to_char(EventTime, ''YYYY-MM-DD HH24:MI:SS''), Peer, UserName, Operation,"
    " EncoderId, ResultCode, Reason, CardNo, RoomKey, RegisterId, HotelFlag, Desk from T_CardEvent where "
    "true';"
    " begin"
    " if room is not null then q := q || ' and (RoomKey = $1 or substr(RoomKey, 4) = $1)'; end if;"
    " if from_time is not null then q := q || ' and EventTime >= $2'; end if;"
    " if until_time is not null then q := q || ' and EventTime < $3'; end if;"
    " if op is not null then q := q || ' and Operation = $4'; end if;"
    " if outcome = 'ok' then q := q || ' and ResultCode in (''200'', ''OK'')';"
    " elsif outcome = 'failed' then q := q || ' and coalesce(ResultCode, '''') not in (''200'', ''OK'')';"
    " end if;"
    " if desk_name is not null then q := q || ' and Desk = $5'; end if;"
    " q := q || ' order by EventTime desc, Id desc offset $6 limit $7';"
    " return query execute q using room, from_time, until_time, op, desk_name, greatest(skip, 0),"
    " least(greatest(take, 0), 1000);"
    " end $$;"
    "create function vorpade_console_records(room text, from_time timestamp, until_time timestamp,"
    " skip bigint, take integer) returns table(RegisterId text, CardNo bigint, RoomNo text, CardType integer,"
    " LastCheckInTime text, CheckInTime text, CheckOutTime text, IsCopy integer, GuestName text,"
    " OpratingTime text)"
    " language plpgsql stable security definer set search_path from current as $$"
    " declare q text := 'select RegisterId, CardNo, RoomNo, CardType,"
    " to_char(LastCheckInTime, ''YYYY-MM-DD HH24:MI:SS''), to_char(CheckInTime, ''YYYY-MM-DD HH24:MI:SS''),"
    " to_char(CheckOutTime, ''YYYY-MM-DD HH24:MI:SS''), IsCopy, GuestName,"
    " to_char(OpratingTime, ''YYYY-MM-DD HH24:MI:SS'') from T_IssueCardRecord where true';"
    " begin"
    " if room is not null then q := q || ' and (RoomNo = $1 or substr(RoomNo, 4) = $1)'; end if;"
    " if from_time is not null then q := q || ' and OpratingTime >= $2'; end if;"
    " if until_time is not null then q := q || ' and OpratingTime < $3'; end if;"
    " q := q || ' order by OpratingTime desc, Id desc offset $4 limit $5';"
    " return query execute q using room, from_time, until_time, greatest(skip, 0),"
    " least(greatest(take, 0), 1000);"
    " end $$;"
    "create function vorpade_console_issued_per_hour(since timestamp) returns table(Hour text, Issued bigint)"
    " language sql stable security definer set search_path from current as $$"
    " select to_char(date_trunc('hour', EventTime), 'YYYY-MM-DD HH24:MI:SS'), count(*) from T_CardEvent"
    " where EventTime >= $1 and Operation = 'IssueCard' and ResultCode in ('200', 'OK') group by 1 order by 1"
    " $$;"
    "create function vorpade_console_failures(since timestamp, take integer)"
    " returns table(Reason text, Failed bigint)"
    " language sql stable security definer set search_path from current as $$"
    " select coalesce(nullif(Reason, ''), '结果码 ' || coalesce(nullif(ResultCode, ''), '（无）')), count(*)"
    " from T_CardEvent where EventTime >= $1 and coalesce(ResultCode, '') not in ('200', 'OK')"
    " group by 1 order by 2 desc, 1 limit least(greatest($2, 0), 1000) $$;"
    "create function vorpade_console_counts(since timestamp)"
    " returns table(Operation text, Succeeded boolean, Operations bigint)"
    " language sql stable security definer set search_path from current as $$"
    " select Operation, coalesce(ResultCode, '') in ('200', 'OK'), count(*) from T_CardEvent"
    " where EventTime >= $1 group by 1, 2 order by 1, 2 $$;"
    "revoke all on function " CONSOLE_FUNCTIONS " from public;",
};

static_assert(std::size(kSchemaSteps) == kPostgresSchemaVersion);

// What a desk may do: read the schema version and the room table, keep rooms and the counter, and add records
// and trail rows, which it can neither change nor delete. What a reader may do: read everything.
const char* const kDeskGrants =
    "grant select on T_SchemaVersion, T_PmsRoom to %1$s;"
    "grant select, insert, update on T_Room, T_CardCounter to %1$s;"
    "grant insert on T_IssueCardRecord, T_CardEvent to %1$s;"
    "grant usage on sequence T_IssueCardRecord_Id_seq, T_CardEvent_Id_seq to %1$s;"
    "grant execute on function vorpade_card_guest(bigint) to %1$s;"
    "grant select, insert, update on T_DeskHeartbeat to %1$s;"
    "grant execute on function " CONSOLE_FUNCTIONS " to %1$s;";
const char* const kReaderGrants =
    "grant select on T_SchemaVersion, T_Room, T_IssueCardRecord, T_CardEvent, T_CardCounter, T_PmsRoom,"
    " T_DeskHeartbeat to %1$s;"
    "grant execute on function " CONSOLE_FUNCTIONS " to %1$s;";

// SQLSTATEs a statement is run again for: the server gave up on the transaction, not the data.
bool Retryable(const std::string& sqlState) {
    return sqlState == "40001" || sqlState == "40P01";
}

// The wrap rule in SQL: the serial after x is 1..16777214, then 1 again.
#define NEXT_SERIAL(x) "mod(mod(" x ", 16777214) + 16777214, 16777214) + 1"
// The later of two serials in the numbering's cycle: `b` when it lies less than half the cycle
// ahead of `a`, else `a`. A desk's own last number ahead of a counter that was rolled back
// wins; a counter that wrapped past the end wins over the number a desk saw before the wrap.
#define LATER_SERIAL(a, b)                                                                           \
    "case when mod(mod(" b " - " a ", 16777214) + 16777214, 16777214) between 1 and 8388606 then " b \
    " else " a " end"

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
    explicit Rows(pg_result* result) : result_(result) {}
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

// Issue records' columns in the order ReadRecord takes them.
std::string SelectRecord() {
    return "select RegisterId, CardNo, RoomNo, CardType, " + TimeColumn("LastCheckInTime") + ", " +
           TimeColumn("CheckInTime") + ", " + TimeColumn("CheckOutTime") + ", IsCopy, GuestName, " +
           TimeColumn("OpratingTime") + " from T_IssueCardRecord";
}

IssueCardRecord ReadRecord(const Rows& rows, int row) {
    IssueCardRecord r;
    r.RegisterId = rows.Text(row, 0);
    r.CardNo = rows.Text(row, 1);
    r.RoomNo = rows.Text(row, 2);
    r.CardType = static_cast<int>(rows.Int(row, 3).value_or(0));
    r.LastCheckInTime = rows.Time(row, 4);
    r.CheckInTime = rows.Time(row, 5);
    r.CheckOutTime = rows.Time(row, 6);
    r.IsCopy = rows.Int(row, 7).value_or(0) != 0;
    r.GuestName = rows.Text(row, 8);
    r.OpratingTime = rows.Time(row, 9);
    return r;
}

std::vector<PmsRoom> ReadRooms(const Rows& rows) {
    std::vector<PmsRoom> rooms;
    for (int i = 0; i < rows.Count(); ++i)
        rooms.push_back({rows.Text(i, 0), rows.Text(i, 1), rows.Text(i, 2), rows.Text(i, 3)});
    return rooms;
}

// The filter as a where clause over a time and a room column, with its parameters.
std::string WhereClause(const RowFilter& filter, const char* timeColumn, const char* roomColumn,
                        std::vector<std::optional<std::string>>& params) {
    std::string where = " where true";
    if (filter.Since) {
        params.emplace_back(platform::FormatDateTime(*filter.Since));
        where += std::string(" and ") + timeColumn + " >= $" + std::to_string(params.size());
    }
    if (!filter.Room.empty()) {
        // The whole room key (building, floor, lock number), or the lock number alone.
        params.emplace_back(filter.Room);
        const std::string param = "$" + std::to_string(params.size());
        where += std::string(" and (") + roomColumn + " = " + param + " or substr(" + roomColumn +
                 ", 4) = " + param + ")";
    }
    return where;
}

std::vector<std::optional<std::string>> RecordParams(const IssueCardRecord& r) {
    return {r.RegisterId,
            r.CardNo.empty() ? std::optional<std::string>() : r.CardNo,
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
            e.RegisterId,
            e.HotelFlag ? std::optional<std::string>(std::to_string(*e.HotelFlag)) : std::nullopt};
}

const char* const kInsertRecord =
    "insert into T_IssueCardRecord(RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, CheckInTime,"
    " CheckOutTime, IsCopy, GuestName, OpratingTime, ImportKey) values($1, $2, $3, $4, $5, $6, $7, $8, $9, "
    "$10, $11)";
const char* const kInsertEvent =
    "insert into T_CardEvent(EventTime, Peer, UserName, Operation, EncoderId, ResultCode, Reason, CardNo, "
    "RoomKey,"
    " RegisterId, HotelFlag, ImportKey) values($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12)";
const char* const kOnImportKeyConflict = " on conflict (ImportKey) where ImportKey is not null do nothing";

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
        Report(true, "");
        return conn;
    } catch (const StoreError& e) {
        Disconnect();
        retryAt_ = Clock::now() + options_.retryPause;
        Report(false, e.what());
        throw;
    }
}

pg_conn* PostgresRecordStore::Open() {
    const std::string timeout = std::to_string(std::max<int64_t>(options_.timeLimit.count(), 1));
    // The connection string may set what comes before it; the client encoding after it holds:
    // every text this program sends and reads is UTF-8.
    const char* const keywords[] = {"connect_timeout", "application_name",    "keepalives",
                                    "keepalives_idle", "keepalives_interval", "keepalives_count",
                                    "dbname",          "client_encoding",     nullptr};
    const char* const values[] = {
        timeout.c_str(), options_.applicationName.c_str(), "1", "30", "10", "3", conninfo_.c_str(), "UTF8",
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
    // The session's own settings, whatever the database's or the role's defaults are.
    const std::string limit = std::to_string(options_.timeLimit.count()) + "s";
    ExecScript(conn_.get(), "set statement_timeout = '" + (options_.unlimitedStatements ? "0" : limit) +
                                "'; set lock_timeout = '" + limit +
                                "'; set default_transaction_isolation = 'read committed'");
    return conn_.get();
}

void PostgresRecordStore::CheckSchema(pg_conn* conn) {
    int64_t version = 0;
    try {
        Result result = ExecOn(conn, "select coalesce(max(Version), 0) from T_SchemaVersion");
        version = Rows(result).Int(0, 0).value_or(0);
    } catch (const PostgresError& e) {
        if (e.SqlState() != "42P01") throw;  // no such table: no schema at all
    }
    if (version == kPostgresSchemaVersion) return;
    if (version > kPostgresSchemaVersion) {
        throw StoreError("PostgreSQL 记录库结构版本为 " + std::to_string(version) + "，比本程序的 " +
                         std::to_string(kPostgresSchemaVersion) + " 新，请升级 vorpade");
    }
    throw StoreError("PostgreSQL 记录库结构版本为 " + std::to_string(version) + "，本程序需要 " +
                     std::to_string(kPostgresSchemaVersion) + "，请先运行 vorpade-admin init-db");
}

int PostgresRecordStore::InitSchema(const std::string& deskRole, const std::string& readerRole) {
    std::lock_guard lock(mutex_);
    pg_conn* conn = Connection(true);
    const auto run = [this, conn](const std::string& sql, const std::vector<Param>& params = {}) {
        return ExecOn(conn, sql, params);
    };
    int64_t found = 0;
    try {
        run("begin");
        run("select pg_advisory_xact_lock($1::bigint)", {std::string(kSchemaLockKey)});
        ExecScript(conn, "create table if not exists T_SchemaVersion(Version integer not null)");
        found = Rows(run("select coalesce(max(Version), 0) from T_SchemaVersion")).Int(0, 0).value_or(0);
        if (found > kPostgresSchemaVersion) {
            throw StoreError("PostgreSQL 记录库结构版本为 " + std::to_string(found) + "，比本程序的 " +
                             std::to_string(kPostgresSchemaVersion) + " 新，请升级 vorpade-admin");
        }
        for (int64_t version = found; version < kPostgresSchemaVersion; ++version) {
            ExecScript(conn, kSchemaSteps[version]);
        }
        if (found < kPostgresSchemaVersion) {
            run("delete from T_SchemaVersion");
            run("insert into T_SchemaVersion(Version) values($1)", {std::to_string(kPostgresSchemaVersion)});
        }
        const auto grant = [&](const char* grants, const std::string& role) {
            if (role.empty()) return;
            std::unique_ptr<char, void (*)(void*)> quoted(PQescapeIdentifier(conn, role.data(), role.size()),
                                                          PQfreemem);
            if (!quoted) throw StoreError("PostgreSQL: 角色名无效: " + role);
            std::string sql = grants;
            for (std::size_t at; (at = sql.find("%1$s")) != std::string::npos;)
                sql.replace(at, 4, quoted.get());
            ExecScript(conn, sql);
        };
        grant(kDeskGrants, deskRole);
        grant(kReaderGrants, readerRole);
        run("commit");
    } catch (...) {
        RollBack();
        throw;
    }
    // Statements prepared before the change may describe the old tables.
    Disconnect();
    return static_cast<int>(found);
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
        Disconnect();
        throw StoreError("PostgreSQL: " + std::to_string(options_.timeLimit.count()) +
                         " 秒内没有应答，连接已断开");
    }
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
    const std::string& name = Prepared(conn, sql, static_cast<int>(values.size()));
    if (PQsendQueryPrepared(conn, name.c_str(), static_cast<int>(values.size()), values.data(), nullptr,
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
    if (failure) {
        prepared_.erase(sql);
        Fail(conn, failure.get());
    }
}

void PostgresRecordStore::Fail(pg_conn* conn, pg_result* result) {
    const char* state = result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    const std::string sqlState = state != nullptr ? state : "";
    const std::string message =
        TrimmedMessage(result != nullptr ? PQresultErrorMessage(result) : PQerrorMessage(conn), conninfo_);
    if (PQstatus(conn) != CONNECTION_OK) Disconnect();
    throw PostgresError("PostgreSQL: " + message, sqlState);
}

PostgresRecordStore::Result PostgresRecordStore::Exec(const std::string& sql,
                                                      const std::vector<Param>& params) {
    return ExecOn(Connection(), sql, params);
}

PostgresRecordStore::Result PostgresRecordStore::ExecOn(pg_conn* conn, const std::string& sql,
                                                        const std::vector<Param>& params) {
    const auto sent = Clock::now();
    Send(conn, sql, params, false);
    Result result = Await(conn);
    if (timer_) timer_(std::chrono::duration<double>(Clock::now() - sent).count());
    const ExecStatusType status = PQresultStatus(result.get());
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return result;
    // Prepared again next time, in case the failure was the statement's own (a changed table).
    prepared_.erase(sql);
    Fail(conn, result.get());
}

const std::string& PostgresRecordStore::Prepared(pg_conn* conn, const std::string& sql, int paramCount) {
    if (auto found = prepared_.find(sql); found != prepared_.end()) return found->second;
    std::string name = "vorpade_" + std::to_string(++statementsNamed_);
    if (PQsendPrepare(conn, name.c_str(), sql.c_str(), paramCount, nullptr) != 1) Fail(conn, nullptr);
    Result result = Await(conn);
    if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) Fail(conn, result.get());
    return prepared_.emplace(sql, std::move(name)).first->second;
}

void PostgresRecordStore::RollBack() noexcept {
    if (!conn_) return;
    try {
        ExecScript(conn_.get(), "rollback");
    } catch (...) {
        // A connection that cannot roll back was dropped by the failure: nothing stays open.
    }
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
    // One statement, so one transaction: the row is locked from the read to the write. The
    // number follows the later of the counter and the desk's own last number, so a counter
    // rolled back (a restored backup) never gives a number this desk has given already.
    const std::string sql =
        "insert into T_CardCounter(HotelFlag, CurrentCardNo) values($1, " NEXT_SERIAL("$2::bigint") ")"
        " on conflict (HotelFlag) do update set CurrentCardNo = " NEXT_SERIAL(
            LATER_SERIAL("T_CardCounter.CurrentCardNo", "$2::bigint")) " returning CurrentCardNo";
    for (int attempt = 1;; ++attempt) {
        try {
            Result result = Exec(sql, {std::to_string(hotelFlag), std::to_string(seed)});
            Rows rows(result);
            if (rows.Count() != 1) throw StoreError("PostgreSQL 未返回卡号");
            return *rows.Int(0, 0);
        } catch (const PostgresError& e) {
            // The server undid the whole statement: nothing was taken, so it is safe to ask again.
            if (!Retryable(e.SqlState()) || attempt == 3) throw;
        }
    }
}

int64_t PostgresRecordStore::RaiseCounter(int32_t hotelFlag, int64_t value) {
    std::lock_guard lock(mutex_);
    Result result = Exec(
        "insert into T_CardCounter(HotelFlag, CurrentCardNo) values($1, $2::bigint)"
        " on conflict (HotelFlag) do update set CurrentCardNo = greatest(T_CardCounter.CurrentCardNo, "
        "$2::bigint)"
        " returning CurrentCardNo",
        {std::to_string(hotelFlag), std::to_string(value)});
    return Rows(result).Int(0, 0).value_or(0);
}

void PostgresRecordStore::ForEachIssueCardRecord(const RowFilter& filter, const RecordSink& sink) {
    std::lock_guard lock(mutex_);
    std::vector<Param> params;
    const std::string where = WhereClause(filter, "OpratingTime", "RoomNo", params);
    ExecEach(SelectRecord() + where + " order by OpratingTime, Id", params,
             [&sink](pg_result* row) { sink(ReadRecord(Rows(row), 0)); });
}

void PostgresRecordStore::ForEachCardEvent(const RowFilter& filter, const EventSink& sink) {
    std::lock_guard lock(mutex_);
    std::vector<Param> params;
    const std::string where = WhereClause(filter, "EventTime", "RoomKey", params);
    ExecEach("select " + TimeColumn("EventTime") +
                 ", Peer, UserName, Operation, EncoderId, ResultCode, Reason, CardNo, RoomKey, RegisterId,"
                 " HotelFlag from T_CardEvent" +
                 where + " order by EventTime, Id",
             params, [&sink](pg_result* row) {
                 const Rows rows(row);
                 CardEvent e;
                 e.EventTime = rows.Time(0, 0).value_or(platform::DateTime{});
                 e.Peer = rows.Text(0, 1);
                 e.UserName = rows.Text(0, 2);
                 e.Operation = rows.Text(0, 3);
                 e.EncoderId = rows.Text(0, 4);
                 e.ResultCode = rows.Text(0, 5);
                 e.Reason = rows.Text(0, 6);
                 e.CardNo = rows.Int(0, 7);
                 e.RoomKey = rows.Text(0, 8);
                 e.RegisterId = rows.Text(0, 9);
                 if (const auto flag = rows.Int(0, 10)) e.HotelFlag = static_cast<int32_t>(*flag);
                 sink(e);
             });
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
    if (current != kPostgresSchemaVersion) {
        problems.push_back("数据库结构版本为 " + std::to_string(current) + "，程序需要 " +
                           std::to_string(kPostgresSchemaVersion));
    }
    Result counters =
        Exec("select count(*) from T_CardCounter where CurrentCardNo < 1 or CurrentCardNo > 16777214");
    if (*Rows(counters).Int(0, 0) != 0) problems.push_back("卡号计数超出 1..16777214");
    // A number given twice under one hotel flag shows as two successful issues of one card, with
    // less than half the numbering's cycle of issues between them (more means the counter wrapped).
    Result twice = Exec(
        "with issued as (select Id, HotelFlag, CardNo, lag(Id) over (partition by HotelFlag, CardNo order by "
        "Id)"
        " as PreviousId from T_CardEvent where Operation = 'IssueCard' and ResultCode = '200'"
        " and CardNo is not null)"
        " select coalesce(HotelFlag::text, ''), CardNo, count(*) + 1 from issued d where PreviousId is not "
        "null"
        " and (select count(*) from T_CardEvent e where e.HotelFlag is not distinct from d.HotelFlag"
        " and e.Operation = 'IssueCard' and e.ResultCode = '200' and e.Id > d.PreviousId and e.Id < d.Id)"
        " < 8388607 group by HotelFlag, CardNo order by HotelFlag, CardNo limit 20");
    Rows twiceRows(twice);
    for (int i = 0; i < twiceRows.Count(); ++i) {
        const std::string flag = twiceRows.Text(i, 0);
        problems.push_back((flag.empty() ? std::string() : "酒店标识 " + flag + " ") + "卡号 " +
                           twiceRows.Text(i, 1) + " 发出 " + twiceRows.Text(i, 2) + " 次");
    }
    if (problems.empty()) problems.push_back("ok");
    return problems;
}

PruneCount PostgresRecordStore::Prune(platform::DateTime before) {
    std::lock_guard lock(mutex_);
    PruneCount count;
    const std::string time = platform::FormatDateTime(before);
    // In batches, so no statement runs into the time limit and desks wait for none of them long.
    const auto prune = [&](const std::string& sql) {
        int64_t total = 0;
        for (;;) {
            Result result = Exec(sql, {time});
            const int64_t changed = std::stoll(PQcmdTuples(result.get()));
            total += changed;
            if (changed == 0) return total;
        }
    };
    count.records = prune(
        "delete from T_IssueCardRecord where Id in (select Id from T_IssueCardRecord where OpratingTime < $1"
        " limit 5000)");
    count.events = prune(
        "delete from T_CardEvent where Id in (select Id from T_CardEvent where EventTime < $1 limit 5000)");
    return count;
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
    Result result = Exec(std::string(kInsertRecord) + kOnImportKeyConflict, params);
    return std::string(PQcmdTuples(result.get())) == "1";
}

bool PostgresRecordStore::ImportCardEvent(const CardEvent& event, const std::string& importKey) {
    std::lock_guard lock(mutex_);
    std::vector<Param> params = EventParams(event);
    params.emplace_back(importKey);
    Result result = Exec(std::string(kInsertEvent) + kOnImportKeyConflict, params);
    return std::string(PQcmdTuples(result.get())) == "1";
}

bool PostgresRecordStore::ImportCounter(int32_t hotelFlag, int64_t currentCardNo) {
    std::lock_guard lock(mutex_);
    // The higher of the two: numbers given by either side are never given again.
    Result result = Exec(
        "insert into T_CardCounter as c(HotelFlag, CurrentCardNo) values($1, $2::bigint)"
        " on conflict (HotelFlag) do update set CurrentCardNo = excluded.CurrentCardNo"
        " where c.CurrentCardNo < excluded.CurrentCardNo",
        {std::to_string(hotelFlag), std::to_string(currentCardNo)});
    return std::string(PQcmdTuples(result.get())) == "1";
}

std::optional<PmsRoom> PostgresRecordStore::FindPmsRoom(const std::string& pmsRoomNo) {
    std::lock_guard lock(mutex_);
    Result result = Exec(
        "select PmsRoomNo, BuildingCode, FloorCode, RoomNo from T_PmsRoom where PmsRoomNo = $1", {pmsRoomNo});
    std::vector<PmsRoom> rooms = ReadRooms(Rows(result));
    if (rooms.empty()) return std::nullopt;
    return rooms.front();
}

std::optional<PmsRoom> PostgresRecordStore::FindPmsRoomByLock(const std::string& lockNo) {
    std::lock_guard lock(mutex_);
    Result result = Exec(
        "select PmsRoomNo, BuildingCode, FloorCode, RoomNo from T_PmsRoom where RoomNo = $1"
        " order by PmsRoomNo limit 1",
        {lockNo});
    std::vector<PmsRoom> rooms = ReadRooms(Rows(result));
    if (rooms.empty()) return std::nullopt;
    return rooms.front();
}

std::vector<PmsRoom> PostgresRecordStore::PmsRooms() {
    std::lock_guard lock(mutex_);
    Result result =
        Exec("select PmsRoomNo, BuildingCode, FloorCode, RoomNo from T_PmsRoom order by PmsRoomNo");
    return ReadRooms(Rows(result));
}

void PostgresRecordStore::ReplacePmsRooms(const std::vector<PmsRoom>& rooms) {
    std::lock_guard lock(mutex_);
    Exec("begin");
    try {
        Exec("delete from T_PmsRoom");
        for (const PmsRoom& room : rooms) {
            Exec("insert into T_PmsRoom(PmsRoomNo, BuildingCode, FloorCode, RoomNo) values($1, $2, $3, $4)",
                 {room.PmsRoomNo, room.BuildingCode, room.FloorCode, room.RoomNo});
        }
        Exec("commit");
    } catch (...) {
        RollBack();
        throw;
    }
}

void PostgresRecordStore::SetPmsRoom(const PmsRoom& room) {
    std::lock_guard lock(mutex_);
    Exec(
        "insert into T_PmsRoom(PmsRoomNo, BuildingCode, FloorCode, RoomNo) values($1, $2, $3, $4)"
        " on conflict (PmsRoomNo) do update set BuildingCode = excluded.BuildingCode,"
        " FloorCode = excluded.FloorCode, RoomNo = excluded.RoomNo",
        {room.PmsRoomNo, room.BuildingCode, room.FloorCode, room.RoomNo});
}

bool PostgresRecordStore::RemovePmsRoom(const std::string& pmsRoomNo) {
    std::lock_guard lock(mutex_);
    Result result = Exec("delete from T_PmsRoom where PmsRoomNo = $1", {pmsRoomNo});
    return std::string(PQcmdTuples(result.get())) != "0";
}

std::optional<CardGuest> PostgresRecordStore::GuestOfCard(int64_t cardNo) {
    std::lock_guard lock(mutex_);
    // Through the function: a desk may not read the issue records themselves.
    Result result =
        Exec("select RegisterId, GuestName from vorpade_card_guest($1::bigint)", {std::to_string(cardNo)});
    Rows rows(result);
    if (rows.Count() == 0) return std::nullopt;
    return CardGuest{rows.Text(0, 0), rows.Text(0, 1)};
}

namespace {

// Whether pg_locks' row is the advisory lock on a bigint key.
constexpr const char* kAdvisoryKey =
    "l.locktype = 'advisory' and l.granted and l.objsubid = 1"
    " and ((l.classid::bigint << 32) | l.objid::bigint) = $1::bigint";

}  // namespace

bool PostgresRecordStore::TryAdvisoryLock(int64_t key) {
    std::lock_guard lock(mutex_);
    const std::string sql = std::string("select exists(select 1 from pg_locks l where ") + kAdvisoryKey +
                            " and l.pid = pg_backend_pid()) or pg_try_advisory_lock($1::bigint)";
    Result result = Exec(sql, {std::to_string(key)});
    return Rows(result).Text(0, 0) == "t";
}

bool PostgresRecordStore::HoldsAdvisoryLock(int64_t key) {
    std::lock_guard lock(mutex_);
    // A session made again after a break is not the one that took the lock.
    const std::string sql = std::string("select exists(select 1 from pg_locks l where ") + kAdvisoryKey +
                            " and l.pid = pg_backend_pid())";
    Result result = Exec(sql, {std::to_string(key)});
    return Rows(result).Text(0, 0) == "t";
}

std::string PostgresRecordStore::AdvisoryLockHolder(int64_t key) {
    std::lock_guard lock(mutex_);
    const std::string sql =
        std::string(
            "select coalesce(a.application_name, '') from pg_locks l left join pg_stat_activity a"
            " on a.pid = l.pid where ") +
        kAdvisoryKey + " limit 1";
    Result result = Exec(sql, {std::to_string(key)});
    Rows rows(result);
    return rows.Count() == 0 ? std::string() : rows.Text(0, 0);
}

namespace {

std::optional<std::string> TextOrNull(const std::string& text) {
    if (text.empty()) return std::nullopt;
    return text;
}

std::string PageSize(int limit) {
    return std::to_string(std::clamp(limit, 0, RecordStore::kMaxPage));
}

std::string Offset(int64_t offset) {
    return std::to_string(std::max<int64_t>(offset, 0));
}

}  // namespace

std::vector<CardEvent> PostgresRecordStore::TrailPage(const TrailFilter& filter, int64_t offset, int limit) {
    std::lock_guard lock(mutex_);
    const char* outcome = filter.Result == TrailFilter::Outcome::Succeeded ? "ok"
                          : filter.Result == TrailFilter::Outcome::Failed  ? "failed"
                                                                           : "";
    Result result = Exec(
        "select * from vorpade_console_events($1, $2::timestamp, $3::timestamp, $4, $5, $6, $7::bigint,"
        " $8::integer)",
        {TextOrNull(filter.Room), TimeParam(filter.From), TimeParam(filter.Until),
         TextOrNull(filter.Operation), TextOrNull(outcome), TextOrNull(filter.Desk), Offset(offset),
         PageSize(limit)});
    const Rows rows(result);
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
        if (const auto flag = rows.Int(i, 10)) e.HotelFlag = static_cast<int32_t>(*flag);
        e.Desk = rows.Text(i, 11);
        events.push_back(std::move(e));
    }
    return events;
}

std::vector<IssueCardRecord> PostgresRecordStore::IssueRecordPage(const TrailFilter& filter, int64_t offset,
                                                                  int limit) {
    std::lock_guard lock(mutex_);
    Result result = Exec(
        "select * from vorpade_console_records($1, $2::timestamp, $3::timestamp, $4::bigint, $5::integer)",
        {TextOrNull(filter.Room), TimeParam(filter.From), TimeParam(filter.Until), Offset(offset),
         PageSize(limit)});
    const Rows rows(result);
    std::vector<IssueCardRecord> records;
    for (int i = 0; i < rows.Count(); ++i) records.push_back(ReadRecord(rows, i));
    return records;
}

std::vector<std::pair<platform::DateTime, int64_t>> PostgresRecordStore::IssuedPerHour(
    platform::DateTime since) {
    std::lock_guard lock(mutex_);
    Result result = Exec("select * from vorpade_console_issued_per_hour($1::timestamp)",
                         {platform::FormatDateTime(since)});
    const Rows rows(result);
    std::vector<std::pair<platform::DateTime, int64_t>> hours;
    for (int i = 0; i < rows.Count(); ++i) {
        if (const auto hour = rows.Time(i, 0)) hours.emplace_back(*hour, rows.Int(i, 1).value_or(0));
    }
    return hours;
}

std::vector<std::pair<std::string, int64_t>> PostgresRecordStore::FailuresByReason(platform::DateTime since,
                                                                                   int limit) {
    std::lock_guard lock(mutex_);
    Result result = Exec("select * from vorpade_console_failures($1::timestamp, $2::integer)",
                         {platform::FormatDateTime(since), PageSize(limit)});
    const Rows rows(result);
    std::vector<std::pair<std::string, int64_t>> reasons;
    for (int i = 0; i < rows.Count(); ++i) reasons.emplace_back(rows.Text(i, 0), rows.Int(i, 1).value_or(0));
    return reasons;
}

std::vector<OperationCount> PostgresRecordStore::OperationCounts(platform::DateTime since) {
    std::lock_guard lock(mutex_);
    Result result =
        Exec("select * from vorpade_console_counts($1::timestamp)", {platform::FormatDateTime(since)});
    const Rows rows(result);
    std::vector<OperationCount> counts;
    for (int i = 0; i < rows.Count(); ++i)
        counts.push_back({rows.Text(i, 0), rows.Text(i, 1) == "t", rows.Int(i, 2).value_or(0)});
    return counts;
}

std::vector<PmsRoom> PostgresRecordStore::SearchPmsRooms(const std::string& text, int64_t offset, int limit) {
    std::lock_guard lock(mutex_);
    Result result = Exec(
        "select PmsRoomNo, BuildingCode, FloorCode, RoomNo from T_PmsRoom"
        " where $1 = '' or strpos(PmsRoomNo, $1) > 0 or strpos(RoomNo, $1) > 0"
        " order by PmsRoomNo offset $2::bigint limit $3::integer",
        {text, Offset(offset), PageSize(limit)});
    return ReadRooms(Rows(result));
}

int PostgresRecordStore::SchemaVersion() {
    std::lock_guard lock(mutex_);
    Result result = Exec("select coalesce(max(Version), 0) from T_SchemaVersion");
    return static_cast<int>(Rows(result).Int(0, 0).value_or(0));
}

void PostgresRecordStore::Beat(const DeskBeat& desk) {
    std::lock_guard lock(mutex_);
    Exec(
        "insert into T_DeskHeartbeat(Desk, Host, Port, Version, LastSeen) values($1, $2, $3::integer, $4, "
        "now())"
        " on conflict (Desk) do update set Host = excluded.Host, Port = excluded.Port,"
        " Version = excluded.Version, LastSeen = now()",
        {desk.Desk, desk.Host, std::to_string(desk.Port), desk.Version});
}

std::vector<DeskBeat> PostgresRecordStore::Desks() {
    std::lock_guard lock(mutex_);
    Result result = Exec(
        "select Desk, Host, Port, Version, " + TimeColumn("LastSeen") +
        ", greatest(extract(epoch from (now() - LastSeen)), 0)::bigint from T_DeskHeartbeat order by Desk");
    const Rows rows(result);
    std::vector<DeskBeat> desks;
    for (int i = 0; i < rows.Count(); ++i) {
        desks.push_back({rows.Text(i, 0), rows.Text(i, 1), static_cast<int32_t>(rows.Int(i, 2).value_or(0)),
                         rows.Text(i, 3), rows.Text(i, 4), rows.Int(i, 5).value_or(0)});
    }
    return desks;
}

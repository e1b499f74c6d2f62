// The shared store's schema: its steps, the grants of the desk and reader roles, and the check a
// desk makes of the version at connect.
#include <libpq-fe.h>

#include <iterator>
#include <memory>

#include "store/PostgresRecordStore.h"
#include "store/PostgresRows.h"
#include "store/Transaction.h"

using namespace postgres_sql;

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
    // 5: why an operation failed as a stable code beside its text, and whether an issue record's
    // card was written (none for the rows before).
    "alter table T_CardEvent add column ReasonCode text;"
    "alter table T_IssueCardRecord add column CardWritten integer"
    " constraint CK_IssueCardRecord_CardWritten check (CardWritten in (0, 1));"
    // A desk learns whose card it read (the record of that card, lock and end minute) without
    // being able to read the issue records.
    "create function vorpade_card_issue(card bigint, lock text, ends timestamp)"
    " returns table(RegisterId text, GuestName text, RoomNo text)"
    " language sql stable security definer set search_path from current as $$"
    " select RegisterId, GuestName, RoomNo from T_IssueCardRecord where CardNo = card"
    " and right(RoomNo, 6) = lock and CheckOutTime >= ends and CheckOutTime < ends + interval '1 minute'"
    " and coalesce(CardWritten, 1) = 1 order by OpratingTime desc, Id desc limit 1 $$;"
    "revoke all on function vorpade_card_issue(bigint, text, timestamp) from public;",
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
    "grant execute on function vorpade_card_issue(bigint, text, timestamp) to %1$s;"
    "grant select, insert, update on T_DeskHeartbeat to %1$s;"
    "grant execute on function " CONSOLE_FUNCTIONS " to %1$s;";
const char* const kReaderGrants =
    "grant select on T_SchemaVersion, T_Room, T_IssueCardRecord, T_CardEvent, T_CardCounter, T_PmsRoom,"
    " T_DeskHeartbeat to %1$s;"
    "grant execute on function " CONSOLE_FUNCTIONS " to %1$s;";

}  // namespace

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
    {
        Transaction transaction(*this);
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
        transaction.Commit();
    }
    // Statements prepared before the change may describe the old tables.
    Disconnect();
    return static_cast<int>(found);
}

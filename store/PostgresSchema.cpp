// The shared store's schema: its steps, the grants of the desk and reader roles, and the check a
// desk makes of the version at connect.
#include <libpq-fe.h>

#include <iterator>
#include <memory>
#include <span>
#include <string>

#include "store/PostgresRecordStore.h"
#include "store/PostgresRows.h"
#include "store/RowColumns.h"
#include "store/Transaction.h"

using namespace postgres_sql;

namespace {

// Serialises schema changes of every process that runs them at the same moment.
constexpr const char* kSchemaLockKey = "7163120514";

// The wrap rule in SQL: the serial after x is 1..16777214, then 1 again.
#define NEXT_SERIAL(x) "mod(mod(" x ", 16777214) + 16777214, 16777214) + 1"
// The later of two serials in the numbering's cycle: `b` when it lies less than half the cycle
// ahead of `a`, else `a`. A desk's own last number ahead of a counter that was rolled back
// wins; a counter that wrapped past the end wins over the number a desk saw before the wrap.
#define LATER_SERIAL(a, b)                                                                           \
    "case when mod(mod(" b " - " a ", 16777214) + 16777214, 16777214) between 1 and 8388606 then " b \
    " else " a " end"

// The web console's read functions as step 4 made them, by their signatures.
#define CONSOLE_FUNCTIONS_4                                                                      \
    "vorpade_console_events(text, timestamp, timestamp, text, text, text, bigint, integer),"     \
    " vorpade_console_records(text, timestamp, timestamp, bigint, integer),"                     \
    " vorpade_console_issued_per_hour(timestamp), vorpade_console_failures(timestamp, integer)," \
    " vorpade_console_counts(timestamp)"
// The page and day functions of step 7.
#define CONSOLE_FUNCTIONS_7                                                                                \
    "vorpade_console_events(text, timestamp, timestamp, text, text, text, text, text, bigint, bigint,"     \
    " integer), vorpade_console_records(text, timestamp, timestamp, text, text, bigint, bigint, integer)," \
    " vorpade_console_day(timestamp, timestamp)"
// The web console's read functions now.
#define CONSOLE_FUNCTIONS                                                                         \
    CONSOLE_FUNCTIONS_7                                                                           \
    ", vorpade_console_issued_per_hour(timestamp), vorpade_console_failures(timestamp, integer)," \
    " vorpade_console_counts(timestamp)"

// What a desk changes through functions of its own, by their signatures.
#define DESK_FUNCTIONS                                                                         \
    " vorpade_take_card_no(integer, bigint), vorpade_counter_at_least(integer, bigint),"       \
    " vorpade_beat(text, text, integer, text), vorpade_take_lease(text, text, text, integer)," \
    " vorpade_release_lease(text, text), vorpade_meet_server(bigint)"

// What a desk does for the HTTP key API, through functions of schema step 8: it finds a live
// token by its hash (never reading the hash or another token's row), notes its use, and keeps
// the idempotency keys.
#define API_DESK_FUNCTIONS                                                                        \
    " vorpade_api_token(text), vorpade_api_token_used(text, timestamp),"                          \
    " vorpade_api_claim_key(text, text, text, text, timestamp, timestamp),"                       \
    " vorpade_api_find_key(text, text), vorpade_api_finish_key(text, text, text, integer, text)," \
    " vorpade_api_release_key(text, text, text), vorpade_api_prune_keys(timestamp)"

// An idempotency key's row as the API functions give it, times as text.
#define API_KEY_COLUMNS                                                                           \
    "TokenName text, IdemKey text, RequestHash text, Owner text, Started text, Finished integer," \
    " Status integer, Body text"
#define API_KEY_SELECT                                                                                      \
    "select k.TokenName, k.IdemKey, k.RequestHash, k.Owner, to_char(k.Started, 'YYYY-MM-DD HH24:MI:SS'),"   \
    " k.Finished, k.Status, k.Body from T_ApiIdempotency k where k.TokenName = token_name and k.IdemKey = " \
    "idem_key"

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
    "revoke all on function " CONSOLE_FUNCTIONS_4 " from public;",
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
    // 6: what a desk may change, it changes through functions that check it: the card counter
    // only moves on (a take, or at least a value), a heartbeat row belongs to the login role that
    // wrote it first, the key-card link is held through a lease row whose time is the database's,
    // and each new server (a promoted standby, a restore into another cluster) is recorded once,
    // so the first desk that meets it moves the counters past the numbers it may have lost.
    // Trail rows name the login role that wrote them, which a desk cannot choose.
    "alter table T_CardEvent add column LoginRole text;"
    "alter table T_CardEvent alter column LoginRole set default session_user;"
    "alter table T_DeskHeartbeat add column LoginRole text;"
    "alter table T_DeskHeartbeat alter column LoginRole set default session_user;"
    "create function vorpade_take_card_no(flag integer, seed bigint) returns bigint"
    " language sql volatile security definer set search_path from current as $$"
    " insert into T_CardCounter(HotelFlag, CurrentCardNo) values($1, " NEXT_SERIAL("$2") ")"
    " on conflict (HotelFlag) do update set CurrentCardNo = " NEXT_SERIAL(
        LATER_SERIAL("T_CardCounter.CurrentCardNo", "$2")) " returning CurrentCardNo $$;"
    "create function vorpade_counter_at_least(flag integer, floor bigint)"
    " returns table(WasNo bigint, IsNo bigint)"
    " language sql volatile security definer set search_path from current as $$"
    " with old_row as (select (select CurrentCardNo from T_CardCounter where HotelFlag = $1) as n),"
    " new_row as (insert into T_CardCounter(HotelFlag, CurrentCardNo) values($1, $2)"
    " on conflict (HotelFlag) do update set CurrentCardNo = " LATER_SERIAL("T_CardCounter.CurrentCardNo",
                                                                         "$2") " returning CurrentCardNo)"
    " select (select n from old_row), (select CurrentCardNo from new_row) $$;"
    "create function vorpade_beat(desk text, host text, port integer, version text) returns boolean"
    " language sql volatile security definer set search_path from current as $$"
    " with beat as (insert into T_DeskHeartbeat as h(Desk, Host, Port, Version, LastSeen, LoginRole)"
    " values($1, $2, $3, $4, now(), session_user) on conflict (Desk) do update set Host = excluded.Host,"
    " Port = excluded.Port, Version = excluded.Version, LastSeen = now(), LoginRole = excluded.LoginRole"
    " where h.LoginRole is null or h.LoginRole = session_user returning 1)"
    " select exists(select 1 from beat) $$;"
    "create table T_Lease(Name text primary key, Holder text not null, Token text not null,"
    " Expires timestamptz not null, LoginRole text not null);"
    "create function vorpade_take_lease(lease text, holder text, token text, seconds integer)"
    " returns boolean language sql volatile security definer set search_path from current as $$"
    " with taken as (insert into T_Lease as l(Name, Holder, Token, Expires, LoginRole)"
    " values($1, $2, $3, clock_timestamp() + make_interval(secs => greatest($4, 1)), session_user)"
    " on conflict (Name) do update set Holder = excluded.Holder, Token = excluded.Token,"
    " Expires = excluded.Expires, LoginRole = excluded.LoginRole"
    " where l.Token = excluded.Token or l.Expires < clock_timestamp() returning 1)"
    " select exists(select 1 from taken) $$;"
    "create function vorpade_release_lease(lease text, token text) returns void"
    " language sql volatile security definer set search_path from current as $$"
    " delete from T_Lease where Name = $1 and Token = $2 $$;"
    "create table T_ServerTimeline(SystemId text not null, Timeline integer not null,"
    " FirstSeen timestamptz not null default now(), LoginRole text not null default session_user,"
    " Application text default current_setting('application_name', true), Gap bigint not null,"
    " primary key (SystemId, Timeline));"
    // Gives the gap the counters were raised by for the server of this session (0: none, since
    // it is the first server recorded or the gap is 0), or null when the server was known.
    "create function vorpade_meet_server(step bigint) returns bigint"
    " language plpgsql volatile security definer set search_path from current as $$"
    " declare sys text := (select system_identifier::text from pg_control_system());"
    " tli integer := ('x' || substr(pg_walfile_name(pg_current_wal_lsn()), 1, 8))::bit(32)::integer;"
    " raised bigint;"
    " begin"
    " if exists(select 1 from T_ServerTimeline where SystemId = sys and Timeline = tli) then return null; end if;"
    " lock table T_ServerTimeline in exclusive mode;"
    " if exists(select 1 from T_ServerTimeline where SystemId = sys and Timeline = tli) then return null; end if;"
    " raised := case when exists(select 1 from T_ServerTimeline) then greatest(step, 0) else 0 end;"
    " insert into T_ServerTimeline(SystemId, Timeline, Gap) values(sys, tli, raised);"
    " if raised > 0 then update T_CardCounter set CurrentCardNo = " NEXT_SERIAL("CurrentCardNo + raised - 1") ";"
    " end if;"
    " return raised;"
    " end $$;"
    "revoke all on function vorpade_take_card_no(integer, bigint), vorpade_counter_at_least(integer, bigint),"
    " vorpade_beat(text, text, integer, text), vorpade_take_lease(text, text, text, integer),"
    " vorpade_release_lease(text, text), vorpade_meet_server(bigint) from public;",
    // 7: the console's searches (part of a guest's name, a registration number, a card number)
    // and its day page, and indexes for each, so no page reads the whole trail.
    "create index IX_CardEvent_CardNo on T_CardEvent(CardNo, EventTime);"
    "create index IX_CardEvent_RegisterId on T_CardEvent(RegisterId, EventTime);"
    "create index IX_IssueCardRecord_RegisterId on T_IssueCardRecord(RegisterId, OpratingTime);"
    "create index IX_IssueCardRecord_Lock on T_IssueCardRecord(substr(RoomNo, 4), OpratingTime);"
    "drop function vorpade_console_events(text, timestamp, timestamp, text, text, text, bigint, integer);"
    "drop function vorpade_console_records(text, timestamp, timestamp, bigint, integer);"
    "create function vorpade_console_events(room text, from_time timestamp, until_time timestamp, op text,"
    " outcome text, desk_name text, guest text, register_id text, card bigint, skip bigint, take integer)"
    " returns table(EventTime text, Peer text, UserName text, Operation text, EncoderId text, ResultCode "
    "text,"
    " Reason text, CardNo bigint, RoomKey text, RegisterId text, HotelFlag integer, ReasonCode text,"
    " Desk text)"
    " language plpgsql stable security definer set search_path from current as $$"
    " declare registrations text[]; cards bigint[];"
    " declare q text := 'select to_char(EventTime, ''YYYY-MM-DD HH24:MI:SS''), Peer, UserName, Operation,"
    " EncoderId, ResultCode, Reason, CardNo, RoomKey, RegisterId, HotelFlag, ReasonCode, Desk from "
    "T_CardEvent"
    " where "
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
    // The guest's registration numbers and cards are read first, once, so the trail is then
    // read by its indexes of both.
    " if guest is not null then"
    " select coalesce(array_agg(r.RegisterId) filter (where r.RegisterId <> ''), '{}'),"
    " coalesce(array_agg(r.CardNo) filter (where r.CardNo is not null), '{}') into registrations, cards"
    " from T_IssueCardRecord r where strpos(r.GuestName, guest) > 0;"
    " q := q || ' and (RegisterId = any($11) or CardNo = any($12))'; end if;"
    " if register_id is not null then q := q || ' and RegisterId = $7'; end if;"
    " if card is not null then q := q || ' and CardNo = $8'; end if;"
    " q := q || ' order by EventTime desc, Id desc offset $9 limit $10';"
    " return query execute q using room, from_time, until_time, op, desk_name, guest, register_id, card,"
    " greatest(skip, 0), least(greatest(take, 0), 1000), registrations, cards;"
    " end $$;"
    "create function vorpade_console_records(room text, from_time timestamp, until_time timestamp,"
    " guest text, register_id text, card bigint, skip bigint, take integer) returns table(RegisterId text,"
    " CardNo bigint, RoomNo text, CardType integer, LastCheckInTime text, CheckInTime text, CheckOutTime "
    "text,"
    " IsCopy integer, GuestName text, OpratingTime text, CardWritten integer)"
    " language plpgsql stable security definer set search_path from current as $$"
    " declare q text := 'select RegisterId, CardNo, RoomNo, CardType,"
    " to_char(LastCheckInTime, ''YYYY-MM-DD HH24:MI:SS''), to_char(CheckInTime, ''YYYY-MM-DD HH24:MI:SS''),"
    " to_char(CheckOutTime, ''YYYY-MM-DD HH24:MI:SS''), IsCopy, GuestName,"
    " to_char(OpratingTime, ''YYYY-MM-DD HH24:MI:SS''), CardWritten from T_IssueCardRecord where true';"
    " begin"
    // A part of a name is looked for in one read of the table, not along the time index through
    // every record (offset 0 keeps the order and limit outside).
    " if guest is not null then q := replace(q, 'from T_IssueCardRecord where true',"
    " 'from (select * from T_IssueCardRecord where strpos(GuestName, $4) > 0 offset 0) r where true'); end "
    "if;"
    " if room is not null then q := q || ' and (RoomNo = $1 or substr(RoomNo, 4) = $1)'; end if;"
    " if from_time is not null then q := q || ' and OpratingTime >= $2'; end if;"
    " if until_time is not null then q := q || ' and OpratingTime < $3'; end if;"
    " if register_id is not null then q := q || ' and RegisterId = $5'; end if;"
    " if card is not null then q := q || ' and CardNo = $6'; end if;"
    " q := q || ' order by OpratingTime desc, Id desc offset $7 limit $8';"
    " return query execute q using room, from_time, until_time, guest, register_id, card, greatest(skip, 0),"
    " least(greatest(take, 0), 1000);"
    " end $$;"
    "create function vorpade_console_day(from_time timestamp, until_time timestamp)"
    " returns table(Hour integer, Operation text, Succeeded boolean, EncoderId text, Desk text, Reason text,"
    " Operations bigint)"
    " language sql stable security definer set search_path from current as $$"
    " select extract(hour from EventTime)::integer, Operation, coalesce(ResultCode, '') in ('200', 'OK'),"
    " coalesce(EncoderId, ''), coalesce(Desk, ''), case when coalesce(ResultCode, '') in ('200', 'OK')"
    " then '' else coalesce(nullif(Reason, ''), '结果码 ' || coalesce(nullif(ResultCode, ''), '（无）')) end,"
    " count(*) from T_CardEvent where EventTime >= $1 and EventTime < $2 group by 1, 2, 3, 4, 5, 6 $$;"
    "revoke all on function " CONSOLE_FUNCTIONS_7 " from public;",
    // 8: the HTTP key API's tokens and idempotency keys. A token is kept as the hash of it, which
    // the owner's tool writes once and a desk only looks up through vorpade_api_token; the keys a
    // desk keeps through functions too, each one statement, so a claim is atomic also through a
    // transaction-mode pooler. Tokens are never deleted: a revoked one keeps its name.
    "create table T_ApiToken(Name text primary key, Scopes text not null, TokenHash text not null unique,"
    " Created timestamp not null, LastUsed timestamp, Revoked timestamp);"
    "create table T_ApiIdempotency(TokenName text not null, IdemKey text not null, RequestHash text not null,"
    " Owner text not null, Started timestamp not null, Finished integer not null default 0"
    " constraint CK_ApiIdempotency_Finished check (Finished in (0, 1)), Status integer not null default 0,"
    " Body text not null default '', primary key (TokenName, IdemKey));"
    "create index IX_ApiIdempotency_Started on T_ApiIdempotency(Started);"
    "create function vorpade_api_token(token_hash text)"
    " returns table(Name text, Scopes text, Created text, LastUsed text)"
    " language sql stable security definer set search_path from current as $$"
    " select Name, Scopes, to_char(Created, 'YYYY-MM-DD HH24:MI:SS'), to_char(LastUsed, 'YYYY-MM-DD HH24:MI:SS')"
    " from T_ApiToken where TokenHash = $1 and Revoked is null $$;"
    "create function vorpade_api_token_used(token_name text, used_at timestamp) returns void"
    " language sql volatile security definer set search_path from current as $$"
    " update T_ApiToken set LastUsed = $2 where Name = $1 and Revoked is null"
    " and (LastUsed is null or LastUsed < $2) $$;"
    // Gives no row when the key was taken, else the row that holds it. A row that started before
    // `expired_before` is replaced. Of two claims at once one inserts; the other's insert waits
    // for it and then reads its row (a row given back meanwhile is claimed again).
    "create function vorpade_api_claim_key(token_name text, idem_key text, request_hash text, key_owner text,"
    " started_at timestamp, expired_before timestamp) returns table(" API_KEY_COLUMNS ")"
    " language plpgsql volatile security definer set search_path from current as $$"
    " #variable_conflict use_column"
    " begin"
    " loop"
    " delete from T_ApiIdempotency k where k.TokenName = token_name and k.IdemKey = idem_key"
    " and k.Started < expired_before;"
    " insert into T_ApiIdempotency(TokenName, IdemKey, RequestHash, Owner, Started)"
    " values(token_name, idem_key, request_hash, key_owner, started_at) on conflict (TokenName, IdemKey) do nothing;"
    " if found then return; end if;"
    " return query " API_KEY_SELECT ";"
    " if found then return; end if;"
    " end loop;"
    " end $$;"
    "create function vorpade_api_find_key(token_name text, idem_key text) returns table(" API_KEY_COLUMNS ")"
    " language sql stable security definer set search_path from current as $$ " API_KEY_SELECT " $$;"
    "create function vorpade_api_finish_key(token_name text, idem_key text, key_owner text, reply_status integer,"
    " reply_body text) returns boolean"
    " language sql volatile security definer set search_path from current as $$"
    " with done as (update T_ApiIdempotency set Finished = 1, Status = $4, Body = $5"
    " where TokenName = $1 and IdemKey = $2 and Owner = $3 and Finished = 0 returning 1)"
    " select exists(select 1 from done) $$;"
    "create function vorpade_api_release_key(token_name text, idem_key text, key_owner text) returns void"
    " language sql volatile security definer set search_path from current as $$"
    " delete from T_ApiIdempotency where TokenName = $1 and IdemKey = $2 and Owner = $3 and Finished = 0 $$;"
    "create function vorpade_api_prune_keys(started_before timestamp) returns bigint"
    " language sql volatile security definer set search_path from current as $$"
    " with gone as (delete from T_ApiIdempotency where Started < $1 returning 1) select count(*) from gone $$;"
    "revoke all on function" API_DESK_FUNCTIONS " from public;",
};

static_assert(std::size(kSchemaSteps) == kPostgresSchemaVersion);

// Everything a grant of an earlier version may have given a role, taken back before the grants
// of this version, so a role keeps exactly what they give.
const char* const kRevokes =
    "revoke all on T_SchemaVersion, T_Room, T_IssueCardRecord, T_CardEvent, T_CardCounter, T_PmsRoom,"
    " T_DeskHeartbeat, T_Lease, T_ServerTimeline, T_ApiToken, T_ApiIdempotency from %1$s;"
    "revoke all on sequence T_IssueCardRecord_Id_seq, T_CardEvent_Id_seq from %1$s;"
    "revoke all on function vorpade_card_guest(bigint), vorpade_card_issue(bigint, text, "
    "timestamp), " CONSOLE_FUNCTIONS "," DESK_FUNCTIONS "," API_DESK_FUNCTIONS " from %1$s;";

// What a desk may do: read the schema version, the room table and who holds the link; keep
// rooms; add issue records and trail rows (each with its import key, which is all it may read of
// them, so a row written twice is added once), which it can neither read back, change nor delete;
// and the rest through the functions of schema step 6; the HTTP key API's tokens and keys only
// through the functions of step 8. The console's reading functions are the reader's.
std::string DeskGrants() {
    const auto insertable = [](std::span<const Column> columns) {
        return "insert (" + ColumnList(columns) + ", ImportKey), select (ImportKey)";
    };
    return "grant select on T_SchemaVersion, T_PmsRoom, T_Lease to %1$s;"
           "grant select, insert, update on T_Room to %1$s;"
           "grant select on T_CardCounter to %1$s;"
           "grant " +
           insertable(kRecordColumns) + " on T_IssueCardRecord to %1$s;grant " + insertable(kEventColumns) +
           " on T_CardEvent to %1$s;"
           "grant usage on sequence T_IssueCardRecord_Id_seq, T_CardEvent_Id_seq to %1$s;"
           "grant execute on function vorpade_card_guest(bigint), vorpade_card_issue(bigint, text, "
           "timestamp)," DESK_FUNCTIONS "," API_DESK_FUNCTIONS " to %1$s;";
}

// What a reader may do: read everything but the HTTP key API's tokens and keys, the console's
// functions included.
const char* const kReaderGrants =
    "grant select on T_SchemaVersion, T_Room, T_IssueCardRecord, T_CardEvent, T_CardCounter, T_PmsRoom,"
    " T_DeskHeartbeat, T_Lease, T_ServerTimeline to %1$s;"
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
        const auto grant = [&](const std::string& grants, const std::string& role) {
            if (role.empty()) return;
            std::unique_ptr<char, void (*)(void*)> quoted(PQescapeIdentifier(conn, role.data(), role.size()),
                                                          PQfreemem);
            if (!quoted) throw StoreError("PostgreSQL: 角色名无效: " + role);
            std::string sql = kRevokes + grants;
            for (std::size_t at; (at = sql.find("%1$s")) != std::string::npos;)
                sql.replace(at, 4, quoted.get());
            ExecScript(conn, sql);
        };
        grant(DeskGrants(), deskRole);
        grant(kReaderGrants, readerRole);
        transaction.Commit();
    }
    // Statements prepared before the change may describe the old tables.
    Disconnect();
    return static_cast<int>(found);
}

// The shared store's check and prune, and the advisory locks that let one desk at a time do a
// piece of work.
#include <libpq-fe.h>

#include "store/PostgresRecordStore.h"
#include "store/PostgresRows.h"

using namespace postgres_sql;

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
    // Numbers issued more than once are found in the index of successful issues alone; only
    // those are looked at closer, so the check stays quick on a trail of millions.
    Result repeated = Exec(
        "select HotelFlag::text, CardNo from T_CardEvent where Operation = 'IssueCard' and ResultCode = '200'"
        " and CardNo is not null group by HotelFlag, CardNo having count(*) > 1 order by HotelFlag, CardNo"
        " limit 1001");
    const Rows repeatedRows(repeated);
    if (repeatedRows.Count() > 1000) {
        // A counter that went round: most numbers repeat, and each is weighed in one pass.
        Result twice = Exec(
            "with issued as (select Id, HotelFlag, CardNo, lag(Id) over (partition by HotelFlag, CardNo "
            "order by "
            "Id) as PreviousId from T_CardEvent where Operation = 'IssueCard' and ResultCode = '200'"
            " and CardNo is not null)"
            " select HotelFlag::text, CardNo, count(*) + 1 from issued d where PreviousId is not null"
            " and (select count(*) from T_CardEvent e where e.HotelFlag is not distinct from d.HotelFlag"
            " and e.Operation = 'IssueCard' and e.ResultCode = '200' and e.Id > d.PreviousId and e.Id < d.Id)"
            " < 8388607 group by HotelFlag, CardNo order by HotelFlag, CardNo limit 20");
        const Rows twiceRows(twice);
        for (int i = 0; i < twiceRows.Count(); ++i) {
            problems.push_back(
                (twiceRows.Null(i, 0) ? std::string() : "酒店标识 " + twiceRows.Text(i, 0) + " ") + "卡号 " +
                twiceRows.Text(i, 1) + " 发出 " + twiceRows.Text(i, 2) + " 次");
        }
    }
    for (int i = 0; i < repeatedRows.Count() && repeatedRows.Count() <= 1000 && problems.size() < 20; ++i) {
        const Param flag = repeatedRows.Null(i, 0) ? Param() : Param(repeatedRows.Text(i, 0));
        const std::string card = repeatedRows.Text(i, 1);
        Result twice = Exec(
            "with issued as (select Id, lag(Id) over (order by Id) as PreviousId from T_CardEvent"
            " where Operation = 'IssueCard' and ResultCode = '200' and HotelFlag is not distinct from "
            "$1::integer"
            " and CardNo = $2::bigint)"
            " select count(*) from issued d where PreviousId is not null and (select count(*) from "
            "T_CardEvent e"
            " where e.HotelFlag is not distinct from $1::integer and e.Operation = 'IssueCard'"
            " and e.ResultCode = '200' and e.Id > d.PreviousId and e.Id < d.Id) < 8388607",
            {flag, card});
        const int64_t close = Rows(twice).Int(0, 0).value_or(0);
        if (close == 0) continue;
        problems.push_back((flag ? "酒店标识 " + *flag + " " : std::string()) + "卡号 " + card + " 发出 " +
                           std::to_string(close + 1) + " 次");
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

int PostgresRecordStore::SchemaVersion() {
    std::lock_guard lock(mutex_);
    Result result = Exec("select coalesce(max(Version), 0) from T_SchemaVersion");
    return static_cast<int>(Rows(result).Int(0, 0).value_or(0));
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

// The shared store's check, prune and replication report, the lease rows that let one desk at a
// time do a piece of work, and the record of each server a desk meets.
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

bool PostgresRecordStore::TakeLease(const std::string& name, const std::string& holder,
                                    const std::string& token, int seconds) {
    std::lock_guard lock(mutex_);
    Result result = Exec("select vorpade_take_lease($1, $2, $3, $4::integer)",
                         {name, holder, token, std::to_string(seconds)});
    return Rows(result).Text(0, 0) == "t";
}

void PostgresRecordStore::ReleaseLease(const std::string& name, const std::string& token) {
    std::lock_guard lock(mutex_);
    Exec("select vorpade_release_lease($1, $2)", {name, token});
}

std::string PostgresRecordStore::LeaseHolder(const std::string& name) {
    std::lock_guard lock(mutex_);
    Result result =
        Exec("select Holder from T_Lease where Name = $1 and Expires >= clock_timestamp()", {name});
    Rows rows(result);
    return rows.Count() == 0 ? std::string() : rows.Text(0, 0);
}

void PostgresRecordStore::MeetServer(pg_conn* conn) {
    Result result =
        ExecOn(conn, "select vorpade_meet_server($1::bigint)", {std::to_string(options_.failoverGap)});
    const std::optional<int64_t> gap = Rows(result).Int(0, 0);
    if (gap && *gap > 0 && options_.serverMet) {
        try {
            options_.serverMet(*gap);
        } catch (...) {
            // The log line is all the callback does: the raise stands without it.
        }
    }
}

std::vector<std::string> PostgresRecordStore::ReplicationReport() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> lines;
    Result names = Exec("select current_setting('synchronous_standby_names')");
    const std::string synchronous = Rows(names).Text(0, 0);
    Result standbys = Exec(
        "select coalesce(application_name, ''), coalesce(sync_state, '') from pg_stat_replication"
        " order by application_name");
    Rows rows(standbys);
    if (rows.Count() == 0) {
        lines.push_back(synchronous.empty()
                            ? "复制: 没有备库"
                            : "复制: 要求同步备库 (" + synchronous + ")，但没有备库连接，提交会一直等待");
        return lines;
    }
    for (int i = 0; i < rows.Count(); ++i) {
        const std::string state = rows.Text(i, 1);
        const std::string name = rows.Text(i, 0).empty() ? "（未命名）" : rows.Text(i, 0);
        if (state == "sync" || state == "quorum") {
            lines.push_back("复制: 备库 " + name + " 同步 (" + state + ")");
        } else {
            lines.push_back("警告: 备库 " + name + " 为异步复制 (" + (state.empty() ? "不可见" : state) +
                            ")，主库故障切换后最近的记录可能丢失，卡号靠 FailoverGap 跳过");
        }
    }
    return lines;
}

// The shared store's card counter: one row per hotel flag.
#include <libpq-fe.h>

#include "store/PostgresRecordStore.h"
#include "store/PostgresRows.h"

using namespace postgres_sql;

namespace {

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

}  // namespace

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

void PostgresRecordStore::CheckReachable() {
    std::lock_guard lock(mutex_);
    Exec("select 1");
}

// vorpade-bench-console: every page, filter and download of the web console over a big store,
// measured at the server (the console in this process, asked over loopback HTTP). The store is
// filled first: a year of card trail (1,000,000 rows by default) and 300,000 issue records over
// 2000 rooms with their PMS room numbers, in Client.db (SQLite, the default) or, with
// --postgresql, in a database of the PostgreSQL environment the PG* variables give
// (scripts/bench-pg.sh makes a throw-away one). Prints p50/p95 per page and the query plan
// behind each store query, and exits 1 when a page's p50 reaches 200 ms.
#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/ServerProcess.h"
#include "bench/Stats.h"
#include "shell/Metrics.h"
#include "store/PostgresRecordStore.h"
#include "store/SqliteRecordStore.h"
#include "web/WebConsole.h"

namespace {

using Clock = std::chrono::steady_clock;

// With the defaults the trail spans 1,000,000 x 31 s and ends at 2025-12-25 19:06:40, while the
// issue records span 300,000 x 105 s and end at 2025-12-31 14:00:00. Some page filters in Run name
// single rows, so a much smaller store leaves those pages without hits.
struct Options {
    bool postgres = false;
    long trailRows = 1000000;
    long recordRows = 300000;
    int rounds = 20;
};

// The store's rows: 2000 rooms (room i: building 1 + i / 1000, floor 1 + i / 100 % 10, room
// i % 100; PMS room "bffrr", lock "bffrrr", room key "0" "ff" lock); trail rows 31 s apart from
// 2025-01-01 (a year for a million), every tenth a failure, every 150th a blank card read;
// issue records 105 s apart.
#define ROOM_KEY(i)                                                                        \
    "'0' || printf('%02d', 1 + (" i " % 2000) / 100 % 10) || printf('%d%02d%03d', 1 + (" i \
    " % 2000) / "                                                                          \
    "1000, 1 + (" i " % 2000) / 100 % 10, " i " % 100)"
// Run in this order by FillSqlite, which binds :Trail and :Records where they occur. Trail row
// 1042, for example, is a ReadCard on encoder 3 at 08:58:22 on the first day, with card 1043,
// registration 00000347 and room key 001201042. Ordinary card numbers stay within 1 to 16777214,
// so 16777215 marks blank cards alone. Those rows have i % 150 = 1, which makes them ReadCard rows
// with result 200 in every case. FillPostgres repeats the same formulas; change both together, or
// the two stores no longer compare.
const char* const kSqliteFill[] = {
    "create table if not exists T_PmsRoom(PmsRoomNo TEXT primary key, BuildingCode TEXT not null,"
    " FloorCode TEXT not null, RoomNo TEXT not null)",
    "insert or ignore into T_PmsRoom with recursive r(i) as (select 0 union all select i + 1 from r where i <"
    " 1999) select printf('%d%02d%02d', 1 + i / 1000, 1 + i / 100 % 10, i % 100), '0',"
    " printf('%02d', 1 + i / 100 % 10), printf('%d%02d%03d', 1 + i / 1000, 1 + i / 100 % 10, i % 100) from r",
    "insert into T_CardEvent(EventTime, Peer, UserName, Operation, EncoderId, ResultCode, Reason, CardNo, RoomKey,"
    " RegisterId) with recursive t(i) as (select 1 union all select i + 1 from t where i < :Trail)"
    " select datetime('2025-01-01', '+' || (i * 31) || ' seconds'), '10.0.0.5', '',"
    " case i % 3 when 0 then 'IssueCard' when 1 then 'ReadCard' else 'EraseCard' end, '' || (1 + i % 4),"
    " case when i % 10 = 0 then '500' else '200' end, case when i % 10 = 0 then '写卡失败' else '' end,"
    " case when i % 150 = 1 then 16777215 else i % 16777214 + 1 end, " ROOM_KEY("i") ", printf('%08d', i / 3) from t",
    "insert into T_IssueCardRecord(RegisterId, CardNo, RoomNo, CardType, CheckInTime, CheckOutTime, IsCopy,"
    " GuestName, OpratingTime) with recursive t(i) as (select 1 union all select i + 1 from t where i < :Records)"
    " select printf('%08d', i), '' || (i * 3 % 16777214 + 1), " ROOM_KEY("i") ", 1,"
    " datetime('2025-01-01', '+' || (i * 105) || ' seconds'), datetime('2025-01-03', '+' || (i * 105) || ' seconds'),"
    " 0, '客人' || i, datetime('2025-01-01', '+' || (i * 105) || ' seconds') from t",
};

// Lets the record store create the schema, then fills the tables through a raw SQLite connection,
// generating the rows inside SQL instead of sending them one by one. Any failing statement throws,
// so no timing is taken on a half-filled store.
void FillSqlite(const std::string& file, const Options& options) {
    {
        SqliteRecordStore create(file, true);  // tables and indexes as a desk makes them
    }
    // The store object above is already destroyed, so its connection does not stand in the way of
    // the bulk inserts.
    sqlite3* raw = nullptr;
    if (sqlite3_open(file.c_str(), &raw) != SQLITE_OK) throw std::runtime_error("cannot open " + file);
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
    for (const char* sql : kSqliteFill) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db.get(), sql, -1, &statement, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(db.get()));
        // The index is 0 when the statement has no such parameter, so one loop serves statements
        // with either limit or none.
        if (const int at = sqlite3_bind_parameter_index(statement, ":Trail"))
            sqlite3_bind_int64(statement, at, options.trailRows);
        if (const int at = sqlite3_bind_parameter_index(statement, ":Records"))
            sqlite3_bind_int64(statement, at, options.recordRows);
        // An insert returns no rows, so a single step runs it to the end and anything but
        // SQLITE_DONE is an error.
        const int step = sqlite3_step(statement);
        // Finalized before the check, because a throw would otherwise leave the statement open and
        // sqlite3_close refuses a connection with open statements.
        sqlite3_finalize(statement);
        if (step != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db.get()));
    }
    // Gathers the statistics the query planner uses to choose between indexes, now that the tables
    // have their final size.
    sqlite3_exec(db.get(), "analyze", nullptr, nullptr, nullptr);
}

// Gives an empty string for an unset variable, since a std::string must not be built from a null
// pointer.
std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// Runs one statement and throws the server's message unless it succeeded, with or without rows.
// The result is freed on both paths. A connection that never opened fails here too, so callers may
// skip their own status check.
void PgExec(PGconn* conn, const std::string& sql) {
    std::unique_ptr<PGresult, void (*)(PGresult*)> result(PQexec(conn, sql.c_str()), PQclear);
    const auto status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
        throw std::runtime_error(PQerrorMessage(conn));
}

// Makes the schema through the record store, then fills it over a separate libpq connection with
// the same rooms, trail and issue records as the SQLite store. Trail rows here also carry a hotel
// flag and one of three desk names, vorpade@desk-1 to vorpade@desk-3.
void FillPostgres(const std::string& conninfo, const Options& options) {
    PostgresRecordStore(conninfo).InitSchema();
    std::unique_ptr<PGconn, void (*)(PGconn*)> conn(PQconnectdb(conninfo.c_str()), PQfinish);
    if (PQstatus(conn.get()) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conn.get()));
    PgExec(conn.get(), "set client_min_messages = warning");
    // Builds the SQL for the room key from the name of the row number, the counterpart of
    // ROOM_KEY. For 1042 it yields "0", floor "01" and lock "201042", joined to 001201042. The
    // casts and lpad calls keep the fixed widths that printf gives in SQLite.
    const auto key = [](const char* i) {
        const std::string n = i;
        return "'0' || lpad((1 + (" + n + " % 2000) / 100 % 10)::text, 2, '0') || (1 + (" + n +
               " % 2000) / 1000)::text || lpad((1 + (" + n + " % 2000) / 100 % 10)::text, 2, '0') || lpad((" +
               n + " % 100)::text, 3, '0')";
    };
    // Covers i from 0 to 1999, one row per room. Room 1042 gets PMS number 20142 and lock number
    // 201042, the pair that the trail pages in Run search for.
    PgExec(
        conn.get(),
        "insert into T_PmsRoom select (1 + i / 1000)::text || lpad((1 + i / 100 % 10)::text, 2, '0') ||"
        " lpad((i % 100)::text, 2, '0'), '0', lpad((1 + i / 100 % 10)::text, 2, '0'), (1 + i / 1000)::text ||"
        " lpad((1 + i / 100 % 10)::text, 2, '0') || lpad((i % 100)::text, 3, '0') from generate_series(0, "
        "1999) i"
        " on conflict do nothing");
    // SQL arrays count from 1, hence 1 + i % 3: row 3 is an IssueCard, row 4 a ReadCard and row 5
    // an EraseCard, as in the SQLite fill.
    PgExec(
        conn.get(),
        "insert into T_CardEvent(EventTime, Peer, UserName, Operation, EncoderId, ResultCode, Reason, CardNo,"
        " RoomKey, RegisterId, HotelFlag, Desk) select timestamp '2025-01-01' + i * interval '31 seconds',"
        " '10.0.0.5', '', (array['IssueCard', 'ReadCard', 'EraseCard'])[1 + i % 3], (1 + i % 4)::text,"
        " case when i % 10 = 0 then '500' else '200' end, case when i % 10 = 0 then '写卡失败' else '' end,"
        " case when i % 150 = 1 then 16777215 else i % 16777214 + 1 end, " +
            key("i") +
            ", lpad((i / 3)::text, 8, '0'), 1, 'vorpade@desk-' || (1 + i % 3) from generate_series(1, " +
            std::to_string(options.trailRows) + ") i");
    // Registration i here matches trail rows 3i to 3i + 2, whose number is i / 3 rounded down, so
    // a registration has up to three trail rows.
    PgExec(conn.get(),
           "insert into T_IssueCardRecord(RegisterId, CardNo, RoomNo, CardType, CheckInTime, CheckOutTime, "
           "IsCopy,"
           " GuestName, OpratingTime) select lpad(i::text, 8, '0'), i * 3 % 16777214 + 1, " +
               key("i") +
               ", 1, timestamp '2025-01-01' + i * interval '105 seconds',"
               " timestamp '2025-01-03' + i * interval '105 seconds', 0, '客人' || i,"
               " timestamp '2025-01-01' + i * interval '105 seconds' from generate_series(1, " +
               std::to_string(options.recordRows) + ") i");
    // Refreshes the planner's statistics and the visibility map after the bulk load. VACUUM cannot
    // run inside a transaction block, so it has to stay a statement of its own.
    PgExec(conn.get(), "vacuum analyze");
}

// One GET over a connection of its own; gives the body's length, or -1.
long Get(uint16_t port, const std::string& path, const std::string& cookie) {
    // A new socket for each request, so the measured time includes connecting as well as the page
    // itself.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    const std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nCookie: " + cookie + "\r\n\r\n";
    // MSG_NOSIGNAL turns a connection closed by the other side into an error return instead of a
    // SIGPIPE that would end the benchmark.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
        ::close(fd);
        return -1;
    }
    std::string answer;
    char buffer[65536];
    // The request asks for Connection: close, so the end of the stream marks the end of the answer
    // and no length needs parsing.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        answer.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    // Any other status counts as a failure, so an answer that is not the page itself cannot pass
    // as a fast one.
    if (answer.rfind("HTTP/1.1 200", 0) != 0) return -1;
    // The size is that of everything received, status line and headers included.
    return static_cast<long>(answer.size());
}

// Logs in with the password that Run's checkPassword accepts and returns the session cookie for
// the Cookie header of later requests. Throws when the console cannot be reached or sets no
// cookie, since each page request relies on it.
std::string Login(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("no console");
    const std::string body = "password=bench";
    const std::string request =
        "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: "
        "application/x-www-form-urlencoded\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        answer.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    const std::size_t at = answer.find("Set-Cookie: ");
    if (at == std::string::npos) throw std::runtime_error("login refused");
    // Skips the 12 characters of "Set-Cookie: " and stops at the first semicolon: "Set-Cookie:
    // a=b; Path=/" gives "a=b", without the attributes.
    return answer.substr(at + 12, answer.find(';', at) - at - 12);
}

// One row of the report: its label, the request path with its query already percent-encoded, and
// whether the time limit applies.
struct Page {
    const char* name;
    std::string path;
    bool page = true;  // held to the page target; downloads are reported
};

// Fills a store, serves it with a console in this process, times each page in turn and then the
// integrity check. Returns 0 only if every request succeeded and every applicable target was met,
// otherwise 1. Setup errors are thrown to main, which returns 2.
int Run(const Options& options) {
    bench::TempHome home;
    std::string dbname;
    std::unique_ptr<RecordStore> store;
    // What `vorpade-admin check` runs, on a connection of its own.
    std::unique_ptr<RecordStore> checked;
    // Taken before the fill begins; the printed fill time is measured from here and also covers
    // creating the database and opening both stores.
    const auto filled = Clock::now();
    if (options.postgres) {
        // The process id keeps runs at the same time from choosing the same database name.
        dbname = "vorpade_console_bench_" + std::to_string(getpid());
        // A database is created from a connection to another one, here "postgres"; libpq takes the
        // remaining settings from the PG* variables.
        std::unique_ptr<PGconn, void (*)(PGconn*)> admin(PQconnectdb("dbname=postgres"), PQfinish);
        PgExec(admin.get(), "create database " + dbname);
        const std::string conninfo = "host=" + Env("PGHOST") + " port=" + Env("PGPORT") +
                                     " user=" + Env("PGUSER") + " dbname=" + dbname;
        FillPostgres(conninfo, options);
        store = std::make_unique<PostgresRecordStore>(conninfo);
        checked = std::make_unique<PostgresRecordStore>(conninfo);
    } else {
        const std::string file = home.path() + "/Client.db";
        // Filled completely before the two stores below open the file, so neither sees the bulk
        // load in progress.
        FillSqlite(file, options);
        store = std::make_unique<SqliteRecordStore>(file, false, true);
        checked = std::make_unique<SqliteRecordStore>(file, false, true);
    }
    std::printf("store: %s, %ld trail rows, %ld issue records, filled in %.1f s\n\n",
                options.postgres ? "postgresql" : "sqlite", options.trailRows, options.recordRows,
                std::chrono::duration<double>(Clock::now() - filled).count());

    MetricsRegistry metrics;
    WebConsoleSources sources;
    sources.checkPassword = [](const std::string& entered) { return entered == "bench"; };
    // The console gets only a pointer, so the registry must outlive it; being declared earlier, it
    // is destroyed later.
    sources.metrics = &metrics;
    sources.store = std::move(store);
    sources.sharedStore = options.postgres;
    sources.listener = "门锁接口";
    // The last day of the trail is "today".
    const platform::DateTime last =
        platform::MakeDateTime(2025, 1, 1) + std::chrono::seconds(options.trailRows * 31);
    // Pins the console's clock to the end of the trail. With the real time, views that depend on
    // the current day would find no rows or change from run to run.
    sources.now = [last] { return last; };
    WebConsole console(std::move(sources));
    // Port 0 lets the system choose a free port, which is why the real one is asked for
    // afterwards.
    console.Start("127.0.0.1", 0, nullptr);
    const uint16_t port = console.Port();
    const std::string cookie = Login(port);

    // The first ten characters of the formatted time are the date, 2025-12-25 with the default
    // trail; the month then starts at 2025-11-25.
    const std::string today = platform::FormatDateTime(last).substr(0, 10);
    const std::string month = platform::FormatDateTime(last - std::chrono::days(30)).substr(0, 10);
    // The searches are chosen to hit the generated rows. Registration 00099999 belongs to trail
    // rows 299997 to 299999, card 300001 to trail row 300000, a failed one, and to issue record
    // 100000. The guest name part ends in 29999, which fits record 29999 and records 299990 to
    // 299999. A day holds about 2787 trail rows, one each 31 s. Changing a formula in the fills
    // means changing these values too.
    const std::vector<Page> pages = {
        {"status", "/"},
        {"trail, newest", "/trail"},
        {"trail, page 200", "/trail?page=200"},
        {"trail, PMS room", "/trail?room=20142"},
        {"trail, lock number", "/trail?room=201042"},
        {"trail, guest name part", "/trail?guest=%E5%AE%A2%E4%BA%BA29999"},
        {"trail, registration", "/trail?reg=00099999"},
        {"trail, card number", "/trail?card=300001"},
        {"trail, blank card", "/trail?card=%E7%A9%BA%E7%99%BD%E5%8D%A1"},
        {"trail, failed, a month", "/trail?result=failed&from=" + month + "&to=" + today},
        {"trail, erases of a day", "/trail?op=EraseCard&from=" + today + "&to=" + today},
        {"day", "/day?date=" + today},
        {"charts", "/charts"},
        {"rooms", "/rooms?q=10"},
        {"CSV, a day", "/trail.csv?from=" + today + "&to=" + today, false},
        {"CSV, a month", "/trail.csv?from=" + month + "&to=" + today, false},
        {"xlsx, a day", "/trail.xlsx?from=" + today + "&to=" + today, false},
    };
    std::printf("%-28s %8s %10s %10s %12s\n", "page", "count", "p50 ms", "p95 ms", "bytes");
    bool ok = true;
    for (const Page& page : pages) {
        std::vector<double> micros;
        long bytes = 0;
        // Downloads are only reported, so three rounds are enough for them whatever --rounds says.
        const int rounds = page.page ? options.rounds : 3;
        for (int i = 0; i < rounds; ++i) {
            const auto start = Clock::now();
            bytes = Get(port, page.path, cookie);
            micros.push_back(bench::Micros(Clock::now() - start));
            // Stops after the first failed request; bytes stays negative, which marks the page as
            // FAILED below.
            if (bytes < 0) break;
        }
        // The samples are in microseconds; dividing by 1000 gives the milliseconds that the table
        // and the limit use.
        const double p50 = bench::Percentile(micros, 50) / 1000;
        // A page must answer with a median below 200 ms, so exactly 200 misses. A download only
        // has to answer.
        const bool met = bytes >= 0 && (!page.page || p50 < 200);
        ok = ok && met;
        std::printf("%-28s %8zu %10.1f %10.1f %12ld %s\n", page.name, micros.size(), p50,
                    bench::Percentile(micros, 95) / 1000, bytes,
                    bytes < 0   ? "FAILED"
                    : page.page ? (met ? "target < 200 ms met" : "target < 200 ms MISSED")
                                : "");
    }
    // Stopped first, so the console does not compete with the integrity check for the store while
    // that is timed.
    console.Stop();
    // The shared store's check looks for a number given twice; Client.db's is SQLite's own
    // integrity check of every page of the file, reported but not held to the target.
    {
        std::vector<double> micros;
        std::string outcome;
        for (int i = 0; i < (options.postgres ? options.rounds : 3); ++i) {
            const auto start = Clock::now();
            const std::vector<std::string> lines = checked->CheckIntegrity();
            micros.push_back(bench::Micros(Clock::now() - start));
            // Only the first line of the last round is kept. It must read "ok"; no lines at all
            // leave it empty, which counts as not met.
            outcome = lines.empty() ? "" : lines.front();
        }
        const double p50 = bench::Percentile(micros, 50) / 1000;
        // The 100 ms limit applies to the shared store alone; for SQLite the outcome decides by
        // itself.
        const bool met = outcome == "ok" && (!options.postgres || p50 < 100);
        ok = ok && met;
        std::printf("%-28s %8zu %10.1f %10.1f %12s %s\n", "vorpade-admin check", micros.size(), p50,
                    bench::Percentile(micros, 95) / 1000, outcome.c_str(),
                    options.postgres ? (met ? "target < 100 ms met" : "target < 100 ms MISSED")
                                     : (outcome == "ok" ? "" : "FAILED"));
    }
    if (options.postgres) {
        std::unique_ptr<PGconn, void (*)(PGconn*)> admin(PQconnectdb("dbname=postgres"), PQfinish);
        // The console's store and the checking store still hold connections to this database.
        // Without force, PostgreSQL would refuse to drop it while they are open.
        PgExec(admin.get(), "drop database " + dbname + " with (force)");
    }
    return ok ? 0 : 1;
}

}  // namespace

// Reads the options, then runs the benchmark. Exit status 2 means wrong usage or a failed setup,
// which keeps it apart from the 1 that Run returns for a missed target or a failed page.
int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument as a number and moves i past it, so the loop does not read it as
        // an option. For "--trail 5000" i goes from 1 to 2, and the loop continues at 3. A missing
        // or non-numeric value throws.
        const auto value = [&]() -> long {
            if (i + 1 >= argc) throw std::runtime_error(arg + " needs a value");
            return std::stol(argv[++i]);
        };
        // Inside the loop, so that a bad value is reported and ends the program before any store
        // is created.
        try {
            if (arg == "--postgresql") {
                options.postgres = true;
            } else if (arg == "--trail") {
                options.trailRows = value();
            } else if (arg == "--records") {
                options.recordRows = value();
            } else if (arg == "--rounds") {
                options.rounds = static_cast<int>(value());
            } else {
                std::fprintf(
                    stderr,
                    "usage: vorpade-bench-console [--postgresql] [--trail N] [--records N] [--rounds N]\n");
                return 2;
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "vorpade-bench-console: %s\n", e.what());
            return 2;
        }
    }
    try {
        return Run(options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vorpade-bench-console: %s\n", e.what());
        return 2;
    }
}

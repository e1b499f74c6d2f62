// vorpade-bench-pg: IssueCard with the shared PostgreSQL store against its floor of this run
// (loopback echo + one PostgreSQL transaction that takes a number and inserts a record), and
// three vorpade processes with 16 clients each issuing cards at once. Runs inside a PostgreSQL
// environment given by the PG* variables (scripts/bench-pg.sh makes a throw-away one).
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/EchoServer.h"
#include "bench/PmsClient.h"
#include "bench/ServerProcess.h"
#include "bench/Stats.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using bench::IssueCardRequest;
using bench::Micros;

// The concurrent run comes to 3 x 16 x 10 = 480 requests.
constexpr int kRequests = 500;
constexpr int kProcesses = 3;
constexpr int kClientsEach = 16;
constexpr int kPerClient = 10;

// The card number of a "200" reply; -1 for anything else.
long long IssuedNumber(const std::optional<std::string>& reply) {
    if (!reply || reply->find("<ResultCode>200</ResultCode>") == std::string::npos) return -1;
    // The number starts right after the tag, whose text "<CardNo>" is 8 characters long.
    const std::size_t at = reply->find("<CardNo>") + 8;
    return std::atoll(reply->substr(at, reply->find("</CardNo>") - at).c_str());
}

struct Conn {
    // The unique_ptr takes the connection before its status is checked, because libpq wants
    // PQfinish even after a failed connect. A throw from here still releases it, and the error
    // text has been copied into the exception by then.
    explicit Conn(const std::string& conninfo) : conn(PQconnectdb(conninfo.c_str()), PQfinish) {
        if (PQstatus(conn.get()) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conn.get()));
        // Server notices would otherwise go to stderr and mix with the printed table.
        PQsetNoticeProcessor(
            conn.get(), [](void*, const char*) {}, nullptr);
    }
    // Runs one statement with text parameters, where a null pointer stands for SQL NULL.
    // PQexecParams accepts a single statement per call, which is why the transaction below is sent
    // in four steps. Rows are received in full and then dropped; a caller only learns whether the
    // statement worked.
    void Exec(const std::string& sql, const std::vector<const char*>& params = {}) {
        std::unique_ptr<PGresult, void (*)(PGresult*)> result(
            PQexecParams(conn.get(), sql.c_str(), static_cast<int>(params.size()), nullptr, params.data(),
                         nullptr, nullptr, 0),
            PQclear);
        const auto status = PQresultStatus(result.get());
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            throw std::runtime_error(PQerrorMessage(conn.get()));
        }
    }
    std::unique_ptr<PGconn, void (*)(PGconn*)> conn;
};

void PrintRow(const char* name, int count, int concurrency, const std::vector<double>& micros, int failed) {
    std::printf("%-36s %8d %6d %10.1f %10.1f %10.1f %8d\n", name, count, concurrency,
                bench::Percentile(micros, 50), bench::Percentile(micros, 95), bench::Percentile(micros, 99),
                failed);
}

// A desk: its own home, encoder and port, on the shared database.
struct Desk {
    Desk(const std::string& binDir, const std::string& conninfo) : port(bench::FreeLoopbackPort()) {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, well before the server starts and reads it.
        std::ofstream(home.path() + "/Option.ini", std::ios::binary | std::ios::trunc)
            << "[SysOption]\r\nDoorlockPortNo=" << port
            << "\r\n[DoorlockOption]\r\nSaveDoorlockRecord=1\r\n[DoorLockOptions]\r\nCommPort=COM1\r\n"
               "HotelFlag=1\r\nCurrentCardNo=1\r\n[Database]\r\nKind=postgresql\r\nConninfo="
            << conninfo << "\r\n";
        std::filesystem::create_directories(home.path() + "/encoder");
        bench::RunQuiet({binDir + "/cardenc-sim", "--dir", home.path() + "/encoder", "feed", "1", "100000"});
        server = std::make_unique<bench::ServerProcess>(binDir + "/vorpade", home.path());
        // A negative time means the server exited or was not listening within the timeout. When
        // this throws, the members already built are destroyed, which stops the process and
        // removes the home.
        if (server->WaitListening(port, 20s).count() < 0) throw std::runtime_error("vorpade did not start");
    }
    bench::TempHome home;
    uint16_t port;
    // Has to stay the last member: destruction runs in reverse, so the server stops before its
    // home is deleted.
    std::unique_ptr<bench::ServerProcess> server;
};

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    // getenv gives null for an unset variable, and a std::string must not be built from null.
    return value != nullptr ? value : "";
}

constexpr int kTrailRows = 1000000;
constexpr int kPages = 200;

// Fills the trail table, then times two queries against it: one without a filter and one for a
// single room. The target applies to the slower median, so a fast result in one cannot hide a slow
// one in the other.
bool ConsolePage(const std::string& conninfo) {
    Conn db(conninfo);
    // A year of rows over 2000 rooms; every tenth a failure.
    db.Exec(
        "insert into T_CardEvent(EventTime, Peer, Operation, EncoderId, ResultCode, Reason, CardNo, RoomKey,"
        " RegisterId, HotelFlag)"
        " select timestamp '2025-01-01' + (i * interval '31 seconds'), '10.0.0.5',"
        " (array['IssueCard', 'ReadCard', 'EraseCard'])[1 + i % 3], '1', case when i % 10 = 0 then '500' else"
        " '200' end, case when i % 10 = 0 then '写卡失败' else '' end, i % 16777214 + 1,"
        " '001' || lpad((i % 2000)::text, 6, '0'), 'R-' || i, 1 from generate_series(1, " +
        std::to_string(kTrailRows) + ") i");
    // Refreshes the planner's statistics right after the bulk load, so the timings do not depend
    // on when autovacuum gets to the table.
    db.Exec("analyze T_CardEvent");
    const auto measure = [&](const char* room) {
        std::vector<double> micros;
        for (int i = 0; i < kPages; ++i) {
            const auto start = Clock::now();
            // The last parameter cycles through 0, 50, 100 and 150: for i = 6 it is 6 % 4 * 50 =
            // 100. The temporary string behind c_str() lives until the whole call has returned.
            db.Exec("select * from vorpade_console_events($1, null, null, null, null, null, $2::bigint, 50)",
                    {room, std::to_string(i % 4 * 50).c_str()});
            micros.push_back(Micros(Clock::now() - start));
        }
        return micros;
    };
    const std::vector<double> newest = measure(nullptr);
    const std::vector<double> oneRoom = measure("000042");
    PrintRow("console trail page, 1M rows", kPages, 1, newest, 0);
    PrintRow("console trail page, 1M rows, room", kPages, 1, oneRoom, 0);
    const double p50 = std::max(bench::Percentile(newest, 50), bench::Percentile(oneRoom, 50));
    // The limit is in microseconds, so 100000 means a tenth of a second.
    const bool ok = p50 < 100000;
    std::printf("console trail page p50 (slower of the two) %8.0f us  target < 100000 us  %s\n", p50,
                ok ? "met" : "MISSED");
    return ok;
}

int Run() {
    // The other programs are looked up next to this executable, whatever the working directory is.
    const std::string binDir = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
    // The process id keeps runs that overlap on one server from using the same database name.
    const std::string dbname = "vorpade_bench_" + std::to_string(getpid());
    // A new database has to be created from a connection to an existing one. This temporary
    // connection closes at the end of the statement.
    Conn("dbname=postgres").Exec("create database " + dbname);
    const std::string conninfo =
        "host=" + Env("PGHOST") + " port=" + Env("PGPORT") + " user=" + Env("PGUSER") + " dbname=" + dbname;
    // As the owner would before any desk connects.
    const std::string initDb =
        "'" + binDir + "/vorpade-admin' init-db --conninfo '" + conninfo + "' >/dev/null";
    if (std::system(initDb.c_str()) != 0) throw std::runtime_error("vorpade-admin init-db failed");

    std::printf("vorpade-bench-pg: %d requests, %d processes x %d clients, 127.0.0.1 only\n\n", kRequests,
                kProcesses, kClientsEach);
    std::printf("%-36s %8s %6s %10s %10s %10s %8s\n", "measurement", "requests", "conc", "p50 us", "p95 us",
                "p99 us", "failed");

    // Floor: the wire, and the database work one issue cannot do without.
    std::vector<double> echo;
    {
        bench::EchoServer server;
        for (int i = 0; i < kRequests; ++i) {
            const auto start = Clock::now();
            bench::PmsCall(server.port(), IssueCardRequest(i));
            echo.push_back(Micros(Clock::now() - start));
        }
    }
    std::vector<double> transaction;
    {
        // Stays up for the whole block, so the transactions are timed with an idle desk attached
        // to the same database.
        Desk warm(binDir, conninfo);  // creates the schema as vorpade does
        Conn db(conninfo);
        for (int i = 0; i < kRequests; ++i) {
            const std::string reg = "F" + std::to_string(i);
            const auto start = Clock::now();
            db.Exec("begin");
            // Counter row 99 is used here alone, while the desks are configured with HotelFlag 1,
            // so the floor does not touch their row. The first pass inserts 1 and later ones add
            // one; after 16777214 the remainder is 0 and the count starts again at 1.
            db.Exec(
                "insert into T_CardCounter(HotelFlag, CurrentCardNo) values(99, 1) on conflict (HotelFlag) "
                "do update"
                " set CurrentCardNo = mod(T_CardCounter.CurrentCardNo, 16777214) + 1 returning "
                "CurrentCardNo");
            db.Exec(
                "insert into T_IssueCardRecord(RegisterId, CardNo, RoomNo, CardType, OpratingTime)"
                " values($1, '1', '101001', 1, now())",
                {reg.c_str()});
            // The commit belongs in the timed window: with PostgreSQL's default settings it waits
            // there for the log to reach disk.
            db.Exec("commit");
            transaction.push_back(Micros(Clock::now() - start));
        }
    }
    PrintRow("floor: echo, IssueCard text", kRequests, 1, echo, 0);
    PrintRow("floor: PostgreSQL number + record txn", kRequests, 1, transaction, 0);

    // One desk, one client.
    std::vector<double> issue;
    int failed = 0;
    {
        Desk desk(binDir, conninfo);
        for (int i = 0; i < kRequests; ++i) {
            const auto start = Clock::now();
            // A failed request is counted and still leaves its time in the series; `failed` being
            // above zero is enough to miss the target below.
            if (IssuedNumber(bench::PmsCall(desk.port, IssueCardRequest(i))) < 0) ++failed;
            issue.push_back(Micros(Clock::now() - start));
        }
    }
    PrintRow("vorpade IssueCard (postgresql)", kRequests, 1, issue, failed);

    // Three desks, sixteen clients each, all at once.
    std::vector<std::unique_ptr<Desk>> desks;
    // Each Desk constructor returns once its server accepts connections, so all three are ready
    // before the first client thread starts.
    for (int p = 0; p < kProcesses; ++p) desks.push_back(std::make_unique<Desk>(binDir, conninfo));
    std::mutex mutex;
    std::vector<double> concurrent;
    std::vector<long long> numbers;
    std::atomic<int> concurrentFailed{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < kProcesses; ++p) {
        for (int c = 0; c < kClientsEach; ++c) {
            // p and c are copied because the loops change them while threads run; the rest is
            // shared by reference and outlives the join below.
            threads.emplace_back([&, p, c] {
                for (int i = 0; i < kPerClient; ++i) {
                    const auto start = Clock::now();
                    const long long n =
                        IssuedNumber(bench::PmsCall(desks[p]->port, IssueCardRequest(c * 1000 + i), 120s));
                    // Taken before the lock, so waiting for other clients to store their results
                    // is not measured.
                    const double took = Micros(Clock::now() - start);
                    std::lock_guard lock(mutex);
                    concurrent.push_back(took);
                    if (n < 0) {
                        ++concurrentFailed;
                    } else {
                        numbers.push_back(n);
                    }
                }
            });
        }
    }
    for (auto& t : threads) t.join();
    // Stops the three servers, so they put no load on the database during the console page
    // timings.
    desks.clear();
    PrintRow("vorpade IssueCard, 3 processes", static_cast<int>(concurrent.size()), kProcesses * kClientsEach,
             concurrent, concurrentFailed.load());

    // The set drops repeats, so equal sizes mean that no number was given out twice across the
    // three processes.
    const std::set<long long> distinct(numbers.begin(), numbers.end());
    // With medians of 100 us for the echo, 900 us for the transaction and 1800 us for an issue,
    // the ratio is 1800 / 1000 = 1.80 and meets the target, unless a request failed.
    const double floor = bench::Percentile(echo, 50) + bench::Percentile(transaction, 50);
    const double ratio = bench::Percentile(issue, 50) / floor;
    const bool ratioOk = ratio <= 2.0 && failed == 0;
    const bool distinctOk = distinct.size() == numbers.size() && concurrentFailed == 0;
    std::printf("\ncard numbers issued by 3 processes: %zu, distinct: %zu\n", numbers.size(),
                distinct.size());
    std::printf("IssueCard p50 / (echo p50 + transaction p50)  %6.2f  target <= 2.00  %s\n", ratio,
                ratioOk ? "met" : "MISSED");
    std::printf("all numbers distinct                                         %s\n",
                distinctOk ? "met" : "MISSED");

    // The web console's trail page: 50 rows, newest first, over a million trail rows, through
    // the function a desk's console calls (unfiltered, and for one room's lock number).
    const bool pageOk = ConsolePage(conninfo);
    // A database cannot be dropped from a connection to itself, so this goes through `postgres`
    // again; force ends sessions that are still attached.
    Conn("dbname=postgres").Exec("drop database " + dbname + " with (force)");
    // Exit status 0 means every target was met and 1 that at least one was missed; main gives 2
    // when the run itself broke off.
    return ratioOk && distinctOk && pageOk ? 0 : 1;
}

}  // namespace

int main() {
    try {
        return Run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vorpade-bench-pg: %s\n", e.what());
        return 2;
    }
}

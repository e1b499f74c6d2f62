// The shared PostgreSQL store against a real server: pg_virtualenv (with-postgres.sh) starts a
// throw-away cluster and sets PG* for it. Without one the tests skip.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/IniFile.h"
#include "store/PostgresRecordStore.h"
#include "tests/store/StoreFixture.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::TempDir;
using Rows = std::vector<std::vector<std::string>>;

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// Runs SQL on the cluster as the test's own superuser; every column as text ("NULL" for NULL).
Rows Sql(const std::string& dbname, const std::string& sql) {
    std::unique_ptr<PGconn, void (*)(PGconn*)> conn(
        PQconnectdb(("dbname=" + dbname + " connect_timeout=5").c_str()), PQfinish);
    if (PQstatus(conn.get()) != CONNECTION_OK) {
        ADD_FAILURE() << PQerrorMessage(conn.get());
        return {};
    }
    std::unique_ptr<PGresult, void (*)(PGresult*)> result(PQexec(conn.get(), sql.c_str()), PQclear);
    const ExecStatusType status = PQresultStatus(result.get());
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
        ADD_FAILURE() << sql << ": " << PQerrorMessage(conn.get());
        return {};
    }
    Rows rows;
    for (int r = 0; r < PQntuples(result.get()); ++r) {
        std::vector<std::string> row;
        for (int c = 0; c < PQnfields(result.get()); ++c) {
            row.emplace_back(PQgetisnull(result.get(), r, c) ? "NULL" : PQgetvalue(result.get(), r, c));
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::string Scalar(const std::string& dbname, const std::string& sql) {
    const Rows rows = Sql(dbname, sql);
    return rows.empty() || rows[0].empty() ? "" : rows[0][0];
}

// Each test gets a fresh database of its own; the password stays in PGPASSWORD, never in a file
// the program writes.
class PostgresTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (Env("VORPADE_TEST_PG") != "1")
            GTEST_SKIP() << "no PostgreSQL cluster (run through with-postgres.sh)";
        static std::atomic<int> serial{0};
        dbname_ = "vorpade_test_" + std::to_string(getpid()) + "_" + std::to_string(serial++);
        Sql("postgres", "create database " + dbname_);
    }
    std::string Conninfo() const {
        return "host=" + Env("PGHOST") + " port=" + Env("PGPORT") + " user=" + Env("PGUSER") +
               " dbname=" + dbname_;
    }
    std::string DatabaseIni() const {
        return "[Database]\r\nKind=postgresql\r\nConninfo=" + Conninfo() + "\r\n";
    }

    std::string dbname_;
};

TEST_F(PostgresTest, CounterSeedsOncePerHotelFlagAndWraps) {
    PostgresRecordStore store(Conninfo());
    // First use of a flag starts after the seed; later seeds are ignored.
    EXPECT_EQ(store.TakeCardNo(12, 41), 42);
    EXPECT_EQ(store.TakeCardNo(12, 900), 43);
    // The wrap rule of the file counter: after 16777214 comes 1, a negative seed still gives a serial.
    EXPECT_EQ(store.TakeCardNo(7, 16777213), 16777214);
    EXPECT_EQ(store.TakeCardNo(7, 0), 1);
    EXPECT_EQ(store.TakeCardNo(-3, -5), platform::NextSerialAfter(-5));
    EXPECT_EQ(Sql(dbname_, "select HotelFlag, CurrentCardNo from T_CardCounter order by HotelFlag"),
              (Rows{{"-3", std::to_string(platform::NextSerialAfter(-5))}, {"7", "1"}, {"12", "43"}}));
    EXPECT_EQ(Scalar(dbname_, "select Version from T_SchemaVersion"), "1");
}

TEST_F(PostgresTest, ConnectionsRacingForTheFirstUseGiveDistinctNumbers) {
    constexpr int kStores = 4;
    constexpr int kEach = 100;
    std::vector<std::future<std::vector<int64_t>>> takers;
    for (int i = 0; i < kStores; ++i) {
        takers.push_back(std::async(std::launch::async, [this] {
            PostgresRecordStore store(Conninfo());  // each creates the schema when it is missing
            std::vector<int64_t> numbers;
            for (int n = 0; n < kEach; ++n) numbers.push_back(store.TakeCardNo(5, 100));
            return numbers;
        }));
    }
    std::set<int64_t> all;
    for (auto& taker : takers) {
        for (int64_t n : taker.get()) EXPECT_TRUE(all.insert(n).second) << n;
    }
    EXPECT_EQ(all.size(), std::size_t{kStores * kEach});
    EXPECT_EQ(*all.begin(), 101);
    EXPECT_EQ(*all.rbegin(), 100 + kStores * kEach);
}

TEST_F(PostgresTest, UnreachableServerThrowsAndAnEndedSessionIsReplaced) {
    PostgresRecordStore broken("host=127.0.0.1 port=1 dbname=x connect_timeout=2");
    EXPECT_THROW(broken.TakeCardNo(1, 1), StoreError);
    EXPECT_THROW(broken.AddRoom("1", platform::Now()), StoreError);

    PostgresRecordStore store(Conninfo());
    store.AddRoom("0101", platform::MakeDateTime(2026, 1, 10, 14));
    // The server ends the idle session (and waits until it has): the store sees the closed
    // session before its next statement and connects again, so the call succeeds.
    Sql("postgres", "select pg_terminate_backend(pid, 10000) from pg_stat_activity where datname = '" +
                        dbname_ + "' and application_name = 'vorpade'");
    EXPECT_EQ(store.GetLastCheckInTime("0101"), platform::MakeDateTime(2026, 1, 10, 14));
    EXPECT_EQ(Scalar("postgres", "select count(*) from pg_stat_activity where datname = '" + dbname_ +
                                     "' and application_name = 'vorpade'"),
              "1");
}

// ---- several vorpade processes on one database -------------------------------------------

std::string IssueXml(int n) {
    const std::string room = "00" + std::to_string(1000 + n % 9000).substr(0, 4);
    testsupport::IssueCardRequest request;
    request.registerId = "R-" + std::to_string(n);
    request.room = room;
    return request.Xml();
}

// The card number of a "200" reply, or -1 for any other reply, or -2 for none.
int64_t IssuedNumber(const std::optional<std::string>& reply) {
    if (!reply || reply->empty()) return -2;
    if (reply->find("<ResultCode>200</ResultCode>") == std::string::npos) return -1;
    const std::size_t at = reply->find("<CardNo>") + 8;
    return std::stoll(reply->substr(at, reply->find("</CardNo>") - at));
}

// A vorpade with its own home, encoder and port, restartable on the same home.
class Desk {
public:
    Desk(const std::string& extraIni) : port_(testsupport::FreePort()) {
        const std::string ini = "[SysOption]\r\nDoorlockPortNo=" + std::to_string(port_) +
                                "\r\n[DoorLockOptions]\r\nHotelFlag=12\r\nCurrentCardNo=1000\r\n"
                                "[DoorlockOption]\r\nSaveDoorlockRecord=1\r\n" +
                                extraIni;
        testsupport::WriteFile(home_.file("Option.ini"), ini);
        std::filesystem::create_directories(SimDir());
        EXPECT_EQ(testsupport::RunSim(SimDir(), {"put", "1", "blank"}).exitStatus, 0);
        Start();
    }
    ~Desk() {
        if (process_ && process_->Running()) {
            process_->Signal(SIGTERM);
            if (!process_->Wait(10s)) process_->Signal(SIGKILL);
        }
    }
    void Start() {
        process_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{testsupport::BinPath("vorpade")},
            std::map<std::string, std::string>{{"VORPADE_HOME", home_.path()},
                                               {"CARDENC_SIM_DIR", SimDir()},
                                               {"QT_QPA_PLATFORM", "offscreen"}},
            home_.file("stdout.txt"));
        ASSERT_TRUE(testsupport::WaitForPort(port_)) << testsupport::ReadFile(home_.file("stdout.txt"));
    }
    void Kill() {
        process_->Signal(SIGKILL);
        ASSERT_TRUE(process_->Wait(10s));
    }
    std::optional<std::string> Request(const std::string& text) const {
        return testsupport::PmsRequest(port_, text, 30s);
    }
    std::string Log() const {
        std::string all;
        for (const auto& entry : std::filesystem::directory_iterator(home_.path())) {
            if (entry.path().extension() == ".LOG") all += testsupport::ReadAnsiFile(entry.path().string());
        }
        return all;
    }
    int32_t FileCounter() const {
        return platform::IniFile(home_.file("Option.ini"))
            .ReadInteger("DoorLockOptions", "CurrentCardNo", -1);
    }
    // Option.ini's copy of the counter is written just after the number is taken, off the
    // request's way: waits up to ten seconds for it to be `expected`, then gives what it is.
    int32_t FileCounterOnceWritten(int32_t expected) const {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        int32_t value = FileCounter();
        while (value != expected && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
            value = FileCounter();
        }
        return value;
    }

private:
    std::string SimDir() const { return home_.path() + "encoder"; }

    TempDir home_;
    uint16_t port_;
    std::unique_ptr<ChildProcess> process_;
};

// Issues `count` cards on one desk from `clients` PMS connections at once; gives every outcome.
std::vector<int64_t> IssueMany(const Desk& desk, int count, int clients, int firstRequest) {
    std::mutex mutex;
    std::vector<int64_t> outcomes;
    std::atomic<int> next{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&] {
            for (int i = next++; i < count; i = next++) {
                const int64_t outcome = IssuedNumber(desk.Request(IssueXml(firstRequest + i)));
                std::lock_guard lock(mutex);
                outcomes.push_back(outcome);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    return outcomes;
}

TEST_F(PostgresTest, ThreeDesksShareOneSequenceRecordsAndTrail) {
    std::vector<std::unique_ptr<Desk>> desks;
    for (int i = 0; i < 3; ++i) desks.push_back(std::make_unique<Desk>(DatabaseIni()));
    std::vector<std::future<std::vector<int64_t>>> runs;
    for (int i = 0; i < 3; ++i) {
        runs.push_back(
            std::async(std::launch::async, [&, i] { return IssueMany(*desks[i], 50, 4, i * 1000); }));
    }
    std::set<int64_t> numbers;
    std::vector<int64_t> highestOfDesk(3, 0);
    for (int i = 0; i < 3; ++i) {
        for (int64_t n : runs[i].get()) {
            EXPECT_GT(n, 0) << "an issue failed";
            EXPECT_TRUE(numbers.insert(n).second) << "number given twice: " << n;
            highestOfDesk[i] = std::max(highestOfDesk[i], n);
        }
    }
    ASSERT_EQ(numbers.size(), 150u);
    // Seeded once from CurrentCardNo=1000, then one sequence across the desks.
    EXPECT_EQ(*numbers.begin(), 1001);
    EXPECT_EQ(*numbers.rbegin(), 1150);
    EXPECT_EQ(Sql(dbname_, "select HotelFlag, CurrentCardNo from T_CardCounter"), (Rows{{"12", "1150"}}));
    EXPECT_EQ(Scalar(dbname_, "select count(distinct CardNo) from T_IssueCardRecord"), "150");
    EXPECT_EQ(Scalar(dbname_, "select count(*) from T_IssueCardRecord"), "150");
    EXPECT_EQ(
        Scalar(dbname_,
               "select count(distinct CardNo) from T_CardEvent where Operation = 'IssueCard'"
               " and ResultCode = '200' and EncoderId = '1' and Peer = '127.0.0.1' and RoomKey like '001%'"
               " and RegisterId like 'R-%'"),
        "150");
    // Every desk's Option.ini still shows the last number it gave (the sequence only rises here).
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(desks[i]->FileCounterOnceWritten(highestOfDesk[i]), highestOfDesk[i]) << "desk " << i;
    }

    // Reads and erases leave their rows too; a request that gets no reply says why.
    EXPECT_GT(IssuedNumber(desks[0]->Request("<DoorRequest type=\"ReadCard\"/>")), 1000);
    EXPECT_EQ(desks[0]->Request("<DoorRequest type=\"IssueCard\"><a/></DoorRequest>"), "");
    EXPECT_NE(desks[0]->Request("<DoorRequest type=\"EraseCard\"/>").value_or("").find("<ResultCode>200<"),
              std::string::npos);
    const Rows last = Sql(dbname_,
                          "select Operation, ResultCode, Reason <> '', CardNo is null from T_CardEvent"
                          " order by Id desc limit 2");
    EXPECT_EQ(last, (Rows{{"EraseCard", "200", "f", "t"}, {"IssueCard", "", "t", "t"}}));
    EXPECT_EQ(Scalar(dbname_,
                     "select count(*) from T_CardEvent where Operation = 'ReadCard' and ResultCode = '200'"),
              "1");
}

TEST_F(PostgresTest, DeskKilledInTheMiddleAndRestartedGivesNoNumberTwice) {
    std::vector<std::unique_ptr<Desk>> desks;
    for (int i = 0; i < 3; ++i) desks.push_back(std::make_unique<Desk>(DatabaseIni()));
    std::vector<std::future<std::vector<int64_t>>> runs;
    for (int i = 0; i < 3; ++i) {
        runs.push_back(
            std::async(std::launch::async, [&, i] { return IssueMany(*desks[i], 40, 2, i * 1000); }));
    }
    std::this_thread::sleep_for(300ms);
    desks[1]->Kill();
    std::vector<int64_t> outcomes;
    for (auto& run : runs) {
        for (int64_t n : run.get()) outcomes.push_back(n);
    }
    desks[1]->Start();
    for (int64_t n : IssueMany(*desks[1], 20, 2, 5000)) outcomes.push_back(n);

    std::set<int64_t> given;
    for (int64_t n : outcomes) {
        if (n > 0) {
            EXPECT_TRUE(given.insert(n).second) << "number given twice: " << n;
        }
    }
    // The desks that ran on and the restarted one all issued; the counter is at the top.
    EXPECT_GE(given.size(), 100u);
    EXPECT_EQ(Scalar(dbname_, "select CurrentCardNo from T_CardCounter where HotelFlag = 12"),
              std::to_string(*given.rbegin()));
    EXPECT_EQ(Scalar(dbname_, "select count(*) - count(distinct CardNo) from T_IssueCardRecord"), "0");
}

TEST_F(PostgresTest, IssuesFailCleanlyWhileTheServerIsDownAndResumeAfter) {
    const std::string ctl = Env("VORPADE_TEST_PG_CTL");
    ASSERT_FALSE(ctl.empty());
    Desk desk(DatabaseIni());
    EXPECT_EQ(IssuedNumber(desk.Request(IssueXml(1))), 1001);

    ASSERT_EQ(std::system((ctl + " stop -m fast >/dev/null 2>&1").c_str()), 0);
    // No reply, no card, no number used; reads go on.
    EXPECT_EQ(desk.Request(IssueXml(2)), "");
    EXPECT_EQ(desk.FileCounterOnceWritten(1001), 1001);
    EXPECT_EQ(IssuedNumber(desk.Request("<DoorRequest type=\"ReadCard\"/>")), 1001);
    ASSERT_EQ(std::system((ctl + " start >/dev/null 2>&1").c_str()), 0);

    EXPECT_EQ(IssuedNumber(desk.Request(IssueXml(3))), 1002);
    EXPECT_EQ(desk.FileCounterOnceWritten(1002), 1002);
    // Restarted while the desk was idle: the next request finds the closed session and connects
    // again before it takes a number, so it is served.
    ASSERT_EQ(std::system((ctl + " restart -m fast >/dev/null 2>&1").c_str()), 0);
    EXPECT_EQ(IssuedNumber(desk.Request(IssueXml(4))), 1003) << desk.Log();
    EXPECT_NE(desk.Log().find("请求未完成，未发送回复: PostgreSQL"), std::string::npos) << desk.Log();
    EXPECT_EQ(Scalar(dbname_, "select string_agg(CardNo, ',' order by CardNo) from T_IssueCardRecord"),
              "1001,1002,1003");
}

TEST_F(PostgresTest, MigrateCopiesClientDbAndCounterOnceAndCheckShowsThem) {
    TempDir home;
    storetest::WriteOldStore(home.path());
    const std::vector<std::string> migrate = {testsupport::BinPath("vorpade-admin"),
                                              "--data",
                                              home.path(),
                                              "migrate",
                                              "--to-postgresql",
                                              Conninfo()};
    const auto first = testsupport::RunCommand(migrate);
    EXPECT_EQ(first.exitStatus, 0) << first.output;
    EXPECT_EQ(
        first.output,
        "房间: 新复制 1 行，已有 0 行\n发卡记录: 新复制 3 行，已有 0 行\n卡操作记录: 新复制 0 行，已有 0 行\n"
        "卡号计数: 酒店标识 12 从 77 开始\n");
    const auto second = testsupport::RunCommand(migrate);
    EXPECT_EQ(second.exitStatus, 0) << second.output;
    EXPECT_EQ(
        second.output,
        "房间: 新复制 0 行，已有 1 行\n发卡记录: 新复制 0 行，已有 3 行\n卡操作记录: 新复制 0 行，已有 0 行\n"
        "卡号计数: 酒店标识 12 已有计数，未改变\n");
    EXPECT_EQ(Sql(dbname_, "select RoomNo, LastCheckInTime from T_Room"),
              (Rows{{"001001101", "2026-01-10 14:00:00"}}));
    EXPECT_EQ(
        Sql(dbname_,
            "select RegisterId, CardNo, GuestName, IsCopy, CheckOutTime from T_IssueCardRecord order by Id"),
        (Rows{{"R1", "5", "张三", "0", "2026-01-12 12:00:00"},
              {"R2", "6", "Ann, \"B\"", "1", "NULL"},
              {"R2", "6", "Ann, \"B\"", "1", "NULL"}}));

    // The desk switched over goes on from the copied counter; the tool then reads the shared store.
    testsupport::WriteFile(home.file("Option.ini"),
                           "[DoorLockOptions]\r\nHotelFlag=12\r\nCurrentCardNo=77\r\n" + DatabaseIni());
    PostgresRecordStore(Conninfo()).TakeCardNo(12, 1);
    const auto check =
        testsupport::RunCommand({testsupport::BinPath("vorpade-admin"), "--data", home.path(), "check"});
    EXPECT_EQ(check.exitStatus, 0) << check.output;
    EXPECT_EQ(check.output, "记录库 (postgresql): 完好\n卡号计数: 酒店标识 12 = 78\n");
    const auto records = testsupport::RunCommand({testsupport::BinPath("vorpade-admin"), "--data",
                                                  home.path(), "records", "--csv", "--room", "001001101"});
    EXPECT_EQ(records.exitStatus, 0) << records.output;
    EXPECT_NE(records.output.find("\r\n2026-01-10 14:01:00,001001101,5,R1,1,0,"), std::string::npos)
        << records.output;
}

}  // namespace

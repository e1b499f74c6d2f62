// The shared PostgreSQL store against a real server: pg_virtualenv (with-postgres.sh) starts a
// throw-away cluster and sets PG* for it. Without one the tests skip.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/CardSerial.h"
#include "platform/IniFile.h"
#include "shell/ApiTokens.h"
#include "store/PostgresRecordStore.h"
#include "store/RecordSpool.h"
#include "store/SqliteRecordStore.h"
#include "tests/store/ApiAccessCases.h"
#include "tests/store/ConsoleSearchCases.h"
#include "tests/store/StoreFixture.h"
#include "tests/support/TestSupport.h"
#include "web/WebPages.h"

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
        // As the database's owner would, once, before any desk connects.
        PostgresRecordStore(Conninfo()).InitSchema();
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

// The seed is the desk's own last number of the flag: a flag's first use starts after it, and the
// counter never gives a number at or below it, not even after the database was rolled back.
TEST_F(PostgresTest, CounterFollowsTheLaterOfItselfAndTheDesksLastNumberAndWraps) {
    PostgresRecordStore store(Conninfo());
    EXPECT_EQ(store.TakeCardNo(12, 41), 42);
    EXPECT_EQ(store.TakeCardNo(12, 30), 43);    // a desk behind the counter: the counter goes on
    EXPECT_EQ(store.TakeCardNo(12, 900), 901);  // a desk ahead of it (a restored backup)
    // The wrap rule of the file counter: after 16777214 comes 1, a negative seed still gives a serial.
    EXPECT_EQ(store.TakeCardNo(7, 16777213), 16777214);
    EXPECT_EQ(store.TakeCardNo(7, 0), 1);
    // A desk that last saw the end of the cycle does not pull a wrapped counter back.
    EXPECT_EQ(store.TakeCardNo(7, 16777214), 2);
    EXPECT_EQ(store.TakeCardNo(-3, -5), platform::NextSerialAfter(-5));
    EXPECT_EQ(Sql(dbname_, "select HotelFlag, CurrentCardNo from T_CardCounter order by HotelFlag"),
              (Rows{{"-3", std::to_string(platform::NextSerialAfter(-5))}, {"7", "2"}, {"12", "901"}}));
    EXPECT_EQ(store.RaiseCounter(12, 5000), 5000);
    EXPECT_EQ(store.RaiseCounter(12, 10), 5000);  // never lowered
    EXPECT_EQ(store.TakeCardNo(12, 901), 5001);
    EXPECT_EQ(Scalar(dbname_, "select Version from T_SchemaVersion"), std::to_string(kPostgresSchemaVersion));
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
    // `env`: further environment of the program (PGPASSWORD for a role of its own).
    // `sysOption`: further keys of [SysOption].
    explicit Desk(const std::string& extraIni, std::map<std::string, std::string> env = {},
                  const std::string& sysOption = "")
        : port_(testsupport::FreePort()), env_(std::move(env)) {
        const std::string ini = "[SysOption]\r\nDoorlockPortNo=" + std::to_string(port_) + "\r\n" +
                                sysOption +
                                "[DoorLockOptions]\r\nHotelFlag=12\r\nCurrentCardNo=1000\r\n"
                                "[DoorlockOption]\r\nSaveDoorlockRecord=1\r\n" +
                                extraIni;
        testsupport::WriteFile(home_.file("Option.ini"), ini);
        std::filesystem::create_directories(SimDir());
        // A card dispenser: the desks' floods of issues never wait for a hand to change the card.
        EXPECT_EQ(testsupport::RunSim(SimDir(), {"feed", "1", "100000"}).exitStatus, 0);
        Start();
    }
    ~Desk() {
        if (process_ && process_->Running()) {
            process_->Signal(SIGTERM);
            if (!process_->Wait(10s)) process_->Signal(SIGKILL);
        }
    }
    void Start() {
        std::map<std::string, std::string> env = env_;
        env["VORPADE_HOME"] = home_.path();
        env["CARDENC_SIM_DIR"] = SimDir();
        env["QT_QPA_PLATFORM"] = "offscreen";
        process_ = std::make_unique<ChildProcess>(std::vector<std::string>{testsupport::BinPath("vorpade")},
                                                  env, home_.file("stdout.txt"));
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

    std::string SimDir() const { return home_.path() + "encoder"; }
    uint16_t Port() const { return port_; }

private:
    TempDir home_;
    uint16_t port_;
    std::map<std::string, std::string> env_;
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
    // A card laid by hand stays on the reader, so the one made is read back.
    ASSERT_EQ(testsupport::RunSim(desk.SimDir(), {"put", "1", "blank"}).exitStatus, 0);
    EXPECT_EQ(IssuedNumber(desk.Request(IssueXml(1))), 1001);

    ASSERT_EQ(std::system((ctl + " stop -m fast >/dev/null 2>&1").c_str()), 0);
    // No reply, no card, no number used; reads go on.
    EXPECT_EQ(desk.Request(IssueXml(2)), "");
    EXPECT_EQ(desk.FileCounterOnceWritten(1001), 1001);
    EXPECT_EQ(IssuedNumber(desk.Request("<DoorRequest type=\"ReadCard\"/>")), 1001);
    ASSERT_EQ(std::system((ctl + " start >/dev/null 2>&1").c_str()), 0);

    // After the failed connect the desk waits a few seconds before it tries the database again;
    // requests meanwhile fail at once and use no number.
    std::string reply;
    for (int i = 0; i < 40 && (reply = desk.Request(IssueXml(3)).value_or("")).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_EQ(IssuedNumber(reply), 1002);
    EXPECT_NE(desk.Log().find("秒后再试"), std::string::npos) << desk.Log();
    EXPECT_EQ(desk.FileCounterOnceWritten(1002), 1002);
    // Restarted while the desk was idle: the next request finds the closed session and connects
    // again before it takes a number, so it is served.
    ASSERT_EQ(std::system((ctl + " restart -m fast >/dev/null 2>&1").c_str()), 0);
    EXPECT_EQ(IssuedNumber(desk.Request(IssueXml(4))), 1003) << desk.Log();
    EXPECT_NE(desk.Log().find("请求未完成，未发送回复: PostgreSQL"), std::string::npos) << desk.Log();
    EXPECT_EQ(Scalar(dbname_, "select string_agg(CardNo::text, ',' order by CardNo) from T_IssueCardRecord"),
              "1001,1002,1003");
}

TEST_F(PostgresTest, MigrateCopiesClientDbAndCounterOnceAndCheckShowsThem) {
    TempDir home;
    storetest::WriteOldStore(home.path());
    SqliteRecordStore(home.file("Client.db"), false).SetPmsRoom({"1203", "1", "12", "112003"});
    const std::vector<std::string> migrate = {testsupport::BinPath("vorpade-admin"),
                                              "--data",
                                              home.path(),
                                              "migrate",
                                              "--to-postgresql",
                                              Conninfo()};
    const auto first = testsupport::RunCommand(migrate);
    EXPECT_EQ(first.exitStatus, 0) << first.output;
    EXPECT_EQ(first.output,
              "房间: 新复制 1 行，已有 0 行\nFIAS 房间表: 复制 1 个房间\n发卡记录: 新复制 3 行，已有 0 行\n"
              "卡操作记录: 新复制 0 行，已有 0 行\n卡号计数: 酒店标识 12 从 77 开始\n");
    EXPECT_EQ(Sql(dbname_, "select * from T_PmsRoom"), (Rows{{"1203", "1", "12", "112003"}}));
    // A database counter lower than the desk's (a restored backup) is raised to it; a higher one stays.
    Sql(dbname_, "update T_CardCounter set CurrentCardNo = 50");
    const auto second = testsupport::RunCommand(migrate);
    EXPECT_EQ(second.exitStatus, 0) << second.output;
    EXPECT_EQ(second.output,
              "房间: 新复制 0 行，已有 1 行\nFIAS 房间表: 数据库已有房间表，未复制\n发卡记录: 新复制 0 "
              "行，已有 3 行\n"
              "卡操作记录: 新复制 0 行，已有 0 行\n卡号计数: 酒店标识 12 从 77 开始\n");
    Sql(dbname_, "update T_CardCounter set CurrentCardNo = 90");
    EXPECT_EQ(testsupport::RunCommand(migrate).output.find("卡号计数: 酒店标识 12 已有计数，未改变\n") !=
                  std::string::npos,
              true);
    Sql(dbname_, "update T_CardCounter set CurrentCardNo = 77");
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
    EXPECT_EQ(check.output, "记录库 (postgresql): 完好\n复制: 没有备库\n卡号计数: 酒店标识 12 = 78\n");
    const auto records = testsupport::RunCommand({testsupport::BinPath("vorpade-admin"), "--data",
                                                  home.path(), "records", "--csv", "--room", "001001101"});
    EXPECT_EQ(records.exitStatus, 0) << records.output;
    EXPECT_NE(records.output.find("\r\n2026-01-10 14:01:00,001001101,5,R1,1,0,"), std::string::npos)
        << records.output;
    // Times the old store holds that are no times are named, never copied as other times.
    TempDir odd;
    storetest::WriteOldStore(odd.path());
    storetest::ChangeStore(
        odd.path(),
        "update T_IssueCardRecord set CheckOutTime = 'tomorrow' where RegisterId = 'R1';"
        "create table T_CardEvent(EventTime TEXT, Peer TEXT, UserName TEXT, Operation TEXT,"
        " EncoderId TEXT, ResultCode TEXT, Reason TEXT, CardNo INTEGER, RoomKey TEXT,"
        " RegisterId TEXT);"
        "insert into T_CardEvent values('yesterday', '10.0.0.5', '', 'IssueCard', '1', '200',"
        " '', 9, '001001101', 'R9');");
    const auto oddRun = testsupport::RunCommand({testsupport::BinPath("vorpade-admin"), "--data", odd.path(),
                                                 "migrate", "--to-postgresql", Conninfo()});
    EXPECT_EQ(oddRun.exitStatus, 0) << oddRun.output;
    EXPECT_NE(oddRun.output.find(
                  "发卡记录（登记号 R1，卡号 5）的时间无法识别，以空值复制: CheckOutTime: tomorrow\n"),
              std::string::npos)
        << oddRun.output;
    EXPECT_NE(oddRun.output.find("卡操作记录（IssueCard，登记号 R9）的时间无法识别，未复制: yesterday\n"),
              std::string::npos)
        << oddRun.output;
    EXPECT_EQ(Scalar(dbname_, "select count(*) from T_CardEvent where RegisterId = 'R9'"), "0");
    EXPECT_EQ(Scalar(dbname_, "select count(*) from T_CardEvent where EventTime < '2000-01-01'"), "0");
}

// What a statement run as `conninfo` says: "ok", or the server's SQLSTATE.
std::string Outcome(const std::string& conninfo, const std::string& sql) {
    std::unique_ptr<PGconn, void (*)(PGconn*)> conn(PQconnectdb(conninfo.c_str()), PQfinish);
    if (PQstatus(conn.get()) != CONNECTION_OK) return std::string("connect: ") + PQerrorMessage(conn.get());
    std::unique_ptr<PGresult, void (*)(PGresult*)> result(PQexec(conn.get(), sql.c_str()), PQclear);
    const ExecStatusType status = PQresultStatus(result.get());
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return "ok";
    const char* state = PQresultErrorField(result.get(), PG_DIAG_SQLSTATE);
    return state != nullptr ? state : "?";
}

// The set-up the README gives: an owner runs init-db, desks log in with a role that can neither
// change the schema nor rewrite the trail, and a read-only role serves vorpade-admin.
TEST_F(PostgresTest, ADeskRoleWithoutCreateWorksOnceTheOwnerRanInitDb) {
    const std::string db = dbname_ + "_site";
    for (const char* role : {"owner", "desk", "reader"})
        Sql("postgres", "create role " + db + "_" + role + " login password '" + role + "-pw'");
    Sql("postgres", "create database " + db + " owner " + db + "_owner");
    const auto as = [&](const std::string& role) {
        return "host=" + Env("PGHOST") + " port=" + Env("PGPORT") + " dbname=" + db + " user=" + db + "_" +
               role;
    };
    const auto admin = [&](const std::string& role, std::vector<std::string> args) {
        args.insert(args.begin(), testsupport::BinPath("vorpade-admin"));
        return testsupport::RunCommand(args, {{"PGPASSWORD", role + "-pw"}});
    };
    const uint16_t metricsPort = testsupport::FreePort();
    Desk desk("[Database]\r\nKind=postgresql\r\nConninfo=" + as("desk") + "\r\n", {{"PGPASSWORD", "desk-pw"}},
              "MetricsPort=" + std::to_string(metricsPort) + "\r\n");

    // No schema yet: no card, one clear line, and the health check says why.
    EXPECT_EQ(desk.Request(IssueXml(1)), "");
    EXPECT_NE(desk.Log().find("请先运行 vorpade-admin init-db"), std::string::npos) << desk.Log();
    const std::string health =
        testsupport::Exchange(metricsPort, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n").value_or("");
    EXPECT_EQ(health.rfind("HTTP/1.1 503", 0), 0u) << health;
    EXPECT_NE(health.find("数据库不可用: PostgreSQL 记录库结构版本为 0"), std::string::npos) << health;

    const auto init = admin("owner", {"init-db", "--conninfo", as("owner"), "--desk-role", db + "_desk",
                                      "--reader-role", db + "_reader"});
    EXPECT_EQ(init.exitStatus, 0) << init.output;
    const std::string version = std::to_string(kPostgresSchemaVersion);
    EXPECT_EQ(init.output, "记录库结构版本: " + version + "（新建）\n前台角色 " + db +
                               "_desk: 已授权\n只读角色 " + db + "_reader: 已授权\n");
    EXPECT_EQ(admin("owner", {"init-db", "--conninfo", as("owner")}).output,
              "记录库结构版本: " + version + "（已是最新）\n");

    // The desk tries again after its pause and issues; the numbers start after its own.
    std::string reply;
    for (int i = 0; i < 40 && (reply = desk.Request(IssueXml(2)).value_or("")).empty(); ++i)
        std::this_thread::sleep_for(250ms);
    EXPECT_EQ(IssuedNumber(reply), 1001) << desk.Log();
    const std::string afterIssue =
        testsupport::Exchange(metricsPort, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n").value_or("");
    EXPECT_EQ(afterIssue.rfind("HTTP/1.1 200", 0), 0u) << afterIssue;
    const std::string metrics =
        testsupport::Exchange(metricsPort, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n").value_or("");
    EXPECT_NE(metrics.find("\nvorpade_database_up 1\n"), std::string::npos) << metrics;
    EXPECT_EQ(metrics.find("vorpade_database_statement_seconds_count 0\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("vorpade_database_statement_seconds_count "), std::string::npos) << metrics;

    // What the desk role may not do (42501: insufficient privilege).
    const std::string deskLogin = as("desk") + " password=desk-pw";
    EXPECT_EQ(Outcome(deskLogin, "create table Extra(i integer)"), "42501");
    EXPECT_EQ(Outcome(deskLogin, "delete from T_CardEvent"), "42501");
    EXPECT_EQ(Outcome(deskLogin, "update T_IssueCardRecord set GuestName = 'x'"), "42501");
    EXPECT_EQ(Outcome(deskLogin, "select GuestName from T_IssueCardRecord"), "42501");
    // Whose card it read is all a desk learns of the issue records; the room table it only reads.
    EXPECT_EQ(Outcome(deskLogin, "select * from vorpade_card_guest(1001)"), "ok");
    // Guest names and the trail are the console's, read through the reader role.
    for (const char* sql :
         {"select * from vorpade_console_events(null, null, null, null, null, null, null, null, null, 0, 50)",
          "select * from vorpade_console_records('001001', null, null, null, null, null, 0, 50)",
          "select * from vorpade_console_counts(now()::timestamp)",
          "select * from vorpade_console_day(now()::timestamp, now()::timestamp)",
          "select count(*) from T_DeskHeartbeat", "delete from T_DeskHeartbeat",
          "update T_DeskHeartbeat set LastSeen = now()",
          // The counter moves on only through its functions, never back.
          "update T_CardCounter set CurrentCardNo = 1", "insert into T_CardCounter values(13, 5)",
          // Rows in another's name: the login role is the session's.
          "insert into T_CardEvent(EventTime, Operation, LoginRole) values(now(), 'ReadCard', 'x')",
          "update T_Lease set Expires = now()"})
        EXPECT_EQ(Outcome(deskLogin, sql), "42501") << sql;
    EXPECT_EQ(Outcome(deskLogin, "select vorpade_counter_at_least(12, 5)"), "ok");
    EXPECT_EQ(Scalar(db, "select CurrentCardNo from T_CardCounter"), "1001");
    EXPECT_EQ(Scalar(db, "select distinct LoginRole from T_CardEvent"), db + "_desk");
    EXPECT_EQ(Outcome(deskLogin, "select vorpade_beat('vorpade@test:1', 'h', 1, '1')"), "ok");
    EXPECT_EQ(Scalar(db, "select LoginRole from T_DeskHeartbeat where Desk = 'vorpade@test:1'"),
              db + "_desk");
    // Another role's heartbeat row is left alone.
    Sql(db, "insert into T_DeskHeartbeat values('vorpade@other:1', 'other', 1, '1', now(), 'someone')");
    EXPECT_EQ(Scalar(db, "select vorpade_beat('vorpade@other:1', 'h', 2, '2')"), "f");
    {
        PostgresRecordStore console(as("reader") + " password=reader-pw");
        const std::vector<CardEvent> trail = console.TrailPage({}, 0, 5000);
        // The issue's row; the refused tries before init-db left rows too, spooled and written
        // back later, which may share its second.
        const auto issued = std::find_if(trail.begin(), trail.end(), [](const CardEvent& e) {
            return e.CardNo == std::optional<int64_t>(1001);
        });
        ASSERT_NE(issued, trail.end());
        EXPECT_EQ(issued->Desk.rfind("vorpade@", 0), 0u) << issued->Desk;
        EXPECT_EQ(console.IssueRecordPage({}, 0, 10).size(), 1u);
    }
    {
        // The spool's write-back as the desk role: each row once, however often it is written.
        TempDir spoolHome;
        RecordSpool spool(spoolHome.file(RecordSpool::kFileName));
        CardEvent event;
        event.EventTime = platform::Now();
        event.Operation = "ReadCard";
        event.ResultCode = "200";
        IssueCardRecord record;
        record.CardNo = "77";
        record.RoomNo = "001001101";
        record.OpratingTime = platform::Now();
        spool.Add(event, "spool:desk-1");
        spool.Add(record, "spool:desk-2");
        PostgresRecordStore writer(deskLogin);
        EXPECT_EQ(ReplaySpool(spool, writer), 2u);
        spool.Add(event, "spool:desk-1");
        spool.Add(record, "spool:desk-2");
        EXPECT_EQ(ReplaySpool(spool, writer), 2u);
        EXPECT_TRUE(spool.Empty());
        EXPECT_EQ(Scalar(db, "select count(*) from T_CardEvent where ImportKey = 'spool:desk-1'"), "1");
        EXPECT_EQ(Scalar(db, "select count(*) from T_IssueCardRecord where ImportKey = 'spool:desk-2'"), "1");
    }
    EXPECT_EQ(Outcome(deskLogin, "select count(*) from T_PmsRoom"), "ok");
    EXPECT_EQ(Outcome(deskLogin, "delete from T_PmsRoom"), "42501");
    EXPECT_EQ(Outcome(as("reader") + " password=reader-pw", "insert into T_Room(RoomNo) values('x')"),
              "42501");

    // The reader serves the listings and the check.
    TempDir readerHome;
    testsupport::WriteFile(readerHome.file("Option.ini"),
                           "[Database]\r\nKind=postgresql\r\nConninfo=" + as("reader") + "\r\n");
    const auto events = admin("reader", {"--data", readerHome.path(), "events", "--csv"});
    EXPECT_EQ(events.exitStatus, 0) << events.output;
    EXPECT_NE(events.output.find(",IssueCard,200,1001,"), std::string::npos) << events.output;
    const auto check = admin("reader", {"--data", readerHome.path(), "check"});
    EXPECT_EQ(check.exitStatus, 0) << check.output;
    EXPECT_EQ(check.output, "记录库 (postgresql): 完好\n复制: 没有备库\n卡号计数: 酒店标识 12 = 1001\n");

    // The room table is the owner's: the reader's Option.ini serves, --conninfo names the owner.
    const std::vector<std::string> setRoom = {"--data", readerHome.path(), "rooms", "set", "1203", "1",
                                              "12",     "112003"};
    EXPECT_NE(admin("reader", setRoom).exitStatus, 0);
    std::vector<std::string> asOwner = setRoom;
    asOwner.insert(asOwner.end(), {"--conninfo", as("owner")});
    const auto roomSet = admin("owner", asOwner);
    EXPECT_EQ(roomSet.exitStatus, 0) << roomSet.output;
    EXPECT_EQ(Scalar(db, "select RoomNo from T_PmsRoom where PmsRoomNo = '1203'"), "112003");
    EXPECT_EQ(
        admin("owner", {"--data", readerHome.path(), "rooms", "remove", "1203", "--conninfo", as("owner")})
            .exitStatus,
        0);

    // A counter rolled back (a restore to an older dump) is caught up by a desk as it starts,
    // before it issues, and no desk goes below its own.
    Sql(db, "update T_CardCounter set CurrentCardNo = 10");
    desk.Kill();
    desk.Start();
    for (int i = 0; i < 100 && Scalar(db, "select CurrentCardNo from T_CardCounter") != "1001"; ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(Scalar(db, "select CurrentCardNo from T_CardCounter"), "1001");
    EXPECT_NE(desk.Log().find("记录库的卡号计数 10 落后于本机最后发出的卡号 1001"), std::string::npos)
        << desk.Log();
    EXPECT_EQ(IssuedNumber(desk.Request(IssueXml(3))), 1002);
    const auto raised = admin("owner", {"--data", readerHome.path(), "counter", "--at-least", "5000",
                                        "--hotel-flag", "12", "--conninfo", as("owner")});
    EXPECT_EQ(raised.output, "卡号计数: 酒店标识 12 = 5000\n");
    EXPECT_EQ(IssuedNumber(desk.Request(IssueXml(4))), 5001);

    // Guest data past its keeping time goes on the owner's word; rooms and counters stay.
    TempDir ownerHome;
    testsupport::WriteFile(ownerHome.file("Option.ini"),
                           "[Database]\r\nKind=postgresql\r\nConninfo=" + as("owner") + "\r\n");
    const auto pruned = admin("owner", {"--data", ownerHome.path(), "prune", "--before", "2100-01-01"});
    EXPECT_EQ(pruned.exitStatus, 0) << pruned.output;
    EXPECT_EQ(pruned.output.rfind("已删除 2100-01-01 00:00:00 以前的发卡记录 4 行，卡操作记录 ", 0), 0u)
        << pruned.output;
    EXPECT_EQ(Scalar(db, "select count(*) from T_IssueCardRecord"), "0");
    EXPECT_EQ(Scalar(db, "select CurrentCardNo from T_CardCounter"), "5001");
}

TEST_F(PostgresTest, ApiTokensAndIdempotencyKeysAsTheApiUsesThem) {
    storetest::CheckApiAccess([this] { return std::make_unique<PostgresRecordStore>(Conninfo()); });
}

// The owner's tool adds and revokes tokens; a desk finds a token by its hash and keeps its keys
// only through the functions of step 8, never reading a hash or the tables; the reader gets none
// of it.
TEST_F(PostgresTest, ADeskRoleFindsTokensAndKeepsKeysButReadsNoHash) {
    const std::string db = dbname_ + "_api";
    for (const char* role : {"owner", "desk", "reader"})
        Sql("postgres", "create role " + db + "_" + role + " login password '" + role + "-pw'");
    Sql("postgres", "create database " + db + " owner " + db + "_owner");
    const auto as = [&](const std::string& role) {
        return "host=" + Env("PGHOST") + " port=" + Env("PGPORT") + " dbname=" + db + " user=" + db + "_" +
               role + " password=" + role + "-pw";
    };
    const auto admin = [&](std::vector<std::string> args) {
        args.insert(args.begin(), testsupport::BinPath("vorpade-admin"));
        return testsupport::RunCommand(args);
    };
    ASSERT_EQ(admin({"init-db", "--conninfo", as("owner"), "--desk-role", db + "_desk", "--reader-role",
                     db + "_reader"})
                  .exitStatus,
              0);
    // The desks' Option.ini names the desk role; the owner's tool names its own with --conninfo.
    TempDir home;
    testsupport::WriteFile(home.file("Option.ini"),
                           "[Database]\r\nKind=postgresql\r\nConninfo=" + as("desk") + "\r\n");
    const auto added = admin({"--data", home.path(), "api-token", "add", "pms", "--conninfo", as("owner")});
    ASSERT_EQ(added.exitStatus, 0) << added.output;
    const std::string token = added.output.substr(0, added.output.find('\n'));
    ASSERT_EQ(token.size(), 47u) << added.output;
    EXPECT_EQ(Scalar(db, "select TokenHash from T_ApiToken where Name = 'pms'"), ApiTokenHash(token));
    const auto refused = admin({"--data", home.path(), "api-token", "list"});
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_NE(refused.output.find("请用 --conninfo 以所有者的角色连接"), std::string::npos) << refused.output;

    PostgresRecordStore desk(as("desk"));
    const std::optional<ApiTokenRow> found = desk.FindApiToken(ApiTokenHash(token));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->Name, "pms");
    EXPECT_EQ(found->Scopes, kDefaultApiScopes);
    EXPECT_FALSE(desk.FindApiToken(ApiTokenHash(token + "x")));
    desk.NoteApiTokenUsed("pms", platform::MakeDateTime(2026, 3, 10, 14));
    IdempotencyRow key;
    key.TokenName = "pms";
    key.Key = "k1";
    key.RequestHash = "h";
    key.Owner = "desk#1";
    key.Started = platform::MakeDateTime(2026, 3, 10, 14);
    EXPECT_EQ(desk.ClaimIdempotencyKey(key, key.Started - std::chrono::hours(24)), std::nullopt);
    EXPECT_TRUE(desk.FinishIdempotencyKey("pms", "k1", "desk#1", 201, "{}"));
    EXPECT_EQ(desk.FindIdempotencyKey("pms", "k1")->Status, 201);
    desk.ReleaseIdempotencyKey("pms", "k1", "desk#1");
    EXPECT_EQ(desk.PruneIdempotencyKeys(key.Started + std::chrono::hours(1)), 1);

    const auto list = admin({"--data", home.path(), "api-token", "list", "--csv", "--conninfo", as("owner")});
    EXPECT_EQ(list.exitStatus, 0) << list.output;
    EXPECT_NE(list.output.find("\r\npms,\"keys:write,cards:read,cards:erase\",20"), std::string::npos)
        << list.output;
    EXPECT_NE(list.output.find(",2026-03-10 14:00:00,有效\r\n"), std::string::npos) << list.output;
    EXPECT_EQ(
        admin({"--data", home.path(), "api-token", "revoke", "pms", "--conninfo", as("owner")}).exitStatus,
        0);
    EXPECT_FALSE(desk.FindApiToken(ApiTokenHash(token)));
    EXPECT_EQ(
        admin({"--data", home.path(), "api-token", "revoke", "pms", "--conninfo", as("owner")}).exitStatus,
        1);

    for (const char* sql :
         {"select TokenHash from T_ApiToken", "select Name from T_ApiToken",
          "update T_ApiToken set Revoked = null", "insert into T_ApiToken values('x', '', 'y', now())",
          "select * from T_ApiIdempotency", "delete from T_ApiIdempotency"})
        EXPECT_EQ(Outcome(as("desk"), sql), "42501") << sql;
    for (const char* sql :
         {"select * from T_ApiToken", "select * from T_ApiIdempotency",
          "select * from vorpade_api_token('x')", "select * from vorpade_api_find_key('pms', 'k1')",
          "select vorpade_api_prune_keys(now()::timestamp)"})
        EXPECT_EQ(Outcome(as("reader"), sql), "42501") << sql;
}

// A counter row another session holds, or a database whose default isolation is serializable,
// costs a request at most the time limit and never a number twice.
// A key call made at one desk and retried at another (its connector failed over): the second desk
// answers the first one's card from the shared store, without writing one.
TEST_F(PostgresTest, AKeyRetriedAtAnotherDeskIsAnsweredWithTheFirstDesksCard) {
    const auto added = testsupport::RunCommand(
        {testsupport::BinPath("vorpade-admin"), "api-token", "add", "pms-cloud", "--conninfo", Conninfo()});
    ASSERT_EQ(added.exitStatus, 0) << added.output;
    std::smatch shown;
    ASSERT_TRUE(std::regex_search(added.output, shown, std::regex("vpk_[A-Za-z0-9_-]{43}"))) << added.output;
    const std::string token = shown.str();
    const uint16_t apiA = testsupport::FreePort();
    const uint16_t apiB = testsupport::FreePort();
    Desk a(DatabaseIni() + "[Api]\r\nPortNo=" + std::to_string(apiA) + "\r\n");
    Desk b(DatabaseIni() + "[Api]\r\nPortNo=" + std::to_string(apiB) + "\r\n");
    ASSERT_TRUE(testsupport::WaitForPort(apiA));
    ASSERT_TRUE(testsupport::WaitForPort(apiB));
    const auto call = [&token](uint16_t port, const std::string& room) {
        const std::string body = R"({"room":")" + room + R"(","departure":"2099-01-02T12:00:00"})";
        return testsupport::Exchange(port,
                                     "POST /v1/keys HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                     "Authorization: Bearer " +
                                         token + "\r\nIdempotency-Key: failover-1\r\nContent-Length: " +
                                         std::to_string(body.size()) + "\r\n\r\n" + body,
                                     30s)
            .value_or("");
    };
    const std::string first = call(apiA, "101203");
    ASSERT_EQ(first.rfind("HTTP/1.1 201", 0), 0u) << first;
    const std::string retried = call(apiB, "101203");
    EXPECT_EQ(retried.rfind("HTTP/1.1 201", 0), 0u) << retried;
    EXPECT_NE(retried.find("Idempotent-Replayed: true"), std::string::npos) << retried;
    EXPECT_EQ(first.substr(first.find("\r\n\r\n")), retried.substr(retried.find("\r\n\r\n")));
    EXPECT_EQ(testsupport::RunSim(b.SimDir(), {"show", "1"}).output.find("writes=0") != std::string::npos,
              true)
        << testsupport::RunSim(b.SimDir(), {"show", "1"}).output;
    // The same key with another room, at either desk: refused, nothing written.
    EXPECT_EQ(call(apiB, "101204").rfind("HTTP/1.1 422", 0), 0u);
}

TEST_F(PostgresTest, AHeldCounterRowEndsTheIssueInTimeAndSerializableDefaultsChangeNothing) {
    Sql("postgres", "alter database " + dbname_ + " set default_transaction_isolation = 'serializable'");
    Desk desk(DatabaseIni() + "StatementTimeoutSeconds=1\r\n");
    EXPECT_EQ(IssuedNumber(desk.Request(IssueXml(1))), 1001);

    std::unique_ptr<PGconn, void (*)(PGconn*)> holder(PQconnectdb(("dbname=" + dbname_).c_str()), PQfinish);
    ASSERT_EQ(PQstatus(holder.get()), CONNECTION_OK);
    PQclear(PQexec(holder.get(), "begin; select * from T_CardCounter for update"));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(desk.Request(IssueXml(2)), "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    PQclear(PQexec(holder.get(), "rollback"));
    EXPECT_NE(desk.Log().find("canceling statement due to"), std::string::npos) << desk.Log();

    const std::vector<int64_t> given = IssueMany(desk, 12, 4, 10);
    const std::set<int64_t> distinct(given.begin(), given.end());
    EXPECT_EQ(distinct.size(), given.size());
    EXPECT_EQ(*distinct.begin(), 1002) << "the held request used no number";
}

// Only a UTF-8 database holds every guest name: any other is refused at connect.
TEST_F(PostgresTest, ADatabaseInAnotherEncodingIsRefused) {
    const std::string db = dbname_ + "_gb";
    Sql("postgres",
        "create database " + db + " encoding 'EUC_CN' lc_collate 'C' lc_ctype 'C' template template0");
    PostgresRecordStore store("host=" + Env("PGHOST") + " port=" + Env("PGPORT") + " dbname=" + db);
    try {
        store.InitSchema();
        ADD_FAILURE() << "an EUC_CN database was taken";
    } catch (const StoreError& e) {
        EXPECT_NE(std::string(e.what()).find("数据库编码为 EUC_CN"), std::string::npos) << e.what();
    }
}

// The database lost after the number was taken: the card is answered, the desk's log names its
// number, and the record and trail row reach the database once it is back, each once.
TEST_F(PostgresTest, RowsOfACardWrittenWhileTheDatabaseWentAwayArriveOnceItIsBack) {
    const std::string ctl = Env("VORPADE_TEST_PG_CTL");
    ASSERT_FALSE(ctl.empty());
    Desk desk(DatabaseIni());
    ASSERT_EQ(testsupport::RunSim(desk.SimDir(), {"delay", "1", "1500"}).exitStatus, 0);
    auto issue = std::async(std::launch::async, [&] { return desk.Request(IssueXml(1)); });
    for (int i = 0; i < 100 && desk.Log().find("执行操作->") == std::string::npos; ++i)
        std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(300ms);  // the number is taken; the encoder writes the card
    ASSERT_EQ(std::system((ctl + " stop -m fast >/dev/null 2>&1").c_str()), 0);
    EXPECT_EQ(IssuedNumber(issue.get()), 1001);
    EXPECT_NE(desk.Log().find("发卡卡号: 1001"), std::string::npos) << desk.Log();
    for (int i = 0; i < 100 && desk.Log().find("卡操作记录（IssueCard，卡号 1001）") == std::string::npos;
         ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_NE(desk.Log().find("发卡记录（卡号 1001，房间 001001001）未能写入记录库，已暂存"),
              std::string::npos)
        << desk.Log();
    ASSERT_EQ(std::system((ctl + " start >/dev/null 2>&1").c_str()), 0);
    for (int i = 0; i < 200 && desk.Log().find("暂存的记录已写入记录库: 2 行") == std::string::npos; ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_NE(desk.Log().find("暂存的记录已写入记录库: 2 行"), std::string::npos) << desk.Log();
    EXPECT_EQ(Sql(dbname_, "select CardNo::text, RoomNo from T_IssueCardRecord"),
              (Rows{{"1001", "001001001"}}));
    EXPECT_EQ(Sql(dbname_, "select Operation, ResultCode, CardNo::text, HotelFlag::text from T_CardEvent"),
              (Rows{{"IssueCard", "200", "1001", "12"}}));
}

// ---- the key-card link with several desks -------------------------------------------------

// A PMS interface that listens, takes connections and speaks plain ASCII records.
class PmsListener {
public:
    PmsListener() : port_(testsupport::FreePort()) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port_);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 8) != 0)
            throw std::runtime_error("the PMS cannot listen");
    }
    ~PmsListener() {
        for (int fd : connections_) ::close(fd);
        ::close(fd_);
    }
    uint16_t port() const { return port_; }
    // The next connection's fd, or -1 when none came within `timeout`.
    int Accept(std::chrono::milliseconds timeout) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return -1;
        const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) connections_.push_back(fd);
        return fd;
    }
    // Sends one record and gives what came back until a record with `id` arrived (or nothing).
    static std::string Ask(int fd, const std::string& record, const std::string& id) {
        const std::string framed = "\x02" + record + "\x03";
        if (::send(fd, framed.data(), framed.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(framed.size()))
            return "";
        std::string received;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (received.find("\x02" + id + "|") == std::string::npos || received.back() != '\x03') {
            pollfd p{fd, POLLIN, 0};
            if (std::chrono::steady_clock::now() > deadline || ::poll(&p, 1, 500) < 0) return received;
            if (p.revents == 0) continue;
            char buffer[4096];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return received;
            received.append(buffer, static_cast<std::size_t>(n));
        }
        return received;
    }

private:
    uint16_t port_;
    int fd_ = -1;
    std::vector<int> connections_;
};

// Two desks with the link on: only one connects; the room table is the database's; when that desk
// dies the other one takes the link over.
TEST_F(PostgresTest, OneDeskHoldsTheKeyCardLinkAndAnotherTakesItOver) {
    PostgresRecordStore(Conninfo()).ReplacePmsRooms({{"1203", "1", "12", "112003"}});
    PmsListener pms;
    const std::string fias = "[Fias]\r\nEnabled=1\r\nHost=127.0.0.1\r\nPort=" + std::to_string(pms.port()) +
                             "\r\nReconnectSeconds=1\r\nLinkAliveSeconds=2\r\n";
    std::vector<std::unique_ptr<Desk>> desks;
    for (int i = 0; i < 2; ++i) desks.push_back(std::make_unique<Desk>(DatabaseIni() + fias));
    const int first = pms.Accept(20s);
    ASSERT_GE(first, 0);
    EXPECT_EQ(pms.Accept(3s), -1) << "the other desk connected too";

    std::size_t holder = 2;
    for (int i = 0; i < 100 && holder == 2; ++i) {
        for (std::size_t d = 0; d < desks.size(); ++d) {
            if (desks[d]->Log().find("FIAS 链路由本机负责") != std::string::npos) holder = d;
        }
        if (holder == 2) std::this_thread::sleep_for(50ms);
    }
    ASSERT_NE(holder, 2u);
    Desk& waiting = *desks[1 - holder];
    EXPECT_NE(waiting.Log().find("负责，本机等待接管"), std::string::npos) << waiting.Log();

    // A card laid by hand stays on the reader, so the key just made can be read back.
    ASSERT_EQ(testsupport::RunSim(desks[holder]->SimDir(), {"put", "1", "blank"}).exitStatus, 0);
    const std::string answer = PmsListener::Ask(first, "KR|KC1|RN1203|KTN|GD991231|G#5|", "KA");
    EXPECT_NE(answer.find("KA|ASOK|"), std::string::npos) << answer;
    EXPECT_EQ(testsupport::SimShow(desks[holder]->SimDir())["lock"], "112003");
    const std::string read = PmsListener::Ask(first, "KZ|KC1|", "KZ");
    EXPECT_NE(read.find("|RN1203|"), std::string::npos) << read;
    EXPECT_NE(read.find("|G#5|"), std::string::npos) << read;
    // The key-card link's statuses are kept in the shared trail like the XML result codes.
    for (int i = 0; i < 100 && Scalar(dbname_, "select count(*) from T_CardEvent") != "2"; ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(Sql(dbname_, "select Operation, ResultCode, RoomKey from T_CardEvent order by Id"),
              (Rows{{"IssueCard", "OK", "112112003"}, {"ReadCard", "OK", "112112003"}}));

    // A holder killed cannot give its lease up: the other desk takes over once it has expired.
    desks[holder]->Kill();
    const int second = pms.Accept(40s);
    ASSERT_GE(second, 0) << waiting.Log();
    EXPECT_NE(PmsListener::Ask(second, "LS|DA261215|TI120000|", "LA").find("LD|"), std::string::npos);
}

// Debian's pgbouncer in transaction mode in front of the test cluster, on a port of its own.
class Pooler {
public:
    Pooler() : port_(testsupport::FreePort()) {
        ::chmod(dir_.path().c_str(), 0755);  // the server's own account reads its files
        testsupport::WriteFile(
            dir_.file("pgbouncer.ini"),
            "[databases]\n* = host=" + Env("PGHOST") + " port=" + Env("PGPORT") +
                "\n[pgbouncer]\nlisten_addr = 127.0.0.1\nlisten_port = " + std::to_string(port_) +
                "\nunix_socket_dir =\nauth_type = plain\nauth_file = " + dir_.file("users.txt") +
                "\npool_mode = transaction\ndefault_pool_size = 4\n");
        testsupport::WriteFile(dir_.file("users.txt"),
                               "\"" + Env("PGUSER") + "\" \"" + Env("PGPASSWORD") + "\"\n");
        for (const char* file : {"pgbouncer.ini", "users.txt"}) ::chmod(dir_.file(file).c_str(), 0644);
        // pgbouncer refuses to run as root: the cluster's own account runs it then.
        std::vector<std::string> argv{"/usr/sbin/pgbouncer", dir_.file("pgbouncer.ini")};
        if (::geteuid() == 0) argv.insert(argv.begin(), {"/usr/sbin/runuser", "-u", "postgres", "--"});
        process_ = std::make_unique<ChildProcess>(argv, std::map<std::string, std::string>{},
                                                  dir_.file("pgbouncer.log"));
        EXPECT_TRUE(testsupport::WaitForPort(port_)) << testsupport::ReadFile(dir_.file("pgbouncer.log"));
    }
    ~Pooler() {
        process_->Signal(SIGTERM);
        process_->Wait(10s);
    }
    std::string Conninfo(const std::string& dbname) const {
        return "host=127.0.0.1 port=" + std::to_string(port_) + " user=" + Env("PGUSER") +
               " dbname=" + dbname;
    }

private:
    TempDir dir_;
    uint16_t port_;
    std::unique_ptr<ChildProcess> process_;
};

// Through a transaction-mode pooler that hands each transaction to any server connection: one
// desk holds the link (a lease row, not a session's lock), every issue of two desks succeeds
// with a number of its own, and when the holder is killed the other desk takes the link over.
TEST_F(PostgresTest, DesksThroughATransactionPoolerShareTheSequenceAndHandTheLinkOver) {
    if (!std::filesystem::exists("/usr/sbin/pgbouncer")) GTEST_SKIP() << "pgbouncer is not installed";
    Pooler pooler;
    PmsListener pms;
    const std::string ini =
        "[Database]\r\nKind=postgresql\r\nTransactionPooling=1\r\nConninfo=" + pooler.Conninfo(dbname_) +
        "\r\n[Fias]\r\nEnabled=1\r\nHost=127.0.0.1\r\nPort=" + std::to_string(pms.port()) +
        "\r\nReconnectSeconds=1\r\nLinkAliveSeconds=2\r\n";
    std::vector<std::unique_ptr<Desk>> desks;
    for (int i = 0; i < 2; ++i) desks.push_back(std::make_unique<Desk>(ini));
    const int first = pms.Accept(20s);
    ASSERT_GE(first, 0);
    EXPECT_EQ(pms.Accept(6s), -1) << "the other desk connected too";

    std::vector<int64_t> numbers;
    for (int d = 0; d < 2; ++d) {
        for (int64_t n : IssueMany(*desks[d], 20, 4, 100 * d)) numbers.push_back(n);
    }
    EXPECT_EQ(std::count_if(numbers.begin(), numbers.end(), [](int64_t n) { return n > 1000; }), 40);
    EXPECT_EQ(std::set<int64_t>(numbers.begin(), numbers.end()).size(), 40u);
    for (int i = 0; i < 100 && Scalar(dbname_, "select count(*) from T_CardEvent") != "40"; ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(Scalar(dbname_, "select count(*) from T_IssueCardRecord"), "40");

    std::size_t holder = 2;
    for (std::size_t d = 0; d < desks.size(); ++d) {
        if (desks[d]->Log().find("FIAS 链路由本机负责") != std::string::npos) holder = d;
    }
    ASSERT_NE(holder, 2u);
    desks[holder]->Kill();
    const int second = pms.Accept(40s);
    ASSERT_GE(second, 0) << desks[1 - holder]->Log();
    EXPECT_NE(PmsListener::Ask(second, "LS|DA261215|TI120000|", "LA").find("LD|"), std::string::npos);
}

// A streaming standby of the test cluster (pg_basebackup -R) on a port of its own, that the
// primary waits for at each commit; stopped and removed at the end.
class SynchronousStandby {
public:
    SynchronousStandby() : port_(testsupport::FreePort()) {
        dir_ = "/tmp/vorpade-standby-" + std::to_string(::getpid()) + "-" + std::to_string(port_);
        const std::string as = ::geteuid() == 0 ? "runuser -u postgres -- " : "";
        Run(as + "pg_basebackup -h " + Env("PGHOST") + " -p " + Env("PGPORT") + " -U " + Env("PGUSER") +
            " -D " + dir_ + " -R -X stream --checkpoint=fast");
        // A Debian cluster keeps its configuration elsewhere: the copy gets its own, local only.
        testsupport::WriteFile(dir_ + "/postgresql.conf", "");
        testsupport::WriteFile(
            dir_ + "/pg_hba.conf",
            "local all all trust\nhost all all 127.0.0.1/32 trust\nhost all all ::1/128 trust\n");
        if (!as.empty()) Run("chown postgres " + dir_ + "/postgresql.conf " + dir_ + "/pg_hba.conf");
        ctl_ = as + "\"$(pg_config --bindir)/pg_ctl\" -D " + dir_;
        Run(ctl_ + " -w -l " + dir_ + "/log -o '-p " + std::to_string(port_) +
            " -c cluster_name=vorpade_standby -c unix_socket_directories=/tmp' start");
        Sql("postgres", "alter system set synchronous_standby_names = 'vorpade_standby'");
        Sql("postgres", "select pg_reload_conf()");
        for (int i = 0; i < 200 && Scalar("postgres",
                                          "select count(*) from pg_stat_replication where sync_state = "
                                          "'sync'") != "1";
             ++i)
            std::this_thread::sleep_for(50ms);
    }
    ~SynchronousStandby() {
        Sql("postgres", "alter system reset synchronous_standby_names");
        Sql("postgres", "select pg_reload_conf()");
        std::system((ctl_ + " -m immediate stop >/dev/null 2>&1").c_str());
        std::filesystem::remove_all(dir_);
    }
    uint16_t Port() const { return port_; }
    void Promote() { Run(ctl_ + " -w promote"); }
    void Stop() { Run(ctl_ + " -m immediate stop"); }

private:
    static void Run(const std::string& command) {
        ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
    }
    uint16_t port_;
    std::string dir_;
    std::string ctl_;
};

// The primary is killed during issues and its synchronous standby promoted: the desk, whose
// Conninfo names both, moves on to the one that takes writes; every card answered has its rows,
// no number is given twice, and the counter moved on by FailoverGap once for the new timeline.
TEST_F(PostgresTest, APromotedSynchronousStandbyLosesNothingAndRepeatsNoNumber) {
    const std::string ctl = Env("VORPADE_TEST_PG_CTL");
    ASSERT_FALSE(ctl.empty());
    SynchronousStandby standby;
    const std::string both = "host=" + Env("PGHOST") + "," + Env("PGHOST") + " port=" + Env("PGPORT") + "," +
                             std::to_string(standby.Port()) + " user=" + Env("PGUSER") + " dbname=" + dbname_;
    Desk desk("[Database]\r\nKind=postgresql\r\nStatementTimeoutSeconds=2\r\nConninfo=" + both + "\r\n");
    std::vector<int64_t> numbers = IssueMany(desk, 10, 2, 0);
    ASSERT_EQ(std::count_if(numbers.begin(), numbers.end(), [](int64_t n) { return n > 0; }), 10)
        << desk.Log();
    auto during = std::async(std::launch::async, [&] { return IssueMany(desk, 10, 2, 100); });
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(std::system((ctl + " stop -m immediate >/dev/null 2>&1").c_str()), 0);
    standby.Promote();
    for (int64_t n : during.get()) numbers.push_back(n);
    // Issues go on against the new primary once the desk's pause after the failed connect is over.
    for (int i = 0; i < 10; ++i) {
        int64_t n = -2;
        for (int t = 0; t < 40 && (n = IssuedNumber(desk.Request(IssueXml(200 + i)))) < 0; ++t)
            std::this_thread::sleep_for(250ms);
        numbers.push_back(n);
    }
    ASSERT_EQ(std::system((ctl + " start >/dev/null 2>&1").c_str()), 0);

    std::vector<int64_t> issued;
    std::copy_if(numbers.begin(), numbers.end(), std::back_inserter(issued), [](int64_t n) { return n > 0; });
    EXPECT_EQ(std::set<int64_t>(issued.begin(), issued.end()).size(), issued.size());
    EXPECT_GE(issued.size(), 20u);
    const std::string promoted = dbname_ + " port=" + std::to_string(standby.Port());
    for (int i = 0; i < 100 && Scalar(promoted, "select count(*) from T_IssueCardRecord") !=
                                   std::to_string(issued.size());
         ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(Scalar(promoted, "select count(*) from T_IssueCardRecord"), std::to_string(issued.size()));
    EXPECT_EQ(Scalar(promoted, "select count(*) from T_ServerTimeline"), "2");
    EXPECT_EQ(Scalar(promoted, "select max(Gap) from T_ServerTimeline"), "1000");
    EXPECT_GT(*std::max_element(issued.begin(), issued.end()), 2000);
    EXPECT_NE(desk.Log().find("卡号计数已向前跳过 1000 个号"), std::string::npos) << desk.Log();
}

// With the one synchronous standby down every commit waits on the primary: the desk ends the issue
// with no card, cancels the statement it gave up on (no server process is left waiting for the
// standby) and says why in /health.
TEST_F(PostgresTest, ADownSynchronousStandbyCostsTheIssueButLeavesNoProcessWaiting) {
    SynchronousStandby standby;
    const uint16_t metricsPort = testsupport::FreePort();
    Desk desk(DatabaseIni() + "StatementTimeoutSeconds=1\r\n", {},
              "MetricsPort=" + std::to_string(metricsPort) + "\r\n");
    EXPECT_EQ(IssuedNumber(desk.Request(IssueXml(1))), 1001);
    standby.Stop();
    EXPECT_EQ(IssuedNumber(desk.Request(IssueXml(2))), -2);
    EXPECT_EQ(testsupport::SimShow(desk.SimDir())["writes"], "1");
    // The desk goes on trying to write its trail row, each try given up after the limit: none waits
    // longer than that.
    std::this_thread::sleep_for(5s);
    EXPECT_EQ(Scalar("postgres",
                     "select count(*) from pg_stat_activity where wait_event = 'SyncRep'"
                     " and clock_timestamp() - query_start > interval '4 seconds'"),
              "0");
    const std::string health =
        testsupport::Exchange(metricsPort, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n").value_or("");
    EXPECT_EQ(health.rfind("HTTP/1.1 503", 0), 0u) << health;
    EXPECT_NE(health.find("同步备库"), std::string::npos) << health;
}

}  // namespace

// Two desks on one store: the web console of either shows both by their heartbeat rows (one not
// seen for 90 seconds as stopped) and the trail of both, each row with its desk.
TEST_F(PostgresTest, TheConsoleFindsGuestsRegistrationsAndCardsAndSumsUpADay) {
    PostgresRecordStore store(Conninfo());
    storetest::CheckConsoleSearches(store);
}

TEST_F(PostgresTest, CheckNamesANumberIssuedTwiceUnderOneFlagOnly) {
    PostgresRecordStore store(Conninfo());
    EXPECT_EQ(store.CheckIntegrity(), std::vector<std::string>{"ok"});
    const auto issue = [&](int32_t flag, int64_t card, const char* code = "200") {
        CardEvent e;
        e.EventTime = platform::MakeDateTime(2026, 3, 10);
        e.Operation = "IssueCard";
        e.ResultCode = code;
        e.CardNo = card;
        e.HotelFlag = flag;
        store.AddCardEvent(e);
    };
    issue(1, 5);
    issue(2, 5);  // another flag numbers its cards on its own
    issue(1, 6, "500");
    issue(1, 6);  // the failed issue gave no card
    EXPECT_EQ(store.CheckIntegrity(), std::vector<std::string>{"ok"});
    issue(1, 5);
    EXPECT_EQ(store.CheckIntegrity(), std::vector<std::string>{"酒店标识 1 卡号 5 发出 2 次"});
}

TEST_F(PostgresTest, TheConsoleOfOneDeskShowsEveryDeskAndTheWholeTrail) {
    const uint16_t web = testsupport::FreePort();
    // The console does not take the installation's published password: the hotel has set its own.
    Desk first(DatabaseIni() + "[Web]\r\nPortNo=" + std::to_string(web) + "\r\n", {},
               "Password=front-desk-2026\r\n");
    auto second = std::make_unique<Desk>(DatabaseIni());
    EXPECT_EQ(IssuedNumber(first.Request(IssueXml(1))), 1001);
    EXPECT_EQ(IssuedNumber(second->Request(IssueXml(2))), 1002);
    const std::string secondPort = std::to_string(second->Port());
    second.reset();
    for (int i = 0; i < 100 && Scalar(dbname_, "select count(*) from T_DeskHeartbeat") != "2"; ++i)
        std::this_thread::sleep_for(50ms);
    Sql(dbname_,
        "update T_DeskHeartbeat set LastSeen = now() - interval '91 seconds' where Port = " + secondPort);

    const std::string body = "password=front-desk-2026";
    const std::string login =
        testsupport::Exchange(web,
                              "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                              "application/x-www-form-urlencoded\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body)
            .value_or("");
    const std::size_t at = login.find("Set-Cookie: ");
    ASSERT_NE(at, std::string::npos) << login;
    const std::string cookie = login.substr(at + 12, login.find(';', at) - at - 12);
    const auto get = [&](const std::string& path) {
        return testsupport::Exchange(
                   web, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie + "\r\n\r\n")
            .value_or("");
    };
    const std::string status = get("/");
    const std::size_t desks = status.find("<h2>前台</h2>");
    ASSERT_NE(desks, std::string::npos) << status;
    const std::string table = status.substr(desks, status.find("</table>", desks) - desks);
    const std::string firstRow = ":" + std::to_string(first.Port()) + "</td>";
    const std::string secondRow = ":" + secondPort + "</td>";
    ASSERT_NE(table.find(firstRow), std::string::npos) << table;
    ASSERT_NE(table.find(secondRow), std::string::npos) << table;
    const auto stateOf = [&](const std::string& row) {
        const std::size_t start = table.find(row);
        const std::string rest = table.substr(start, table.find("</tr>", start) - start);
        return rest.find("已停止") != std::string::npos   ? "stopped"
               : rest.find("运行中") != std::string::npos ? "running"
                                                          : "?";
    };
    EXPECT_STREQ(stateOf(firstRow), "running") << table;
    EXPECT_STREQ(stateOf(secondRow), "stopped") << table;
    EXPECT_NE(status.find("postgresql：<span class=\"ok\">可以访问</span>，结构版本 " +
                          std::to_string(kPostgresSchemaVersion)),
              std::string::npos)
        << status;

    const std::string trail = get("/trail");
    EXPECT_NE(trail.find(secondRow), std::string::npos) << trail;
    EXPECT_NE(trail.find(firstRow), std::string::npos) << trail;
    const std::string onlySecond =
        get("/trail?desk=" +
            web::UrlEncode(Scalar(dbname_, "select Desk from T_DeskHeartbeat where Port = " + secondPort)));
    const std::size_t rows = onlySecond.find("<table id=\"trail\"");
    ASSERT_NE(rows, std::string::npos);
    const std::string trailTable = onlySecond.substr(rows, onlySecond.find("</table>", rows) - rows);
    EXPECT_NE(trailTable.find(secondRow), std::string::npos) << trailTable;
    EXPECT_EQ(trailTable.find(firstRow), std::string::npos) << trailTable;
}

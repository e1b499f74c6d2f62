// Crash and fault tests of the running server: it is killed mid-request, its settings file
// stops taking writes, it is flooded with mixed and broken connections, and its log cannot
// be written. Each test runs the real vorpade (offscreen) in its own temporary home with
// the simulated encoder, and talks to it over TCP on 127.0.0.1 as a PMS does.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/AnsiCodec.h"
#include "platform/IniFile.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
using namespace testsupport;
using namespace std::chrono_literals;

namespace {

std::string IssueRequest(const std::string& registerId, const std::string& room = "101001") {
    IssueCardRequest request;
    request.requestId = "";
    request.registerId = registerId;
    request.building = "1";
    request.room = room;
    request.guest = "Guest";
    request.inDate = "2030-01-01";
    request.outDate = "2030-01-03";
    return request.Xml();
}
const std::string kReadCard = "<DoorRequest type=\"ReadCard\"/>";
const std::string kEraseCard = "<DoorRequest type=\"EraseCard\"/>";

std::string Element(const std::string& reply, const std::string& name) {
    const auto a = reply.find("<" + name + ">");
    const auto b = reply.find("</" + name + ">");
    if (a == std::string::npos || b == std::string::npos) return {};
    return reply.substr(a + name.size() + 2, b - a - name.size() - 2);
}

// A whole reply: one DoorResponse and exactly one NUL, at the end.
bool WholeReply(const std::string& reply) {
    return reply.size() > 2 && reply.back() == '\0' && reply.find('\0') == reply.size() - 1 &&
           reply.rfind("<DoorResponse>", 0) == 0 && reply.find("</DoorResponse>") == reply.size() - 16;
}

// A home that outlives the processes started in it, so the server can be killed and
// started again on the same Option.ini, Client.db and encoder.
class Home {
public:
    explicit Home(const std::string& extraIni = "") : port_(FreePort()) {
        const std::string ini = "[SysOption]\r\nDoorlockPortNo=" + std::to_string(port_) +
                                "\r\n[DoorlockOption]\r\nSaveDoorlockRecord=1\r\n"
                                "[DoorLockOptions]\r\nCommPort=COM1\r\nHotelFlag=1\r\n" +
                                extraIni;
        WriteFile(IniPath(), platform::Utf8ToAnsi(ini));
        fs::create_directories(SimDir());
        EXPECT_EQ(Sim({"put", "1", "blank"}).exitStatus, 0);
    }

    std::unique_ptr<ChildProcess> Start() const {
        auto process = std::make_unique<ChildProcess>(
            std::vector<std::string>{BinPath("vorpade")},
            std::map<std::string, std::string>{{"VORPADE_HOME", dir_.path()},
                                               {"CARDENC_SIM_DIR", SimDir()},
                                               {"QT_QPA_PLATFORM", "offscreen"}},
            dir_.file("stdout.txt"));
        if (!WaitForPort(port_, 20s)) {
            ADD_FAILURE() << "vorpade did not listen: " << ReadFile(dir_.file("stdout.txt"));
        }
        return process;
    }

    CommandResult Sim(const std::vector<std::string>& args) const { return RunSim(SimDir(), args); }
    std::map<std::string, std::string> Show() const { return SimShow(SimDir()); }

    std::optional<std::string> Request(const std::string& text,
                                       std::chrono::milliseconds timeout = 30s) const {
        return PmsRequest(port_, text, timeout);
    }
    // The counter as the file holds it; -1 when the file does not parse to a number there.
    int32_t StoredCounter() const {
        return platform::IniFile(IniPath()).ReadInteger("DoorLockOptions", "CurrentCardNo", -1);
    }
    std::string Log() const {
        std::string all;
        for (const auto& entry : fs::directory_iterator(dir_.path())) {
            if (entry.path().extension() == ".LOG" && entry.is_regular_file())
                all += ReadAnsiFile(entry.path());
        }
        return all;
    }

    uint16_t port() const { return port_; }
    std::string IniPath() const { return dir_.file("Option.ini"); }
    std::string DbPath() const { return dir_.file("Client.db"); }
    std::string SimDir() const { return dir_.path() + "encoder"; }
    const TempDir& dir() const { return dir_; }

private:
    TempDir dir_;
    uint16_t port_;
};

// Rows of a query on Client.db, each row's columns joined by "|".
std::vector<std::string> Query(const std::string& dbPath, const std::string& sql) {
    sqlite3* db = nullptr;
    std::vector<std::string> rows;
    if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "cannot open " << dbPath;
        sqlite3_close(db);
        return rows;
    }
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sqlite3_errmsg(db);
    } else {
        while (sqlite3_step(statement) == SQLITE_ROW) {
            std::string row;
            for (int c = 0; c < sqlite3_column_count(statement); ++c) {
                const auto* text = sqlite3_column_text(statement, c);
                row += (c ? "|" : "") + std::string(text ? reinterpret_cast<const char*>(text) : "");
            }
            rows.push_back(row);
        }
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return rows;
}

std::string TodayCompact(int dayOffset = 0) {
    std::time_t now = std::time(nullptr) + dayOffset * 86400;
    std::tm local{};
    localtime_r(&now, &local);
    char text[16];
    std::strftime(text, sizeof text, "%Y%m%d", &local);
    return text;
}

// Connects, sends `bytes`, and closes at once without waiting for anything.
void SendAndHangUp(uint16_t port, const std::string& bytes) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    close(fd);
}

int EnvInt(const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && std::atoi(value) > 0 ? std::atoi(value) : fallback;
}

}  // namespace

// The server is killed (SIGKILL) at random moments of a stream of card issues and started
// again on the same files, round after round. The encoder is slowed so a kill lands inside
// a request. VORPADE_CRASH_ROUNDS runs more rounds; the seed is printed for a re-run.
TEST(CrashTest, KilledMidIssueNeverGivesANumberTwiceAndKeepsItsFiles) {
    Home home;
    ASSERT_EQ(home.Sim({"delay", "1", "15"}).exitStatus, 0);
    const int rounds = EnvInt("VORPADE_CRASH_ROUNDS", 6);
    const unsigned seed =
        EnvInt("VORPADE_CRASH_SEED", static_cast<int>(std::random_device{}() % 1000000 + 1));
    std::mt19937 random(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));

    std::map<std::string, int64_t> answered;  // register id -> card number of a "200" reply
    std::set<int64_t> replyNumbers;
    int requestNo = 0;
    for (int round = 0; round < rounds; ++round) {
        auto server = home.Start();
        std::atomic<bool> stop{false};
        std::mutex mutex;
        std::thread client([&] {
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (!stop && std::chrono::steady_clock::now() < deadline) {
                std::string id;
                {
                    std::lock_guard<std::mutex> guard(mutex);
                    id = "C" + std::to_string(++requestNo);
                }
                auto reply = home.Request(IssueRequest(id), 5s);
                if (!reply || reply->empty()) continue;  // killed before the reply
                std::lock_guard<std::mutex> guard(mutex);
                ASSERT_TRUE(WholeReply(*reply)) << *reply;
                ASSERT_EQ(Element(*reply, "ResultCode"), "200") << *reply;
                const int64_t card = std::stoll(Element(*reply, "CardNo"));
                EXPECT_TRUE(replyNumbers.insert(card).second) << "card number given twice: " << card;
                answered[id] = card;
            }
        });
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::uniform_int_distribution<int>(150, 700)(random)));
        server->Signal(SIGKILL);
        server->Wait(10s);
        stop = true;
        client.join();

        // After every crash: the files are whole and agree with every reply.
        const int32_t counter = home.StoredCounter();
        ASSERT_GE(counter, 1) << "Option.ini does not parse:\n" << ReadFile(home.IniPath());
        EXPECT_EQ(platform::IniFile(home.IniPath()).ReadInteger("SysOption", "DoorlockPortNo", 0),
                  home.port());
        ASSERT_EQ(Query(home.DbPath(), "pragma integrity_check"), std::vector<std::string>{"ok"});
        for (int64_t n : replyNumbers) EXPECT_LE(n, counter);
        const auto numbers = Query(home.DbPath(), "select CardNo from T_IssueCardRecord");
        EXPECT_EQ(std::set<std::string>(numbers.begin(), numbers.end()).size(), numbers.size())
            << "a card number stored twice";
        for (const auto& [id, card] : answered) {
            EXPECT_EQ(
                Query(home.DbPath(), "select CardNo from T_IssueCardRecord where RegisterId='" + id + "'"),
                std::vector<std::string>{std::to_string(card)})
                << "reply to " << id;
        }
    }
    EXPECT_GT(answered.size(), 0u) << "no request was answered between the kills";
    // A last start still issues, with a number above everything given before.
    auto server = home.Start();
    auto reply = home.Request(IssueRequest("after"));
    ASSERT_TRUE(reply && WholeReply(*reply));
    EXPECT_GT(std::stoll(Element(*reply, "CardNo")), *replyNumbers.rbegin());
}

// The settings file stops taking writes while the server runs (it is made read-only, which
// the INI writer respects for root as well as anyone): a card issue ends without a reply
// and writes nothing, reads still work, and issuing resumes after.
TEST(IniFaultTest, UnwritableOptionIniStopsIssuesOnlyUntilItIsWritableAgain) {
    Home home;
    auto server = home.Start();
    auto first = home.Request(IssueRequest("A1"));
    ASSERT_TRUE(first && WholeReply(*first));
    ASSERT_EQ(Element(*first, "ResultCode"), "200");
    const int32_t counter = home.StoredCounter();
    const auto encoderBefore = home.Show();
    const auto recordsBefore = Query(home.DbPath(), "select count(*) from T_IssueCardRecord");

    fs::permissions(home.IniPath(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    for (int i = 0; i < 2; ++i) {
        auto reply = home.Request(IssueRequest("B" + std::to_string(i)));
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(*reply, "") << "an issue answered although its number could not be saved";
    }
    EXPECT_EQ(home.StoredCounter(), counter);
    const auto encoderAfter = home.Show();
    EXPECT_EQ(encoderAfter.at("serial"), encoderBefore.at("serial"));
    EXPECT_EQ(encoderAfter.at("writes"), encoderBefore.at("writes"));
    EXPECT_EQ(Query(home.DbPath(), "select count(*) from T_IssueCardRecord"), recordsBefore);
    auto read = home.Request(kReadCard);
    ASSERT_TRUE(read && WholeReply(*read));
    EXPECT_EQ(Element(*read, "ResultCode"), "200");
    EXPECT_EQ(Element(*read, "CardNo"), Element(*first, "CardNo"));

    fs::permissions(home.IniPath(), fs::perms::owner_write, fs::perm_options::add);
    auto resumed = home.Request(IssueRequest("C1"));
    ASSERT_TRUE(resumed && WholeReply(*resumed));
    EXPECT_EQ(Element(*resumed, "ResultCode"), "200");
    const int64_t card = std::stoll(Element(*resumed, "CardNo"));
    EXPECT_GT(card, counter);
    EXPECT_EQ(home.StoredCounter(), card);
    EXPECT_EQ(home.Show().at("serial"), std::to_string(card));
    EXPECT_TRUE(server->Running());
}

// 200 connections at once: well-formed requests of every kind, malformed and unknown ones,
// oversized ones and some that hang up early. Every well-formed request is answered exactly
// once, nothing else is, every log entry is whole, and the server stays up.
TEST(LoadFaultTest, TwoHundredMixedConnectionsAtOnce) {
    Home home;
    // A card dispenser: issues and erases that queue behind an issue find a fresh card, not its.
    ASSERT_EQ(home.Sim({"feed", "1", "1000"}).exitStatus, 0);
    auto server = home.Start();
    enum Kind { kIssue, kRead, kErase, kUnknown, kMalformed, kOversized, kHangUp, kKinds };
    constexpr int kConnections = 200;
    std::vector<std::string> texts(kConnections);
    std::vector<std::optional<std::string>> replies(kConnections);
    for (int i = 0; i < kConnections; ++i) {
        switch (i % kKinds) {
            case kIssue:
                texts[i] = IssueRequest("M" + std::to_string(i));
                break;
            case kRead:
                texts[i] = kReadCard;
                break;
            case kErase:
                texts[i] = kEraseCard;
                break;
            case kUnknown:
                texts[i] = "<DoorRequest type=\"Unknown" + std::to_string(i) + "\"/>";
                break;
            case kMalformed:
                texts[i] = "<DoorRequest type=\"ReadCard\" m=\"" + std::to_string(i) + "\"";
                break;
            case kOversized:
                texts[i] = std::string(16385, 'x');
                break;
            case kHangUp:
                texts[i] = IssueRequest("H" + std::to_string(i)).substr(0, 60);
                break;
        }
    }
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kConnections; ++i) {
        threads.emplace_back([&, i] {
            ++ready;
            while (ready < kConnections) std::this_thread::yield();
            if (i % kKinds == kHangUp)
                SendAndHangUp(home.port(), texts[i]);
            else
                replies[i] = home.Request(texts[i], 60s);
        });
    }
    for (auto& t : threads) t.join();

    std::set<std::string> cards;
    int handled = 0, completed = 0;
    for (int i = 0; i < kConnections; ++i) {
        const int kind = i % kKinds;
        if (kind == kHangUp) continue;
        ASSERT_TRUE(replies[i].has_value()) << "connection " << i << " failed";
        if (kind == kIssue || kind == kRead || kind == kErase) {
            ASSERT_TRUE(WholeReply(*replies[i])) << i << ": " << *replies[i];
            EXPECT_EQ(Element(*replies[i], "ResultCode"), "200") << *replies[i];
            if (kind == kIssue) {
                EXPECT_TRUE(cards.insert(Element(*replies[i], "CardNo")).second);
            }
        } else {
            EXPECT_EQ(*replies[i], "") << "no reply expected for connection " << i;
        }
        if (kind != kOversized) ++handled;
        if (kind != kOversized && kind != kMalformed) ++completed;
    }
    EXPECT_TRUE(server->Running());

    // Whole entries: each starts with its time stamp; the only other lines are the request
    // texts below a "收到消息: " entry, each exactly as it was sent.
    const std::set<std::string> sent(texts.begin(), texts.end());
    const std::regex stamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} .*)");
    std::string log = home.Log();
    int received = 0, done = 0;
    bool expectRequestText = false;
    size_t start = 0;
    while (start < log.size()) {
        size_t end = log.find("\r\n", start);
        ASSERT_NE(end, std::string::npos) << "log ends inside a line";
        const std::string line = log.substr(start, end - start);
        start = end + 2;
        if (expectRequestText) {
            EXPECT_TRUE(sent.count(line)) << "request text torn in the log: " << line.substr(0, 200);
            expectRequestText = false;
            continue;
        }
        ASSERT_TRUE(std::regex_match(line, stamp)) << "entry without its time stamp: " << line.substr(0, 200);
        if (line.size() >= 20 && line.compare(20, std::string::npos, "收到消息: ") == 0) {
            ++received;
            expectRequestText = true;
        }
        if (line.size() >= 20 && line.compare(20, std::string::npos, "完成一次操作") == 0) ++done;
    }
    EXPECT_EQ(received, handled);
    EXPECT_EQ(done, completed);
    auto after = home.Request(kReadCard);
    ASSERT_TRUE(after && WholeReply(*after));
}

// A log that cannot take a single byte: requests are still answered and stored. Two ways
// to make it so: a directory in place of the day's log file, and, where this machine lets
// the test make a private mount namespace, the log file on a tmpfs that is full.
class LogFaultTest : public ::testing::TestWithParam<const char*> {};

TEST_P(LogFaultTest, RequestsAreAnsweredWhenTheLogCannotBeWritten) {
    Home home;
    // The log is named after the day of the start; cover a start just before midnight.
    const std::vector<std::string> logNames = {home.dir().file(TodayCompact() + ".LOG"),
                                               home.dir().file(TodayCompact(1) + ".LOG")};
    TempDir full;
    bool mounted = false;
    if (std::string(GetParam()) == "directory") {
        for (const auto& name : logNames) fs::create_directory(name);
    } else {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", full.path().c_str(), "tmpfs", 0, "size=16k") != 0) {
            GTEST_SKIP() << "no private mount namespace here; the directory case covers the fault";
        }
        mounted = true;
        WriteFile(full.file("today.LOG"), "");
        try {
            WriteFile(full.file("filler"), std::string(64 * 1024, 'x'));
        } catch (const std::exception&) {
            // Expected: the filler takes every block the tmpfs has and is cut short.
        }
        for (const auto& name : logNames) {
            WriteFile(name, "");
            ASSERT_EQ(mount(full.file("today.LOG").c_str(), name.c_str(), nullptr, MS_BIND, nullptr), 0);
        }
    }
    {
        auto server = home.Start();
        auto issue = home.Request(IssueRequest("L1"));
        ASSERT_TRUE(issue && WholeReply(*issue));
        EXPECT_EQ(Element(*issue, "ResultCode"), "200");
        const std::string card = Element(*issue, "CardNo");
        EXPECT_EQ(std::to_string(home.StoredCounter()), card);
        EXPECT_EQ(home.Show().at("serial"), card);
        EXPECT_EQ(Query(home.DbPath(), "select CardNo from T_IssueCardRecord where RegisterId='L1'"),
                  std::vector<std::string>{card});
        for (const std::string& text : {kReadCard, kEraseCard}) {
            auto reply = home.Request(text);
            ASSERT_TRUE(reply && WholeReply(*reply)) << text;
            EXPECT_EQ(Element(*reply, "ResultCode"), "200") << text;
        }
        EXPECT_TRUE(server->Running());
        if (mounted) {
            EXPECT_EQ(fs::file_size(full.file("today.LOG")), 0u) << "the log was not full after all";
        }
    }
    if (mounted) {
        for (const auto& name : logNames) umount2(name.c_str(), MNT_DETACH);
        umount2(full.path().c_str(), MNT_DETACH);
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, LogFaultTest, ::testing::Values("directory", "full_tmpfs"));

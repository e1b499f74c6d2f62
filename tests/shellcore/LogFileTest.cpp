#include "shell/LogFileUnit.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "platform/AnsiCodec.h"
#include "shell/SharedObjects.h"
#include "tests/support/ProcessStateScope.h"
#include "tests/support/TestSupport.h"

using testsupport::ReadFile;
using testsupport::TempDir;

namespace {

class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::ProcessStateScope::SetClock(platform::MakeDateTime(2026, 3, 4, 5, 6, 7));
    }
    testsupport::ProcessStateScope shared;
    TempDir dir;
};

}  // namespace

TEST_F(LogFileTest, EntriesAreCp936WithTimeStampAndCrLf) {
    const std::string path = LogFileNameFor(dir.path(), platform::MakeDateTime(2026, 3, 4, 23, 59));
    EXPECT_EQ(path, dir.path() + "20260304.LOG");

    TLogFile log(path);
    EXPECT_FALSE(testsupport::FileExists(path));  // created by the first entry, not the constructor
    log.WriteLog("收到消息: \r\n<Request>张三</Request>");
    log.WriteLog("");
    TLogFile again(path);  // a restart on the same day appends
    again.WriteLog("端口打开失败: COM1");
    EXPECT_EQ(ReadFile(path),
              platform::Utf8ToAnsi("2026-03-04 05:06:07 收到消息: \r\n<Request>张三</Request>\r\n"
                                   "2026-03-04 05:06:07 \r\n"
                                   "2026-03-04 05:06:07 端口打开失败: COM1\r\n"));
}

// Text from a request may carry terminal controls: the log shows them and keeps its own line breaks.
TEST_F(LogFileTest, ControlCharactersOtherThanTabAndLineBreaksAreWrittenAsEscapes) {
    TLogFile log(dir.file("e.LOG"));
    log.WriteLog("收到消息: \r\n<Guest>\x1b]0;x\x07\tAnn</Guest>");
    EXPECT_EQ(
        ReadFile(dir.file("e.LOG")),
        platform::Utf8ToAnsi("2026-03-04 05:06:07 收到消息: \r\n<Guest>\\x1B]0;x\\x07\tAnn</Guest>\r\n"));
}

TEST_F(LogFileTest, WriteLogGoesToTheInstalledLogFileWhileItIsInstalled) {
    ::WriteLog("before");  // no log file installed yet: nothing happens
    TLogFile log(dir.file("x.LOG"));
    {
        LogFileInstallation installed(log);
        EXPECT_EQ(LogFile(), &log);
        ::WriteLog("through the program's log file");
    }
    EXPECT_EQ(LogFile(), nullptr);
    ::WriteLog("after");
    EXPECT_EQ(ReadFile(dir.file("x.LOG")), "2026-03-04 05:06:07 through the program's log file\r\n");
}

TEST_F(LogFileTest, UnwritableLocationLosesEntriesSilently) {
    testsupport::WriteFile(dir.file("plain"), "x");
    for (const std::string& path : {dir.file("plain/20260304.LOG"), dir.file("missing/20260304.LOG"),
                                    dir.path(), std::string("/dev/full")}) {
        TLogFile log(path);
        EXPECT_NO_THROW(log.WriteLog("lost"));
    }
    EXPECT_EQ(ReadFile(dir.file("plain")), "x");
    EXPECT_FALSE(testsupport::FileExists(dir.file("missing")));
}

TEST_F(LogFileTest, ConcurrentWritersNeitherInterleaveNorLoseEntries) {
    TLogFile log(dir.file("c.LOG"));
    constexpr int kThreads = 4;
    constexpr int kEntries = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Long entries with an embedded line break make a torn write visible.
            const std::string body(300, static_cast<char>('a' + t));
            for (int i = 0; i < kEntries; ++i) log.WriteLog("线程" + std::to_string(t) + "\r\n" + body);
        });
    }
    for (auto& th : threads) th.join();

    // Every entry is its time-stamped heading line followed by its own body line.
    const std::string content = platform::AnsiToUtf8(ReadFile(dir.file("c.LOG")));
    int counts[kThreads] = {};
    std::size_t pos = 0;
    const std::string stamp = "2026-03-04 05:06:07 线程";
    while (pos < content.size()) {
        ASSERT_EQ(content.compare(pos, stamp.size(), stamp), 0) << "torn entry at " << pos;
        pos += stamp.size();
        const int t = content[pos] - '0';
        ASSERT_TRUE(t >= 0 && t < kThreads);
        const std::string rest = "\r\n" + std::string(300, static_cast<char>('a' + t)) + "\r\n";
        ASSERT_EQ(content.compare(pos + 1, rest.size(), rest), 0) << "torn entry at " << pos;
        pos += 1 + rest.size();
        ++counts[t];
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(counts[t], kEntries);
}

namespace {

// Files of this process may grow to `bytes` at most while this lives; a write past it is cut
// short (and fails) as on a full disk.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::signal(SIGXFSZ, previous_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit saved_{};
    sighandler_t previous_{};
};

}  // namespace

TEST_F(LogFileTest, AnEntryThatDoesNotFitIsTakenBackWhole) {
    const std::string first = "2026-03-04 05:06:07 first\r\n";
    const std::string last = "2026-03-04 05:06:07 after the disk had room again\r\n";
    // Room for nothing, or for part of the entry.
    for (std::size_t room : {std::size_t{0}, std::size_t{10}}) {
        SCOPED_TRACE(room);
        const std::string path = dir.file(std::to_string(room) + ".LOG");
        TLogFile log(path);
        log.WriteLog("first");
        {
            FileSizeLimit full(first.size() + room);
            log.WriteLog("收到消息: \r\n<DoorRequest type=\"IssueCard\"/>");
            log.WriteLog("a second entry that does not fit either");
            EXPECT_EQ(ReadFile(path), first);
        }
        log.WriteLog("after the disk had room again");
        EXPECT_EQ(ReadFile(path), first + last);
    }
}

TEST_F(LogFileTest, ContinuationLinesThatLookLikeEntriesGetATab) {
    struct Case {
        std::string text;
        std::string written;
    };
    const std::vector<Case> cases = {
        // Forged entries, after each kind of line break, with or without seconds or leading blanks.
        {"收到消息: \r\n<a>\r\n2026-01-16 14:05:00 发卡成功</a>",
         "收到消息: \r\n<a>\r\n\t2026-01-16 14:05:00 发卡成功</a>"},
        {"x\n2026-1-6 9:05 y\r2026-01-06 09:05:59", "x\n\t2026-1-6 9:05 y\r\t2026-01-06 09:05:59"},
        {"x\r\n  2026-01-16\t14:05 y", "x\r\n\t  2026-01-16\t14:05 y"},
        {"x\r\n\r\n2026-01-16 14:05:00\r\n", "x\r\n\r\n\t2026-01-16 14:05:00\r\n"},
        // Lines that do not start like an entry, and the first line, stay as they are.
        {"2026-01-16 14:05:00 first line", "2026-01-16 14:05:00 first line"},
        {"x\r\n2026-01-16\r\n20260116 14:05:00\r\n12026-01-16 14:05\r\n2026-01-16T14:05\r\n<t>2026-01-16 "
         "14:05</t>",
         "x\r\n2026-01-16\r\n20260116 14:05:00\r\n12026-01-16 14:05\r\n2026-01-16T14:05\r\n<t>2026-01-16 "
         "14:05</t>"},
        {"x\r\n2026-01-16 14 05\r\n\t\r\n", "x\r\n2026-01-16 14 05\r\n\t\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string path = dir.file("forged.LOG");
        std::remove(path.c_str());
        TLogFile log(path);
        log.WriteLog(c.text);
        EXPECT_EQ(platform::AnsiToUtf8(ReadFile(path)), "2026-03-04 05:06:07 " + c.written + "\r\n");
    }
}

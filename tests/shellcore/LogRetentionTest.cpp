#include "shell/LogRetention.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

using testsupport::TempDir;

namespace {

const platform::DateTime kToday = platform::MakeDateTime(2026, 3, 10, 9, 30);

// Sets a file's last change to noon of the local day `daysAgo` days before kToday.
void ChangedDaysAgo(const std::string& path, int daysAgo) {
    const auto day = std::chrono::floor<std::chrono::days>(kToday) - std::chrono::days{daysAgo};
    const std::chrono::year_month_day ymd{day};
    std::tm local{};
    local.tm_year = static_cast<int>(ymd.year()) - 1900;
    local.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
    local.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
    local.tm_hour = 12;
    local.tm_isdst = -1;
    const timeval times[2] = {{std::mktime(&local), 0}, {std::mktime(&local), 0}};
    ASSERT_EQ(::lutimes(path.c_str(), times), 0) << path;
}

std::set<std::string> Names(const std::string& directory) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory))
        names.insert(entry.path().filename().string());
    return names;
}

}  // namespace

TEST(LogRetention, DeletesOnlyOurDailyLogsOlderThanTheKeptDays) {
    struct File {
        std::string name;
        int changedDaysAgo;
        bool deletedAfter7Days;
    };
    const std::vector<File> files = {
        {"20260301.LOG", 9, true},       // named and last written 9 days ago
        {"20260302.LOG", 8, true},       // 8 days: the first day past a week
        {"20260303.LOG", 7, false},      // exactly 7 days old: kept
        {"20260310.LOG", 0, false},      // today's
        {"20260101.LOG", 1, false},      // an old name still written to yesterday
        {"20200101.log", 900, false},    // not named like ours: lower case
        {"2020010.LOG", 900, false},     // seven digits
        {"20200101.LOG.1", 900, false},  // a copy someone made
        {"20201399.LOG", 900, false},    // no such day
        {"notes.txt", 900, false},      {"Option.ini", 900, false},
    };
    for (int keepDays : {0, 7}) {
        TempDir dir;
        for (const File& file : files) {
            testsupport::WriteFile(dir.file(file.name), "x");
            ChangedDaysAgo(dir.file(file.name), file.changedDaysAgo);
        }
        // A link named like a log, and the file of this run: never deleted, however old.
        ASSERT_EQ(::symlink("/nonexistent", dir.file("20200202.LOG").c_str()), 0);
        testsupport::WriteFile(dir.file("20200303.LOG"), "x");
        ChangedDaysAgo(dir.file("20200303.LOG"), 900);

        const LogPurgeResult result =
            DeleteOldLogFiles(dir.path(), keepDays, kToday, dir.file("20200303.LOG"));

        std::set<std::string> expected = {"20200202.LOG", "20200303.LOG"};
        for (const File& file : files) {
            if (keepDays == 0 || !file.deletedAfter7Days) expected.insert(file.name);
        }
        EXPECT_EQ(Names(dir.path()), expected) << "KeepLogDays=" << keepDays;
        EXPECT_EQ(result.deleted, keepDays == 0 ? 0 : 2);
        EXPECT_EQ(result.failed, 0);
    }
}

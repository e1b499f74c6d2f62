/*
 * Deletes daily log files past their keep time and reports the outcome as one line in the
 * program's log. A file must pass two age tests, the date in its name and its last change, both
 * against the same cut-off day. The constructor runs the first pass; Tick compares the local day
 * with the remembered one and runs another when they differ. The remembered day has no lock here.
 */
#include "shell/LogRetention.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <system_error>

#include "shell/LogFileUnit.h"

namespace {

using std::chrono::days;
using std::chrono::floor;

// The day a daily log file is named for, or nothing when `name` is not "yyyymmdd.LOG" of a real
// date.
std::optional<std::chrono::local_days> NamedDay(const std::string& name) {
    // The length test comes first because compare throws when the name has fewer than 8
    // characters.
    if (name.size() != 12 || name.compare(8, 4, ".LOG") != 0) return std::nullopt;
    for (std::size_t i = 0; i < 8; ++i) {
        if (name[i] < '0' || name[i] > '9') return std::nullopt;
    }
    const std::chrono::year_month_day day{
        std::chrono::year{std::stoi(name.substr(0, 4))},
        std::chrono::month{static_cast<unsigned>(std::stoi(name.substr(4, 2)))},
        std::chrono::day{static_cast<unsigned>(std::stoi(name.substr(6, 2)))}};
    // Eight digits need not be a date: "20230231.LOG" gets this far and is refused here.
    if (!day.ok()) return std::nullopt;
    return std::chrono::local_days{day};
}

// The local day of a file's last change.
std::chrono::local_days ChangedDay(const struct stat& status) {
    std::tm local{};
    const std::time_t changed = status.st_mtime;
    localtime_r(&changed, &local);
    return floor<days>(platform::MakeDateTime(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                                              static_cast<unsigned>(local.tm_mday)));
}

bool SameFile(const std::string& a, const std::string& b) {
    std::error_code ec;
    // Equal text settles it without touching the disk; equivalent also catches another spelling of
    // the same path, and gives false on an error.
    return a == b || std::filesystem::equivalent(a, b, ec);
}

}  // namespace

LogPurgeResult DeleteOldLogFiles(const std::string& directory, int keepDays, platform::DateTime today,
                                 const std::string& currentFile) {
    LogPurgeResult result;
    if (keepDays <= 0) return result;
    // With today 2024-03-31 and keepDays 30 this is 2024-03-01: 20240301.LOG stays, 20240229.LOG
    // may go.
    const std::chrono::local_days oldest = floor<days>(today) - days{keepDays};
    std::error_code ec;
    for (std::filesystem::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const auto named = NamedDay(name);
        if (!named || *named >= oldest) continue;
        const std::string path = directory + name;
        // A link or anything but a regular file is not ours to delete.
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
        // A file still written to (a server started long ago writes under its start day) stays.
        if (ChangedDay(status) >= oldest || SameFile(path, currentFile)) continue;
        if (::unlink(path.c_str()) == 0) {
            // A file that vanished since the listing (ENOENT) counts as neither deleted nor
            // failed.
            ++result.deleted;
        } else if (errno != ENOENT) {
            if (result.failed++ == 0) result.firstFailure = path + ": " + std::strerror(errno);
        }
    }
    // A listing error ends the loop early; it is counted only when no file failure has been noted
    // already.
    if (ec && result.firstFailure.empty()) {
        ++result.failed;
        result.firstFailure = directory + ": " + ec.message();
    }
    return result;
}

LogRetention::LogRetention(std::string directory, int keepDays, std::string currentFile)
    : directory_(std::move(directory)),
      keepDays_(keepDays),
      currentFile_(std::move(currentFile)),
      lastDay_(floor<days>(platform::Now())) {
    Pass();
}

void LogRetention::Pass() {
    const LogPurgeResult result = DeleteOldLogFiles(directory_, keepDays_, platform::Now(), currentFile_);
    if (result.deleted == 0 && result.failed == 0) return;
    std::string line = "日志保留 " + std::to_string(keepDays_) + " 天: 已删除 " +
                       std::to_string(result.deleted) + " 个旧日志文件";
    if (result.failed > 0)
        line += "，" + std::to_string(result.failed) + " 个无法删除 (" + result.firstFailure + ")";
    WriteLog(line);
}

void LogRetention::Tick() {
    const auto day = floor<days>(platform::Now());
    if (day == lastDay_) return;
    // Set before the pass, so files that could not be deleted are tried again on the next day
    // change, not every tick.
    lastDay_ = day;
    Pass();
}

#pragma once

#include <chrono>
#include <string>

#include "platform/DateTime.h"

// What one pass over the data directory did.
struct LogPurgeResult {
    int deleted = 0;
    int failed = 0;
    std::string firstFailure;  // "<path>: <reason>" of the first file that could not be deleted
};

// Deletes the daily log files of `directory` (with its trailing "/") that are older than
// `keepDays` days on `today`: only regular files named like ours ("yyyymmdd.LOG", a real date),
// whose named day and last change both lie more than `keepDays` days before today, and never
// `currentFile` (the file this run writes to, named after its day of start-up). Nothing else in
// the directory is touched. `keepDays` 0 or less deletes nothing.
LogPurgeResult DeleteOldLogFiles(const std::string& directory, int keepDays, platform::DateTime today,
                                 const std::string& currentFile);

// [SysOption] KeepLogDays at work: one pass at construction, then one on each new day, which
// Tick (run every hour by the services context's scheduler) notices; each pass writes one log line
// when it deleted a file or failed to.
class LogRetention {
public:
    static constexpr auto kTickEvery = std::chrono::hours{1};

    LogRetention(std::string directory, int keepDays, std::string currentFile);
    LogRetention(const LogRetention&) = delete;
    LogRetention& operator=(const LogRetention&) = delete;

    // A pass when the day has changed since the last one; a changed clock or a suspended machine
    // delays a pass by one tick at most.
    void Tick();

private:
    void Pass();

    const std::string directory_;
    const int keepDays_;
    const std::string currentFile_;
    std::chrono::local_days lastDay_;
};

#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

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

// [SysOption] KeepLogDays at work: one pass at construction, then one on each new day while the
// object lives, each writing one log line when it deleted a file or failed to. The destructor
// stops the daily pass at once.
class LogRetention {
public:
    LogRetention(std::string directory, int keepDays, std::string currentFile);
    ~LogRetention();
    LogRetention(const LogRetention&) = delete;
    LogRetention& operator=(const LogRetention&) = delete;

private:
    void Pass();
    void Run();

    const std::string directory_;
    const int keepDays_;
    const std::string currentFile_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;  // under mutex_
    std::thread thread_;
};

#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "platform/DateTime.h"

// The daily log file: CP936 text, one time-stamped entry per call, lines ended by CR LF.
class TLogFile {
public:
    explicit TLogFile(std::string fileName);
    ~TLogFile();
    TLogFile(const TLogFile&) = delete;
    TLogFile& operator=(const TLogFile&) = delete;

    // Appends "yyyy-mm-dd hh:nn:ss " + text + CR LF (text is UTF-8, written as CP936):
    // one append of the whole entry to the file, kept open, under a lock (also across processes),
    // written through before it returns; a removed file is made anew. An entry
    // is written whole or not at all; I/O errors are swallowed. A line of the text after the
    // first that starts like an entry (a date and a time) gets a TAB in front.
    void WriteLog(std::string_view text);

    const std::string FileName;

private:
    // Opens the file for appending unless it is open; false when it cannot be opened.
    bool OpenFile();

    std::mutex mutex_;
    int fd_ = -1;  // under mutex_
};

// dataDirectory (with its trailing "/") + "yyyymmdd" of `startup` + ".LOG".
std::string LogFileNameFor(const std::string& dataDirectory, platform::DateTime startup);

// Also copies every entry, as UTF-8 lines, to stderr (the service's journal); off by default.
void EchoLogToStderr(bool on);
// Writes `text` and a line feed to stderr as one write, so lines of different threads never mix.
void WriteStderrLine(std::string_view text);

// The log file of the running program, which every part writes through WriteLog: the services
// context's, installed while the context lives; null before and after.
TLogFile* LogFile();
// Writes through the program's log file when there is one; does nothing otherwise.
void WriteLog(std::string_view text);

// Makes `file` the program's log file for the life of this object, then puts back the one before.
class LogFileInstallation {
public:
    explicit LogFileInstallation(TLogFile& file);
    ~LogFileInstallation();
    LogFileInstallation(const LogFileInstallation&) = delete;
    LogFileInstallation& operator=(const LogFileInstallation&) = delete;

private:
    TLogFile* previous_;
};

#include "shell/LogFileUnit.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "platform/AnsiCodec.h"
#include "platform/Text.h"
#include "platform/WriteAll.h"

namespace {

std::atomic<bool> echoToStderr{false};
std::atomic<TLogFile*> programLogFile{nullptr};

// True when `line` begins like one of our entries: "yyyy-m-d h:m" (one or two digits where the
// date parser allows them), after any blanks or control characters.
bool StartsLikeAnEntry(std::string_view line) {
    std::size_t i = 0;
    const auto blank = [&] {
        const unsigned char c = static_cast<unsigned char>(line[i]);
        return c < 33 && c != '\r' && c != '\n';
    };
    const auto digits = [&](std::size_t least, std::size_t most) {
        std::size_t n = 0;
        while (n < most && i < line.size() && line[i] >= '0' && line[i] <= '9') ++i, ++n;
        return n >= least;
    };
    const auto literal = [&](char c) { return i < line.size() && line[i] == c ? (++i, true) : false; };
    while (i < line.size() && blank()) ++i;
    if (!(digits(4, 4) && literal('-') && digits(1, 2) && literal('-') && digits(1, 2))) return false;
    const std::size_t dateEnd = i;
    while (i < line.size() && blank()) ++i;
    return i > dateEnd && digits(1, 2) && literal(':') && digits(1, 2);
}

// Text of an entry whose continuation lines can never pass for entries of their own: a line
// that starts like one gets a TAB in front. Every other byte stays as it was.
std::string WithoutForgedEntries(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    for (;;) {
        const std::size_t lineBreak = text.find_first_of("\r\n", pos);
        if (lineBreak == std::string_view::npos) break;
        std::size_t next = lineBreak + 1;
        if (text[lineBreak] == '\r' && next < text.size() && text[next] == '\n') ++next;
        out.append(text, pos, next - pos);
        if (StartsLikeAnEntry(text.substr(next))) out += '\t';
        pos = next;
    }
    out.append(text, pos);
    return out;
}

}  // namespace

TLogFile::TLogFile(std::string fileName) : FileName(std::move(fileName)) {}

TLogFile::~TLogFile() {
    if (fd_ >= 0) ::close(fd_);
}

bool TLogFile::OpenFile() {
    if (fd_ < 0) fd_ = ::open(FileName.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    return fd_ >= 0;
}

void TLogFile::WriteLog(std::string_view text) {
    std::string entry = platform::FormatDateTime(platform::Now());
    entry += ' ';
    // Text from the wire may hold terminal controls; they are shown, never sent to a screen.
    entry += WithoutForgedEntries(platform::WithVisibleControls(text, "\t\r\n"));
    entry += "\r\n";
    const std::string bytes = platform::Utf8ToAnsi(entry);

    // One append of the whole entry to the file kept open for appending: every entry is in the
    // file when this returns (no buffer of ours holds it), and entries of different threads
    // never mix. I/O errors lose the entry silently.
    std::lock_guard lock(mutex_);
    // The service's copy for the journal: UTF-8, LF line ends.
    if (echoToStderr.load()) {
        std::string line = entry.substr(0, entry.size() - 2);
        for (std::size_t at = line.find("\r\n"); at != std::string::npos; at = line.find("\r\n", at))
            line.erase(at, 1);
        WriteStderrLine(line);
    }
    if (!OpenFile()) return;
    // Another server on the same data directory appends to the same file: the size read here
    // stays the end of the file until this entry is written or taken back.
    ::flock(fd_, LOCK_EX);
    struct stat before {};
    bool sized = ::fstat(fd_, &before) == 0;
    if (sized && before.st_nlink == 0) {
        // The file was removed while open: entries go to a new file of the same name.
        ::close(fd_);
        fd_ = -1;
        if (!OpenFile()) return;
        ::flock(fd_, LOCK_EX);
        sized = ::fstat(fd_, &before) == 0;
    }
    const std::size_t done = platform::WriteAll(fd_, bytes);
    // A full disk took part of the entry: take it back, so no partial entry stays and the next
    // one starts on a line of its own.
    if (done > 0 && done < bytes.size() && sized) {
        while (::ftruncate(fd_, before.st_size) != 0 && errno == EINTR) {
        }
    }
    ::flock(fd_, LOCK_UN);
}

void EchoLogToStderr(bool on) {
    echoToStderr.store(on);
}

void WriteStderrLine(std::string_view text) {
    static std::mutex stderrMutex;
    std::string line(text);
    line += '\n';
    std::lock_guard lock(stderrMutex);
    platform::WriteAll(STDERR_FILENO, line);
}

std::string LogFileNameFor(const std::string& dataDirectory, platform::DateTime startup) {
    return dataDirectory + platform::FormatCompactDate(startup) + ".LOG";
}

void WriteLog(std::string_view text) {
    if (TLogFile* file = programLogFile.load()) file->WriteLog(text);
}

TLogFile* LogFile() {
    return programLogFile.load();
}

LogFileInstallation::LogFileInstallation(TLogFile& file) : previous_(programLogFile.exchange(&file)) {}

LogFileInstallation::~LogFileInstallation() {
    programLogFile.store(previous_);
}

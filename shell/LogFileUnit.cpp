#include "shell/LogFileUnit.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/AnsiCodec.h"
#include "shell/SharedObjects.h"

namespace {

std::atomic<bool> echoToStderr{false};

void WriteAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

TLogFile::TLogFile(std::string fileName) : FileName(std::move(fileName)) {}

void TLogFile::WriteLog(std::string_view text) {
    std::string entry = platform::FormatDateTime(platform::Now());
    entry += ' ';
    entry += text;
    entry += "\r\n";
    const std::string bytes = platform::Utf8ToAnsi(entry);

    // Open, append the whole entry in one write, close: every entry is on disk when this
    // returns, and entries of different threads never mix. I/O errors lose the entry silently.
    std::lock_guard lock(mutex_);
    // The service's copy for the journal: UTF-8, LF line ends.
    if (echoToStderr.load()) {
        std::string line = entry.substr(0, entry.size() - 2);
        for (std::size_t at = line.find("\r\n"); at != std::string::npos; at = line.find("\r\n", at))
            line.erase(at, 1);
        WriteStderrLine(line);
    }
    int fd = ::open(FileName.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return;
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

void EchoLogToStderr(bool on) {
    echoToStderr.store(on);
}

void WriteStderrLine(std::string_view text) {
    static std::mutex stderrMutex;
    std::string line(text);
    line += '\n';
    std::lock_guard lock(stderrMutex);
    WriteAll(STDERR_FILENO, line);
}

std::string LogFileNameFor(const std::string& dataDirectory, platform::DateTime startup) {
    return dataDirectory + platform::FormatCompactDate(startup) + ".LOG";
}

void WriteLog(std::string_view text) {
    if (LogFile != nullptr) LogFile->WriteLog(text);
}

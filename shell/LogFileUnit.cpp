#include "shell/LogFileUnit.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/AnsiCodec.h"
#include "shell/SharedObjects.h"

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

std::string LogFileNameFor(const std::string& dataDirectory, platform::DateTime startup) {
    return dataDirectory + platform::FormatCompactDate(startup) + ".LOG";
}

void WriteLog(std::string_view text) {
    if (LogFile != nullptr) LogFile->WriteLog(text);
}

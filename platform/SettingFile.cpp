/*
 * Loads a small file into memory, or tells why it would be refused. Both entry points go through
 * OpenChecked, so they apply the same checks; one then reads from the descriptor it returns, the
 * other closes it at once and turns the exception into text.
 */
#include "platform/SettingFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace platform {

namespace {

// An open file, closed at the end of its scope.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    // The source is left with -1, which its destructor skips, so the descriptor is closed once.
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor& operator=(FileDescriptor&&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

std::string KindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "目录";
    if (S_ISFIFO(mode)) return "命名管道（FIFO）";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "设备";
    if (S_ISSOCK(mode)) return "套接字";
    return "特殊文件";
}

// Uses `errno` as it stands, so it has to be called directly after the call that failed.
std::string Unreadable(const std::string& path) {
    return path + " 无法读取: " + std::strerror(errno);
}

// Opens the file without blocking (a FIFO with no writer would hold open() itself) and checks
// what it is before anything is read.
FileDescriptor OpenChecked(const std::string& path, std::size_t maxBytes) {
    if (path.empty()) throw SettingFileError("没有设置文件名");
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0) throw SettingFileError(Unreadable(path));
    struct stat status {};
    // Asks the open descriptor, not the path, so the file checked is the one read even if the path
    // is replaced in between.
    if (::fstat(file.get(), &status) != 0) throw SettingFileError(Unreadable(path));
    if (!S_ISREG(status.st_mode))
        throw SettingFileError(path + " 不是普通文件（是" + KindOf(status.st_mode) + "），拒绝读取");
    // A file of exactly `maxBytes` passes: with a bound of 100, 100 bytes are accepted and 101
    // refused.
    if (static_cast<unsigned long long>(status.st_size) > maxBytes)
        throw SettingFileError(path + " 过大（" + std::to_string(status.st_size) + " 字节，最多 " +
                               std::to_string(maxBytes) + " 字节）");
    return file;
}

}  // namespace

std::string ReadSettingFile(const std::string& path, std::size_t maxBytes) {
    const FileDescriptor file = OpenChecked(path, maxBytes);
    std::string content;
    char buffer[16384];
    // A read may give less than the buffer holds, so only 0 marks the end: 20000 bytes can come as
    // 16384, then 3616, then 0.
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        // A signal interrupted the call before it read anything, so repeating it loses no bytes.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw SettingFileError(Unreadable(path));
        if (n == 0) break;
        // A file that grows while it is read is held to the same bound.
        if (content.size() + static_cast<std::size_t>(n) > maxBytes)
            throw SettingFileError(path + " 过大（超过 " + std::to_string(maxBytes) + " 字节）");
        content.append(buffer, static_cast<std::size_t>(n));
    }
    return content;
}

std::string SettingFileProblem(const std::string& path, std::size_t maxBytes) {
    // Only SettingFileError becomes text; any other exception passes on to the caller.
    try {
        OpenChecked(path, maxBytes);
        return "";
    } catch (const SettingFileError& e) {
        return e.what();
    }
}

}  // namespace platform

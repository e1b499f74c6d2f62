#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

// Files a setting names (certificates, keys, CA files, a room table, a database's connection
// files): opened without blocking and read only when they are regular files of a bounded size,
// so a FIFO, a device or a socket in their place is refused at once instead of holding the
// reader, and with it a start, a reload or a stop.
namespace platform {

// What is wrong with such a file; what() names the file and says why, in Chinese.
class SettingFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Files a setting names are small: a certificate chain, a key, a room table of a big hotel.
constexpr std::size_t kMaxSettingFileBytes = 4 * 1024 * 1024;

// The whole file. A symbolic link to a regular file is followed. Throws SettingFileError when the
// file cannot be opened, is not a regular file, or holds more than `maxBytes`.
std::string ReadSettingFile(const std::string& path, std::size_t maxBytes = kMaxSettingFileBytes);

// Why the file would be refused by ReadSettingFile (without reading it), or "" when it would not.
std::string SettingFileProblem(const std::string& path, std::size_t maxBytes = kMaxSettingFileBytes);

}  // namespace platform

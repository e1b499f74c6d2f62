#include "platform/IniFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "platform/AnsiCodec.h"
#include "platform/Errors.h"

namespace platform {

namespace {

// One lock per file, for the whole process: door-lock options and system options share a file.
std::mutex& LockFor(const std::string& path) {
    static std::mutex mapMutex;
    static std::map<std::string, std::mutex> locks;
    std::error_code ec;
    std::string key = std::filesystem::absolute(path, ec).lexically_normal().string();
    if (ec) key = path;
    std::lock_guard lock(mapMutex);
    return locks[key];  // map nodes never move, so the reference stays valid
}

enum class ReadResult { Ok, Missing, Failed };

ReadResult ReadWholeFile(const std::string& path, std::string& content) {
    content.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? ReadResult::Missing : ReadResult::Failed;
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return ReadResult::Failed;
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return ReadResult::Ok;
}

bool EqualsNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// One physical line of the file: its raw CP936 bytes without the line ending, the ending
// itself, and what the line means. Names and values are UTF-8 (matched after conversion,
// since a CP936 trail byte can look like an ASCII letter or bracket).
struct Line {
    std::string raw;
    std::string ending;
    enum Kind { Other, Section, Key } kind = Other;
    std::string name;   // section name or key, trimmed
    std::string value;  // trimmed value of a key line
};

std::vector<Line> Parse(const std::string& content) {
    std::vector<Line> lines;
    std::size_t pos = 0;
    while (pos < content.size()) {
        Line line;
        std::size_t nl = content.find('\n', pos);
        std::size_t end = nl == std::string::npos ? content.size() : nl;
        std::size_t textEnd = end;
        if (textEnd > pos && content[textEnd - 1] == '\r') --textEnd;
        line.raw = content.substr(pos, textEnd - pos);
        line.ending = content.substr(textEnd, (nl == std::string::npos ? end : nl + 1) - textEnd);
        pos = nl == std::string::npos ? content.size() : nl + 1;

        const std::string text = Trim(AnsiToUtf8(line.raw));
        if (!text.empty() && text[0] == '[') {
            line.kind = Line::Section;
            std::size_t close = text.find(']');
            line.name = Trim(text.substr(1, close == std::string::npos ? std::string::npos : close - 1));
        } else if (!text.empty() && text[0] != ';') {
            std::size_t eq = text.find('=');
            if (eq != std::string::npos) {
                line.kind = Line::Key;
                line.name = Trim(text.substr(0, eq));
                line.value = Trim(text.substr(eq + 1));
            }
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

// The line range [begin, end) of the first section named `section` (header excluded);
// nullopt when there is none.
std::optional<std::pair<std::size_t, std::size_t>> FindSection(const std::vector<Line>& lines,
                                                               const std::string& section) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].kind != Line::Section || !EqualsNoCase(lines[i].name, section)) continue;
        std::size_t end = i + 1;
        while (end < lines.size() && lines[end].kind != Line::Section) ++end;
        return std::make_pair(i + 1, end);
    }
    return std::nullopt;
}

std::optional<std::size_t> FindKey(const std::vector<Line>& lines, std::pair<std::size_t, std::size_t> range,
                                   const std::string& key) {
    for (std::size_t i = range.first; i < range.second; ++i)
        if (lines[i].kind == Line::Key && EqualsNoCase(lines[i].name, key)) return i;
    return std::nullopt;
}

std::optional<std::string> Lookup(const std::string& path, const std::string& section, const std::string& key) {
    std::string content;
    {
        std::lock_guard lock(LockFor(path));
        if (ReadWholeFile(path, content) != ReadResult::Ok) return std::nullopt;
    }
    const auto lines = Parse(content);
    auto range = FindSection(lines, section);
    if (!range) return std::nullopt;
    auto index = FindKey(lines, *range, key);
    if (!index) return std::nullopt;
    return lines[*index].value;
}

std::string DefaultEnding(const std::vector<Line>& lines) {
    for (const auto& line : lines)
        if (!line.ending.empty()) return line.ending;
    return "\r\n";  // a new file gets the ending of the platform the file format comes from
}

void Apply(std::vector<Line>& lines, const IniFile::Entry& entry, const std::string& eol) {
    const std::string value = Utf8ToAnsi(entry.value);
    auto range = FindSection(lines, entry.section);
    if (range) {
        if (auto index = FindKey(lines, *range, entry.key)) {
            // Keep the key exactly as written, with its blanks, up to and including "=".
            // "=" never occurs inside a CP936 double-byte character.
            Line& line = lines[*index];
            line.raw = line.raw.substr(0, line.raw.find('=') + 1) + value;
            line.value = Trim(entry.value);
            return;
        }
        // New key after the last non-blank line of the section, so blank lines between
        // sections stay where they are.
        std::size_t at = range->first;
        for (std::size_t i = range->first; i < range->second; ++i)
            if (!Trim(lines[i].raw).empty()) at = i + 1;
        if (at > 0 && lines[at - 1].ending.empty()) lines[at - 1].ending = eol;
        Line line;
        line.raw = Utf8ToAnsi(entry.key) + "=" + value;
        line.ending = eol;
        line.kind = Line::Key;
        line.name = entry.key;
        line.value = Trim(entry.value);
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), std::move(line));
        return;
    }
    // New section at the end of the file, after one blank line.
    if (!lines.empty()) {
        if (lines.back().ending.empty()) lines.back().ending = eol;
        if (!Trim(lines.back().raw).empty()) lines.push_back(Line{"", eol, Line::Other, "", ""});
    }
    lines.push_back(Line{"[" + Utf8ToAnsi(entry.section) + "]", eol, Line::Section, entry.section, ""});
    lines.push_back(Line{Utf8ToAnsi(entry.key) + "=" + value, eol, Line::Key, entry.key, Trim(entry.value)});
}

bool WriteAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Temporary file, flushed, renamed over the original, then the directory flushed: a crash
// or a full disk leaves either the old file or the new one, never half a file.
bool ReplaceFile(const std::string& path, const std::string& content, const struct stat* original) {
    const std::string temp = IniFile::TempPathFor(path);
    mode_t mode = original ? (original->st_mode & 07777) : 0666;
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    bool ok = WriteAll(fd, content);
    if (ok && original) {
        // open() applied the umask; keep the original's mode (and owner, where allowed).
        ok = ::fchmod(fd, original->st_mode & 07777) == 0;
        if (ok && (original->st_uid != ::geteuid() || original->st_gid != ::getegid()))
            (void)!::fchown(fd, original->st_uid, original->st_gid);
    }
    ok = ok && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    std::string dir = std::filesystem::path(path).parent_path().string();
    if (dir.empty()) dir = ".";
    int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

}  // namespace

IniFile::IniFile(std::string path) : path_(std::move(path)) {}

std::string IniFile::TempPathFor(const std::string& path) { return path + ".tmp"; }

std::string IniFile::ReadString(const std::string& section, const std::string& key,
                                const std::string& fallback) const {
    return Lookup(path_, section, key).value_or(fallback);
}

int32_t IniFile::ReadInteger(const std::string& section, const std::string& key, int32_t fallback) const {
    auto value = Lookup(path_, section, key);
    return value ? StrToIntDef(*value, fallback) : fallback;
}

bool IniFile::ReadBool(const std::string& section, const std::string& key, bool fallback) const {
    auto value = Lookup(path_, section, key);
    if (!value) return fallback;
    try {
        return StrToInt(*value) != 0;
    } catch (const ConvertError&) {
        return fallback;
    }
}

void IniFile::WriteValues(const std::vector<Entry>& entries) {
    std::lock_guard lock(LockFor(path_));
    std::string content;
    struct stat original {};
    ReadResult read = ReadWholeFile(path_, content);
    if (read == ReadResult::Failed) throw IniWriteError(path_);
    if (read == ReadResult::Ok) {
        // A read-only file stays unwritten, also for a user (root) whom the system would let write.
        if (::stat(path_.c_str(), &original) != 0 || !S_ISREG(original.st_mode) || (original.st_mode & 0222) == 0)
            throw IniWriteError(path_);
    }

    auto lines = Parse(content);
    const std::string eol = DefaultEnding(lines);
    for (const auto& entry : entries) Apply(lines, entry, eol);

    std::string output;
    output.reserve(content.size() + 64 * entries.size());
    for (const auto& line : lines) {
        output += line.raw;
        output += line.ending;
    }
    if (!ReplaceFile(path_, output, read == ReadResult::Ok ? &original : nullptr)) throw IniWriteError(path_);
}

void IniFile::WriteString(const std::string& section, const std::string& key, const std::string& value) {
    WriteValues({{section, key, value}});
}

void IniFile::WriteInteger(const std::string& section, const std::string& key, int64_t value) {
    WriteValues({{section, key, std::to_string(value)}});
}

void IniFile::WriteBool(const std::string& section, const std::string& key, bool value) {
    WriteValues({{section, key, value ? "1" : "0"}});
}

}  // namespace platform

#include "platform/IniFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "platform/AnsiCodec.h"
#include "platform/Errors.h"
#include "platform/Text.h"
#include "platform/WriteAll.h"

namespace platform {

// Who holds a file in this process: one thread at a time, as often as it likes (a Lock and the
// reads and writes inside it). Built on a condition variable so a wait can end at a deadline or
// on a cancel.
struct IniFile::Lock::State {
    std::mutex mutex;  // guards owner and depth
    std::condition_variable released;
    std::thread::id owner;  // none while the file is free
    int depth = 0;          // how often the owner holds it
    int locks = 0;          // Lock objects alive; only the owner touches it
    int fd = -1;            // the lock file, exclusively locked while locks > 0
};

namespace {

const std::string kByteOrderMark = "\xEF\xBB\xBF";

// One lock per file, for the whole process: door-lock options and system options share a
// file. Keyed by the file a path leads to, so two links to one file share the lock.
IniFile::Lock::State& StateFor(const std::string& path) {
    static std::mutex mapMutex;
    static std::map<std::string, IniFile::Lock::State> states;
    std::error_code ec;
    const std::string target = IniFile::TargetOf(path);
    std::string key = std::filesystem::absolute(target, ec).lexically_normal().string();
    if (ec) key = target;
    std::lock_guard lock(mapMutex);
    return states[key];  // map nodes never move, so the reference stays valid
}

using Clock = std::chrono::steady_clock;
constexpr auto kLockRetryPause = std::chrono::milliseconds(5);

bool Cancelled(const IniFile::LockWait& wait) {
    return wait.cancel != nullptr && wait.cancel->load();
}

// Takes the file for this thread (again, when it holds it already). False when the deadline
// passes or the wait is cancelled first; without a deadline it waits as long as it takes.
bool Acquire(IniFile::Lock::State& state, std::optional<Clock::time_point> deadline,
             const IniFile::LockWait* wait = nullptr) {
    std::unique_lock lock(state.mutex);
    const std::thread::id me = std::this_thread::get_id();
    if (state.owner == me) {
        ++state.depth;
        return true;
    }
    while (state.owner != std::thread::id()) {
        if (wait != nullptr && Cancelled(*wait)) return false;
        auto until = Clock::now() + kLockRetryPause;
        if (deadline) {
            if (Clock::now() >= *deadline) return false;
            until = std::min(until, *deadline);
        }
        state.released.wait_until(lock, until);
    }
    state.owner = me;
    state.depth = 1;
    return true;
}

void Release(IniFile::Lock::State& state) {
    std::lock_guard lock(state.mutex);
    if (--state.depth > 0) return;
    state.owner = std::thread::id();
    state.released.notify_one();
}

// A read's hold on the file: no write of this process comes between.
class ReadHold {
public:
    explicit ReadHold(IniFile::Lock::State& state) : state_(state) { Acquire(state_, std::nullopt); }
    ~ReadHold() { Release(state_); }
    ReadHold(const ReadHold&) = delete;
    ReadHold& operator=(const ReadHold&) = delete;

private:
    IniFile::Lock::State& state_;
};

// Sleeps one retry pause, or less when the deadline comes sooner; false once the wait is over.
bool PauseBeforeRetry(const IniFile::LockWait& wait, Clock::time_point deadline) {
    const auto now = Clock::now();
    if (now >= deadline || Cancelled(wait)) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(kLockRetryPause, deadline - now));
    return !Cancelled(wait);
}

// Opens and exclusively locks the lock file; -1 when that cannot be done before the deadline
// or the wait is cancelled. Read-only access is enough for flock, so a lock file another user
// created serves as well. No link is followed and nothing but a regular file is accepted (a
// planted link or FIFO makes the write fail instead of reaching another file or hanging).
int OpenAndLock(const std::string& lockPath, const IniFile::LockWait& wait, Clock::time_point deadline) {
    int fd =
        ::open(lockPath.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
        if ((errno != EWOULDBLOCK && errno != EINTR) || !PauseBeforeRetry(wait, deadline)) break;
    }
    ::close(fd);
    return -1;
}

enum class ReadResult { Ok, Missing, Failed };

ReadResult ReadWholeFile(const std::string& path, std::string& content) {
    content.clear();
    // Opened without blocking, so a FIFO in the file's place cannot hold the reader.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? ReadResult::Missing : ReadResult::Failed;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return ReadResult::Failed;
    }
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
        if (lines[i].kind != Line::Section || !EqualsIgnoringCase(lines[i].name, section)) continue;
        std::size_t end = i + 1;
        while (end < lines.size() && lines[end].kind != Line::Section) ++end;
        return std::make_pair(i + 1, end);
    }
    return std::nullopt;
}

std::optional<std::size_t> FindKey(const std::vector<Line>& lines, std::pair<std::size_t, std::size_t> range,
                                   const std::string& key) {
    for (std::size_t i = range.first; i < range.second; ++i)
        if (lines[i].kind == Line::Key && EqualsIgnoringCase(lines[i].name, key)) return i;
    return std::nullopt;
}

// Takes a byte-order mark off the front of `content` and gives it (empty when none).
std::string TakeByteOrderMark(std::string& content) {
    if (content.compare(0, kByteOrderMark.size(), kByteOrderMark) != 0) return {};
    content.erase(0, kByteOrderMark.size());
    return kByteOrderMark;
}

// As the Windows profile functions give a value: one pair of the same quote character
// ("" or '') enclosing the whole trimmed value is dropped, nothing else.
std::string Unquote(const std::string& value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        return value.substr(1, value.size() - 2);
    return value;
}

std::optional<std::string> Lookup(const std::string& path, const std::string& section,
                                  const std::string& key) {
    std::string content;
    {
        ReadHold hold(StateFor(path));
        if (ReadWholeFile(path, content) != ReadResult::Ok) return std::nullopt;
    }
    TakeByteOrderMark(content);
    const auto lines = Parse(content);
    auto range = FindSection(lines, section);
    if (!range) return std::nullopt;
    auto index = FindKey(lines, *range, key);
    if (!index) return std::nullopt;
    return Unquote(lines[*index].value);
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

// A new file beside `target` under a fresh random name: exclusive create, no link followed,
// so neither a planted link nor an existing file can ever be opened in its place.
int CreateTempBeside(const std::string& target, mode_t mode, std::string& tempPath) {
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string suffix;
        for (int i = 0; i < 10; ++i) suffix += kLetters[random() % (sizeof kLetters - 1)];
        tempPath = target + ".tmp-" + suffix;
        int fd =
            ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// Temporary file, flushed, renamed over the target, then (when asked) the directory flushed: a
// crash or a full disk leaves either the old file or the new one, never half a file; without
// the directory flush a crash may bring back the old one. Mode and owner of the replaced file
// are set on the temporary file through its descriptor only.
bool ReplaceFile(const std::string& target, const std::string& content, const struct stat* original,
                 bool flushDirectory) {
    std::string temp;
    // Private until the content is complete; a new file gets the mode a plain create gives.
    int fd = CreateTempBeside(target, original ? 0600 : 0666, temp);
    if (fd < 0) return false;
    bool ok = WriteAll(fd, content) == content.size();
    if (ok && original) {
        // Owner first: a change of owner clears the set-id bits that the mode then restores.
        if (original->st_uid != ::geteuid() || original->st_gid != ::getegid())
            (void)!::fchown(fd, original->st_uid, original->st_gid);
        ok = ::fchmod(fd, original->st_mode & 07777) == 0;
    }
    ok = ok && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::rename(temp.c_str(), target.c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    if (!flushDirectory) return true;
    std::string dir = std::filesystem::path(target).parent_path().string();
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

std::string IniFile::TargetOf(const std::string& path) {
    std::filesystem::path current = path;
    // As many links as the system itself follows; a longer chain fails at the open.
    for (int hop = 0; hop < 40; ++hop) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
        std::error_code ec;
        const std::filesystem::path link = std::filesystem::read_symlink(current, ec);
        if (ec || link.empty()) break;
        current = link.is_absolute() ? link : current.parent_path() / link;
    }
    return current.string();
}

bool IniFile::IsRefused(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errno != ENOENT && errno != ENOTDIR;
    return !S_ISREG(st.st_mode);
}

std::string IniFile::LockPathFor(const std::string& path) {
    return TargetOf(path) + ".lock";
}

IniFile::Lock::Lock(const IniFile& file, LockWait wait) : state_(&StateFor(file.Path())) {
    const auto deadline = Clock::now() + wait.limit;
    // Another thread of this process may be the one waiting for the lock file: this wait ends at
    // the same deadline, and on a cancel.
    if (!Acquire(*state_, deadline, &wait)) throw IniWriteError(file.Path());
    if (state_->locks == 0) {
        state_->fd = OpenAndLock(LockPathFor(file.Path()), wait, deadline);
        if (state_->fd < 0) {
            Release(*state_);
            throw IniWriteError(file.Path());
        }
    }
    ++state_->locks;
}

IniFile::Lock::~Lock() {
    if (--state_->locks == 0) {
        ::close(state_->fd);  // releases the lock for the other processes
        state_->fd = -1;
    }
    Release(*state_);
}

std::string IniFile::ReadString(const std::string& section, const std::string& key,
                                const std::string& fallback) const {
    return Lookup(path_, section, key).value_or(fallback);
}

std::vector<std::pair<std::string, std::string>> IniFile::ReadSection(const std::string& section) const {
    std::vector<std::pair<std::string, std::string>> keys;
    std::string content;
    {
        ReadHold hold(StateFor(path_));
        if (ReadWholeFile(path_, content) != ReadResult::Ok) return keys;
    }
    TakeByteOrderMark(content);
    const auto lines = Parse(content);
    const auto range = FindSection(lines, section);
    if (!range) return keys;
    for (std::size_t i = range->first; i < range->second; ++i) {
        if (lines[i].kind != Line::Key || lines[i].name.empty()) continue;
        if (FindKey(lines, {range->first, i}, lines[i].name)) continue;  // the first match wins
        keys.emplace_back(lines[i].name, Unquote(lines[i].value));
    }
    return keys;
}

IniFile::ReadStatus IniFile::ReadOutline(std::vector<OutlineLine>& outline) const {
    outline.clear();
    std::string content;
    ReadResult read;
    {
        ReadHold hold(StateFor(path_));
        read = ReadWholeFile(path_, content);
    }
    if (read != ReadResult::Ok)
        return read == ReadResult::Missing ? ReadStatus::Missing : ReadStatus::Unreadable;
    TakeByteOrderMark(content);
    const auto lines = Parse(content);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const Line& line = lines[i];
        OutlineLine out;
        out.number = static_cast<int>(i + 1);
        if (line.kind == Line::Section) {
            out.kind = OutlineLine::Section;
            out.name = line.name;
        } else if (line.kind == Line::Key) {
            out.kind = OutlineLine::Key;
            out.name = line.name;
            out.value = Unquote(line.value);
        } else {
            out.name = Trim(AnsiToUtf8(line.raw));
            if (out.name.empty() || out.name[0] == ';') continue;
        }
        outline.push_back(std::move(out));
    }
    return ReadStatus::Ok;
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

void IniFile::WriteValues(const std::vector<Entry>& entries, Durability durability, LockWait wait) {
    Lock lock(*this, wait);
    // A link stays a link: the file it leads to takes the new content.
    const std::string target = TargetOf(path_);
    std::string content;
    struct stat original {};
    ReadResult read = ReadWholeFile(target, content);
    if (read == ReadResult::Failed) throw IniWriteError(path_);
    if (read == ReadResult::Ok) {
        // A read-only file stays unwritten, also for a user (root) whom the system would let write.
        if (::stat(target.c_str(), &original) != 0 || !S_ISREG(original.st_mode) ||
            (original.st_mode & 0222) == 0)
            throw IniWriteError(path_);
    }

    const std::string byteOrderMark = TakeByteOrderMark(content);
    auto lines = Parse(content);
    const std::string eol = DefaultEnding(lines);
    for (const auto& entry : entries) Apply(lines, entry, eol);

    std::string output = byteOrderMark;
    output.reserve(content.size() + 64 * entries.size());
    for (const auto& line : lines) {
        output += line.raw;
        output += line.ending;
    }
    if (!ReplaceFile(target, output, read == ReadResult::Ok ? &original : nullptr,
                     durability == Durability::Full))
        throw IniWriteError(path_);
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

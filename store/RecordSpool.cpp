#include "store/RecordSpool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <type_traits>

#include "platform/WriteAll.h"
#include "store/PostgresRecordStore.h"
#include "store/RowColumns.h"

namespace {

std::string Escape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::vector<std::string> SplitFields(const std::string& line) {
    std::vector<std::string> fields(1);
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '\t') {
            fields.emplace_back();
        } else if (c == '\\' && i + 1 < line.size()) {
            const char next = line[++i];
            fields.back() += next == 't' ? '\t' : next == 'n' ? '\n' : next == 'r' ? '\r' : next;
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

std::optional<platform::DateTime> TimeOf(const std::string& field) {
    if (field.empty()) return std::nullopt;
    return platform::ParseDateTime(field);
}

// One line: the kind of row, its key, then its values in column order (no time or number is
// an empty field).
std::string Line(const char* kind, const std::string& key, const RowValues& values) {
    std::string line = std::string(kind) + "\t" + Escape(key);
    for (const std::optional<std::string>& value : values) line += "\t" + Escape(value.value_or(""));
    return line + "\n";
}

std::string Line(const std::string& key, const IssueCardRecord& r) {
    return Line("R", key, RecordValues(r));
}

std::string Line(const std::string& key, const CardEvent& e) {
    return Line("E", key, EventValues(e));
}

std::optional<RecordSpool::Entry> Parse(const std::string& line) {
    const std::vector<std::string> f = SplitFields(line);
    try {
        // A line written before the last column was added has one field less.
        if ((f.size() == 2 + std::size(kRecordColumns) || f.size() == 2 + kOriginalRecordColumns) &&
            f[0] == "R") {
            IssueCardRecord r;
            r.RegisterId = f[2];
            r.CardNo = f[3];
            r.RoomNo = f[4];
            r.CardType = std::stoi(f[5]);
            r.LastCheckInTime = TimeOf(f[6]);
            r.CheckInTime = TimeOf(f[7]);
            r.CheckOutTime = TimeOf(f[8]);
            r.IsCopy = f[9] == "1";
            r.GuestName = f[10];
            r.OpratingTime = TimeOf(f[11]);
            if (f.size() > 12 && !f[12].empty()) r.Written = f[12] == "1";
            return RecordSpool::Entry{f[1], r};
        }
        if ((f.size() == 2 + std::size(kEventColumns) || f.size() == 1 + std::size(kEventColumns)) &&
            f[0] == "E") {
            CardEvent e;
            const auto time = TimeOf(f[2]);
            if (!time) return std::nullopt;
            e.EventTime = *time;
            e.Peer = f[3];
            e.UserName = f[4];
            e.Operation = f[5];
            e.EncoderId = f[6];
            e.ResultCode = f[7];
            e.Reason = f[8];
            if (!f[9].empty()) e.CardNo = std::stoll(f[9]);
            e.RoomKey = f[10];
            e.RegisterId = f[11];
            if (!f[12].empty()) e.HotelFlag = std::stoi(f[12]);
            if (f.size() > 13) e.ReasonCode = f[13];
            return RecordSpool::Entry{f[1], e};
        }
    } catch (const std::exception&) {
        // A damaged number: the line is unreadable.
    }
    return std::nullopt;
}

// The key of a line, or "" when the line cannot be read.
std::string KeyOf(const std::string& line) {
    const std::optional<RecordSpool::Entry> entry = Parse(line);
    return entry ? entry->key : std::string();
}

std::string ReadWhole(const std::string& path, bool* found = nullptr) {
    std::string content;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (found != nullptr) *found = fd >= 0;
    if (fd < 0) return content;
    char buffer[8192];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

// Appends `text` to `path` and flushes it to disk; false when it did not all get there.
bool AppendFlushed(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    // A line a crash cut short is ended first, so the new line is a line of its own.
    std::string data = text;
    struct stat st {};
    char last = '\n';
    if (::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n')
        data.insert(0, "\n");
    const bool written = platform::WriteAll(fd, data, platform::WriteTarget::File) == data.size();
    const bool flushed = written && ::fdatasync(fd) == 0;
    ::close(fd);
    return flushed;
}

}  // namespace

std::string RecordSpool::FreshKey() {
    std::random_device random;
    char key[40];
    std::snprintf(key, sizeof key, "spool:%08x%08x%08x%08x", random(), random(), random(), random());
    return key;
}

RecordSpool::RecordSpool(std::string path) : path_(std::move(path)) {}

std::string RecordSpool::BadPath() const {
    const std::size_t slash = path_.rfind('/');
    return path_.substr(0, slash == std::string::npos ? 0 : slash + 1) + kBadFileName;
}

void RecordSpool::Append(const std::string& line) {
    if (!AppendFlushed(path_, line)) throw StoreError("无法写入暂存文件 " + path_);
}

std::vector<std::string> RecordSpool::Lines() const {
    std::vector<std::string> lines;
    std::istringstream stream(ReadWhole(path_));
    for (std::string line; std::getline(stream, line);) {
        if (!line.empty()) lines.push_back(std::move(line));
    }
    return lines;
}

void RecordSpool::Rewrite(const std::vector<std::string>& lines) {
    if (lines.empty()) {
        if (::unlink(path_.c_str()) != 0 && errno != ENOENT) throw StoreError("无法删除暂存文件 " + path_);
        return;
    }
    std::string content;
    for (const std::string& line : lines) content += line + "\n";
    const std::string temporary = path_ + ".new";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw StoreError("无法写入暂存文件 " + temporary);
    const bool written = platform::WriteAll(fd, content, platform::WriteTarget::File) == content.size() &&
                         ::fdatasync(fd) == 0;
    ::close(fd);
    if (!written || ::rename(temporary.c_str(), path_.c_str()) != 0) {
        ::unlink(temporary.c_str());
        throw StoreError("无法写入暂存文件 " + path_);
    }
}

void RecordSpool::Remove(const std::vector<std::string>& keys) {
    if (keys.empty()) return;
    const std::set<std::string> gone(keys.begin(), keys.end());
    std::vector<std::string> kept;
    for (std::string& line : Lines()) {
        const std::string key = KeyOf(line);
        if (key.empty() || gone.count(key) == 0) kept.push_back(std::move(line));
    }
    Rewrite(kept);
}

std::size_t RecordSpool::SetAsideUnreadable() {
    std::vector<std::string> kept;
    std::string bad;
    std::size_t count = 0;
    for (std::string& line : Lines()) {
        if (Parse(line)) {
            kept.push_back(std::move(line));
        } else {
            bad += line + "\n";
            ++count;
        }
    }
    if (count == 0) return 0;
    if (!AppendFlushed(BadPath(), bad)) throw StoreError("无法写入 " + BadPath());
    Rewrite(kept);
    return count;
}

std::size_t RecordSpool::BadLines() const {
    std::size_t count = 0;
    std::istringstream stream(ReadWhole(BadPath()));
    for (std::string line; std::getline(stream, line);) count += line.empty() ? 0 : 1;
    return count;
}

RecordSpool::Stats RecordSpool::StatsOf(const std::vector<Entry>& entries) {
    Stats stats;
    stats.rows = entries.size();
    for (const Entry& entry : entries) {
        const std::optional<platform::DateTime> time = std::visit(
            [](const auto& row) -> std::optional<platform::DateTime> {
                if constexpr (std::is_same_v<std::decay_t<decltype(row)>, CardEvent>) {
                    return row.EventTime;
                } else {
                    return row.OpratingTime;
                }
            },
            entry.row);
        if (time && (!stats.oldest || *time < *stats.oldest)) stats.oldest = time;
    }
    return stats;
}

void RecordSpool::Add(const IssueCardRecord& record, const std::string& key) {
    Append(Line(key.empty() ? FreshKey() : key, record));
}

void RecordSpool::Add(const CardEvent& event, const std::string& key) {
    Append(Line(key.empty() ? FreshKey() : key, event));
}

std::vector<RecordSpool::Entry> RecordSpool::Entries(std::size_t* unreadable) const {
    std::vector<Entry> entries;
    if (unreadable != nullptr) *unreadable = 0;
    for (const std::string& line : Lines()) {
        if (auto entry = Parse(line)) {
            entries.push_back(std::move(*entry));
        } else if (unreadable != nullptr) {
            ++*unreadable;
        }
    }
    return entries;
}

bool RecordSpool::Empty() const {
    struct stat st {};
    return ::stat(path_.c_str(), &st) != 0 || st.st_size == 0;
}

void RecordSpool::Keep(const std::vector<Entry>& remaining) {
    std::vector<std::string> lines;
    for (const Entry& entry : remaining) {
        std::string line = std::visit([&entry](const auto& row) { return Line(entry.key, row); }, entry.row);
        line.pop_back();
        lines.push_back(std::move(line));
    }
    Rewrite(lines);
}

SpoolWrite WriteSpooled(const std::vector<RecordSpool::Entry>& entries, CardRecords& store) {
    SpoolWrite outcome;
    for (const RecordSpool::Entry& entry : entries) {
        try {
            if (const auto* record = std::get_if<IssueCardRecord>(&entry.row)) {
                store.AddIssueCardRecordOnce(*record, entry.key);
            } else {
                store.AddCardEventOnce(std::get<CardEvent>(entry.row), entry.key);
            }
            outcome.written.push_back(entry.key);
        } catch (const PostgresError& e) {
            // The database refuses this row itself (its data, or a grant it lacks): it stays
            // for a person to see, and the rows after it go on.
            const std::string sqlClass = e.SqlState().substr(0, 2);
            if (sqlClass == "22" || sqlClass == "23" || sqlClass == "42") {
                outcome.refused.emplace_back(entry.key, e.what());
                continue;
            }
            outcome.failure = e.what();
            break;
        } catch (const StoreError& e) {
            // Still out of reach: the rest waits for the next try.
            outcome.failure = e.what();
            break;
        }
    }
    return outcome;
}

std::size_t ReplaySpool(RecordSpool& spool, CardRecords& store) {
    const SpoolWrite outcome = WriteSpooled(spool.Entries(), store);
    spool.Remove(outcome.written);
    return outcome.written.size();
}

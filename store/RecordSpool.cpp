/*
 * Keeps card records and events in a local file, one escaped line per row, and later replays them
 * into the store. Adding gives a row a random key, appends its line and flushes it to disk. Replay
 * reads the lines back in file order, hands each row with its key to the store, and rewrites the
 * file with the rows that were not taken. The key stays with its row through such rewrites, so a
 * row sent twice carries the same key both times.
 */
#include "store/RecordSpool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iterator>
#include <random>
#include <sstream>

#include "platform/WriteAll.h"
#include "store/PostgresRecordStore.h"
#include "store/RowColumns.h"

namespace {

// Leaves no raw tab or line break in a value, so the tab can part fields and the newline can part
// rows. The backslash is doubled too, or a value holding a backslash followed by t would come back
// as a tab. UTF-8 text passes unchanged, as none of its multi-byte sequences contain these bytes.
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

// Undoes Escape while splitting: a raw tab starts a new field, an escaped one becomes a tab inside
// the current field. The result has at least one field, and a tab at the end of the line yields a
// last empty one, so empty values keep their place in the count.
std::vector<std::string> SplitFields(const std::string& line) {
    std::vector<std::string> fields(1);
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '\t') {
            fields.emplace_back();
        } else if (c == '\\' && i + 1 < line.size()) {
            const char next = line[++i];
            // A character without a special meaning stands for itself, which turns a doubled
            // backslash into one. A lone backslash at the end of the line is kept as it is.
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

std::string FreshKey() {
    std::random_device random;
    // The prefix takes 6 characters and the four numbers 8 each: 38, and 39 with the closing zero.
    char key[40];
    std::snprintf(key, sizeof key, "spool:%08x%08x%08x%08x", random(), random(), random(), random());
    return key;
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

// Fields 0 and 1 are the kind and the key, so column n is field n + 2, and the order here must
// match that of RecordValues and EventValues. A wrong kind or field count gives no entry.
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
            // Stays unset both in a line without this field and in one where it is empty, so
            // unknown is not read as false.
            if (f.size() > 12 && !f[12].empty()) r.Written = f[12] == "1";
            return RecordSpool::Entry{f[1], r};
        }
        if ((f.size() == 2 + std::size(kEventColumns) || f.size() == 1 + std::size(kEventColumns)) &&
            f[0] == "E") {
            CardEvent e;
            const auto time = TimeOf(f[2]);
            // An event must have a time, unlike the times of a record, which may be absent.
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

}  // namespace

RecordSpool::RecordSpool(std::string path) : path_(std::move(path)) {}

void RecordSpool::Append(const std::string& line) {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw StoreError("无法写入暂存文件 " + path_);
    const bool written = platform::WriteAll(fd, line, platform::WriteTarget::File) == line.size();
    // Success is reported only once the data is flushed: when Add returns, the row no longer
    // depends on the page cache.
    const bool flushed = written && ::fdatasync(fd) == 0;
    ::close(fd);
    if (!flushed) throw StoreError("无法写入暂存文件 " + path_);
}

void RecordSpool::Add(const IssueCardRecord& record) {
    Append(Line(FreshKey(), record));
}

void RecordSpool::Add(const CardEvent& event) {
    Append(Line(FreshKey(), event));
}

std::vector<RecordSpool::Entry> RecordSpool::Entries(std::size_t* unreadable) const {
    std::vector<Entry> entries;
    if (unreadable != nullptr) *unreadable = 0;
    // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO. A file that
    // cannot be opened gives no entries.
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return entries;
    std::string content;
    char buffer[8192];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    std::istringstream lines(content);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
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

// Replaces the whole file with the given rows under their existing keys; with none left the file
// is removed, and one already gone is no error.
void RecordSpool::Keep(const std::vector<Entry>& remaining) {
    if (remaining.empty()) {
        if (::unlink(path_.c_str()) != 0 && errno != ENOENT) throw StoreError("无法删除暂存文件 " + path_);
        return;
    }
    std::string content;
    for (const Entry& entry : remaining) {
        content += std::visit([&entry](const auto& row) { return Line(entry.key, row); }, entry.row);
    }
    const std::string temporary = path_ + ".new";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw StoreError("无法写入暂存文件 " + temporary);
    // Flushed before the rename, so the name never moves to contents still unwritten. A reader
    // opening the path finds the old file or the new one, not a half-written one.
    const bool written = platform::WriteAll(fd, content, platform::WriteTarget::File) == content.size() &&
                         ::fdatasync(fd) == 0;
    ::close(fd);
    if (!written || ::rename(temporary.c_str(), path_.c_str()) != 0) {
        ::unlink(temporary.c_str());
        throw StoreError("无法写入暂存文件 " + path_);
    }
}

std::size_t ReplaySpool(RecordSpool& spool, CardRecords& store) {
    std::vector<RecordSpool::Entry> entries = spool.Entries();
    std::vector<RecordSpool::Entry> remaining;
    std::size_t written = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const RecordSpool::Entry& entry = entries[i];
        try {
            if (const auto* record = std::get_if<IssueCardRecord>(&entry.row)) {
                store.AddIssueCardRecordOnce(*record, entry.key);
            } else {
                store.AddCardEventOnce(std::get<CardEvent>(entry.row), entry.key);
            }
            ++written;
        } catch (const PostgresError& e) {
            // The database refuses this row itself (its data): it stays for a person to see,
            // and the rows after it go on.
            remaining.push_back(entry);
            // SQLSTATE classes 22 (data exception) and 23 (constraint violation) concern this row
            // alone. Any other class ends the run: of five entries with the third failing so, the
            // third is already kept, the fourth and fifth are added, and two count as written.
            const std::string sqlClass = e.SqlState().substr(0, 2);
            if (sqlClass == "22" || sqlClass == "23") continue;
            remaining.insert(remaining.end(), entries.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                             entries.end());
            break;
        } catch (const StoreError&) {
            // Still out of reach: the rest waits for the next try.
            remaining.insert(remaining.end(), entries.begin() + static_cast<std::ptrdiff_t>(i),
                             entries.end());
            break;
        }
    }
    // With nothing written the file already holds what remains. If Keep throws, rows already
    // stored are still in the file and go out again under the same keys.
    if (written > 0) spool.Keep(remaining);
    return written;
}

#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "store/CardRecords.h"
#include "store/StoreRows.h"

// Issue records and trail rows the store could not take, kept in a file of the data directory
// until it can. Each row carries a key of its own (the import key it is inserted with), so writing
// it again after a crash or a commit whose outcome was unknown cannot add it twice. One UTF-8
// line per row, flushed to disk before Add returns. A line that cannot be read is never deleted:
// SetAsideUnreadable moves it to the file beside (kBadFileName). Not thread-safe: its owner
// serialises every call.
class RecordSpool {
public:
    struct Entry {
        std::string key;
        std::variant<IssueCardRecord, CardEvent> row;
    };
    // How many rows wait and the time of the oldest (the row's own time: when its card was made).
    struct Stats {
        std::size_t rows = 0;
        std::optional<platform::DateTime> oldest;
    };

    // The spool file at `path` (kFileName in the data directory).
    explicit RecordSpool(std::string path);

    const std::string& Path() const { return path_; }
    // Where unreadable lines go: kBadFileName beside the spool file.
    std::string BadPath() const;
    // Appends the row under `key` (a fresh one when empty); throws StoreError when it cannot be
    // kept.
    void Add(const IssueCardRecord& record, const std::string& key = "");
    void Add(const CardEvent& event, const std::string& key = "");
    // Every row kept, oldest first; a line that cannot be read is skipped and counted.
    std::vector<Entry> Entries(std::size_t* unreadable = nullptr) const;
    // Keeps only `remaining` (the rows not yet written); an empty list removes the file.
    // Throws StoreError.
    void Keep(const std::vector<Entry>& remaining);
    // Drops the rows of these keys (written meanwhile), keeping every other line as it is,
    // rows added since they were read included. Throws StoreError.
    void Remove(const std::vector<std::string>& keys);
    // Moves every line that cannot be read (a torn last line included) to BadPath(), flushed
    // there before it leaves the spool; gives how many. Throws StoreError.
    std::size_t SetAsideUnreadable();
    // Lines in BadPath() (0 when there is none).
    std::size_t BadLines() const;
    bool Empty() const;
    static Stats StatsOf(const std::vector<Entry>& entries);

    // A key no other row has.
    static std::string FreshKey();

    static constexpr const char* kFileName = "RecordSpool.txt";
    static constexpr const char* kBadFileName = "RecordSpool.bad";

private:
    void Append(const std::string& line);
    // The file's lines as they are, the last one without its end when a crash cut it short.
    std::vector<std::string> Lines() const;
    // Replaces the file with `lines` (each without its end); none removes it.
    void Rewrite(const std::vector<std::string>& lines);

    std::string path_;
};

// Writes rows of the spool, oldest first, each with its key (added once whatever happened
// before). A row the database refuses for its data (class 22, 23 or a missing privilege, 42) is
// kept and the rows after it go on; any other failure stops the run.
struct SpoolWrite {
    std::vector<std::string> written;                          // keys
    std::vector<std::pair<std::string, std::string>> refused;  // key, the database's reason
    std::string failure;                                       // why the run stopped ("" when it did not)
};
SpoolWrite WriteSpooled(const std::vector<RecordSpool::Entry>& entries, CardRecords& store);

// Writes the spool's rows to `store`, oldest first, each once, and keeps what is left: it stops at
// the first failure of the store, and keeps a row the database refuses for its data while the
// rows after it go on. Gives how many rows were written.
std::size_t ReplaySpool(RecordSpool& spool, CardRecords& store);

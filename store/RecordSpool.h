#pragma once

#include <cstddef>
#include <string>
#include <variant>
#include <vector>

#include "store/CardRecords.h"
#include "store/StoreRows.h"

// Issue records and trail rows the store could not take, kept in a file of the data directory
// until it can. Each row carries a key of its own, so writing it again after a crash cannot
// add it twice. One UTF-8 line per row, flushed to disk before Add returns. Not thread-safe:
// its owner serialises every call.
class RecordSpool {
public:
    struct Entry {
        std::string key;
        std::variant<IssueCardRecord, CardEvent> row;
    };

    // The spool file at `path` (kFileName in the data directory).
    explicit RecordSpool(std::string path);

    const std::string& Path() const { return path_; }
    // Appends the row under a fresh key; throws StoreError when it cannot be kept.
    void Add(const IssueCardRecord& record);
    void Add(const CardEvent& event);
    // Every row kept, oldest first; a line that cannot be read is skipped and counted.
    std::vector<Entry> Entries(std::size_t* unreadable = nullptr) const;
    // Keeps only `remaining` (the rows not yet written); an empty list removes the file.
    // Throws StoreError.
    void Keep(const std::vector<Entry>& remaining);
    bool Empty() const;

    static constexpr const char* kFileName = "RecordSpool.txt";

private:
    void Append(const std::string& line);

    std::string path_;
};

// Writes the spool's rows to `store`, oldest first, each once, and keeps what is left: it stops at
// the first failure of the store, and keeps a row the database refuses for its data while the
// rows after it go on. Gives how many rows were written.
std::size_t ReplaySpool(RecordSpool& spool, CardRecords& store);

#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// How long a writer of an IniFile waits for the file's other holders before its write fails,
// and a flag that ends the wait at once when it turns true (the program stops).
struct IniLockWait {
    std::chrono::milliseconds limit = std::chrono::seconds(10);
    const std::atomic<bool>* cancel = nullptr;
};

// A Windows profile (INI) file holding CP936 text; callers see UTF-8.
// Sections and keys match without regard to case, the first match wins, values are
// trimmed and lose one matching pair of enclosing quotes ("" or ''), lines starting with
// ";" are comments, a UTF-8 byte-order mark at the start is skipped. Every read re-reads
// the file.
// A write re-reads the file, changes only its own keys in place (adding missing keys at
// the end of their section and missing sections at the end of the file), keeps every
// other byte and line ending (the byte-order mark too), writes a fresh temporary file
// beside the file, flushes it and renames it over the file. When the path is a symbolic
// link, the file it points to is written and the link stays.
// All reads and writes of one file are serialised by one process-wide lock; writes also
// hold an exclusive lock on "<file>.lock" beside it, which every process respects. Only a
// regular file is read or written: anything else (a FIFO, a device) reads as unreadable
// without blocking, and a write to it fails.
class IniFile {
public:
    explicit IniFile(std::string path);

    using LockWait = IniLockWait;

    const std::string& Path() const { return path_; }

    // Present key gives its trimmed value (possibly empty); absent key gives `fallback`.
    std::string ReadString(const std::string& section, const std::string& key,
                           const std::string& fallback) const;
    // Integer rules of StrToIntDef; anything else, an empty value or an absent key gives `fallback`.
    int32_t ReadInteger(const std::string& section, const std::string& key, int32_t fallback) const;
    // Read as an integer: 0 is false, any other integer true; anything else gives `fallback`.
    bool ReadBool(const std::string& section, const std::string& key, bool fallback) const;

    // The keys of the first section named `section` with their values, in file order; a key
    // repeated in it is kept once (its first value). Empty when the section or file is missing.
    std::vector<std::pair<std::string, std::string>> ReadSection(const std::string& section) const;

    // One line of the file as its reader takes it, for a check of what the file holds: a section
    // header, a key line (its value as ReadString gives it) or another line that is neither
    // blank nor a comment (and so means nothing to a reader).
    struct OutlineLine {
        int number = 0;  // from 1
        enum Kind { Section, Key, Other } kind = Other;
        std::string name;   // section name or key; the trimmed text for Other
        std::string value;  // of a key line
    };
    enum class ReadStatus { Ok, Missing, Unreadable };
    // Every line that means something (or should): blank lines and comments are left out.
    ReadStatus ReadOutline(std::vector<OutlineLine>& lines) const;

    struct Entry {
        std::string section;
        std::string key;
        std::string value;  // UTF-8; stored as CP936
    };
    // How much of a write is flushed before it returns. Full: the new content and its name in
    // the directory, so after a crash the file holds the new content. Content: the new content
    // only, so after a crash the file holds the old or the new content, each whole, never half.
    enum class Durability { Full, Content };
    // Writes all entries in one atomic replace. Throws IniWriteError("Unable to write to <path>").
    void WriteValues(const std::vector<Entry>& entries, Durability durability = Durability::Full,
                     LockWait wait = {});
    void WriteString(const std::string& section, const std::string& key, const std::string& value);
    void WriteInteger(const std::string& section, const std::string& key, int64_t value);
    void WriteBool(const std::string& section, const std::string& key, bool value);

    // Holds the file against every other writer, in this process and in others, for a
    // read-change-write that must see no write in between (a counter taken from the file).
    // Reads and writes of the same file on this thread go on while it is held; other
    // threads wait. Throws IniWriteError when the lock file cannot be opened or locked, also
    // when the wait for it passes its limit or is cancelled.
    class Lock {
    public:
        explicit Lock(const IniFile& file, LockWait wait = {});
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

        struct State;  // one per file in this process; defined with the implementation

    private:
        State* state_;
    };

    // True when something other than a regular file (after links) stands at `path`: such a
    // file is never read or written.
    static bool IsRefused(const std::string& path);
    // The file the path leads to after following symbolic links at its last component.
    static std::string TargetOf(const std::string& path);
    // The file whose lock every process takes before writing `path`: "<target>.lock".
    static std::string LockPathFor(const std::string& path);

private:
    std::string path_;
};

}  // namespace platform

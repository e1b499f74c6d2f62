#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// A Windows profile (INI) file holding CP936 text; callers see UTF-8.
// Sections and keys match without regard to case, the first match wins, values are
// trimmed, lines starting with ";" are comments. Every read re-reads the file.
// A write re-reads the file, changes only its own keys in place (adding missing keys at
// the end of their section and missing sections at the end of the file), keeps every
// other byte and line ending, writes a temporary file, flushes it and renames it over
// the original. All reads and writes of one path are serialised by one process-wide lock.
class IniFile {
public:
    explicit IniFile(std::string path);

    const std::string& Path() const { return path_; }

    // Present key gives its trimmed value (possibly empty); absent key gives `fallback`.
    std::string ReadString(const std::string& section, const std::string& key,
                           const std::string& fallback) const;
    // Integer rules of StrToIntDef; anything else, an empty value or an absent key gives `fallback`.
    int32_t ReadInteger(const std::string& section, const std::string& key, int32_t fallback) const;
    // Read as an integer: 0 is false, any other integer true; anything else gives `fallback`.
    bool ReadBool(const std::string& section, const std::string& key, bool fallback) const;

    struct Entry {
        std::string section;
        std::string key;
        std::string value;  // UTF-8; stored as CP936
    };
    // Writes all entries in one atomic replace. Throws IniWriteError("Unable to write to <path>").
    void WriteValues(const std::vector<Entry>& entries);
    void WriteString(const std::string& section, const std::string& key, const std::string& value);
    void WriteInteger(const std::string& section, const std::string& key, int64_t value);
    void WriteBool(const std::string& section, const std::string& key, bool value);

    // The temporary file a write goes through before it is renamed over `path`: "<path>.tmp".
    static std::string TempPathFor(const std::string& path);

private:
    std::string path_;
};

}  // namespace platform

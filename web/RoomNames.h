#pragma once

#include <map>
#include <string>

class RecordStore;

namespace web {

// Rooms as the manager knows them: the PMS's room number where the room table knows the room,
// else the lock's building, floor and room as the desk writes them (1-12-003).
class RoomNames {
public:
    // Reads the whole room table of `store` (none when it keeps none). Throws what the store throws.
    explicit RoomNames(RecordStore& store);
    // No room table: every room by its lock.
    RoomNames() = default;

    // The room of room key `key` (building code, floor code and lock number joined).
    std::string Name(const std::string& key) const;

private:
    std::map<std::string, std::string> byKey_;
    // Lock numbers the table holds once; a number under two PMS rooms names neither.
    std::map<std::string, std::string> byLock_;
};

}  // namespace web

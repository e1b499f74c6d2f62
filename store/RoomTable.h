#pragma once

#include <optional>
#include <string>
#include <vector>

#include "store/StoreRows.h"

// The room table, which maps the PMS's room numbers to locks: looked up by the key-card link,
// kept by the administration tool. An empty (or never made) table finds nothing. Every call
// throws StoreError on failure.
class RoomTable {
public:
    virtual ~RoomTable() = default;

    virtual std::optional<PmsRoom> FindPmsRoom(const std::string& pmsRoomNo) = 0;
    // The first PMS room, in PMS room order, whose lock number is `lockNo`; one whose whole room key
    // (building, floor, lock) is `roomKey` comes before the others.
    virtual std::optional<PmsRoom> FindPmsRoomByLock(const std::string& lockNo,
                                                     const std::string& roomKey = "") = 0;
    // Every row in PMS room order.
    virtual std::vector<PmsRoom> PmsRooms() = 0;
    // Replaces the whole table with `rooms` in one transaction: all of them or, on failure,
    // the table as it was. The rows are checked by the caller.
    virtual void ReplacePmsRooms(const std::vector<PmsRoom>& rooms) = 0;
    // Adds the row or changes the one of its PMS room.
    virtual void SetPmsRoom(const PmsRoom& room) = 0;
    // False when there was no such row.
    virtual bool RemovePmsRoom(const std::string& pmsRoomNo) = 0;
};

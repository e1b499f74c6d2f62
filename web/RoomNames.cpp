/*
 * Reads the room table once into two maps, then answers each name from memory. Name tries the
 * whole key, then its last six characters as a lock number, and at last writes that number out.
 */
#include "web/RoomNames.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "store/RecordStore.h"

namespace web {

namespace {

bool Digits(const std::string& text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

}  // namespace

RoomNames::RoomNames(RecordStore& store) {
    std::map<std::string, int> locks;
    // A page that is not full is the last; when the rows fill the last page exactly, one more,
    // empty page ends the loop.
    for (int64_t offset = 0;; offset += RecordStore::kMaxPage) {
        const std::vector<PmsRoom> rooms = store.SearchPmsRooms("", offset, RecordStore::kMaxPage);
        for (const PmsRoom& room : rooms) {
            byKey_.emplace(room.BuildingCode + room.FloorCode + room.RoomNo, room.PmsRoomNo);
            // The separate count keeps a number from coming back: the first sighting adds it, the
            // second erases it, and a third finds the count past 1.
            if (++locks[room.RoomNo] == 1) {
                byLock_[room.RoomNo] = room.PmsRoomNo;
            } else {
                byLock_.erase(room.RoomNo);
            }
        }
        if (rooms.size() < static_cast<std::size_t>(RecordStore::kMaxPage)) break;
    }
}

std::string RoomNames::Name(const std::string& key) const {
    if (key.empty()) return "";
    if (const auto found = byKey_.find(key); found != byKey_.end()) return found->second;
    if (key.size() < 6) return key;
    // The lock number ends the key: building 1 digit, floor 2, room 3.
    const std::string lock = key.substr(key.size() - 6);
    if (!Digits(lock)) return key;
    if (const auto found = byLock_.find(lock); found != byLock_.end()) return found->second;
    return lock.substr(0, 1) + "-" + lock.substr(1, 2) + "-" + lock.substr(3);
}

}  // namespace web

/*
 * Checks a room row field by field and returns the first problem found as a message ending in the
 * offending value.
 */
#include "store/StoreRows.h"

#include "platform/Text.h"

namespace {

// Counts characters, not bytes: "楼号" is 2 here but 6 bytes long.
std::size_t Characters(const std::string& text) {
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size(); at += platform::NextUtf8Character(text, at).length) ++count;
    return count;
}

bool PlainText(const std::string& text) {
    for (char c : text) {
        // Where char is signed, the bytes of Chinese text are negative and would pass for control
        // characters without the cast.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || c == '|') return false;
    }
    return true;
}

}  // namespace

std::string PmsRoomProblem(const PmsRoom& room) {
    if (room.PmsRoomNo.empty() || Characters(room.PmsRoomNo) > 8 || !PlainText(room.PmsRoomNo))
        return "PMS 房号应为 1 到 8 个字符: " + room.PmsRoomNo;
    for (const auto* part : {&room.BuildingCode, &room.FloorCode}) {
        // Comparing addresses tells which field is being checked, even when both hold the same
        // text.
        if (Characters(*part) > 8 || !PlainText(*part))
            return std::string(part == &room.BuildingCode ? "楼号" : "楼层") + "应为至多 8 个字符: " + *part;
    }
    bool digits = room.RoomNo.size() == 6;
    for (char c : room.RoomNo) digits = digits && c >= '0' && c <= '9';
    if (!digits) return "锁号应为 6 位数字: " + room.RoomNo;
    return "";
}

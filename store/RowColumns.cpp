/*
 * Turns store rows into text values and column tables into SQL lists. The two meet by position:
 * value i belongs to column i of the matching table in RowColumns.h, so reordering either side
 * alone would put values under the wrong columns.
 */
#include "store/RowColumns.h"

#include <algorithm>

namespace {

std::optional<std::string> TimeValue(const std::optional<platform::DateTime>& time) {
    if (!time) return std::nullopt;
    return platform::FormatDateTime(*time);
}

template <typename Number>
std::optional<std::string> NumberValue(const std::optional<Number>& number) {
    if (!number) return std::nullopt;
    return std::to_string(*number);
}

}  // namespace

// Written has three states: unset gives NULL, true "1" and false "0". IsCopy is never NULL.
RowValues RecordValues(const IssueCardRecord& r) {
    return {r.RegisterId,
            r.CardNo,
            r.RoomNo,
            std::to_string(r.CardType),
            TimeValue(r.LastCheckInTime),
            TimeValue(r.CheckInTime),
            TimeValue(r.CheckOutTime),
            std::string(r.IsCopy ? "1" : "0"),
            r.GuestName,
            TimeValue(r.OpratingTime),
            r.Written ? std::optional<std::string>(*r.Written ? "1" : "0") : std::nullopt};
}

RowValues EventValues(const CardEvent& e) {
    return {platform::FormatDateTime(e.EventTime),
            e.Peer,
            e.UserName,
            e.Operation,
            e.EncoderId,
            e.ResultCode,
            e.Reason,
            NumberValue(e.CardNo),
            e.RoomKey,
            e.RegisterId,
            NumberValue(e.HotelFlag),
            e.ReasonCode};
}

RowValues PmsRoomValues(const PmsRoom& room) {
    return {room.PmsRoomNo, room.BuildingCode, room.FloorCode, room.RoomNo};
}

std::string ColumnList(std::span<const Column> columns, std::size_t count) {
    // The default count, the largest size_t, is cut to the whole list here; a count of 2 over
    // kPmsRoomColumns gives "PmsRoomNo, BuildingCode".
    count = std::min(count, columns.size());
    std::string list;
    for (std::size_t i = 0; i < count; ++i) list += (i == 0 ? "" : ", ") + std::string(columns[i].name);
    return list;
}

#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "store/StoreRows.h"

// How a column's value is written as text (in a statement's parameters, the spool file, a listing
// or a copy's key): a text as it is, a number in decimal, a time as "yyyy-MM-dd hh:mm:ss".
enum class ColumnType { Text, Integer, Time };

struct Column {
    const char* name;
    ColumnType type;
};

// A row's values in the order of its column list, as text; nullopt is NULL (no time, no number).
using RowValues = std::vector<std::optional<std::string>>;

// T_IssueCardRecord's columns in table order: every statement, listing and copy names them here.
enum class RecordColumn : std::size_t {
    RegisterId,
    CardNo,
    RoomNo,
    CardType,
    LastCheckInTime,
    CheckInTime,
    CheckOutTime,
    IsCopy,
    GuestName,
    OpratingTime,
    CardWritten,
};
inline constexpr Column kRecordColumns[] = {
    {"RegisterId", ColumnType::Text},      {"CardNo", ColumnType::Text},
    {"RoomNo", ColumnType::Text},          {"CardType", ColumnType::Integer},
    {"LastCheckInTime", ColumnType::Time}, {"CheckInTime", ColumnType::Time},
    {"CheckOutTime", ColumnType::Time},    {"IsCopy", ColumnType::Integer},
    {"GuestName", ColumnType::Text},       {"OpratingTime", ColumnType::Time},
    {"CardWritten", ColumnType::Integer},
};
// The columns T_IssueCardRecord had from the start; a copy's key is made of these.
inline constexpr std::size_t kOriginalRecordColumns = 10;
RowValues RecordValues(const IssueCardRecord& record);

// T_CardEvent's columns in table order. Client.db's first trail held the first kClientDbEventColumns
// (a copy's key is made of these); every store's trail now holds them all.
enum class EventColumn : std::size_t {
    EventTime,
    Peer,
    UserName,
    Operation,
    EncoderId,
    ResultCode,
    Reason,
    CardNo,
    RoomKey,
    RegisterId,
    HotelFlag,
    ReasonCode,
};
inline constexpr Column kEventColumns[] = {
    {"EventTime", ColumnType::Time},  {"Peer", ColumnType::Text},         {"UserName", ColumnType::Text},
    {"Operation", ColumnType::Text},  {"EncoderId", ColumnType::Text},    {"ResultCode", ColumnType::Text},
    {"Reason", ColumnType::Text},     {"CardNo", ColumnType::Integer},    {"RoomKey", ColumnType::Text},
    {"RegisterId", ColumnType::Text}, {"HotelFlag", ColumnType::Integer}, {"ReasonCode", ColumnType::Text},
};
inline constexpr std::size_t kClientDbEventColumns = 10;
RowValues EventValues(const CardEvent& event);

// T_Room's columns: a room's last card start time.
inline constexpr Column kRoomColumns[] = {{"RoomNo", ColumnType::Text},
                                          {"LastCheckInTime", ColumnType::Time}};

// T_PmsRoom's columns in table order.
enum class PmsRoomColumn : std::size_t { PmsRoomNo, BuildingCode, FloorCode, RoomNo };
inline constexpr Column kPmsRoomColumns[] = {
    {"PmsRoomNo", ColumnType::Text},
    {"BuildingCode", ColumnType::Text},
    {"FloorCode", ColumnType::Text},
    {"RoomNo", ColumnType::Text},
};
RowValues PmsRoomValues(const PmsRoom& room);

// T_ApiToken's columns a listing reads, in table order. The token's hash (TokenHash) is written
// once and only ever looked up: no select reads it back.
inline constexpr Column kApiTokenColumns[] = {
    {"Name", ColumnType::Text},     {"Scopes", ColumnType::Text},  {"Created", ColumnType::Time},
    {"LastUsed", ColumnType::Time}, {"Revoked", ColumnType::Time},
};

// T_ApiIdempotency's columns in table order.
inline constexpr Column kIdempotencyColumns[] = {
    {"TokenName", ColumnType::Text}, {"IdemKey", ColumnType::Text}, {"RequestHash", ColumnType::Text},
    {"Owner", ColumnType::Text},     {"Started", ColumnType::Time}, {"Finished", ColumnType::Integer},
    {"Status", ColumnType::Integer}, {"Body", ColumnType::Text},
};

inline const char* ColumnName(RecordColumn column) {
    return kRecordColumns[static_cast<std::size_t>(column)].name;
}
inline const char* ColumnName(EventColumn column) {
    return kEventColumns[static_cast<std::size_t>(column)].name;
}
inline const char* ColumnName(PmsRoomColumn column) {
    return kPmsRoomColumns[static_cast<std::size_t>(column)].name;
}

// SQL text made from the first `count` columns of a list (every one by default): "A, B, C".
std::string ColumnList(std::span<const Column> columns, std::size_t count = std::dynamic_extent);

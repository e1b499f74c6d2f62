#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/DateTime.h"

// A failure of the record store; what() is the engine's own message, logged as it stands.
class StoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One row of T_IssueCardRecord.
struct IssueCardRecord {
    std::string RegisterId;
    std::string CardNo;
    std::string RoomNo;
    int CardType = 1;
    std::optional<platform::DateTime> LastCheckInTime;
    std::optional<platform::DateTime> CheckInTime;
    std::optional<platform::DateTime> CheckOutTime;
    bool IsCopy = false;
    std::string GuestName;
    std::optional<platform::DateTime> OpratingTime;
    // Whether the card was written; none for a row of a store that kept no status.
    std::optional<bool> Written;
    // Read from a store: "column: text" of each stored time that is no time (read as none).
    std::vector<std::string> UnreadableTimes;
};

// One row of the card trail T_CardEvent: one card operation that reached a request handler.
struct CardEvent {
    platform::DateTime EventTime{};
    std::string Peer;       // the PMS's address, or the workstation that made the operation
    std::string UserName;   // the person, when one made it; empty for a PMS request
    std::string Operation;  // IssueCard, ReadCard or EraseCard
    std::string EncoderId;  // "1" with one encoder
    // The reply's result code; empty when no reply was sent, and Reason says why.
    std::string ResultCode;
    std::string Reason;
    // The reason's stable code (CardReason's), empty when it succeeded or for a row that kept none.
    std::string ReasonCode;
    std::optional<int64_t> CardNo;
    std::string RoomKey;
    std::string RegisterId;
    // The hotel flag an issued card carries (each flag numbers its cards on its own).
    std::optional<int32_t> HotelFlag;
    // Read from a store: the stored time text when it is no time (EventTime then holds none).
    std::string UnreadableTime;
    // Read from a shared store: the desk that wrote the row (its application name).
    std::string Desk;
};

// What the web console lists of the trail and the issue records, newest first.
struct TrailFilter {
    // The room key, or the lock number alone; empty: every room.
    std::string Room;
    std::optional<platform::DateTime> From;   // at or after
    std::optional<platform::DateTime> Until;  // before
    // Trail rows only: IssueCard, ReadCard or EraseCard (empty: all), the outcome, and the desk
    // that wrote the row (shared store; empty: all).
    std::string Operation;
    enum class Outcome { Any, Succeeded, Failed };
    Outcome Result = Outcome::Any;
    std::string Desk;
};

// Trail rows of one operation and outcome.
struct OperationCount {
    std::string Operation;
    bool Succeeded = false;
    int64_t Count = 0;
};

// A desk's heartbeat row in the shared store.
struct DeskBeat {
    std::string Desk;  // its application name, "vorpade@host:port"
    std::string Host;
    int32_t Port = 0;
    std::string Version;
    std::string LastSeen;    // yyyy-MM-dd hh:mm:ss, the database's local time
    int64_t SecondsAgo = 0;  // by the database's clock, so desks' clocks do not matter
};

// What a listing of records or events keeps: rows at or after `Since`, of one room key.
struct RowFilter {
    std::optional<platform::DateTime> Since;
    std::string Room;  // empty: every room; else the room key, or the lock number alone
};

// Rows deleted by a prune.
struct PruneCount {
    int64_t records = 0;
    int64_t events = 0;
};

// One row of the room table: a room number as the PMS names it and the lock it stands for.
struct PmsRoom {
    std::string PmsRoomNo;     // the PMS's own room number (FIAS RN)
    std::string BuildingCode;  // building, floor and lock number make the room key
    std::string FloorCode;
    std::string RoomNo;  // the six-digit lock number
};

// What is wrong with a room row ("" when nothing): the PMS room 1 to 8 characters, building and
// floor at most 8, the lock number six digits, no control characters or '|' anywhere.
std::string PmsRoomProblem(const PmsRoom& room);

// Whose card a card is: its issue record's registration number, guest and room key.
struct CardGuest {
    std::string RegisterId;
    std::string GuestName;
    std::string RoomKey;
};

struct CounterRow {
    int32_t HotelFlag = 0;
    int64_t CurrentCardNo = 0;
};

#pragma once

#include <cstdint>
#include <string>

#include "encoder/DoorlockTestActions.h"
#include "platform/DateTime.h"

class TBaseDoorlock;
class TSysOption;
class TDoorlockRecordManager;

// One guest card to write: who, which room, the stay's times as the card should carry them
// (any delay already applied), and whether it copies the room's current card.
struct GuestCardOrder {
    std::string registerId;
    std::string buildingCode;
    std::string floorCode;
    std::string roomNo;
    std::string guestName;
    platform::DateTime checkIn{};
    platform::DateTime checkOut{};
    bool isCopy = false;
};

// Writes a guest card through `driver` and keeps the record store in step with it: under the
// local record store a new card starts now (less DelayMinutes), a copy carries the start of the
// room's last new card, or now when the room has none yet (then recorded for the room); a
// written new card becomes the room's last one; with SaveDoorlockRecord every attempt is
// recorded. Any of the three objects may be missing: no driver means a failed write, no options
// mean all switches off and no delay, no store means no store steps. Logs nothing itself.
// Returns whether the card was written; `cardNo` gets the number the driver used (it keeps its
// value when the driver gave none). The caller holds the operation lock. Driver failures (a
// hotel flag that is not a number, a counter that cannot be saved) propagate; a room the copy
// step added before the write stays, and no record is added.
bool IssueGuestCard(TBaseDoorlock* driver, const TSysOption* options, TDoorlockRecordManager* store,
                    const GuestCardOrder& order, int64_t& cardNo);

// The test dialog's card: the typed times as they stand, an empty registration number and the
// guest "Test", otherwise the same steps as a card the PMS asks for.
bool WriteTestGuestCard(TBaseDoorlock* driver, const TSysOption* options, TDoorlockRecordManager* store,
                        const TestGuestCard& card, int64_t& cardNo);

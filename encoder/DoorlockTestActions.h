#pragma once

#include <cstdint>
#include <string>

#include "platform/DateTime.h"

class TBaseDoorlock;
class TSysOption;
class TDoorlockRecordManager;

// A guest card as the operator types it in the door-lock test dialog.
struct TestGuestCard {
    std::string buildingCode;
    std::string floorCode;
    std::string roomNo;
    platform::DateTime checkInTime{};
    platform::DateTime checkOutTime{};
    bool isCopy = false;
};

// The registration number and guest name every test card carries.
inline constexpr const char* kTestRegisterId = "";
inline constexpr const char* kTestGuestName = "Test";

// Writes a test guest card through the driver with the same start-time and record-store
// steps as a card requested by the PMS, except that the typed times are used as they stand
// (no DelayMinutes/DelayMinutes2 shift on them), the registration number is empty and the
// guest is "Test". Any of the three objects may be missing: no driver means a failed write,
// no options mean all switches off and no delay, no store means no store steps.
// Returns whether the card was written; `cardNo` gets the number the driver used (it keeps
// its value when the driver gave none). The caller holds the operation lock.
// Driver failures (a hotel flag that is not a number, a counter that cannot be saved)
// propagate; a room the copy step added before the write stays, and no record is added.
bool WriteTestGuestCard(TBaseDoorlock* doorlock, const TSysOption* sysOption,
                        TDoorlockRecordManager* store, const TestGuestCard& card, int64_t& cardNo);

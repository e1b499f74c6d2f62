#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/DateTime.h"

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

class TBaseDoorlock;

// Writes a typed test card through `driver` with the same steps as a card the PMS asks for; the
// program hands the dialog its writer. Called with the driver's encoder lock held. Returns
// whether the card was written; `cardNo` gets the number the driver used.
using TestCardWriter = std::function<bool(TBaseDoorlock& driver, const TestGuestCard& card, int64_t& cardNo)>;

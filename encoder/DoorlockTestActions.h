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

// Writes a typed test card with the same steps as a card the PMS asks for; the program hands the
// dialog its writer. Called under the operation lock. Returns whether the card was written;
// `cardNo` gets the number the driver used.
using TestCardWriter = std::function<bool(const TestGuestCard& card, int64_t& cardNo)>;

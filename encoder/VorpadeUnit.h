#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "encoder/BaseDoorlockUnit.h"

// The RF door-lock driver: reaches the card encoder through the encoder library. It takes
// no lock itself; callers hold the operation lock around every call (it is not recursive).
// Port handle and card counter are shared by every instance of the program.
class TRfDoorlock : public TBaseDoorlock {
public:
    // Shows the settings dialog through the hook the window layer installed.
    void ShowSettings() override;
    // Opens the port of CommPort at 9600 baud; logs the outcome, beeps on success.
    bool Connect() override;
    void Beep() override;
    // True when no port is open or the port closed; the handle is then forgotten.
    bool Disconnect() override;
    // Raises platform::ConvertError for a HotelFlag that is not a decimal integer and for a
    // room number that does not fit the six-character lock number, before the counter moves.
    // Raises platform::IniWriteError when the counter cannot be saved; no card is written then.
    bool WriteGuestCard(const std::string& registerId, const std::string& buildingCode,
                        const std::string& floorCode, const std::string& roomNo, const std::string& guestName,
                        platform::DateTime startDate, platform::DateTime startTime,
                        platform::DateTime endDate, platform::DateTime endTime, bool isCopy,
                        int64_t& cardNo) override;
    bool ReadCardNo(int64_t& cardNo) override;
    bool EraseGuestCard() override;
    // Advances CurrentCardNo (1..16777214, then 1 again) from the counter in force in
    // Option.ini and saves it, flushed, at once, under the lock every process respects.
    int64_t NextCardNo();

    // The port handle the driver holds: 0 when none, the error code after a failed open.
    static int32_t PortHandle();
};

// Installed by the window layer at start-up; ShowSettings calls it. Core never opens a window.
void SetDoorlockSettingsHook(std::function<void()> hook);

// HotelFlag's conversion: optional sign and decimal digits, within 32 bits, nothing else.
// Raises platform::ConvertError "'x' is not a valid integer value".
int32_t StrToDecimalInt(const std::string& text);

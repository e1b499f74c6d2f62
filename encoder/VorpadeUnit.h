#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "encoder/BaseDoorlockUnit.h"

// The RF door-lock driver: reaches the card encoder through the encoder library. It takes
// no lock itself; callers hold its encoder's lock around every call (it is not recursive).
// The card counter is shared by every instance of the program.
class TRfDoorlock : public TBaseDoorlock {
public:
    // The program's own encoder: the port of CommPort, read at each Connect; its handle is the
    // one PortHandle gives.
    TRfDoorlock();
    // An encoder on a port of its own, with a handle of its own.
    explicit TRfDoorlock(std::string commPort);
    TRfDoorlock(const TRfDoorlock&) = delete;
    TRfDoorlock& operator=(const TRfDoorlock&) = delete;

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
    bool ReadCardContent(CardContent& content) override;
    bool EraseGuestCard() override;
    // Advances CurrentCardNo (1..16777214, then 1 again) from the counter in force in
    // Option.ini and saves it, flushed, at once, under the lock every process respects. With a
    // shared card counter installed, the number is the store's, and Option.ini's copy of it is
    // written on a thread of its own.
    int64_t NextCardNo();

    // The port handle the driver holds: 0 when none, the error code after a failed open.
    static int32_t PortHandle();

private:
    std::optional<std::string> fixedPort_;
    std::atomic<int32_t> ownHandle_{0};
    std::atomic<int32_t>* handle_;
};

// "COM1".."COM8" exactly give 1..8; any other text gives 0, a port that never opens.
int32_t PortNumberOf(const std::string& commPort);

// Installed by the window layer at start-up; ShowSettings calls it. Core never opens a window.
void SetDoorlockSettingsHook(std::function<void()> hook);

// The card counter of a record store shared by several desks: gives the serial after `seed` for
// a hotel flag, taken in the store (seed is Option.ini's counter, used for a flag the store has
// not seen yet); throws when the store cannot be reached. Installed by the program at start-up
// when its store keeps the counter; while none is installed Option.ini's counter is the source.
// While one is installed, a thread writes Option.ini's copy after each number taken; installing
// another counter or none writes the copy still pending and ends that thread.
using SharedCardCounter = std::function<int64_t(int32_t hotelFlag, int64_t seed)>;
void SetSharedCardCounter(SharedCardCounter counter);

// HotelFlag's conversion: optional sign and decimal digits, within 32 bits, nothing else.
// Raises platform::ConvertError "'x' is not a valid integer value".
int32_t StrToDecimalInt(const std::string& text);

#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "encoder/BaseDoorlockUnit.h"

class TDoorLockOptions;
class CardCounter;

// The RF door-lock driver: reaches the card encoder through the encoder library. It takes
// no lock itself; callers hold its encoder's lock around every call (it is not recursive).
// Every driver of the program numbers its cards from the one card counter.
class TRfDoorlock : public TBaseDoorlock {
public:
    // The program's first encoder: the port of CommPort, read at each Connect; its handle is the
    // one PortHandle gives.
    TRfDoorlock(TDoorLockOptions& options, CardCounter& counter);
    // An encoder on a port of its own, with a handle of its own.
    TRfDoorlock(std::string commPort, TDoorLockOptions& options, CardCounter& counter);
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
    CardOnReader LookAtReader(int64_t& cardNo) override;
    CardReason LastFailure() const override { return lastFailure_; }

    // The port handle the driver holds: 0 when none, the error code after a failed open.
    static int32_t PortHandle();

private:
    TDoorLockOptions& options_;
    CardCounter& counter_;
    std::optional<std::string> fixedPort_;
    std::atomic<int32_t> ownHandle_{0};
    std::atomic<int32_t>* handle_;
    CardReason lastFailure_ = CardReason::EncoderFault;
};

// What a failed result of the encoder library means for the card.
CardReason ReasonOfEncoderResult(int32_t result);

// "COM1".."COM8" exactly give 1..8; any other text gives 0, a port that never opens.
int32_t PortNumberOf(const std::string& commPort);

// Installed by the window layer at start-up; ShowSettings calls it. Core never opens a window.
void SetDoorlockSettingsHook(std::function<void()> hook);

// HotelFlag's conversion: optional sign and decimal digits, within 32 bits, nothing else.
// Raises platform::ConvertError "'x' is not a valid integer value".
int32_t StrToDecimalInt(const std::string& text);

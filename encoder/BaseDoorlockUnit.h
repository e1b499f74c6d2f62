#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/DateTime.h"
#include "shell/CardReason.h"

// What a written card on the encoder says about itself.
struct CardContent {
    int64_t cardNo = 0;
    bool guestCard = false;
    // Guest cards only: the six-digit lock number and the check-out time the card ends at.
    std::string lockNo;
    std::optional<platform::DateTime> checkOut;
    // The hotel flag the card was written under, and whether it is this hotel's (the flag set
    // now); a card whose flag cannot be read counts as this hotel's.
    std::optional<int32_t> hotelFlag;
    bool otherHotel = false;
};

// What lies on an encoder's reader.
enum class CardOnReader { None, Blank, Written, Unknown };

// The door-lock driver as the rest of the program sees it. Callers hold the operation
// lock around every call.
class TBaseDoorlock {
public:
    virtual ~TBaseDoorlock() = default;

    virtual void ShowSettings() {}
    virtual bool Connect() { return false; }
    virtual void Beep() {}
    virtual bool Disconnect() { return false; }
    // Start date/time and end date/time are the halves of one start and one end time.
    virtual bool WriteGuestCard(const std::string& registerId, const std::string& buildingCode,
                                const std::string& floorCode, const std::string& roomNo,
                                const std::string& guestName, platform::DateTime startDate,
                                platform::DateTime startTime, platform::DateTime endDate,
                                platform::DateTime endTime, bool isCopy, int64_t& cardNo);
    virtual bool ReadCardNo(int64_t& cardNo);
    // Reads the card on the encoder; false when no written card lies there (none, blank, no encoder).
    virtual bool ReadCardContent(CardContent&) { return false; }
    virtual bool EraseGuestCard() { return false; }
    // Looks at the reader without a beep; `cardNo` gets a written card's serial. Unknown when the
    // encoder cannot be asked.
    virtual CardOnReader LookAtReader(int64_t& /*cardNo*/) { return CardOnReader::Unknown; }
    // Why the last card call that failed failed (the encoder not answering, no card, a refused
    // write, …); a driver that cannot tell says EncoderFault.
    virtual CardReason LastFailure() const { return CardReason::EncoderFault; }
};

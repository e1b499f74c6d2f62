/*
 * Settles a card's start time, has the driver write the card, then updates the store. The start is
 * fixed first because the driver, the room's stored time and the issue record must all carry the
 * same value. Test cards are turned into an ordinary order and take the same path.
 */
#include "doorlock/GuestCardIssue.h"

#include <optional>

#include "doorlock/DoorlockRecordManagerUnit.h"
#include "encoder/BaseDoorlockUnit.h"
#include "shell/SysOptionUnit.h"

bool IssueGuestCard(TBaseDoorlock* driver, const TSysOption* options, TDoorlockRecordManager* store,
                    const GuestCardOrder& order, int64_t& cardNo) {
    const int32_t delayMinutes = options != nullptr ? options->DelayMinutes : 0;
    const bool useNativeDb = options != nullptr && options->UseNativeDoorlockDb;
    const bool saveRecord = options != nullptr && options->SaveDoorlockRecord;
    const std::string roomKey = order.buildingCode + order.floorCode + order.roomNo;

    // Without the native database this stays the start, and DelayMinutes is not applied here.
    platform::DateTime start = order.checkIn;
    if (useNativeDb) {
        std::optional<platform::DateTime> last;
        if (order.isCopy && store != nullptr) last = store->GetLastCheckInTime(roomKey);
        if (order.isCopy && last) {
            start = *last;
        } else {
            // With a delay of 10, a card issued at 14:00 starts at 13:50. Widening before negating
            // keeps even the lowest int32_t from overflowing.
            start = platform::AddMinutes(platform::Now(), -int64_t{delayMinutes});
            // A copy for a room with no stored time fixes the room's time now.
            if (order.isCopy && store != nullptr) store->AddRoom(roomKey, start);
        }
    }

    bool written = false;
    if (driver != nullptr) {
        written = driver->WriteGuestCard(order.registerId, order.buildingCode, order.floorCode, order.roomNo,
                                         order.guestName, start, start, order.checkOut, order.checkOut,
                                         order.isCopy, cardNo);
    }
    // A failed write must not move the room's time, or later copies would carry the start of a
    // card that was never made.
    if (written && useNativeDb && !order.isCopy && store != nullptr)
        store->UpdateLastCheckInTime(roomKey, start);
    if (saveRecord && store != nullptr) {
        // Keeps both the start put on the card and the check-in ordered, which can differ under
        // the native database.
        store->AddIssueCardRecord(order.registerId, std::to_string(cardNo), roomKey, 1, start, order.checkIn,
                                  order.checkOut, order.isCopy, order.guestName, platform::Now(), written);
    }
    return written;
}

bool WriteTestGuestCard(TBaseDoorlock* driver, const TSysOption* options, TDoorlockRecordManager* store,
                        const TestGuestCard& card, int64_t& cardNo) {
    GuestCardOrder order;
    order.registerId = kTestRegisterId;
    order.buildingCode = card.buildingCode;
    order.floorCode = card.floorCode;
    order.roomNo = card.roomNo;
    order.guestName = kTestGuestName;
    order.checkIn = card.checkInTime;
    order.checkOut = card.checkOutTime;
    order.isCopy = card.isCopy;
    return IssueGuestCard(driver, options, store, order, cardNo);
}

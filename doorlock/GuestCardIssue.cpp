#include "encoder/DoorlockTestActions.h"

#include <optional>

#include "doorlock/DoorlockRecordManagerUnit.h"
#include "encoder/BaseDoorlockUnit.h"
#include "shell/SysOptionUnit.h"

bool WriteTestGuestCard(TBaseDoorlock* doorlock, const TSysOption* sysOption,
                        TDoorlockRecordManager* store, const TestGuestCard& card, int64_t& cardNo) {
    const bool useNativeDb = sysOption != nullptr && sysOption->UseNativeDoorlockDb;
    const bool saveRecord = sysOption != nullptr && sysOption->SaveDoorlockRecord;
    const int32_t delayMinutes = sysOption != nullptr ? sysOption->DelayMinutes : 0;
    const std::string roomKey = card.buildingCode + card.floorCode + card.roomNo;

    // Under the local record store a new card starts now; a copy carries the start of the
    // room's last new card, or now when the room has none yet (then recorded for the room).
    platform::DateTime startTime = card.checkInTime;
    if (useNativeDb) {
        const platform::DateTime clockStart = platform::AddMinutes(platform::Now(), -delayMinutes);
        startTime = clockStart;
        if (card.isCopy) {
            std::optional<platform::DateTime> last;
            if (store != nullptr) last = store->GetLastCheckInTime(roomKey);
            if (last) {
                startTime = *last;
            } else if (store != nullptr) {
                store->AddRoom(roomKey, clockStart);
            }
        }
    }

    bool written = false;
    if (doorlock != nullptr) {
        written = doorlock->WriteGuestCard(kTestRegisterId, card.buildingCode, card.floorCode, card.roomNo,
                                           kTestGuestName, startTime, startTime, card.checkOutTime,
                                           card.checkOutTime, card.isCopy, cardNo);
    }

    if (store != nullptr) {
        if (written && useNativeDb && !card.isCopy) store->UpdateLastCheckInTime(roomKey, startTime);
        if (saveRecord) {
            store->AddIssueCardRecord(kTestRegisterId, std::to_string(cardNo), roomKey, 1, startTime,
                                      card.checkInTime, card.checkOutTime, card.isCopy, kTestGuestName,
                                      platform::Now());
        }
    }
    return written;
}

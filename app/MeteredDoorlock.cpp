/*
 * Wraps a door-lock driver so that its card operations also feed the metrics registry. A counted
 * call goes to the inner driver first, and its outcome then passes through Count, which hands the
 * same result back to the caller. Connect and Disconnect also set the open gauge, while
 * ShowSettings and LookAtReader pass straight through.
 */
#include "app/MeteredDoorlock.h"

#include "shell/Metrics.h"
#include "store/RecordStore.h"

MeteredDoorlock::MeteredDoorlock(TBaseDoorlock& inner, MetricsRegistry& metrics, std::string encoder)
    : inner_(inner), metrics_(metrics), encoder_(std::move(encoder)) {
    metrics_.SetEncoderOpen(encoder_, false);
}

MeteredDoorlock::MeteredDoorlock(std::unique_ptr<TBaseDoorlock> inner, MetricsRegistry& metrics,
                                 std::string encoder)
    : MeteredDoorlock(*inner, metrics, std::move(encoder)) {
    // Moving the pointer leaves the driver itself in place, so inner_, bound to it by the
    // delegated constructor, stays valid. The pointer must not be null.
    owned_ = std::move(inner);
}

bool MeteredDoorlock::Count(const char* operation, bool ok) {
    metrics_.RecordEncoderCall(encoder_, operation, ok);
    return ok;
}

void MeteredDoorlock::ShowSettings() {
    inner_.ShowSettings();
}

bool MeteredDoorlock::Connect() {
    const bool ok = inner_.Connect();
    // A failed connect marks the port closed, even if the gauge showed it open before.
    metrics_.SetEncoderOpen(encoder_, ok);
    return Count("connect", ok);
}

void MeteredDoorlock::Beep() {
    inner_.Beep();
    // The driver gives no result for a beep, so one that returns counts as a success.
    Count("beep", true);
}

bool MeteredDoorlock::Disconnect() {
    const bool ok = inner_.Disconnect();
    // A failed disconnect leaves the gauge at its last value.
    if (ok) metrics_.SetEncoderOpen(encoder_, false);
    return Count("disconnect", ok);
}

bool MeteredDoorlock::WriteGuestCard(const std::string& registerId, const std::string& buildingCode,
                                     const std::string& floorCode, const std::string& roomNo,
                                     const std::string& guestName, platform::DateTime startDate,
                                     platform::DateTime startTime, platform::DateTime endDate,
                                     platform::DateTime endTime, bool isCopy, int64_t& cardNo) {
    bool ok = false;
    try {
        ok = inner_.WriteGuestCard(registerId, buildingCode, floorCode, roomNo, guestName, startDate,
                                   startTime, endDate, endTime, isCopy, cardNo);
    } catch (const StoreError&) {
        // No number could be taken: the encoder was never asked, and the store counts it.
        throw;
    } catch (...) {
        // Any other exception counts as one failed write and still reaches the caller; the count
        // after the try block is then skipped.
        Count("write", false);
        throw;
    }
    return Count("write", ok);
}

bool MeteredDoorlock::ReadCardNo(int64_t& cardNo) {
    return Count("read", inner_.ReadCardNo(cardNo));
}

bool MeteredDoorlock::ReadCardContent(CardContent& content) {
    return Count("read", inner_.ReadCardContent(content));
}

// Looking whether a card lies there is no card operation: not counted.
CardOnReader MeteredDoorlock::LookAtReader(int64_t& cardNo) {
    return inner_.LookAtReader(cardNo);
}

bool MeteredDoorlock::EraseGuestCard() {
    return Count("erase", inner_.EraseGuestCard());
}

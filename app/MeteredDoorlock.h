#pragma once

#include <memory>
#include <string>

#include "encoder/BaseDoorlockUnit.h"

class MetricsRegistry;

// Passes every call to the real driver and counts it for the metrics endpoint: calls by
// operation and outcome, and whether the encoder's port is open.
class MeteredDoorlock final : public TBaseDoorlock {
public:
    // `encoder` labels the driver's figures (its port).
    MeteredDoorlock(TBaseDoorlock& inner, MetricsRegistry& metrics, std::string encoder);
    // The same, owning the driver it counts.
    MeteredDoorlock(std::unique_ptr<TBaseDoorlock> inner, MetricsRegistry& metrics, std::string encoder);

    void ShowSettings() override;
    bool Connect() override;
    void Beep() override;
    bool Disconnect() override;
    bool WriteGuestCard(const std::string& registerId, const std::string& buildingCode,
                        const std::string& floorCode, const std::string& roomNo, const std::string& guestName,
                        platform::DateTime startDate, platform::DateTime startTime,
                        platform::DateTime endDate, platform::DateTime endTime, bool isCopy,
                        int64_t& cardNo) override;
    bool ReadCardNo(int64_t& cardNo) override;
    bool ReadCardContent(CardContent& content) override;
    bool EraseGuestCard() override;
    CardOnReader LookAtReader(int64_t& cardNo) override;
    CardReason LastFailure() const override { return inner_.LastFailure(); }

private:
    bool Count(const char* operation, bool ok);

    std::unique_ptr<TBaseDoorlock> owned_;
    TBaseDoorlock& inner_;
    MetricsRegistry& metrics_;
    const std::string encoder_;
};

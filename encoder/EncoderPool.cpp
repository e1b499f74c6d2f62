#include "encoder/EncoderPool.h"

#include <arpa/inet.h>

#include <chrono>
#include <mutex>

#include "encoder/BaseDoorlockUnit.h"
#include "encoder/DoorLockOptionsUnit.h"
#include "encoder/VorpadeUnit.h"
#include "platform/IniFile.h"
#include "shell/SharedObjects.h"

TEncoderPool* EncoderPool = nullptr;

TEncoderSettings LoadEncoderSettings(const std::string& iniFile) {
    TEncoderSettings settings;
    const platform::IniFile ini(iniFile);
    for (const auto& [id, port] : ini.ReadSection("Encoders")) {
        if (id.size() > kMaxEncoderIdLength) {
            settings.Ignored.push_back("编码器编号超过 " + std::to_string(kMaxEncoderIdLength) +
                                       " 个字符，已忽略: " + id);
            continue;
        }
        settings.Encoders.push_back({id, port});
    }
    for (const auto& [address, id] : ini.ReadSection("Workstations")) {
        in_addr parsed{};
        if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) {
            settings.Ignored.push_back("工作站地址不是 IPv4 地址，已忽略: " + address);
            continue;
        }
        settings.Workstations.emplace(ntohl(parsed.s_addr), id);
    }
    return settings;
}

void TEncoderPool::Add(const std::string& id, const std::string& port,
                       std::unique_ptr<TBaseDoorlock> driver) {
    auto slot = std::make_unique<Slot>();
    slot->id = id;
    slot->port = port;
    slot->ownedDriver = std::move(driver);
    slot->driver = slot->ownedDriver.get();
    slot->ownedLock = std::make_unique<platform::FifoLock>();
    slot->lock = slot->ownedLock.get();
    slots_.push_back(std::move(slot));
}

void TEncoderPool::AddShared(const std::string& id, const std::string& port, TBaseDoorlock* driver,
                             platform::FifoLock& lock) {
    auto slot = std::make_unique<Slot>();
    slot->id = id;
    slot->port = port;
    slot->driver = driver;
    slot->lock = &lock;
    slots_.push_back(std::move(slot));
}

const TEncoderPool::Slot* TEncoderPool::Find(const std::string& id) const {
    for (const auto& slot : slots_) {
        if (slot->id == id) return slot.get();
    }
    return nullptr;
}

std::vector<std::string> TEncoderPool::Ids() const {
    std::vector<std::string> ids;
    for (const auto& slot : slots_) ids.push_back(slot->id);
    return ids;
}

bool TEncoderPool::Has(const std::string& id) const {
    return Find(id) != nullptr;
}

std::string TEncoderPool::PortOf(const std::string& id) const {
    const Slot* slot = Find(id);
    return slot != nullptr ? slot->port : std::string();
}

std::string TEncoderPool::FirstId() const {
    return slots_.empty() ? std::string() : slots_.front()->id;
}

void TEncoderPool::SetWorkstations(std::map<uint32_t, std::string> workstations) {
    workstations_ = std::move(workstations);
}

std::string TEncoderPool::EncoderFor(std::optional<uint32_t> peer) const {
    if (peer) {
        if (auto it = workstations_.find(*peer); it != workstations_.end()) return it->second;
    }
    return FirstId();
}

TEncoderPool::RunResult TEncoderPool::Run(const std::string& id, int waitSeconds, const Work& work) {
    const Slot* slot = Find(id);
    if (slot == nullptr) return RunResult::UnknownEncoder;
    std::unique_lock<platform::FifoLock> hold(*slot->lock, std::defer_lock);
    if (waitSeconds > 0) {
        if (!hold.try_lock_for(std::chrono::seconds(waitSeconds))) return RunResult::Busy;
    } else {
        hold.lock();
    }
    work(slot->driver);
    return RunResult::Ok;
}

void TEncoderPool::ConnectAll() {
    for (const auto& slot : slots_) {
        std::lock_guard hold(*slot->lock);
        if (slot->driver != nullptr) slot->driver->Connect();
    }
}

void TEncoderPool::DisconnectAll() {
    for (const auto& slot : slots_) {
        std::lock_guard hold(*slot->lock);
        if (slot->driver != nullptr) slot->driver->Disconnect();
    }
}

std::unique_ptr<TBaseDoorlock> CreateDoorlockDriver(const TEncoderSettings& settings) {
    if (settings.Encoders.empty()) return std::make_unique<TRfDoorlock>();
    return std::make_unique<TRfDoorlock>(settings.Encoders.front().Port);
}

std::unique_ptr<TEncoderPool> CreateEncoderPool(const TEncoderSettings& settings, TBaseDoorlock* first,
                                                platform::FifoLock& lock, const DriverWrapper& wrap) {
    auto pool = std::make_unique<TEncoderPool>();
    pool->SetWorkstations(settings.Workstations);
    if (settings.Encoders.empty()) {
        pool->AddShared(kDefaultEncoderId, DoorLockOptions != nullptr ? DoorLockOptions->CommPortNow() : "",
                        first, lock);
        return pool;
    }
    pool->AddShared(settings.Encoders.front().Id, settings.Encoders.front().Port, first, lock);
    for (std::size_t i = 1; i < settings.Encoders.size(); ++i) {
        const auto& encoder = settings.Encoders[i];
        std::unique_ptr<TBaseDoorlock> driver = std::make_unique<TRfDoorlock>(encoder.Port);
        if (wrap) driver = wrap(std::move(driver), encoder.Port);
        pool->Add(encoder.Id, encoder.Port, std::move(driver));
    }
    return pool;
}

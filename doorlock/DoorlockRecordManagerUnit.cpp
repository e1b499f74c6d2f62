#include "doorlock/DoorlockRecordManagerUnit.h"

#include <stdexcept>

#include "shell/LogFileUnit.h"
#include "store/PostgresRecordStore.h"
#include "store/SqliteRecordStore.h"

namespace {

// Every operation's frame: a failure of any kind becomes one log entry with its own text.
template <typename Body>
void Guarded(Body&& body) {
    try {
        body();
    } catch (const std::exception& e) {
        WriteLog(e.what());
    }
}

}  // namespace

TDoorlockRecordManager::TDoorlockRecordManager() = default;

TDoorlockRecordManager::~TDoorlockRecordManager() = default;

void TDoorlockRecordManager::Open(const std::string& databaseFile) {
    std::lock_guard lock(mutex_);
    DatabaseFile = databaseFile;
    unknownKind_.clear();
    store_.reset();
    Guarded([&] { store_ = std::make_unique<SqliteRecordStore>(databaseFile, false); });
}

void TDoorlockRecordManager::Open(const StoreSettings& settings, const std::string& dataDirectory) {
    std::lock_guard lock(mutex_);
    unknownKind_.clear();
    if (!settings.IsPostgres() && !settings.IsSqlite()) {
        DatabaseFile.clear();
        store_.reset();
        unknownKind_ = settings.Kind;
        WriteLog("未知的数据库类型: " + unknownKind_ + "，不记录，也不发卡");
        return;
    }
    if (!settings.IsPostgres()) {
        DatabaseFile = dataDirectory + "Client.db";
        store_.reset();
        Guarded([&] { store_ = OpenRecordStore(settings, dataDirectory); });
        return;
    }
    DatabaseFile.clear();
    auto store = std::make_unique<PostgresRecordStore>(settings.Conninfo);
    // Reached now when it can be, so a wrong connection string shows in the log at start-up.
    Guarded([&] { store->Connect(); });
    store_ = std::move(store);
}

std::optional<platform::DateTime> TDoorlockRecordManager::GetLastCheckInTime(const std::string& roomNo) {
    std::lock_guard lock(mutex_);
    std::optional<platform::DateTime> result;
    Guarded([&] {
        if (!store_) throw StoreError("记录库未打开");
        result = store_->GetLastCheckInTime(roomNo);
    });
    return result;
}

void TDoorlockRecordManager::UpdateLastCheckInTime(const std::string& roomNo, platform::DateTime time) {
    std::lock_guard lock(mutex_);
    bool changed = true;
    Guarded([&] {
        if (!store_) throw StoreError("记录库未打开");
        changed = store_->UpdateLastCheckInTime(roomNo, time);
    });
    if (!changed) AddRoom(roomNo, time);
}

void TDoorlockRecordManager::AddRoom(const std::string& roomNo, platform::DateTime time) {
    std::lock_guard lock(mutex_);
    Guarded([&] {
        if (!store_) throw StoreError("记录库未打开");
        store_->AddRoom(roomNo, time);
        WriteLog("新建房间" + roomNo);
    });
}

void TDoorlockRecordManager::AddIssueCardRecord(
    const std::string& registerId, const std::string& cardNo, const std::string& roomNo, int cardType,
    platform::DateTime lastCheckInTime, platform::DateTime checkInTime, platform::DateTime checkOutTime,
    bool isCopy, const std::string& guestName, platform::DateTime opratingTime) {
    std::lock_guard lock(mutex_);
    Guarded([&] {
        if (!store_) throw StoreError("记录库未打开");
        IssueCardRecord record;
        record.RegisterId = registerId;
        record.CardNo = cardNo;
        record.RoomNo = roomNo;
        record.CardType = cardType;
        record.LastCheckInTime = lastCheckInTime;
        record.CheckInTime = checkInTime;
        record.CheckOutTime = checkOutTime;
        record.IsCopy = isCopy;
        record.GuestName = guestName;
        record.OpratingTime = opratingTime;
        store_->AddIssueCardRecord(record);
    });
}

void TDoorlockRecordManager::AddCardEvent(const CardEvent& event) {
    std::lock_guard lock(mutex_);
    if (!store_ || !store_->KeepsCardTrail()) return;
    Guarded([&] { store_->AddCardEvent(event); });
}

bool TDoorlockRecordManager::KeepsCardCounter() const {
    return !unknownKind_.empty() || (store_ && store_->KeepsCardCounter());
}

int64_t TDoorlockRecordManager::TakeCardNo(int32_t hotelFlag, int64_t seed) {
    std::lock_guard lock(mutex_);
    if (!unknownKind_.empty()) throw StoreError("未知的数据库类型: " + unknownKind_ + "，不发卡");
    if (!store_) throw StoreError("记录库未打开");
    return store_->TakeCardNo(hotelFlag, seed);
}

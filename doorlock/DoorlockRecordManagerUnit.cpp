/*
 * Puts one lock in front of the record store and decides, operation by operation, what a failure
 * means. Open must come first: it picks the SQLite or PostgreSQL store and, for a known kind, the
 * spool that goes with it. Lookups and room updates turn a failure into a log entry and an empty
 * result, while card numbers and the PMS room lookup let it reach the caller. Issue records and
 * trail rows that fail to be written go to the spool, and ReplaySpoolNow later moves them into the
 * store under the same lock.
 */
#include "doorlock/DoorlockRecordManagerUnit.h"

#include <stdexcept>

#include "shell/LogFileUnit.h"
#include "store/PostgresRecordStore.h"
#include "store/SqliteRecordStore.h"

namespace {

// Every operation's frame: a failure of any kind becomes one log entry with its own text.
// Gives false when the body failed.
template <typename Body>
bool Guarded(Body&& body) {
    // The log entry is all that is kept of the failure. A caller that needs to react uses the
    // returned bool, or a result variable the body had no chance to assign.
    try {
        body();
        return true;
    } catch (const std::exception& e) {
        WriteLog(e.what());
    }
    return false;
}

}  // namespace

TDoorlockRecordManager::TDoorlockRecordManager() = default;

TDoorlockRecordManager::~TDoorlockRecordManager() = default;

void TDoorlockRecordManager::StartReplay(const std::string& directory) {
    // The file name is appended as it is, so the directory must be empty or end with a slash.
    spool_ = std::make_unique<RecordSpool>(directory + RecordSpool::kFileName);
}

void TDoorlockRecordManager::ReplaySpoolNow() noexcept {
    try {
        // A request or Open holds the store: this round is skipped.
        std::unique_lock lock(mutex_, std::try_to_lock);
        // The lock is tested first because store_ and spool_ may be replaced by an Open on another
        // thread.
        if (!lock.owns_lock() || !store_ || !spool_ || spool_->Empty()) return;
        const std::size_t written = ReplaySpool(*spool_, *store_);
        if (written > 0) WriteLog("暂存的记录已写入记录库: " + std::to_string(written) + " 行");
    } catch (const std::exception& e) {
        WriteLog(e.what());
    } catch (...) {
    }
}

// Unlike the two periodic checks this waits for the lock, so a busy store delays a heartbeat
// instead of skipping it.
bool TDoorlockRecordManager::Beat(const DeskBeat& desk) {
    try {
        std::lock_guard lock(mutex_);
        if (!store_) return false;
        store_->Beat(desk);
        return true;
    } catch (...) {
        return false;
    }
}

// Runs inside the error path of a write, so a spool that fails as well is logged and never thrown
// on to the caller. Before an Open has set up a spool it does nothing.
template <typename Row>
void TDoorlockRecordManager::Spool(const Row& row, const std::string& what) {
    if (!spool_) return;
    try {
        spool_->Add(row);
        WriteLog(what + "未能写入记录库，已暂存到 " + spool_->Path() + "，稍后写入");
    } catch (const std::exception& e) {
        WriteLog(what + "未能写入记录库，也未能暂存: " + e.what());
    }
}

void TDoorlockRecordManager::ObserveWith(Observer observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

void TDoorlockRecordManager::TakeHotelFlagFrom(std::function<std::optional<int32_t>()> hotelFlag) {
    std::lock_guard lock(mutex_);
    hotelFlag_ = std::move(hotelFlag);
}

// An observer that throws is ignored here, since the callers still have to spool the row or
// rethrow the store's own error afterwards.
void TDoorlockRecordManager::Failed(const char* kind) {
    if (!observer_.error) return;
    try {
        observer_.error(kind);
    } catch (...) {
    }
}

void TDoorlockRecordManager::Open(const std::string& databaseFile) {
    std::lock_guard lock(mutex_);
    DatabaseFile = databaseFile;
    unknownKind_.clear();
    // The old store is closed before the new one opens. If opening fails, store_ stays null and
    // later operations find no store.
    store_.reset();
    Guarded([&] { store_ = std::make_unique<SqliteRecordStore>(databaseFile, false); });
    // The spool sits beside the database: "/data/Client.db" gives "/data/", and a bare "Client.db"
    // gives an empty directory, so a path relative to the working directory.
    const std::size_t slash = databaseFile.rfind('/');
    StartReplay(slash == std::string::npos ? std::string() : databaseFile.substr(0, slash + 1));
}

void TDoorlockRecordManager::Open(const StoreSettings& settings, const std::string& dataDirectory) {
    std::lock_guard lock(mutex_);
    unknownKind_.clear();
    if (!settings.IsPostgres() && !settings.IsSqlite()) {
        DatabaseFile.clear();
        store_.reset();
        // The remembered kind makes KeepsCardCounter return true and TakeCardNo throw, which is
        // how card numbers are refused.
        unknownKind_ = settings.Kind;
        WriteLog("未知的数据库类型: " + unknownKind_ + "，不记录，也不发卡");
        return;
    }
    StartReplay(dataDirectory);
    if (!settings.IsPostgres()) {
        DatabaseFile = dataDirectory + "Client.db";
        store_.reset();
        Guarded([&] { store_ = OpenRecordStore(settings, dataDirectory); });
        return;
    }
    DatabaseFile.clear();
    // The observers are attached before Connect so that the first connection attempt is already
    // reported and timed.
    auto store = std::make_unique<PostgresRecordStore>(settings.Conninfo, PostgresOptionsOf(settings));
    if (observer_.state) store->ObserveWith(observer_.state);
    // The timer is a copy, so a later ObserveWith does not change it for this store. The time
    // stamp is written whether or not a timer is set, because CheckDatabaseWhenQuiet depends on
    // it.
    store->TimeStatementsWith([this, timer = observer_.statement](double seconds) {
        lastAnswer_ = std::chrono::steady_clock::now().time_since_epoch().count();
        if (timer) timer(seconds);
    });
    // Reached now when it can be, so a wrong connection string shows in the log at start-up.
    Guarded([&] { store->Connect(); });
    // Kept even when Connect failed, so later operations still go to this store.
    store_ = std::move(store);
}

void TDoorlockRecordManager::CheckDatabaseWhenQuiet(std::chrono::seconds quiet) noexcept {
    const auto now = std::chrono::steady_clock::now();
    const std::chrono::steady_clock::time_point last{std::chrono::steady_clock::duration(lastAnswer_.load())};
    // Decided from the atomic alone, before touching the lock: with a quiet time of 5 seconds, an
    // answer 3 seconds ago ends the check here.
    if (now - last < quiet) return;
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock || !store_ || !store_->KeepsCardCounter()) return;
    try {
        store_->CheckReachable();
    } catch (...) {
        // The store reports its state (and why it cannot be used) to its observer itself.
    }
}

std::optional<platform::DateTime> TDoorlockRecordManager::GetLastCheckInTime(const std::string& roomNo) {
    std::lock_guard lock(mutex_);
    std::optional<platform::DateTime> result;
    Guarded([&] { result = Records().GetLastCheckInTime(roomNo); });
    return result;
}

void TDoorlockRecordManager::UpdateLastCheckInTime(const std::string& roomNo, platform::DateTime time) {
    std::lock_guard lock(mutex_);
    // Starts as true so that a failed update does not lead to AddRoom; only an update that ran and
    // reported no change adds the room. The nested call takes the mutex again, which requires it
    // to be recursive.
    bool changed = true;
    Guarded([&] { changed = Records().UpdateLastCheckInTime(roomNo, time); });
    if (!changed) AddRoom(roomNo, time);
}

void TDoorlockRecordManager::AddRoom(const std::string& roomNo, platform::DateTime time) {
    std::lock_guard lock(mutex_);
    Guarded([&] {
        Records().AddRoom(roomNo, time);
        WriteLog("新建房间" + roomNo);
    });
}

void TDoorlockRecordManager::AddIssueCardRecord(const std::string& registerId, const std::string& cardNo,
                                                const std::string& roomNo, int cardType,
                                                platform::DateTime lastCheckInTime,
                                                platform::DateTime checkInTime,
                                                platform::DateTime checkOutTime, bool isCopy,
                                                const std::string& guestName, platform::DateTime opratingTime,
                                                std::optional<bool> cardWritten) {
    std::lock_guard lock(mutex_);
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
    record.Written = cardWritten;
    // With no store open, Records() throws inside the guard, so the record takes the same path to
    // the spool as a failed write.
    const bool written = Guarded([&] { Records().AddIssueCardRecord(record); });
    if (written) return;
    Failed("record");
    Spool(record, "发卡记录（卡号 " + cardNo + "，房间 " + roomNo + "）");
}

void TDoorlockRecordManager::AddCardEvent(const CardEvent& event) {
    std::lock_guard lock(mutex_);
    if (!store_ || !store_->KeepsCardTrail()) return;
    // A copy, so the hotel flag can be filled in; the spool gets this same row and keeps the flag
    // as it was at the time of the event.
    CardEvent row = event;
    // Each hotel flag numbers its cards on its own: an issued number is one of its flag.
    if (!row.HotelFlag && row.CardNo && row.Operation == "IssueCard" && hotelFlag_) {
        // A flag source that throws leaves the row without a flag, and the row is still written.
        try {
            row.HotelFlag = hotelFlag_();
        } catch (...) {
        }
    }
    if (Guarded([&] { Records().AddCardEvent(row); })) return;
    Failed("record");
    Spool(row, "卡操作记录（" + row.Operation + (row.CardNo ? "，卡号 " + std::to_string(*row.CardNo) : "") +
                   "）");
}

// The reference points into store_, so it may be used only while the lock is held. Called inside
// Guarded, the exception for a missing store becomes an ordinary logged failure.
CardRecords& TDoorlockRecordManager::Records() {
    if (!store_) throw StoreError("记录库未打开");
    return *store_;
}

RoomTable& TDoorlockRecordManager::Rooms() {
    if (!store_) throw StoreError("记录库未打开");
    return *store_;
}

CardNumbers& TDoorlockRecordManager::Numbers() {
    if (!store_) throw StoreError("记录库未打开");
    return *store_;
}

bool TDoorlockRecordManager::KeepsCardCounter() const {
    return !unknownKind_.empty() || (store_ && store_->KeepsCardCounter());
}

std::optional<PmsRoom> TDoorlockRecordManager::FindPmsRoom(const std::string& pmsRoomNo) {
    std::lock_guard lock(mutex_);
    // Checked before the missing store, because an unknown kind also leaves store_ null and would
    // otherwise pass for a room that is not mapped.
    if (!unknownKind_.empty()) throw StoreError("未知的数据库类型: " + unknownKind_);
    // No store, no room table: nothing is mapped.
    if (!store_) return std::nullopt;
    return store_->FindPmsRoom(pmsRoomNo);
}

std::optional<PmsRoom> TDoorlockRecordManager::FindPmsRoomByLock(const std::string& lockNo,
                                                                 const std::string& roomKey) {
    std::lock_guard lock(mutex_);
    std::optional<PmsRoom> room;
    // A failure leaves room unassigned, so the caller gets the same empty result as for a lock
    // without a row.
    Guarded([&] { room = Rooms().FindPmsRoomByLock(lockNo, roomKey); });
    return room;
}

std::optional<CardGuest> TDoorlockRecordManager::GuestOfCard(int64_t cardNo, const std::string& lockNo,
                                                             platform::DateTime endsAt) {
    std::lock_guard lock(mutex_);
    std::optional<CardGuest> guest;
    Guarded([&] { guest = Records().GuestOfCard(cardNo, lockNo, endsAt); });
    return guest;
}

int64_t TDoorlockRecordManager::TakeCardNo(int32_t hotelFlag, int64_t seed) {
    std::lock_guard lock(mutex_);
    if (!unknownKind_.empty()) throw StoreError("未知的数据库类型: " + unknownKind_ + "，不发卡");
    try {
        return Numbers().TakeCardNo(hotelFlag, seed);
    } catch (...) {
        // Counts the failure with the observer, then rethrows the original exception so that no
        // card is issued without a number from the store.
        Failed("card_number");
        throw;
    }
}

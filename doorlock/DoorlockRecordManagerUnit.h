#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/DateTime.h"
#include "store/RecordSpool.h"
#include "store/RecordStore.h"

// The record store as the request handlers see it: each room's last card start time (T_Room),
// one row per card issue (T_IssueCardRecord) and the card trail (T_CardEvent), kept in
// Client.db or in the shared PostgreSQL database. Every operation catches its own failures,
// writes the failure text as one log entry and returns normally. Each operation holds the
// store's own short lock, so requests on several encoders may call it at once. An issue record or
// trail row the store cannot take is kept in the data directory's spool file and written, once,
// when the store takes rows again (ReplaySpoolNow, which the services context runs every few
// seconds).
class TDoorlockRecordManager {
public:
    TDoorlockRecordManager();
    ~TDoorlockRecordManager();
    TDoorlockRecordManager(const TDoorlockRecordManager&) = delete;
    TDoorlockRecordManager& operator=(const TDoorlockRecordManager&) = delete;

    // Opens (creating when missing) the SQLite database and its tables; a failure is logged.
    void Open(const std::string& databaseFile);
    // Opens the store the [Database] settings name; a failure is logged. A PostgreSQL server
    // that cannot be reached now is tried again on every later operation. An unknown kind opens
    // no store and refuses card numbers: a desk meant to share a counter must not fall back
    // to a counter of its own.
    void Open(const StoreSettings& settings, const std::string& dataDirectory);

    // What the store tells as it works; each part may be empty. Set before Open.
    struct Observer {
        // The shared database became usable, or not, and why.
        std::function<void(bool usable, const std::string& reason)> state;
        // A store operation failed: "card_number" (no number could be taken) or "record" (a
        // record or trail row could not be written).
        std::function<void(const std::string& kind)> error;
        // A statement took this long until its result came.
        std::function<void(double seconds)> statement;
    };
    void ObserveWith(Observer observer);
    // Where the hotel flag of an issued card's trail row comes from; set before Open.
    void TakeHotelFlagFrom(std::function<std::optional<int32_t>()> hotelFlag);

    // No row, an empty time or a failure gives no time.
    std::optional<platform::DateTime> GetLastCheckInTime(const std::string& roomNo);
    void UpdateLastCheckInTime(const std::string& roomNo, platform::DateTime time);
    void AddRoom(const std::string& roomNo, platform::DateTime time);
    void AddIssueCardRecord(const std::string& registerId, const std::string& cardNo,
                            const std::string& roomNo, int cardType, platform::DateTime lastCheckInTime,
                            platform::DateTime checkInTime, platform::DateTime checkOutTime, bool isCopy,
                            const std::string& guestName, platform::DateTime opratingTime,
                            std::optional<bool> cardWritten = std::nullopt);
    // Nothing when the store keeps no trail.
    void AddCardEvent(const CardEvent& event);

    // The room table's row of a PMS room number, nullopt when it has none (or no store is open).
    // Unlike the other lookups a failure is not swallowed: it throws StoreError, since "no such
    // room" would be wrong.
    std::optional<PmsRoom> FindPmsRoom(const std::string& pmsRoomNo);
    // The PMS room of a lock number; none when the table has none or the store fails (logged).
    std::optional<PmsRoom> FindPmsRoomByLock(const std::string& lockNo, const std::string& roomKey = "");
    // The guest of a card number's newest issue record; none when there is none or on failure (logged).
    std::optional<CardGuest> GuestOfCard(int64_t cardNo, const std::string& lockNo,
                                         platform::DateTime endsAt);

    // A shared store's heartbeat row of this desk; false when it could not be written (the
    // store reports its state itself, so nothing is logged).
    bool Beat(const DeskBeat& desk);

    // True when the card counter lives in the store instead of Option.ini, or may do so (an
    // unknown kind of store).
    bool KeepsCardCounter() const;
    // The next serial of a hotel flag, taken in the store. Unlike the other operations a failure
    // is not swallowed: it throws StoreError, and no number is used.
    int64_t TakeCardNo(int32_t hotelFlag, int64_t seed);

    // With a shared store: asks the database itself when no statement was answered for `quiet`, so
    // its state (usable, or why not) shows within seconds without traffic. Skipped while a
    // request holds the store. The services context runs it every few seconds.
    void CheckDatabaseWhenQuiet(std::chrono::seconds quiet) noexcept;
    static constexpr auto kDatabaseQuiet = std::chrono::seconds(5);

    // Writes the rows the spool keeps back to the store, when the store takes them now; skipped
    // while a request holds the store. The services context runs it every few seconds.
    void ReplaySpoolNow() noexcept;
    static constexpr auto kReplayEvery = std::chrono::seconds(5);

    std::string DatabaseFile;

private:
    // The open store's part each operation uses; throws StoreError when no store is open.
    CardRecords& Records();
    RoomTable& Rooms();
    CardNumbers& Numbers();
    void Failed(const char* kind);
    // With the lock held: keeps a row the store could not take, and says so in the log.
    template <typename Row>
    void Spool(const Row& row, const std::string& what);
    void StartReplay(const std::string& directory);

    Observer observer_;
    std::function<std::optional<int32_t>()> hotelFlag_;
    std::unique_ptr<RecordStore> store_;
    std::string unknownKind_;     // set by Open for a kind of store it does not know
    std::recursive_mutex mutex_;  // an update adds a missing room through AddRoom
    std::unique_ptr<RecordSpool> spool_;
    // When the shared database last answered a statement (steady clock ticks).
    std::atomic<std::chrono::steady_clock::rep> lastAnswer_{0};
};

#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "platform/DateTime.h"

struct sqlite3;

// The local record store Client.db (SQLite): each room's last card start time (T_Room) and
// one row per card issue (T_IssueCardRecord). Every operation catches its own failures,
// writes the failure text as one log entry and returns normally. Each operation holds the
// store's own short lock, so requests on several encoders may call it at once.
class TDoorlockRecordManager {
public:
    TDoorlockRecordManager();
    ~TDoorlockRecordManager();
    TDoorlockRecordManager(const TDoorlockRecordManager&) = delete;
    TDoorlockRecordManager& operator=(const TDoorlockRecordManager&) = delete;

    // Opens (creating when missing) the database and its tables; a failure is logged.
    void Open(const std::string& databaseFile);

    // No row, an empty time or a failure gives no time.
    std::optional<platform::DateTime> GetLastCheckInTime(const std::string& roomNo);
    void UpdateLastCheckInTime(const std::string& roomNo, platform::DateTime time);
    void AddRoom(const std::string& roomNo, platform::DateTime time);
    void AddIssueCardRecord(const std::string& registerId, const std::string& cardNo,
                            const std::string& roomNo, int cardType, platform::DateTime lastCheckInTime,
                            platform::DateTime checkInTime, platform::DateTime checkOutTime, bool isCopy,
                            const std::string& guestName, platform::DateTime opratingTime);

    std::string DatabaseFile;

private:
    sqlite3* Connection = nullptr;
    std::recursive_mutex mutex_;  // an update adds a missing room through AddRoom
};

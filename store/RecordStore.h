#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/CardSerial.h"
#include "platform/DateTime.h"
#include "platform/IniSettings.h"

// A failure of the record store; what() is the engine's own message, logged as it stands.
class StoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One row of T_IssueCardRecord.
struct IssueCardRecord {
    std::string RegisterId;
    std::string CardNo;
    std::string RoomNo;
    int CardType = 1;
    std::optional<platform::DateTime> LastCheckInTime;
    std::optional<platform::DateTime> CheckInTime;
    std::optional<platform::DateTime> CheckOutTime;
    bool IsCopy = false;
    std::string GuestName;
    std::optional<platform::DateTime> OpratingTime;
    // Read from a store: "column: text" of each stored time that is no time (read as none).
    std::vector<std::string> UnreadableTimes;
};

// One row of the card trail T_CardEvent: one card operation that reached a request handler.
struct CardEvent {
    platform::DateTime EventTime{};
    std::string Peer;       // the PMS's address, or the workstation that made the operation
    std::string UserName;   // the person, when one made it; empty for a PMS request
    std::string Operation;  // IssueCard, ReadCard or EraseCard
    std::string EncoderId;  // "1" with one encoder
    // The reply's result code; empty when no reply was sent, and Reason says why.
    std::string ResultCode;
    std::string Reason;
    std::optional<int64_t> CardNo;
    std::string RoomKey;
    std::string RegisterId;
    // The hotel flag an issued card carries (each flag numbers its cards on its own).
    std::optional<int32_t> HotelFlag;
    // Read from a store: the stored time text when it is no time (EventTime then holds none).
    std::string UnreadableTime;
    // Read from a shared store: the desk that wrote the row (its application name).
    std::string Desk;
};

// What the web console lists of the trail and the issue records, newest first.
struct TrailFilter {
    // The room key, or the lock number alone; empty: every room.
    std::string Room;
    std::optional<platform::DateTime> From;   // at or after
    std::optional<platform::DateTime> Until;  // before
    // Trail rows only: IssueCard, ReadCard or EraseCard (empty: all), the outcome, and the desk
    // that wrote the row (shared store; empty: all).
    std::string Operation;
    enum class Outcome { Any, Succeeded, Failed };
    Outcome Result = Outcome::Any;
    std::string Desk;
};

// Trail rows of one operation and outcome.
struct OperationCount {
    std::string Operation;
    bool Succeeded = false;
    int64_t Count = 0;
};

// A desk's heartbeat row in the shared store.
struct DeskBeat {
    std::string Desk;  // its application name, "vorpade@host:port"
    std::string Host;
    int32_t Port = 0;
    std::string Version;
    std::string LastSeen;    // yyyy-MM-dd hh:mm:ss, the database's local time
    int64_t SecondsAgo = 0;  // by the database's clock, so desks' clocks do not matter
};

// What a listing of records or events keeps: rows at or after `Since`, of one room key.
struct RowFilter {
    std::optional<platform::DateTime> Since;
    std::string Room;  // empty: every room; else the room key, or the lock number alone
};

// Rows deleted by a prune.
struct PruneCount {
    int64_t records = 0;
    int64_t events = 0;
};

// One row of the room table: a room number as the PMS names it and the lock it stands for.
struct PmsRoom {
    std::string PmsRoomNo;     // the PMS's own room number (FIAS RN)
    std::string BuildingCode;  // building, floor and lock number make the room key
    std::string FloorCode;
    std::string RoomNo;  // the six-digit lock number
};

// What is wrong with a room row ("" when nothing): the PMS room 1 to 8 characters, building and
// floor at most 8, the lock number six digits, no control characters or '|' anywhere.
std::string PmsRoomProblem(const PmsRoom& room);

// Whose card a card number is: the newest issue record's registration number and guest.
struct CardGuest {
    std::string RegisterId;
    std::string GuestName;
};

struct CounterRow {
    int32_t HotelFlag = 0;
    int64_t CurrentCardNo = 0;
};

// The record store: room start times, issue records, the card trail and (for a shared store)
// the card counter. Every call throws StoreError on failure; the caller logs it. Calls may
// come from several threads; each implementation serialises them itself.
class RecordStore {
public:
    virtual ~RecordStore() = default;

    // Short name for messages: "sqlite" or "postgresql".
    virtual std::string Kind() const = 0;

    virtual std::optional<platform::DateTime> GetLastCheckInTime(const std::string& roomNo) = 0;
    // False when the room has no row.
    virtual bool UpdateLastCheckInTime(const std::string& roomNo, platform::DateTime time) = 0;
    virtual void AddRoom(const std::string& roomNo, platform::DateTime time) = 0;
    virtual void AddIssueCardRecord(const IssueCardRecord& record) = 0;
    // Throws StoreError when the store keeps no card trail.
    virtual void AddCardEvent(const CardEvent& event) = 0;
    // The same rows written again from the spool: added unless the row with this key (or, where
    // rows carry no key, one with the very same values) is there already. True when added.
    virtual bool AddIssueCardRecordOnce(const IssueCardRecord& record, const std::string& key) = 0;
    virtual bool AddCardEventOnce(const CardEvent& event, const std::string& key) = 0;
    virtual bool KeepsCardTrail() const = 0;

    // True when the card counter lives in this store rather than in Option.ini.
    virtual bool KeepsCardCounter() const = 0;
    // Takes the next card serial of a hotel flag in one transaction and gives it; a flag used
    // for the first time starts from `seed` (the serial last given). Throws StoreError.
    virtual int64_t TakeCardNo(int32_t hotelFlag, int64_t seed) = 0;

    // The room table, which maps the PMS's room numbers to locks. An empty (or never made)
    // table finds nothing.
    virtual std::optional<PmsRoom> FindPmsRoom(const std::string& pmsRoomNo) = 0;
    // The first PMS room, in PMS room order, whose lock number is `lockNo`.
    virtual std::optional<PmsRoom> FindPmsRoomByLock(const std::string& lockNo) = 0;
    // Every row in PMS room order.
    virtual std::vector<PmsRoom> PmsRooms() = 0;
    // Replaces the whole table with `rooms` in one transaction: all of them or, on failure,
    // the table as it was. The rows are checked by the caller.
    virtual void ReplacePmsRooms(const std::vector<PmsRoom>& rooms) = 0;
    // Adds the row or changes the one of its PMS room.
    virtual void SetPmsRoom(const PmsRoom& room) = 0;
    // False when there was no such row.
    virtual bool RemovePmsRoom(const std::string& pmsRoomNo) = 0;
    // The guest of the newest issue record of a card number, for what a read card tells.
    virtual std::optional<CardGuest> GuestOfCard(int64_t cardNo) = 0;

    // For the administration tool: the rows in time order, handed over one by one as they are
    // read, so a listing of any length takes no more memory than one row.
    using RecordSink = std::function<void(const IssueCardRecord&)>;
    using EventSink = std::function<void(const CardEvent&)>;
    virtual void ForEachIssueCardRecord(const RowFilter& filter, const RecordSink& sink) = 0;
    virtual void ForEachCardEvent(const RowFilter& filter, const EventSink& sink) = 0;
    // The same rows gathered.
    std::vector<IssueCardRecord> IssueCardRecords(const RowFilter& filter);
    std::vector<CardEvent> CardEvents(const RowFilter& filter);
    virtual std::vector<CounterRow> Counters() = 0;

    // For the web console, reading only. A page of trail rows or issue records matching the
    // filter, newest first; `limit` is capped at kMaxPage.
    static constexpr int kMaxPage = 1000;
    virtual std::vector<CardEvent> TrailPage(const TrailFilter& filter, int64_t offset, int limit);
    virtual std::vector<IssueCardRecord> IssueRecordPage(const TrailFilter& filter, int64_t offset,
                                                         int limit);
    // Successful card issues per hour since `since`: (the hour's start, count), hours without
    // any left out.
    virtual std::vector<std::pair<platform::DateTime, int64_t>> IssuedPerHour(platform::DateTime since);
    // Failed operations since `since` by reason (the result code when no reason was written),
    // the most frequent first, at most `limit`.
    virtual std::vector<std::pair<std::string, int64_t>> FailuresByReason(platform::DateTime since,
                                                                          int limit);
    virtual std::vector<OperationCount> OperationCounts(platform::DateTime since);
    // Room table rows whose PMS room or lock number contains `text` (all when empty), in PMS
    // room order.
    virtual std::vector<PmsRoom> SearchPmsRooms(const std::string& text, int64_t offset, int limit);
    // The schema version the store holds (0: none).
    virtual int SchemaVersion();
    // Shared store: this desk is alive (one row per desk), and every desk's row. Others keep
    // no heartbeat: Beat does nothing and Desks is empty.
    virtual void Beat(const DeskBeat& desk);
    virtual std::vector<DeskBeat> Desks();
    // The store's own consistency check: the lines it reports, "ok" when all is well.
    virtual std::vector<std::string> CheckIntegrity() = 0;
    // Deletes issue records and trail rows from before `before`, in batches. Rooms and counters
    // stay. Throws StoreError.
    virtual PruneCount Prune(platform::DateTime before) = 0;
};

// [Database] of Option.ini. Keys and defaults are in the table of RecordStore.cpp.
struct StoreSettings {
    // The defaults: Client.db in the data directory, no card trail.
    StoreSettings();

    std::string Kind;      // "sqlite" or "postgresql", compared without case
    std::string Conninfo;  // a libpq connection string; the password comes from libpq's own means
    bool CardTrail;        // SQLite only: keep T_CardEvent too (a PostgreSQL store always does)
    // PostgreSQL only: the longest any database step may take, connecting included (at least 1).
    int32_t StatementTimeoutSeconds;
    // Not a setting: how the desk names itself to the database ("vorpade@host:port").
    std::string ApplicationName = "vorpade";

    bool IsPostgres() const;
    // An empty kind is SQLite's too.
    bool IsSqlite() const;
};

StoreSettings LoadStoreSettings(const std::string& iniFile);
// The [Database] settings table, for the settings reference and the check.
std::vector<platform::SettingInfo> StoreSettingTable();

// Why the store the settings name cannot be used, found without changing anything: Client.db
// must be a database (or, missing, be creatable in `dataDirectory`); a PostgreSQL database must
// answer within StatementTimeoutSeconds and hold this program's schema. Empty when it can be
// used.
std::optional<std::string> ProbeRecordStore(const StoreSettings& settings, const std::string& dataDirectory);

// The files a libpq connection string names (sslcert, sslkey, sslrootcert, sslcrl, passfile):
// parameter and path. Throws StoreError when libpq cannot read the string.
std::vector<std::pair<std::string, std::string>> ConninfoFiles(const std::string& conninfo);

// Opens the store the settings name: Client.db in `dataDirectory` (with its trailing "/") or the
// PostgreSQL database. Throws StoreError when the kind is unknown or the store cannot be opened
// (a PostgreSQL store that cannot be reached is opened all the same and connects on first use).
std::unique_ptr<RecordStore> OpenRecordStore(const StoreSettings& settings, const std::string& dataDirectory);

#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/RecordStore.h"
#include "store/RowColumns.h"
#include "store/SqliteDatabase.h"

// The embedded store Client.db (SQLite, WAL, full sync on every commit). Its tables are the ones
// the program has always had; with the card trail on, a schema version table and T_CardEvent
// join them. The card counter stays in Option.ini. Each audience's part is in a file of its own:
// SqliteCardRecords, SqliteRoomTable, SqliteConsoleQueries, SqliteApiAccess; opening, the schema
// and administration here.
class SqliteRecordStore final : public RecordStore {
public:
    // Opens (creating when missing, unless read-only) the database and its tables.
    // Throws StoreError with the engine's message.
    SqliteRecordStore(const std::string& databaseFile, bool cardTrail, bool readOnly = false);
    ~SqliteRecordStore() override;
    SqliteRecordStore(const SqliteRecordStore&) = delete;
    SqliteRecordStore& operator=(const SqliteRecordStore&) = delete;

    // CardNumbers: the counter is Option.ini's.
    bool KeepsCardCounter() const override { return false; }
    int64_t TakeCardNo(int32_t hotelFlag, int64_t seed) override;
    std::vector<CounterRow> Counters() override { return {}; }

    // CardRecords.
    std::optional<platform::DateTime> GetLastCheckInTime(const std::string& roomNo) override;
    bool UpdateLastCheckInTime(const std::string& roomNo, platform::DateTime time) override;
    void AddRoom(const std::string& roomNo, platform::DateTime time) override;
    void AddIssueCardRecord(const IssueCardRecord& record) override;
    void AddCardEvent(const CardEvent& event) override;
    // Client.db's rows carry no key: a row with the very same values counts as the one.
    bool AddIssueCardRecordOnce(const IssueCardRecord& record, const std::string& key) override;
    bool AddCardEventOnce(const CardEvent& event, const std::string& key) override;
    bool KeepsCardTrail() const override { return cardTrail_; }
    bool KeepsCardStatus() const override { return recordColumns_ > kOriginalRecordColumns; }
    std::optional<CardGuest> GuestOfCard(int64_t cardNo, const std::string& lockNo,
                                         platform::DateTime endsAt) override;
    void ForEachIssueCardRecord(const RowFilter& filter, const RecordSink& sink) override;
    void ForEachCardEvent(const RowFilter& filter, const EventSink& sink) override;

    // RoomTable: made on its first write, so a file without one stays as it was.
    std::optional<PmsRoom> FindPmsRoom(const std::string& pmsRoomNo) override;
    std::optional<PmsRoom> FindPmsRoomByLock(const std::string& lockNo,
                                             const std::string& roomKey = "") override;
    std::vector<PmsRoom> PmsRooms() override;
    void ReplacePmsRooms(const std::vector<PmsRoom>& rooms) override;
    void SetPmsRoom(const PmsRoom& room) override;
    bool RemovePmsRoom(const std::string& pmsRoomNo) override;

    // StoreAdministration.
    std::string Kind() const override { return "sqlite"; }
    std::vector<std::string> CheckIntegrity() override;
    PruneCount Prune(platform::DateTime before) override;
    int SchemaVersion() override;
    // The rooms and their start times, for a copy into another store.
    std::vector<std::pair<std::string, std::optional<platform::DateTime>>> Rooms();

    // ConsoleQueries: Client.db is one desk's, so the desk filter and the heartbeat do not apply.
    std::vector<CardEvent> TrailPage(const TrailFilter& filter, int64_t offset, int limit) override;
    std::vector<IssueCardRecord> IssueRecordPage(const TrailFilter& filter, int64_t offset,
                                                 int limit) override;
    std::vector<std::pair<platform::DateTime, int64_t>> IssuedPerHour(platform::DateTime since) override;
    std::vector<std::pair<std::string, int64_t>> FailuresByReason(platform::DateTime since,
                                                                  int limit) override;
    std::vector<OperationCount> OperationCounts(platform::DateTime since) override;
    std::vector<DayCount> DayCounts(platform::DateTime from, platform::DateTime until) override;
    std::vector<PmsRoom> SearchPmsRooms(const std::string& text, int64_t offset, int limit) override;

    // ApiAccess: its two tables are made by the first AddApiToken or ClaimIdempotencyKey, so a
    // file whose owner never uses the API stays as it was; a read-only store never makes them.
    void AddApiToken(const std::string& name, const std::string& scopes, const std::string& tokenHash,
                     platform::DateTime created) override;
    std::vector<ApiTokenRow> ApiTokens() override;
    bool RevokeApiToken(const std::string& name, platform::DateTime at) override;
    std::optional<ApiTokenRow> FindApiToken(const std::string& tokenHash) override;
    void NoteApiTokenUsed(const std::string& name, platform::DateTime at) override;
    std::optional<IdempotencyRow> ClaimIdempotencyKey(const IdempotencyRow& row,
                                                      platform::DateTime expiredBefore) override;
    std::optional<IdempotencyRow> FindIdempotencyKey(const std::string& tokenName,
                                                     const std::string& key) override;
    bool FinishIdempotencyKey(const std::string& tokenName, const std::string& key, const std::string& owner,
                              int status, const std::string& body) override;
    void ReleaseIdempotencyKey(const std::string& tokenName, const std::string& key,
                               const std::string& owner) override;
    int64_t PruneIdempotencyKeys(platform::DateTime before) override;

private:
    void MigrateSchema();
    void MakeApiTables();
    bool HasRoomTable();
    void MakeRoomTable();
    // Rows of the room table that `where` (with :Key bound to `key`) selects.
    std::vector<PmsRoom> PmsRoomsWhere(const char* where, const std::string& key);

    // The columns of the issue records and the trail this file has (an earlier schema has fewer).
    void CountColumns();

    SqliteDatabase db_;
    bool cardTrail_;
    std::size_t recordColumns_ = kOriginalRecordColumns;
    std::size_t eventColumns_ = kClientDbEventColumns;
};

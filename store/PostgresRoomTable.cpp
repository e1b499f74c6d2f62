// The shared store's room table.
#include <libpq-fe.h>

#include "store/PostgresRecordStore.h"
#include "store/PostgresRows.h"
#include "store/Transaction.h"

using namespace postgres_sql;

std::optional<PmsRoom> PostgresRecordStore::FindPmsRoom(const std::string& pmsRoomNo) {
    std::lock_guard lock(mutex_);
    // Rows keeps a bare pointer, so the temporary Result must outlive the reading. It lasts to the
    // end of this full expression, after FirstPmsRoom has copied the texts.
    return FirstPmsRoom(Rows(Exec(SelectPmsRooms() + " where PmsRoomNo = $1", {pmsRoomNo})));
}

// Lock numbers can repeat across buildings, so the order by puts the row whose building, floor and
// lock number equal roomKey first (true sorts before false with desc). If none matches, the lowest
// PmsRoomNo with that lock is still returned.
std::optional<PmsRoom> PostgresRecordStore::FindPmsRoomByLock(const std::string& lockNo,
                                                              const std::string& roomKey) {
    std::lock_guard lock(mutex_);
    return FirstPmsRoom(Rows(
        Exec(SelectPmsRooms() + " where RoomNo = $1 order by BuildingCode || FloorCode || RoomNo = $2 desc,"
                                " PmsRoomNo limit 1",
             {lockNo, roomKey})));
}

std::vector<PmsRoom> PostgresRecordStore::PmsRooms() {
    std::lock_guard lock(mutex_);
    Result result = Exec(SelectPmsRooms() + " order by PmsRoomNo");
    return ReadPmsRooms(Rows(result));
}

void PostgresRecordStore::ReplacePmsRooms(const std::vector<PmsRoom>& rooms) {
    std::lock_guard lock(mutex_);
    // Delete and inserts share one transaction: a number listed twice fails on the primary key
    // before Commit. An empty list clears the table.
    Transaction transaction(*this);
    Exec("delete from T_PmsRoom");
    for (const PmsRoom& room : rooms) {
        Exec(InsertPmsRoom(), PmsRoomValues(room));
    }
    transaction.Commit();
}

void PostgresRecordStore::SetPmsRoom(const PmsRoom& room) {
    std::lock_guard lock(mutex_);
    Exec(InsertPmsRoom() +
             " on conflict (PmsRoomNo) do update set BuildingCode = excluded.BuildingCode,"
             " FloorCode = excluded.FloorCode, RoomNo = excluded.RoomNo",
         PmsRoomValues(room));
}

bool PostgresRecordStore::RemovePmsRoom(const std::string& pmsRoomNo) {
    std::lock_guard lock(mutex_);
    Result result = Exec("delete from T_PmsRoom where PmsRoomNo = $1", {pmsRoomNo});
    // PQcmdTuples gives the deleted row count as text, "0" when the number was unknown.
    return std::string(PQcmdTuples(result.get())) != "0";
}

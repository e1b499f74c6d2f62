// Client.db's room table, made on its first write.
#include "store/SqliteRecordStore.h"
#include "store/SqliteRows.h"
#include "store/Transaction.h"

using namespace sqlite_sql;

bool SqliteRecordStore::HasRoomTable() {
    return db_.HasTable("T_PmsRoom");
}

// Every writer runs this before touching the table, which "if not exists" makes harmless once it
// is there; the index serves FindPmsRoomByLock's search by lock number.
void SqliteRecordStore::MakeRoomTable() {
    db_.Exec(
        "create table if not exists T_PmsRoom(PmsRoomNo TEXT primary key, BuildingCode TEXT not null,"
        " FloorCode TEXT not null, RoomNo TEXT not null);"
        "create index if not exists IX_PmsRoom_RoomNo on T_PmsRoom(RoomNo);");
}

std::vector<PmsRoom> SqliteRecordStore::PmsRoomsWhere(const char* where, const std::string& key) {
    std::vector<PmsRoom> rooms;
    if (!HasRoomTable()) return rooms;
    SqliteStatement statement(db_, SelectPmsRooms() + where);
    // PmsRooms passes an empty key because its clause has no :Key. An empty PMS room number stays
    // unbound too, and SQLite reads that as NULL, which equals no row.
    if (!key.empty()) statement.Bind(":Key", key);
    while (statement.Step()) rooms.push_back(ReadPmsRoom(statement));
    return rooms;
}

std::optional<PmsRoom> SqliteRecordStore::FindPmsRoom(const std::string& pmsRoomNo) {
    std::vector<PmsRoom> rooms = PmsRoomsWhere(" where PmsRoomNo = :Key", pmsRoomNo);
    if (rooms.empty()) return std::nullopt;
    return rooms.front();
}

std::optional<PmsRoom> SqliteRecordStore::FindPmsRoomByLock(const std::string& lockNo,
                                                            const std::string& roomKey) {
    if (!HasRoomTable()) return std::nullopt;
    // || binds tighter than =, so the first sort term is 1 where building, floor and lock number
    // joined equal roomKey, else 0, and desc puts the 1 first. Building "01", floor "2" and lock
    // "000305" match "012000305". Without a full match the lowest PmsRoomNo with that lock number
    // is returned.
    SqliteStatement statement(db_,
                              SelectPmsRooms() +
                                  " where RoomNo = :Lock order by BuildingCode || FloorCode || RoomNo = :Full"
                                  " desc, PmsRoomNo limit 1");
    statement.Bind(":Lock", lockNo);
    statement.Bind(":Full", roomKey);
    if (!statement.Step()) return std::nullopt;
    return ReadPmsRoom(statement);
}

std::vector<PmsRoom> SqliteRecordStore::PmsRooms() {
    return PmsRoomsWhere(" order by PmsRoomNo", "");
}

void SqliteRecordStore::ReplacePmsRooms(const std::vector<PmsRoom>& rooms) {
    // The delete and the inserts stand or fall together: an exception in the loop rolls back, and
    // the former rows remain.
    Transaction transaction(db_);
    MakeRoomTable();
    db_.Exec("delete from T_PmsRoom;");
    SqliteStatement insert(db_, InsertPmsRoom());
    for (const PmsRoom& room : rooms) {
        // SQLite refuses new bindings on a statement that has been stepped and not reset.
        insert.Reset();
        BindPmsRoom(insert, room);
        insert.Step();
    }
    transaction.Commit();
}

void SqliteRecordStore::SetPmsRoom(const PmsRoom& room) {
    MakeRoomTable();
    SqliteStatement statement(db_, ReplacePmsRoom());
    BindPmsRoom(statement, room);
    statement.Step();
}

bool SqliteRecordStore::RemovePmsRoom(const std::string& pmsRoomNo) {
    if (!HasRoomTable()) return false;
    SqliteStatement statement(db_, "delete from T_PmsRoom where PmsRoomNo = :PmsRoomNo");
    statement.Bind(":PmsRoomNo", pmsRoomNo);
    statement.Step();
    // Counts the rows the delete just took, so an unknown room gives false.
    return db_.Changes() != 0;
}

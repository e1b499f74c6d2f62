#include "tests/doorlock/DoorlockFixture.h"

#include <sqlite3.h>

#include "platform/Errors.h"
#include "shell/SharedObjects.h"

namespace doorlocktest {

bool FakeDoorlock::WriteGuestCard(const std::string& registerId, const std::string& buildingCode,
                                  const std::string& floorCode, const std::string& roomNo,
                                  const std::string& guestName, platform::DateTime startDate,
                                  platform::DateTime startTime, platform::DateTime endDate,
                                  platform::DateTime endTime, bool isCopy, int64_t& cardNo) {
    if (conversionError) throw platform::InvalidInteger("");
    cardNo = ++lastCardNo;
    writes.push_back({registerId, buildingCode, floorCode, roomNo, guestName, startDate, startTime, endDate, endTime,
                      isCopy});
    return !refuseWrites;
}

bool FakeDoorlock::ReadCardNo(int64_t& cardNo) {
    cardNo = readCardNo;
    return readResult;
}

void DoorlockFixture::SetUp() {
    SetClock(clock);
    LogFile = new TLogFile(LogFileNameFor(home.path(), platform::Now()));
    SysOption = new TSysOption(home.file("Option.ini"));
    DoorlockRecordManager = new TDoorlockRecordManager();
    DoorlockRecordManager->Open(DbPath());
    Doorlock = &driver;
}

void DoorlockFixture::TearDown() {
    Doorlock = nullptr;
    delete DoorlockRecordManager;
    DoorlockRecordManager = nullptr;
    delete SysOption;
    SysOption = nullptr;
    delete LogFile;
    LogFile = nullptr;
    platform::SetClockForTesting({});
}

void DoorlockFixture::SetClock(platform::DateTime t) {
    clock = t;
    platform::SetClockForTesting([t] { return t; });
}

std::vector<std::string> DoorlockFixture::Handle(const std::string& text) {
    StringConnection connection;
    TDoorlockMessageHandler handler(nullptr);
    handler.HandleMessage(connection, text);
    return connection.writes;
}

std::string DoorlockFixture::Log() const {
    if (LogFile == nullptr || !testsupport::FileExists(LogFile->FileName)) return {};
    return testsupport::ReadAnsiFile(LogFile->FileName);
}

std::vector<std::vector<std::string>> QueryDb(const std::string& path, const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        ADD_FAILURE() << "cannot open " << path;
        return rows;
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sqlite3_errmsg(db);
    } else {
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                const unsigned char* text = sqlite3_column_text(stmt, i);
                row.emplace_back(text == nullptr ? "NULL" : reinterpret_cast<const char*>(text));
            }
            rows.push_back(std::move(row));
        }
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
}

std::string Issue::Xml() const {
    return "<Request type=\"IssueCard\"><Id>X</Id><RegisterId>" + registerId + "</RegisterId><Building>" + building +
           "</Building><Floor>" + floor + "</Floor><Room>" + room + "</Room><Guest>" + guestXml +
           "</Guest><InDate>" + inDate + "</InDate><InTime>" + inTime + "</InTime><OutDate>" + outDate +
           "</OutDate><OutTime>" + outTime + "</OutTime><Copy>" + copy + "</Copy></Request>";
}

std::string Reply(const std::string& code, const std::string& message, int64_t cardNo) {
    std::string bytes = "<DoorResponse><RequestID></RequestID><ResultCode>" + code + "</ResultCode><ResultMessage>" +
                        message + "</ResultMessage><CardNo>" + std::to_string(cardNo) + "</CardNo></DoorResponse>";
    bytes.push_back('\0');
    return bytes;
}

void ExpectInOrder(const std::string& log, const std::vector<std::string>& entries) {
    std::size_t at = 0;
    for (const std::string& entry : entries) {
        const std::size_t found = log.find(entry, at);
        if (found == std::string::npos) {
            ADD_FAILURE() << "log lacks \"" << entry << "\" (in this order); log:\n" << log;
            return;
        }
        at = found + entry.size();
    }
}

}  // namespace doorlocktest

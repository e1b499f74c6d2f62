#include "tests/doorlock/DoorlockFixture.h"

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
    writes.push_back({registerId, buildingCode, floorCode, roomNo, guestName, startDate, startTime, endDate,
                      endTime, isCopy});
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
    delete DoorlockRecordManager;
    delete SysOption;
    delete LogFile;
}

void DoorlockFixture::SetClock(platform::DateTime t) {
    clock = t;
    testsupport::SharedObjectsScope::SetClock(t);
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

std::string Reply(const std::string& code, const std::string& message, int64_t cardNo) {
    std::string bytes = "<DoorResponse><RequestID></RequestID><ResultCode>" + code +
                        "</ResultCode><ResultMessage>" + message + "</ResultMessage><CardNo>" +
                        std::to_string(cardNo) + "</CardNo></DoorResponse>";
    bytes.push_back('\0');
    return bytes;
}

}  // namespace doorlocktest

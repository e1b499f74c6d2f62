/*
 * Runs door lock requests against a real log file, option file and record store, with a fake
 * driver in place of the encoder. SetUp fixes the clock, then starts the log and opens the store;
 * Handle passes one text through a new handler and returns what it wrote. What carries over
 * between requests lives in the fixture and the driver, not in the handler.
 */
#include "tests/doorlock/DoorlockFixture.h"

#include "platform/Errors.h"

namespace doorlocktest {

bool FakeDoorlock::WriteGuestCard(const std::string& registerId, const std::string& buildingCode,
                                  const std::string& floorCode, const std::string& roomNo,
                                  const std::string& guestName, platform::DateTime startDate,
                                  platform::DateTime startTime, platform::DateTime endDate,
                                  platform::DateTime endTime, bool isCopy, int64_t& cardNo) {
    // Thrown before a number is taken, so the attempt leaves no trace in the driver.
    if (conversionError) throw platform::InvalidInteger("");
    cardNo = ++lastCardNo;
    writes.push_back({registerId, buildingCode, floorCode, roomNo, guestName, startDate, startTime, endDate,
                      endTime, isCopy});
    // A refused attempt has still used up its number and been recorded.
    return !refuseWrites;
}

bool FakeDoorlock::ReadCardNo(int64_t& cardNo) {
    cardNo = readCardNo;
    return readResult;
}

FakeDoorlock& DoorlockFixture::AddFakeDriver(EncoderPool& pool) {
    auto driver = std::make_unique<FakeDoorlock>();
    // Taken before the move; the object itself stays where it is.
    FakeDoorlock& added = *driver;
    pool.Add("1", "COM1", std::move(driver));
    return added;
}

void DoorlockFixture::SetUp() {
    // The log's file name comes from the clock, so this goes first.
    SetClock(clock);
    log = std::make_unique<TLogFile>(LogFileNameFor(home.path(), platform::Now()));
    logInstallation = std::make_unique<LogFileInstallation>(*log);
    options = std::make_unique<TSysOption>(home.file("Option.ini"));
    ReopenStore();
}

void DoorlockFixture::ReopenStore() {
    // Closes the old store before the same file is opened again.
    records.reset();
    records = std::make_unique<TDoorlockRecordManager>();
    records->Open(DbPath());
}

void DoorlockFixture::SetClock(platform::DateTime t) {
    clock = t;
    testsupport::ProcessStateScope::SetClock(t);
}

std::vector<std::string> DoorlockFixture::Handle(const std::string& text) {
    StringConnection connection;
    TDoorlockMessageHandler handler(nullptr, Services());
    handler.HandleMessage(connection, text);
    return connection.writes;
}

std::string DoorlockFixture::Log() const {
    if (!log || !testsupport::FileExists(log->FileName)) return {};
    return testsupport::ReadAnsiFile(log->FileName);
}

std::string Reply(const std::string& code, const std::string& message, int64_t cardNo) {
    std::string bytes = "<DoorResponse><RequestID></RequestID><ResultCode>" + code +
                        "</ResultCode><ResultMessage>" + message + "</ResultMessage><CardNo>" +
                        std::to_string(cardNo) + "</CardNo></DoorResponse>";
    // The reply ends with a zero byte.
    bytes.push_back('\0');
    return bytes;
}

}  // namespace doorlocktest

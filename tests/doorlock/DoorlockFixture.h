#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "doorlock/DoorlockMessageHandlerUnit.h"
#include "doorlock/DoorlockRecordManagerUnit.h"
#include "encoder/BaseDoorlockUnit.h"
#include "encoder/EncoderPool.h"
#include "platform/DateTime.h"
#include "platform/TcpServer.h"
#include "shell/LogFileUnit.h"
#include "shell/SysOptionUnit.h"
#include "tests/support/CollectingConnection.h"
#include "tests/support/ProcessStateScope.h"
#include "tests/support/TestSupport.h"

namespace doorlocktest {

// A driver that records what it was given and answers as the test says.
class FakeDoorlock : public TBaseDoorlock {
public:
    struct Write {
        std::string registerId, buildingCode, floorCode, roomNo, guestName;
        platform::DateTime startDate, startTime, endDate, endTime;
        bool isCopy = false;
    };

    bool WriteGuestCard(const std::string& registerId, const std::string& buildingCode,
                        const std::string& floorCode, const std::string& roomNo, const std::string& guestName,
                        platform::DateTime startDate, platform::DateTime startTime,
                        platform::DateTime endDate, platform::DateTime endTime, bool isCopy,
                        int64_t& cardNo) override;
    bool ReadCardNo(int64_t& cardNo) override;
    bool EraseGuestCard() override { return eraseResult; }

    std::vector<Write> writes;
    int64_t lastCardNo = 100;      // each write attempt takes the next number
    bool refuseWrites = false;     // the encoder refuses the card
    bool conversionError = false;  // HotelFlag that is not a number
    int64_t readCardNo = 0;
    bool readResult = false;
    bool eraseResult = false;
};

// Collects what a handler writes on the connection, one string per Write call.
using StringConnection = testsupport::CollectingConnection;

// A VORPADE-style data folder with a real log file, system options and record store, an
// encoder pool whose one encoder ("1") is the fake driver, and a fixed clock.
class DoorlockFixture : public ::testing::Test {
protected:
    void SetUp() override;

    void SetClock(platform::DateTime t);
    // Runs one request through a fresh handler; gives the bytes written, one entry per write.
    std::vector<std::string> Handle(const std::string& text);
    std::string Log() const;
    std::string DbPath() const { return home.file("Client.db"); }
    // Opens the record store afresh on DbPath().
    void ReopenStore();
    // Requests from now on find no encoder at all.
    void RemoveEncoders() { encoders = &noEncoders; }
    DoorlockServices Services() { return DoorlockServices{*options, *records, *encoders}; }

    testsupport::ProcessStateScope process;
    testsupport::TempDir home;
    platform::DateTime clock = platform::MakeDateTime(2026, 1, 10, 9, 0, 0);
    std::unique_ptr<TLogFile> log;
    std::unique_ptr<LogFileInstallation> logInstallation;
    std::unique_ptr<TSysOption> options;
    std::unique_ptr<TDoorlockRecordManager> records;
    EncoderPool pool;
    EncoderPool noEncoders;
    EncoderPool* encoders = &pool;
    FakeDoorlock& driver = AddFakeDriver(pool);

private:
    static FakeDoorlock& AddFakeDriver(EncoderPool& pool);
};

using testsupport::QueryDb;

// The IssueCard request of these tests: room 101, guest "Guest".
struct Issue : testsupport::IssueCardRequest {
    Issue() {
        requestId = "X";
        registerId = "R0001";
        room = "101";
        guest = "Guest";
    }
};

// The expected reply bytes.
std::string Reply(const std::string& code, const std::string& message, int64_t cardNo);

using testsupport::ExpectInOrder;

}  // namespace doorlocktest

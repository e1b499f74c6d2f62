// The RF door-lock driver against the simulated encoder library.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "encoder/CardCounter.h"
#include "encoder/DoorLockOptionsUnit.h"
#include "encoder/VorpadeUnit.h"
#include "platform/DateTime.h"
#include "platform/Errors.h"
#include "platform/IniFile.h"
#include "shell/LogFileUnit.h"
#include "tests/support/ProcessStateScope.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::TempDir;

// Each test gets a temporary directory of its own for Option.ini, the log and the simulated
// encoder's state, and runs TRfDoorlock on it. The port handle is static and outlives the fixture,
// which is why SetUp demands 0 and TearDown disconnects.
class RfDoorlockTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("CARDENC_SIM_DIR", simDir().c_str(), 1);
        options.Load();
        // The flag is set in memory only, so Option.ini does not exist until something saves it,
        // and StoredCounter() gives -1 until then.
        options.HotelFlag = "12";
        ASSERT_EQ(TRfDoorlock::PortHandle(), 0) << "an earlier test left the port open";
    }
    void TearDown() override {
        // Leave no port open for the next test: the handle is the program's one handle.
        for (int port = 1; port <= 8; ++port) Sim({"attach", std::to_string(port)});
        EXPECT_TRUE(driver.Disconnect());
        // The hook is process-wide, and the one a test installs may refer to its locals, as
        // ShowSettingsRunsTheInstalledHook does with calls.
        SetDoorlockSettingsHook(nullptr);
        // Writes a pending copy of the counter while this test's options still exist.
        counter.ShareThrough({});
        unsetenv("CARDENC_SIM_DIR");
    }

    std::string simDir() const { return dir.path() + "encoder"; }
    testsupport::CommandResult Sim(const std::vector<std::string>& args) const {
        return testsupport::RunSim(simDir(), args);
    }
    // The map is returned by value, and a key it lacks reads as an empty string through [], so the
    // comparison fails instead of throwing.
    std::map<std::string, std::string> Show(int port = 1) const {
        return testsupport::SimShow(simDir(), port);
    }
    std::string Log() const { return testsupport::ReadAnsiFile(dir.file("test.LOG")); }
    // The counter as Option.ini holds it; -1 when absent.
    int StoredCounter() const {
        return platform::IniFile(dir.file("Option.ini")).ReadInteger("DoorLockOptions", "CurrentCardNo", -1);
    }
    // Issues a card for a fixed stay, so that tests vary just the room. The check-out of
    // 2026-01-16 14:05 is what the encoder reports as etime 2601161405. cardNo is set through the
    // reference, also when the encoder refuses the card.
    bool Write(const std::string& roomNo, int64_t& cardNo) {
        platform::DateTime start = platform::MakeDateTime(2026, 1, 14, 12, 0);
        platform::DateTime end = platform::MakeDateTime(2026, 1, 16, 14, 5);
        return driver.WriteGuestCard("R1", "1", "02", roomNo, "张三", start, start, end, end, false, cardNo);
    }

    // The order counts: members are built from top to bottom and destroyed in reverse. options and
    // log need dir for their paths, counter needs options, and driver needs both options and
    // counter.
    testsupport::ProcessStateScope shared;
    TempDir dir;
    TDoorLockOptions options{dir.file("Option.ini")};
    TLogFile log{dir.file("test.LOG")};
    LogFileInstallation logInstallation{log};
    CardCounter counter{options};
    TRfDoorlock driver{options, counter};
};

TEST_F(RfDoorlockTest, ConnectOpensTheConfiguredPortAndDisconnectForgetsIt) {
    EXPECT_TRUE(driver.Disconnect()) << "before any Connect: nothing to close";
    EXPECT_EQ(Show(3)["open"], "0");

    options.CommPort = "COM3";
    ASSERT_TRUE(driver.Connect());
    auto state = Show(3);
    EXPECT_EQ(state["open"], "1");
    EXPECT_EQ(state["baud"], "9600");
    EXPECT_EQ(state["opens"], "1");
    EXPECT_EQ(state["beeps"], "1");
    EXPECT_NE(Log().find("端口打开成功: COM3\r\n"), std::string::npos) << Log();

    ASSERT_TRUE(driver.Disconnect());
    EXPECT_EQ(Show(3)["open"], "0");
    EXPECT_EQ(TRfDoorlock::PortHandle(), 0);
    // Closing again (the test dialog closed it, then shutdown does) reaches no library call.
    EXPECT_TRUE(driver.Disconnect());
}

TEST_F(RfDoorlockTest, PortThatDoesNotOpenIsLoggedAndCardOperationsFail) {
    Sim({"detach", "1"});
    EXPECT_FALSE(driver.Connect());
    EXPECT_NE(Log().find("端口打开失败: COM1\r\n"), std::string::npos) << Log();
    EXPECT_LT(TRfDoorlock::PortHandle(), 1);
    // With the encoder back and a card on it, the failures below come from the port that never
    // opened, not from missing hardware.
    Sim({"attach", "1"});
    Sim({"put", "1", "blank"});
    int64_t cardNo = -1;
    EXPECT_FALSE(driver.ReadCardNo(cardNo));
    // A negative number tells a missing port from a missing card, which gives 0 in
    // ReadAndEraseReportTheCardOnTheReader.
    EXPECT_LT(cardNo, 0);
    EXPECT_FALSE(driver.EraseGuestCard());
    EXPECT_FALSE(Write("102003", cardNo));
    EXPECT_EQ(Show()["writes"], "0");
    EXPECT_TRUE(driver.Disconnect()) << "a failed open leaves no port to close";
}

TEST_F(RfDoorlockTest, GuestCardGetsTheNextNumberTheHotelFlagAndTheCheckOut) {
    ASSERT_TRUE(driver.Connect());
    Sim({"put", "1", "blank"});
    int64_t cardNo = 0;
    ASSERT_TRUE(Write("102003", cardNo));
    EXPECT_EQ(cardNo, 2) << "no counter stored: the first card gets 2";
    EXPECT_EQ(StoredCounter(), 2);
    auto state = Show();
    EXPECT_EQ(state["serial"], "2");
    EXPECT_EQ(state["hotel"], "12");
    EXPECT_EQ(state["lock"], "102003");
    EXPECT_EQ(state["etime"], "2601161405");
    EXPECT_EQ(state["dai"], "0");
    EXPECT_EQ(state["deadbolt"], "0");
    EXPECT_EQ(state["beeps"], "2") << "one for the open, one for the card";
}

// Serials run from 1 to 16777214. After 16777213 comes 16777214, and the next write goes to 1, not
// to 0 or to 16777215, the number a blank card reads as.
TEST_F(RfDoorlockTest, CounterWrapsAfterTheLastSerial) {
    options.CurrentCardNo = 16777213;
    ASSERT_TRUE(driver.Connect());
    Sim({"put", "1", "blank"});
    int64_t cardNo = 0;
    ASSERT_TRUE(Write("102003", cardNo));
    EXPECT_EQ(cardNo, 16777214);
    EXPECT_EQ(Show()["serial"], "16777214");
    EXPECT_EQ(StoredCounter(), 16777214);
    ASSERT_TRUE(Write("102003", cardNo));
    EXPECT_EQ(cardNo, 1);
    EXPECT_EQ(StoredCounter(), 1);

    options.CurrentCardNo = -5;  // a hand-edited file: still a valid serial
    // -5 + 1 is -4, which comes into range by adding the 16777214 valid serials: 16777210.
    EXPECT_EQ(counter.Next(), 16777210);
}

TEST_F(RfDoorlockTest, SharedCounterGivesTheNumberAndOptionIniShowsIt) {
    options.CurrentCardNo = 40;
    std::vector<std::pair<int32_t, int64_t>> asked;
    // This store answers 901 and then 902, because asked has already grown when its size is read.
    // The 40 held in the options is passed as the seed; it does not become card 41.
    counter.ShareThrough([&](int32_t hotelFlag, int64_t seed) {
        asked.emplace_back(hotelFlag, seed);
        return int64_t{900} + static_cast<int64_t>(asked.size());
    });
    ASSERT_TRUE(driver.Connect());
    Sim({"put", "1", "blank"});
    int64_t cardNo = 0;
    ASSERT_TRUE(Write("102003", cardNo));
    EXPECT_EQ(cardNo, 901);
    EXPECT_EQ(Show()["serial"], "901");
    Sim({"put", "1", "blank"});
    ASSERT_TRUE(Write("102003", cardNo));
    EXPECT_EQ(cardNo, 902);
    EXPECT_EQ(asked, (std::vector<std::pair<int32_t, int64_t>>{{12, 40}, {12, 901}}))
        << "seeded from Option.ini, then from the last number taken";

    // The file's copy is written off the issue's way; a new counter writes what is pending.
    counter.ShareThrough([](int32_t, int64_t) -> int64_t { throw std::runtime_error("server gone"); });
    EXPECT_EQ(StoredCounter(), 902);

    // A store that cannot be reached: no card, no number used, Option.ini unchanged.
    Sim({"put", "1", "blank"});
    // The store's exception passes through WriteGuestCard to the caller before the encoder is
    // touched, so writes stays at the 2 cards made above.
    EXPECT_THROW(Write("102003", cardNo), std::runtime_error);
    EXPECT_EQ(Show()["writes"], "2");
    counter.ShareThrough({});
    EXPECT_EQ(StoredCounter(), 902);
    EXPECT_EQ(options.CurrentCardNo, 902);
}

TEST_F(RfDoorlockTest, SharedCounterIssuesOnWhenOptionIniCannotTakeItsCopy) {
    int64_t taken = 500;
    counter.ShareThrough([&taken](int32_t, int64_t) { return ++taken; });
    // The directory does not exist, so each copy fails. The numbers come from the store, which is
    // why cards are still written, unlike in CounterThatCannotBeSavedStopsTheWrite.
    options.FileName = dir.file("gone/Option.ini");
    ASSERT_TRUE(driver.Connect());
    int64_t cardNo = 0;
    for (int64_t expected : {501, 502, 503}) {
        Sim({"put", "1", "blank"});
        ASSERT_TRUE(Write("102003", cardNo));
        EXPECT_EQ(cardNo, expected);
    }
    counter.ShareThrough({});
    // One line for the whole run of failures, whatever the number of copies tried.
    const std::string log = Log();
    const std::string line = "卡号未能写入 Option.ini";
    ASSERT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find(line), log.rfind(line)) << log;
}

TEST_F(RfDoorlockTest, RefusedWriteUsesUpItsNumberWithoutBeep) {
    ASSERT_TRUE(driver.Connect());
    Sim({"put", "1", "blank"});
    // Makes the simulator refuse one write: the first Write fails and the second, on the same
    // card, succeeds.
    Sim({"fail", "1", "1"});
    int64_t cardNo = 0;
    EXPECT_FALSE(Write("102003", cardNo));
    EXPECT_EQ(cardNo, 2);
    // The number is saved before the card is written, so the refused write has already moved the
    // counter from 1 to 2.
    EXPECT_EQ(StoredCounter(), 2);
    EXPECT_EQ(Show()["beeps"], "1");
    EXPECT_EQ(Show()["card"], "blank");
    ASSERT_TRUE(Write("102003", cardNo));
    EXPECT_EQ(cardNo, 3) << "a later write never reuses the number";
}

TEST_F(RfDoorlockTest, BadHotelFlagOrRoomNumberIsRefusedBeforeTheCounterMoves) {
    ASSERT_TRUE(driver.Connect());
    Sim({"put", "1", "blank"});
    struct Case {
        const char* hotelFlag;
        const char* roomNo;
        const char* message;
    };
    // 4294967308 is 2^32 + 12, which would pass for hotel 12 if it were cut to 32 bits. 1020031 is
    // seven bytes long, one more than fits. A null message means that just the exception type is
    // checked.
    const Case cases[] = {
        {"", "102003", "'' is not a valid integer value"},
        {"abc", "102003", "'abc' is not a valid integer value"},
        {"0x10", "102003", "'0x10' is not a valid integer value"},
        {"$10", "102003", "'$10' is not a valid integer value"},
        {"12.0", "102003", "'12.0' is not a valid integer value"},
        {"4294967308", "102003", "'4294967308' is not a valid integer value"},
        {"12", "1020031", nullptr},
        {"12", "房间一二三四", nullptr},  // six characters, twelve bytes: does not fit either
    };
    for (const Case& c : cases) {
        options.HotelFlag = c.hotelFlag;
        // 77 is a marker: if it survives, no number was handed out before the check failed.
        int64_t cardNo = 77;
        try {
            Write(c.roomNo, cardNo);
            ADD_FAILURE() << "no error for " << c.hotelFlag << " / " << c.roomNo;
        } catch (const platform::ConvertError& e) {
            if (c.message != nullptr) {
                EXPECT_STREQ(e.what(), c.message);
            }
        }
        EXPECT_EQ(cardNo, 77) << c.hotelFlag << " / " << c.roomNo;
    }
    EXPECT_EQ(options.CurrentCardNo, 1);
    EXPECT_EQ(StoredCounter(), -1) << "Option.ini was not written";
    EXPECT_EQ(Show()["writes"], "0");
    EXPECT_EQ(Show()["beeps"], "1");
}

// Without a shared store, Option.ini is what remembers the last number. If a card were written
// after a failed save, a restart could give the same number again, so the error must come before
// the encoder is used.
TEST_F(RfDoorlockTest, CounterThatCannotBeSavedStopsTheWrite) {
    ASSERT_TRUE(driver.Connect());
    Sim({"put", "1", "blank"});
    options.FileName = dir.file("missing/Option.ini");
    int64_t cardNo = 0;
    EXPECT_THROW(Write("102003", cardNo), platform::IniWriteError);
    auto state = Show();
    EXPECT_EQ(state["card"], "blank");
    EXPECT_EQ(state["writes"], "0");
    EXPECT_EQ(state["beeps"], "1");
}

TEST_F(RfDoorlockTest, ReadAndEraseReportTheCardOnTheReader) {
    ASSERT_TRUE(driver.Connect());
    int64_t cardNo = -1;
    EXPECT_FALSE(driver.ReadCardNo(cardNo));
    EXPECT_EQ(cardNo, 0) << "no card";
    EXPECT_FALSE(driver.EraseGuestCard());
    // Failed operations do not beep: the count is still the 1 from Connect. It then goes to 2 for
    // the blank read, 3 for the guest read and 4 for the erase.
    EXPECT_EQ(Show()["beeps"], "1");

    Sim({"put", "1", "blank"});
    EXPECT_TRUE(driver.ReadCardNo(cardNo));
    // A blank card is a successful read, and its number is one above the last serial, so it cannot
    // be mistaken for an issued card.
    EXPECT_EQ(cardNo, 16777215);
    EXPECT_EQ(Show()["beeps"], "2");

    Sim({"put", "1", "guest", "4711", "12", "102003", "2601161405"});
    EXPECT_TRUE(driver.ReadCardNo(cardNo));
    EXPECT_EQ(cardNo, 4711);
    EXPECT_TRUE(driver.EraseGuestCard());
    EXPECT_EQ(Show()["card"], "blank");
    EXPECT_EQ(Show()["beeps"], "4");
}

TEST_F(RfDoorlockTest, ShowSettingsRunsTheInstalledHook) {
    driver.ShowSettings();  // no hook: nothing happens
    int calls = 0;
    SetDoorlockSettingsHook([&] { ++calls; });
    TBaseDoorlock& base = driver;
    base.ShowSettings();
    EXPECT_EQ(calls, 1);
}

// One sign and leading zeros are accepted; blanks, prefixes and exponents are not. The limits are
// tested on both sides: 2147483647 passes and 2147483648 throws.
TEST(StrToDecimalInt, AcceptsOnlyDecimal32BitIntegers) {
    const std::pair<const char*, int32_t> good[] = {{"12", 12},
                                                    {"0", 0},
                                                    {"-5", -5},
                                                    {"+7", 7},
                                                    {"007", 7},
                                                    {"2147483647", 2147483647},
                                                    {"-2147483648", INT32_MIN}};
    for (const auto& [text, value] : good) EXPECT_EQ(StrToDecimalInt(text), value) << text;
    for (const char* text : {"", "-", "+", " 12", "12 ", "0x1F", "$1F", "1e3", "2147483648", "-2147483649",
                             "99999999999999999999"}) {
        EXPECT_THROW(StrToDecimalInt(text), platform::ConvertError) << text;
    }
}

// Two encoders take numbers at once: the observer (the metrics gauge) sees them in the order they
// were taken, never a smaller one after a larger.
TEST_F(RfDoorlockTest, CounterObserverSeesNumbersInTheOrderTaken) {
    std::mutex seenMutex;
    std::vector<int64_t> seen;
    counter.ObserveWith([&](int64_t cardNo) {
        std::lock_guard lock(seenMutex);
        seen.push_back(cardNo);
    });
    const auto take = [this] {
        for (int i = 0; i < 40; ++i) counter.Next();
    };
    std::thread first(take);
    std::thread second(take);
    first.join();
    second.join();
    ASSERT_EQ(seen.size(), 80u);
    // The counter starts at 1, so two times 40 calls give 2 to 81. A step of exactly 1 rules out
    // gaps, repeats and swaps at once.
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i], seen[i - 1] + 1) << i;
}

}  // namespace

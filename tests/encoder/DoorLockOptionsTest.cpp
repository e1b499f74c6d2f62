// The door-lock options in Option.ini: defaults, round trip, port numbers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "encoder/DoorLockOptionsUnit.h"
#include "platform/AnsiCodec.h"
#include "platform/Errors.h"
#include "platform/IniFile.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::ReadAnsiFile;
using testsupport::TempDir;
using testsupport::WriteFile;

TEST(DoorLockOptions, MissingFileGivesDefaultsAndWritesNothing) {
    TempDir dir;
    TDoorLockOptions options(dir.file("Option.ini"));
    options.CommPort = "x";
    options.FDoorLockType = "x";
    options.HotelFlag = "x";
    options.CurrentCardNo = 99;
    options.Load();
    EXPECT_EQ(options.CommPort, "COM1");
    EXPECT_EQ(options.HotelFlag, "");
    EXPECT_EQ(options.FDoorLockType, "RF");
    EXPECT_EQ(options.CurrentCardNo, 1);
    EXPECT_EQ(options.GetPortNo(), 1);
    EXPECT_FALSE(testsupport::FileExists(dir.file("Option.ini")));
}

TEST(DoorLockOptions, SaveKeepsOtherSectionsAndLoadsBack) {
    TempDir dir;
    // DoorlockOption belongs to the system options: another section, which must survive.
    WriteFile(dir.file("Option.ini"), platform::Utf8ToAnsi("[SysOption]\r\nDoorlockPortNo=9000\r\n"
                                                           "[DoorlockOption]\r\nCommPort=keep\r\n"));
    TDoorLockOptions options(dir.file("Option.ini"));
    options.Load();
    EXPECT_EQ(options.CommPort, "COM1") << "keys of the other section are not ours";

    options.CommPort = "COM3";
    options.HotelFlag = "酒店12";
    options.FDoorLockType = "RF";
    options.CurrentCardNo = -7;
    options.Save();

    std::string text = ReadAnsiFile(dir.file("Option.ini"));
    EXPECT_NE(text.find("DoorlockPortNo=9000"), std::string::npos) << text;
    EXPECT_NE(text.find("[DoorlockOption]\r\nCommPort=keep"), std::string::npos) << text;
    auto commPort = text.find("CommPort=COM3");
    auto hotelFlag = text.find("HotelFlag=酒店12");
    auto type = text.find("FDoorLockType=RF");
    auto counter = text.find("CurrentCardNo=-7");
    ASSERT_NE(counter, std::string::npos) << text;
    EXPECT_LT(commPort, hotelFlag);
    EXPECT_LT(hotelFlag, type);
    EXPECT_LT(type, counter);

    TDoorLockOptions again(dir.file("Option.ini"));
    again.Load();
    EXPECT_EQ(again.CommPort, "COM3");
    EXPECT_EQ(again.HotelFlag, "酒店12");
    EXPECT_EQ(again.CurrentCardNo, -7) << "widened with its sign";
}

TEST(DoorLockOptions, CounterThatIsNotANumberGivesTheDefault) {
    TempDir dir;
    WriteFile(dir.file("Option.ini"), "[doorlockoptions]\r\ncurrentcardno=12abc\r\nCommPort= COM2 \r\n");
    TDoorLockOptions options(dir.file("Option.ini"));
    options.Load();
    EXPECT_EQ(options.CurrentCardNo, 1);
    EXPECT_EQ(options.CommPort, "COM2") << "section and key names match without regard to case";
}

// Two option objects on one file stand for two processes sharing Option.ini.
TEST(DoorLockOptions, CounterGoesOnFromTheFileWhenAnotherWriterMovedIt) {
    TempDir dir;
    const std::string path = dir.file("Option.ini");
    WriteFile(path, "[DoorLockOptions]\r\nHotelFlag=12\r\nCurrentCardNo=10\r\n");
    auto stored = [&] { return platform::IniFile(path).ReadInteger("DoorLockOptions", "CurrentCardNo", -1); };
    const auto next = [](int64_t n) { return n + 1; };
    TDoorLockOptions a(path), b(path);
    a.Load();
    b.Load();
    EXPECT_EQ(a.AdvanceCardNo(next), 11);
    EXPECT_EQ(a.AdvanceCardNo(next), 12);
    EXPECT_EQ(b.AdvanceCardNo(next), 13);

    // A save from the settings dialog never writes back the counter it loaded.
    a.HotelFlag = "13";
    a.Save();
    EXPECT_EQ(stored(), 13);
    EXPECT_EQ(a.CurrentCardNo, 13);
    EXPECT_EQ(a.AdvanceCardNo(next), 14);

    // A save that fails leaves the number used up in memory, and the next one goes on from
    // there, as for a single process; the other object then goes on from the file.
    ::chmod(path.c_str(), 0444);
    EXPECT_THROW(a.AdvanceCardNo(next), platform::IniWriteError);
    EXPECT_EQ(a.CurrentCardNo, 15);
    EXPECT_EQ(stored(), 14);
    ::chmod(path.c_str(), 0644);
    EXPECT_EQ(a.AdvanceCardNo(next), 16);
    EXPECT_EQ(b.AdvanceCardNo(next), 17);

    // A counter that is gone from the file does not send the numbers back to the start.
    WriteFile(path, "[DoorLockOptions]\r\nHotelFlag=12\r\n");
    EXPECT_EQ(b.AdvanceCardNo(next), 18);
    EXPECT_EQ(stored(), 18);
}

TEST(DoorLockOptions, SaveToAnUnwritablePlaceRaisesTheIniWriteError) {
    TempDir dir;
    TDoorLockOptions options(dir.file("missing/Option.ini"));
    EXPECT_THROW(options.Save(), platform::IniWriteError);
}

TEST(DoorLockOptions, PortNumberComesOnlyFromCom1ToCom8) {
    struct Case {
        const char* commPort;
        int32_t expected;  // after a previous port 5
    };
    const Case cases[] = {{"COM1", 1}, {"COM6", 6}, {"COM7", 7},  {"COM8", 8}, {"COM9", 5},  {"COM0", 5},
                          {"com1", 5}, {"Com2", 5}, {"COM10", 5}, {"COM", 5},  {" COM1", 5}, {"", 5}};
    for (const Case& c : cases) {
        TDoorLockOptions options("unused");
        options.CommPort = "COM5";
        ASSERT_EQ(options.GetPortNo(), 5);
        options.CommPort = c.commPort;
        EXPECT_EQ(options.GetPortNo(), c.expected) << c.commPort;
        EXPECT_EQ(options.PortNo, c.expected) << c.commPort;
    }
    TDoorLockOptions fresh("unused");
    fresh.CommPort = "com1";
    EXPECT_EQ(fresh.GetPortNo(), 0) << "a fresh start with a bad name gives port 0";
}

}  // namespace

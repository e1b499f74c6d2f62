/*
 * Checks how the options are read from Option.ini, written back to it and used to judge passwords
 * and peers. Most tests follow one path: write a file in a temporary directory, construct
 * TSysOption on its path, call Load, then compare fields or call Save and read the file again.
 * Constructing the object is not enough, as the file's values arrive with Load. Passwords may be
 * held as plain text or as an Argon2id hash, and CheckPassword must accept both. Peer lists are
 * tested apart from the file, through IsPeerAllowed.
 */
#include "shell/SysOptionUnit.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "platform/AnsiCodec.h"
#include "platform/Errors.h"
#include "shell/SharedObjects.h"
#include "tests/support/TestSupport.h"

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// Turns dotted text into an address in host byte order, the form IsPeerAllowed is given; without
// ntohl the prefix comparison would see the octets reversed on a little-endian machine.
uint32_t Ip(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return ntohl(a.s_addr);
}

}  // namespace

TEST(SysOption, MissingFileGivesDefaultsAndTheInstallationPassword) {
    TempDir dir;
    TSysOption options(dir.file("Option.ini"));
    options.Load();
    EXPECT_EQ(options.DoorlockPortNo, 8886);
    EXPECT_EQ(options.PolicePortNo, 8885);
    EXPECT_EQ(options.MemberPortNo, 8883);
    EXPECT_EQ(options.ScanPortNo, 8881);
    EXPECT_EQ(options.DelayMinutes, 0);
    EXPECT_EQ(options.DelayMinutes2, 0);
    EXPECT_FALSE(options.UseNativeDoorlockDb);
    EXPECT_FALSE(options.SaveDoorlockRecord);
    EXPECT_EQ(options.AllowedPeers, "127.0.0.1");
    EXPECT_EQ(options.MetricsPort, 0);                              // the metrics endpoint is off
    EXPECT_FALSE(testsupport::FileExists(dir.file("Option.ini")));  // Load never creates it

    // The build writes the installation's setting beside the programs, hashed.
    EXPECT_EQ(options.Password.rfind("$argon2id$", 0), 0u) << options.Password;
    // With no Option.ini, the password comes from the Install.ini beside the programs. The
    // comparison is exact in case, and an empty entry does not pass.
    EXPECT_TRUE(options.CheckPassword("zivret"));
    EXPECT_FALSE(options.CheckPassword("Zivret"));
    EXPECT_FALSE(options.CheckPassword(""));
    EXPECT_EQ(ReadFile(testsupport::BinPath("Install.ini")).find("zivret"), std::string::npos);
}

TEST(SysOption, ValueRules) {
    TempDir dir;
    // Each value tries one reading rule: 0x22B7 and $22B4 are both hexadecimal, giving 8887 and
    // 8884; abc is no number, so the default 8885 stands; -5 is taken as it is, with no range
    // check. The section names differ in case from those Save writes and must still be found.
    WriteFile(dir.file("Option.ini"),
              "[sysoption]\r\nDoorlockPortNo=0x22B7\r\nPolicePortNo=abc\r\nMemberPortNo=$22B4\r\n"
              "ScanPortNo=-5\r\nPassword=\r\nAllowedPeers= 10.0.0.0/8 , 127.0.0.1 \r\nMetricsPort= 9886 \r\n"
              "[DOORLOCKOPTION]\r\nDelayMinutes = 15 \r\nDelayMinutes2=\r\n"
              "UseNativeDoorlockDb=yes\r\nSaveDoorlockRecord=2\r\n");
    TSysOption options(dir.file("Option.ini"));
    options.Load();
    EXPECT_EQ(options.DoorlockPortNo, 8887);
    EXPECT_EQ(options.PolicePortNo, 8885);
    EXPECT_EQ(options.MemberPortNo, 8884);
    EXPECT_EQ(options.ScanPortNo, -5);
    EXPECT_EQ(options.DelayMinutes, 15);
    // An empty number falls back to the default 0. The switches are read as numbers too: "yes" is
    // none and stays false, while 2 is not zero and so counts as true.
    EXPECT_EQ(options.DelayMinutes2, 0);
    EXPECT_FALSE(options.UseNativeDoorlockDb);
    EXPECT_TRUE(options.SaveDoorlockRecord);
    // Blanks around the whole value are trimmed, but those around the inner comma stay;
    // IsPeerAllowed has to cope with them.
    EXPECT_EQ(options.AllowedPeers, "10.0.0.0/8 , 127.0.0.1");
    EXPECT_EQ(options.MetricsPort, 9886);
    // An empty Password value is an empty password, not the initial one.
    EXPECT_EQ(options.Password, "");
    EXPECT_TRUE(options.CheckPassword(""));
    EXPECT_FALSE(options.CheckPassword("zivret"));
}

// The windowless server holds bounds of its own unless the file sets them; the desk keeps none.
TEST(SysOption, ListenerBoundsByProgram) {
    // An explicit 0 must override the server's 30, 256 and 32, whereas unreadable text such as abc
    // leaves the default in force. A negative per-peer bound, -3, ends as 0. Cases that leave out
    // perPeer expect 0 through its member initializer.
    const struct {
        const char* file;
        TSysOption::Program program;
        int32_t readTimeout;
        int32_t maxConnections;
        int32_t perPeer = 0;
    } cases[] = {
        {"", TSysOption::Program::Desk, 0, 0},
        {"", TSysOption::Program::Server, 30, 256, 32},
        {"ReadTimeoutSeconds=0\r\nMaxConnections=0\r\nMaxConnectionsPerPeer=0\r\n",
         TSysOption::Program::Server, 0, 0},
        {"ReadTimeoutSeconds=5\r\nMaxConnections=40\r\nMaxConnectionsPerPeer=-3\r\n",
         TSysOption::Program::Server, 5, 40},
        {"ReadTimeoutSeconds=5\r\nMaxConnectionsPerPeer=4\r\n", TSysOption::Program::Desk, 5, 0, 4},
        {"MaxConnections=abc\r\n", TSysOption::Program::Server, 30, 256, 32},
    };
    for (const auto& c : cases) {
        TempDir dir;
        WriteFile(dir.file("Option.ini"), std::string("[SysOption]\r\n") + c.file);
        TSysOption options(dir.file("Option.ini"), c.program);
        options.Load();
        EXPECT_EQ(options.ReadTimeoutSeconds, c.readTimeout) << c.file;
        EXPECT_EQ(options.MaxConnections, c.maxConnections) << c.file;
        EXPECT_EQ(options.MaxConnectionsPerPeer, c.perPeer) << c.file;
    }
}

TEST(SysOption, SaveWritesItsKeysInPlaceAndKeepsTheRestOfAHandEditedFile) {
    TempDir dir;
    const std::string path = dir.file("Option.ini");
    // The file is kept in the ANSI code page, so the Chinese text is converted before writing;
    // comparing UTF-8 bytes with what Save leaves would fail. The odd spacing, the lower-case key,
    // the commented-out Password and the foreign sections are there to be preserved.
    const std::string before = platform::Utf8ToAnsi(
        "; 澄岚 门锁接口设置\r\n"
        "[DoorLockOptions]\r\n"
        "PortName = COM1\r\n"
        "HotelName=和平饭店\r\n"
        "\r\n"
        "[SYSOPTION]\r\n"
        "policeportno = 9000\r\n"
        "DoorlockPortNo=8886\r\n"
        ";Password=old\r\n"
        "Password=secret\r\n"
        "\r\n"
        "[Custom]\r\n"
        "Keep=  这一行不动  \r\n");
    WriteFile(path, before);

    TSysOption options(path);
    options.Load();
    EXPECT_EQ(options.PolicePortNo, 9000);
    EXPECT_TRUE(options.CheckPassword("secret"));  // legacy plain value from an earlier install
    EXPECT_FALSE(options.CheckPassword("Secret"));
    options.Save();

    const std::string after = ReadFile(path);
    TSysOption reloaded(path);
    reloaded.Load();
    // The hash is salted and can't be known beforehand, so it is read back from the saved file and
    // spliced into the expected text below.
    const std::string hash = reloaded.Password;
    ASSERT_EQ(hash.rfind("$argon2id$", 0), 0u) << hash;  // replaced by the hashed form on save
    EXPECT_TRUE(reloaded.CheckPassword("secret"));
    // A successful Save also replaces the plain password in memory, so the object and the file
    // hold the same hash.
    EXPECT_EQ(options.Password, hash);

    // A known key keeps its line and everything up to the equals sign, hence "policeportno =9000"
    // with the blank after the sign gone. Missing keys are added at the end of their section,
    // before the blank line, and a missing section goes to the end of the file. The listener
    // bounds and the metrics port are not added.
    EXPECT_EQ(after, platform::Utf8ToAnsi("; 澄岚 门锁接口设置\r\n"
                                          "[DoorLockOptions]\r\n"
                                          "PortName = COM1\r\n"
                                          "HotelName=和平饭店\r\n"
                                          "\r\n"
                                          "[SYSOPTION]\r\n"
                                          "policeportno =9000\r\n"
                                          "DoorlockPortNo=8886\r\n"
                                          ";Password=old\r\n"
                                          "Password=" +
                                          hash +
                                          "\r\n"
                                          "MemberPortNo=8883\r\n"
                                          "ScanPortNo=8881\r\n"
                                          "AllowedPeers=127.0.0.1\r\n"
                                          "\r\n"
                                          "[Custom]\r\n"
                                          "Keep=  这一行不动  \r\n"
                                          "\r\n"
                                          "[DoorlockOption]\r\n"
                                          "DelayMinutes=0\r\n"
                                          "DelayMinutes2=0\r\n"
                                          "UseNativeDoorlockDb=0\r\n"
                                          "SaveDoorlockRecord=0\r\n"));
}

TEST(SysOption, SaveLeavesTheMetricsPortAsTheFileHasIt) {
    TempDir dir;
    const std::string path = dir.file("Option.ini");
    WriteFile(path, "[SysOption]\r\nMetricsPort = 9886\r\n");
    TSysOption options(path);
    options.Load();
    EXPECT_EQ(options.MetricsPort, 9886);
    // The value in memory now differs from the file's, so if Save wrote this key at all, the line
    // would change to 1 or lose its spacing.
    options.MetricsPort = 1;
    options.Save();
    EXPECT_NE(ReadFile(path).find("MetricsPort = 9886\r\n"), std::string::npos) << ReadFile(path);
}

TEST(SysOption, PasswordHashRoundTrip) {
    TempDir dir;
    TSysOption options(dir.file("Option.ini"));
    options.Load();
    options.SetPassword("新密码 1");
    const std::string first = options.Password;
    EXPECT_EQ(first.rfind("$argon2id$", 0), 0u);
    EXPECT_EQ(first.find("新密码"), std::string::npos);
    EXPECT_TRUE(options.CheckPassword("新密码 1"));
    EXPECT_FALSE(options.CheckPassword("新密码 2"));
    EXPECT_FALSE(options.CheckPassword("zivret"));
    options.SetPassword("新密码 1");
    EXPECT_NE(options.Password, first);  // a fresh salt every time

    // Option.ini does not exist yet, so this Save creates it; the reload proves that the hash
    // survives the trip through the file.
    options.Save();
    TSysOption reloaded(dir.file("Option.ini"));
    reloaded.Load();
    EXPECT_TRUE(reloaded.CheckPassword("新密码 1"));
}

TEST(SysOption, SaveThatCannotWriteFailsWithThePath) {
    TempDir dir;
    // A regular file stands where the path needs a directory, so opening fails whatever rights the
    // test runs with, even as root.
    WriteFile(dir.file("plain"), "x");
    const std::string path = dir.file("plain/Option.ini");
    TSysOption options(path);
    options.Load();
    options.Password = "legacy";
    options.PolicePortNo = 9001;
    try {
        options.Save();
        FAIL() << "Save reported no error";
    } catch (const platform::IniWriteError& e) {
        EXPECT_EQ(std::string(e.what()), "Unable to write to " + path);
    }
    // The password is still plain text here: the hash may replace it in memory only once the file
    // has been written, or memory and file would disagree after a failure.
    EXPECT_EQ(options.Password, "legacy");  // the caller's values stay in memory
    EXPECT_EQ(options.PolicePortNo, 9001);
    EXPECT_TRUE(options.CheckPassword("legacy"));
}

TEST(SysOption, InstallSettingToolWritesAHashedInitialPassword) {
    TempDir dir;
    auto result = testsupport::RunCommand(
        {testsupport::BinPath("vorpade-passwd"), "--write-install", dir.file("Install.ini"), "开门 pw"});
    ASSERT_EQ(result.exitStatus, 0) << result.output;
    const std::string file = ReadFile(dir.file("Install.ini"));
    EXPECT_EQ(file.rfind("[Install]\r\nInitialPassword=$argon2id$", 0), 0u) << file;

    TSysOption options(dir.file("Option.ini"));
    // The setting is read from the directory's Install.ini and assigned directly, without Load, so
    // the check depends on the tool's hash alone.
    options.Password = InitialPasswordSetting(dir.path());
    EXPECT_TRUE(options.CheckPassword("开门 pw"));
    EXPECT_FALSE(options.CheckPassword("开门"));

    TempDir empty;
    // A directory without Install.ini yields an empty setting rather than an error.
    EXPECT_EQ(InitialPasswordSetting(empty.path()), "");
    EXPECT_EQ(testsupport::RunCommand({testsupport::BinPath("vorpade-passwd"), "--write-install"}).exitStatus,
              2);
}

TEST(SysOption, AllowedPeers) {
    struct Case {
        const char* list;
        const char* peer;
        bool allowed;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.2", false},
        {" 10.1.2.3 , 192.168.1.0/24 ", "192.168.1.77", true},
        {" 10.1.2.3 , 192.168.1.0/24 ", "192.168.2.1", false},
        {"10.1.2.3,192.168.1.0/24", "10.1.2.3", true},
        {"0.0.0.0/0", "8.8.8.8", true},
        {"192.168.1.5/32", "192.168.1.5", true},
        {"bogus, 10.0.0.0/33, 10.0.0.0/x, 10.0.0/8, ,127.0.0.1", "10.0.0.1", false},
        {"bogus, 10.0.0.0/33, 10.0.0.0/x, 10.0.0/8, ,127.0.0.1", "127.0.0.1", true},
        {"", "127.0.0.1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsPeerAllowed(c.list, Ip(c.peer)), c.allowed) << c.list << " / " << c.peer;
}

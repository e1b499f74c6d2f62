#include "platform/IniFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "platform/AnsiCodec.h"
#include "platform/Errors.h"
#include "tests/support/TestSupport.h"

using platform::IniFile;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// A file as a person edits it: comments, odd case, blanks around keys and values,
// duplicate section and key, CP936 text, a key before any section.
std::string HandEdited(const std::string& eol) {
    return platform::Utf8ToAnsi("orphan=1" + eol + "; 门锁接口的设置" + eol + "[ sysoption ]" + eol +
                                "  DOORLOCKPORTNO = 9000  " + eol + ";DoorlockPortNo=1" + eol +
                                "doorlockportno=7000" + eol + "Note = 前台 电脑" + eol + "Empty=" + eol + eol +
                                "[Other]" + eol + "X=y" + eol + "[SysOption]" + eol + "PolicePortNo=1" + eol);
}

}  // namespace

TEST(IniFile, ReadsHandEditedFileLikeWindowsProfiles) {
    TempDir dir;
    WriteFile(dir.file("Option.ini"), HandEdited("\r\n"));
    IniFile ini(dir.file("Option.ini"));
    EXPECT_EQ(ini.ReadString("SysOption", "DoorlockPortNo", "-"), "9000");  // first match, trimmed
    EXPECT_EQ(ini.ReadInteger("SYSOPTION", "doorlockportno", 0), 9000);
    EXPECT_EQ(ini.ReadString("SysOption", "Note", "-"), "前台 电脑");
    EXPECT_EQ(ini.ReadString("SysOption", "Empty", "-"), "");  // present but empty is not the default
    EXPECT_EQ(ini.ReadString("SysOption", "Missing", "-"), "-");
    EXPECT_EQ(ini.ReadString("SysOption", "orphan", "-"), "-");
    // Only the first section of a name counts.
    EXPECT_EQ(ini.ReadString("SysOption", "PolicePortNo", "-"), "-");
    EXPECT_EQ(ini.ReadString("Other", "x", "-"), "y");

    IniFile missing(dir.file("none.ini"));
    EXPECT_EQ(missing.ReadString("A", "B", "fallback"), "fallback");
    EXPECT_EQ(missing.ReadInteger("A", "B", 42), 42);
    EXPECT_FALSE(testsupport::FileExists(dir.file("none.ini")));
}

TEST(IniFile, IntegerAndBooleanForms) {
    TempDir dir;
    WriteFile(dir.file("a.ini"),
              "[S]\nhex1=$22B6\nhex2=0x22B6\nhex3=0X22b6\nneg=-5\nplus=+7\nword=abc\nmixed=12abc\nempty=\n"
              "big=2147483648\nmin=-2147483648\ntwo=2\nzero=0\nyes=yes\n");
    IniFile ini(dir.file("a.ini"));
    struct Case {
        const char* key;
        int32_t expected;
    } cases[] = {{"hex1", 8886}, {"hex2", 8886}, {"hex3", 8886}, {"neg", -5},     {"plus", 7},
                 {"word", 99},   {"mixed", 99},  {"empty", 99},  {"big", 99},     {"min", INT32_MIN},
                 {"absent", 99}};
    for (const auto& c : cases) EXPECT_EQ(ini.ReadInteger("S", c.key, 99), c.expected) << c.key;

    EXPECT_TRUE(ini.ReadBool("S", "two", false));
    EXPECT_FALSE(ini.ReadBool("S", "zero", true));
    EXPECT_FALSE(ini.ReadBool("S", "yes", false));  // not an integer: the default
    EXPECT_TRUE(ini.ReadBool("S", "yes", true));
    EXPECT_TRUE(ini.ReadBool("S", "absent", true));
}

TEST(IniFile, WriteChangesOnlyItsOwnKeysAndKeepsEveryOtherByte) {
    for (const std::string eol : {"\r\n", "\n"}) {
        SCOPED_TRACE(eol == "\n" ? "LF" : "CR LF");
        TempDir dir;
        const std::string path = dir.file("Option.ini");
        WriteFile(path, HandEdited(eol));
        ::chmod(path.c_str(), 0640);

        IniFile ini(path);
        ini.WriteValues({{"SysOption", "DoorlockPortNo", "8886"},
                         {"SysOption", "Password", "新"},
                         {"Other", "X", "z"},
                         {"DoorlockOption", "DelayMinutes", "5"}});

        const std::string expected = platform::Utf8ToAnsi(
            "orphan=1" + eol + "; 门锁接口的设置" + eol + "[ sysoption ]" + eol + "  DOORLOCKPORTNO =8886" + eol +
            ";DoorlockPortNo=1" + eol + "doorlockportno=7000" + eol + "Note = 前台 电脑" + eol + "Empty=" + eol +
            "Password=新" + eol + eol + "[Other]" + eol + "X=z" + eol + "[SysOption]" + eol + "PolicePortNo=1" +
            eol + eol + "[DoorlockOption]" + eol + "DelayMinutes=5" + eol);
        EXPECT_EQ(ReadFile(path), expected);
        EXPECT_EQ(ini.ReadString("SysOption", "Password", ""), "新");

        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_FALSE(testsupport::FileExists(IniFile::TempPathFor(path)));
    }
}

TEST(IniFile, NewFileAndFileWithoutFinalLineEnd) {
    TempDir dir;
    IniFile fresh(dir.file("new.ini"));
    fresh.WriteInteger("SysOption", "DoorlockPortNo", 8886);
    fresh.WriteBool("SysOption", "Flag", true);
    EXPECT_EQ(ReadFile(dir.file("new.ini")), "[SysOption]\r\nDoorlockPortNo=8886\r\nFlag=1\r\n");

    WriteFile(dir.file("tail.ini"), "[A]\nk=1");
    IniFile tail(dir.file("tail.ini"));
    tail.WriteString("A", "j", "2");
    tail.WriteString("B", "k", "3");
    EXPECT_EQ(ReadFile(dir.file("tail.ini")), "[A]\nk=1\nj=2\n\n[B]\nk=3\n");
}

TEST(IniFile, WriteThatCannotHappenFailsAndLeavesTheFile) {
    TempDir dir;
    // A parent that is a regular file: nothing can be created below it.
    WriteFile(dir.file("plain"), "x");
    IniFile underFile(dir.file("plain/Option.ini"));
    try {
        underFile.WriteString("S", "K", "V");
        FAIL() << "no error";
    } catch (const platform::IniWriteError& e) {
        EXPECT_STREQ(e.what(), ("Unable to write to " + dir.file("plain/Option.ini")).c_str());
    }

    // A directory where the temporary file must go: the original stays as it was.
    const std::string path = dir.file("Option.ini");
    WriteFile(path, "[S]\r\nK=old\r\n");
    std::filesystem::create_directory(IniFile::TempPathFor(path));
    EXPECT_THROW(IniFile(path).WriteString("S", "K", "new"), platform::IniWriteError);
    EXPECT_EQ(ReadFile(path), "[S]\r\nK=old\r\n");
    std::filesystem::remove(IniFile::TempPathFor(path));

    // A read-only file is not replaced, even for a user the system would let write.
    ::chmod(path.c_str(), 0444);
    EXPECT_THROW(IniFile(path).WriteString("S", "K", "new"), platform::IniWriteError);
    EXPECT_EQ(ReadFile(path), "[S]\r\nK=old\r\n");
}

TEST(IniFile, ConcurrentWritersToOnePathLoseNothing) {
    TempDir dir;
    const std::string path = dir.file("Option.ini");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Each writer goes through its own IniFile object, as the two option objects do.
            for (int i = 0; i < 25; ++i)
                IniFile(path).WriteInteger("S" + std::to_string(t), "K" + std::to_string(i), i);
        });
    }
    for (auto& th : threads) th.join();
    IniFile ini(path);
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 25; ++i)
            EXPECT_EQ(ini.ReadInteger("S" + std::to_string(t), "K" + std::to_string(i), -1), i);
}

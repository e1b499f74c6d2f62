#include "platform/IniFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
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
    return platform::Utf8ToAnsi(
        "orphan=1" + eol + "; 门锁接口的设置" + eol + "[ sysoption ]" + eol + "  DOORLOCKPORTNO = 9000  " +
        eol + ";DoorlockPortNo=1" + eol + "doorlockportno=7000" + eol + "Note = 前台 电脑" + eol +
        "Empty=" + eol + eol + "[Other]" + eol + "X=y" + eol + "[SysOption]" + eol + "PolicePortNo=1" + eol);
}

// The names in a directory.
std::set<std::string> Names(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename());
    return names;
}

const char kBom[] = "\xEF\xBB\xBF";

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
    } cases[] = {{"hex1", 8886}, {"hex2", 8886},     {"hex3", 8886}, {"neg", -5},
                 {"plus", 7},    {"word", 99},       {"mixed", 99},  {"empty", 99},
                 {"big", 99},    {"min", INT32_MIN}, {"absent", 99}};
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
            "orphan=1" + eol + "; 门锁接口的设置" + eol + "[ sysoption ]" + eol + "  DOORLOCKPORTNO =8886" +
            eol + ";DoorlockPortNo=1" + eol + "doorlockportno=7000" + eol + "Note = 前台 电脑" + eol +
            "Empty=" + eol + "Password=新" + eol + eol + "[Other]" + eol + "X=z" + eol + "[SysOption]" + eol +
            "PolicePortNo=1" + eol + eol + "[DoorlockOption]" + eol + "DelayMinutes=5" + eol);
        EXPECT_EQ(ReadFile(path), expected);
        EXPECT_EQ(ini.ReadString("SysOption", "Password", ""), "新");

        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"Option.ini", "Option.ini.lock"}))
            << "the temporary file is gone";
    }
}

TEST(IniFile, QuotedValuesAndByteOrderMarkReadLikeWindowsProfiles) {
    struct Case {
        const char* line;  // in section [S], key K
        const char* value;
    } cases[] = {
        {"K=\"12\"", "12"},
        {"K='12'", "12"},
        {"K = \" 12 \" ", " 12 "},  // trimmed outside the quotes only
        {"K=\"\"", ""},
        {"K=\"", "\""},
        {"K=\"12'", "\"12'"},
        {"K='a\"b'", "a\"b"},
        {"K=\"\"12\"\"", "\"12\""},  // one pair only
        {"K=a\"b\"", "a\"b\""},
    };
    TempDir dir;
    for (const auto& c : cases) {
        WriteFile(dir.file("q.ini"), std::string("[S]\r\n") + c.line + "\r\n");
        EXPECT_EQ(IniFile(dir.file("q.ini")).ReadString("S", "K", "-"), c.value) << c.line;
    }
    WriteFile(dir.file("q.ini"), "[S]\r\nPort=\"8890\"\r\nFlag='0'\r\n");
    EXPECT_EQ(IniFile(dir.file("q.ini")).ReadInteger("S", "Port", 8886), 8890);
    EXPECT_FALSE(IniFile(dir.file("q.ini")).ReadBool("S", "Flag", true));

    // A byte-order mark before the first section, as some editors save the file.
    WriteFile(dir.file("bom.ini"), std::string(kBom) + "[SysOption]\r\nDoorlockPortNo=8890\r\n");
    EXPECT_EQ(IniFile(dir.file("bom.ini")).ReadInteger("SysOption", "DoorlockPortNo", 8886), 8890);
}

TEST(IniFile, WriteKeepsTheByteOrderMarkAndTheLineUpToItsValue) {
    TempDir dir;
    const std::string path = dir.file("Option.ini");
    WriteFile(path,
              std::string(kBom) + "[DoorLockOptions]\r\n  HotelFlag = \"12\"\r\nCurrentCardNo='5000'\r\n");
    IniFile ini(path);
    ini.WriteValues({{"DoorLockOptions", "CurrentCardNo", "5001"}, {"DoorLockOptions", "CommPort", "COM1"}});
    EXPECT_EQ(ReadFile(path),
              std::string(kBom) +
                  "[DoorLockOptions]\r\n  HotelFlag = \"12\"\r\nCurrentCardNo=5001\r\nCommPort=COM1\r\n");
    EXPECT_EQ(ini.ReadString("DoorLockOptions", "HotelFlag", ""), "12");

    // A new file gets no mark.
    IniFile(dir.file("new.ini")).WriteString("S", "K", "1");
    EXPECT_EQ(ReadFile(dir.file("new.ini")), "[S]\r\nK=1\r\n");
}

TEST(IniFile, WriteThroughALinkWritesItsTargetAndKeepsLinkModeAndOwner) {
    TempDir dir;
    namespace fs = std::filesystem;
    fs::create_directory(dir.file("shared"));
    const std::string target = dir.file("shared/desk.ini");
    WriteFile(target, "[S]\nK=old\n");
    ::chmod(target.c_str(), 0640);
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(target.c_str(), 4321, 4322), 0);
    }
    // A chain: Option.ini -> link.ini -> shared/desk.ini, relative targets.
    fs::create_symlink("shared/desk.ini", dir.file("link.ini"));
    fs::create_symlink("link.ini", dir.file("Option.ini"));

    IniFile ini(dir.file("Option.ini"));
    ini.WriteString("S", "K", "new");
    ini.WriteString("S", "J", "2");
    EXPECT_TRUE(fs::is_symlink(dir.file("Option.ini")));
    EXPECT_EQ(fs::read_symlink(dir.file("Option.ini")), "link.ini");
    EXPECT_EQ(fs::read_symlink(dir.file("link.ini")), "shared/desk.ini");
    EXPECT_EQ(ReadFile(target), "[S]\nK=new\nJ=2\n");
    struct stat st {};
    ASSERT_EQ(::lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(st.st_uid, 4321u);
        EXPECT_EQ(st.st_gid, 4322u);
    }
    EXPECT_EQ(Names(dir.file("shared")), (std::set<std::string>{"desk.ini", "desk.ini.lock"}));
    EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"Option.ini", "link.ini", "shared"}));
    EXPECT_EQ(IniFile::LockPathFor(dir.file("Option.ini")), dir.file("shared/desk.ini.lock"));

    // A link whose file does not exist yet: the file is made where the link points.
    fs::create_symlink("shared/later.ini", dir.file("later.ini"));
    IniFile(dir.file("later.ini")).WriteString("S", "K", "1");
    EXPECT_TRUE(fs::is_symlink(dir.file("later.ini")));
    EXPECT_EQ(ReadFile(dir.file("shared/later.ini")), "[S]\r\nK=1\r\n");
}

TEST(IniFile, PlantedLinksBesideTheFileAreNeverFollowed) {
    TempDir dir;
    namespace fs = std::filesystem;
    const std::string path = dir.file("Option.ini");
    const std::string victim = dir.file("victim");
    WriteFile(path, "[S]\r\nK=old\r\n");
    WriteFile(victim, "keep");
    ::chmod(victim.c_str(), 0600);
    // Where a temporary file used to go, and where one might be guessed to go.
    for (const char* name : {"Option.ini.tmp", "Option.ini.tmp-0", ".Option.ini.tmp"})
        fs::create_symlink(victim, dir.file(name));

    IniFile(path).WriteString("S", "K", "new");
    EXPECT_EQ(ReadFile(path), "[S]\r\nK=new\r\n");
    EXPECT_EQ(ReadFile(victim), "keep");
    struct stat st {};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(fs::read_symlink(dir.file("Option.ini.tmp")), victim);

    // A link in place of the lock file: the write is refused, nothing is followed.
    WriteFile(dir.file("other.ini"), "[S]\r\nK=old\r\n");
    fs::create_symlink(victim, dir.file("other.ini.lock"));
    EXPECT_THROW(IniFile(dir.file("other.ini")).WriteString("S", "K", "new"), platform::IniWriteError);
    EXPECT_EQ(ReadFile(dir.file("other.ini")), "[S]\r\nK=old\r\n");
    EXPECT_EQ(ReadFile(victim), "keep");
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

    // The temporary file cannot take the content (a file size limit stops root as well):
    // the original stays as it was and no temporary file is left.
    const std::string path = dir.file("Option.ini");
    WriteFile(path, "[S]\r\nK=old\r\n");
    {
        struct sigaction ignore {
        }, before{};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGXFSZ, &ignore, &before);
        rlimit limit{}, saved{};
        ::getrlimit(RLIMIT_FSIZE, &saved);
        limit = saved;
        limit.rlim_cur = 8;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
        EXPECT_THROW(IniFile(path).WriteString("S", "K", "new"), platform::IniWriteError);
        ::setrlimit(RLIMIT_FSIZE, &saved);
        ::sigaction(SIGXFSZ, &before, nullptr);
    }
    EXPECT_EQ(ReadFile(path), "[S]\r\nK=old\r\n");
    EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"Option.ini", "Option.ini.lock", "plain"}));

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

// Processes that share the file: each read-change-write under the lock sees every other's.
TEST(IniFile, LockHoldsTheFileAgainstOtherProcesses) {
    TempDir dir;
    const std::string path = dir.file("Option.ini");
    IniFile(path).WriteInteger("S", "Counter", 0);
    constexpr int kProcesses = 4, kRounds = 40;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int status = 0;
            try {
                IniFile ini(path);
                for (int i = 0; i < kRounds; ++i) {
                    IniFile::Lock lock(ini);
                    const int32_t value = ini.ReadInteger("S", "Counter", -1000);
                    ini.WriteInteger("S", "Counter", value + 1);  // takes the held lock again
                }
            } catch (...) {
                status = 1;
            }
            ::_exit(status);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(IniFile(path).ReadInteger("S", "Counter", -1), kProcesses * kRounds);
}

// A lock another process holds (flock locks belong to an open file, so a second open here
// stands for it) makes a writer wait only so long, and a cancel ends the wait at once.
TEST(IniFile, AWriterWaitsForAHeldLockOnlySoLongOrUntilCancelled) {
    TempDir dir;
    const std::string path = dir.file("Option.ini");
    IniFile ini(path);
    ini.WriteInteger("S", "K", 1);
    const int held = ::open(IniFile::LockPathFor(path).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    EXPECT_THROW(
        ini.WriteValues({{"S", "K", "2"}}, IniFile::Durability::Full, {std::chrono::milliseconds(200)}),
        platform::IniWriteError);
    std::atomic<bool> stop{false};
    std::thread stopper([&stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop = true;
    });
    // Without the cancel this would wait for an hour.
    EXPECT_THROW(IniFile::Lock(ini, {std::chrono::hours(1), &stop}), platform::IniWriteError);
    stopper.join();
    EXPECT_EQ(ini.ReadInteger("S", "K", -1), 1);

    ::close(held);
    ini.WriteInteger("S", "K", 3);
    EXPECT_EQ(ini.ReadInteger("S", "K", -1), 3);
}

// A FIFO in the file's place would block an open for reading until a writer comes.
TEST(IniFile, SomethingOtherThanARegularFileIsNeitherReadNorWritten) {
    TempDir dir;
    const std::string fifo = dir.file("Option.ini");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    IniFile ini(fifo);
    EXPECT_TRUE(IniFile::IsRefused(fifo));
    EXPECT_EQ(ini.ReadString("S", "K", "none"), "none");
    EXPECT_TRUE(ini.ReadSection("S").empty());
    EXPECT_THROW(ini.WriteString("S", "K", "v"), platform::IniWriteError);
    struct stat st {};
    ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO was replaced";

    EXPECT_FALSE(IniFile::IsRefused(dir.file("missing.ini")));
    WriteFile(dir.file("real.ini"), "[S]\r\nK=1\r\n");
    EXPECT_FALSE(IniFile::IsRefused(dir.file("real.ini")));
}

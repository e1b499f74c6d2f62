// The command line of both programs: usage, version and errors end the program before any
// window or file exists.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace {

using namespace std::chrono_literals;

// Runs the built programs as child processes, each case in a temporary home of its own, and judges
// them from outside by exit status, output text and the files left behind. Both tests walk a table
// of cases. The first varies the arguments and expects 0 for an answered question and 2 for a bad
// command line; the second writes an Option.ini first and expects --check-config to end with 0 or,
// for a faulty setting, 1.
struct Case {
    std::string program;
    std::vector<std::string> args;
    int exitStatus;
    std::vector<std::string> expected;  // texts the output holds
};

// Counts newline characters, so an unfinished last line does not count: "a\nb" gives 1 and "a"
// gives 0. A check for 1 therefore also requires the message to end its line.
std::size_t Lines(const std::string& text) {
    std::size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

TEST(CommandLine, AnswersAndEndsWithoutAWindowOrAFile) {
    // An unknown option wins over --help even when it comes later (status 2), while --service
    // before --help still gives the usage text. VORPADE_VERSION must be a string literal, as it is
    // joined to its neighbours at compile time.
    const std::vector<Case> cases = {
        {"vorpade",
         {"--help"},
         0,
         {"用法: vorpade [选项]", "--kind <类型>", "--service", "--data <目录>", "--version"}},
        {"vorpade", {"-h"}, 0, {"用法: vorpade"}},
        {"vorpade", {"--version"}, 0, {"vorpade " VORPADE_VERSION "\n"}},
        {"vorpade", {"--service", "--help"}, 0, {"用法: vorpade"}},
        {"vorpade", {"--bogus"}, 2, {"vorpade: 未知选项: --bogus"}},
        {"vorpade", {"--help", "--bogus"}, 2, {"未知选项: --bogus"}},
        {"vorpade", {"--kind", "hotel"}, 2, {"未知的接口类型: hotel"}},
        {"vorpade", {"--kind"}, 2, {"选项 --kind 缺少值"}},
        {"vorpade", {"--service=1"}, 2, {"选项 --service 不带值"}},
        {"vorpade", {"stray"}, 2, {"多余的参数: stray"}},
        {"encdemo", {"--help"}, 0, {"用法: encdemo [选项]", "--version"}},
        {"encdemo", {"--version"}, 0, {"encdemo " VORPADE_VERSION "\n"}},
        {"encdemo", {"-x"}, 2, {"encdemo: 未知选项: -x"}},
    };
    for (const Case& c : cases) {
        // A new directory for each case, so that a file left by one run cannot fail the emptiness
        // check of the next.
        testsupport::TempDir home;
        std::vector<std::string> argv{testsupport::BinPath(c.program)};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // A platform plugin that does not exist: creating the application object would abort.
        const auto result = testsupport::RunCommand(argv,
                                                    {{"VORPADE_HOME", home.path()},
                                                     {"CARDENC_SIM_DIR", home.file("encoder")},
                                                     {"QT_QPA_PLATFORM", "none"}},
                                                    20s);
        // Only the first argument is named: a failure of "--help --bogus" is reported as "vorpade
        // --help".
        const std::string what = c.program + " " + (c.args.empty() ? "" : c.args.front());
        EXPECT_EQ(result.exitStatus, c.exitStatus) << what << "\n" << result.output;
        // Each text is searched from the start of the output, so their order is not checked.
        for (const auto& text : c.expected)
            EXPECT_NE(result.output.find(text), std::string::npos) << what << "\n" << result.output;
        // Errors must fit on one line; the usage text is exempt.
        if (c.exitStatus == 2) {
            EXPECT_EQ(Lines(result.output), 1u) << what << "\n" << result.output;
        }
        EXPECT_TRUE(std::filesystem::is_empty(home.path())) << what;  // no log, no database
    }
}

// --check-config of both programs: the settings checked, nothing started (no window, no log, no
// database file), the exit status telling whether there was a problem.
TEST(CommandLine, CheckConfigAnswersWithItsExitStatus) {
    struct CheckCase {
        std::string program;
        std::string optionIni;
        int exitStatus;
        std::string expected;
    };
    // The misspelt MaxConection is the point of its case, and it stands on the third line of the
    // ini text, hence "Option.ini:3:".
    const std::vector<CheckCase> cases = {
        {"vorpaded", "[SysOption]\r\nDoorlockPortNo=8886\r\n", 0, "vorpaded: 设置检查未发现问题"},
        {"vorpade", "[SysOption]\r\nDoorlockPortNo=8886\r\n", 0, "vorpade: 设置检查未发现问题"},
        {"vorpaded", "[SysOption]\r\nDoorlockPortNo=8886\r\nMaxConection=5\r\n", 1,
         "Option.ini:3: [SysOption] 中未知的键 MaxConection，最接近的是 MaxConnections\n"},
        {"vorpade", "[DoorLockOptions]\r\nCommPort=COM12\r\n", 1,
         "读卡器端口 'COM12' 不在 COM1 到 COM8 之间"},
    };
    for (const CheckCase& c : cases) {
        testsupport::TempDir home;
        testsupport::WriteFile(home.file("Option.ini"), c.optionIni);
        const auto result = testsupport::RunCommand({testsupport::BinPath(c.program), "--check-config"},
                                                    {{"VORPADE_HOME", home.path()},
                                                     {"CARDENC_SIM_DIR", home.file("encoder")},
                                                     {"QT_QPA_PLATFORM", "none"}},
                                                    20s);
        EXPECT_EQ(result.exitStatus, c.exitStatus) << c.program << "\n" << result.output;
        EXPECT_NE(result.output.find(c.expected), std::string::npos) << c.program << "\n" << result.output;
        // Holds for problems too, so a case can contain only one reported problem.
        EXPECT_EQ(Lines(result.output), 1u) << result.output;
        std::vector<std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator(home.path()))
            files.push_back(entry.path().filename().string());
        // Directory order is unspecified; comparing unsorted works because a single name is
        // expected.
        EXPECT_EQ(files, std::vector<std::string>{"Option.ini"}) << c.program;
    }
}

}  // namespace

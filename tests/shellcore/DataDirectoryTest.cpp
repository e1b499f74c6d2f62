// Where the data and the installation's setting file are found.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/DataDirectory.h"
#include "tests/support/TestSupport.h"

namespace {

TEST(DataDirectory, FirstGivenSourceWinsInItsOrder) {
    struct Case {
        std::string option, vorpadeHome, stateDirectory, expected;
    };
    // The first non-empty source wins: option, then home variable, then state directory, then the
    // program's folder. The result ends in exactly one slash, whether or not the source had one. A
    // leading "~" in the option becomes the user's home, here /home/desk.
    const std::vector<Case> cases = {
        {"/srv/desk", "/home/v", "/var/lib/vorpade", "/srv/desk/"},
        {"", "/home/v/", "/var/lib/vorpade", "/home/v/"},
        {"", "", "/var/lib/vorpade", "/var/lib/vorpade/"},
        {"", "", "/var/lib/vorpade:/var/lib/other", "/var/lib/vorpade/"},  // systemd lists one per entry
        {"", "", "", "/usr/bin/"},
        {"~/.local/share/vorpade", "/home/v", "", "/home/desk/.local/share/vorpade/"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ResolveDataDirectory(c.option, c.vorpadeHome, c.stateDirectory, "/home/desk", "/usr/bin/"),
                  c.expected)
            << c.option << "|" << c.vorpadeHome << "|" << c.stateDirectory;
    }
}

TEST(DataDirectory, InstallSettingBesideTheProgramElseSystemWide) {
    testsupport::TempDir program;
    // This has to run before the file is written below: with no Install.ini beside the program,
    // the system-wide path is returned.
    EXPECT_EQ(InstallSettingFile(program.path(), "/etc/vorpade/"), "/etc/vorpade/Install.ini");
    testsupport::WriteFile(program.file("Install.ini"), "[Install]\r\n");
    // Same arguments as before; only the new file changes the answer, so its existence is looked
    // up on each call.
    EXPECT_EQ(InstallSettingFile(program.path(), "/etc/vorpade/"), program.file("Install.ini"));
}

}  // namespace

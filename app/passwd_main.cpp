// vorpade-passwd --write-install FILE PASSWORD
// Writes the installation's setting file with the initial administrator password in its
// hashed form, so the password itself is stored nowhere beside the program.
#include <cstdio>
#include <exception>
#include <string>

#include "platform/IniFile.h"
#include "shell/SysOptionUnit.h"

int main(int argc, char** argv) {
    if (argc != 4 || std::string(argv[1]) != "--write-install") {
        std::fprintf(stderr, "usage: %s --write-install FILE PASSWORD\n",
                     argc > 0 ? argv[0] : "vorpade-passwd");
        return 2;
    }
    try {
        platform::IniFile(argv[2]).WriteString("Install", "InitialPassword", HashPassword(argv[3]));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}

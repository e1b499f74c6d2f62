/*
 * Finds the executable's directory through the /proc/self/exe link and hands it, with the command
 * line option and three environment values, to ResolveDataDirectory.
 */
#include "shell/SharedObjects.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "shell/DataDirectory.h"

std::string ExecutableDirectory() {
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // When the link cannot be read, the current directory stands in.
    if (ec) return "./";
    std::string dir = exe.parent_path().string();
    if (dir.empty() || dir.back() != '/') dir += '/';
    return dir;
}

std::string DataDirectory() {
    auto env = [](const char* name) {
        const char* value = std::getenv(name);
        // A std::string must not be built from a null pointer, so an unset variable becomes empty,
        // just like one set to nothing.
        return std::string(value != nullptr ? value : "");
    };
    return ResolveDataDirectory(DataDirectoryOption(), env("VORPADE_HOME"), env("STATE_DIRECTORY"),
                                env("HOME"), ExecutableDirectory());
}

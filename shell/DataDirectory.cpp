/*
 * Picks the data directory from the candidates it is handed and finds the installation's setting
 * file. Directories are ended in a slash by one helper, so a file name can be appended directly.
 * The --data value is kept in a variable here, but the resolver does not read it: it takes the
 * value as an argument.
 */
#include "shell/DataDirectory.h"

#include <filesystem>

namespace {

std::string WithSlash(std::string dir) {
    if (dir.empty() || dir.back() != '/') dir += '/';
    return dir;
}

std::string dataDirectoryOption;

}  // namespace

std::string ResolveDataDirectory(const std::string& commandLine, const std::string& vorpadeHome,
                                 const std::string& stateDirectory, const std::string& home,
                                 const std::string& executableDirectory) {
    if (!commandLine.empty()) {
        // rfind from position 0 tests the prefix alone. With home "/home/user", "~/data" becomes
        // "/home/user/data/"; with an empty home the "~" stays as written.
        if (commandLine.rfind("~/", 0) == 0 && !home.empty())
            return WithSlash(WithSlash(home) + commandLine.substr(2));
        return WithSlash(commandLine);
    }
    if (!vorpadeHome.empty()) return WithSlash(vorpadeHome);
    // systemd passes one path per StateDirectory= entry, separated by ":".
    const std::string state = stateDirectory.substr(0, stateDirectory.find(':'));
    if (!state.empty()) return WithSlash(state);
    return WithSlash(executableDirectory);
}

void SetDataDirectoryOption(const std::string& directory) {
    dataDirectoryOption = directory;
}

const std::string& DataDirectoryOption() {
    return dataDirectoryOption;
}

std::string InstallSettingFile(const std::string& executableDirectory, const std::string& systemDirectory) {
    const std::string beside = WithSlash(executableDirectory) + "Install.ini";
    std::error_code ec;
    // The error_code form reports a failed check instead of throwing; it then counts as no file
    // and the system path is used.
    if (std::filesystem::exists(beside, ec)) return beside;
    return WithSlash(systemDirectory) + "Install.ini";
}

#pragma once

#include <string>

// Where the program's data (Option.ini, the daily log, Client.db) lives, first match wins:
// the command line's --data, $VORPADE_HOME, systemd's $STATE_DIRECTORY (its first entry),
// the directory of the executable. Empty inputs count as absent. A leading "~/" of the
// command-line value stands for `home` (desktop entries run no shell). The result ends in "/".
std::string ResolveDataDirectory(const std::string& commandLine, const std::string& vorpadeHome,
                                 const std::string& stateDirectory, const std::string& home,
                                 const std::string& executableDirectory);

// Makes DataDirectory() prefer `directory` (the --data option); set once at start-up.
void SetDataDirectoryOption(const std::string& directory);
const std::string& DataDirectoryOption();

// The installation's setting file: Install.ini beside the executable when there is one,
// else the system-wide /etc/vorpade/Install.ini (the packaged location).
std::string InstallSettingFile(const std::string& executableDirectory,
                               const std::string& systemDirectory = "/etc/vorpade/");

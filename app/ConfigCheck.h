#pragma once

#include <string>
#include <vector>

// What --check-config looks at: the data directory's Option.ini, the installation's Install.ini,
// and which program asks (the windowless server has no password dialogs, so a missing initial
// password is no problem for it).
struct ConfigCheckInput {
    std::string dataDirectory;  // with its trailing "/"
    std::string installFile;
    bool server = false;
};

// One line per problem, "file:line: text", in the order of the files and their lines: a file
// saved as UTF-8 (the programs read CP936), an unknown section or key (with the nearest known
// one), a repeated section or key, a line that means nothing, a value followed by a comment (with
// the fix), a value that does not parse or is out of its range (with the checked program's
// default), a port any two listeners of any section share, a file a setting names that is
// missing, no regular file, unreadable, a key others may read, or a certificate that is none,
// out of date or not its key's, a TLS end without its files, an encoder port outside COM1-COM8,
// a record store that cannot be used. Empty when all is well. Changes nothing and writes no log.
std::vector<std::string> CheckConfiguration(const ConfigCheckInput& input);

// --check-config of `program`: the problems on stdout, one per line, or one line saying there are
// none; gives the exit status (0: none, 1: problems).
int RunConfigCheck(const char* program);

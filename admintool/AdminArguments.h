#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/CommandLine.h"
#include "platform/DateTime.h"

namespace admintool {

// Wrong use of the command line: exit status 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The command line, read and checked.
struct Arguments {
    std::string command;
    std::string dataDirectory;  // with its trailing "/"
    std::optional<platform::DateTime> since;
    std::string room;
    bool csv = false;
    bool raw = false;  // CSV cells exactly as stored
    bool bom = false;  // CSV preceded by the UTF-8 byte-order mark
    std::optional<platform::DateTime> before;
    std::string conninfo;
    // init-db and counter: the database, when not the one [Database] names.
    std::string databaseConninfo;
    std::string deskRole;
    std::string readerRole;
    std::optional<int64_t> atLeast;
    std::string hotelFlag;
    // rooms and api-token: what to do and its operands.
    std::vector<std::string> operands;
    // api-token add: the scopes as given (none: the default ones).
    std::optional<std::string> scopes;
};

// The usage lines and the options, for --help.
extern const char kUsage[];
extern const std::vector<platform::CommandLineOption> kOptions;

// Reads the command line; throws UsageError for a wrong one. --help and --version give the
// commands "help" and "version".
Arguments ParseArguments(const std::vector<std::string>& args);

// Option.ini in the data directory.
std::string OptionFile(const Arguments& args);

}  // namespace admintool

#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// One option a program accepts: "--name" alone, or "--name VALUE" / "--name=VALUE" when it
// takes a value. `shortName` is an optional one-letter alias ("-h").
struct CommandLineOption {
    std::string name;
    char shortName = '\0';
    std::string valueName;  // empty: the option takes no value
    std::string description;
};

// The parsed command line: which options were given and their values (the last one wins).
class CommandLine {
public:
    bool IsSet(const std::string& name) const { return values_.count(name) != 0; }
    std::string Value(const std::string& name) const;

    // Parses argv[1..] against `options`. Gives the error line (without the program name)
    // for an unknown option, a missing or unexpected value, or a stray argument.
    static CommandLine Parse(const std::vector<std::string>& arguments,
                             const std::vector<CommandLineOption>& options, std::string& error);

private:
    std::map<std::string, std::string> values_;
};

// The program's usage text: the usage line, the summary, and one line per option.
std::string UsageText(const std::string& program, const std::string& summary,
                      const std::vector<CommandLineOption>& options);

// What a program does with its command line before anything else starts: prints the usage
// (--help, exit 0), the version (--version, exit 0) or one error line on stderr (exit 2), and
// gives that exit status; gives nullopt when the program should run. `options` gets --help and
// --version added in front.
std::optional<int> HandleStandardOptions(int argc, char** argv, const std::string& program,
                                         const std::string& summary, std::vector<CommandLineOption> options,
                                         CommandLine& parsed);

// The project version the build was made from.
const char* ProgramVersion();

}  // namespace platform

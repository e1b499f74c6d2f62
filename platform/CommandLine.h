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

// The parsed command line: which options were given and their values (the last one wins),
// and the plain arguments in their order.
class CommandLine {
public:
    bool IsSet(const std::string& name) const { return values_.count(name) != 0; }
    std::string Value(const std::string& name) const;
    const std::vector<std::string>& Arguments() const { return arguments_; }

    // Parses argv[1..] against `options`, taking up to `plainArguments` arguments that are not
    // options (a subcommand, say); there an argument starting with "-" is always an option.
    // Gives the error line (without the program name) for an unknown option, a missing or
    // unexpected value, or a stray argument.
    static CommandLine Parse(const std::vector<std::string>& arguments,
                             const std::vector<CommandLineOption>& options, std::string& error,
                             std::size_t plainArguments = 0);

private:
    std::map<std::string, std::string> values_;
    std::vector<std::string> arguments_;
};

// --help (-h) and --version in front of `options`: what every program accepts.
std::vector<CommandLineOption> WithStandardOptions(std::vector<CommandLineOption> options);

// One line per option, a description column aligned, as --help shows them.
std::string OptionsText(const std::vector<CommandLineOption>& options);

// What --version prints: "program version" and a line end.
std::string VersionText(const std::string& program);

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

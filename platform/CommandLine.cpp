/*
 * Turns a program's arguments into option values and plain arguments, and answers the standard
 * help and version requests. HandleStandardOptions puts the standard options in front of the
 * program's own, runs Parse over argv, and then either prints something and gives an exit status
 * or lets the program go on with the parsed result. The same option list drives the parsing and
 * the help text, so an option added to it appears in both. Parse reports failure through an error
 * string, which has to be tested before its result is used.
 */
#include "platform/CommandLine.h"

#include <cstdio>
#include <utility>

#include "platform/Text.h"

#ifndef VORPADE_VERSION
#error "VORPADE_VERSION must be defined by the build"
#endif

namespace platform {

namespace {

// The result points into `options`, so it is valid only while that vector lives and is not
// changed.
const CommandLineOption* FindLong(const std::vector<CommandLineOption>& options, const std::string& name) {
    for (const auto& option : options)
        if (option.name == name) return &option;
    return nullptr;
}

const CommandLineOption* FindShort(const std::vector<CommandLineOption>& options, char name) {
    for (const auto& option : options)
        if (option.shortName != '\0' && option.shortName == name) return &option;
    return nullptr;
}

}  // namespace

std::string CommandLine::Value(const std::string& name) const {
    auto it = values_.find(name);
    // Empty both for an option that was not given and for one given without a value; IsSet tells
    // them apart.
    return it == values_.end() ? std::string() : it->second;
}

CommandLine CommandLine::Parse(const std::vector<std::string>& arguments,
                               const std::vector<CommandLineOption>& options, std::string& error,
                               std::size_t plainArguments) {
    // On an error the result holds only what came before the offending argument; an empty `error`
    // marks success.
    CommandLine result;
    error.clear();
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        const CommandLineOption* option = nullptr;
        std::optional<std::string> inlineValue;
        // A bare "--" is too short for this branch: it ends as a stray argument when
        // plainArguments is 0, otherwise as an unknown option.
        if (argument.rfind("--", 0) == 0 && argument.size() > 2) {
            std::string name = argument.substr(2);
            // Only the first "=" splits: "--filter=a=b" gives the name "filter" and the value
            // "a=b".
            if (auto equals = name.find('='); equals != std::string::npos) {
                inlineValue = name.substr(equals + 1);
                name.resize(equals);
            }
            option = FindLong(options, name);
        } else if (argument.size() == 2 && argument[0] == '-' && argument[1] != '-') {
            option = FindShort(options, argument[1]);
        } else if (plainArguments == 0 || argument.rfind('-', 0) != 0) {
            if (result.arguments_.size() >= plainArguments) {
                error = "多余的参数: " + argument;
                return result;
            }
            result.arguments_.push_back(argument);
            continue;
        }
        if (option == nullptr) {
            error = "未知选项: " + argument;
            return result;
        }
        std::string value;
        if (option->valueName.empty()) {
            if (inlineValue) {
                error = "选项 --" + option->name + " 不带值";
                return result;
            }
        } else if (inlineValue) {
            value = *inlineValue;
        } else if (i + 1 < arguments.size()) {
            // The next argument is taken whatever it looks like, so a value may start with "-";
            // the increment keeps the loop from reading it again.
            value = arguments[++i];
        } else {
            error = "选项 --" + option->name + " 缺少值";
            return result;
        }
        // An option without a value is stored with an empty text, and that entry is what makes
        // IsSet true.
        result.values_[option->name] = value;
    }
    return result;
}

std::vector<CommandLineOption> WithStandardOptions(std::vector<CommandLineOption> options) {
    options.insert(options.begin(),
                   {{"help", 'h', "", "显示本帮助并退出"}, {"version", '\0', "", "显示版本并退出"}});
    return options;
}

std::string OptionsText(const std::vector<CommandLineOption>& options) {
    std::string text;
    for (const auto& option : options) {
        std::string left = "  ";
        left += option.shortName != '\0' ? std::string("-") + option.shortName + ", " : std::string("    ");
        left += "--" + option.name;
        if (!option.valueName.empty()) left += " " + option.valueName;
        // Measured in display columns, not bytes. "  -h, --help" is 12 columns wide and gets 14
        // blanks; a left part of 26 or more gets two blanks and pushes its description out of
        // line.
        const std::size_t width = DisplayWidth(left);
        left += width < 26 ? std::string(26 - width, ' ') : std::string("  ");
        text += left + option.description + "\n";
    }
    return text;
}

std::string UsageText(const std::string& program, const std::string& summary,
                      const std::vector<CommandLineOption>& options) {
    return "用法: " + program + " [选项]\n" + summary + "\n\n选项:\n" + OptionsText(options);
}

std::string VersionText(const std::string& program) {
    return program + " " + ProgramVersion() + "\n";
}

std::optional<int> HandleStandardOptions(int argc, char** argv, const std::string& program,
                                         const std::string& summary, std::vector<CommandLineOption> options,
                                         CommandLine& parsed) {
    options = WithStandardOptions(std::move(options));
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    std::string error;
    parsed = CommandLine::Parse(arguments, options, error);
    // Errors come before help: "--help" together with an unknown option prints the error and gives
    // 2.
    if (!error.empty()) {
        std::fprintf(stderr, "%s: %s (用 --help 查看用法)\n", program.c_str(), error.c_str());
        return 2;
    }
    if (parsed.IsSet("help")) {
        std::fputs(UsageText(program, summary, options).c_str(), stdout);
        return 0;
    }
    if (parsed.IsSet("version")) {
        std::fputs(VersionText(program).c_str(), stdout);
        return 0;
    }
    return std::nullopt;
}

const char* ProgramVersion() {
    return VORPADE_VERSION;
}

}  // namespace platform

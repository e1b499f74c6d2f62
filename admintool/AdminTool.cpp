/*
 * Carries one run of the tool from raw arguments to exit status. RunAdminTool parses first and
 * then hands the checked arguments to RunCommand, which picks the function by the command word.
 * Wrong usage can surface in either stage and gives 2 both times, while other failures of a
 * command give 1. The output streams are passed in, so nothing here writes to the console
 * directly.
 */
#include "admintool/AdminTool.h"

#include <exception>
#include <ostream>

#include "admintool/AdminArguments.h"
#include "admintool/AdminCommands.h"

using namespace admintool;

namespace {

void ReportUsageError(const UsageError& e, std::ostream& err) {
    err << "vorpade-admin: " << e.what() << "（vorpade-admin --help 查看用法）\n";
}

// A failure is one line: its message with any line break made a blank.
void ReportFailure(const std::exception& e, std::ostream& err) {
    std::string message = e.what();
    for (char& c : message) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    err << "vorpade-admin: " << message << '\n';
}

int RunCommand(const Arguments& args, std::ostream& out, std::ostream& err) {
    if (args.command == "help") {
        out << kUsage << "\n选项:\n" << platform::OptionsText(kOptions);
        return 0;
    }
    if (args.command == "version") {
        out << platform::VersionText("vorpade-admin");
        return 0;
    }
    if (args.command == "records") return ListRecords(args, out);
    if (args.command == "events") return ListEvents(args, out, err);
    if (args.command == "migrate") return Migrate(args, out, err);
    if (args.command == "check") return Check(args, out);
    if (args.command == "init-db") return InitDb(args, out);
    if (args.command == "counter") return RaiseCounter(args, out);
    if (args.command == "prune") return Prune(args, out);
    if (args.command == "rooms") return Rooms(args, out, err);
    if (args.command == "tls-check") return TlsCheck(args, out);
    if (args.command == "api-token") return ApiTokens(args, out, err);
    // ParseArguments does not know the list of commands, so a lone unknown word such as "foo" gets
    // this far. "foo bar" does not: ReadOperands refuses the extra word first.
    err << "vorpade-admin: 未知命令: " << args.command << "（vorpade-admin --help 查看用法）\n";
    return 2;
}

}  // namespace

int RunAdminTool(const std::vector<std::string>& rawArgs, std::ostream& out, std::ostream& err) {
    Arguments args;
    try {
        args = ParseArguments(rawArgs);
    } catch (const UsageError& e) {
        ReportUsageError(e, err);
        return 2;
    }
    try {
        return RunCommand(args, out, err);
    } catch (const UsageError& e) {
        // Commands throw this too, for instance for an invalid token name. The handler must stay
        // ahead of the next one: UsageError is a std::exception, so the general handler would
        // otherwise catch it and give 1.
        ReportUsageError(e, err);
        return 2;
    } catch (const std::exception& e) {
        ReportFailure(e, err);
        return 1;
    }
}

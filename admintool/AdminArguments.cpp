/*
 * Turns the words of the command line into a checked Arguments value, or throws UsageError with a
 * message for the user. ParseArguments drives it in a fixed order: the command word, the option
 * values, the operands, the fit of options to the command, and last the data directory. The later
 * steps rely on what the earlier ones stored or refused, so they cannot be reordered freely.
 * Whether the command word itself is a known one is not decided here but in RunCommand.
 */
#include "admintool/AdminArguments.h"

#include <cstddef>
#include <map>

#include "platform/CardSerial.h"
#include "shell/SharedObjects.h"

namespace admintool {

const char kUsage[] =
    "用法: vorpade-admin [--data 目录] records [--since 日期] [--room 房间] [--csv [--raw]]\n"
    "      vorpade-admin [--data 目录] events [--since 日期] [--room 房间] [--csv [--raw]]\n"
    "      vorpade-admin [--data 目录] migrate --to-postgresql 连接串\n"
    "      vorpade-admin [--data 目录] check\n"
    "      vorpade-admin [--data 目录] init-db [--conninfo 连接串] [--desk-role 角色] [--reader-role 角色]\n"
    "      vorpade-admin [--data 目录] counter --at-least 卡号 [--hotel-flag 标识] [--conninfo 连接串]\n"
    "      vorpade-admin [--data 目录] prune --before 日期\n"
    "      vorpade-admin [--data 目录] rooms import 文件.csv [--conninfo 连接串]\n"
    "      vorpade-admin [--data 目录] rooms list [--csv]\n"
    "      vorpade-admin [--data 目录] rooms set PMS房号 楼号 楼层 门锁号 [--conninfo 连接串]\n"
    "      vorpade-admin [--data 目录] rooms remove PMS房号 [--conninfo 连接串]\n"
    "      vorpade-admin [--data 目录] tls-check\n"
    "      vorpade-admin [--data 目录] api-token add 名称 [--scope 权限,...] [--conninfo 连接串]\n"
    "      vorpade-admin [--data 目录] api-token list [--csv] [--conninfo 连接串]\n"
    "      vorpade-admin [--data 目录] api-token revoke 名称 [--conninfo 连接串]\n";

// This table only names the options; which command takes which is enforced in ReadOptionValues and
// CheckOptionsFitCommand, so a new option needs a row here and a check there. It is built during
// static initialization, so ParseArguments must not be called from another file's static
// initializer.
const std::vector<platform::CommandLineOption> kOptions = platform::WithStandardOptions({
    {"data", '\0', "目录", "数据目录（默认 $VORPADE_HOME，否则程序所在目录）"},
    {"since", '\0', "日期", "records、events: 只列这一时刻以后的"},
    {"room", '\0', "房间",
     "records、events: 只列这个房间的（楼号+楼层+门锁号，如 001001101；或只写门锁号，如 001101）"},
    {"csv", '\0', "", "records、events: 以 CSV 输出"},
    {"raw", '\0', "", "与 --csv 一起: 单元格原样输出，不为公式样式的内容加 '"},
    {"bom", '\0', "", "与 --csv 一起: 开头写 UTF-8 字节顺序标记（电子表格程序据此识别中文）"},
    {"before", '\0', "日期", "prune: 删除这一时刻以前的发卡记录和卡操作记录"},
    {"to-postgresql", '\0', "连接串", "migrate: 目标 PostgreSQL 数据库"},
    {"conninfo", '\0', "连接串",
     "init-db、counter、rooms import|set|remove、api-token: PostgreSQL "
     "数据库，以有权更改的角色（如库的所有者）"
     "连接（默认 Option.ini [Database] 的）"},
    {"desk-role", '\0', "角色", "init-db: 给这个角色前台所需的权限（不能建表，记录只能添加）"},
    {"reader-role", '\0', "角色", "init-db: 给这个角色只读权限（records、events、check 用）"},
    {"at-least", '\0', "卡号", "counter: 把卡号计数提高到至少这个数"},
    {"hotel-flag", '\0', "标识", "counter: 酒店标识（默认 Option.ini 的 HotelFlag）"},
    {"scope", '\0', "权限",
     "api-token add: 令牌的权限，以逗号分隔（keys:write、cards:read、cards:erase；默认全部三项）"},
});

namespace {

// Serves both --since and --before. Text that does not parse as it stands is tried once more with
// midnight added: 2024-05-01 becomes 2024-05-01 00:00:00, the start of that day.
platform::DateTime ParseSince(const std::string& text) {
    std::optional<platform::DateTime> time = platform::ParseDateTime(text);
    if (!time) time = platform::ParseDateTime(text + " 00:00:00");
    if (!time) throw UsageError("日期无法识别: " + text + "（应为 yyyy-MM-dd 或 yyyy-MM-dd hh:mm:ss）");
    return *time;
}

// The values the options give, each checked on its own.
void ReadOptionValues(const platform::CommandLine& line, Arguments& parsed) {
    if (line.IsSet("since")) parsed.since = ParseSince(line.Value("since"));
    parsed.room = line.Value("room");
    parsed.csv = line.IsSet("csv");
    parsed.raw = line.IsSet("raw");
    parsed.bom = line.IsSet("bom");
    if (line.IsSet("before")) parsed.before = ParseSince(line.Value("before"));
    // parsed.command must already be set here. With --before but no command at all, the second
    // check fires first, so the user reads that --before belongs to prune rather than that a
    // command is lacking.
    if (parsed.command == "prune" && !parsed.before) throw UsageError("prune 需要 --before 日期");
    if (parsed.command != "prune" && parsed.before) throw UsageError("--before 只用于 prune");
    // Mind the names: `conninfo` holds --to-postgresql, the target of migrate, while the option
    // called --conninfo goes into `databaseConninfo`.
    parsed.conninfo = line.Value("to-postgresql");
    parsed.databaseConninfo = line.Value("conninfo");
    parsed.deskRole = line.Value("desk-role");
    parsed.readerRole = line.Value("reader-role");
    parsed.hotelFlag = line.Value("hotel-flag");
    // Left without a value when the option is absent, which is how api-token add knows to take the
    // default scopes; CheckOptionsFitCommand also reads its presence as "--scope was given".
    if (line.IsSet("scope")) parsed.scopes = line.Value("scope");
    if (line.IsSet("at-least")) {
        const std::string value = line.Value("at-least");
        // The order matters: length and digits are tested before std::stoll runs, so it sees at
        // most eight digits and can neither throw nor overflow. "-5" and "12a" fail on the digits,
        // "0" on the range, while "00000012" passes as 12.
        if (value.empty() || value.size() > 8 || value.find_first_not_of("0123456789") != std::string::npos ||
            std::stoll(value) < 1 || std::stoll(value) > platform::kLastCardSerial)
            throw UsageError("--at-least 应为 1 到 16777214 的卡号");
        parsed.atLeast = std::stoll(value);
    }
}

// The words after the command: what `rooms` or `api-token` does and its operands; no other
// command takes any.
void ReadOperands(const platform::CommandLine& line, Arguments& parsed) {
    // Skipping the first word needs at least one to be there; ParseArguments has already thrown
    // for an empty command.
    parsed.operands.assign(line.Arguments().begin() + 1, line.Arguments().end());
    const auto check = [&parsed](const std::map<std::string, std::size_t>& operandCount, const char* which) {
        const auto found =
            parsed.operands.empty() ? operandCount.end() : operandCount.find(parsed.operands[0]);
        // A missing word and an unknown one both end up as end(), so they give the same message.
        if (found == operandCount.end()) throw UsageError(parsed.command + " 之后应为 " + which);
        if (parsed.operands.size() != found->second)
            throw UsageError(parsed.command + " " + found->first + " 的参数个数不对");
    };
    if (parsed.command == "rooms") {
        // The counts include the word itself: `set` is 5 for "set" plus the PMS room, building,
        // floor and lock numbers. The commands rely on this check: ApiTokens reads operands[0],
        // its add and revoke read operands[1], and it treats whatever is neither add nor list as
        // revoke.
        check({{"import", 2}, {"list", 1}, {"set", 5}, {"remove", 2}}, "import、list、set 或 remove");
    } else if (parsed.command == "api-token") {
        check({{"add", 2}, {"list", 1}, {"revoke", 2}}, "add、list 或 revoke");
    } else if (!parsed.operands.empty()) {
        throw UsageError("多余的参数: " + parsed.operands.front());
    }
}

// Each option only with the commands it is for, and the options a command cannot do without.
void CheckOptionsFitCommand(const platform::CommandLine& line, const Arguments& parsed) {
    // What only the database's owner may do: the schema, the counter and the room table.
    // API tokens too, listed included: neither a desk nor the reader may read them.
    const bool onDatabase = parsed.command == "init-db" || parsed.command == "counter" ||
                            (parsed.command == "rooms" && parsed.operands.front() != "list") ||
                            parsed.command == "api-token";
    // The operands.front() calls in this function depend on ReadOperands having run first, since
    // it refuses rooms and api-token without a word after them. `rooms list` is the one form of
    // the two commands that takes no --conninfo.
    if (!onDatabase && line.IsSet("conninfo"))
        throw UsageError("--conninfo 只用于 init-db、counter、rooms import、set、remove 和 api-token");
    if (parsed.scopes && !(parsed.command == "api-token" && parsed.operands.front() == "add"))
        throw UsageError("--scope 只用于 api-token add");
    if (parsed.command != "init-db" && (line.IsSet("desk-role") || line.IsSet("reader-role")))
        throw UsageError("--desk-role 和 --reader-role 只用于 init-db");
    if (parsed.command != "counter" && (parsed.atLeast || line.IsSet("hotel-flag")))
        throw UsageError("--at-least 和 --hotel-flag 只用于 counter");
    if (parsed.command == "counter" && !parsed.atLeast) throw UsageError("counter 需要 --at-least 卡号");
    const bool listing = parsed.command == "records" || parsed.command == "events";
    const bool otherList =
        (parsed.command == "rooms" || parsed.command == "api-token") && parsed.operands.front() == "list";
    // The two `list` forms may use --csv but not the filters: `rooms list --csv` passes, `rooms
    // list --since 2024-05-01` is refused, and so is `check --csv`.
    if (!listing && (parsed.since || !parsed.room.empty() || (parsed.csv && !otherList))) {
        throw UsageError(
            "--since、--room 和 --csv 只用于 records 和 events（--csv 也用于 rooms list 和 api-token list）");
    }
    // No command needs naming for --raw and --bom: they require --csv, which the check above has
    // already limited to the listings.
    if (parsed.raw && !parsed.csv) throw UsageError("--raw 只与 --csv 一起使用");
    if (parsed.bom && !parsed.csv) throw UsageError("--bom 只与 --csv 一起使用");
    // Testing for an empty string covers both an absent option and one given with an empty value.
    if (parsed.command == "migrate" && parsed.conninfo.empty())
        throw UsageError("migrate 需要 --to-postgresql 连接串");
    if (parsed.command != "migrate" && !parsed.conninfo.empty())
        throw UsageError("--to-postgresql 只用于 migrate");
}

// --data with its trailing "/", else the program's data directory.
std::string DataDirectoryOf(const platform::CommandLine& line) {
    const std::string data = line.Value("data");
    // An empty --data is an error instead of falling back to the default, so a command never works
    // on another directory than the one meant. "/srv/desk" becomes "/srv/desk/"; the default is
    // returned as it comes, and file names are appended straight to either.
    if (line.IsSet("data") && data.empty()) throw UsageError("选项 --data 缺少值");
    if (data.empty()) return DataDirectory();
    return data.back() == '/' ? data : data + "/";
}

}  // namespace

Arguments ParseArguments(const std::vector<std::string>& args) {
    std::string error;
    const platform::CommandLine line = platform::CommandLine::Parse(args, kOptions, error, 6);
    if (!error.empty()) throw UsageError(error);
    Arguments parsed;
    // Returns before the remaining checks, so --help works without a command or beside options
    // that do not fit together. Only `command` is filled in then, and help wins when both are
    // given.
    if (line.IsSet("help") || line.IsSet("version")) {
        parsed.command = line.IsSet("help") ? "help" : "version";
        return parsed;
    }
    // Has to come before ReadOptionValues, which compares the command with "prune".
    if (!line.Arguments().empty()) parsed.command = line.Arguments().front();
    ReadOptionValues(line, parsed);
    if (parsed.command.empty())
        throw UsageError(
            "缺少命令（records、events、migrate、check、init-db、counter、prune、rooms、tls-check 或 "
            "api-token）");
    ReadOperands(line, parsed);
    CheckOptionsFitCommand(line, parsed);
    parsed.dataDirectory = DataDirectoryOf(line);
    return parsed;
}

std::string OptionFile(const Arguments& args) {
    return args.dataDirectory + "Option.ini";
}

}  // namespace admintool

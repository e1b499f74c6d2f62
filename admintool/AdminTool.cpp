#include "admintool/AdminTool.h"

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <stdexcept>

#include "encoder/VorpadeUnit.h"
#include "fias/FiasOptions.h"
#include "platform/CardSerial.h"
#include "platform/CommandLine.h"
#include "platform/Errors.h"
#include "platform/IniFile.h"
#include "platform/Text.h"
#include "platform/Tls.h"
#include "shell/SharedObjects.h"
#include "shell/TlsOptions.h"
#include "store/PostgresRecordStore.h"
#include "store/RecordSpool.h"
#include "store/RecordStore.h"
#include "store/SqliteRecordStore.h"

namespace {

const char kUsage[] =
    "用法: vorpade-admin [--data 目录] records [--since 日期] [--room 房间] [--csv [--raw]]\n"
    "      vorpade-admin [--data 目录] events [--since 日期] [--room 房间] [--csv [--raw]]\n"
    "      vorpade-admin [--data 目录] migrate --to-postgresql 连接串\n"
    "      vorpade-admin [--data 目录] check\n"
    "      vorpade-admin [--data 目录] init-db [--conninfo 连接串] [--desk-role 角色] [--reader-role 角色]\n"
    "      vorpade-admin [--data 目录] counter --at-least 卡号 [--hotel-flag 标识] [--conninfo 连接串]\n"
    "      vorpade-admin [--data 目录] prune --before 日期\n"
    "      vorpade-admin [--data 目录] rooms import 文件.csv\n"
    "      vorpade-admin [--data 目录] rooms list [--csv]\n"
    "      vorpade-admin [--data 目录] rooms set PMS房号 楼号 楼层 门锁号\n"
    "      vorpade-admin [--data 目录] rooms remove PMS房号\n"
    "      vorpade-admin [--data 目录] tls-check\n";

// Wrong use of the command line: exit status 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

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
    // rooms: what to do and its operands.
    std::vector<std::string> operands;
};

platform::DateTime ParseSince(const std::string& text) {
    std::optional<platform::DateTime> time = platform::ParseDateTime(text);
    if (!time) time = platform::ParseDateTime(text + " 00:00:00");
    if (!time) throw UsageError("日期无法识别: " + text + "（应为 yyyy-MM-dd 或 yyyy-MM-dd hh:mm:ss）");
    return *time;
}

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
    {"conninfo", '\0', "连接串", "init-db、counter: PostgreSQL 数据库（默认 Option.ini [Database] 的）"},
    {"desk-role", '\0', "角色", "init-db: 给这个角色前台所需的权限（不能建表，记录只能添加）"},
    {"reader-role", '\0', "角色", "init-db: 给这个角色只读权限（records、events、check 用）"},
    {"at-least", '\0', "卡号", "counter: 把卡号计数提高到至少这个数"},
    {"hotel-flag", '\0', "标识", "counter: 酒店标识（默认 Option.ini 的 HotelFlag）"},
});

Arguments ParseArguments(const std::vector<std::string>& args) {
    std::string error;
    const platform::CommandLine line = platform::CommandLine::Parse(args, kOptions, error, 6);
    if (!error.empty()) throw UsageError(error);
    Arguments parsed;
    if (line.IsSet("help") || line.IsSet("version")) {
        parsed.command = line.IsSet("help") ? "help" : "version";
        return parsed;
    }
    if (!line.Arguments().empty()) parsed.command = line.Arguments().front();
    if (line.IsSet("since")) parsed.since = ParseSince(line.Value("since"));
    parsed.room = line.Value("room");
    parsed.csv = line.IsSet("csv");
    parsed.raw = line.IsSet("raw");
    parsed.bom = line.IsSet("bom");
    if (line.IsSet("before")) parsed.before = ParseSince(line.Value("before"));
    if (parsed.command == "prune" && !parsed.before) throw UsageError("prune 需要 --before 日期");
    if (parsed.command != "prune" && parsed.before) throw UsageError("--before 只用于 prune");
    parsed.conninfo = line.Value("to-postgresql");
    parsed.databaseConninfo = line.Value("conninfo");
    parsed.deskRole = line.Value("desk-role");
    parsed.readerRole = line.Value("reader-role");
    parsed.hotelFlag = line.Value("hotel-flag");
    if (line.IsSet("at-least")) {
        const std::string value = line.Value("at-least");
        if (value.empty() || value.size() > 8 || value.find_first_not_of("0123456789") != std::string::npos ||
            std::stoll(value) < 1 || std::stoll(value) > platform::kLastCardSerial)
            throw UsageError("--at-least 应为 1 到 16777214 的卡号");
        parsed.atLeast = std::stoll(value);
    }
    const std::string data = line.Value("data");
    if (parsed.command.empty())
        throw UsageError(
            "缺少命令（records、events、migrate、check、init-db、counter、prune、rooms 或 tls-check）");
    parsed.operands.assign(line.Arguments().begin() + 1, line.Arguments().end());
    if (parsed.command == "rooms") {
        const std::map<std::string, std::size_t> operandCount = {
            {"import", 2}, {"list", 1}, {"set", 5}, {"remove", 2}};
        const auto found =
            parsed.operands.empty() ? operandCount.end() : operandCount.find(parsed.operands[0]);
        if (found == operandCount.end()) throw UsageError("rooms 之后应为 import、list、set 或 remove");
        if (parsed.operands.size() != found->second)
            throw UsageError("rooms " + found->first + " 的参数个数不对");
    } else if (!parsed.operands.empty()) {
        throw UsageError("多余的参数: " + parsed.operands.front());
    }
    const bool onDatabase = parsed.command == "init-db" || parsed.command == "counter";
    if (!onDatabase && line.IsSet("conninfo")) throw UsageError("--conninfo 只用于 init-db 和 counter");
    if (parsed.command != "init-db" && (line.IsSet("desk-role") || line.IsSet("reader-role")))
        throw UsageError("--desk-role 和 --reader-role 只用于 init-db");
    if (parsed.command != "counter" && (parsed.atLeast || line.IsSet("hotel-flag")))
        throw UsageError("--at-least 和 --hotel-flag 只用于 counter");
    if (parsed.command == "counter" && !parsed.atLeast) throw UsageError("counter 需要 --at-least 卡号");
    const bool listing = parsed.command == "records" || parsed.command == "events";
    const bool roomList = parsed.command == "rooms" && parsed.operands.front() == "list";
    if (!listing && (parsed.since || !parsed.room.empty() || (parsed.csv && !roomList))) {
        throw UsageError("--since、--room 和 --csv 只用于 records 和 events（--csv 也用于 rooms list）");
    }
    if (parsed.raw && !parsed.csv) throw UsageError("--raw 只与 --csv 一起使用");
    if (parsed.bom && !parsed.csv) throw UsageError("--bom 只与 --csv 一起使用");
    if (parsed.command == "migrate" && parsed.conninfo.empty())
        throw UsageError("migrate 需要 --to-postgresql 连接串");
    if (parsed.command != "migrate" && !parsed.conninfo.empty())
        throw UsageError("--to-postgresql 只用于 migrate");
    if (line.IsSet("data") && data.empty()) throw UsageError("选项 --data 缺少值");
    if (data.empty()) {
        parsed.dataDirectory = DataDirectory();
    } else {
        parsed.dataDirectory = data.back() == '/' ? data : data + "/";
    }
    return parsed;
}

std::string OptionFile(const Arguments& args) {
    return args.dataDirectory + "Option.ini";
}

bool Exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// The tool's sessions: named as the tool, and a statement may take as long as it needs (a schema
// change on a large table, a long listing read at a person's pace); connecting keeps the limit.
PostgresOptions AdminOptions(StoreSettings settings) {
    settings.ApplicationName = "vorpade-admin";
    PostgresOptions options = PostgresOptionsOf(settings);
    options.unlimitedStatements = true;
    return options;
}

// The embedded store read-only: the tool never creates or changes Client.db.
std::unique_ptr<SqliteRecordStore> OpenClientDb(const Arguments& args) {
    const std::string path = args.dataDirectory + "Client.db";
    if (!Exists(path)) throw std::runtime_error("找不到记录库 " + path);
    return std::make_unique<SqliteRecordStore>(path, false, true);
}

// The store Option.ini names, as vorpade opens it.
std::unique_ptr<RecordStore> OpenConfiguredStore(const Arguments& args) {
    const StoreSettings settings = LoadStoreSettings(OptionFile(args));
    if (settings.IsPostgres()) {
        auto store = std::make_unique<PostgresRecordStore>(settings.Conninfo, AdminOptions(settings));
        store->Connect();
        return store;
    }
    if (!settings.IsSqlite()) OpenRecordStore(settings, args.dataDirectory);  // throws for an unknown kind
    return OpenClientDb(args);
}

std::string TimeText(const std::optional<platform::DateTime>& time) {
    return time ? platform::FormatDateTime(*time) : "";
}

// A cell a spreadsheet would take for a formula (a guest name such as "=cmd|..." came from a
// request) gets the spreadsheet's own text mark in front, unless the output is asked for raw.
std::string CsvField(const std::string& text, bool raw) {
    std::string cell = text;
    if (!raw && !cell.empty() && std::string_view("=+-@\t\r").find(cell.front()) != std::string_view::npos) {
        cell.insert(cell.begin(), '\'');
    }
    if (cell.find_first_of(",\"\r\n") == std::string::npos) return cell;
    std::string quoted = "\"";
    for (char c : cell) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

// A control character in a stored value would break the table's lines or steer the terminal.
std::string Printable(const std::string& text) {
    return platform::WithVisibleControls(text);
}

using Row = std::vector<std::string>;
// Hands every row of a listing to `emit`, in order, as the store reads them.
using RowSource = std::function<void(const std::function<void(const Row&)>& emit)>;

// Writes a listing without holding its rows: CSV row by row as they come; a table in two passes
// over the store, the first to find each column's width.
void PrintListing(const Row& tableHeader, const Row& csvHeader, const RowSource& rows, const Arguments& args,
                  std::ostream& out) {
    if (args.csv) {
        if (args.bom) out << "\xEF\xBB\xBF";
        const auto write = [&](const Row& row) {
            for (std::size_t c = 0; c < row.size(); ++c) out << (c ? "," : "") << CsvField(row[c], args.raw);
            out << "\r\n";
        };
        write(csvHeader);
        rows(write);
        return;
    }
    std::vector<std::size_t> widths(tableHeader.size(), 0);
    const auto measure = [&widths](const Row& row) {
        for (std::size_t c = 0; c < row.size() && c < widths.size(); ++c)
            widths[c] = std::max(widths[c], platform::DisplayWidth(Printable(row[c])));
    };
    measure(tableHeader);
    rows(measure);
    std::size_t count = 0;
    const auto write = [&](const Row& row) {
        std::string line;
        for (std::size_t c = 0; c < row.size(); ++c) {
            const std::string cell = Printable(row[c]);
            line += cell;
            const std::size_t width = platform::DisplayWidth(cell);
            if (c + 1 < row.size()) line += std::string(std::max(widths[c], width) - width + 2, ' ');
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out << line << '\n';
    };
    write(tableHeader);
    rows([&](const Row& row) {
        write(row);
        ++count;
    });
    out << "共 " << count << " 行\n";
}

int ListRecords(const Arguments& args, std::ostream& out) {
    const std::unique_ptr<RecordStore> store = OpenConfiguredStore(args);
    PrintListing(
        {"操作时间", "房间", "卡号", "登记号", "卡类型", "副卡", "开始时间", "入住时间", "离店时间", "客人"},
        {"OpratingTime", "RoomNo", "CardNo", "RegisterId", "CardType", "IsCopy", "LastCheckInTime",
         "CheckInTime", "CheckOutTime", "GuestName"},
        [&](const std::function<void(const Row&)>& emit) {
            store->ForEachIssueCardRecord({args.since, args.room}, [&emit](const IssueCardRecord& r) {
                emit({TimeText(r.OpratingTime), r.RoomNo, r.CardNo, r.RegisterId, std::to_string(r.CardType),
                      r.IsCopy ? "1" : "0", TimeText(r.LastCheckInTime), TimeText(r.CheckInTime),
                      TimeText(r.CheckOutTime), r.GuestName});
            });
        },
        args, out);
    return 0;
}

int ListEvents(const Arguments& args, std::ostream& out, std::ostream& err) {
    const std::unique_ptr<RecordStore> store = OpenConfiguredStore(args);
    if (!store->KeepsCardTrail()) {
        err << "vorpade-admin: 记录库没有卡操作记录（Option.ini [Database] CardTrail=1 时才保存）\n";
        return 1;
    }
    PrintListing(
        {"时间", "操作", "结果", "卡号", "房间", "登记号", "编码器", "来源", "用户", "原因"},
        {"EventTime", "Operation", "ResultCode", "CardNo", "RoomKey", "RegisterId", "EncoderId", "Peer",
         "UserName", "Reason"},
        [&](const std::function<void(const Row&)>& emit) {
            store->ForEachCardEvent({args.since, args.room}, [&emit](const CardEvent& e) {
                emit({e.UnreadableTime.empty() ? platform::FormatDateTime(e.EventTime) : e.UnreadableTime,
                      e.Operation, e.ResultCode.empty() ? "无回复" : e.ResultCode,
                      e.CardNo ? std::to_string(*e.CardNo) : "", e.RoomKey, e.RegisterId, e.EncoderId, e.Peer,
                      e.UserName, e.Reason});
            });
        },
        args, out);
    return 0;
}

// A row's identity for a copy: a digest of its values, and how many identical rows came
// before it in the source, so a second run finds every row present and two equal rows both
// arrive once.
class ImportKeys {
public:
    std::string Next(const std::vector<std::string>& values) {
        std::string joined;
        for (const auto& value : values) {
            joined += value;
            joined += '\x1f';
        }
        unsigned char digest[crypto_generichash_BYTES];
        crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(joined.data()),
                           joined.size(), nullptr, 0);
        char hex[crypto_generichash_BYTES * 2 + 1];
        sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
        const int occurrence = seen_[hex]++;
        return std::string("sqlite:") + hex + ":" + std::to_string(occurrence);
    }

private:
    std::map<std::string, int> seen_;
};

struct CopyCount {
    std::size_t copied = 0;
    std::size_t total = 0;
    void Add(bool added) {
        ++total;
        if (added) ++copied;
    }
};

std::ostream& operator<<(std::ostream& out, const CopyCount& count) {
    return out << "新复制 " << count.copied << " 行，已有 " << (count.total - count.copied) << " 行";
}

int Migrate(const Arguments& args, std::ostream& out, std::ostream& err) {
    if (sodium_init() < 0) throw std::runtime_error("libsodium 无法初始化");
    const std::unique_ptr<SqliteRecordStore> source = OpenClientDb(args);
    PostgresRecordStore target(args.conninfo, AdminOptions(LoadStoreSettings(OptionFile(args))));
    target.Connect();

    CopyCount rooms;
    for (const auto& [roomNo, time] : source->Rooms()) rooms.Add(target.ImportRoom(roomNo, time));

    // On a terminal the copy shows how far it is; a time the old store holds that is no time is
    // named, never copied as another time.
    const bool terminal = ::isatty(STDERR_FILENO) == 1;
    const auto progress = [&err, terminal](const char* what, std::size_t done, bool last = false) {
        if (terminal && (last || done % 1000 == 0))
            err << "\r" << what << ": " << done << " 行" << (last ? "\n" : "") << std::flush;
    };
    std::vector<std::string> notes;

    CopyCount records;
    ImportKeys recordKeys;
    source->ForEachIssueCardRecord({}, [&](const IssueCardRecord& r) {
        const std::string key =
            recordKeys.Next({r.RegisterId, r.CardNo, r.RoomNo, std::to_string(r.CardType),
                             TimeText(r.LastCheckInTime), TimeText(r.CheckInTime), TimeText(r.CheckOutTime),
                             r.IsCopy ? "1" : "0", r.GuestName, TimeText(r.OpratingTime)});
        records.Add(target.ImportIssueCardRecord(r, key));
        for (const std::string& time : r.UnreadableTimes) {
            notes.push_back("发卡记录（登记号 " + r.RegisterId + "，卡号 " + r.CardNo +
                            "）的时间无法识别，以空值复制: " + time);
        }
        progress("复制发卡记录", records.total);
    });
    progress("复制发卡记录", records.total, true);

    CopyCount events;
    ImportKeys eventKeys;
    source->ForEachCardEvent({}, [&](const CardEvent& e) {
        if (!e.UnreadableTime.empty()) {
            notes.push_back("卡操作记录（" + e.Operation + "，登记号 " + e.RegisterId +
                            "）的时间无法识别，未复制: " + e.UnreadableTime);
            return;
        }
        const std::string key = eventKeys.Next(
            {platform::FormatDateTime(e.EventTime), e.Peer, e.UserName, e.Operation, e.EncoderId,
             e.ResultCode, e.Reason, e.CardNo ? std::to_string(*e.CardNo) : "", e.RoomKey, e.RegisterId});
        events.Add(target.ImportCardEvent(e, key));
        progress("复制卡操作记录", events.total);
    });
    progress("复制卡操作记录", events.total, true);
    for (const std::string& note : notes) out << Printable(note) << '\n';

    out << "房间: " << rooms << '\n';
    // The FIAS room table goes over whole into a database that has none yet; one it has is kept.
    const std::vector<PmsRoom> pmsRooms = source->PmsRooms();
    if (!pmsRooms.empty()) {
        if (target.PmsRooms().empty()) {
            target.ReplacePmsRooms(pmsRooms);
            out << "FIAS 房间表: 复制 " << pmsRooms.size() << " 个房间\n";
        } else {
            out << "FIAS 房间表: 数据库已有房间表，未复制\n";
        }
    }
    out << "发卡记录: " << records << '\n';
    out << "卡操作记录: " << events << '\n';

    const platform::IniFile ini(OptionFile(args));
    const std::string hotelFlag = ini.ReadString("DoorLockOptions", "HotelFlag", "");
    const std::string counter = ini.ReadString("DoorLockOptions", "CurrentCardNo", "");
    if (hotelFlag.empty() || counter.empty()) {
        out << "卡号计数: Option.ini 没有酒店标识或卡号计数，未复制\n";
        return 0;
    }
    const int32_t flag = StrToDecimalInt(hotelFlag);
    const int64_t current = platform::StrToInt(counter);
    if (target.ImportCounter(flag, current)) {
        out << "卡号计数: 酒店标识 " << flag << " 从 " << current << " 开始\n";
    } else {
        out << "卡号计数: 酒店标识 " << flag << " 已有计数，未改变\n";
    }
    return 0;
}

// The database init-db and counter work on: --conninfo, else the one [Database] names.
std::unique_ptr<PostgresRecordStore> OpenDatabase(const Arguments& args) {
    StoreSettings settings = LoadStoreSettings(OptionFile(args));
    std::string conninfo = args.databaseConninfo;
    if (conninfo.empty()) {
        if (!settings.IsPostgres())
            throw std::runtime_error("Option.ini [Database] 没有 PostgreSQL 数据库，请用 --conninfo 指定");
        conninfo = settings.Conninfo;
    }
    return std::make_unique<PostgresRecordStore>(conninfo, AdminOptions(settings));
}

int InitDb(const Arguments& args, std::ostream& out) {
    const std::unique_ptr<PostgresRecordStore> store = OpenDatabase(args);
    const int found = store->InitSchema(args.deskRole, args.readerRole);
    if (found == kPostgresSchemaVersion) {
        out << "记录库结构版本: " << kPostgresSchemaVersion << "（已是最新）\n";
    } else if (found == 0) {
        out << "记录库结构版本: " << kPostgresSchemaVersion << "（新建）\n";
    } else {
        out << "记录库结构版本: " << kPostgresSchemaVersion << "（由 " << found << " 升级）\n";
    }
    if (!args.deskRole.empty()) out << "前台角色 " << args.deskRole << ": 已授权\n";
    if (!args.readerRole.empty()) out << "只读角色 " << args.readerRole << ": 已授权\n";
    return 0;
}

int RaiseCounter(const Arguments& args, std::ostream& out) {
    std::string flagText = args.hotelFlag;
    if (flagText.empty())
        flagText = platform::IniFile(OptionFile(args)).ReadString("DoorLockOptions", "HotelFlag", "");
    if (flagText.empty()) throw UsageError("没有酒店标识: 请用 --hotel-flag 指定");
    const int32_t flag = StrToDecimalInt(flagText);
    const std::unique_ptr<PostgresRecordStore> store = OpenDatabase(args);
    store->Connect();
    const int64_t counter = store->RaiseCounter(flag, *args.atLeast);
    out << "卡号计数: 酒店标识 " << flag << " = " << counter << "\n";
    return 0;
}

// Changing rows needs the store writable: the shared database as [Database] names it, or Client.db
// (made as the desk makes it when `create`: the room table may be set up before the first start).
std::unique_ptr<RecordStore> OpenStoreToChange(const Arguments& args, bool create = false) {
    const StoreSettings settings = LoadStoreSettings(OptionFile(args));
    if (!settings.IsSqlite()) return OpenConfiguredStore(args);
    const std::string path = args.dataDirectory + "Client.db";
    if (!create && !Exists(path)) throw std::runtime_error("找不到记录库 " + path);
    return std::make_unique<SqliteRecordStore>(path, false);
}

int Prune(const Arguments& args, std::ostream& out) {
    const std::unique_ptr<RecordStore> store = OpenStoreToChange(args);
    const PruneCount count = store->Prune(*args.before);
    out << "已删除 " << platform::FormatDateTime(*args.before) << " 以前的发卡记录 " << count.records
        << " 行，卡操作记录 " << count.events << " 行\n";
    return 0;
}

int Check(const Arguments& args, std::ostream& out) {
    const std::unique_ptr<RecordStore> store = OpenConfiguredStore(args);
    std::vector<std::string> lines = store->CheckIntegrity();
    // Rows the desk could not write yet wait in its spool file; they are written once the store
    // takes rows again.
    std::size_t unreadable = 0;
    const RecordSpool spool(args.dataDirectory + RecordSpool::kFileName);
    const std::size_t spooled = spool.Entries(&unreadable).size();
    if (spooled > 0 || unreadable > 0) {
        if (lines.size() == 1 && lines[0] == "ok") lines.clear();
        if (spooled > 0)
            lines.push_back("暂存文件 " + spool.Path() + " 中有 " + std::to_string(spooled) +
                            " 行尚未写入记录库");
        if (unreadable > 0)
            lines.push_back("暂存文件 " + spool.Path() + " 中有 " + std::to_string(unreadable) +
                            " 行无法读取");
    }
    const bool ok = lines.size() == 1 && lines[0] == "ok";
    out << "记录库 (" << store->Kind() << "): " << (ok ? "完好" : "有问题") << '\n';
    if (!ok) {
        for (const auto& line : lines) out << "  " << line << '\n';
    }
    if (store->KeepsCardCounter()) {
        const std::vector<CounterRow> counters = store->Counters();
        if (counters.empty()) out << "卡号计数: 尚无\n";
        for (const CounterRow& row : counters) {
            out << "卡号计数: 酒店标识 " << row.HotelFlag << " = " << row.CurrentCardNo << '\n';
        }
    } else {
        const platform::IniFile ini(OptionFile(args));
        out << "卡号计数 (Option.ini): 酒店标识 " << ini.ReadString("DoorLockOptions", "HotelFlag", "")
            << " = " << ini.ReadString("DoorLockOptions", "CurrentCardNo", "1") << '\n';
    }
    return ok ? 0 : 1;
}

// The cells of one CSV line (quoted cells may hold commas and doubled quotes); nullopt when a
// quote is left open.
std::optional<std::vector<std::string>> CsvCells(const std::string& line) {
    std::vector<std::string> cells(1);
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                cells.back() += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                cells.back() += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            cells.emplace_back();
        } else {
            cells.back() += c;
        }
    }
    if (quoted) return std::nullopt;
    return cells;
}

bool IsUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80         ? 1
                                   : (lead >> 5) == 6  ? 2
                                   : (lead >> 4) == 14 ? 3
                                   : (lead >> 3) == 30 ? 4
                                                       : 0;
        if (length == 0 || i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        }
        i += length;
    }
    return true;
}

std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
    std::size_t start = 0;
    while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
    return text.substr(start);
}

// The rows of a room file, or the problems of its lines ("第 N 行: ...").
std::vector<PmsRoom> ReadRoomFile(const std::string& path, std::vector<std::string>& problems) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("无法打开 " + path);
    std::vector<PmsRoom> rooms;
    std::map<std::string, std::size_t> seen;  // PMS room -> line
    std::string line;
    std::size_t number = 0;
    bool header = true;
    while (std::getline(file, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (number == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
        const std::string where = "第 " + std::to_string(number) + " 行: ";
        if (!IsUtf8(line)) {
            problems.push_back(where + "不是 UTF-8 文本（请以 UTF-8 保存文件）");
            continue;
        }
        if (Trimmed(line).empty()) continue;
        const std::optional<std::vector<std::string>> cells = CsvCells(line);
        if (header) {
            header = false;
            if (!cells || cells->size() != 4 || Trimmed((*cells)[0]) != "pms_room" ||
                Trimmed((*cells)[1]) != "building" || Trimmed((*cells)[2]) != "floor" ||
                Trimmed((*cells)[3]) != "room") {
                problems.push_back(where + "表头应为 pms_room,building,floor,room");
            }
            continue;
        }
        if (!cells || cells->size() != 4) {
            problems.push_back(
                where + "应有 4 个字段" +
                (cells ? "，实有 " + std::to_string(cells->size()) + " 个" : "（引号未闭合）"));
            continue;
        }
        PmsRoom room{Trimmed((*cells)[0]), Trimmed((*cells)[1]), Trimmed((*cells)[2]), Trimmed((*cells)[3])};
        if (const std::string problem = PmsRoomProblem(room); !problem.empty()) {
            problems.push_back(where + problem);
            continue;
        }
        if (const auto earlier = seen.find(room.PmsRoomNo); earlier != seen.end()) {
            problems.push_back(where + "PMS 房号 " + room.PmsRoomNo + " 与第 " +
                               std::to_string(earlier->second) + " 行重复");
            continue;
        }
        seen.emplace(room.PmsRoomNo, number);
        rooms.push_back(std::move(room));
    }
    if (header) problems.push_back("文件为空: 至少应有表头 pms_room,building,floor,room");
    return rooms;
}

int Rooms(const Arguments& args, std::ostream& out, std::ostream& err) {
    const std::string& what = args.operands[0];
    if (what == "list") {
        const std::unique_ptr<RecordStore> store = OpenConfiguredStore(args);
        const std::vector<PmsRoom> rooms = store->PmsRooms();
        PrintListing(
            {"PMS 房号", "楼号", "楼层", "门锁号"}, {"pms_room", "building", "floor", "room"},
            [&](const std::function<void(const Row&)>& emit) {
                for (const PmsRoom& room : rooms)
                    emit({room.PmsRoomNo, room.BuildingCode, room.FloorCode, room.RoomNo});
            },
            args, out);
        return 0;
    }
    if (what == "import") {
        std::vector<std::string> problems;
        const std::vector<PmsRoom> rooms = ReadRoomFile(args.operands[1], problems);
        if (!problems.empty()) {
            for (const std::string& problem : problems) err << Printable(problem) << '\n';
            err << "vorpade-admin: " << args.operands[1] << " 有 " << problems.size()
                << " 处错误，房间表未做任何更改\n";
            return 1;
        }
        const std::unique_ptr<RecordStore> store = OpenStoreToChange(args, true);
        const std::size_t before = store->PmsRooms().size();
        store->ReplacePmsRooms(rooms);
        out << "房间表已替换: " << rooms.size() << " 个房间（原有 " << before << " 个）\n";
        return 0;
    }
    if (what == "set") {
        const PmsRoom room{args.operands[1], args.operands[2], args.operands[3], args.operands[4]};
        if (const std::string problem = PmsRoomProblem(room); !problem.empty()) throw UsageError(problem);
        OpenStoreToChange(args, true)->SetPmsRoom(room);
        out << "房间 " << room.PmsRoomNo << " → 楼号 " << room.BuildingCode << " 楼层 " << room.FloorCode
            << " 门锁号 " << room.RoomNo << '\n';
        return 0;
    }
    if (!OpenStoreToChange(args)->RemovePmsRoom(args.operands[1])) {
        err << "vorpade-admin: 房间表中没有 " << Printable(args.operands[1]) << '\n';
        return 1;
    }
    out << "已删除房间 " << args.operands[1] << '\n';
    return 0;
}

// One file a TLS setting names: what it is and its modes; a certificate's subject, issuer and
// validity. Unreadable files are left to the problems list.
void DescribeTlsFile(const std::string& label, const std::string& path, bool certificate, std::ostream& out) {
    if (path.empty()) return;
    out << "  " << label << ": " << path << '\n';
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        out << "    无法查看: " << std::strerror(errno) << '\n';
        return;
    }
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    out << "    权限: " << mode << "，属主 uid " << status.st_uid << "，组 gid " << status.st_gid << '\n';
    if (!certificate) return;
    try {
        const platform::CertificateInfo info = platform::ReadCertificate(path);
        out << "    主题: " << info.subject << '\n'
            << "    签发者: " << info.issuer << '\n'
            << "    有效期: " << info.notBefore << " 至 " << info.notAfter << " (UTC)"
            << (info.expired       ? "，已过期"
                : info.notYetValid ? "，尚未生效"
                                   : "")
            << '\n';
    } catch (const platform::TlsError&) {
        // Named in the problems.
    }
}

// The key and the certificate it should belong to.
void DescribeKeyMatch(const std::string& certificate, const std::string& key, std::ostream& out) {
    if (certificate.empty() || key.empty()) return;
    try {
        out << "    与证书匹配: " << (platform::KeyMatchesCertificate(certificate, key) ? "是" : "否")
            << '\n';
    } catch (const platform::TlsError&) {
        // Named in the problems.
    }
}

int TlsCheck(const Arguments& args, std::ostream& out) {
    const std::string optionFile = args.dataDirectory + "Option.ini";
    TlsOptions tls(optionFile);
    tls.Load();
    FiasOptions fias(optionFile);
    fias.Load();
    std::vector<std::string> problems;
    bool any = false;
    if (tls.ListenerWanted() || !tls.Certificate.empty() || !tls.PrivateKey.empty()) {
        any = true;
        out << "[Tls] PortNo=" << tls.PortNo << (tls.ListenerWanted() ? "" : "（TLS 端口关闭）") << '\n';
        DescribeTlsFile("Certificate", tls.Certificate, true, out);
        DescribeTlsFile("PrivateKey", tls.PrivateKey, false, out);
        DescribeKeyMatch(tls.Certificate, tls.PrivateKey, out);
        DescribeTlsFile("ClientCA", tls.ClientCA, true, out);
        for (std::string& problem : tls.ListenerProblems()) problems.push_back("[Tls] " + problem);
    }
    if (fias.Tls) {
        any = true;
        out << "[Fias] Tls=1，Role=" << fias.Role << '\n';
        DescribeTlsFile("CAFile", fias.CAFile, true, out);
        DescribeTlsFile("Certificate", fias.Certificate, true, out);
        DescribeTlsFile("PrivateKey", fias.PrivateKey, false, out);
        DescribeKeyMatch(fias.Certificate, fias.PrivateKey, out);
        for (std::string& problem : fias.TlsProblems()) problems.push_back("[Fias] " + problem);
    }
    if (!any) {
        out << "没有设置 TLS（" << optionFile << " 中 [Tls] PortNo 为 0，[Fias] Tls 为 0）\n";
        return 0;
    }
    if (problems.empty()) {
        out << "TLS 设置检查未发现问题\n";
        return 0;
    }
    out << "问题:\n";
    for (const std::string& problem : problems) out << "  " << problem << '\n';
    return 1;
}

}  // namespace

int RunAdminTool(const std::vector<std::string>& rawArgs, std::ostream& out, std::ostream& err) {
    Arguments args;
    try {
        args = ParseArguments(rawArgs);
    } catch (const UsageError& e) {
        err << "vorpade-admin: " << e.what() << "（vorpade-admin --help 查看用法）\n";
        return 2;
    }
    try {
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
        err << "vorpade-admin: 未知命令: " << args.command << "（vorpade-admin --help 查看用法）\n";
        return 2;
    } catch (const UsageError& e) {
        err << "vorpade-admin: " << e.what() << "（vorpade-admin --help 查看用法）\n";
        return 2;
    } catch (const std::exception& e) {
        std::string message = e.what();
        for (char& c : message) {
            if (c == '\n' || c == '\r') c = ' ';
        }
        err << "vorpade-admin: " << message << '\n';
        return 1;
    }
}

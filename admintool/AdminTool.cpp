#include "admintool/AdminTool.h"

#include <sodium.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <ostream>
#include <stdexcept>

#include "encoder/VorpadeUnit.h"
#include "platform/CommandLine.h"
#include "platform/Errors.h"
#include "platform/IniFile.h"
#include "platform/Text.h"
#include "shell/SharedObjects.h"
#include "store/PostgresRecordStore.h"
#include "store/RecordStore.h"
#include "store/SqliteRecordStore.h"

namespace {

const char kUsage[] =
    "用法: vorpade-admin [--data 目录] records [--since 日期] [--room 房间] [--csv [--raw]]\n"
    "      vorpade-admin [--data 目录] events [--since 日期] [--room 房间] [--csv [--raw]]\n"
    "      vorpade-admin [--data 目录] migrate --to-postgresql 连接串\n"
    "      vorpade-admin [--data 目录] check\n";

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
    std::string conninfo;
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
    {"room", '\0', "房间", "records、events: 只列这个房间的"},
    {"csv", '\0', "", "records、events: 以 CSV 输出"},
    {"raw", '\0', "", "与 --csv 一起: 单元格原样输出，不为公式样式的内容加 '"},
    {"to-postgresql", '\0', "连接串", "migrate: 目标 PostgreSQL 数据库"},
});

Arguments ParseArguments(const std::vector<std::string>& args) {
    std::string error;
    const platform::CommandLine line = platform::CommandLine::Parse(args, kOptions, error, 1);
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
    parsed.conninfo = line.Value("to-postgresql");
    const std::string data = line.Value("data");
    if (parsed.command.empty()) throw UsageError("缺少命令（records、events、migrate 或 check）");
    const bool listing = parsed.command == "records" || parsed.command == "events";
    if (!listing && (parsed.since || !parsed.room.empty() || parsed.csv)) {
        throw UsageError("--since、--room 和 --csv 只用于 records 和 events");
    }
    if (parsed.raw && !parsed.csv) throw UsageError("--raw 只与 --csv 一起使用");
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
        auto store = std::make_unique<PostgresRecordStore>(settings.Conninfo);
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

using Table = std::vector<std::vector<std::string>>;

void PrintTable(const std::vector<std::string>& tableHeader, const std::vector<std::string>& csvHeader,
                const Table& rows, bool csv, bool raw, std::ostream& out) {
    if (csv) {
        Table all = {csvHeader};
        all.insert(all.end(), rows.begin(), rows.end());
        for (const auto& row : all) {
            for (std::size_t c = 0; c < row.size(); ++c) out << (c ? "," : "") << CsvField(row[c], raw);
            out << "\r\n";
        }
        return;
    }
    Table all = {tableHeader};
    for (const auto& row : rows) {
        std::vector<std::string> shown;
        for (const auto& cell : row) shown.push_back(Printable(cell));
        all.push_back(std::move(shown));
    }
    std::vector<std::size_t> widths(tableHeader.size(), 0);
    for (const auto& row : all) {
        for (std::size_t c = 0; c < row.size(); ++c)
            widths[c] = std::max(widths[c], platform::DisplayWidth(row[c]));
    }
    for (const auto& row : all) {
        std::string line;
        for (std::size_t c = 0; c < row.size(); ++c) {
            line += row[c];
            if (c + 1 < row.size()) line += std::string(widths[c] - platform::DisplayWidth(row[c]) + 2, ' ');
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out << line << '\n';
    }
    out << "共 " << rows.size() << " 行\n";
}

int ListRecords(const Arguments& args, std::ostream& out) {
    const std::unique_ptr<RecordStore> store = OpenConfiguredStore(args);
    Table rows;
    for (const IssueCardRecord& r : store->IssueCardRecords({args.since, args.room})) {
        rows.push_back({TimeText(r.OpratingTime), r.RoomNo, r.CardNo, r.RegisterId,
                        std::to_string(r.CardType), r.IsCopy ? "1" : "0", TimeText(r.LastCheckInTime),
                        TimeText(r.CheckInTime), TimeText(r.CheckOutTime), r.GuestName});
    }
    PrintTable(
        {"操作时间", "房间", "卡号", "登记号", "卡类型", "副卡", "开始时间", "入住时间", "离店时间", "客人"},
        {"OpratingTime", "RoomNo", "CardNo", "RegisterId", "CardType", "IsCopy", "LastCheckInTime",
         "CheckInTime", "CheckOutTime", "GuestName"},
        rows, args.csv, args.raw, out);
    return 0;
}

int ListEvents(const Arguments& args, std::ostream& out, std::ostream& err) {
    const std::unique_ptr<RecordStore> store = OpenConfiguredStore(args);
    if (!store->KeepsCardTrail()) {
        err << "vorpade-admin: 记录库没有卡操作记录（Option.ini [Database] CardTrail=1 时才保存）\n";
        return 1;
    }
    Table rows;
    for (const CardEvent& e : store->CardEvents({args.since, args.room})) {
        rows.push_back({platform::FormatDateTime(e.EventTime), e.Operation,
                        e.ResultCode.empty() ? "无回复" : e.ResultCode,
                        e.CardNo ? std::to_string(*e.CardNo) : "", e.RoomKey, e.RegisterId, e.EncoderId,
                        e.Peer, e.UserName, e.Reason});
    }
    PrintTable({"时间", "操作", "结果", "卡号", "房间", "登记号", "编码器", "来源", "用户", "原因"},
               {"EventTime", "Operation", "ResultCode", "CardNo", "RoomKey", "RegisterId", "EncoderId",
                "Peer", "UserName", "Reason"},
               rows, args.csv, args.raw, out);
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

int Migrate(const Arguments& args, std::ostream& out) {
    if (sodium_init() < 0) throw std::runtime_error("libsodium 无法初始化");
    const std::unique_ptr<SqliteRecordStore> source = OpenClientDb(args);
    PostgresRecordStore target(args.conninfo);
    target.Connect();

    CopyCount rooms;
    for (const auto& [roomNo, time] : source->Rooms()) rooms.Add(target.ImportRoom(roomNo, time));

    CopyCount records;
    ImportKeys recordKeys;
    for (const IssueCardRecord& r : source->IssueCardRecords({})) {
        const std::string key =
            recordKeys.Next({r.RegisterId, r.CardNo, r.RoomNo, std::to_string(r.CardType),
                             TimeText(r.LastCheckInTime), TimeText(r.CheckInTime), TimeText(r.CheckOutTime),
                             r.IsCopy ? "1" : "0", r.GuestName, TimeText(r.OpratingTime)});
        records.Add(target.ImportIssueCardRecord(r, key));
    }

    CopyCount events;
    ImportKeys eventKeys;
    for (const CardEvent& e : source->CardEvents({})) {
        const std::string key = eventKeys.Next(
            {platform::FormatDateTime(e.EventTime), e.Peer, e.UserName, e.Operation, e.EncoderId,
             e.ResultCode, e.Reason, e.CardNo ? std::to_string(*e.CardNo) : "", e.RoomKey, e.RegisterId});
        events.Add(target.ImportCardEvent(e, key));
    }

    out << "房间: " << rooms << '\n';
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

int Check(const Arguments& args, std::ostream& out) {
    const std::unique_ptr<RecordStore> store = OpenConfiguredStore(args);
    const std::vector<std::string> lines = store->CheckIntegrity();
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
        if (args.command == "migrate") return Migrate(args, out);
        if (args.command == "check") return Check(args, out);
        err << "vorpade-admin: 未知命令: " << args.command << "（vorpade-admin --help 查看用法）\n";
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

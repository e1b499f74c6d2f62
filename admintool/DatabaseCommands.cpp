// init-db, counter, prune and check: the store's schema, counter, age and health.
#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "admintool/AdminCommands.h"
#include "admintool/AdminStores.h"
#include "encoder/VorpadeUnit.h"
#include "platform/IniFile.h"
#include "store/PostgresRecordStore.h"
#include "store/RecordSpool.h"

namespace admintool {

int InitDb(const Arguments& args, std::ostream& out) {
    const std::unique_ptr<PostgresRecordStore> store = OpenDatabase(args);
    const int found = store->InitSchema(args.deskRole, args.readerRole);
    // `found` is the version the database had before InitSchema ran, with 0 for a new one. The
    // version printed first is the program's own in all three cases.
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
    // The flag is settled before the database is opened, so a missing one is reported without any
    // connection. --hotel-flag wins over Option.ini.
    if (flagText.empty())
        flagText = platform::IniFile(OptionFile(args)).ReadString("DoorLockOptions", "HotelFlag", "");
    if (flagText.empty()) throw UsageError("没有酒店标识: 请用 --hotel-flag 指定");
    const int32_t flag = StrToDecimalInt(flagText);
    const std::unique_ptr<PostgresRecordStore> store = OpenDatabase(args);
    store->Connect();
    // atLeast holds a value here because CheckOptionsFitCommand refuses counter without it. What
    // gets printed is the store's answer, not the number asked for.
    const int64_t counter = store->RaiseCounter(flag, *args.atLeast);
    out << "卡号计数: 酒店标识 " << flag << " = " << counter << "\n";
    return 0;
}

int Prune(const Arguments& args, std::ostream& out) {
    // Opened without `create`: a missing Client.db is an error, not a new empty store with nothing
    // to delete. `before` is set, as ReadOptionValues refuses prune without it.
    const std::unique_ptr<RecordStore> store = OpenStoreToChange(args);
    const PruneCount count = store->Prune(*args.before);
    out << "已删除 " << platform::FormatDateTime(*args.before) << " 以前的发卡记录 " << count.records
        << " 行，卡操作记录 " << count.events << " 行\n";
    return 0;
}

// Collects findings in `lines`, first from the store and then from the spool files, and derives
// the exit status from them alone. The replication and counter parts that follow are information
// and leave the status as it is.
int Check(const Arguments& args, std::ostream& out) {
    const std::unique_ptr<RecordStore> store = OpenConfiguredStore(args);
    std::vector<std::string> lines = store->CheckIntegrity();
    // Rows the desk could not write yet wait in its spool file; they are written once the store
    // takes rows again.
    std::size_t unreadable = 0;
    const RecordSpool spool(args.dataDirectory + RecordSpool::kFileName);
    const std::vector<RecordSpool::Entry> entries = spool.Entries(&unreadable);
    const std::size_t aside = spool.BadLines();
    if (!entries.empty() || unreadable > 0 || aside > 0) {
        // The lone "ok" has to go before spool findings are added. With a healthy store and 3
        // waiting rows, `lines` goes from {"ok"} to empty to one finding; that is again a single
        // line, but not "ok", so the result is 1.
        if (lines.size() == 1 && lines[0] == "ok") lines.clear();
        if (!entries.empty()) {
            const RecordSpool::Stats stats = RecordSpool::StatsOf(entries);
            std::string line =
                "暂存文件 " + spool.Path() + " 中有 " + std::to_string(entries.size()) + " 行尚未写入记录库";
            if (stats.oldest) line += "，最早的记录时间 " + platform::FormatDateTime(*stats.oldest);
            lines.push_back(line);
        }
        if (unreadable > 0)
            lines.push_back("暂存文件 " + spool.Path() + " 中有 " + std::to_string(unreadable) +
                            " 行无法读取");
        // Set aside by the desk, never deleted: a person decides what becomes of them.
        if (aside > 0)
            lines.push_back(spool.BadPath() + " 中有 " + std::to_string(aside) +
                            " 行暂存记录无法读取，未写入记录库，请人工查看");
    }
    const bool ok = lines.size() == 1 && lines[0] == "ok";
    out << "记录库 (" << store->Kind() << "): " << (ok ? "完好" : "有问题") << '\n';
    if (!ok) {
        for (const auto& line : lines) out << "  " << line << '\n';
    }
    // The cast gives null for a store of another kind, and the report is skipped. A StoreError
    // while reading it becomes a line of output, so the counters below are still shown.
    if (auto* shared = dynamic_cast<PostgresRecordStore*>(store.get())) {
        // What replication the database runs with decides what a failover can lose.
        try {
            for (const std::string& line : shared->ReplicationReport()) out << line << '\n';
        } catch (const StoreError& e) {
            out << "复制: 无法查看 (" << e.what() << ")\n";
        }
    }
    // The card counter lives either in the store or in Option.ini, and the store tells which. With
    // several hotel flags in one database, each gets its own line.
    if (store->KeepsCardCounter()) {
        const std::vector<CounterRow> counters = store->Counters();
        if (counters.empty()) out << "卡号计数: 尚无\n";
        for (const CounterRow& row : counters) {
            out << "卡号计数: 酒店标识 " << row.HotelFlag << " = " << row.CurrentCardNo << '\n';
        }
    } else {
        const platform::IniFile ini(OptionFile(args));
        // Shows 1 when Option.ini has no CurrentCardNo yet.
        out << "卡号计数 (Option.ini): 酒店标识 " << ini.ReadString("DoorLockOptions", "HotelFlag", "")
            << " = " << ini.ReadString("DoorLockOptions", "CurrentCardNo", "1") << '\n';
    }
    return ok ? 0 : 1;
}

}  // namespace admintool

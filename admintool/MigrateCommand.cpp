// migrate: Client.db and Option.ini's card counter copied into the shared store, each row once.
#include <sodium.h>
#include <unistd.h>

#include <cstddef>
#include <map>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "admintool/AdminCommands.h"
#include "admintool/AdminStores.h"
#include "admintool/Listings.h"
#include "encoder/VorpadeUnit.h"
#include "platform/Errors.h"
#include "platform/IniFile.h"
#include "store/RowColumns.h"

namespace admintool {

namespace {

// A row's identity for a copy: a digest of its values, and how many identical rows came
// before it in the source, so a second run finds every row present and two equal rows both
// arrive once.
class ImportKeys {
public:
    // The key of the row whose first `columns` values are `values`.
    std::string Next(const RowValues& values, std::size_t columns) {
        std::string joined;
        for (std::size_t i = 0; i < columns; ++i) {
            joined += values[i].value_or("");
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

// One copy's rows into the shared store. On a terminal it shows how far it is; a time the old
// store holds that is no time is named in `notes`, never copied as another time.
class RowCopy {
public:
    RowCopy(PostgresRecordStore& target, std::ostream& err)
        : target_(target), err_(err), terminal_(::isatty(STDERR_FILENO) == 1) {}

    CopyCount Rooms(SqliteRecordStore& source) {
        CopyCount rooms;
        for (const auto& [roomNo, time] : source.Rooms()) rooms.Add(target_.ImportRoom(roomNo, time));
        return rooms;
    }

    CopyCount Records(CardRecords& source) {
        CopyCount records;
        ImportKeys keys;
        source.ForEachIssueCardRecord({}, [&](const IssueCardRecord& r) {
            const std::string key = keys.Next(RecordValues(r), kOriginalRecordColumns);
            records.Add(target_.ImportIssueCardRecord(r, key));
            for (const std::string& time : r.UnreadableTimes) {
                notes.push_back("发卡记录（登记号 " + r.RegisterId + "，卡号 " + r.CardNo +
                                "）的时间无法识别，以空值复制: " + time);
            }
            Progress("复制发卡记录", records.total);
        });
        Progress("复制发卡记录", records.total, true);
        return records;
    }

    CopyCount Events(CardRecords& source) {
        CopyCount events;
        ImportKeys keys;
        source.ForEachCardEvent({}, [&](const CardEvent& e) {
            if (!e.UnreadableTime.empty()) {
                notes.push_back("卡操作记录（" + e.Operation + "，登记号 " + e.RegisterId +
                                "）的时间无法识别，未复制: " + e.UnreadableTime);
                return;
            }
            // Client.db's trail has no hotel flag: the key is over the columns its rows have.
            const std::string key = keys.Next(EventValues(e), kClientDbEventColumns);
            events.Add(target_.ImportCardEvent(e, key));
            Progress("复制卡操作记录", events.total);
        });
        Progress("复制卡操作记录", events.total, true);
        return events;
    }

    std::vector<std::string> notes;

private:
    void Progress(const char* what, std::size_t done, bool last = false) {
        if (terminal_ && (last || done % 1000 == 0))
            err_ << "\r" << what << ": " << done << " 行" << (last ? "\n" : "") << std::flush;
    }

    PostgresRecordStore& target_;
    std::ostream& err_;
    bool terminal_;
};

// The FIAS room table goes over whole into a database that has none yet; one it has is kept.
void CopyPmsRoomTable(RoomTable& source, RoomTable& target, std::ostream& out) {
    const std::vector<PmsRoom> pmsRooms = source.PmsRooms();
    if (pmsRooms.empty()) return;
    if (target.PmsRooms().empty()) {
        target.ReplacePmsRooms(pmsRooms);
        out << "FIAS 房间表: 复制 " << pmsRooms.size() << " 个房间\n";
    } else {
        out << "FIAS 房间表: 数据库已有房间表，未复制\n";
    }
}

// Option.ini's counter of its hotel flag: the shared one becomes the higher of the two.
void CopyCounter(const Arguments& args, PostgresRecordStore& target, std::ostream& out) {
    const platform::IniFile ini(OptionFile(args));
    const std::string hotelFlag = ini.ReadString("DoorLockOptions", "HotelFlag", "");
    const std::string counter = ini.ReadString("DoorLockOptions", "CurrentCardNo", "");
    if (hotelFlag.empty() || counter.empty()) {
        out << "卡号计数: Option.ini 没有酒店标识或卡号计数，未复制\n";
        return;
    }
    const int32_t flag = StrToDecimalInt(hotelFlag);
    const int64_t current = platform::StrToInt(counter);
    if (target.ImportCounter(flag, current)) {
        out << "卡号计数: 酒店标识 " << flag << " 从 " << current << " 开始\n";
    } else {
        out << "卡号计数: 酒店标识 " << flag << " 已有计数，未改变\n";
    }
}

}  // namespace

int Migrate(const Arguments& args, std::ostream& out, std::ostream& err) {
    if (sodium_init() < 0) throw std::runtime_error("libsodium 无法初始化");
    const std::unique_ptr<SqliteRecordStore> source = OpenClientDb(args);
    PostgresRecordStore target(args.conninfo, AdminOptions(LoadStoreSettings(OptionFile(args))));
    target.Connect();

    RowCopy copy(target, err);
    const CopyCount rooms = copy.Rooms(*source);
    const CopyCount records = copy.Records(*source);
    const CopyCount events = copy.Events(*source);
    for (const std::string& note : copy.notes) out << Printable(note) << '\n';

    out << "房间: " << rooms << '\n';
    CopyPmsRoomTable(*source, target, out);
    out << "发卡记录: " << records << '\n';
    out << "卡操作记录: " << events << '\n';
    CopyCounter(args, target, out);
    return 0;
}

}  // namespace admintool

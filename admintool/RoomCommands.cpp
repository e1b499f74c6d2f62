// rooms: the room table imported from a CSV file, listed, set and removed row by row.
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "admintool/AdminCommands.h"
#include "admintool/AdminStores.h"
#include "admintool/Listings.h"
#include "platform/SettingFile.h"
#include "platform/Text.h"

namespace admintool {

namespace {

// The cells of one CSV line (quoted cells may hold commas and doubled quotes); nullopt when a
// quote is left open.
std::optional<std::vector<std::string>> CsvCells(const std::string& line) {
    // Begins with one empty cell, so an empty line gives one cell and `a,b,` gives three, the last
    // of them empty.
    std::vector<std::string> cells(1);
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            // Inside quotes a doubled quote stands for one: `"a""b"` becomes a"b. Both are
            // consumed together, or the second would be taken for the closing quote.
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                cells.back() += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                cells.back() += c;
            }
        } else if (c == '"') {
            // A quote opens quoting wherever it stands in the cell, so `ab"c,d"` is the single
            // cell abc,d.
            quoted = true;
        } else if (c == ',') {
            cells.emplace_back();
        } else {
            cells.back() += c;
        }
    }
    // The caller passes single lines, so a quoted cell cannot run on over a line break; it ends
    // here as an open quote.
    if (quoted) return std::nullopt;
    return cells;
}

// Takes each character's length from its lead byte, then wants the form 10xxxxxx of each byte
// after it. For E6 88 BF, E6 >> 4 is 14, so two such bytes must follow. Empty text passes.
bool IsUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80         ? 1
                                   : (lead >> 5) == 6  ? 2
                                   : (lead >> 4) == 14 ? 3
                                   : (lead >> 3) == 30 ? 4
                                                       : 0;
        // Length 0 is a byte that cannot begin a character, such as a stray 0x80. The bounds test
        // must come before the loop below, which would otherwise read past the end of a character
        // cut short.
        if (length == 0 || i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        }
        i += length;
    }
    return true;
}

// Strips spaces and tabs only. It is applied to cells after CsvCells has dropped the quotes, so
// blanks at the ends of a quoted cell go too.
std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
    std::size_t start = 0;
    while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
    return text.substr(start);
}

// A field of a refused line as the problem shows it: a long one only by its beginning.
constexpr std::size_t kShownFieldCharacters = 80;

// Equal byte sizes mean that nothing was cut, and the field is shown whole. Otherwise the note
// gives the size of the whole field in bytes, though the limit is named in characters.
std::string ShownField(const std::string& field) {
    const std::string shown = platform::FirstCharacters(field, kShownFieldCharacters);
    if (shown.size() == field.size()) return field;
    return shown + "…（共 " + std::to_string(field.size()) + " 字节）";
}

// The rows of a room file, or the problems of its lines ("第 N 行: ..."). The file is read only
// when it is a regular file of a room table's size (a FIFO or a device would never end).
std::vector<PmsRoom> ReadRoomFile(const std::string& path, std::vector<std::string>& problems) {
    std::istringstream file(platform::ReadSettingFile(path));
    std::vector<PmsRoom> rooms;
    std::map<std::string, std::size_t> seen;  // PMS room -> line
    std::string line;
    std::size_t number = 0;
    // Stays true until the first line that is UTF-8 and not blank, which is then judged as the
    // header whatever its line number.
    bool header = true;
    while (std::getline(file, line)) {
        ++number;
        // getline removes only the \n, so a file with CRLF line ends leaves a \r that would stick
        // to the last cell.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // A byte order mark can stand only at the start of the file. Left in place, it would
        // become part of the first cell, and the header would not match pms_room.
        if (number == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
        const std::string where = "第 " + std::to_string(number) + " 行: ";
        if (!IsUtf8(line)) {
            problems.push_back(where + "不是 UTF-8 文本（请以 UTF-8 保存文件）");
            continue;
        }
        // Blank lines are skipped but were already counted, so the numbers in the problems agree
        // with what an editor shows.
        if (Trimmed(line).empty()) continue;
        const std::optional<std::vector<std::string>> cells = CsvCells(line);
        if (header) {
            // Cleared even when the header is wrong: the mistake is reported once and the lines
            // after it are still checked as rooms.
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
        if (!PmsRoomProblem(room).empty()) {
            // Every field is at most a few characters, so one cut short is still refused.
            problems.push_back(where +
                               PmsRoomProblem({ShownField(room.PmsRoomNo), ShownField(room.BuildingCode),
                                               ShownField(room.FloorCode), ShownField(room.RoomNo)}));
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
    // No line counted as a header, which is also the case for a file of nothing but blank lines.
    if (header) problems.push_back("文件为空: 至少应有表头 pms_room,building,floor,room");
    return rooms;
}

}  // namespace

// Picks the action by the first operand; any word other than list, import and set is handled as a
// removal. The operands are indexed without a check here, so their number must be settled before
// the call. Returns 1 for a refused file or a room that is not in the table.
int Rooms(const Arguments& args, std::ostream& out, std::ostream& err) {
    const std::string& what = args.operands[0];
    if (what == "list") {
        const std::unique_ptr<RecordStore> store = OpenConfiguredStore(args);
        // Read once into memory, so that both passes of a table listing go over the same rows.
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
        // The problems are printed together, and the store is not opened until there are none, so
        // a refused file leaves the room table as it was.
        if (!problems.empty()) {
            for (const std::string& problem : problems) err << Printable(problem) << '\n';
            err << "vorpade-admin: " << args.operands[1] << " 有 " << problems.size()
                << " 处错误，房间表未做任何更改\n";
            return 1;
        }
        const std::unique_ptr<RecordStore> store = OpenStoreToChange(args, true);
        // Counted before the replacement, which takes the old rows away. A file with only its
        // header has no problems and hands over an empty list.
        const std::size_t before = store->PmsRooms().size();
        store->ReplacePmsRooms(rooms);
        out << "房间表已替换: " << rooms.size() << " 个房间（原有 " << before << " 个）\n";
        return 0;
    }
    if (what == "set") {
        const PmsRoom room{args.operands[1], args.operands[2], args.operands[3], args.operands[4]};
        // Checked before the store is opened. Unlike the cells of an imported file, the operands
        // are used untrimmed.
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

}  // namespace admintool

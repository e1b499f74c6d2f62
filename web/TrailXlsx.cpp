/*
 * Builds the Excel download of the trail: a workbook is written to a temporary file, read back and
 * sent as the response. WriteWorkbook creates the workbook and its formats, and WriteTrail and
 * WriteRecords each pull batches from a RowWalk into a Sheet. A Sheet tracks the current row, the
 * row limit and the column widths. Rows must be written from top to bottom and Finish must come
 * before the workbook is closed.
 */
#include <httplib.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "store/RecordStore.h"
#include "web/ConsolePages.h"
#include "web/RoomNames.h"
#include "web/TrailExport.h"
#include "web/TrailRequest.h"
#include "web/WebConsole.h"
#include "web/WebPages.h"

namespace web {

namespace {

constexpr const char* kPlain = "text/plain; charset=utf-8";
constexpr const char* kXlsx = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
// A file of its own in the temporary directory, removed with this object.
class TemporaryFile {
public:
    TemporaryFile() {
        // mkstemp replaces the six X in place with a unique ending, which is why the name is a
        // writable string and is kept only after the call.
        std::string name = (std::filesystem::temp_directory_path() / "vorpade-export-XXXXXX").string();
        const int fd = mkstemp(name.data());
        if (fd < 0) throw std::runtime_error("无法创建临时文件");
        // Only the name is needed from here on, since the workbook library and the later read open
        // the file by path.
        close(fd);
        path_ = name;
    }
    ~TemporaryFile() { std::remove(path_.c_str()); }
    // A copy would remove the same file a second time, possibly while the other object still uses
    // it.
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// The width a text takes in a cell, in the widths of a digit: Chinese characters take two.
double TextWidth(const std::string& text) {
    double width = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // The first byte of a UTF-8 character tells its length, and characters of three or four
        // bytes count as two digits wide. "卡号A1" gives 2 + 2 + 1 + 1 = 6.
        const std::size_t length = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
        width += length >= 3 ? 2 : 1;
        i += length;
    }
    return width;
}

// One sheet written row by row: the header frozen, text cells kept as text, times as dates,
// and the columns as wide as what they hold.
class Sheet {
public:
    Sheet(lxw_workbook* book, const char* name, const std::vector<std::string>& headers, lxw_format* bold,
          lxw_format* date)
        : sheet_(workbook_add_worksheet(book, name)), date_(date), widths_(headers.size(), 0) {
        if (sheet_ == nullptr) throw std::runtime_error("无法生成表格");
        // The headings go through Text while row_ is 0, so they count towards the column widths
        // too. widths_ has one entry per heading, so a column index must stay below their number.
        for (std::size_t c = 0; c < headers.size(); ++c) Text(c, headers[c], bold);
        worksheet_freeze_panes(sheet_, 1, 0);
        row_ = 1;
    }

    // Whether another row fits; when not, the last row says what was left out.
    bool Room() {
        // Row 0 is the header, so data fills rows 1 to kDownloadRows. With a limit of 3, rows 1 to
        // 3 hold data and the note goes to row 4.
        if (row_ <= kDownloadRows) return true;
        // The writing loops ask again after the first refusal, and noted_ keeps the note from
        // being written twice.
        if (!noted_) {
            Text(0, DownloadLimitNote(), nullptr);
            noted_ = true;
        }
        return false;
    }
    void Text(std::size_t column, const std::string& text, lxw_format* format = nullptr) {
        // An empty text leaves the cell unwritten and the width unchanged.
        if (text.empty()) return;
        worksheet_write_string(sheet_, row_, static_cast<lxw_col_t>(column), text.c_str(), format);
        widths_[column] = std::max(widths_[column], TextWidth(text));
    }
    void Time(std::size_t column, const std::optional<platform::DateTime>& time,
              const std::string& unreadable) {
        // A missing time falls back to the raw text. Where that is empty as well, the cell stays
        // blank.
        if (!time) {
            Text(column, unreadable);
            return;
        }
        // Splits the time into its day and the rest: 2024-05-03 14:05:09 becomes the date
        // 2024-05-03 and a clock of 14, 5 and 9.
        const auto day = std::chrono::floor<std::chrono::days>(*time);
        const std::chrono::year_month_day ymd{day};
        const std::chrono::hh_mm_ss clock{*time - day};
        lxw_datetime value{static_cast<int>(ymd.year()),
                           static_cast<int>(static_cast<unsigned>(ymd.month())),
                           static_cast<int>(static_cast<unsigned>(ymd.day())),
                           static_cast<int>(clock.hours().count()),
                           static_cast<int>(clock.minutes().count()),
                           static_cast<double>(clock.seconds().count())};
        worksheet_write_datetime(sheet_, row_, static_cast<lxw_col_t>(column), &value, date_);
        // 19 is the length of a time shown as yyyy-mm-dd hh:mm:ss, the number format WriteWorkbook
        // sets. The two belong together.
        widths_[column] = std::max(widths_[column], 19.0);
    }
    // The library's constant memory mode drops a row from memory once a later one is begun, so the
    // cells of a row must be complete before this call.
    void EndRow() { ++row_; }
    // Sets the widths found; called once every row is written.
    void Finish() {
        // Two digits of margin are added and the width is capped at 60: a widest text of 19 gives
        // 21, one of 80 gives 60.
        for (std::size_t c = 0; c < widths_.size(); ++c)
            worksheet_set_column(sheet_, static_cast<lxw_col_t>(c), static_cast<lxw_col_t>(c),
                                 std::min(widths_[c] + 2, 60.0), nullptr);
    }

private:
    // The worksheet and the format belong to the workbook, which frees them when it closes. A
    // Sheet must not be used after that.
    lxw_worksheet* sheet_;
    lxw_format* date_;
    std::vector<double> widths_;
    lxw_row_t row_ = 0;
    bool noted_ = false;
};

void WriteTrail(lxw_workbook* book, lxw_format* bold, lxw_format* date, RecordStore& store,
                const TrailFilter& filter, const RoomNames& rooms) {
    Sheet sheet(
        book, "卡操作",
        {"时间", "操作", "结果", "原因", "卡号", "房间", "登记号", "来源", "操作员", "读卡器", "前台"}, bold,
        date);
    RowWalk<CardEvent> rows = TrailRows(store, filter);
    // The empty check comes before Room, because Room writes the note when it refuses. A trail of
    // exactly kDownloadRows rows thus ends without a note claiming that rows were left out.
    for (std::vector<CardEvent> events = rows.Next(); !events.empty() && sheet.Room(); events = rows.Next()) {
        for (const CardEvent& e : events) {
            if (!sheet.Room()) break;
            // EventTime counts only when UnreadableTime is empty; otherwise the stored text is
            // shown in the time column. The column numbers here follow the order of the headings
            // above.
            sheet.Time(0, e.UnreadableTime.empty() ? std::optional(e.EventTime) : std::nullopt,
                       e.UnreadableTime);
            sheet.Text(1, OperationName(e.Operation));
            sheet.Text(2, ResultWords(e.ResultCode));
            sheet.Text(3, ReasonWords(e.ResultCode, e.ReasonCode, e.Reason));
            sheet.Text(4, CardNumberWords(e.CardNo));
            sheet.Text(5, rooms.Name(e.RoomKey));
            sheet.Text(6, e.RegisterId);
            sheet.Text(7, e.Peer);
            sheet.Text(8, e.UserName);
            sheet.Text(9, e.EncoderId);
            sheet.Text(10, e.Desk);
            sheet.EndRow();
        }
    }
    sheet.Finish();
}

void WriteRecords(lxw_workbook* book, lxw_format* bold, lxw_format* date, RecordStore& store,
                  const TrailFilter& filter, const RoomNames& rooms) {
    Sheet sheet(book, "发卡记录",
                {"操作时间", "房间", "卡号", "客人", "登记号", "入住", "离店", "副卡", "已写卡"}, bold, date);
    RowWalk<IssueCardRecord> rows = IssueRecordRows(store, filter);
    // This sheet has its own row counter, so the limit applies to it separately from the card
    // trail's sheet.
    for (std::vector<IssueCardRecord> records = rows.Next(); !records.empty() && sheet.Room();
         records = rows.Next()) {
        for (const IssueCardRecord& r : records) {
            if (!sheet.Room()) break;
            sheet.Time(0, r.OpratingTime, "");
            sheet.Text(1, rooms.Name(r.RoomNo));
            sheet.Text(2, CardNumberWords(r.CardNo));
            sheet.Text(3, r.GuestName);
            sheet.Text(4, r.RegisterId);
            sheet.Time(5, r.CheckInTime, "");
            sheet.Time(6, r.CheckOutTime, "");
            sheet.Text(7, r.IsCopy ? "是" : "否");
            // An unknown state leaves the cell blank, so it can be told apart from a no.
            if (r.Written) sheet.Text(8, *r.Written ? "是" : "否");
            sheet.EndRow();
        }
    }
    sheet.Finish();
}

// Writes the workbook of `filter` to `path`. Throws what the store throws, and when the
// workbook cannot be written.
void WriteWorkbook(const std::string& path, RecordStore& store, const TrailFilter& filter) {
    const RoomNames rooms(store);
    lxw_workbook_options options{};
    // Rows go to the library's temporary files as they are written, not into memory.
    options.constant_memory = LXW_TRUE;
    // The deleter closes the workbook when a store failure or a sheet error throws past this
    // point, so its memory and temporary files are released.
    std::unique_ptr<lxw_workbook, void (*)(lxw_workbook*)> book(workbook_new_opt(path.c_str(), &options),
                                                                [](lxw_workbook* b) {
                                                                    if (b != nullptr) workbook_close(b);
                                                                });
    if (!book) throw std::runtime_error("无法生成表格");
    lxw_format* bold = workbook_add_format(book.get());
    format_set_bold(bold);
    lxw_format* date = workbook_add_format(book.get());
    format_set_num_format(date, "yyyy-mm-dd hh:mm:ss");
    // Without a kept card trail that sheet is left out, and the issue records become the only one.
    if (store.KeepsCardTrail()) WriteTrail(book.get(), bold, date, store, filter, rooms);
    WriteRecords(book.get(), bold, date, store, filter, rooms);
    // Closing is what writes the file to the path, so its errors show up here. release() comes
    // first because workbook_close frees the workbook, and the deleter would otherwise close it
    // again.
    const lxw_error closed = workbook_close(book.release());
    if (closed != LXW_NO_ERROR)
        throw std::runtime_error(std::string("无法生成表格：") + lxw_strerror(closed));
}

}  // namespace

void TrailXlsx(const WebConsoleSources& sources, const httplib::Request& request,
               httplib::Response& response) {
    if (!sources.store) {
        response.status = 503;
        response.set_content("记录库无法打开：" + sources.storeProblem + "\n", kPlain);
        return;
    }
    try {
        const TrailRequest trail = ReadTrailRequest(request, sources.store.get());
        // Lives inside the try block, so the file is removed after a failure as well as after a
        // complete read.
        const TemporaryFile file;
        WriteWorkbook(file.Path(), *sources.store, trail.filter);
        std::ifstream in(file.Path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A file that could not be opened leaves the stream failed but not at its end, and so ends
        // up here instead of being sent as an empty download.
        if (!in.good() && !in.eof()) throw std::runtime_error("无法读取生成的表格");
        // The download header is set only once the bytes are in hand, so an earlier failure is
        // answered as plain text with 503.
        response.set_header("Content-Disposition", "attachment; filename=\"trail.xlsx\"");
        response.set_content(bytes, kXlsx);
    } catch (const std::exception& e) {
        response.status = 503;
        response.set_content(std::string("无法导出表格：") + e.what() + "\n", kPlain);
    }
}

}  // namespace web

/*
 * Prints rows either as CSV or as an aligned table, with the rows coming from a callback that
 * emits them one by one. CSV is streamed in a single pass. A table needs two, one to measure the
 * columns and one to print, so the row source is called twice and should give the same rows both
 * times.
 */
#include "admintool/Listings.h"

#include <algorithm>
#include <ostream>
#include <string_view>

#include "platform/Text.h"

namespace admintool {

std::string TimeText(const std::optional<platform::DateTime>& time) {
    return time ? platform::FormatDateTime(*time) : "";
}

std::string Printable(const std::string& text) {
    return platform::WithVisibleControls(text);
}

void PrintListing(const Row& tableHeader, const Row& csvHeader, const RowSource& rows, const Arguments& args,
                  std::ostream& out) {
    if (args.csv) {
        if (args.bom) out << "\xEF\xBB\xBF";
        const auto write = [&](const Row& row) {
            for (std::size_t c = 0; c < row.size(); ++c)
                out << (c ? "," : "") << platform::CsvCell(row[c], args.raw);
            out << "\r\n";
        };
        // CSV has its own header names and no closing count line, so each line after the header is
        // data.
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
            // With a column 8 wide and a cell of 2, this adds 8 - 2 + 2 = 8 blanks, and the next
            // column starts at 10. The max keeps the unsigned subtraction from wrapping when a
            // cell in this pass is wider than any measured. `widths` has one entry per heading, so
            // rows must not have more cells than tableHeader.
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

}  // namespace admintool

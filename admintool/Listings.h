#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "admintool/AdminArguments.h"
#include "platform/DateTime.h"

// Listings of what the store holds, as an aligned table or as CSV.
namespace admintool {

std::string TimeText(const std::optional<platform::DateTime>& time);
// A control character in a stored value would break the table's lines or steer the terminal.
std::string Printable(const std::string& text);

using Row = std::vector<std::string>;
// Hands every row of a listing to `emit`, in order, as the store reads them.
using RowSource = std::function<void(const std::function<void(const Row&)>& emit)>;

// Writes a listing without holding its rows: CSV (--csv, --raw, --bom) row by row as they come;
// a table in two passes over the store, the first to find each column's width, and its count of
// rows.
void PrintListing(const Row& tableHeader, const Row& csvHeader, const RowSource& rows, const Arguments& args,
                  std::ostream& out);

}  // namespace admintool

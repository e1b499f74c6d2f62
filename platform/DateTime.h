#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// A local date-time in whole seconds. "No time" is an empty std::optional.
using DateTime = std::chrono::local_seconds;

// Parses "yyyy-MM-dd hh:mm:ss" (one- or two-digit month, day, hour, minute; the seconds
// may be left out). Rejects any other text, impossible dates or times, and year 0000.
std::optional<DateTime> ParseDateTime(std::string_view text);
// The same, throwing InvalidDateTime(text) for a text that does not parse.
DateTime StrToDateTime(std::string_view text);

// "yyyy-MM-dd hh:mm:ss", all zero-padded.
std::string FormatDateTime(DateTime t);
// "yyyymmdd"
std::string FormatCompactDate(DateTime t);
// "YYMMDDHHNN": two-digit year, month, day, hour, minute.
std::string FormatCardTime(DateTime t);
// "YYMMDD"
std::string FormatCardDate(DateTime t);

DateTime AddMinutes(DateTime t, int64_t minutes);
// True from 0001-01-01 00:00:00 to 9999-12-31 23:59:59: the times that format and parse back.
bool InDateRange(DateTime t);
DateTime MakeDateTime(int year, unsigned month, unsigned day, unsigned hour = 0, unsigned minute = 0,
                      unsigned second = 0);

// The local clock. Tests may replace it; an empty function restores the system clock.
DateTime Now();
void SetClockForTesting(std::function<DateTime()> clock);

}  // namespace platform

/*
 * Converts between local date-times and their text forms, and supplies the current time. Parsing
 * reads fields from left to right with a shared position and checks the ranges once the whole text
 * is consumed; formatting goes through Split, which breaks a time into calendar fields. Now reads
 * the system clock unless SetClockForTesting has installed a replacement, which is kept under
 * clockMutex with an atomic flag beside it.
 */
#include "platform/DateTime.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "platform/Errors.h"

namespace platform {

namespace {

using namespace std::chrono;

struct Parts {
    int year;
    unsigned month, day, hour, minute, second;
};

Parts Split(DateTime t) {
    // floor rounds towards the past, so the time of day is never negative, even before 1970: one
    // second before the epoch is 23:59:59 on 1969-12-31.
    const local_days day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss<seconds> hms{t - day};
    return {static_cast<int>(ymd.year()),
            static_cast<unsigned>(ymd.month()),
            static_cast<unsigned>(ymd.day()),
            static_cast<unsigned>(hms.hours().count()),
            static_cast<unsigned>(hms.minutes().count()),
            static_cast<unsigned>(hms.seconds().count())};
}

// Reads between minDigits and maxDigits decimal digits at text[pos].
bool Digits(std::string_view text, std::size_t& pos, std::size_t minDigits, std::size_t maxDigits,
            unsigned& value) {
    // `pos` moves past the digits read even when there are too few, so a caller has to give up
    // after a failure.
    std::size_t start = pos;
    value = 0;
    while (pos < text.size() && pos - start < maxDigits && text[pos] >= '0' && text[pos] <= '9') {
        value = value * 10 + static_cast<unsigned>(text[pos] - '0');
        ++pos;
    }
    return pos - start >= minDigits;
}

bool Expect(std::string_view text, std::size_t& pos, char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
}

std::mutex clockMutex;
std::function<DateTime()> testClock;
// Lets Now skip the mutex while no replacement clock is set.
std::atomic<bool> testClockSet{false};

DateTime SystemNow() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // tm_year counts from 1900 and tm_mon from 0.
    return MakeDateTime(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                        static_cast<unsigned>(local.tm_mday), static_cast<unsigned>(local.tm_hour),
                        static_cast<unsigned>(local.tm_min),
                        static_cast<unsigned>(local.tm_sec > 59 ? 59 : local.tm_sec));  // leap second
}

}  // namespace

std::optional<DateTime> ParseDateTime(std::string_view text) {
    std::size_t pos = 0;
    unsigned year, month, day, hour, minute, second = 0;
    if (!Digits(text, pos, 4, 4, year) || !Expect(text, pos, '-') || !Digits(text, pos, 1, 2, month) ||
        !Expect(text, pos, '-') || !Digits(text, pos, 1, 2, day) || !Expect(text, pos, ' ') ||
        !Digits(text, pos, 1, 2, hour) || !Expect(text, pos, ':') || !Digits(text, pos, 1, 2, minute))
        return std::nullopt;
    // Whatever follows the minutes must be complete seconds: "2024-3-5 7:08" gives 07:08:00, while
    // "2024-3-5 7:08:" is rejected.
    if (pos < text.size()) {
        if (!Expect(text, pos, ':') || !Digits(text, pos, 1, 2, second)) return std::nullopt;
    }
    if (pos != text.size()) return std::nullopt;
    const year_month_day ymd{std::chrono::year{static_cast<int>(year)}, std::chrono::month{month},
                             std::chrono::day{day}};
    // ok() knows month lengths and leap years, so 2023-02-29 is refused here. Year 0 needs its own
    // test because the calendar type accepts it.
    if (year == 0 || !ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    return local_days{ymd} + hours{hour} + minutes{minute} + seconds{second};
}

DateTime StrToDateTime(std::string_view text) {
    if (auto t = ParseDateTime(text)) return *t;
    throw InvalidDateTime(std::string(text));
}

std::string FormatDateTime(DateTime t) {
    const Parts p = Split(t);
    char buffer[32];
    // The year is padded to four digits because ParseDateTime demands exactly four.
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u %02u:%02u:%02u", p.year, p.month, p.day, p.hour,
                  p.minute, p.second);
    return buffer;
}

std::string FormatCompactDate(DateTime t) {
    const Parts p = Split(t);
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%04d%02u%02u", p.year, p.month, p.day);
    return buffer;
}

std::string FormatCardTime(DateTime t) {
    const Parts p = Split(t);
    char buffer[16];
    // Adding 100 before the second remainder keeps the two digits non-negative for years below
    // zero: 2024 gives 24, -1 gives 99.
    std::snprintf(buffer, sizeof buffer, "%02d%02u%02u%02u%02u", ((p.year % 100) + 100) % 100, p.month, p.day,
                  p.hour, p.minute);
    return buffer;
}

std::string FormatCardDate(DateTime t) {
    const Parts p = Split(t);
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%02d%02u%02u", ((p.year % 100) + 100) % 100, p.month, p.day);
    return buffer;
}

DateTime AddMinutes(DateTime t, int64_t minutes) {
    // Qualified because the parameter hides the chrono name. The sum is not range-checked;
    // InDateRange tells whether it still formats and parses back.
    return t + std::chrono::minutes{minutes};
}

bool InDateRange(DateTime t) {
    static const DateTime first = local_days{year{1} / January / 1};
    static const DateTime last =
        local_days{year{9999} / December / 31} + hours{23} + minutes{59} + seconds{59};
    return t >= first && t <= last;
}

DateTime MakeDateTime(int year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                      unsigned second) {
    // Nothing is validated: with a month of 1 to 12, a day past its end rolls over, so 2023-02-30
    // becomes 2023-03-02, and hour 24 lands on the next day.
    const year_month_day ymd{std::chrono::year{year}, std::chrono::month{month}, std::chrono::day{day}};
    return local_days{ymd} + hours{hour} + minutes{minute} + seconds{second};
}

DateTime Now() {
    if (testClockSet.load(std::memory_order_acquire)) {
        std::lock_guard lock(clockMutex);
        // Tested again under the lock, since the clock may have been removed after the flag was
        // read. It runs with clockMutex held, so it must not call Now or SetClockForTesting.
        if (testClock) return testClock();
    }
    return SystemNow();
}

void SetClockForTesting(std::function<DateTime()> clock) {
    std::lock_guard lock(clockMutex);
    testClock = std::move(clock);
    testClockSet.store(static_cast<bool>(testClock), std::memory_order_release);
}

}  // namespace platform

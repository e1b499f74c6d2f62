/*
 * Checks date-time parsing, formatting, minute arithmetic, the supported range and the replaceable
 * clock. Text goes through ParseDateTime and back out through FormatDateTime, so one expected
 * string covers both directions; the other tests build their values with MakeDateTime. The clock
 * is state that outlives a call, so the test that sets it must also reset it.
 */
#include "platform/DateTime.h"

#include <gtest/gtest.h>

#include "platform/Errors.h"

using namespace platform;

TEST(DateTime, ParsesTheFixedFormatOnly) {
    struct Case {
        const char* text;
        // Otherwise the normalized text: one-digit fields are padded and missing seconds become
        // 00, so "2026-02-03 14:00" gives "2026-02-03 14:00:00".
        const char* formatted;  // nullptr: rejected
    } cases[] = {
        {"2026-02-03 04:05:06", "2026-02-03 04:05:06"},
        {"2026-2-3 4:5:06", "2026-02-03 04:05:06"},
        {"2026-02-03 14:00", "2026-02-03 14:00:00"},
        {"2024-02-29 23:59:59", "2024-02-29 23:59:59"},
        {"2026-02-30 00:00:00", nullptr},
        {"2025-02-29 00:00:00", nullptr},
        {"2026-13-01 00:00:00", nullptr},
        {"2026-00-10 00:00:00", nullptr},
        {"2026-01-01 24:00:00", nullptr},
        {"2026-01-01 12:60:00", nullptr},
        {"2026-01-01 12:00:60", nullptr},
        {"2026-01-01", nullptr},
        {"2026-01-01T12:00:00", nullptr},
        {"26-01-01 12:00:00", nullptr},
        {"2026-01-01 12:00:00 ", nullptr},
        {"2026/01/01 12:00:00", nullptr},
        {"", nullptr},
        {"0000-01-01 00:00:00", nullptr},
        {"0001-01-01 00:00:00", "0001-01-01 00:00:00"},
        {"9999-12-31 23:59:59", "9999-12-31 23:59:59"},
    };
    for (const auto& c : cases) {
        auto parsed = ParseDateTime(c.text);
        if (c.formatted == nullptr) {
            EXPECT_FALSE(parsed) << c.text;
        } else {
            // ASSERT, not EXPECT: it leaves the test before the next line would dereference an
            // empty result.
            ASSERT_TRUE(parsed) << c.text;
            EXPECT_EQ(FormatDateTime(*parsed), c.formatted);
        }
    }
    // The throwing variant puts the rejected text, quoted, into its message.
    try {
        StrToDateTime("2026-02-30 00:00:00");
        FAIL();
    } catch (const ConvertError& e) {
        EXPECT_STREQ(e.what(), "'2026-02-30 00:00:00' is not a valid date and time");
    }
}

TEST(DateTime, FormatsAndMinuteArithmetic) {
    const DateTime t = MakeDateTime(2026, 12, 31, 23, 59, 30);
    EXPECT_EQ(FormatDateTime(t), "2026-12-31 23:59:30");
    EXPECT_EQ(FormatCompactDate(t), "20261231");
    // Two-digit year down to the minute; the 30 seconds are dropped.
    EXPECT_EQ(FormatCardTime(t), "2612312359");
    EXPECT_EQ(FormatCardDate(MakeDateTime(2009, 1, 2)), "090102");

    EXPECT_EQ(FormatDateTime(AddMinutes(t, 1)), "2027-01-01 00:00:30");
    // 365 days back is 2025-12-31, so the 366th lands on the 30th.
    EXPECT_EQ(FormatDateTime(AddMinutes(t, -1440 * 366)), "2025-12-30 23:59:30");
    EXPECT_EQ(FormatDateTime(AddMinutes(MakeDateTime(2024, 2, 28, 12), 1440)), "2024-02-29 12:00:00");
    // Exact: many small steps land on the same second as one big one.
    DateTime stepped = t;
    for (int i = 0; i < 100000; ++i) stepped = AddMinutes(stepped, 7);
    EXPECT_EQ(stepped, AddMinutes(t, 700000));
    EXPECT_EQ(stepped - t, std::chrono::minutes(700000));

    // Only the years 1 to 9999 format and parse back.
    const DateTime last = MakeDateTime(9999, 12, 31, 23, 59, 59);
    const DateTime first = MakeDateTime(1, 1, 1);
    EXPECT_TRUE(InDateRange(last));
    EXPECT_TRUE(InDateRange(first));
    // One minute on is 10000-01-01 00:00, just past the range.
    EXPECT_FALSE(InDateRange(AddMinutes(MakeDateTime(9999, 12, 31, 23, 59), 1)));
    EXPECT_FALSE(InDateRange(first - std::chrono::seconds(1)));
}

TEST(DateTime, ClockCanBeSetForTests) {
    const DateTime fixed = MakeDateTime(2026, 3, 4, 5, 6, 7);
    SetClockForTesting([fixed] { return fixed; });
    EXPECT_EQ(Now(), fixed);
    // An empty function brings the real clock back; without this, later callers of Now() would
    // still get the fixed time.
    SetClockForTesting({});
    EXPECT_NE(Now(), fixed);
    EXPECT_GT(Now(), MakeDateTime(2020, 1, 1));
}

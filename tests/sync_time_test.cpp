/*
 * Checks the conversion of Unix milliseconds to UTC text and back, the day count for a calendar
 * date, and the wall clock readings in the same unit. The writer must give a text for each count
 * it gets, while the reader takes two exact lengths, 20 bytes without a fraction and 24 with one.
 * Inside those forms the reader is lenient about values: fields out of range roll over into the
 * next larger one. The last test joins the parts by reading the current time as text and turning
 * it back into a count.
 */
#include "sync.h"

#include "platform/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

using namespace qs::sync;

namespace {

// Counts before 1970 must be split by rounding down, not towards zero. For -86'400'001 that gives
// day -2 with 86'399'999 ms left, so 1969-12-30T23:59:59.999; rounding towards zero would leave a
// negative time of day.
TEST(SyncTime, WritesKnownTimes) {
    struct Case {
        int64_t ms;
        const char* text;
    };
    // The year takes at least four places, sign included, so year -1 is written "-001" and the
    // text stays 24 bytes. Year 10000 needs a fifth digit and makes it longer.
    const Case cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {-1, "1969-12-31T23:59:59.999Z"},
        {-86'400'000, "1969-12-31T00:00:00.000Z"},
        {-86'400'001, "1969-12-30T23:59:59.999Z"},
        {951'782'400'000, "2000-02-29T00:00:00.000Z"},
        {1'700'000'000'123, "2023-11-14T22:13:20.123Z"},
        {253'402'300'799'999, "9999-12-31T23:59:59.999Z"},
        {253'402'300'800'000, "10000-01-01T00:00:00.000Z"},
        {-62'167'219'200'000, "0000-01-01T00:00:00.000Z"},
        {-62'167'219'200'001, "-001-12-31T23:59:59.999Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(iso_from_ms(c.ms), c.text) << c.ms;
}

TEST(SyncTime, WritesEveryCountWithoutFailing) {
    for (const int64_t ms : {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()}) {
        const std::string text = iso_from_ms(ms);
        EXPECT_TRUE(text.ends_with("Z")) << text;
        // Both extremes lie some 292 million years from 1970, so their years need nine digits and
        // the text must outgrow the usual 24 bytes. A cut-off year would fail here.
        EXPECT_GT(text.size(), 24u) << text;
    }
}

TEST(SyncTime, ReadsKnownTexts) {
    struct Case {
        const char* text;
        int64_t ms;
    };
    const Case cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"1970-01-01T00:00:00.000Z", 0},
        {"2000-02-29T00:00:00.000Z", 951'782'400'000},
        {"2023-11-14T22:13:20.123Z", 1'700'000'000'123},
        {"2023-11-14T22:13:20Z", 1'700'000'000'000},
        {"9999-12-31T23:59:59.999Z", 253'402'300'799'999},
        {"1969-12-31T23:59:59.999Z", -1},
        // No range checks: the fields roll over.
        {"2023-02-30T00:00:00Z", 1'677'715'200'000},  // 2023-03-02
        {"2023-01-01T24:00:00Z", 1'672'617'600'000},  // 2023-01-02
        {"1970-01-01T00:00:99Z", 99'000},
        // Separators at 7, 13 and 16 are not examined.
        {"2023-11/14T22.13.20.123Z", 1'700'000'000'123},
        // A sign takes one of the field's places.
        {"-001-12-31T23:59:59.999Z", -62'167'219'200'001},
        {"+970-01-01T00:00:00Z", days_from_civil(970, 1, 1) * 86'400'000},
        {"1970-+1-01T00:00:00Z", 0},
        {"1970-01-01T00:00:00.-01Z", -1},
        {"1970-01-01T00:00:00.+01Z", 1},
    };
    // The reader returns an optional, and an empty one is unequal to any number, so a refused text
    // fails this comparison too.
    for (const auto& c : cases) EXPECT_EQ(ms_from_iso(c.text), c.ms) << c.text;
}

TEST(SyncTime, RefusesOtherForms) {
    // Several of these have an accepted length, so only their content can refuse them: the
    // two-byte character in the fraction still makes 24 bytes, and the one across a separator
    // makes 20. The string literals are split after a hex escape because the digit that follows
    // would otherwise be read as part of it.
    const char* cases[] = {
        "",
        "2023-11-14T22:13:20.12Z",          // two fraction digits
        "2023-11-14T22:13:20.1234Z",        // four
        "2023-11-14T22:13:20.1Z",           // one
        "2023-11-14T22:13:20+00:00",        // offset
        "2023-11-14T22:13:20.123+00:00",    // offset after the fraction
        "2023-11-14 22:13:20.123Z",         // space instead of T
        "2023-11-14T22:13:20,123Z",         // comma
        "2023-11-14t22:13:20Z",             // lower-case t
        "2023-11-14T22:13:20z",             // lower-case z
        "2023-11-14T22:13:20.123",          // no Z
        "2023-11-14T22:13:2Z",              // too short
        "2023-11-14",                       // date only
        "23-11-14T22:13:20.123Z",           // short year
        "2023-1a-14T22:13:20Z",             // letter in a field
        "2023-11-14T22:13: 0Z",             // space in a field
        "2023-11-14T22:13:+ Z",             // a sign alone
        "2023-11-14T22:13:--Z",             // two signs
        "2023-11-14T22:13:20.12aZ",         // letter in the fraction
        "2023-11-14T22:13:20. 12Z",         // space in the fraction
        "2023-11-14T22:13:20.123ZZ",        // 25 bytes
        "2023-11-14T22:13:20.\xc3\xa9" "1Z",  // a character in the fraction
        "2023-11" "\xc3\xa9" "4T22:13:20Z",  // a character across a separator
        "2023-11" "\x80" "14T22:13:20Z",      // a stray non-ASCII byte as a separator
    };
    for (const char* text : cases) EXPECT_EQ(ms_from_iso(text), std::nullopt) << text;
}

TEST(SyncTime, RoundTripsEveryYearFromZeroTo9999) {
    const int64_t first = days_from_civil(0, 1, 1) * 86'400'000;
    const int64_t last = days_from_civil(9999, 12, 31) * 86'400'000 + 86'399'999;
    // A step that is no multiple of a day, an hour or a second walks through
    // every field; the ends are checked exactly.
    const int64_t step = 3'217'654'321;
    int64_t checked = 0;
    for (int64_t ms = first; ms <= last; ms += step) {
        const std::string text = iso_from_ms(ms);
        ASSERT_EQ(text.size(), 24u) << ms;
        // The assertion ends the test at the first mismatch, as one wrong rule could otherwise
        // report thousands of them.
        ASSERT_EQ(ms_from_iso(text), ms) << text;
        ++checked;
    }
    // A step is 37 days, 5:47:34.321, and ten thousand years hold about 98'000 of them. The bound
    // shows that the loop really covered the range.
    EXPECT_GT(checked, 90'000);
    for (const int64_t ms : {first, first + 1, last - 1, last}) {
        EXPECT_EQ(ms_from_iso(iso_from_ms(ms)), ms) << ms;
    }
    EXPECT_EQ(iso_from_ms(first), "0000-01-01T00:00:00.000Z");
    EXPECT_EQ(iso_from_ms(last), "9999-12-31T23:59:59.999Z");
}

// Whole years are carried out of the month first and the day is added afterwards. Month 99 is 98
// months after January, that is 8 years and 2 months, so 2023-99 becomes March 2031. Month 0 is
// the December before, and -9 lies nine months before that.
TEST(SyncTime, MonthsBeyondTwelveRollIntoLaterYears) {
    struct Case {
        const char* text;
        const char* same_as;
    };
    const Case cases[] = {
        {"2023-13-01T00:00:00Z", "2024-01-01T00:00:00Z"},
        {"2023-14-01T00:00:00Z", "2024-02-01T00:00:00Z"},
        {"2023-15-01T00:00:00Z", "2024-03-01T00:00:00Z"},
        {"2023-27-01T00:00:00Z", "2025-03-01T00:00:00Z"},
        {"2023-99-01T00:00:00Z", "2031-03-01T00:00:00Z"},
        {"2023-24-29T00:00:00Z", "2024-12-29T00:00:00Z"},
        {"2023-26-29T00:00:00Z", "2025-03-01T00:00:00Z"},  // 29 February 2025 does not exist
        {"2023-00-01T00:00:00Z", "2022-12-01T00:00:00Z"},
        {"2023--9-01T00:00:00Z", "2022-03-01T00:00:00Z"},
    };
    for (const auto& c : cases) {
        const auto read = ms_from_iso(c.text);
        ASSERT_TRUE(read) << c.text;
        EXPECT_EQ(read, ms_from_iso(c.same_as)) << c.text;
        // The line above compares two readings, which could be wrong in the same way. Writing the
        // count back and comparing the date, the first ten characters, rules that out.
        EXPECT_EQ(iso_from_ms(*read).substr(0, 10), std::string(c.same_as).substr(0, 10)) << c.text;
    }
}

TEST(SyncTime, DaysFromCivilMatchesTheCalendar) {
    struct Case {
        int64_t year, month, day, days;
    };
    // The last four expected values come from the function itself, so they prove only that dates
    // roll over alike. The fixed numbers above them tie the count to the calendar.
    const Case cases[] = {
        {1970, 1, 1, 0},
        {1969, 12, 31, -1},
        {2000, 3, 1, 11'017},
        {2000, 2, 29, 11'016},
        {1900, 3, 1, -25'508},  // 1900 is no leap year: 28 Feb is the day before
        {1900, 2, 28, -25'509},
        {0, 1, 1, -719'528},
        {2023, 2, 30, days_from_civil(2023, 3, 2)},
        {2023, 13, 1, days_from_civil(2024, 1, 1)},
        {2024, 0, 1, days_from_civil(2023, 12, 1)},
        {2023, 1, 0, days_from_civil(2022, 12, 31)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(days_from_civil(c.year, c.month, c.day), c.days) << c.year << "-" << c.month << "-" << c.day;
    }
    // Consecutive dates are consecutive days across every month of a 400-year era.
    int64_t previous = days_from_civil(1999, 12, 31);
    const int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The Gregorian leap year pattern repeats after 400 years, or 146'097 days, so one such span
    // meets every case, including 2100, 2200 and 2300, which have no 29 February.
    for (int64_t year = 2000; year < 2400; ++year) {
        const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
        for (int64_t month = 1; month <= 12; ++month) {
            const int64_t length = month_days[month - 1] + (month == 2 && leap ? 1 : 0);
            for (int64_t day = 1; day <= length; ++day) {
                const int64_t days = days_from_civil(year, month, day);
                ASSERT_EQ(days, previous + 1) << year << "-" << month << "-" << day;
                previous = days;
            }
        }
    }
}

TEST(SyncTime, WallClockMilliseconds) {
    using namespace std::chrono;
    using qs::platform::unix_ms;
    EXPECT_EQ(unix_ms(system_clock::time_point()), 0);
    // The 999 microseconds past the millisecond are dropped, not rounded up to 124.
    EXPECT_EQ(unix_ms(system_clock::time_point(seconds(1'700'000'000) + microseconds(123'999))),
              1'700'000'000'123);
    EXPECT_EQ(unix_ms(system_clock::time_point(-milliseconds(1))), 0) << "before 1970 reads as 0";

    // The reading is enclosed between two others, since its exact value cannot be known. This
    // holds as long as the system clock is not set back meanwhile.
    const int64_t before = unix_ms(system_clock::now());
    const int64_t now = now_ms();
    const int64_t after = unix_ms(system_clock::now());
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
    const auto text = now_iso();
    ASSERT_EQ(text.size(), 24u);
    const auto read = ms_from_iso(text);
    ASSERT_TRUE(read.has_value());
    // The text was made after the count above, so it may be later but not earlier.
    EXPECT_GE(*read, now);
}

}  // namespace

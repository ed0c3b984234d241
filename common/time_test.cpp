/*
 * These tests pin the text forms, parsers, arithmetic and ordering of Time, and the stepping of
 * FakeClock. The format tests start from a Unix second, nanoseconds and an offset, compare the
 * exact text, and where a parser exists feed that text back in. Parser tests pair accepted forms
 * with lists of near misses, so loosening a parser shows up as a failure here.
 */
#include "common/time.h"

#include <gtest/gtest.h>

#include "common/clock.h"

namespace kyv {
namespace {

TEST(Time, FormatsAcrossOffsetsAndFractions) {
    struct Case {
        int64_t sec;
        int32_t nsec, offset;
        const char *nano, *rfc, *db;
    };
    // The offsets are written as seconds east of UTC. With -(3 * 3600 + 30 * 60) = -12600,
    // 22:13:20 UTC becomes 18:43:20 on the same day, while 5:45 east moves it to 03:58:20 on the
    // next.
    const Case cases[] = {
        {0, 0, 0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z", "1970-01-01 00:00:00+00:00"},
        {1700000000, 123456789, -(3 * 3600 + 30 * 60), "2023-11-14T18:43:20.123456789-03:30",
         "2023-11-14T18:43:20-03:30", "2023-11-14 18:43:20.123456789-03:30"},
        {1700000000, 120000000, 5 * 3600 + 45 * 60, "2023-11-15T03:58:20.12+05:45", "2023-11-15T03:58:20+05:45",
         "2023-11-15 03:58:20.12+05:45"},
        {1700000000, 1, 0, "2023-11-14T22:13:20.000000001Z", "2023-11-14T22:13:20Z",
         "2023-11-14 22:13:20.000000001+00:00"},
    };
    for (const auto& c : cases) {
        Time t = Time::Unix(c.sec, c.nsec, c.offset);
        EXPECT_EQ(t.RFC3339Nano(), c.nano);
        EXPECT_EQ(t.RFC3339(), c.rfc);
        EXPECT_EQ(t.DBText(), c.db);
        auto back = Time::ParseDB(t.DBText());
        ASSERT_TRUE(back) << c.db;
        // operator== compares the offset too, so this fails if the text or the parser loses the
        // zone, even when the instant survives.
        EXPECT_EQ(*back, t);
        EXPECT_EQ(back->RFC3339Nano(), c.nano);
        auto parsed = Time::ParseRFC3339(c.nano);
        ASSERT_TRUE(parsed) << c.nano;
        EXPECT_EQ(*parsed, t);
    }
}

TEST(Time, YearsBeyondFourDigits) {
    // 5000 ns is .000005000, and dropping trailing zeros leaves six digits. The year simply grows
    // to five.
    EXPECT_EQ(Time::Unix(253402300800, 5000, 0).RFC3339Nano(), "10000-01-01T00:00:00.000005Z");
    EXPECT_EQ(Time::Unix(-62167219200, 0, 3600).DateTime(), "0000-01-01 01:00:00");
    // One day before year 0 starts is -1-12-31 00:00 UTC, and an offset of one minute west shows
    // it as 23:59 on the 30th. A negative year gets no zero padding.
    EXPECT_EQ(Time::Unix(-62167219200 - 86400, 0, -60).DBText(), "-1-12-30 23:59:00-00:01");
    EXPECT_EQ(Time::Unix(1700000000, 0, 0).Date(), "2023-11-14");
}

TEST(Time, ZeroInstant) {
    Time z;
    EXPECT_TRUE(z.IsZero());
    EXPECT_EQ(z.RFC3339Nano(), "0001-01-01T00:00:00Z");
    EXPECT_EQ(z.DBText(), "0001-01-01 00:00:00+00:00");
    auto back = Time::ParseDB("0001-01-01 00:00:00+00:00");
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->IsZero());
    // The zero instant seen from a positive offset is still zero.
    EXPECT_TRUE(Time::ParseDB("0001-01-01 08:00:00+08:00")->IsZero());
}

TEST(Time, ParsesOlderDatabaseForms) {
    EXPECT_EQ(Time::ParseDB("2024-02-29 10:11:12")->RFC3339(), "2024-02-29T10:11:12Z");
    EXPECT_EQ(Time::ParseDB("2024-02-29T10:11:12.5Z")->RFC3339Nano(), "2024-02-29T10:11:12.5Z");
    EXPECT_EQ(Time::ParseDB("2024-02-29")->RFC3339(), "2024-02-29T00:00:00Z");
    // In order: empty, 29 February in a common year, month 13, hour 24, a one-digit offset hour, a
    // space before the offset, and a dot with no digits after it.
    for (const char* bad : {"", "2023-02-29 00:00:00", "2024-13-01 00:00:00", "2024-01-01 24:00:00",
                            "2024-01-01 00:00:00+5:00", "2024-01-01 00:00:00 +05:00", "2024-01-01 00:00:00.+05:00"})
        EXPECT_FALSE(Time::ParseDB(bad)) << bad;
    // ParseRFC3339 is narrower than ParseDB: it needs the "T", a zone, an offset hour below 24 and
    // an upper-case "Z".
    for (const char* bad : {"2024-01-01 00:00:00Z", "2024-01-01T00:00:00", "2024-01-01T00:00:00+24:00",
                            "2024-01-01T00:00:00z"})
        EXPECT_FALSE(Time::ParseRFC3339(bad)) << bad;
}

TEST(Time, ParsesTheThreeHTTPDateForms) {
    const char* same[] = {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"};
    for (const char* s : same) {
        auto t = Time::ParseHTTPDate(s);
        ASSERT_TRUE(t) << s;
        EXPECT_EQ(t->RFC3339(), "1994-11-06T08:49:37Z") << s;
    }
    // Year 30 falls outside 69 to 99 and so becomes 2030. The weekday must be a known name but
    // isn't matched to the date: 1 January 2030 is a Tuesday.
    EXPECT_EQ(Time::ParseHTTPDate("Thursday, 01-Jan-30 00:00:00 GMT")->RFC3339(), "2030-01-01T00:00:00Z");
    EXPECT_EQ(Time::ParseHTTPDate("Thu Feb 29 23:59:59 2024")->RFC3339(), "2024-02-29T23:59:59Z");
    // Each entry breaks one rule of a form: surrounding space, zone name, digit count, letter
    // case, a field's range, or a piece borrowed from another form, such as a short weekday before
    // a hyphenated date.
    for (const char* bad : {
             "", " Sun, 06 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMT ", "Sun, 06 Nov 1994 08:49:37 UTC",
             "Sun, 6 Nov 1994 08:49:37 GMT", "sun, 06 Nov 1994 08:49:37 GMT", "Sun, 06 nov 1994 08:49:37 GMT",
             "Sun, 31 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 24:00:00 GMT", "Sun, 06 Nov 1994 08:60:00 GMT",
             "Sun, 06 Nov 1994 08:49:60 GMT", "Sun, 06 Nov 94 08:49:37 GMT", "Sunday, 06-Nov-1994 08:49:37 GMT",
             "Sun, 06-Nov-94 08:49:37 GMT", "Sun Nov 6 08:49:37 1994", "Sun Nov  6 08:49:37 94",
             "Sat Feb 29 00:00:00 2023", "120", "Sun, 06 Nov 1994 08:49:37 GMT\n"})
        EXPECT_FALSE(Time::ParseHTTPDate(bad)) << bad;
}

TEST(Time, ArithmeticAndOrdering) {
    Time a = Time::Unix(100, 999999999, 3600);
    // One nanosecond after 100.999999999 s has to carry into the seconds, giving 101 s and 0 ns
    // with the offset kept.
    Time b = a.Add(std::chrono::nanoseconds(1));
    EXPECT_EQ(b.UnixSeconds(), 101);
    EXPECT_EQ(b.Nanosecond(), 0);
    EXPECT_EQ(b.Offset(), 3600);
    EXPECT_TRUE(a.Before(b));
    EXPECT_EQ(b.Sub(a).count(), 1);
    // Taking off a full second leaves 99.999999999 s, so the seconds read 99 and the fraction
    // stays as it was.
    EXPECT_EQ(a.Add(std::chrono::nanoseconds(-1000000000)).UnixSeconds(), 99);
    // Same instant in two offsets: equal instants, different values.
    EXPECT_TRUE(a.Equal(a.UTC()));
    EXPECT_FALSE(a == a.UTC());
    EXPECT_EQ(Time::ParseDateTime("2024-03-05 06:07:08", 0)->RFC3339(), "2024-03-05T06:07:08Z");
    EXPECT_EQ(a.UTC().DateTime(), "1970-01-01 00:01:40");
}

TEST(FakeClock, FrozenSteppedAndSetBack) {
    Time start = Time::Unix(1000, 0, 0);
    FakeClock c(start);
    EXPECT_EQ(c.Now(), start);
    EXPECT_EQ(c.Now(), start);
    c.SetStep(std::chrono::milliseconds(5));
    // The step takes effect after a reading, so the first Now() following SetStep still returns
    // the old time and the second is 5 ms later.
    EXPECT_EQ(c.Now(), start);
    EXPECT_EQ(c.Now(), start.Add(std::chrono::milliseconds(5)));
    c.Set(Time::Unix(10, 0, 0));
    EXPECT_EQ(c.Now().UnixSeconds(), 10);
}

}  // namespace
}  // namespace kyv

/*
 * Converts between instants and civil dates, and writes and reads the text forms of both. A Time
 * carries seconds since 1970 in UTC, nanoseconds that Unix and Add keep in 0 to 999,999,999, and
 * an offset used for the civil fields and the text. Output runs from Civil() through CivilText and
 * the Append helpers. Input runs through a Cursor into a CivilTime, which the parsers check for
 * range before FromCivil turns it into an instant; FromCivil itself checks nothing.
 */
#include "common/time.h"

#include <ctime>
#include <limits>

#include <fmt/format.h>

namespace kyv {
namespace {

constexpr int64_t kNanos = 1'000'000'000;

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so January and February belong to the year before and the leap
    // day falls at the end.
    y -= m <= 2;
    // Subtracting 399 makes the truncating division round down for negative years: -1 gives era
    // -1, not 0.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // With months numbered from March as 0, (153 * month + 2) / 5 is the number of days before the
    // month: 31 for April, 61 for May.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days. For 1970-01-01 the year becomes 1969, era 4, yoe 369,
    // doy 306 and doe 135080; 584388 + 135080 - 719468 is 0.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
    // The inverse of DaysFromCivil: moves day 0 to 0000-03-01, so that eras begin on a multiple of
    // 146097.
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    // Back from months counted from March: 10 is January and 11 February, which belong to the next
    // calendar year, hence the step in y below.
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    if (m <= 2) ++y;
}

// Rounds towards negative infinity where / rounds towards zero: FloorDiv(-1, 86400) is -1, so a
// moment before 1970 falls on the day before and not on day 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// m indexes the table, so callers check that it is 1 to 12 first.
int DaysIn(int64_t y, int m) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : days[m - 1];
}

// Time stamps are written on every row of every list: digits by hand, not through a formatter.
void AppendPadded(std::string& out, int64_t v, int width) {  // v >= 0
    // Holds the digits in reverse, lowest first. An int64_t has at most 19, and width must not
    // exceed the buffer. A number longer than width is written in full.
    char buf[24];
    int n = 0;
    do {
        buf[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n < width) buf[n++] = '0';
    while (n > 0) out.push_back(buf[--n]);
}

void AppendYear(std::string& out, int64_t y) {
    if (y >= 0 && y <= 9999) return AppendPadded(out, y, 4);
    out += fmt::format("{}", y);
}

void AppendFraction(std::string& out, int32_t ns) {
    if (ns == 0) return;
    std::size_t start = out.size();
    out.push_back('.');
    // Nine digits first, then the trailing zeros go: 120000000 becomes ".12". As ns is not zero
    // here, a digit is always left after the point.
    AppendPadded(out, ns, 9);
    while (out.size() > start + 1 && out.back() == '0') out.pop_back();
}

void AppendOffset(std::string& out, int32_t off, bool z_for_utc) {
    if (off == 0 && z_for_utc) {
        out.push_back('Z');
        return;
    }
    out.push_back(off < 0 ? '-' : '+');
    // The sign is already written, so the division works on the absolute value: -12600 gives
    // "-03:30".
    int32_t a = off < 0 ? -off : off;
    AppendPadded(out, a / 3600, 2);
    out.push_back(':');
    AppendPadded(out, (a / 60) % 60, 2);
}

// "YYYY-MM-DD", then `sep` and "hh:mm:ss" unless sep is 0.
std::string CivilText(const CivilTime& c, char sep) {
    // Years that do not fit four digits take a slow path: the rest is formatted with year 2000,
    // which cannot recurse again, and its first four characters are replaced by the real year.
    if (c.year < 0 || c.year > 9999) {
        std::string out;
        AppendYear(out, c.year);
        std::string rest = CivilText(CivilTime{2000, c.month, c.day, c.hour, c.minute, c.second, 0}, sep);
        return out + rest.substr(4);
    }
    char b[19];
    auto two = [&b](int at, int v) {
        b[at] = static_cast<char>('0' + v / 10 % 10);
        b[at + 1] = static_cast<char>('0' + v % 10);
    };
    auto y = static_cast<int>(c.year);
    two(0, y / 100);
    two(2, y % 100);
    b[4] = '-';
    two(5, c.month);
    b[7] = '-';
    two(8, c.day);
    if (sep == 0) return std::string(b, 10);
    b[10] = sep;
    two(11, c.hour);
    b[13] = ':';
    two(14, c.minute);
    b[16] = ':';
    two(17, c.second);
    std::string out;
    out.reserve(40);  // room for a fraction and an offset
    out.assign(b, sizeof b);
    return out;
}

// A tiny cursor parser over fixed-width digit fields.
struct Cursor {
    std::string_view s;
    std::size_t i = 0;
    // On success moves past exactly n digits; on failure leaves both the position and out as they
    // were.
    bool digits(std::size_t n, int& out) {
        if (i + n > s.size()) return false;
        int v = 0;
        for (std::size_t k = 0; k < n; ++k) {
            char c = s[i + k];
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        out = v;
        i += n;
        return true;
    }
    bool lit(char c) {
        if (i < s.size() && s[i] == c) {
            ++i;
            return true;
        }
        return false;
    }
    bool at_end() const { return i == s.size(); }
};

// The layout only appears in the message; no parser reads it.
Error ParseError(std::string_view layout, std::string_view value) {
    return Error(fmt::format("parsing time \"{}\" as \"{}\": cannot parse", value, layout));
}

// Parses "YYYY-MM-DD" + sep + "HH:MM:SS" + optional fraction into civil fields.
bool ParseDateTimePrefix(Cursor& c, char sep, CivilTime& out, bool require_seconds = true) {
    int y, mo, d, h, mi, se = 0;
    if (!c.digits(4, y) || !c.lit('-') || !c.digits(2, mo) || !c.lit('-') || !c.digits(2, d)) return false;
    if (!c.lit(sep)) return false;
    if (!c.digits(2, h) || !c.lit(':') || !c.digits(2, mi)) return false;
    // Without require_seconds, "10:30" is accepted and the seconds stay 0; a colon must still be
    // followed by two digits.
    if (c.lit(':')) {
        if (!c.digits(2, se)) return false;
    } else if (require_seconds) {
        return false;
    }
    int32_t ns = 0;
    if (c.i < c.s.size() && c.s[c.i] == '.') {
        ++c.i;
        std::size_t start = c.i;
        int64_t v = 0;
        std::size_t n = 0;
        while (c.i < c.s.size() && c.s[c.i] >= '0' && c.s[c.i] <= '9') {
            // Digits past the ninth are consumed but dropped, so the fraction is cut, not rounded,
            // and v cannot overflow.
            if (n < 9) {
                v = v * 10 + (c.s[c.i] - '0');
                ++n;
            }
            ++c.i;
        }
        if (c.i == start) return false;
        // Scales a short fraction up to nanoseconds: ".5" leaves v at 5 with n at 1, and eight
        // more steps make it 500000000.
        while (n < 9) {
            v *= 10;
            ++n;
        }
        ns = static_cast<int32_t>(v);
    }
    // The month is tested before DaysIn uses it as an index. The fields come from digits alone and
    // cannot be negative, so the clock needs upper limits only. A second of 60 is refused, and out
    // is written only after this check.
    if (mo < 1 || mo > 12 || d < 1 || d > DaysIn(y, mo) || h > 23 || mi > 59 || se > 59) return false;
    out = CivilTime{y, mo, d, h, mi, se, ns};
    return true;
}

// "Z" or +HH:MM / -HH:MM.
bool ParseOffset(Cursor& c, int32_t& off, bool allow_z) {
    if (allow_z && c.lit('Z')) {
        off = 0;
        return true;
    }
    if (c.i >= c.s.size()) return false;
    char sign = c.s[c.i];
    if (sign != '+' && sign != '-') return false;
    ++c.i;
    int hh, mm;
    if (!c.digits(2, hh) || !c.lit(':') || !c.digits(2, mm)) return false;
    if (hh > 23 || mm > 59) return false;
    // The sign covers the minutes as well: "-03:30" is -(10800 + 1800) = -12600 seconds.
    off = (hh * 3600 + mm * 60) * (sign == '-' ? -1 : 1);
    return true;
}

constexpr std::string_view kShortDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::string_view kLongDays[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// One of `names` at the cursor; its index, or -1.
template <std::size_t N>
int Name(Cursor& c, const std::string_view (&names)[N]) {
    for (std::size_t k = 0; k < N; ++k) {
        // The cursor never goes past the end of the text, so substr cannot throw; at the end it
        // gives an empty view that matches no name.
        if (c.s.substr(c.i).starts_with(names[k])) {
            c.i += names[k].size();
            return static_cast<int>(k);
        }
    }
    return -1;
}

bool Text(Cursor& c, std::string_view t) {
    if (!c.s.substr(c.i).starts_with(t)) return false;
    c.i += t.size();
    return true;
}

bool Clock(Cursor& c, CivilTime& civ) {
    return c.digits(2, civ.hour) && c.lit(':') && c.digits(2, civ.minute) && c.lit(':') && c.digits(2, civ.second);
}

// The order matters: DaysIn is reached only once the month is known to be 1 to 12.
bool InRange(const CivilTime& c) {
    return c.month >= 1 && c.month <= 12 && c.day >= 1 && c.day <= DaysIn(c.year, c.month) && c.hour <= 23 &&
           c.minute <= 59 && c.second <= 59;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool IMFFixdate(Cursor c, CivilTime& civ) {
    // The cursor is a copy, so a failed attempt costs the caller nothing but a partly filled civ.
    // The weekday must be one of the names but is not compared with the date.
    int y;
    if (Name(c, kShortDays) < 0 || !Text(c, ", ") || !c.digits(2, civ.day) || !c.lit(' ')) return false;
    // A name that is not found gives -1 and so month 0, which the next line refuses.
    civ.month = Name(c, kMonths) + 1;
    if (civ.month == 0 || !c.lit(' ') || !c.digits(4, y) || !c.lit(' ') || !Clock(c, civ) || !Text(c, " GMT"))
        return false;
    civ.year = y;
    return c.at_end() && InRange(civ);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
bool RFC850(Cursor c, CivilTime& civ) {
    int y;
    if (Name(c, kLongDays) < 0 || !Text(c, ", ") || !c.digits(2, civ.day) || !c.lit('-')) return false;
    civ.month = Name(c, kMonths) + 1;
    if (civ.month == 0 || !c.lit('-') || !c.digits(2, y) || !c.lit(' ') || !Clock(c, civ) || !Text(c, " GMT"))
        return false;
    // Two-digit years from 69 on are in the 1900s and the others in the 2000s: 94 is 1994, 68 is
    // 2068.
    civ.year = y >= 69 ? 1900 + y : 2000 + y;
    return c.at_end() && InRange(civ);
}

// "Sun Nov  6 08:49:37 1994"
bool Asctime(Cursor c, CivilTime& civ) {
    int y;
    if (Name(c, kShortDays) < 0 || !c.lit(' ')) return false;
    civ.month = Name(c, kMonths) + 1;
    if (civ.month == 0 || !c.lit(' ')) return false;
    // One space has been read already; a second one means a day padded to two columns, as in "Nov
    // 6", with a single digit to follow.
    if (!(c.lit(' ') ? c.digits(1, civ.day) : c.digits(2, civ.day))) return false;
    if (!c.lit(' ') || !Clock(c, civ) || !c.lit(' ') || !c.digits(4, y)) return false;
    civ.year = y;
    return c.at_end() && InRange(civ);
}

}  // namespace

// nsec may be negative or above a second; whole seconds move into sec, rounding down. Unix(0, -1)
// gives second -1 with 999999999 nanoseconds.
Time Time::Unix(int64_t sec, int64_t nsec, int32_t offset_seconds) {
    Time t;
    sec += FloorDiv(nsec, kNanos);
    nsec -= FloorDiv(nsec, kNanos) * kNanos;
    t.sec_ = sec;
    t.nsec_ = static_cast<int32_t>(nsec);
    t.offset_ = offset_seconds;
    return t;
}

Time Time::UnixNano(int64_t ns, int32_t offset_seconds) { return Unix(0, ns, offset_seconds); }

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
    return UnixNano(ns, 0);
}

// The offset is seconds east of UTC and is taken off the local reading: 01:00 at +3600 is midnight
// UTC.
Time Time::FromCivil(const CivilTime& c, int32_t offset_seconds) {
    int64_t days = DaysFromCivil(c.year, static_cast<unsigned>(c.month), static_cast<unsigned>(c.day));
    int64_t local = days * 86400 + c.hour * 3600 + c.minute * 60 + c.second;
    return Unix(local - offset_seconds, c.nanosecond, offset_seconds);
}

int64_t Time::UnixNanos() const {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    // Saturates instead of overflowing. The limits leave a whole second spare at either end, so
    // that the product and the added nanoseconds fit.
    if (sec_ > kMax / kNanos - 1) return kMax;
    if (sec_ < kMin / kNanos + 1) return kMin;
    return sec_ * kNanos + nsec_;
}

// The same instant with another offset; only the civil fields and the text change.
Time Time::In(int32_t offset_seconds) const {
    Time t = *this;
    t.offset_ = offset_seconds;
    return t;
}

int32_t LocalOffsetAt(int64_t unix_sec) {
    time_t tt = static_cast<time_t>(unix_sec);
    struct tm tmv{};
    // A time that the C library cannot convert is treated as UTC.
    if (localtime_r(&tt, &tmv) == nullptr) return 0;
    return static_cast<int32_t>(tmv.tm_gmtoff);
}

Time Time::Local() const { return In(LocalOffsetAt(sec_)); }

// The offset depends on the instant, which depends on the offset, so it is looked up twice. Where
// a zone goes from +01:00 to +02:00 at 01:00 UTC, a local 01:30 read as UTC first finds +02:00;
// the guess, 23:30 the day before, then finds +01:00, and the result is 00:30 UTC.
Time LocalTime(const CivilTime& c) {
    Time guess = Time::FromCivil(c, LocalOffsetAt(Time::FromCivil(c, 0).UnixSeconds()));
    return Time::FromCivil(c, LocalOffsetAt(guess.UnixSeconds()));
}

Time Time::Add(std::chrono::nanoseconds d) const {
    int64_t n = d.count();
    Time t = *this;
    t.sec_ += n / kNanos;
    // The remainder has the sign of n, so the sum lies between minus one and two seconds and one
    // correction is enough. Adding -1.5 s to 0.2 s gives -300000000, which becomes 700000000 with
    // one second less.
    int64_t ns = t.nsec_ + n % kNanos;
    if (ns < 0) {
        ns += kNanos;
        --t.sec_;
    } else if (ns >= kNanos) {
        ns -= kNanos;
        ++t.sec_;
    }
    t.nsec_ = static_cast<int32_t>(ns);
    return t;
}

std::chrono::nanoseconds Time::Sub(const Time& earlier) const {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    // Worked out in 128 bits because seconds far apart overflow 64 once turned into nanoseconds;
    // the result is then clamped to the range of int64_t.
    __int128 d = (static_cast<__int128>(sec_) - earlier.sec_) * kNanos + (nsec_ - earlier.nsec_);
    if (d > kMax) return std::chrono::nanoseconds(kMax);
    if (d < kMin) return std::chrono::nanoseconds(kMin);
    return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

CivilTime Time::Civil() const {
    int64_t local = sec_ + offset_;
    // Rounding down keeps secs in 0 to 86399 before 1970 too: second -1 is day -1 with 86399 left,
    // 1969-12-31 23:59:59.
    int64_t days = FloorDiv(local, 86400);
    int64_t secs = local - days * 86400;
    CivilTime c{};
    CivilFromDays(days, c.year, c.month, c.day);
    c.hour = static_cast<int>(secs / 3600);
    c.minute = static_cast<int>((secs / 60) % 60);
    c.second = static_cast<int>(secs % 60);
    c.nanosecond = nsec_;
    return c;
}

std::string Time::Date() const { return CivilText(Civil(), 0); }

std::string Time::DateTime() const { return CivilText(Civil(), ' '); }

std::string Time::RFC3339() const {
    std::string out = CivilText(Civil(), 'T');
    AppendOffset(out, offset_, true);
    return out;
}

std::string Time::RFC3339Nano() const {
    std::string out = CivilText(Civil(), 'T');
    AppendFraction(out, nsec_);
    AppendOffset(out, offset_, true);
    return out;
}

// Unlike the RFC 3339 forms, writes UTC as "+00:00" and never as "Z". ParseDB reads this form
// back.
std::string Time::DBText() const {
    std::string out = CivilText(Civil(), ' ');
    AppendFraction(out, nsec_);
    AppendOffset(out, offset_, false);
    return out;
}

// Strict: needs an upper-case T, the seconds and an offset or "Z", with nothing after them. A
// fraction is optional.
Result<Time> Time::ParseRFC3339(std::string_view s) {
    Cursor c{s};
    CivilTime civ;
    int32_t off = 0;
    if (!ParseDateTimePrefix(c, 'T', civ) || !ParseOffset(c, off, true) || !c.at_end())
        return fail(ParseError("2006-01-02T15:04:05Z07:00", s));
    return FromCivil(civ, off);
}

Result<Time> Time::ParseDB(std::string_view s) {
    // A trailing "Z" stands for UTC, as older writers stored it.
    for (char sep : {' ', 'T'}) {
        // A fresh cursor for each separator, as a failed attempt may stop anywhere in the text.
        Cursor c{s};
        CivilTime civ;
        if (!ParseDateTimePrefix(c, sep, civ, false)) continue;
        int32_t off = 0;
        // Text without an offset is taken as UTC.
        if (c.at_end()) return FromCivil(civ, 0);
        if (c.lit('Z') && c.at_end()) return FromCivil(civ, 0);
        Cursor c2 = c;
        if (ParseOffset(c2, off, false) && c2.at_end()) return FromCivil(civ, off);
    }
    Cursor c{s};
    int y, mo, d;
    // The last form tried is a bare date, which stands for midnight UTC.
    if (c.digits(4, y) && c.lit('-') && c.digits(2, mo) && c.lit('-') && c.digits(2, d) && c.at_end() && mo >= 1 &&
        mo <= 12 && d >= 1 && d <= DaysIn(y, mo))
        return FromCivil(CivilTime{y, mo, d, 0, 0, 0, 0}, 0);
    return fail(ParseError("2006-01-02 15:04:05.999999999-07:00", s));
}

Result<Time> Time::ParseDateTime(std::string_view s, int32_t offset_seconds) {
    Cursor c{s};
    CivilTime civ;
    // The shared parser accepts a fraction, so one that is not zero is refused here.
    if (!ParseDateTimePrefix(c, ' ', civ) || civ.nanosecond != 0 || !c.at_end())
        return fail(ParseError("2006-01-02 15:04:05", s));
    return FromCivil(civ, offset_seconds);
}

Result<Time> Time::ParseHTTPDate(std::string_view s) {
    for (auto form : {IMFFixdate, RFC850, Asctime}) {
        // Cleared for each form, since one that fails may have filled some of the fields.
        CivilTime civ{};
        if (form(Cursor{s}, civ)) return FromCivil(civ, 0);
    }
    return fail(ParseError("Mon, 02 Jan 2006 15:04:05 GMT", s));
}

}  // namespace kyv

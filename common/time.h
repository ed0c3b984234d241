#pragma once
// An instant with nanoseconds and the UTC offset it is shown in.
#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace kyv {

struct CivilTime {
    int64_t year;
    int month, day, hour, minute, second;
    int32_t nanosecond;
};

class Time {
public:
    Time() = default;  // the zero instant, 0001-01-01T00:00:00Z

    static Time Unix(int64_t sec, int64_t nsec = 0, int32_t offset_seconds = 0);
    static Time UnixNano(int64_t ns, int32_t offset_seconds = 0);
    static Time FromSystem(std::chrono::system_clock::time_point tp);
    // Builds an instant from civil fields read in the given offset.
    static Time FromCivil(const CivilTime& c, int32_t offset_seconds);

    bool IsZero() const { return sec_ == kZeroSec && nsec_ == 0; }
    int64_t UnixSeconds() const { return sec_; }
    int32_t Nanosecond() const { return nsec_; }
    int64_t UnixNanos() const;  // saturates outside the int64 range
    int32_t Offset() const { return offset_; }

    Time In(int32_t offset_seconds) const;
    Time UTC() const { return In(0); }
    // Same instant in the process's local offset (TZ) at that instant.
    Time Local() const;

    Time Add(std::chrono::nanoseconds d) const;
    std::chrono::nanoseconds Sub(const Time& earlier) const;  // saturating
    CivilTime Civil() const;  // in the time's own offset

    bool Equal(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }
    bool Before(const Time& o) const { return (*this <=> o) < 0; }
    bool After(const Time& o) const { return (*this <=> o) > 0; }
    // Orders by instant; == compares instant and offset.
    std::strong_ordering operator<=>(const Time& o) const {
        if (auto c = sec_ <=> o.sec_; c != 0) return c;
        return nsec_ <=> o.nsec_;
    }
    bool operator==(const Time& o) const { return Equal(o) && offset_ == o.offset_; }

    // 2006-01-02T15:04:05.999999999Z07:00 (trailing zeros dropped, "Z" for offset 0)
    std::string RFC3339Nano() const;
    // 2006-01-02T15:04:05Z07:00
    std::string RFC3339() const;
    // 2006-01-02 15:04:05 in the time's own offset
    std::string DateTime() const;
    // 2006-01-02
    std::string Date() const;
    // Database text: 2006-01-02 15:04:05.999999999-07:00 (offset always as +HH:MM)
    std::string DBText() const;

    // RFC 3339 with optional fraction; "Z" or +HH:MM offsets.
    static Result<Time> ParseRFC3339(std::string_view s);
    // The database text form, plus the forms without zone (read as UTC) that older rows may hold.
    static Result<Time> ParseDB(std::string_view s);
    // "YYYY-MM-DD HH:MM:SS" read in the given offset.
    static Result<Time> ParseDateTime(std::string_view s, int32_t offset_seconds);
    // An HTTP date in one of its three forms, tried in this order: "Sun, 06 Nov 1994 08:49:37 GMT",
    // "Sunday, 06-Nov-94 08:49:37 GMT" (years 69 to 99 are 19xx, the rest 20xx) and
    // "Sun Nov  6 08:49:37 1994". Strict: nothing around it, names as written there, every field
    // in range.
    static Result<Time> ParseHTTPDate(std::string_view s);

    static constexpr int64_t kZeroSec = -62135596800;  // 0001-01-01T00:00:00Z

private:
    int64_t sec_ = kZeroSec;
    int32_t nsec_ = 0;
    int32_t offset_ = 0;
};

// Local offset (seconds east of UTC) in force at a Unix second, per TZ.
int32_t LocalOffsetAt(int64_t unix_sec);
// The instant of a local date and time of day, in the offset the zone has then (a time the zone
// skips or repeats gets one of the two offsets around the change).
Time LocalTime(const CivilTime& c);

}  // namespace kyv

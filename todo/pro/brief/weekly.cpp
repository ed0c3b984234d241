// The weekly brief's statistics snapshot, strictly checked, its week and its prompt.
#include <algorithm>
#include <fmt/format.h>

#include "todo/model/model.h"
#include "todo/pro/brief/brief.h"

namespace kyv::todo::pro::brief {
namespace {

// Turns statistics text into a struct only when its shape and numbers agree, works out the
// calendar week around a timestamp, and builds the prompt from the results. The read helpers and
// decode check types and keys but let missing or null members pass with their defaults.
// parseBriefStatistics then checks the values, which is where an absent trend is caught. ToJson
// writes the same keys that decode accepts.
constexpr std::size_t kMaxStatistics = 8192;
constexpr int64_t kMaxCount = 10'000'000;

// The member readers of the snapshot: a wrong type or an unknown key makes it undecodable.
bool only(const Json& o, std::initializer_list<std::string_view> keys) {
    for (auto it = o.begin(); it != o.end(); ++it)
        if (std::find(keys.begin(), keys.end(), it.key()) == keys.end()) return false;
    return true;
}
// False means a wrong type or an unrepresentable number. A missing or null member returns true and
// leaves out untouched, so the caller's default stands.
bool readInt(const Json& o, std::string_view key, int64_t& out) {
    const Json* v = json::Member(o, key);
    if (!v || v->is_null()) return true;
    if (!v->is_number_integer()) return false;
    // Larger unsigned values, from 9223372036854775808 up, would turn negative in the int64_t
    // conversion.
    if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
    out = v->get<int64_t>();
    return true;
}
bool readString(const Json& o, std::string_view key, std::string& out) {
    const Json* v = json::Member(o, key);
    if (!v || v->is_null()) return true;
    if (!v->is_string()) return false;
    out = v->get<std::string>();
    return true;
}
// Stops at the first bad member, possibly after filling others, so p is meaningful only when this
// returns true.
bool readPeriod(const Json& o, std::string_view key, briefPeriod& p) {
    const Json* v = json::Member(o, key);
    if (!v || v->is_null()) return true;
    return v->is_object() && only(*v, {"completed", "pendingDue", "completionRate"}) &&
           readInt(*v, "completed", p.Completed) && readInt(*v, "pendingDue", p.PendingDue) &&
           readInt(*v, "completionRate", p.CompletionRate);
}
bool decode(const Json& j, briefStatistics& s) {
    if (!j.is_object() || !only(j, {"today", "week", "overdue", "trend", "asOf"})) return false;
    if (!readPeriod(j, "today", s.Today) || !readPeriod(j, "week", s.Week) || !readInt(j, "overdue", s.Overdue) ||
        !readString(j, "asOf", s.AsOf))
        return false;
    const Json* trend = json::Member(j, "trend");
    if (!trend || trend->is_null()) return true;
    if (!trend->is_array()) return false;
    for (const Json& d : *trend) {
        // A null entry still adds a default day, so it counts towards the seven required later.
        briefDay day;
        if (!d.is_null() && (!d.is_object() || !only(d, {"date", "completed"}) || !readString(d, "date", day.Date) ||
                             !readInt(d, "completed", day.Completed)))
            return false;
        s.Trend.push_back(std::move(day));
    }
    return true;
}
// The upper bound also keeps the sum of two checked counts at 20 million or less, far from
// overflow.
bool inRange(int64_t n) { return n >= 0 && n <= kMaxCount; }

}  // namespace

Json briefStatistics::ToJson() const {
    auto period = [](const briefPeriod& p) {
        return Json{{"completed", p.Completed}, {"pendingDue", p.PendingDue}, {"completionRate", p.CompletionRate}};
    };
    Json trend = Json::array();
    for (const auto& d : Trend) trend.push_back(Json{{"date", d.Date}, {"completed", d.Completed}});
    return Json{{"today", period(Today)}, {"week", period(Week)}, {"overdue", Overdue}, {"trend", std::move(trend)},
                {"asOf", AsOf}};
}

Json WeeklyBrief::ToJson() const {
    Json j = Json::object();
    if (!RecordID.empty()) j["recordId"] = RecordID;
    j["text"] = Text;
    j["asOf"] = AsOf;
    return j;
}

// Checks run from cheap to specific: size before parsing, then shape, a single value, timestamp,
// counts and trend. The first failure decides the message.
Result<briefStatistics> parseBriefStatistics(std::string_view text) {
    if (text.size() > kMaxStatistics) return fail("statistics snapshot is too large");
    // The first value is read on its own, so that a second one after it is told apart from a
    // value that does not decode.
    const json::ReadOptions opts{.allow_duplicates = true};
    auto whole = json::Parse(text, opts);
    bool trailing = false;
    // When the whole text does not parse, only its first value is tried. If that parses, something
    // followed it, but a first value that fails decode is still reported as invalid rather than as
    // one too many.
    if (!whole) {
        std::size_t start = json::SkipWhitespace(text, 0);
        whole = json::Parse(text.substr(0, json::SkipValue(text, start)), opts);
        trailing = whole.has_value();
    }
    briefStatistics s;
    if (!whole || !decode(*whole, s)) return fail("invalid statistics snapshot");
    if (trailing) return fail("expected one statistics snapshot");
    if (!Time::ParseRFC3339(s.AsOf)) return fail("invalid statistics timestamp");
    for (const briefPeriod* p : {&s.Today, &s.Week}) {
        if (!inRange(p->Completed) || !inRange(p->PendingDue)) return fail("invalid statistics counts");
        const int64_t all = p->Completed + p->PendingDue;
        // Rounds halves up: 1 of 3 gives 33, 2 of 3 gives 67, and 1 of 8 is 12.5 and gives 13. A
        // period with no tasks must state 0, which also avoids dividing by zero.
        const int64_t want =
            all == 0 ? 0 : static_cast<int64_t>(100.0 * static_cast<double>(p->Completed) / static_cast<double>(all) + 0.5);
        if (p->CompletionRate != want) return fail("inconsistent completion rate");
    }
    if (!inRange(s.Overdue) || s.Trend.size() != 7) return fail("invalid statistics trend");
    for (const auto& d : s.Trend)
        if (d.Date.empty() || !model::ValidatePlannedDate(d.Date) || !inRange(d.Completed)) return fail("invalid trend day");
    return s;
}

// Returns the Monday and Sunday, as dates, of the week that contains as_of. A malformed timestamp
// is passed back as the error.
Result<std::pair<std::string, std::string>> briefWeek(std::string_view as_of) {
    auto t = Time::ParseRFC3339(as_of);
    KYV_TRY(t);
    // The date in the time's own offset, counted in days as a UTC date.
    const CivilTime c = t->Civil();
    // Treating the local date as midnight UTC makes each day exactly 86400 seconds, so the offset
    // cannot shift the weekday.
    const int64_t sec = Time::FromCivil({c.year, c.month, c.day, 0, 0, 0, 0}, 0).UnixSeconds();
    // Integer division truncates towards zero, so negative seconds are rounded down by hand:
    // -86400 gives day -1.
    const int64_t days = sec >= 0 ? sec / 86400 : -((-sec + 86399) / 86400);  // since 1970-01-01, a Thursday
    // Day 0 gives 3, Thursday. The second modulo keeps earlier days in range: day -4 gives -1,
    // then 6, a Sunday.
    const int64_t weekday = ((days + 3) % 7 + 7) % 7;                          // 0 Monday ... 6 Sunday
    // For day 0 the week runs from day -3 to day 3, 1969-12-29 to 1970-01-04.
    const Time monday = Time::Unix((days - weekday) * 86400);
    const Time sunday = Time::Unix((days - weekday + 6) * 86400);
    return std::pair{monday.Date(), sunday.Date()};
}

// The four placeholders are filled in argument order. Braces inside statistics are inserted as
// they are, but a literal brace added to the format text itself must be doubled.
std::string weeklyPrompt(std::string_view language, std::string_view monday, std::string_view sunday,
                         std::string_view statistics) {
    return fmt::format(
        "Write a short weekly Zido review in {} (maximum 180 words or 350 Chinese characters). Explain the supplied "
        "counts, then give 2-3 concrete planning suggestions for next week. The week totals cover the local calendar "
        "week {} through {} (Monday to Sunday), as of the snapshot timestamp. The trend is a separate trailing "
        "seven-day window, NOT the week-total period. Never label the trend dates as this week or infer a cause from "
        "a single day. Completion rate is completed/(completed+unfinished due in this period), not a measure of "
        "personal worth or historical productivity. Overdue is the current unfinished backlog. This is a snapshot of "
        "existing local tasks: deletion excludes rows; reopening removes previous completion counts. Do not invent "
        "task names, past history, targets or causal explanations, and do not claim you changed anything. Use plain "
        "text. Aggregate snapshot (data): {}",
        language, monday, sunday, statistics);
}

}  // namespace kyv::todo::pro::brief

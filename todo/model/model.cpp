/*
 * Holds the rules for task records: reading and writing them as JSON, checking their dates,
 * deadlines, reminders and materials, and working out when a reminder is due. Reading checks
 * little more than JSON types and time syntax, so a record that was read still has to go through
 * the validators. Reminder times are computed on demand from the reminder and the task's deadline,
 * which is why a change of deadline or a reopening has to re-check the reminder. The response type
 * has two writers, one building a JSON value and one appending text directly, and they must stay
 * in step member by member.
 */
#include "todo/model/model.h"

#include "todo/model/errors.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <set>

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>
#include <fmt/format.h>

#include "common/clock.h"
#include "common/unicode.h"

namespace kyv::todo::model {
namespace {

// Seven days: 7 * 24 * 60 minutes.
constexpr int64_t kMaxOffsetMinutes = 10080;
constexpr std::size_t kMaxMaterials = 100;
// Counted in code points, whereas kMaxIdentity below is compared with a size in bytes.
constexpr std::size_t kMaxMaterialText = 2000;
constexpr std::size_t kMaxIdentity = 64;

// Readers of one member; a JSON null leaves the target unchanged.
Status ReadTime(const Json& v, std::string_view key, std::optional<Time>& out) {
    if (v.is_null()) return ok();
    if (!v.is_string()) return fail(UnmarshalTypeError(v, key, "time"));
    // `out` is assigned only after a successful parse, so a bad text leaves the earlier value in
    // place.
    auto t = Time::ParseRFC3339(v.get_ref<const std::string&>());
    KYV_TRY(t);
    out = *t;
    return ok();
}

Status ReadStrings(const Json& v, std::string_view key, std::optional<std::vector<std::string>>& out) {
    if (v.is_null()) return ok();
    if (!v.is_array()) return fail(UnmarshalTypeError(v, key, "[]string"));
    std::vector<std::string> list;
    list.reserve(v.size());
    for (const Json& e : v) {
        // A null element becomes an empty string and keeps its position; it is not dropped.
        if (e.is_null()) {
            list.emplace_back();
            continue;
        }
        if (!e.is_string()) return fail(UnmarshalTypeError(e, key, "string"));
        list.push_back(e.get<std::string>());
    }
    // Stored only when the whole array has been read, so an error midway leaves no partial list.
    out = std::move(list);
    return ok();
}

Json StringsJson(const std::optional<std::vector<std::string>>& v) {
    // An absent list is written as null and an empty one as []; ReadStrings keeps the same
    // distinction on the way back.
    if (!v) return nullptr;
    Json a = Json::array();
    for (const auto& s : *v) a.push_back(s);
    return a;
}

Json MaterialsJson(const std::optional<std::vector<TaskMaterial>>& v) {
    if (!v) return nullptr;
    Json a = Json::array();
    for (const auto& m : *v) a.push_back(m.ToJson());
    return a;
}

// The members a task row and its response share, in their common leading order.
Json LeadingFields(const TodoLeadingFields& t) {
    // AppendJson repeats this order and these conditions by hand, so a member added or made
    // optional here needs the same change there.
    Json j = Json::object();
    j["subtaskOrder"] = t.SubtaskOrder;
    j["materials"] = MaterialsJson(t.Materials);
    j["completionTimeUnknown"] = t.CompletionTimeUnknown;
    j["reminder"] = t.Reminder ? t.Reminder->ToJson() : Json(nullptr);
    // Empty dates and a zero focus order are left out, while plannedDate below is written even
    // when empty.
    if (!t.FocusDate.empty()) j["focusDate"] = t.FocusDate;
    if (t.FocusOrder != 0) j["focusOrder"] = t.FocusOrder;
    if (!t.DueDate.empty()) j["dueDate"] = t.DueDate;
    j["plannedDate"] = t.PlannedDate;
    j["archivedAt"] = TimeJson(t.ArchivedAt);
    if (!t.ProjectUUID.empty()) j["projectUuid"] = t.ProjectUUID;
    if (!t.ParentUUID.empty()) j["parentUuid"] = t.ParentUUID;
    return j;
}

bool Digits(std::string_view s) {
    // Empty text is not a number. The test is for ASCII digits only, which is what ToInt's
    // subtraction of '0' relies on.
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Expects text that passed Digits. Callers pass at most four digits, so the value cannot overflow.
int ToInt(std::string_view s) {
    int v = 0;
    for (char c : s) v = v * 10 + (c - '0');
    return v;
}

// By this rule 2000 and 2024 are leap years and 1900 is not.
bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, because it indexes the table; ExactDate tests the month before it calls
// this.
int DaysIn(int y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && LeapYear(y) ? 29 : kDays[m - 1];
}

// An exact YYYY-MM-DD calendar date with a year above 0.
bool ExactDate(std::string_view s, int* y = nullptr, int* m = nullptr, int* d = nullptr) {
    // The length is tested first, which keeps the indexing and the substrings below in range.
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
    if (!Digits(s.substr(0, 4)) || !Digits(s.substr(5, 2)) || !Digits(s.substr(8, 2))) return false;
    int year = ToInt(s.substr(0, 4)), month = ToInt(s.substr(5, 2)), day = ToInt(s.substr(8, 2));
    // The order matters: the month range has to hold before DaysIn is evaluated. "2023-02-29"
    // fails here because DaysIn(2023, 2) is 28, while "2024-02-29" passes.
    if (year <= 0 || month < 1 || month > 12 || day < 1 || day > DaysIn(year, month)) return false;
    // The parts are written only for a valid date, and callers that just want the check pass no
    // pointers.
    if (y) *y = year;
    if (m) *m = month;
    if (d) *d = day;
    return true;
}

Error ReminderInvalid() { return Error(kReminderInvalid); }

// The instant of `date clock` (YYYY-MM-DD HH:MM) in a named zone; the text must round-trip.
Result<Time> ZonedInstant(std::string_view date, std::string_view clock, const std::string& zone) {
    // Checked before loading, because cctz may use the name as part of a file path.
    if (!IsSafeZoneName(zone)) return fail(kReminderZoneInvalid);
    cctz::time_zone tz;
    if (!cctz::load_time_zone(zone, &tz)) return fail(kReminderZoneInvalid);
    int y = 0, mo = 0, d = 0;
    if (!ExactDate(date, &y, &mo, &d)) return fail(ReminderInvalid());
    if (clock.size() != 5 || clock[2] != ':' || !Digits(clock.substr(0, 2)) || !Digits(clock.substr(3, 2)))
        return fail(ReminderInvalid());
    int h = ToInt(clock.substr(0, 2)), mi = ToInt(clock.substr(3, 2));
    // 23:59 is the last accepted time; "24:00" is invalid.
    if (h > 23 || mi > 59) return fail(ReminderInvalid());
    // civil_second would carry values that are out of range into the next unit, so the range
    // checks have to come first.
    cctz::civil_second cs(y, mo, d, h, mi, 0);
    auto lookup = tz.lookup(cs);
    // The time does not exist on that day, such as 02:30 when the clocks jump from 02:00 to 03:00.
    if (lookup.kind == cctz::time_zone::civil_lookup::SKIPPED) return fail(ReminderInvalid());
    // When the clocks go back and a time occurs twice, `pre` is the earlier of the two instants.
    auto secs = std::chrono::time_point_cast<std::chrono::seconds>(lookup.pre);
    // Writing the instant back in the zone must give the same wall-clock time.
    if (cctz::convert(secs, tz) != cs) return fail(ReminderInvalid());
    return Time::Unix(secs.time_since_epoch().count(), 0, 0);
}

}  // namespace

const char* JsonKindName(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "bool";
        case Json::value_t::string: return "string";
        case Json::value_t::array: return "array";
        case Json::value_t::object: return "object";
        // Integers, unsigned integers and floats are separate types in the library but share one
        // name in messages.
        default: return "number";
    }
}

// A number where a time is expected in "at" gives: json: cannot unmarshal number into field "at"
// of type time.
Error UnmarshalTypeError(const Json& v, std::string_view key, std::string_view want) {
    return Error(fmt::format("json: cannot unmarshal {} into field \"{}\" of type {}", JsonKindName(v), key, want));
}

// Accepts parts separated by slashes, each starting with a letter or digit. "Europe/Berlin"
// passes; "/etc", "../x" and "a//b" fail because a part starts with another character, and a dot
// is refused anywhere.
bool IsSafeZoneName(std::string_view name) {
    if (name.empty() || name.size() > 64 || name == "localtime") return false;
    bool component_start = true;
    for (char c : name) {
        bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (component_start) {
            if (!alnum) return false;
            component_start = false;
            continue;
        }
        if (c == '/') {
            component_start = true;
            continue;
        }
        if (!alnum && c != '_' && c != '-' && c != '+') return false;
    }
    // Still true after a trailing slash, so "Europe/" is refused.
    return !component_start;
}

Json TimeJson(const std::optional<Time>& t) {
    if (!t) return nullptr;
    return t->RFC3339Nano();
}

// ---- TaskMaterial ----

Json TaskMaterial::ToJson() const {
    Json j = Json::object();
    j["id"] = ID;
    j["text"] = Text;
    j["images"] = StringsJson(Images);
    j["createdAt"] = CreatedAt.RFC3339Nano();
    return j;
}

Result<TaskMaterial> TaskMaterial::FromJson(const Json& j) {
    TaskMaterial m;
    // Null gives a default material and no error, so a null inside a list becomes an entry that
    // ValidateMaterials rejects for its empty ID.
    if (j.is_null()) return m;
    if (!j.is_object()) return fail(UnmarshalTypeError(j, "materials", "TaskMaterial"));
    for (const auto& [key, v] : j.items()) {
        Status st;
        if (key == "id") st = kFields.Read(v, key, m.ID);
        else if (key == "text") st = kFields.Read(v, key, m.Text);
        else if (key == "images") st = ReadStrings(v, key, m.Images);
        else if (key == "createdAt") {
            std::optional<Time> t;
            st = ReadTime(v, key, t);
            // A null time leaves CreatedAt at its default.
            if (st && t) m.CreatedAt = *t;
        }
        KYV_TRY(st);
    }
    return m;
}

// ---- TaskReminder ----

Json TaskReminder::ToJson() const {
    Json j = Json::object();
    j["kind"] = Kind;
    // Members that are unset, zero or empty are left out; "kind" is written regardless.
    if (At) j["at"] = At->RFC3339Nano();
    if (OffsetMinutes != 0) j["offsetMinutes"] = OffsetMinutes;
    if (!Clock.empty()) j["clock"] = Clock;
    if (!Zone.empty()) j["zone"] = Zone;
    return j;
}

std::string TaskReminder::ToText() const { return json::Write(ToJson()); }

Result<TaskReminder> TaskReminder::FromJson(const Json& j) {
    TaskReminder r;
    if (j.is_null()) return r;
    if (!j.is_object()) return fail(UnmarshalTypeError(j, "reminder", "TaskReminder"));
    for (const auto& [key, v] : j.items()) {
        Status st;
        if (key == "kind") st = kFields.Read(v, key, r.Kind);
        else if (key == "at") st = ReadTime(v, key, r.At);
        else if (key == "offsetMinutes") st = kFields.Read(v, key, r.OffsetMinutes);
        else if (key == "clock") st = kFields.Read(v, key, r.Clock);
        else if (key == "zone") st = kFields.Read(v, key, r.Zone);
        KYV_TRY(st);
    }
    return r;
}

// Works out the instant of the reminder in UTC, or the error code that says why there is none. A
// due date 2024-05-10 with clock 09:00 in Europe/Berlin is 07:00 UTC; an offset of 1440 minutes
// moves it to 2024-05-09 07:00 UTC.
Result<Time> TaskReminder::Resolve(std::string_view due_date, const std::optional<Time>& due) const {
    if (Kind == "absolute") {
        // An absolute reminder must carry nothing but its instant; a leftover offset, clock or
        // zone makes it invalid.
        if (At && !At->IsZero() && OffsetMinutes == 0 && Clock.empty() && Zone.empty()) return At->UTC();
        return fail(ReminderInvalid());
    }
    if (Kind != "deadline") return fail(ReminderInvalid());
    // Offsets from 0 to 10080 inclusive are accepted. They count back from the deadline, so a
    // negative one would point past it.
    if (At || OffsetMinutes < 0 || OffsetMinutes > kMaxOffsetMinutes) return fail(ReminderInvalid());
    auto offset = std::chrono::minutes(OffsetMinutes);
    if (!due) {
        // A date-only deadline has no time of day, so the reminder must bring clock and zone. This
        // has its own code, distinct from a malformed reminder.
        if (due_date.empty() || Clock.empty() || Zone.empty()) return fail(kReminderDeadlineRequired);
        auto at = ZonedInstant(due_date, Clock, Zone);
        KYV_TRY(at);
        // The offset is taken from the instant and not from the wall clock, so 1440 minutes across
        // a clock change land on a different local hour.
        return at->Add(-offset).UTC();
    }
    // A timed deadline is an instant already. A clock or zone beside it would be ambiguous, as
    // would a second, date-only deadline.
    if (!due_date.empty() || !Clock.empty() || !Zone.empty()) return fail(ReminderInvalid());
    return due->Add(-offset).UTC();
}

Result<Time> Resolve(const std::optional<TaskReminder>& r, std::string_view due_date, const std::optional<Time>& due) {
    // No reminder is a success with a default Time, so callers must tell that value from a real
    // instant.
    if (!r) return Time();
    return r->Resolve(due_date, due);
}

// ---- validators ----

Status ValidatePlannedDate(std::string_view date) {
    if (date.empty() || ExactDate(date)) return ok();
    return fail("plannedDate must be YYYY-MM-DD or empty");
}

Status ValidateDeadline(std::string_view due_date, const std::optional<Time>& due) {
    // Uses the planned date's rule but replaces its message, which would name the wrong member.
    if (!ValidatePlannedDate(due_date)) return fail("dueDate must be YYYY-MM-DD or empty");
    if (!due_date.empty() && due) return fail("choose a date-only or a timed deadline");
    return ok();
}

bool DeadlineExpired(std::string_view due_date, const std::optional<Time>& due, const Time& now) {
    // Text comparison orders dates correctly because YYYY-MM-DD has fixed width. A task due
    // 2024-05-10 is not expired during that day, only from 2024-05-11.
    if (!due_date.empty()) return now.Date() > due_date;
    // A timed deadline expires just after its instant; at the exact instant it still holds.
    if (due) return now.After(*due);
    return false;
}

// Checks a task's materials against the names in the task's own image list. The first failure ends
// the check and decides the code.
Status ValidateMaterials(const std::vector<TaskMaterial>& materials, const std::vector<std::string>& images) {
    if (materials.size() > kMaxMaterials) return fail(kMaterialLimit);
    // Holds views into the IDs of `materials`, which stay valid because the list is not changed
    // here.
    std::set<std::string_view> seen;
    for (const auto& m : materials) {
        std::size_t image_count = m.Images ? m.Images->size() : 0;
        // A material needs a unique ID of 1 to 64 bytes, a creation time, at most 2000 code points
        // of text, at most one image, and either visible text or an image.
        if (m.ID.empty() || m.ID.size() > kMaxIdentity || seen.contains(m.ID) || m.CreatedAt.IsZero() ||
            unicode::CountCodePoints(m.Text) > kMaxMaterialText || image_count > 1 ||
            (unicode::TrimSpace(m.Text).empty() && image_count == 0))
            return fail(kMaterialInvalid);
        seen.insert(m.ID);
        if (m.Images) {
            for (const auto& name : *m.Images) {
                if (std::find(images.begin(), images.end(), name) == images.end())
                    return fail(kMaterialImageMissing);
            }
        }
    }
    return ok();
}

Status ValidateProjectText(std::string_view name, std::string_view goal) {
    constexpr std::size_t kMaxName = 100, kMaxGoal = 2000;
    // Blank names are judged after trimming, but the length counts the surrounding spaces too. The
    // goal may be empty.
    if (unicode::TrimSpace(name).empty() || unicode::CountCodePoints(name) > kMaxName)
        return fail("project name must contain 1 to 100 characters");
    if (unicode::CountCodePoints(goal) > kMaxGoal) return fail("project goal exceeds 2000 characters");
    return ok();
}

// The result is later than `previous` whatever the clock says: with both at the same instant it is
// one nanosecond later. Comparing revisions therefore gives a clear order.
Time NextTaskRevision(const Time& previous, const Time& candidate) {
    if (candidate.After(previous)) return candidate;
    // Same tick, or the clock was set back: keep moving forward.
    return previous.Add(std::chrono::nanoseconds(1));
}

Time WithTaskRevision(Clock& clock, const Time& previous) { return NextTaskRevision(previous, clock.Now()); }

// ---- Zido ----

bool Zido::IsExpired(const Time& now) const {
    // A finished task does not count as expired, however old its deadline.
    if (IsDone()) return false;
    return DeadlineExpired(DueDate, Due, now);
}

bool Zido::IsExpired() const { return IsExpired(SystemClock::instance().Now()); }

void Zido::ReopenReminder(const Time& now) {
    if (!Reminder) return;
    auto at = Reminder->Resolve(DueDate, Due);
    // A reminder that no longer resolves, or whose time is now or past, is dropped, so a reopened
    // task keeps only one still to come.
    if (!at || !at->After(now)) Reminder.reset();
}

// Call it after DueDate and Due have their new values. Absolute reminders do not depend on the
// deadline and are left alone.
void Zido::RefreshReminderAfterDeadlineChange(const Time& now) {
    if (!Reminder || Reminder->Kind != "deadline") return;
    TaskReminder copy = *Reminder;
    // Resolve refuses a clock or zone beside a timed deadline, so they go first. In the other
    // direction nothing fills them in: a reminder without them fails to resolve against a
    // date-only deadline and is removed.
    if (Due) {
        copy.Clock.clear();
        copy.Zone.clear();
    }
    auto at = copy.Resolve(DueDate, Due);
    if (!at || !at->After(now)) {
        Reminder.reset();
        return;
    }
    Reminder = std::move(copy);
}

// Empties what the user entered and keeps the IDs, user name, local flag and the created, updated
// and deleted times. A new member with user content has to be added here by hand, or it survives
// deletion.
void Zido::ClearForDeletion() {
    Content.clear();
    Images.reset();
    Materials.reset();
    Reminder.reset();
    SubtaskOrder = 0;
    FocusOrder = 0;
    Priority = 0;
    DueDate.clear();
    FocusDate.clear();
    PlannedDate.clear();
    ProjectUUID.clear();
    ParentUUID.clear();
    Due.reset();
    DoneAt.reset();
    ArchivedAt.reset();
    ParentID.reset();
    CompletionTimeUnknown = false;
}

// The keys, including the capitalised ID and timestamps, must match those in FromJson exactly,
// since that compares them case-sensitively.
Json Zido::ToJson() const {
    Json j = LeadingFields(*this);
    j["ID"] = ID;
    j["CreatedAt"] = CreatedAt.RFC3339Nano();
    j["UpdatedAt"] = UpdatedAt.RFC3339Nano();
    j["DeletedAt"] = TimeJson(DeletedAt);
    j["due"] = TimeJson(Due);
    j["priority"] = Priority;
    j["parentId"] = ParentID ? Json(*ParentID) : Json(nullptr);
    j["content"] = Content;
    j["doneAt"] = TimeJson(DoneAt);
    j["uuid"] = UUID;
    j["isOnlyLocal"] = IsOnlyLocal;
    j["username"] = Username;
    j["images"] = StringsJson(Images);
    return j;
}

Result<Zido> Zido::FromJson(const Json& j) {
    Zido z;
    if (j.is_null()) return z;
    // Not UnmarshalTypeError, because a whole task has no field name to report.
    if (!j.is_object()) return fail(Error(fmt::format("json: cannot unmarshal {} into a task", JsonKindName(j))));
    for (const auto& [key, v] : j.items()) {
        Status st;
        if (key == "subtaskOrder") st = kFields.Read(v, key, z.SubtaskOrder);
        else if (key == "materials") {
            // Null leaves the materials absent, whereas [] gives a list that is present and empty.
            if (!v.is_null()) {
                if (!v.is_array()) return fail(UnmarshalTypeError(v, key, "[]TaskMaterial"));
                std::vector<TaskMaterial> list;
                for (const Json& e : v) {
                    auto m = TaskMaterial::FromJson(e);
                    KYV_TRY(m);
                    list.push_back(std::move(*m));
                }
                z.Materials = std::move(list);
            }
        } else if (key == "completionTimeUnknown") st = kFields.Read(v, key, z.CompletionTimeUnknown);
        else if (key == "reminder") {
            if (!v.is_null()) {
                auto r = TaskReminder::FromJson(v);
                KYV_TRY(r);
                z.Reminder = std::move(*r);
            }
        } else if (key == "focusDate") st = kFields.Read(v, key, z.FocusDate);
        else if (key == "focusOrder") st = kFields.Read(v, key, z.FocusOrder);
        else if (key == "dueDate") st = kFields.Read(v, key, z.DueDate);
        else if (key == "plannedDate") st = kFields.Read(v, key, z.PlannedDate);
        else if (key == "archivedAt") st = ReadTime(v, key, z.ArchivedAt);
        else if (key == "projectUuid") st = kFields.Read(v, key, z.ProjectUUID);
        else if (key == "parentUuid") st = kFields.Read(v, key, z.ParentUUID);
        else if (key == "ID") {
            // Read through an optional so that a null ID keeps the default value.
            std::optional<uint64_t> id;
            st = kFields.Read(v, key, id);
            if (id) z.ID = *id;
        } else if (key == "CreatedAt" || key == "UpdatedAt") {
            std::optional<Time> t;
            st = ReadTime(v, key, t);
            if (t) (key == "CreatedAt" ? z.CreatedAt : z.UpdatedAt) = *t;
        } else if (key == "DeletedAt") st = ReadTime(v, key, z.DeletedAt);
        else if (key == "due") st = ReadTime(v, key, z.Due);
        else if (key == "priority") st = kFields.Read(v, key, z.Priority);
        else if (key == "parentId") st = kFields.Read(v, key, z.ParentID);
        else if (key == "content") st = kFields.Read(v, key, z.Content);
        else if (key == "doneAt") st = ReadTime(v, key, z.DoneAt);
        else if (key == "uuid") st = kFields.Read(v, key, z.UUID);
        else if (key == "isOnlyLocal") st = kFields.Read(v, key, z.IsOnlyLocal);
        else if (key == "username") st = kFields.Read(v, key, z.Username);
        else if (key == "images") st = ReadStrings(v, key, z.Images);
        // The first bad member ends the read, and the partly filled task is discarded.
        KYV_TRY(st);
    }
    return z;
}

// ---- TodoResponse ----

Json TodoResponse::ToJson() const {
    Json j = LeadingFields(*this);
    j["updatedAt"] = UpdatedAt;
    j["due"] = TimeJson(Due);
    j["priority"] = Priority;
    j["parentId"] = ParentID ? Json(*ParentID) : Json(nullptr);
    j["doneAt"] = TimeJson(DoneAt);
    j["id"] = ID;
    j["content"] = Content;
    j["isDone"] = IsDone;
    j["isExpired"] = IsExpired;
    j["createdAt"] = CreatedAt;
    j["uuid"] = UUID;
    // Without images this is an empty array, unlike in Zido's JSON, where an absent list is null.
    Json images = Json::array();
    for (const auto& s : Images) images.push_back(s);
    j["images"] = std::move(images);
    return j;
}

// Appends to `out` without clearing it, so a caller can build a list in one string and no JSON
// tree is made for the plain members.
void TodoResponse::AppendJson(std::string& out) const {
    // Members and their order as in ToJson; the nested records, rare on a list, go through it.
    // Each `key` carries its leading comma, quotes and colon.
    auto text = [&out](std::string_view key, std::string_view v) {
        // Keys go in unescaped and must be valid JSON as written; values pass through AppendString
        // for quoting and escaping.
        out += key;
        json::AppendString(out, v);
    };
    auto text_if_any = [&text](std::string_view key, std::string_view v) {
        if (!v.empty()) text(key, v);
    };
    auto time = [&out](std::string_view key, const std::optional<Time>& t) {
        out += key;
        if (t) {
            json::AppendString(out, t->RFC3339Nano());
        } else {
            out += "null";
        }
    };
    auto number = [&out](std::string_view key, auto v) {
        out += key;
        fmt::format_to(std::back_inserter(out), "{}", v);
    };
    auto flag = [&out](std::string_view key, bool v) {
        out += key;
        out += v ? "true" : "false";
    };
    // This key opens the object instead of starting with a comma. That works because the member is
    // written unconditionally; an optional member in first place would break the commas after it.
    number("{\"subtaskOrder\":", SubtaskOrder);
    out += ",\"materials\":";
    out += Materials ? json::Write(MaterialsJson(Materials)) : "null";
    flag(",\"completionTimeUnknown\":", CompletionTimeUnknown);
    out += ",\"reminder\":";
    out += Reminder ? json::Write(Reminder->ToJson()) : "null";
    // Follows the conditions in LeadingFields: empty dates and project or parent UUIDs are skipped
    // along with their comma.
    text_if_any(",\"focusDate\":", FocusDate);
    if (FocusOrder != 0) number(",\"focusOrder\":", FocusOrder);
    text_if_any(",\"dueDate\":", DueDate);
    text(",\"plannedDate\":", PlannedDate);
    time(",\"archivedAt\":", ArchivedAt);
    text_if_any(",\"projectUuid\":", ProjectUUID);
    text_if_any(",\"parentUuid\":", ParentUUID);
    text(",\"updatedAt\":", UpdatedAt);
    time(",\"due\":", Due);
    number(",\"priority\":", Priority);
    if (ParentID) {
        number(",\"parentId\":", *ParentID);
    } else {
        out += ",\"parentId\":null";
    }
    time(",\"doneAt\":", DoneAt);
    number(",\"id\":", ID);
    text(",\"content\":", Content);
    flag(",\"isDone\":", IsDone);
    flag(",\"isExpired\":", IsExpired);
    text(",\"createdAt\":", CreatedAt);
    text(",\"uuid\":", UUID);
    out += ",\"images\":[";
    for (std::size_t i = 0; i < Images.size(); ++i) {
        // The comma goes before all but the first name, so an empty list gives [].
        if (i != 0) out.push_back(',');
        json::AppendString(out, Images[i]);
    }
    out += "]}";
}

}  // namespace kyv::todo::model

/*
 * Turns a request for a daily or weekly brief into a stored history row and serves those rows
 * back. The saved entry points check their arguments and wrap a generator in a closure;
 * saveGeneratedBrief then reserves the row, runs the closure and completes the row, comparing the
 * owner before and after. The generators read their input, prompt the model and check its reply
 * without touching the history themselves. History calls go through withBriefHistory, which limits
 * them to the signed-in account's scope, while task calls go through withTasks. BriefMethods binds
 * the page's calls by name.
 */
#include "todo/pro/brief/brief.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <shared_mutex>

#include "common/unicode.h"
#include "common/uuid.h"
#include "platform/desktop/bind.h"

namespace kyv::todo::pro::brief {
namespace {

Error coded(std::string_view code) { return Coded(std::string(code)); }

// The match is exact and case-sensitive, so "en-US" is refused here just as "Morning" is by
// isMode.
bool isLanguage(std::string_view l) { return l == "zh" || l == "en"; }
bool isMode(std::string_view m) { return m == "morning" || m == "evening"; }
// The empty text is turned away before ValidatePlannedDate is asked, since a brief must have a
// day; "2026-02-30" fails the second test.
bool isDay(std::string_view d) { return !d.empty() && model::ValidatePlannedDate(d); }

// A UUID in one of its standard text forms: hyphenated, 32 digits, braced, or as a URN.
bool isRequestID(std::string_view s) {
    // The length picks the form: 45 is the 9-character "urn:uuid:" prefix plus 36, 38 is 36 plus
    // two braces, 32 is bare digits. The first two are cut down to the 36 characters that the last
    // line parses.
    if (s.size() == 45) {
        std::string prefix(s.substr(0, 9));
        std::transform(prefix.begin(), prefix.end(), prefix.begin(), [](unsigned char c) { return std::tolower(c); });
        if (prefix != "urn:uuid:") return false;
        s.remove_prefix(9);
    } else if (s.size() == 38) {
        if (s.front() != '{' || s.back() != '}') return false;
        s = s.substr(1, 36);
    } else if (s.size() == 32) {
        // Without hyphens there is no layout to check, so 32 hex digits are enough.
        return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c); });
    }
    return s.size() == 36 && uuid::Parse(s).has_value();
}

// The row of a saved brief's payload with "recordId" in front.
Result<Json> withRecordID(const store::BriefHistory& row) {
    auto payload = json::Parse(row.PayloadJSON);
    KYV_TRY(payload);
    if (!payload->is_object()) return fail("the saved brief is not a record");
    // The row's own id goes in first and a "recordId" inside the payload is skipped, so the row's
    // id wins.
    Json out = {{"recordId", row.ID}};
    for (auto it = payload->begin(); it != payload->end(); ++it)
        if (it.key() != "recordId") out[it.key()] = it.value();
    return out;
}

// Intents, payloads and normalised statistics share this writer, so equal values give equal text.
std::string payloadText(const Json& j) { return json::Write(j, {.escaping = json::Escaping::Html}); }

}  // namespace

// ---- owner and saved generation ----

Result<briefOwner> Briefs::owner() {
    // Takes no lock itself; saveGeneratedBrief and withBriefHistory call it with the gate held
    // shared. The epoch makes two owners with the same scope and email compare unequal once the
    // account epoch has moved.
    const account::State st = deps_.f.accounts->GetState();
    if (!st.LoggedIn) return fail(coded(kSignInRequired));
    std::string identity = st.UserID;
    // Without a user id the trimmed, lower-cased email stands in, so differences in letter case or
    // outer spaces still lead to the same scope.
    if (identity.empty()) {
        identity = std::string(unicode::TrimSpace(st.Email));
        std::transform(identity.begin(), identity.end(), identity.begin(), [](unsigned char c) { return std::tolower(c); });
    }
    if (identity.empty()) return fail(coded(kSignInRequired));
    std::string scope = account::accountDataScope(identity);
    if (scope.empty()) return fail(coded(kSignInRequired));
    // The principal keeps the email just as GetState gives it, because generateDailyBrief compares
    // it with that raw value.
    return briefOwner{std::move(scope), st.Email, deps_.runtime->accountEpoch()};
}

// Works in three phases: reserve a pending row under the gate, run the generator with the gate
// released, then take the gate again to complete the row. A failure after the row is reserved
// leaves the request id in use, so a retry needs a new id.
Result<store::BriefHistory> Briefs::saveGeneratedBrief(const Generator& gen, std::string_view request_id,
                                                       std::string_view kind, std::string_view day,
                                                       std::string_view period_end, std::string_view language,
                                                       std::string_view extra) {
    KYV_TRY(deps_.f.service->ready());
    if (!isRequestID(request_id)) return fail(coded(kInvalidRequest));
    store::Briefs& rows = deps_.f.store->briefs;
    std::shared_lock gate(deps_.runtime->gate());
    auto first = owner();
    KYV_TRY(first);
    store::BriefHistory row;
    row.ID = uuid::NewRandom();
    row.Scope = first->scope;
    row.RequestID = std::string(request_id);
    // The intent covers what was asked for, so reusing a request id with another mode or language
    // is a conflict and not a repeat. Writing an array keeps the field boundaries: "a","bc" cannot
    // read like "ab","c".
    row.Intent = store::BriefIntent(payloadText(Json::array({kind, day, period_end, language, extra})));
    row.Kind = std::string(kind);
    row.Day = std::string(day);
    row.PeriodEnd = std::string(period_end);
    row.Language = std::string(language);
    auto begun = rows.BeginBrief(row);
    KYV_TRY(begun);
    // Not created means the id already has a row with this intent. A ready row is the answer; any
    // other state, a failed run included, is reported as pending.
    if (!begun->created) {
        if (begun->brief.State == "ready") return std::move(begun->brief);
        return fail(coded(kPending));
    }
    // Besides keeping the gate free during the model call, this is needed because
    // generateDailyBrief locks it again on the same thread.
    gate.unlock();

    // Carries the owner found above, so the generator can notice a change of account that came
    // after the unlock.
    const Context ctx = Context::WithValue(Context::Background(), std::string(ai::kMaterialActionPrincipalKey),
                                           ai::materialActionPrincipal{first->principal, first->epoch});
    auto made = gen(ctx);
    if (!made) {
        KYV_TRY(rows.FailBrief(row.Scope, row.ID));
        return fail(made.error());
    }

    gate.lock();
    // The user may have signed out or switched while the model ran; in both cases the result is
    // dropped and the row is not completed.
    auto again = owner();
    if (!again || !(*again == *first)) return fail(coded(kAccountChanged));
    row.Text = std::move(made->text);
    row.AsOf = std::move(made->asOf);
    row.PayloadJSON = std::move(made->payload);
    row.SourceJSON = std::move(made->source);
    if (auto st = rows.CompleteBrief(row); !st) {
        // An error that names a deletion passes through bare, such as "BRIEF_DELETED_OR_CHANGED"
        // after a clear. Others get the code in front, as in "BRIEF_SAVE_UNCONFIRMED:
        // BRIEF_INVALID_RESULT".
        if (st.error().message.find("DELETED") != std::string::npos) return fail(st.error());
        return fail(CodedWrap(kSaveUnconfirmed, st.error()));
    }
    // Read back so that the caller gets the row as the store now holds it, with what the local
    // copy lacks, such as its state.
    return rows.GetBrief(row.Scope, row.ID);
}

Result<store::BriefHistory> Briefs::GenerateSavedDailyBrief(std::string_view request_id, std::string_view day,
                                                            std::string_view mode, std::string_view language) {
    if (!isMode(mode) || !isLanguage(language) || !isDay(day)) return fail(coded(kInvalid));
    Generator gen = [this, day = std::string(day), mode = std::string(mode),
                     language = std::string(language)](const Context& ctx) -> Result<generatedBrief> {
        auto b = generateDailyBrief(ctx, day, mode, language);
        KYV_TRY(b);
        return generatedBrief{b->Text, b->AsOf, payloadText(b->ToJson()), b->sourceJSON};
    };
    // A day is its own period, so it is passed as both ends. The tasks are not part of the intent:
    // repeating the id after they changed still returns the first brief.
    return saveGeneratedBrief(gen, request_id, mode, day, day, language, "");
}

Result<store::BriefHistory> Briefs::GenerateSavedWeeklyBrief(std::string_view request_id, std::string_view statistics,
                                                             std::string_view language) {
    auto stats = parseBriefStatistics(statistics);
    KYV_TRY(stats);
    if (!isLanguage(language)) return fail(std::string(kUnsupportedLanguage));
    auto week = briefWeek(stats->AsOf);
    KYV_TRY(week);
    // This text goes into the intent, the prompt and the saved source, so the same counts sent
    // with their keys in another order still match the earlier request.
    const std::string normalised = payloadText(stats->ToJson());
    Generator gen = [this, normalised, language = std::string(language)](const Context& ctx) -> Result<generatedBrief> {
        auto b = generateWeeklyBrief(ctx, normalised, language);
        KYV_TRY(b);
        return generatedBrief{b->Text, b->AsOf, payloadText(b->ToJson()), normalised};
    };
    // The row is filed under the week's Monday: an as-of date of 2026-12-16 gives day 2026-12-14
    // and period end 2026-12-20.
    return saveGeneratedBrief(gen, request_id, "weekly", week->first, week->second, language, normalised);
}

Result<Json> Briefs::GenerateDailyBrief(std::string_view day, std::string_view mode, std::string_view language) {
    auto row = GenerateSavedDailyBrief(uuid::NewRandom(), day, mode, language);
    KYV_TRY(row);
    return withRecordID(*row);
}

Result<Json> Briefs::GenerateWeeklyBrief(std::string_view statistics, std::string_view language) {
    auto row = GenerateSavedWeeklyBrief(uuid::NewRandom(), statistics, language);
    KYV_TRY(row);
    return withRecordID(*row);
}

// ---- generators ----

Result<DailyBrief> Briefs::generateDailyBrief(const Context& ctx, std::string_view day, std::string_view mode,
                                              std::string_view language) {
    if (!isMode(mode) || !isLanguage(language)) return fail(coded(kInvalid));
    KYV_TRY(deps_.f.service->ready());
    std::shared_lock gate(deps_.runtime->gate());
    // Account and tasks are read under one hold of the gate, so the principal and the snapshot
    // belong together.
    const std::string principal = deps_.f.accounts->GetState().Email;
    const uint64_t epoch = deps_.runtime->accountEpoch();
    // On the saved path this is the owner the row was reserved for; a context without it skips the
    // check. A value of another type makes any_cast give null, which counts as a mismatch.
    if (const std::any* v = ctx.value(std::string(ai::kMaterialActionPrincipalKey))) {
        const auto* expected = std::any_cast<ai::materialActionPrincipal>(v);
        if (!expected || expected->principal != principal || expected->generation != epoch)
            return fail(coded(kAccountChanged));
    }
    if (!deps_.f.tasks) return fail(std::string(kControllerMissing));
    auto context = deps_.f.tasks->focus.GetDailyBriefContext(day);
    auto projects = deps_.f.tasks->projects.GetProjects();
    gate.unlock();
    KYV_TRY(context);
    KYV_TRY(projects);

    // Open tasks of these projects stay out of the brief, though work completed in them is still
    // counted.
    std::vector<std::string> inactive;
    for (const auto& p : *projects)
        if (p.Archived || p.Pending) inactive.push_back(p.UUID);
    auto snap = buildDailySnapshot(*context, mode, inactive);
    KYV_TRY(snap);

    // Set from the values read here, so the call carries a principal even when ctx came without
    // one.
    const Context call = Context::WithValue(ctx, std::string(ai::kMaterialActionPrincipalKey),
                                            ai::materialActionPrincipal{principal, epoch});
    auto reply = deps_.oneShot->actionInputWithMode(call, dailyPrompt(mode, language, snap->json), {},
                                                    ai::ActionMode::Long);
    KYV_TRY(reply);
    auto brief = parseDailyReply(reply->text, snap->recommendable);
    KYV_TRY(brief);
    brief->sourceJSON = std::move(snap->json);
    // These fields come from the context and the snapshot, never from the reply, so the model
    // cannot alter the day or the counts.
    brief->AsOf = context->AsOf;
    brief->Snapshot = context->Snapshot;
    brief->Mode = std::string(mode);
    brief->Day = context->Day;
    brief->Included = snap->included;
    brief->Total = snap->total;
    return brief;
}

Result<WeeklyBrief> Briefs::generateWeeklyBrief(const Context& ctx, std::string_view statistics,
                                                std::string_view language) {
    // The saved path passes text that is already normalised, and parsing that again gives the same
    // form.
    auto stats = parseBriefStatistics(statistics);
    KYV_TRY(stats);
    if (!isLanguage(language)) return fail(std::string(kUnsupportedLanguage));
    const std::string normalised = payloadText(stats->ToJson());
    auto week = briefWeek(stats->AsOf);
    KYV_TRY(week);
    auto reply = deps_.oneShot->actionInputContext(ctx, weeklyPrompt(language, week->first, week->second, normalised), {});
    KYV_TRY(reply);
    std::string text(unicode::TrimSpace(reply->text));
    if (text.empty()) return fail(std::string(kEmptyWeekly));
    return WeeklyBrief{"", std::move(text), stats->AsOf};
}

// ---- the brief view's reads and writes ----

template <class T>
Result<T> Briefs::withTasks(const std::function<Result<T>(controller::Controller&)>& fn) {
    KYV_TRY(deps_.f.service->ready());
    // fn runs with the gate held, so it must not lock it again. Unlike withBriefHistory, this asks
    // for no owner.
    std::shared_lock gate(deps_.runtime->gate());
    if (!deps_.f.tasks) return fail(std::string(kControllerMissing));
    return fn(*deps_.f.tasks);
}

Result<controller::DailyBriefContext> Briefs::LoadDailyBrief(std::string_view day) {
    return withTasks<controller::DailyBriefContext>(
        [day](controller::Controller& c) { return c.focus.GetDailyBriefContext(day); });
}

Result<std::string> Briefs::LoadDailyBriefText(std::string_view day) {
    return withTasks<std::string>([day](controller::Controller& c) { return c.focus.GetDailyBriefContextText(day); });
}

Result<model::TodoResponse> Briefs::UpdateDailyBriefTask(std::string_view uuid, std::string_view updated_at,
                                                         std::string_view day, std::string_view action) {
    return withTasks<model::TodoResponse>([&](controller::Controller& c) {
        return c.focus.UpdateDailyBriefTask(uuid, updated_at, day, action);
    });
}

// ---- history ----

Status Briefs::withBriefHistory(const std::function<Status(const std::string& scope)>& op) {
    KYV_TRY(deps_.f.service->ready());
    std::shared_lock gate(deps_.runtime->gate());
    auto o = owner();
    KYV_TRY(o);
    // op runs before the gate is released, with the scope that was just read.
    return op(o->scope);
}

Result<store::BriefHistoryPage> Briefs::ListBriefHistory(const store::BriefHistoryQuery& q) {
    store::BriefHistoryPage page;
    KYV_TRY(withBriefHistory([&](const std::string& scope) {
        Status st;
        // ListBriefs reports errors through st; returning it makes KYV_TRY leave before the page
        // is used.
        page = deps_.f.store->briefs.ListBriefs(scope, q, &st);
        return st;
    }));
    return page;
}

Result<store::BriefHistory> Briefs::GetBriefHistory(std::string_view id) {
    store::BriefHistory row;
    KYV_TRY(withBriefHistory([&](const std::string& scope) -> Status {
        auto r = deps_.f.store->briefs.GetBrief(scope, id);
        KYV_TRY(r);
        row = std::move(*r);
        return ok();
    }));
    return row;
}

Result<std::optional<store::BriefHistory>> Briefs::GetLatestBrief(std::string_view kind, std::string_view day,
                                                                  std::string_view language) {
    // The kinds are "morning", "evening" and "weekly"; "daily" is refused. For a weekly brief the
    // day to ask for is the Monday. Finding no row is no error and gives an empty optional.
    if ((kind != "weekly" && !isMode(kind)) || !isDay(day) || !isLanguage(language)) return fail(coded(kInvalid));
    std::optional<store::BriefHistory> row;
    KYV_TRY(withBriefHistory([&](const std::string& scope) -> Status {
        auto r = deps_.f.store->briefs.LatestBrief(scope, kind, day, language);
        KYV_TRY(r);
        row = std::move(*r);
        return ok();
    }));
    return row;
}

Status Briefs::DeleteBriefHistory(const std::vector<std::string>& ids) {
    return withBriefHistory([&](const std::string& scope) { return deps_.f.store->briefs.DeleteBriefs(scope, ids); });
}

Status Briefs::ClearBriefHistory() {
    return withBriefHistory([&](const std::string& scope) { return deps_.f.store->briefs.ClearBriefs(scope); });
}

// ---- bound methods ----

std::vector<platform::desktop::BoundMethod> BriefMethods(Briefs& b) {
    using platform::desktop::Method;
    using platform::desktop::WithText;
    using BriefIDs = platform::desktop::Named<std::vector<std::string>, "a list of brief ids">;
    // The delete lambda holds b by reference, so b must outlive the returned list.
    return {
        WithText(Method("LoadDailyBrief", b, &Briefs::LoadDailyBrief), b, &Briefs::LoadDailyBriefText),
        Method("UpdateDailyBriefTask", b, &Briefs::UpdateDailyBriefTask),
        Method("GenerateDailyBrief", b, &Briefs::GenerateDailyBrief),
        Method("GenerateWeeklyBrief", b, &Briefs::GenerateWeeklyBrief),
        Method("GenerateSavedDailyBrief", b, &Briefs::GenerateSavedDailyBrief),
        Method("GenerateSavedWeeklyBrief", b, &Briefs::GenerateSavedWeeklyBrief),
        Method("ListBriefHistory", b, &Briefs::ListBriefHistory),
        Method("GetBriefHistory", b, &Briefs::GetBriefHistory),
        Method("GetLatestBrief", b, &Briefs::GetLatestBrief),
        Method("DeleteBriefHistory", [&b](const BriefIDs& ids) { return b.DeleteBriefHistory(ids.value); }),
        Method("ClearBriefHistory", b, &Briefs::ClearBriefHistory),
    };
}

}  // namespace kyv::todo::pro::brief

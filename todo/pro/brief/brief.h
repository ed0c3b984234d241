#pragma once
// The assistant's daily and weekly briefs and their history. Every brief is generated once per
// request id the page chooses and saved for the signed-in account: the first call makes a pending
// row, runs the model outside the execution gate and completes the row; a repeat answers the saved
// row, or that the first is still pending, without asking the model again. The daily brief is
// written from a bounded snapshot of today's tasks, the weekly one from the statistics page's
// aggregate counts only.
//
// Locks: the execution gate is held shared around owner checks and row writes, never during a model
// call.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "common/time.h"
#include "platform/desktop/binding.h"
#include "todo/controller/controller.h"
#include "todo/pro/account/manager.h"
#include "todo/pro/ai/oneshot.h"
#include "todo/pro/ai/runtime.h"
#include "todo/pro/service/facilities.h"
#include "todo/pro/service/service.h"
#include "todo/pro/store/briefs.h"

namespace kyv::todo::pro::brief {

inline constexpr std::string_view kSignInRequired = "BRIEF_SIGN_IN_REQUIRED";
inline constexpr std::string_view kInvalid = "BRIEF_INVALID";
inline constexpr std::string_view kInvalidRequest = "BRIEF_INVALID_REQUEST";
inline constexpr std::string_view kPending = "BRIEF_PENDING";
inline constexpr std::string_view kAccountChanged = "BRIEF_ACCOUNT_CHANGED";
inline constexpr std::string_view kSaveUnconfirmed = "BRIEF_SAVE_UNCONFIRMED";
inline constexpr std::string_view kNotFound = "BRIEF_NOT_FOUND";
inline constexpr std::string_view kInvalidResponse = "BRIEF_INVALID_RESPONSE";
inline constexpr std::string_view kControllerMissing = "controller is not initialized";
inline constexpr std::string_view kUnsupportedLanguage = "unsupported brief language";
inline constexpr std::string_view kEmptyWeekly = "AI returned an empty brief; local statistics remain available";

// ---- daily brief ----

struct BriefRecommendation {
    std::string UUID, Reason;
};

struct DailyBrief {
    std::string sourceJSON;  // the snapshot as the model saw it; not part of the JSON form
    std::string RecordID;
    std::string Text;
    std::vector<BriefRecommendation> Recommendations;
    std::string AsOf, Snapshot, Mode, Day;
    int64_t Included = 0, Total = 0;
    Json ToJson() const;
};

// The bounded snapshot of a day's tasks and the uuids the model may recommend.
struct dailySnapshot {
    std::string json;
    std::vector<std::string> recommendable;
    int64_t included = 0, total = 0;
};
// The rank of a task in the day's brief, 0 (in the day's focus) to 6 (nothing special).
int briefRank(std::string_view day, const Time& as_of, const model::TodoResponse& task);
// The snapshot of a day context in that mode, given the uuids of the archived or pending projects.
Result<dailySnapshot> buildDailySnapshot(const controller::DailyBriefContext& day, std::string_view mode,
                                         const std::vector<std::string>& inactive_projects);
// The prompt of a daily brief over its snapshot.
std::string dailyPrompt(std::string_view mode, std::string_view language, std::string_view snapshot);
// Checks a model's reply against the snapshot: the text and recommendations, or "BRIEF_INVALID_RESPONSE".
Result<DailyBrief> parseDailyReply(std::string_view reply, const std::vector<std::string>& recommendable);

// ---- weekly brief ----

struct briefPeriod {
    int64_t Completed = 0, PendingDue = 0, CompletionRate = 0;
};
struct briefDay {
    std::string Date;
    int64_t Completed = 0;
};
struct briefStatistics {
    briefPeriod Today, Week;
    int64_t Overdue = 0;
    std::vector<briefDay> Trend;
    std::string AsOf;
    Json ToJson() const;  // the normalised form, keys in this order
};
struct WeeklyBrief {
    std::string RecordID, Text, AsOf;
    Json ToJson() const;
};

Result<briefStatistics> parseBriefStatistics(std::string_view text);
// The Monday and Sunday ("YYYY-MM-DD") of the week that holds the as-of time, read in its own offset.
Result<std::pair<std::string, std::string>> briefWeek(std::string_view as_of);
std::string weeklyPrompt(std::string_view language, std::string_view monday, std::string_view sunday,
                         std::string_view statistics);

// ---- the subsystem ----

struct briefOwner {
    std::string scope, principal;
    uint64_t epoch = 0;
    bool operator==(const briefOwner&) const = default;
};

// What a generator gives for the history row.
struct generatedBrief {
    std::string text, asOf, payload, source;
};
using Generator = std::function<Result<generatedBrief>(const Context&)>;

class Briefs {
public:
    struct Deps {
        Facilities f;
        ai::Runtime* runtime = nullptr;
        ai::OneShot* oneShot = nullptr;
    };
    explicit Briefs(Deps deps) : deps_(std::move(deps)) {}

    // Bound methods.
    Result<controller::DailyBriefContext> LoadDailyBrief(std::string_view day);
    Result<model::TodoResponse> UpdateDailyBriefTask(std::string_view uuid, std::string_view updated_at,
                                                     std::string_view day, std::string_view action);
    // The context as the JSON text of its ToJson, written as the tasks are read.
    Result<std::string> LoadDailyBriefText(std::string_view day);
    // A new brief under a fresh request id: the saved row's payload with "recordId" first.
    Result<Json> GenerateDailyBrief(std::string_view day, std::string_view mode, std::string_view language);
    Result<Json> GenerateWeeklyBrief(std::string_view statistics, std::string_view language);
    Result<store::BriefHistory> GenerateSavedDailyBrief(std::string_view request_id, std::string_view day,
                                                        std::string_view mode, std::string_view language);
    Result<store::BriefHistory> GenerateSavedWeeklyBrief(std::string_view request_id, std::string_view statistics,
                                                         std::string_view language);
    Result<store::BriefHistoryPage> ListBriefHistory(const store::BriefHistoryQuery& q);
    Result<store::BriefHistory> GetBriefHistory(std::string_view id);
    Result<std::optional<store::BriefHistory>> GetLatestBrief(std::string_view kind, std::string_view day,
                                                              std::string_view language);
    Status DeleteBriefHistory(const std::vector<std::string>& ids);
    Status ClearBriefHistory();

    // The generators the saved entry points run.
    Result<DailyBrief> generateDailyBrief(const Context& ctx, std::string_view day, std::string_view mode,
                                          std::string_view language);
    Result<WeeklyBrief> generateWeeklyBrief(const Context& ctx, std::string_view statistics, std::string_view language);

    Result<briefOwner> owner();
    Result<store::BriefHistory> saveGeneratedBrief(const Generator& gen, std::string_view request_id,
                                                   std::string_view kind, std::string_view day,
                                                   std::string_view period_end, std::string_view language,
                                                   std::string_view extra);

private:
    template <class T>
    Result<T> withTasks(const std::function<Result<T>(controller::Controller&)>& fn);
    Status withBriefHistory(const std::function<Status(const std::string& scope)>& op);

    Deps deps_;
};

// LoadDailyBrief, UpdateDailyBriefTask, GenerateDailyBrief, GenerateWeeklyBrief, the two saved
// entry points and the five history methods.
std::vector<platform::desktop::BoundMethod> BriefMethods(Briefs& b);

}  // namespace kyv::todo::pro::brief

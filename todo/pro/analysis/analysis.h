#pragma once
// Project analysis: a question about one whole project, answered in the background. The project
// and its unarchived tasks are read as JSON, cut into fragments of at most 1,000 bytes and packed
// into batches of at most 6,000 bytes; the model reads the batches one by one, and its partial
// findings are merged in passes until one report remains. Jobs live in memory, at most eight at a
// time, each bounded to 15 minutes; the page polls a job's view, which tells when the project has
// changed since the job started.
//
// Locks: mu_ guards the job table and every stored view; it is never held during a model call or
// an account check.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "platform/desktop/binding.h"
#include "todo/controller/controller.h"
#include "todo/pro/account/manager.h"
#include "todo/pro/ai/oneshot.h"
#include "todo/pro/ai/runtime.h"
#include "todo/pro/service/facilities.h"
#include "todo/pro/service/lifecycle.h"
#include "todo/pro/service/service.h"

namespace kyv::todo::pro::analysis {

inline constexpr std::string_view kAccountChanged = "account changed";
inline constexpr std::string_view kNotFound = "project report not found";
inline constexpr std::string_view kTooMany = "too many project analyses; close older reports and retry";
inline constexpr std::size_t kMaxJobs = 8;

struct ProjectAnalysis {
    std::string ID, ProjectUUID, ProjectName;
    std::string State;  // "running", "complete", "failed", "cancelled"
    int64_t Total = 0, Covered = 0, CompletedBatches = 0, Batches = 0;
    Time GeneratedAt;
    std::string Report, Error;
    bool Stale = false;
    std::vector<uint64_t> TaskIDs;
    Json ToJson() const;
};

struct projectFragment {
    uint64_t TaskID = 0;  // 0: the project record
    int64_t Part = 0, Parts = 0;
    std::string Data;
};
struct projectBatch {
    std::vector<projectFragment> Fragments;
    std::string json;  // {"fragments":[...]}, as the model receives it
};

// The JSON text cut into pieces of at most 1,000 bytes, never inside a UTF-8 character.
std::vector<projectFragment> projectFragments(uint64_t task_id, std::string_view text);
// The snapshot's fragments packed in order into batches of at most 6,000 bytes of JSON.
Result<std::vector<projectBatch>> planProjectAnalysis(const controller::ProjectSnapshot& snap);
std::string projectSnapshotHash(const controller::ProjectSnapshot& snap);

using Completion = std::function<Result<std::string>(const Context&, const std::string& prompt)>;
using Progress = std::function<void(int64_t covered, int64_t completed_batches)>;
// The map step over the batches, then merge passes until one report remains.
Result<std::string> analyzeProjectSnapshot(const Context& ctx, std::string_view question, const Completion& complete,
                                           const Progress& progress, const controller::ProjectSnapshot& snap);

class Analyses final : public Lifecycle {
public:
    struct Deps {
        Facilities f;
        ai::Runtime* runtime = nullptr;
        ai::OneShot* oneShot = nullptr;
        std::chrono::nanoseconds deadline = std::chrono::minutes(15);
        // A job's context, ending `deadline` after its start; tests end it themselves.
        std::function<Context(const Context& parent, std::chrono::nanoseconds deadline)> timeout = &Context::WithTimeout;
    };
    explicit Analyses(Deps deps) : deps_(std::move(deps)) {}
    // Cancels every job and waits for their threads.
    ~Analyses() override;
    Analyses(const Analyses&) = delete;
    Analyses& operator=(const Analyses&) = delete;

    // Bound methods.
    Result<ProjectAnalysis> StartProjectAnalysis(std::string_view project_uuid, std::string_view question);
    Result<ProjectAnalysis> GetProjectAnalysis(std::string_view id);
    Status CancelProjectAnalysis(std::string_view id);

    // The close step's part: every job's context ends; the entries stay.
    void cancelProjectAnalyses();
    void AccountChanging() override { cancelProjectAnalyses(); }
    // The one-shot completion of a batch or merge prompt.
    Result<ai::ActionReply> actionProjectContext(const Context& ctx, std::string_view prompt);

private:
    struct job {
        ProjectAnalysis view;
        std::string principal;
        uint64_t generation = 0;
        std::string snapshotHash;
        Time created;
        Context cancel;  // ending it ends the job's context
    };
    void run(std::string id, Context ctx, controller::ProjectSnapshot snap, std::string question);
    bool authorized(const std::string& principal, uint64_t generation);

    Deps deps_;
    std::mutex mu_;
    std::map<std::string, job> jobs_;
    std::condition_variable threadsDone_;
    int threads_ = 0;
};

// StartProjectAnalysis, GetProjectAnalysis and CancelProjectAnalysis.
std::vector<platform::desktop::BoundMethod> AnalysisMethods(Analyses& a);

}  // namespace kyv::todo::pro::analysis

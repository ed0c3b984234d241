#pragma once
// Task previews: the drafts of one model call, held in memory for 30 minutes for the page to review
// before anything is written, bound to the account and account epoch the call ran under. Rewrite
// and breakdown of a task, the breakdown of a task with its whole context and pictures, tasks from
// pasted notes, from a screenshot or image, and subtasks from a saved material. Each suggestion
// becomes at most one task however often the page adopts it: single adoptions find the task their
// operation key made, batch adoptions keep the ids of their first success.
//
// Locks: previewMu_ before the execution gate; model calls run without either.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
#include "todo/pro/ai/todos.h"
#include "todo/pro/ai/tools.h"
#include "todo/pro/service/facilities.h"
#include "todo/pro/service/service.h"

namespace kyv::todo::pro::preview {

inline constexpr std::string_view kPreviewExpired = "preview expired; generate a new preview";
inline constexpr std::string_view kBatchPreviewExpired = "preview expired";
inline constexpr std::string_view kAccountChanged = "account changed";
inline constexpr std::string_view kTooManyPreviews = "too many task previews; try again after older previews expire";
inline constexpr std::string_view kImageCapacity = "image preview capacity reached; try again after older previews expire";
inline constexpr std::string_view kTaskChanged = "task changed; generate a new preview";
inline constexpr std::string_view kControllerMissing = "controller is not initialized";

inline constexpr std::size_t kMaxPreviews = 64;
inline constexpr std::size_t kPreviewImageBytes = 67'108'864;
inline constexpr std::size_t kBreakdownContextLimit = 24'000;

// A preview as the page receives it.
struct TaskPreview {
    std::string ID;
    std::string Mode;
    std::vector<ai::TodoDraft> Suggestions;
    Json ToJson() const;
};

// One of the task's saved images and the prepared form the page made of it.
struct BreakdownImage {
    std::string Name, Prepared;
};

// A chosen suggestion and the draft to create for it.
struct MaterialSelection {
    int64_t Index = 0;
    ai::TodoDraft Draft;
};

// The registry's entry: never sent anywhere.
struct taskPreview {
    TaskPreview preview;
    std::string principal;
    uint64_t generation = 0;
    Time expires;
    std::string materialTask, materialID, materialVersion, breakdownSnapshot;
    std::optional<std::vector<uint64_t>> materialReceipt;
    std::string sourceText;
    std::string sourceImage;  // a data URL; stays in memory only
    ai::TodoItem original;    // ID 0 unless a rewrite or breakdown
    std::map<int64_t, uint64_t> adopted;
};

class Previews {
public:
    struct Deps {
        Facilities f;  // its Controller null: "controller is not initialized"
        ai::controllerTodoStore* todos = nullptr;  // the assistant's task store
        ai::Runtime* runtime = nullptr;
        ai::OneShot* oneshot = nullptr;
    };
    explicit Previews(Deps deps) : deps_(std::move(deps)) {}
    Previews(const Previews&) = delete;
    Previews& operator=(const Previews&) = delete;

    Result<TaskPreview> rememberPreview(taskPreview entry);

    Result<uint64_t> AdoptTaskSuggestion(std::string_view previewId, int64_t index);
    Result<uint64_t> AdoptCaptureSuggestion(std::string_view previewId, int64_t index, ai::TodoDraft draft);
    Result<uint64_t> AdoptImageTask(std::string_view previewId, int64_t index, ai::TodoDraft draft,
                                    std::string_view projectUuid);

    Result<TaskPreview> PreviewTaskAction(uint64_t taskId, std::string_view action);
    // The caller's context: the chat's tool call for breakdown_todo.
    Result<TaskPreview> previewTaskAction(const Context& ctx, uint64_t taskId, std::string_view action);
    Result<TaskPreview> PreviewTaskBreakdown(std::string_view taskUuid, const std::vector<BreakdownImage>& images);
    Result<std::vector<uint64_t>> AdoptTaskBreakdown(std::string_view previewId,
                                                     const std::vector<MaterialSelection>& selections,
                                                     std::string_view reopen);

    Result<TaskPreview> PreviewCapture(std::string_view text);
    Result<std::vector<uint64_t>> AdoptCaptureBatch(std::string_view previewId,
                                                    const std::vector<MaterialSelection>& selections,
                                                    std::string_view projectUuid);
    Result<TaskPreview> PreviewScreenshot(std::string_view preparedImage);
    Result<TaskPreview> PreviewImageTasks(std::string_view sourceImage, std::string_view preparedImage);

    Result<TaskPreview> PreviewMaterialTasks(std::string_view taskUuid, std::string_view materialId,
                                             std::string_view preparedImage);
    Result<std::vector<uint64_t>> AdoptMaterialTasks(std::string_view previewId,
                                                     const std::vector<MaterialSelection>& selections,
                                                     std::string_view reopen);

    // The breakdown_todo tool: {"drafts", "previewId", "suggestions"} of a breakdown preview.
    Result<std::string> breakdownTool(const Context& ctx, std::string_view arguments);

    // How many previews the registry holds, expired ones not yet pruned included.
    std::size_t size();

private:
    struct Owner {
        std::string principal;
        uint64_t generation = 0;
    };
    Owner owner();
    Result<uint64_t> adoptTaskSuggestion(std::string_view previewId, int64_t index, std::optional<ai::TodoDraft> draft,
                                         std::string_view projectUuid);
    Result<TaskPreview> previewImage(std::string_view preparedImage, std::string sourceImage);
    // A batch adoption's lookup and ownership check under the locks the caller holds.
    Result<taskPreview*> batchEntry(std::string_view previewId, std::string_view mode);

    Deps deps_;
    std::mutex previewMu_;  // over previews_ and every entry's adopted and materialReceipt
    std::map<std::string, taskPreview, std::less<>> previews_;
};

// Fields split at runs of Unicode white space, joined with one blank, lower-cased.
std::string taskTitleKey(std::string_view text);

// The page's preview and adoption methods.
std::vector<platform::desktop::BoundMethod> PreviewMethods(Previews& p);

}  // namespace kyv::todo::pro::preview

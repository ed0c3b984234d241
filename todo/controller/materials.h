#pragma once
// Task materials (short saved references: a note, a passage, one picture) appended under a
// revision check, the tasks that can receive them, a task made from a picture, and tasks made in
// one batch from a capture. Every read goes through the material scope; the picture-carrying
// writes hold the image lock from storing the file to committing the row.
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "todo/controller/core.h"

namespace kyv::todo::controller {

inline constexpr char kCaptureInvalid[] = "CAPTURE_INVALID";
inline constexpr char kCaptureOperationConflict[] = "CAPTURE_OPERATION_CONFLICT";
inline constexpr char kCaptureSourceMaterial[] = "capture-source";

// A material as the page sends it; `image` is a data URL or base64 text, or empty.
struct MaterialInput {
    std::string id;
    std::string text;
    std::string image;
    static Result<MaterialInput> FromJson(const Json& j);
};

// Tasks drawn from pasted text. Of each task only UUID, Content, Due, DueDate and Priority are used.
struct CaptureBatch {
    std::string ProjectUUID;
    std::string SourceText;
    std::vector<model::Zido> Tasks;
};

// Creates a task showing `picture` (stored content-addressed) through CreateTodoRecord on `db`.
Result<model::TodoResponse> CreateImageTodoRecord(Core& core, db::DB* db, std::string_view picture, model::Zido todo);
// Creates 1 to 20 tasks in one transaction on `db`, matched by their caller-chosen uuids: a
// repeated batch answers the stored ids without writing. The row ids in input order.
Result<std::vector<uint64_t>> CreateCaptureBatch(Core& core, db::DB* db, const CaptureBatch& batch);

class Materials {
public:
    explicit Materials(Core& core) : core_(core) {}

    // Every task of the material scope that is not archived, most recently changed first.
    Result<std::vector<model::TodoResponse>> GetMaterialTargets();
    // The task of the material scope with this uuid (the lowest id when several share it).
    Result<model::TodoResponse> GetMaterialTask(std::string_view uuid);
    // Appends a material while the task is still at `revision`; a repeat of an appended material
    // succeeds without writing.
    Result<model::TodoResponse> AppendTaskMaterial(std::string_view uuid, std::string_view revision,
                                                   const MaterialInput& input);

private:
    Core& core_;
};

}  // namespace kyv::todo::controller

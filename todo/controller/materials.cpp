/*
 * Reads the tasks that may receive materials and makes three kinds of write: append a material,
 * create a task from a picture, create a batch of captured tasks. Each operation that looks a task
 * up by uuid adds the scope condition from Core, so a task outside it is answered like a missing
 * one. Picture writes run in a fixed order: take the image lock, store the file, commit the row,
 * and remove the file again if the row failed. Appends and batches can be repeated after a lost
 * answer, because both look for their own earlier result before they write.
 */
#include "todo/controller/materials.h"

#include <mutex>
#include <set>

#include <fmt/format.h>

#include "common/unicode.h"
#include "todo/controller/errors.h"
#include "todo/controller/images.h"
#include "todo/controller/projects.h"
#include "todo/controller/rows.h"
#include "todo/controller/tasks.h"
#include "todo/db/schema.h"
#include "todo/model/errors.h"

namespace kyv::todo::controller {
namespace {

using model::TodoResponse;
using model::Zido;

// Compared with size(), so this limit counts bytes, while kMaxText counts code points: 2000
// three-byte characters still pass.
constexpr std::size_t kMaxMaterialID = 64;
constexpr std::size_t kMaxText = 2000;
constexpr std::size_t kMaxCaptureTasks = 20;

bool IsBlank(std::string_view s) { return unicode::TrimSpace(s).empty(); }

// The material `input` already appended as it would be now: same text and the same one picture.
bool SameMaterial(const model::TaskMaterial& m, std::string_view text, const std::string& image_name) {
    // `text` must already be trimmed, because appended text is stored trimmed.
    if (m.Text != text) return false;
    // Having no picture is stored in two ways: an append writes an empty list, a capture leaves
    // the list unset. Both count as equal here.
    if (image_name.empty()) return !m.Images || m.Images->empty();
    return m.Images && m.Images->size() == 1 && (*m.Images)[0] == image_name;
}

}  // namespace

// An absent or null key leaves its field empty, and a value of another type is an error. Lengths
// and blank text are left to AppendTaskMaterial.
Result<MaterialInput> MaterialInput::FromJson(const Json& j) {
    if (!j.is_object()) return fail(Error(fmt::format("json: cannot unmarshal {} into a material", model::JsonKindName(j))));
    MaterialInput in;
    for (auto [key, field] : {std::pair{"id", &in.id}, {"text", &in.text}, {"image", &in.image}}) {
        if (!j.contains(key) || j[key].is_null()) continue;
        if (!j[key].is_string()) return fail(model::UnmarshalTypeError(j[key], key, "string"));
        *field = j[key].get<std::string>();
    }
    return in;
}

// Sorts by instant, since stored times may carry different offsets: 08:00+08:00 is midnight UTC
// and comes after 01:00+00:00 in this newest-first list, although its text is greater. The text
// and the id only break ties. The parentheses keep an OR inside the scope from escaping the
// archive condition.
Result<std::vector<TodoResponse>> Materials::GetMaterialTargets() {
    Time now = core_.clock().Now();
    db::Condition scope = core_.MaterialQuery();
    return core_.database()->Read<std::vector<TodoResponse>>([&](db::Tx& tx) -> Result<std::vector<TodoResponse>> {
        std::vector<TodoResponse> out;
        KYV_TRY(rows::CollectTodos(tx,
                                   fmt::format("SELECT {} FROM todos WHERE ({}) AND todos.archived_at IS NULL "
                                               "ORDER BY julianday(todos.updated_at) DESC, todos.updated_at DESC, "
                                               "todos.id DESC",
                                               rows::TodoColumns(), scope.sql),
                                   scope.args, now, out));
        return out;
    });
}

// Archived tasks are found too, unlike in GetMaterialTargets.
Result<TodoResponse> Materials::GetMaterialTask(std::string_view uuid) {
    Time now = core_.clock().Now();
    db::Condition scope = core_.MaterialQuery();
    auto t = core_.database()->Read<Zido>([&](db::Tx& tx) { return rows::LoadTodoByUUID(tx, uuid, scope); });
    KYV_TRY(t);
    return TodoResponseOf(*t, now);
}

Result<TodoResponse> Materials::AppendTaskMaterial(std::string_view uuid, std::string_view revision,
                                                   const MaterialInput& input) {
    bool has_image = !input.image.empty();
    // Runs before the lock, the reads and the file store, so malformed input costs nothing. Blank
    // text is accepted only together with a picture.
    if (revision.empty() || input.id.empty() || input.id.size() > kMaxMaterialID ||
        unicode::CountCodePoints(input.text) > kMaxText || (IsBlank(input.text) && !has_image))
        return fail(model::kMaterialInvalid);

    // Held until the cleanup at the end. A stored file has no row naming it until the commit, so a
    // failing append of the same picture could otherwise delete it in between.
    std::lock_guard image_lock(Core::ImageLock());
    db::Condition scope = core_.MaterialQuery();
    // This early read keeps a missing or archived task from causing a file to be stored. The write
    // repeats both checks because the task may change in between.
    auto task = core_.database()->Read<Zido>([&](db::Tx& tx) { return rows::LoadTodoByUUID(tx, uuid, scope); });
    KYV_TRY(task);
    if (task->ArchivedAt) return fail(kArchiveReadOnly);

    std::string image_name;
    if (has_image) {
        auto name = saveTodoImage(core_, input.image, true);
        KYV_TRY(name);
        image_name = std::move(*name);
    }
    std::string text(unicode::TrimSpace(input.text));
    Time now = core_.clock().Now();
    auto r = core_.database()->Write<TodoResponse>([&](db::Tx& tx) -> Result<TodoResponse> {
        auto t = rows::LoadTodoByUUID(tx, uuid, scope);
        KYV_TRY(t);
        if (t->ArchivedAt) return fail(kArchiveReadOnly);
        // A repeat is recognised before the revision is compared: the first append moved it on.
        if (t->Materials)
            for (const auto& m : *t->Materials)
                if (m.ID == input.id) {
                    // The picture is compared by name, which works because the name comes from its
                    // content. An id reused with other content is a conflict, not a repeat.
                    if (!SameMaterial(m, text, image_name)) return fail(kMaterialOperationConflict);
                    return TodoResponseOf(*t, now);
                }
        // An exact text comparison, so the caller has to send the revision back just as it
        // received it.
        if (t->UpdatedAt.RFC3339Nano() != revision) return fail(kTaskChanged);

        std::vector<model::TaskMaterial> materials = t->Materials.value_or(std::vector<model::TaskMaterial>{});
        model::TaskMaterial m;
        m.ID = input.id;
        m.Text = text;
        m.Images = image_name.empty() ? std::vector<std::string>{} : std::vector<std::string>{image_name};
        m.CreatedAt = now.UTC();
        materials.push_back(std::move(m));
        std::vector<std::string> images = t->Images.value_or(std::vector<std::string>{});
        // Several materials may name one picture, but the task's own list holds it once.
        if (!image_name.empty() && std::find(images.begin(), images.end(), image_name) == images.end())
            images.push_back(image_name);
        // Checks the lists as they would be stored. A repeat has returned by now, so it still
        // succeeds on a full task.
        KYV_TRY(model::ValidateMaterials(materials, images));

        Time revision_now = WithTaskRevision(core_.clock(), t->UpdatedAt);
        // The old updated_at goes along as the expected value; a row count other than 1 is
        // reported as a changed task.
        auto n = db::UpdateByID(tx, "todos", static_cast<int64_t>(t->ID),
                                {{"materials", rows::MaterialsValue(materials)}, {"images", rows::ImagesValue(images)}},
                                revision_now, t->UpdatedAt.DBText());
        KYV_TRY(n);
        if (*n != 1) return fail(kTaskChanged);
        auto fresh = rows::LoadTodo(tx, static_cast<int64_t>(t->ID), rows::AnyOwner());
        KYV_TRY(fresh);
        return TodoResponseOf(*fresh, now);
    });
    // Still under the image lock. A picture that another row names must survive, hence the
    // reference check instead of a plain delete.
    if (!r && !image_name.empty()) core_.removeUnreferencedImage(image_name);
    return r;
}

Result<TodoResponse> CreateImageTodoRecord(Core& core, db::DB* db, std::string_view picture, Zido todo) {
    std::lock_guard image_lock(Core::ImageLock());
    auto name = saveTodoImage(core, picture, true);
    KYV_TRY(name);
    todo.Images = std::vector<std::string>{*name};
    auto r = CreateTodoRecord(db, std::move(todo), core.clock());
    if (!r) core.removeUnreferencedImage(*name);
    return r;
}

// Counts how many of the uuids are already stored. All of them means a repeat and answers their
// ids, none means a new batch, and a mixture is a conflict: with c0 stored and a new uuid beside
// it, 1 of 2 is found and nothing is created.
Result<std::vector<uint64_t>> CreateCaptureBatch(Core& core, db::DB* db, const CaptureBatch& batch) {
    if (batch.Tasks.empty() || batch.Tasks.size() > kMaxCaptureTasks ||
        unicode::CountCodePoints(batch.SourceText) > kMaxText)
        return fail(kCaptureInvalid);
    if (!db) return fail(kDatabaseNotInitialized);
    db::Condition scope = core.MaterialQuery();
    return db->Write<std::vector<uint64_t>>([&](db::Tx& tx) -> Result<std::vector<uint64_t>> {
        std::vector<uint64_t> ids;
        std::set<std::string> seen;
        for (const auto& t : batch.Tasks) {
            // A uuid given twice would be counted twice against the batch size, so the set refuses
            // it.
            if (t.UUID.empty() || !seen.insert(t.UUID).second || IsBlank(t.Content) ||
                unicode::CountCodePoints(t.Content) > kMaxText)
                return fail(kCaptureInvalid);
            auto found = rows::LoadTodoByUUID(tx, t.UUID, scope);
            if (found) ids.push_back(found->ID);
            else if (!db::IsNotFound(found.error())) return fail(found.error());
        }
        // Answered before the project check, so a repeat succeeds even if the project has been
        // archived since.
        if (ids.size() == batch.Tasks.size()) return ids;
        if (!ids.empty()) return fail(kCaptureOperationConflict);
        KYV_TRY(ActiveProject(tx, batch.ProjectUUID));

        Time now = core.clock().Now();
        for (const auto& in : batch.Tasks) {
            Zido t;
            t.UUID = in.UUID;
            t.Content = std::string(unicode::TrimSpace(in.Content));
            t.Due = in.Due;
            t.DueDate = in.DueDate;
            t.Priority = in.Priority;
            t.ProjectUUID = batch.ProjectUUID;
            // The source is stored untrimmed, and each task of the batch gets its own copy. Blank
            // source text leaves the task without materials.
            if (!IsBlank(batch.SourceText))
                t.Materials = std::vector<model::TaskMaterial>{
                    {std::string(kCaptureSourceMaterial), batch.SourceText, std::nullopt, now.UTC()}};
            auto created = CreateTodoRecord(tx, std::move(t), core.clock());
            KYV_TRY(created);
            ids.push_back(created->ID);
        }
        return ids;
    });
}

}  // namespace kyv::todo::controller

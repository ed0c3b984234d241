/*
 * Turns synced rows, with their attachments and project records, into JSON and back. Writing sets
 * the members in one fixed order and leaves out empty ones, which is harmless because reading
 * gives a missing member its zero value. Reading goes member by member and stops at the first one
 * that fails, so a caller gets a whole row or an error, not a half-filled row. Parse is the way in
 * from text and ToText the way out.
 */
#include "todo/pro/sync/row.h"

#include <utility>

#include "todo/pro/sync/fields.h"

namespace kyv::todo::pro::sync {

Json AttachmentRef::ToJson() const {
    Json j = Json::object();
    j["filename"] = Filename;
    j["sha256"] = SHA256;
    j["size"] = Size;
    j["mime"] = Mime;
    return j;
}

// A null element gives an empty reference instead of an error, so a list holding one null is read
// as one attachment with no file name and size 0. Other values that are not objects are refused.
Result<AttachmentRef> AttachmentRef::FromJson(const Json& j) {
    AttachmentRef a;
    if (j.is_null()) return a;
    if (!j.is_object()) return fail(fields::TypeError(j, "attachments", "AttachmentRef"));
    KYV_TRY(fields::Str(j, "filename", a.Filename));
    KYV_TRY(fields::Str(j, "sha256", a.SHA256));
    KYV_TRY(fields::Int(j, "size", a.Size));
    KYV_TRY(fields::Str(j, "mime", a.Mime));
    return a;
}

Json ProjectRecord::ToJson() const {
    Json j = Json::object();
    j["name"] = Name;
    j["goal"] = Goal;
    j["sortOrder"] = SortOrder;
    j["archived"] = Archived;
    return j;
}

// Has no check of its own that j is an object: RemoteRow::FromJson gets the value through
// fields::Object first.
Result<ProjectRecord> ProjectRecord::FromJson(const Json& j) {
    ProjectRecord p;
    KYV_TRY(fields::Str(j, "name", p.Name));
    KYV_TRY(fields::Str(j, "goal", p.Goal));
    KYV_TRY(fields::Int(j, "sortOrder", p.SortOrder));
    KYV_TRY(fields::Bool(j, "archived", p.Archived));
    return p;
}

// Rev and HasMaterials are not written. A row read with an empty materials list is therefore
// written without the member, and reads back with HasMaterials false.
Json RemoteRow::ToJson() const {
    Json j = Json::object();
    if (SubtaskOrderVersion != 0) j["subtaskOrderVersion"] = SubtaskOrderVersion;
    if (SubtaskOrder != 0) j["subtaskOrder"] = SubtaskOrder;
    if (MaterialsVersion != 0) j["materialsVersion"] = MaterialsVersion;
    if (!Materials.empty()) {
        Json a = Json::array();
        for (const auto& m : Materials) a.push_back(m.ToJson());
        j["materials"] = std::move(a);
    }
    if (TaskFieldsVersion != 0) j["taskFieldsVersion"] = TaskFieldsVersion;
    // Must stay between taskFieldsVersion and createdAt, as the order of these calls is the order
    // of the members in the text.
    PutTaskFields(j, *this);
    j["createdAt"] = CreatedAt.RFC3339Nano();
    if (DoneAt) j["doneAt"] = DoneAt->RFC3339Nano();
    j["UUID"] = UUID;
    j["Content"] = Content;
    j["Done"] = Done;
    if (Images.empty()) {
        j["Images"] = nullptr;
    } else {
        j["Images"] = Images;
    }
    if (!Attachments.empty()) {
        Json a = Json::array();
        for (const auto& r : Attachments) a.push_back(r.ToJson());
        j["attachments"] = std::move(a);
    }
    return j;
}

std::string RemoteRow::ToText() const { return json::Write(ToJson(), {.escaping = json::Escaping::Html}); }

Result<RemoteRow> RemoteRow::FromJson(const Json& j) {
    if (!j.is_object()) return fail(fields::TypeError(j, "RemoteRow", "RemoteRow"));
    RemoteRow r;
    KYV_TRY(fields::Int(j, "subtaskOrderVersion", r.SubtaskOrderVersion));
    KYV_TRY(fields::Int(j, "subtaskOrder", r.SubtaskOrder));
    KYV_TRY(fields::Int(j, "materialsVersion", r.MaterialsVersion));
    auto materials = fields::Array(j, "materials", "[]TaskMaterial");
    KYV_TRY(materials);
    // Tells a missing list from an empty one: an empty list skips the loop but still sets
    // HasMaterials.
    if (*materials) {
        r.HasMaterials = true;
        for (const auto& e : **materials) {
            auto m = model::TaskMaterial::FromJson(fields::Canonical(e, {"id", "text", "images", "createdAt"}));
            KYV_TRY(m);
            r.Materials.push_back(std::move(*m));
        }
    }
    KYV_TRY(fields::Int(j, "taskFieldsVersion", r.TaskFieldsVersion));
    KYV_TRY(fields::Bool(j, "completionTimeUnknown", r.CompletionTimeUnknown));
    auto reminder = fields::Object(j, "reminder", "TaskReminder");
    KYV_TRY(reminder);
    if (*reminder) {
        auto rem = model::TaskReminder::FromJson(fields::Canonical(**reminder, {"kind", "at", "offsetMinutes", "clock", "zone"}));
        KYV_TRY(rem);
        r.Reminder = std::move(*rem);
    }
    KYV_TRY(fields::Str(j, "focusDate", r.FocusDate));
    KYV_TRY(fields::Int(j, "focusOrder", r.FocusOrder));
    KYV_TRY(fields::Str(j, "dueDate", r.DueDate));
    KYV_TRY(fields::Str(j, "plannedDate", r.PlannedDate));
    KYV_TRY(fields::Instant(j, "archivedAt", r.ArchivedAt));
    KYV_TRY(fields::Str(j, "kind", r.Kind));
    auto project = fields::Object(j, "project", "ProjectRecord");
    KYV_TRY(project);
    if (*project) {
        auto p = ProjectRecord::FromJson(**project);
        KYV_TRY(p);
        r.Project = std::move(*p);
    }
    KYV_TRY(fields::Str(j, "projectUuid", r.ProjectUUID));
    KYV_TRY(fields::Str(j, "parentUuid", r.ParentUUID));
    KYV_TRY(fields::Instant(j, "due", r.Due));
    KYV_TRY(fields::Int(j, "priority", r.Priority));
    KYV_TRY(fields::Instant(j, "createdAt", r.CreatedAt));
    KYV_TRY(fields::Instant(j, "doneAt", r.DoneAt));
    KYV_TRY(fields::Str(j, "UUID", r.UUID));
    KYV_TRY(fields::Str(j, "Content", r.Content));
    KYV_TRY(fields::Bool(j, "Done", r.Done));
    // Unlike materials, a missing list and an empty one end up the same here: Images is empty in
    // both cases.
    std::optional<std::vector<std::string>> images;
    KYV_TRY(fields::Strings(j, "Images", images));
    if (images) r.Images = std::move(*images);
    auto attachments = fields::Array(j, "attachments", "[]AttachmentRef");
    KYV_TRY(attachments);
    if (*attachments) {
        for (const auto& e : **attachments) {
            auto a = AttachmentRef::FromJson(e);
            KYV_TRY(a);
            r.Attachments.push_back(std::move(*a));
        }
    }
    return r;
}

// Text that is not JSON and JSON of the wrong shape both come back as an error, so a caller needs
// one check for the two.
Result<RemoteRow> RemoteRow::Parse(std::string_view text) {
    auto j = json::Parse(text);
    KYV_TRY(j);
    return FromJson(*j);
}

}  // namespace kyv::todo::pro::sync

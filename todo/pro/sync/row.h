#pragma once
// RemoteRow: the plaintext of one synced task or project, which every device writes and reads
// alike. Written with its members in a fixed order, most of them left out when empty; read with
// member names matched without regard to case, unknown members ignored and missing ones zero.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/time.h"
#include "todo/model/model.h"

namespace kyv::todo::pro::sync {

// An image of a task as a row names it.
struct AttachmentRef {
    std::string Filename;  // the image's file name on the writing device
    std::string SHA256;    // the object id
    int64_t Size = 0;      // the encrypted object's length
    std::string Mime;
    Json ToJson() const;
    static Result<AttachmentRef> FromJson(const Json& j);
    bool operator==(const AttachmentRef&) const = default;
};

// The fields of a project carried by a project row; every member always written.
struct ProjectRecord {
    std::string Name;
    std::string Goal;
    int64_t SortOrder = 0;
    bool Archived = false;
    Json ToJson() const;
    static Result<ProjectRecord> FromJson(const Json& j);
    bool operator==(const ProjectRecord&) const = default;
};

struct RemoteRow {
    int64_t SubtaskOrderVersion = 0;
    int64_t SubtaskOrder = 0;
    int64_t MaterialsVersion = 0;
    std::vector<model::TaskMaterial> Materials;
    // Whether the row carried a materials list, an empty one included (read only).
    bool HasMaterials = false;
    int64_t TaskFieldsVersion = 0;
    bool CompletionTimeUnknown = false;
    std::optional<model::TaskReminder> Reminder;
    std::string FocusDate;
    int64_t FocusOrder = 0;
    std::string DueDate;
    std::string PlannedDate;
    std::optional<Time> ArchivedAt;
    std::string Kind;  // "project", or empty / "task"
    std::optional<ProjectRecord> Project;
    std::string ProjectUUID;
    std::string ParentUUID;
    std::optional<Time> Due;
    int64_t Priority = 0;
    Time CreatedAt;
    std::optional<Time> DoneAt;
    std::string UUID;
    std::string Content;
    bool Done = false;
    std::vector<std::string> Images;  // written as null when empty
    std::vector<AttachmentRef> Attachments;
    int64_t Rev = 0;  // carried beside the row by the wire, never in its JSON

    Json ToJson() const;
    // The JSON text, with "<", ">", "&", U+2028 and U+2029 escaped as every device writes them.
    std::string ToText() const;
    static Result<RemoteRow> FromJson(const Json& j);
    static Result<RemoteRow> Parse(std::string_view text);
};

// The members a synced row and a local record share, from "completionTimeUnknown" to "priority",
// each left out when empty.
template <class Record>
void PutTaskFields(Json& j, const Record& r) {
    if (r.CompletionTimeUnknown) j["completionTimeUnknown"] = true;
    if (r.Reminder) j["reminder"] = r.Reminder->ToJson();
    if (!r.FocusDate.empty()) j["focusDate"] = r.FocusDate;
    if (r.FocusOrder != 0) j["focusOrder"] = r.FocusOrder;
    if (!r.DueDate.empty()) j["dueDate"] = r.DueDate;
    if (!r.PlannedDate.empty()) j["plannedDate"] = r.PlannedDate;
    if (r.ArchivedAt) j["archivedAt"] = r.ArchivedAt->RFC3339Nano();
    if (!r.Kind.empty()) j["kind"] = r.Kind;
    if (r.Project) j["project"] = r.Project->ToJson();
    if (!r.ProjectUUID.empty()) j["projectUuid"] = r.ProjectUUID;
    if (!r.ParentUUID.empty()) j["parentUuid"] = r.ParentUUID;
    if (r.Due) j["due"] = r.Due->RFC3339Nano();
    if (r.Priority != 0) j["priority"] = r.Priority;
}

}  // namespace kyv::todo::pro::sync

/*
 * Turns stored tasks and projects into the shapes sent to the web UI and holds the rules for
 * attachment names and image types. Rows are copied field by field, with flags derived from
 * optional times and times written as text; the ToJson methods then fix the member names. The
 * caller supplies the current time.
 */
#include "todo/controller/controller.h"

namespace kyv::todo::controller {

// ASCII only, and the first character must be a letter or digit: "a.png" passes, while "", "..",
// "-x" and anything with a slash fail.
bool IsAttachmentName(std::string_view name) {
    auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (name.empty() || !alnum(name[0])) return false;
    for (char c : name.substr(1))
        if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
    return true;
}

// The match is exact, so "image/PNG" or a type followed by parameters gives the empty result, as
// an unknown type does.
std::string_view ImageExtension(std::string_view content_type) {
    if (content_type == "image/png") return "png";
    if (content_type == "image/jpeg") return "jpg";
    if (content_type == "image/webp") return "webp";
    if (content_type == "image/gif") return "gif";
    return {};
}

model::TodoResponse TodoResponseOf(const model::Zido& t, const Time& now) {
    model::TodoResponse r;
    r.SubtaskOrder = t.SubtaskOrder;
    r.Materials = t.Materials;
    r.CompletionTimeUnknown = t.CompletionTimeUnknown;
    r.Reminder = t.Reminder;
    r.FocusDate = t.FocusDate;
    r.FocusOrder = t.FocusOrder;
    r.DueDate = t.DueDate;
    r.PlannedDate = t.PlannedDate;
    r.ArchivedAt = t.ArchivedAt;
    r.ProjectUUID = t.ProjectUUID;
    r.ParentUUID = t.ParentUUID;
    r.UpdatedAt = t.UpdatedAt.RFC3339Nano();
    r.Due = t.Due;
    r.Priority = t.Priority;
    r.ParentID = t.ParentID;
    r.DoneAt = t.DoneAt;
    r.ID = t.ID;
    r.Content = t.Content;
    r.IsDone = t.IsDone();
    r.IsExpired = t.IsExpired(now);
    r.CreatedAt = t.CreatedAt.DateTime();
    r.UUID = t.UUID;
    // Names that break the attachment rule are dropped without an error. An unset list and one
    // with no valid name both end up empty.
    if (t.Images)
        for (const auto& name : *t.Images)
            if (IsAttachmentName(name)) r.Images.push_back(name);
    return r;
}

Json ProjectView::ToJson() const {
    Json j = Json::object();
    j["id"] = ID;
    j["uuid"] = UUID;
    j["name"] = Name;
    j["goal"] = Goal;
    j["sortOrder"] = SortOrder;
    j["archived"] = Archived;
    j["pending"] = Pending;
    j["updatedAt"] = UpdatedAt;
    return j;
}

Json ProjectSnapshot::ToJson() const {
    Json j = Json::object();
    j["project"] = Project.ToJson();
    Json tasks = Json::array();
    for (const auto& t : Tasks) tasks.push_back(t.ToJson());
    j["tasks"] = std::move(tasks);
    return j;
}

ProjectView ProjectResponse(const model::Project& p) {
    // The values are matched by position, so their order must follow the members of ProjectView.
    // Swapping two strings or the two flags would still compile.
    return ProjectView{p.ID,       p.UUID, p.Name, p.Goal, p.SortOrder, p.ArchivedAt.has_value(),
                       p.Pending, p.UpdatedAt.RFC3339Nano()};
}

}  // namespace kyv::todo::controller

// JSON shapes of the list, move, archive and subtask calls.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "todo/controller/archive.h"
#include "todo/controller/subtasks.h"
#include "todo/controller/rows.h"

namespace kyv::todo::controller {
namespace {

// Null is refused like any other non-object. Callers that accept null must test for it first.
Status NeedObject(const Json& j, std::string_view what) {
    if (j.is_object()) return ok();
    return fail(Error(fmt::format("json: cannot unmarshal {} into {}", model::JsonKindName(j), what)));
}

// An empty list gives an empty array. A caller that wants null there has to choose it itself.
Json Responses(const std::vector<model::TodoResponse>& list) {
    Json a = Json::array();
    for (const auto& t : list) a.push_back(t.ToJson());
    return a;
}

}  // namespace

// Null stands for the default scope, while any other non-object is an error. Members not named
// here are ignored, which lets larger requests carry the scope's members beside their own.
Result<TodoListScope> TodoListScope::FromJson(const Json& j) {
    TodoListScope s;
    if (j.is_null()) return s;
    KYV_TRY(NeedObject(j, "a list scope"));
    KYV_TRY(model::kFields.Member(j, "project", s.Project));
    KYV_TRY(model::kFields.Member(j, "search", s.Search));
    KYV_TRY(model::kFields.Member(j, "priority", s.Priority));
    KYV_TRY(model::kFields.Member(j, "flat", s.Flat));
    return s;
}

// The scope's members lie in the same object as the paging members, not in a nested one, so both
// are read from j.
Result<TodoPageRequest> TodoPageRequest::FromJson(const Json& j) {
    TodoPageRequest r;
    auto scope = TodoListScope::FromJson(j);
    KYV_TRY(scope);
    r.Scope = std::move(*scope);
    // The scope parse has already refused other kinds, so j is null or an object here. Null must
    // leave before the member reads below.
    if (j.is_null()) return r;
    std::optional<int64_t> offset;
    KYV_TRY(model::kFields.Member(j, "offset", offset));
    // An offset left unset starts at the first row.
    r.Offset = offset.value_or(0);
    KYV_TRY(model::kFields.Member(j, "targetId", r.TargetID));
    return r;
}

Json TodoPage::ToJson() const {
    Json j = Json::object();
    j["rows"] = Responses(Rows);
    // Unlike rows, an empty related list is sent as null.
    j["related"] = Related.empty() ? Json(nullptr) : Responses(Related);
    // Null means that no names were set; a present but empty map gives an empty object.
    if (ParentNames) {
        Json names = Json::object();
        // JSON keys are strings, so id 7 becomes "7".
        for (const auto& [id, name] : *ParentNames) names[std::to_string(id)] = name;
        j["parentNames"] = std::move(names);
    } else {
        j["parentNames"] = nullptr;
    }
    j["total"] = Total;
    j["allDone"] = AllDone;
    j["nextOffset"] = NextOffset;
    return j;
}

Json ActiveTodoCursor::ToJson() const {
    Json j = Json::object();
    j["createdAt"] = CreatedAt ? Json(*CreatedAt) : Json(nullptr);
    j["id"] = ID;
    return j;
}

// Null is an error here, unlike for the list scope, so a first page without a cursor must be
// handled before this call.
Result<ActiveTodoCursor> ActiveTodoCursor::FromJson(const Json& j) {
    ActiveTodoCursor c;
    KYV_TRY(NeedObject(j, "an active list cursor"));
    KYV_TRY(model::kFields.Member(j, "createdAt", c.CreatedAt));
    KYV_TRY(model::kFields.Member(j, "id", c.ID));
    return c;
}

Json ActiveTodoPage::ToJson() const {
    Json j = Json::object();
    j["rows"] = Responses(Rows);
    j["next"] = Next ? Next->ToJson() : Json(nullptr);
    return j;
}

// Writes the same members as ToJson straight into one string, without building a Json value for
// the whole page. A member added to one of the two must be added to the other.
std::string ActiveTodoPage::ToJsonText() const {
    std::string out;
    // Only a size estimate to avoid repeated growth: ten rows reserve 64 + 4800 = 4864 bytes.
    // Longer text still fits, as the string grows.
    out.reserve(64 + Rows.size() * 480);
    out += "{\"rows\":[";
    for (std::size_t i = 0; i < Rows.size(); ++i) {
        // A comma goes before each row but the first, so no rows gives "[]" and no comma is left
        // at the end.
        if (i != 0) out.push_back(',');
        Rows[i].AppendJson(out);
    }
    out += "],\"next\":";
    out += Next ? json::Write(Next->ToJson()) : "null";
    out.push_back('}');
    return out;
}

Json MoveTodoItem::ToJson() const {
    Json j = Json::object();
    j["id"] = ID;
    j["updatedAt"] = UpdatedAt;
    return j;
}

Json MoveTodosResult::ToJson() const {
    Json j = Json::object();
    j["expiresAt"] = ExpiresAt;
    j["token"] = Token;
    j["tasks"] = Responses(Tasks);
    return j;
}

Json ArchiveTodosResult::ToJson() const {
    Json j = Json::object();
    j["ids"] = IDs;
    // Taken from the list itself, so the count and the ids cannot disagree.
    j["count"] = IDs.size();
    return j;
}

Json TaskChildContext::ToJson() const {
    Json j = Json::object();
    j["task"] = Task.ToJson();
    j["children"] = Responses(Children);
    j["snapshot"] = Snapshot;
    return j;
}

// The "items" member of move, archive and deletion requests.
Result<std::vector<MoveTodoItem>> rows::ReadMoveItems(const Json& j) {
    std::vector<MoveTodoItem> items;
    const Json* v = json::Member(j, "items");
    // A missing or null member means no items and is not an error; callers that need at least one
    // must check for it.
    if (!v || v->is_null()) return items;
    if (!v->is_array()) return fail(model::UnmarshalTypeError(*v, "items", "[]MoveTodoItem"));
    for (const Json& e : *v) {
        MoveTodoItem it;
        // A null element becomes a default item and keeps its place, so positions and count match
        // the request. Duplicates are kept too.
        if (!e.is_null()) {
            KYV_TRY(NeedObject(e, "a task reference"));
            KYV_TRY(model::kFields.Member(e, "id", it.ID));
            KYV_TRY(model::kFields.Member(e, "updatedAt", it.UpdatedAt));
        }
        items.push_back(std::move(it));
    }
    return items;
}

// Parses the text once and returns the document together with its items, so that a caller can read
// further members without parsing again.
Result<rows::ItemsRequest> rows::ReadItemsRequest(std::string_view text, std::string_view what) {
    auto doc = json::Parse(text);
    KYV_TRY(doc);
    // Null is let through here as well as an object; what names the expected shape in the error
    // text.
    if (!doc->is_object() && !doc->is_null())
        return fail(Error(fmt::format("json: cannot unmarshal {} into {}", model::JsonKindName(*doc), what)));
    auto items = ReadMoveItems(*doc);
    KYV_TRY(items);
    // The items own their strings, so the document can be moved out after they have been read.
    return ItemsRequest{std::move(*doc), std::move(*items)};
}

// Reads the scope, items and all from one flat object. Items and all may both be present; nothing
// here chooses between them.
Result<ArchiveDeleteScope> ArchiveDeleteScope::FromJson(const Json& j) {
    ArchiveDeleteScope s;
    auto scope = TodoListScope::FromJson(j);
    KYV_TRY(scope);
    s.Scope = std::move(*scope);
    if (j.is_null()) return s;
    auto items = rows::ReadMoveItems(j);
    KYV_TRY(items);
    s.Items = std::move(*items);
    KYV_TRY(model::kFields.Member(j, "all", s.All));
    return s;
}

}  // namespace kyv::todo::controller

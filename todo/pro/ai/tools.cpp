#include "todo/pro/ai/tools.h"

#include <fmt/format.h>

#include <set>

#include "common/unicode.h"
#include "todo/model/model.h"

namespace kyv::todo::pro::ai {
namespace {

// The tests compare these texts word for word, so a new wording has to change there too.
constexpr std::string_view kInvalidArgs = "invalid arguments: ";
constexpr std::string_view kSingleValue = "expected a single JSON value";
constexpr std::string_view kIDRequired = "id must be provided";

using model::kFields;

// Exactly one JSON value: a value that does not decode fails with `prefix` and the decoder's
// message, anything but white space after it with "expected a single JSON value".
Result<Json> ReadSingle(std::string_view text, std::string_view prefix, std::string_view trailing = kSingleValue) {
    // Repeated member names do not fail the read. The second read below needs the same option, or
    // a text with a repeated name and something after it would be reported as a decode error
    // instead of as trailing text.
    auto all = json::Read(text, {.allow_duplicates = true});
    if (all) return std::move(*all);
    std::size_t i = json::SkipWhitespace(text, 0);
    if (i < text.size()) {
        // Finds out which of the two errors applies by reading the first value alone. For
        // {"content":"a"} {"content":"b"} the value ends at j = 15, those 15 characters decode, so
        // the fault lies in what follows and `trailing` is returned without the prefix. An empty
        // or blank text never gets here and ends in the decoder's message.
        std::size_t j = json::SkipValue(text, i);
        if (j > i && json::Read(text.substr(0, j), {.allow_duplicates = true})) return fail(std::string(trailing));
    }
    return fail(std::string(prefix) + all.error().message());
}

// A JSON object whose members are all in `known`.
Status CheckMembers(const Json& v, std::initializer_list<std::string_view> known) {
    if (!v.is_object()) return fail(fmt::format("json: cannot unmarshal {} into an object", model::JsonKindName(v)));
    for (const auto& [key, _] : v.items()) {
        bool found = false;
        for (auto k : known) found = found || k == key;
        if (!found) return fail(fmt::format("json: unknown field \"{}\"", key));
    }
    return ok();
}

// Strictly: one object of only `known` members, each error prefixed "invalid arguments: ".
Result<Json> DecodeStrict(std::string_view text, std::initializer_list<std::string_view> known) {
    // The single-value message passes through as it is; decode errors and refused members carry
    // the prefix.
    auto v = ReadSingle(text, kInvalidArgs);
    KYV_TRY(v);
    if (auto st = CheckMembers(*v, known); !st) return fail(std::string(kInvalidArgs) + st.error().message);
    return v;
}

// Null leaves `out` as it was, so in a new draft it means the same as an absent member. `out` is
// written only after the text has parsed.
Status ReadTime(const Json& v, std::string_view key, std::optional<Time>& out) {
    if (v.is_null()) return ok();
    if (!v.is_string()) return fail(model::UnmarshalTypeError(v, key, "time"));
    auto t = Time::ParseRFC3339(v.get_ref<const std::string&>());
    KYV_TRY(t);
    out = *t;
    return ok();
}

}  // namespace

Result<uint64_t> decodeToolID(std::string_view text) {
    std::string_view trimmed = unicode::TrimSpace(text);
    // Blank arguments become an object without an id, which yields 0 and no error. So 0 stands for
    // "no id given", and the callers have to refuse it themselves.
    if (trimmed.empty()) trimmed = "{}";
    auto v = ReadSingle(trimmed, "invalid tool arguments: ");
    KYV_TRY(v);
    uint64_t id = 0;
    // Only "id" is looked at, which is why {"id":4,"extra":true} gives 4. An id of the wrong type,
    // such as "4" in quotes, is still an error.
    Status st = v->is_object() ? kFields.Member(*v, "id", id)
                               : fail(fmt::format("json: cannot unmarshal {} into an object", model::JsonKindName(*v)));
    if (!st) return fail("invalid tool arguments: " + st.error().message);
    return id;
}

namespace {

Json IDResult(uint64_t id) { return Json{{"id", id}, {"ok", true}}; }

std::string Compact(const Json& j) { return json::Write(j); }

Json Items(const std::vector<TodoItem>& items) {
    Json a = Json::array();
    for (const auto& i : items) a.push_back(i.ToJson());
    return a;
}

// An unset time is written as null, not left out: in a patch this is what clears the deadline, and
// in a listed task it keeps the member present.
Json TimeOrNull(const std::optional<Time>& t) { return t ? Json(t->RFC3339Nano()) : Json(nullptr); }

// The shared draft properties of create_todo and update_todo.
Json DraftProperties(bool with_parent) {
    Json p = {{"dueDate", {{"type", "string"}, {"format", "date"},
                           {"description", "Date-only YYYY-MM-DD deadline, mutually exclusive with due"}}},
              {"content", {{"type", "string"}, {"minLength", 1}, {"maxLength", 2000}}},
              {"due", {{"type", Json::array({"string", "null"})}, {"format", "date-time"},
                       {"description", "RFC3339 with timezone; never invent a deadline"}}},
              {"priority", {{"type", "integer"}, {"enum", Json::array({0, 1, 2})}, {"description", "0 normal, 1 high, 2 urgent"}}}};
    // Only create_todo passes true: UpdateTodo does not know parentId and would refuse it as an
    // unknown field.
    if (with_parent) p["parentId"] = {{"type", "integer"}, {"minimum", 1}};
    return p;
}

Json IDProperty(std::string_view description) {
    return {{"id", {{"type", "integer"}, {"description", std::string(description)}}}};
}

// Reads the arguments twice: once here to tell a second value from a bad one, then again inside
// FromJson from the rewritten text. An unknown field therefore comes back with "invalid arguments:
// " twice, as the tests expect.
Result<std::string> CreateTodo(const Executor& ex, std::string_view args) {
    // The draft decodes itself strictly inside the arguments' own decoding, whose errors wrap its.
    auto v = ReadSingle(args, kInvalidArgs);
    KYV_TRY(v);
    auto draft = TodoDraft::FromJson(json::Write(*v));
    if (!draft) return fail(std::string(kInvalidArgs) + draft.error().message);
    // Has to run before the store is called, because it also trims: "  milk  " is created as
    // "milk".
    KYV_TRY(draft->Validate());
    uint64_t id = 0;
    // A deadline, a parent or a priority other than 0 needs the full draft; content alone takes
    // the plain Create. An explicit priority of 0 counts as nothing extra, and so does a
    // sourceState on its own.
    if (!draft->DueDate.empty() || draft->Due || draft->Priority != 0 || draft->ParentID) {
        auto made = ex.store->CreateDraft(std::move(*draft));
        KYV_TRY(made);
        id = *made;
    } else {
        auto made = ex.store->Create(draft->Content);
        KYV_TRY(made);
        id = *made;
    }
    return Compact(Json{{"id", id}});
}

// Collects the supplied members into one patch and hands it to the store in a single call, so a
// refusal of any member leaves the task untouched.
Result<std::string> UpdateTodo(const Executor& ex, std::string_view args) {
    auto v = DecodeStrict(args, {"id", "content", "priority", "dueDate", "due"});
    KYV_TRY(v);
    uint64_t id = 0;
    // Optionals tell a member that was left out from one that was given, so a priority of 0 is a
    // change while a missing priority is not.
    std::optional<std::string> content, due_date;
    std::optional<int64_t> priority;
    // The lambda gives KYV_TRY something to return from: the first member of a wrong type ends it,
    // and the prefix is then added in one place.
    auto typed = [&]() -> Status {
        KYV_TRY(kFields.Member(*v, "id", id));
        KYV_TRY(kFields.Member(*v, "content", content));
        KYV_TRY(kFields.Member(*v, "priority", priority));
        return kFields.Member(*v, "dueDate", due_date);
    }();
    if (!typed) return fail(std::string(kInvalidArgs) + typed.error().message);
    // The typed reads let null through without an error, so the raw JSON is asked. Null has a
    // meaning for "due" alone, which is why that name is not in this list.
    for (auto key : {"content", "priority", "dueDate"})
        if (const Json* m = json::Member(*v, key); m && m->is_null()) return fail(fmt::format("{} cannot be null", key));
    if (id == 0) return fail(std::string(kIDRequired));

    // Members keep the order in which they are added, so the blocks below must stay in the order
    // content, due, dueDate, priority for the patch text to stay sorted.
    Json patch = Json::object();  // members in sorted order
    if (content) {
        std::string trimmed(unicode::TrimSpace(*content));
        if (trimmed.empty()) return fail("content must not be empty");
        patch["content"] = trimmed;
    }
    std::optional<Time> due;
    // Read from the raw JSON because three cases differ: absent adds nothing to the patch, null
    // adds "due":null, and a text adds the parsed time.
    if (const Json* d = json::Member(*v, "due")) {
        if (!d->is_null()) {
            // A value that is not a string is turned into a failed result, so it ends in the same
            // message as a text that does not parse.
            auto t = d->is_string() ? Time::ParseRFC3339(d->get_ref<const std::string&>()) : Result<Time>(fail(""));
            if (!t) return fail("invalid due; expected RFC3339 or null");
            due = *t;
        }
        patch["due"] = TimeOrNull(due);
    }
    if (due_date) {
        // Needs `due` from the block above to refuse two deadlines at once. A due of null leaves
        // it empty, so clearing the timed deadline can go together with setting a date.
        KYV_TRY(model::ValidateDeadline(*due_date, due));
        patch["dueDate"] = *due_date;
    }
    if (priority) {
        if (*priority < 0 || *priority > 2) return fail("invalid priority");
        patch["priority"] = *priority;
    }
    // Reached with an id and nothing else; the store is not called.
    if (patch.empty()) return fail("no changes supplied");
    KYV_TRY(ex.store->Patch(id, Compact(patch)));
    return Compact(IDResult(id));
}

Result<std::string> ReopenTodo(const Executor& ex, std::string_view args) {
    auto v = DecodeStrict(args, {"id"});
    KYV_TRY(v);
    uint64_t id = 0;
    if (auto st = kFields.Member(*v, "id", id); !st) return fail(std::string(kInvalidArgs) + st.error().message);
    if (id == 0) return fail(std::string(kIDRequired));
    KYV_TRY(ex.store->Reopen(id));
    return Compact(IDResult(id));
}

// A fenced reply's inside: the fence and its language line dropped, cut at the last closing fence.
std::string_view StripCodeFence(std::string_view text) {
    // Expects trimmed text, since a fence is recognised only at the very start.
    if (!text.starts_with("```")) return text;
    text.remove_prefix(3);
    if (auto nl = text.find('\n'); nl != std::string_view::npos) text.remove_prefix(nl + 1);
    // Searched after the opening fence is gone, so that one cannot be taken for the closing one.
    // The last fence is used, which keeps backticks inside the reply; without a closing fence the
    // rest is kept whole.
    if (auto end = text.rfind("```"); end != std::string_view::npos) text = text.substr(0, end);
    return unicode::TrimSpace(text);
}

}  // namespace

Result<Json> decodeObject(std::string_view text, std::initializer_list<std::string_view> known, std::string_view trailing) {
    auto v = ReadSingle(text, "", trailing);
    KYV_TRY(v);
    KYV_TRY(CheckMembers(*v, known));
    return v;
}

// Unset members are left out, not written as null, because FromJson refuses a null dueDate. The
// names are the ones FromJson knows.
Json TodoDraft::ToJson() const {
    Json j = Json::object();
    if (!SourceState.empty()) j["sourceState"] = SourceState;
    if (!DueDate.empty()) j["dueDate"] = DueDate;
    j["content"] = Content;
    if (Due) j["due"] = Due->RFC3339Nano();
    j["priority"] = Priority;
    if (ParentID) j["parentId"] = *ParentID;
    return j;
}

// Settles shape and types only. A missing content gives an empty one and a priority of 3 is
// accepted here; Validate refuses both, so callers run it next.
Result<TodoDraft> TodoDraft::FromJson(std::string_view text) {
    auto v = DecodeStrict(text, {"sourceState", "dueDate", "content", "due", "priority", "parentId"});
    KYV_TRY(v);
    TodoDraft d;
    auto typed = [&]() -> Status {
        KYV_TRY(kFields.Member(*v, "sourceState", d.SourceState));
        KYV_TRY(kFields.Member(*v, "dueDate", d.DueDate));
        KYV_TRY(kFields.Member(*v, "content", d.Content));
        if (const Json* due = json::Member(*v, "due")) KYV_TRY(ReadTime(*due, "due", d.Due));
        KYV_TRY(kFields.Member(*v, "priority", d.Priority));
        return kFields.Member(*v, "parentId", d.ParentID);
    }();
    if (!typed) return fail(std::string(kInvalidArgs) + typed.error().message);
    for (auto key : {"dueDate", "priority"})
        if (const Json* m = json::Member(*v, key); m && m->is_null()) return fail(fmt::format("{} cannot be null", key));
    return d;
}

Status TodoDraft::Validate() {
    if (!SourceState.empty() && SourceState != "pending" && SourceState != "unknown" && SourceState != "completed")
        return fail("invalid image completion state");
    KYV_TRY(model::ValidateDeadline(DueDate, Due));
    // Trimming comes before counting, so a content of three spaces counts 0 and is refused. It
    // stays trimmed even when a later check fails.
    Content = std::string(unicode::TrimSpace(Content));
    // Counts code points, not bytes, so text in multi-byte characters gets the same 2000.
    std::size_t n = unicode::CountCodePoints(Content);
    if (n < 1 || n > 2000) return fail("content must contain 1–2000 characters");
    if (Priority < 0 || Priority > 2) return fail("priority must be 0, 1, or 2");
    if (ParentID && *ParentID == 0) return fail("invalid parent task");
    return ok();
}

// Members appear in the order of these lines. The three conditional ones vanish when unset, while
// due, parentId and doneAt are always there, as null if need be.
Json TodoItem::ToJson() const {
    Json j = Json::object();
    if (CompletionTimeUnknown) j["completionTimeUnknown"] = true;
    if (!DueDate.empty()) j["dueDate"] = DueDate;
    if (!ProjectUUID.empty()) j["projectUuid"] = ProjectUUID;
    j["updatedAt"] = UpdatedAt;
    j["id"] = ID;
    j["content"] = Content;
    j["isDone"] = IsDone;
    j["createdAt"] = CreatedAt;
    j["due"] = TimeOrNull(Due);
    j["priority"] = Priority;
    j["parentId"] = ParentID ? Json(*ParentID) : Json(nullptr);
    j["doneAt"] = TimeOrNull(DoneAt);
    return j;
}

Json ToolSchema::ToJson() const {
    return Json{{"type", "function"}, {"function", {{"name", name}, {"description", description}, {"parameters", parameters}}}};
}

std::vector<ToolSchema> ToolSchemas() {
    Json patch = DraftProperties(false);
    patch["id"] = {{"type", "integer"}, {"minimum", 1}};
    // The names are the constants Execute compares with. summarize_todos is declared here but has
    // no branch there, so Execute answers it with "unknown tool".
    return {
        {std::string(kToolListTodos),
         "List the user's todos: all unfinished items plus the most recent finished ones. Call this before completing a "
         "todo when you are unsure of its id.",
         {{"type", "object"}, {"properties", Json::object()}}},
        {std::string(kToolCreateTodo),
         "Create a new todo item. Use this whenever the user asks to note down / remember / add something.",
         {{"type", "object"}, {"properties", DraftProperties(true)}, {"required", Json::array({"content"})},
          {"additionalProperties", false}}},
        {std::string(kToolCompleteTodo), "Mark an existing todo as finished. Use the numeric id from list_todos.",
         {{"type", "object"}, {"properties", IDProperty("The todo id.")}, {"required", Json::array({"id"})}}},
        {std::string(kToolBreakdownTodo),
         "Break an existing todo into 3-6 smaller suggested subtasks. This does NOT change any data; it only returns "
         "suggestions for the user to adopt.",
         {{"type", "object"}, {"properties", IDProperty("The todo id to break down.")}, {"required", Json::array({"id"})}}},
        {std::string(kToolUpdateTodo),
         "Update an existing todo's content, due or priority. Omitted fields stay unchanged; due:null clears the "
         "deadline. Use id from list_todos.",
         {{"type", "object"}, {"properties", patch}, {"required", Json::array({"id"})}, {"additionalProperties", false}}},
        {std::string(kToolReopenTodo), "Reopen a completed todo. Repeated calls keep it active.",
         {{"type", "object"},
          {"properties", {{"id", {{"type", "integer"}, {"minimum", 1}}}}},
          {"required", Json::array({"id"})},
          {"additionalProperties", false}}},
        {std::string(kToolSummarizeTodos),
         "Read accurate task statistics for the signed-in account on this device, including archives. Use this for "
         "task counts, distributions or completion trends instead of counting the partial list_todos sample. The app "
         "renders the result as a chart; explain the results in Markdown without repeating the chart.",
         {{"type", "object"},
          {"properties",
           {{"metric",
             {{"type", "string"},
              {"enum", Json::array({"status", "priority", "completed_by_day"})},
              {"description",
               "Status counts active, completed and archived separately. Priority counts all tasks by priority. "
               "completed_by_day counts dated completions per local calendar day."}}},
            {"days",
             {{"type", "integer"},
              {"minimum", 1},
              {"maximum", 31},
              {"description", "For completed_by_day only. Includes today; defaults to 7."}}}}},
          {"required", Json::array({"metric"})},
          {"additionalProperties", false}}},
    };
}

// All or nothing: one bad entry fails the whole reply. Both bounds are inclusive, so min 0 accepts
// an empty array.
Result<std::vector<TodoDraft>> ParseDrafts(std::string_view text, std::size_t min, std::size_t max) {
    std::string_view body = StripCodeFence(unicode::TrimSpace(text));
    auto arr = json::Read(body, {.allow_duplicates = true});
    if (!arr || !arr->is_array()) return fail("AI returned an invalid task preview; try again");
    if (arr->size() < min || arr->size() > max) return fail("AI returned an unexpected number of suggestions");
    std::vector<TodoDraft> out;
    std::set<std::string> seen;
    for (const Json& e : *arr) {
        TodoDraft d;
        // A plain text is short for a draft with only content; anything else must pass the strict
        // FromJson.
        if (e.is_string()) {
            d.Content = e.get<std::string>();
        } else {
            auto read = TodoDraft::FromJson(json::Write(e));
            if (!read) return fail(std::string(kInvalidArgs) + read.error().message);
            d = std::move(*read);
        }
        KYV_TRY(d.Validate());
        // Compares trimmed contents, so it must follow Validate: "same" and "same " are
        // duplicates. It must also come before the move below, which gives the content away.
        if (!seen.insert(d.Content).second) return fail("AI returned duplicate task suggestions; generate a new preview");
        out.push_back(std::move(d));
    }
    return out;
}

Result<std::string> Executor::Execute(const Context& ctx, std::string_view tool, std::string_view args) const {
    // Comes first so that an ended call reaches neither the store nor the breakdown.
    if (auto e = ctx.err()) return fail(*e);
    if (!store) return fail(std::string(kStoreUnavailable));
    if (tool == kToolListTodos) {
        auto active = store->ListActive();
        KYV_TRY(active);
        // The store takes a limit of 0 or less as "all", so such a recentLimit is replaced by 50
        // to keep the answer bounded.
        auto done = store->ListRecentDone(recentLimit > 0 ? recentLimit : 50);
        KYV_TRY(done);
        Json todos = Items(*active);
        for (const auto& i : *done) todos.push_back(i.ToJson());
        return Compact(Json{{"todos", todos}});
    }
    if (tool == kToolCreateTodo) return CreateTodo(*this, args);
    if (tool == kToolCompleteTodo) {
        auto id = decodeToolID(args);
        KYV_TRY(id);
        if (*id == 0) return fail(std::string(kIDRequired));
        KYV_TRY(store->Complete(*id));
        return Compact(Json{{"ok", true}});
    }
    if (tool == kToolBreakdownTodo) {
        auto id = decodeToolID(args);
        KYV_TRY(id);
        if (*id == 0) return fail(std::string(kIDRequired));
        // The task is fetched before the breakdown function is looked for, so an unknown id is
        // reported even when no breakdown is set.
        auto task = store->Get(*id);
        KYV_TRY(task);
        if (!breakdown) return fail("breakdown is not available");
        auto steps = breakdown(ctx, task->Content);
        KYV_TRY(steps);
        Json s = Json::array();
        for (const auto& step : *steps) s.push_back(step);
        return Compact(Json{{"suggestions", s}});
    }
    if (tool == kToolUpdateTodo) return UpdateTodo(*this, args);
    if (tool == kToolReopenTodo) return ReopenTodo(*this, args);
    return fail(fmt::format("unknown tool: {}", tool));
}

Json ChatEventPayload::ToJson() const {
    Json j{{"convId", ConvID}};
    // The pairs point at the members, so no text is copied to build the list, and its order is the
    // order in the JSON. convId is always written; an empty text is left out.
    for (auto [key, v] : {std::pair{"requestId", &RequestID}, std::pair{"content", &Content}, std::pair{"phase", &Phase},
                          std::pair{"toolName", &ToolName}, std::pair{"toolArgs", &ToolArgs},
                          std::pair{"toolResult", &ToolResult}, std::pair{"error", &Error},
                          std::pair{"deliveryState", &DeliveryState}})
        if (!v->empty()) j[key] = *v;
    return j;
}

}  // namespace kyv::todo::pro::ai

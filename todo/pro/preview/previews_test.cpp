// Task previews and their adoption over a real database, with the real core of this build, the
// fake model provider for the own key and the fake account service: every preview kind from the
// request the provider receives to the tasks an adoption writes.
#include "todo/pro/preview/previews.h"

#include <gtest/gtest.h>
#include <stb_image.h>
#include <stb_image_write.h>

#include <chrono>
#include <algorithm>
#include <condition_variable>
#include <thread>

#include "common/crypto.h"
#include "todo/pro/ai/testing/rig.h"
#include "todo/pro/preview/images.h"
#include "todo/pro/store/identity.h"

namespace kyv::todo::pro::preview {
namespace {

using namespace std::chrono_literals;
using ai::testing::Rig;

// One of the two refusals BreakdownToolInChat accepts for a nested call after an account switch;
// it is compared as a whole string.
const std::string kDenied = "corehost: tool dispatch denied by host ownership check";

class PreviewTest : public pro::testing::ServiceTest {};

// Write callback for stb, with the output string as ctx. It appends, so bytes from an earlier call
// for the same image are kept.
void Append(void* ctx, void* data, int size) { static_cast<std::string*>(ctx)->append(static_cast<char*>(data), size); }

// Encodes a single-colour RGB image in memory. Two images of the same size but different shade
// have different bytes, which lets a test tell a stored picture from a prepared one.
std::string PNG(int w, int h, uint8_t shade = 90) {
    std::vector<uint8_t> px(static_cast<std::size_t>(w) * h * 3, shade);
    std::string out;
    // The stride is the packed row length, three bytes a pixel: a 40 by 30 image has rows of 120
    // bytes and 3600 bytes of pixels.
    stbi_write_png_to_func(Append, &out, w, h, 3, px.data(), w * 3);
    return out;
}
// The label matches the bytes here; tests that need a mislabelled image build the URL by hand
// around PNG().
std::string PNGURL(int w, int h, uint8_t shade = 90) { return "data:image/png;base64," + Base64Encode(PNG(w, h, shade)); }

// A signed-in rig with an own-key connection to the fake provider, and the previews over it.
struct Fixture {
    Rig r;
    FakeClock clock{Time::Unix(1800000000)};
    // Declared after the rig and the clock because its Deps hold pointers into both. Members are
    // built in this order and destroyed in reverse, so the previews go before what they point to.
    Previews p;
    // With fake_clock the previews read the member clock, which moves only by Advance, so expiry
    // can be tested to the nanosecond. Otherwise they run on the system clock.
    explicit Fixture(std::shared_ptr<store::Store> st, bool fake_clock = false)
        : r(std::move(st)),
          p(Previews::Deps{r.acct.facilities(r.tasks.get(), fake_clock ? static_cast<Clock*>(&clock) : &SystemClock::instance()),
                           r.todos.get(), &r.runtime, &r.oneshot}) {
        r.SignIn();
        r.SaveOwnKey();
    }
    // The next model reply.
    void Reply(const std::string& text) { r.provider.Next({.turn = {.text = text}}); }
    model::TodoResponse Task(const std::string& content) {
        auto t = r.tasks->tasks.AddTodo(json::Write(Json{{"content", content}}));
        EXPECT_TRUE(t) << t.error().message;
        return *t;
    }
    // A failed read is recorded and yields an empty response, so the caller's own expectations
    // fail on values instead of dereferencing an error.
    model::TodoResponse Read(const std::string& uuid) {
        auto t = r.tasks->materials.GetMaterialTask(uuid);
        EXPECT_TRUE(t) << t.error().message;
        return t ? *t : model::TodoResponse{};
    }
    // The append takes the task's UpdatedAt, so the task is read afresh for each call. That lets a
    // test add several materials in a row without carrying the stamp from one to the next.
    model::TodoResponse AddMaterial(const std::string& uuid, const std::string& id, const std::string& text,
                                    const std::string& image = "") {
        auto t = r.tasks->materials.AppendTaskMaterial(uuid, Read(uuid).UpdatedAt, {id, text, image});
        EXPECT_TRUE(t) << t.error().message;
        return t ? *t : model::TodoResponse{};
    }
    // The instruction of the last model request, as the one-shot sent it.
    std::string LastPrompt() {
        auto body = json::Parse(r.provider.Requests().back().body);
        EXPECT_TRUE(body);
        // The content is either a plain string or an array of typed parts, the form that can also
        // carry images; both are reduced to the text.
        const Json& content = (*body)["messages"].back()["content"];
        std::string text;
        if (content.is_string()) text = content.get<std::string>();
        else
            for (const auto& part : content)
                if (part.value("type", "") == "text") text = part["text"].get<std::string>();
        auto wrapper = json::Parse(text);
        EXPECT_TRUE(wrapper) << text;
        auto inner = json::Parse((*wrapper)["content"].get<std::string>());
        EXPECT_TRUE(inner);
        return (*inner)["task"].get<std::string>();
    }
    // The data URLs of the images of the last model request.
    std::vector<std::string> LastImages() {
        auto body = json::Parse(r.provider.Requests().back().body);
        std::vector<std::string> out;
        const Json& content = (*body)["messages"].back()["content"];
        // Plain string content carries no images, so a text-only request gives an empty list.
        if (content.is_array())
            for (const auto& part : content)
                if (part.value("type", "") == "image_url") out.push_back(part["image_url"]["url"].get<std::string>());
        return out;
    }
    std::vector<model::TodoResponse> Children(const std::string& uuid) {
        auto c = r.tasks->subtasks.GetTaskChildContext(uuid);
        EXPECT_TRUE(c) << c.error().message;
        return c ? c->Children : std::vector<model::TodoResponse>{};
    }
};

// Builds a registry entry without a model request, with contents "s0", "s1" and so on to recognise
// adopted tasks by. The ID is left unset; tests take it from what rememberPreview returns.
taskPreview Entry(Fixture& f, std::string mode, std::size_t suggestions, std::string image = "") {
    taskPreview e;
    e.preview.Mode = std::move(mode);
    for (std::size_t i = 0; i < suggestions; ++i) e.preview.Suggestions.push_back({.Content = "s" + std::to_string(i)});
    e.principal = "ann@example.com";
    // Taken at the time of the call, so the entry belongs to the current sign-in. An entry made
    // before a sign-out keeps the old epoch and can no longer be adopted.
    e.generation = f.r.runtime.accountEpoch();
    e.sourceImage = std::move(image);
    return e;
}

// Success gives an empty string, so comparing with an expected message also fails when the call
// went through.
std::string Err(const auto& r) { return r ? std::string() : r.error().message; }

TEST_F(PreviewTest, RegistryLimitsExpiryAndSingleAdoption) {
    Fixture f(store_, true);
    // The registry holds 64 live previews; the 65th is refused, not traded for the oldest.
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(f.p.rememberPreview(Entry(f, "image_capture", 1)));
    EXPECT_EQ(Err(f.p.rememberPreview(Entry(f, "image_capture", 1))), std::string(kTooManyPreviews));
    // One nanosecond past the lifetime, since a preview is still valid at exactly 30 minutes.
    // Filing the next one drops all 64 expired entries, hence the size of 1.
    f.clock.Advance(30min + 1ns);
    ASSERT_TRUE(f.p.rememberPreview(Entry(f, "image_capture", 1)));
    EXPECT_EQ(f.p.size(), 1u);

    // Source images up to 64 MiB in all; previews without one count nothing.
    f.clock.Advance(31min);
    // Two halves fill the budget exactly, which is still allowed. One more byte is then refused,
    // while a preview without an image is still accepted.
    ASSERT_TRUE(f.p.rememberPreview(Entry(f, "image_capture", 1, std::string(kPreviewImageBytes / 2, 'a'))));
    ASSERT_TRUE(f.p.rememberPreview(Entry(f, "image_capture", 1, std::string(kPreviewImageBytes / 2, 'b'))));
    EXPECT_EQ(Err(f.p.rememberPreview(Entry(f, "image_capture", 1, "c"))), std::string(kImageCapacity));
    ASSERT_TRUE(f.p.rememberPreview(Entry(f, "image_capture", 1)));

    // A screenshot preview: adopted at its expiry, once per index, not after.
    f.clock.Advance(31min);
    auto shot = f.p.rememberPreview(Entry(f, "image_capture", 3));
    ASSERT_TRUE(shot);
    f.clock.Advance(30min);
    auto first = f.p.AdoptTaskSuggestion(shot->ID, 0);
    ASSERT_TRUE(first) << first.error().message;
    // Adopting the same index again answers the first task's ID and writes nothing, so a repeated
    // call is harmless.
    EXPECT_EQ(*f.p.AdoptTaskSuggestion(shot->ID, 0), *first);
    struct Case {
        std::string name;
        Result<uint64_t> got;
        std::string want;
    };
    ai::TodoDraft edited{.Content = "edited"};
    // The parent is a task that exists, so the refusal is about the edit naming a parent at all,
    // not about a missing one.
    ai::TodoDraft parented{.Content = "x", .ParentID = *first};
    // The calls run while this list is built, before the loop compares them. With three
    // suggestions, -1 and 3 lie just outside the range. The refused calls on index 1 must leave it
    // free, because it is adopted right after.
    const std::vector<Case> cases{
        {"index -1", f.p.AdoptTaskSuggestion(shot->ID, -1), "invalid suggestion"},
        {"index past the end", f.p.AdoptTaskSuggestion(shot->ID, 3), "invalid suggestion"},
        {"unknown preview", f.p.AdoptTaskSuggestion("0123456789abcdef0123456789abcdef", 0), std::string(kPreviewExpired)},
        {"project without image", f.p.AdoptImageTask(shot->ID, 1, edited, "p-1"), "project selection requires an image preview"},
        {"edit with a parent", f.p.AdoptCaptureSuggestion(shot->ID, 1, parented), "invalid capture edit"},
        {"blank edit", f.p.AdoptCaptureSuggestion(shot->ID, 1, {.Content = "  "}), "content must contain 1–2000 characters"},
    };
    for (const auto& c : cases) EXPECT_EQ(Err(c.got), c.want) << c.name;
    auto second = f.p.AdoptCaptureSuggestion(shot->ID, 1, edited);
    ASSERT_TRUE(second) << second.error().message;
    // The adoptions above ran at exactly 30 minutes; one nanosecond later index 2, which was not
    // adopted before, is refused.
    f.clock.Advance(1ns);
    EXPECT_EQ(Err(f.p.AdoptTaskSuggestion(shot->ID, 2)), std::string(kPreviewExpired));
    auto all = f.r.tasks->tasks.GetTodos();
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[0].Content, "s0");
    // The UUID is derived from the preview ID and the suggestion index, so the same index of the
    // same preview maps to the same task.
    EXPECT_EQ((*all)[0].UUID, store::operationUUID("preview-" + shot->ID + ":0"));
    EXPECT_EQ((*all)[1].Content, "edited");

    // Adopted from several threads at once: one task.
    auto race = f.p.rememberPreview(Entry(f, "image_capture", 1));
    // Each thread writes its own element, so the results need no lock.
    std::vector<uint64_t> got(8);
    {
        // The threads join when this vector leaves the inner scope, so the results are complete
        // before they are checked.
        std::vector<std::jthread> pages;
        for (std::size_t i = 0; i < got.size(); ++i)
            pages.emplace_back([&, i] { got[i] = f.p.AdoptTaskSuggestion(race->ID, 0).value_or(0); });
    }
    // A failed adoption is stored as 0. A nonzero first value that occurs eight times therefore
    // shows that every thread succeeded and got the same task.
    EXPECT_NE(got[0], 0u);
    EXPECT_EQ(std::count(got.begin(), got.end(), got[0]), 8);
    EXPECT_EQ(f.r.tasks->tasks.GetTodos()->size(), 3u);

    // Signing out and in again with the same account makes the preview another epoch's.
    auto live = f.p.rememberPreview(Entry(f, "image_capture", 1));
    ASSERT_TRUE(f.r.acct.bridge->Logout());
    f.r.SignIn();
    EXPECT_EQ(Err(f.p.AdoptTaskSuggestion(live->ID, 0)), std::string(kAccountChanged));
    EXPECT_EQ(f.r.tasks->tasks.GetTodos()->size(), 3u);
}

TEST_F(PreviewTest, RewriteAndBreakdownOfATask) {
    Fixture f(store_);
    // The angle brackets and the ampersand are there for the escaping checks on the prompt below.
    auto task = f.Task("Plan <party> & invite");
    // Gives the task a priority and deadline of its own, which the rewrite further down must keep
    // against different values in the model's reply.
    ASSERT_TRUE(f.r.tasks->tasks.PatchTodo(std::to_string(task.ID), R"({"priority":1,"dueDate":"2030-05-01"})"));

    f.Reply(R"([{"content":"Book a room"},{"content":"Send invites","priority":2}])");
    auto down = f.p.PreviewTaskAction(task.ID, "breakdown");
    ASSERT_TRUE(down) << down.error().message;
    EXPECT_EQ(down->Mode, "breakdown");
    ASSERT_EQ(down->Suggestions.size(), 2u);
    // The reply names no parent; the preview fills in the task it was asked about.
    EXPECT_EQ(down->Suggestions[1].ParentID, task.ID);
    const std::string prompt = f.LastPrompt();
    EXPECT_TRUE(prompt.starts_with("Task action: breakdown. Return zero to eight missing actionable steps (usually "
                                   "three to five; never force a count) concrete, actionable suggestions"))
        << prompt;
    EXPECT_NE(prompt.find(R"("content":"Plan \u003cparty\u003e \u0026 invite")"), std::string::npos) << prompt;
    EXPECT_EQ(prompt.find("<party>"), std::string::npos);

    // Both subtasks adopted singly: making the first does not stamp the parent, so the second
    // adoption still finds the parent as previewed.
    auto a = f.p.AdoptTaskSuggestion(down->ID, 0);
    ASSERT_TRUE(a) << a.error().message;
    // Repeating index 0 before index 1 is adopted must not add a child, as the count of two below
    // confirms.
    EXPECT_EQ(*f.p.AdoptTaskSuggestion(down->ID, 0), *a);
    auto b = f.p.AdoptTaskSuggestion(down->ID, 1);
    ASSERT_TRUE(b) << b.error().message;
    auto kids = f.Children(task.UUID);
    ASSERT_EQ(kids.size(), 2u);
    EXPECT_EQ(kids[0].Content, "Book a room");
    // A breakdown of this kind keeps the priority from the model's reply, unlike
    // PreviewTaskBreakdown, which clears it.
    EXPECT_EQ(kids[1].Priority, 2);

    // A rewrite keeps the task's own deadline and priority and changes its content only.
    f.Reply(R"([{"content":"Plan the party","priority":2,"dueDate":"2031-01-01"}])");
    auto rw = f.p.PreviewTaskAction(task.ID, "rewrite");
    ASSERT_TRUE(rw) << rw.error().message;
    // The reply said priority 2 and 2031-01-01. The task's own values already stand in the
    // preview, so the user sees before adopting what will be kept.
    EXPECT_EQ(rw->Suggestions[0].Priority, 1);
    EXPECT_EQ(rw->Suggestions[0].DueDate, "2030-05-01");
    // A rewrite changes the task in place, so the adoption answers the task's own ID, not a new
    // one.
    EXPECT_EQ(*f.p.AdoptTaskSuggestion(rw->ID, 0), task.ID);
    EXPECT_EQ(f.Read(task.UUID).Content, "Plan the party");
    EXPECT_EQ(f.Read(task.UUID).Priority, 1);

    // A task edited after its preview is not rewritten.
    f.Reply(R"(["Plan it"])");
    auto stale = f.p.PreviewTaskAction(task.ID, "rewrite");
    ASSERT_TRUE(stale);
    // The edit falls between preview and adoption; the adoption must fail and leave the text typed
    // by hand.
    ASSERT_TRUE(f.r.tasks->tasks.PatchTodo(std::to_string(task.ID), R"({"content":"Plan by hand"})"));
    EXPECT_EQ(Err(f.p.AdoptTaskSuggestion(stale->ID, 0)), std::string(kTaskChanged));
    EXPECT_EQ(f.Read(task.UUID).Content, "Plan by hand");

    // Replies that do not fit, and bad requests: no preview is filed.
    const std::size_t held = f.p.size();
    struct Case {
        std::string reply, action, want;
    };
    // A rewrite needs exactly one suggestion, so both two and none are refused. A breakdown takes
    // at most eight, so nine are too many. An object or prose in place of an array counts as an
    // invalid preview, not as a wrong number.
    for (const auto& c : std::vector<Case>{
             {R"(["one","two"])", "rewrite", "AI returned an unexpected number of suggestions"},
             {"[]", "rewrite", "AI returned an unexpected number of suggestions"},
             {R"({"content":"x"})", "breakdown", "AI returned an invalid task preview; try again"},
             {"Sure! Here are the steps.", "breakdown", "AI returned an invalid task preview; try again"},
             {R"(["a","b","c","d","e","f","g","h","i"])", "breakdown", "AI returned an unexpected number of suggestions"},
         }) {
        f.Reply(c.reply);
        EXPECT_EQ(Err(f.p.PreviewTaskAction(task.ID, c.action)), c.want) << c.reply;
    }
    // A priority of the wrong type rejects the whole reply; the suggestion is not filed without
    // it.
    f.Reply(R"([{"content":"x","priority":"high"}])");
    EXPECT_FALSE(f.p.PreviewTaskAction(task.ID, "breakdown"));
    EXPECT_EQ(Err(f.p.PreviewTaskAction(task.ID, "explain")), "unknown task action");
    EXPECT_EQ(Err(f.p.PreviewTaskAction(task.ID + 100, "rewrite")), "todo not found");
    EXPECT_EQ(f.p.size(), held);
    ASSERT_TRUE(f.r.acct.bridge->Logout());
    EXPECT_EQ(Err(f.p.PreviewTaskAction(task.ID, "rewrite")), "not logged in");
}

TEST_F(PreviewTest, BreakdownWithContextImagesAndBatchAdoption) {
    Fixture f(store_);
    auto task = f.Task("Move house");
    // The doubled space and the capitals matter: the model later suggests "buy milk", which must
    // still be recognised as this child.
    ASSERT_TRUE(f.r.tasks->tasks.AddTodo(json::Write(Json{{"content", "Buy  Milk"}, {"parentId", task.ID}})));
    f.AddMaterial(task.UUID, "m-1", "Lease ends <soon>", PNGURL(40, 30, 10));
    auto full = f.AddMaterial(task.UUID, "m-2", "Floor plan", PNGURL(30, 40, 200));
    ASSERT_EQ(full.Images.size(), 2u);
    const std::string prepared = PNGURL(40, 30);
    // The prepared pictures differ in bytes from the stored ones, so a picture is tied to its
    // material by its stored name, not by its content.
    const BreakdownImage a{full.Images[0], prepared}, b{full.Images[1], PNGURL(30, 40)};

    const std::size_t sent = f.r.provider.Requests().size();
    struct Case {
        std::string name;
        std::vector<BreakdownImage> images;
        std::string want;
    };
    // Nine images with unknown names answer the limit error, which shows that the count is checked
    // before the names. The mislabelled case uses a valid name with PNG bytes under a JPEG label,
    // so only the image itself can be at fault.
    const std::vector<Case> refused{
        {"nine images, unknown names", std::vector<BreakdownImage>(9, {"nope.png", "x"}), "BREAKDOWN_IMAGE_LIMIT"},
        {"a name twice", {a, a}, "BREAKDOWN_SOURCE_CHANGED"},
        {"an unknown name", {{"other.png", prepared}}, "BREAKDOWN_SOURCE_CHANGED"},
        {"a mislabelled image", {{a.Name, "data:image/jpeg;base64," + Base64Encode(PNG(4, 4))}}, "CAPTURE_IMAGE_INVALID"},
    };
    for (const auto& c : refused) EXPECT_EQ(Err(f.p.PreviewTaskBreakdown(task.UUID, c.images)), c.want) << c.name;
    // None of the refused calls reached the provider.
    EXPECT_EQ(f.r.provider.Requests().size(), sent);

    // Two images travel as one sheet; suggestions that repeat a child or each other are dropped.
    f.Reply(R"(["buy milk", "Call the movers", {"content":"call  THE movers","priority":2}, {"content":"Pack books","priority":2,"dueDate":"2030-01-01"}])");
    auto pv = f.p.PreviewTaskBreakdown(task.UUID, {a, b});
    ASSERT_TRUE(pv) << pv.error().message;
    EXPECT_EQ(pv->Mode, "task_breakdown");
    // Of four suggestions, "buy milk" repeats the existing child and "call  THE movers" repeats
    // the second entry once case and spacing are ignored. Two remain, and adoption indexes count
    // in this shortened list, so "Pack books" is 1.
    ASSERT_EQ(pv->Suggestions.size(), 2u);
    EXPECT_EQ(pv->Suggestions[0].Content, "Call the movers");
    EXPECT_EQ(pv->Suggestions[1].Content, "Pack books");
    // The reply gave priority 2 and a date; this kind of breakdown drops both and marks the
    // suggestion pending.
    EXPECT_EQ(pv->Suggestions[1].Priority, 0);
    EXPECT_EQ(pv->Suggestions[1].DueDate, "");
    EXPECT_EQ(pv->Suggestions[1].SourceState, "pending");
    const std::string prompt = f.LastPrompt();
    // The child's doubled space reaches the model unchanged: folding is for comparing only. Saved
    // texts are escaped like the rest of the data.
    EXPECT_NE(prompt.find(R"(Task and sources (data): {"title":"Move house","existingChildren":[{"content":"Buy  Milk","done":false}],"savedTextMaterials":["Lease ends \u003csoon\u003e","Floor plan"]})"),
              std::string::npos)
        << prompt;
    auto images = f.LastImages();
    ASSERT_EQ(images.size(), 1u);
    ASSERT_TRUE(images[0].starts_with("data:image/jpeg;base64,"));
    // 23 is the length of the prefix checked just above, so decoding starts at the first base64
    // character.
    auto jpeg = Base64Decode(images[0].substr(23));
    int w = 0, h = 0, comp = 0;
    // Reads only the dimensions from the JPEG header, without decoding pixels.
    ASSERT_TRUE(stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(jpeg->data()), static_cast<int>(jpeg->size()), &w,
                                      &h, &comp));
    EXPECT_EQ(w, 3072);
    EXPECT_EQ(h, 1536);

    // Adopted once: a second call, whatever it selects, answers the first ids.
    std::vector<MaterialSelection> pick{{1, pv->Suggestions[1]}};
    // This preview is adopted as a batch only. An empty selection, index 2 of two suggestions and
    // an index given twice are refused too, and none of these attempts uses up the preview, since
    // the next call succeeds.
    EXPECT_EQ(Err(f.p.AdoptTaskSuggestion(pv->ID, 0)), "batch adoption required");
    EXPECT_EQ(Err(f.p.AdoptTaskBreakdown(pv->ID, {}, "keep")), "BREAKDOWN_INVALID");
    EXPECT_EQ(Err(f.p.AdoptTaskBreakdown(pv->ID, {{2, pv->Suggestions[1]}}, "keep")), "BREAKDOWN_INVALID");
    EXPECT_EQ(Err(f.p.AdoptTaskBreakdown(pv->ID, {pick[0], pick[0]}, "keep")), "BREAKDOWN_INVALID");
    auto ids = f.p.AdoptTaskBreakdown(pv->ID, pick, "keep");
    ASSERT_TRUE(ids) << ids.error().message;
    ASSERT_EQ(ids->size(), 1u);
    // This call selects another suggestion, yet it gets the first answer and writes nothing: the
    // parent has two children below, the original one and "Pack books".
    EXPECT_EQ(*f.p.AdoptTaskBreakdown(pv->ID, {{0, pv->Suggestions[0]}}, "keep"), *ids);
    auto kids = f.Children(task.UUID);
    ASSERT_EQ(kids.size(), 2u);
    EXPECT_EQ(kids[1].Content, "Pack books");
    // The suffix is the suggestion's index in the preview, 1, not its position in the selection,
    // which was 0.
    EXPECT_EQ(kids[1].UUID, store::operationUUID("breakdown-" + pv->ID + ":1"));

    // Under a completed parent, open subtasks need "reopen".
    ASSERT_TRUE(f.r.tasks->tasks.SetTodoStatus(std::to_string(task.ID), "completed"));
    f.Reply(R"(["Return the keys"])");
    // Previewed after the parent was completed, so the parent has not changed since and the only
    // obstacle left is its done state.
    auto done = f.p.PreviewTaskBreakdown(task.UUID, {});
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_TRUE(f.LastImages().empty());
    std::vector<MaterialSelection> keys{{0, done->Suggestions[0]}};
    // The refusal leaves the preview usable; the same selection goes through with "reopen", which
    // also opens the parent again.
    EXPECT_EQ(Err(f.p.AdoptTaskBreakdown(done->ID, keys, "keep")), "MATERIAL_REOPEN_REQUIRED");
    ASSERT_TRUE(f.p.AdoptTaskBreakdown(done->ID, keys, "reopen"));
    EXPECT_FALSE(f.Read(task.UUID).IsDone);

    // An edited parent fails the adoption.
    f.Reply(R"(["Label boxes"])");
    auto moved = f.p.PreviewTaskBreakdown(task.UUID, {});
    ASSERT_TRUE(moved);
    ASSERT_TRUE(f.r.tasks->tasks.PatchTodo(std::to_string(task.ID), R"({"content":"Move flat"})"));
    EXPECT_EQ(Err(f.p.AdoptTaskBreakdown(moved->ID, {{0, moved->Suggestions[0]}}, "keep")), "task changed");
}

TEST_F(PreviewTest, BreakdownContextLimitCountsTheEscapedForm) {
    Fixture f(store_);
    // {"title":"T","existingChildren":null,"savedTextMaterials":["…","…",…]}: 59 + 2 code points,
    // each material 2 more, 1 between two; "<" counts 6 and "é" one.
    auto make = [&](std::size_t total) {
        auto t = f.Task("T");
        // 61 is the fixed part of the JSON, brackets included, for a one-letter title and no
        // children. For 24,000 that leaves 23,939 code points to fill with materials.
        std::size_t left = total - 61;
        for (int i = 0; left > 0; ++i) {
            // The comma between two entries.
            if (i > 0) --left;
            // Takes two off for the quotes and caps a body at 1900. For 24,000 this gives twelve
            // full materials and a last one of 1101; for 24,001 the last one is 1102.
            std::size_t body = std::min<std::size_t>(left - 2, 1900);
            std::string text;
            // Counts the escaped length, not the bytes of the text. A full body is 100 "<" counted
            // as 600, then 1300 "é" counted as one each: 1900 in all, though the text has only
            // 1400 characters.
            std::size_t n = 0;
            while (n + 6 <= body && n < 600) text += "<", n += 6;
            while (n < body) text += "é", ++n;
            f.AddMaterial(t.UUID, "m-" + std::to_string(i), text);
            left -= body + 2;
        }
        return t;
    };
    auto at = make(24'000), over = make(24'001);
    // A total of 24,000 is still allowed and one more is refused. The two tasks differ by a single
    // "é" in the last material.
    EXPECT_EQ(Err(f.p.PreviewTaskBreakdown(over.UUID, {})), "BREAKDOWN_CONTEXT_LIMIT");
    f.Reply("[]");
    auto pv = f.p.PreviewTaskBreakdown(at.UUID, {});
    ASSERT_TRUE(pv) << pv.error().message;
    // An empty list is a valid answer to a breakdown and gives a preview without suggestions,
    // whereas a rewrite refuses it.
    EXPECT_TRUE(pv->Suggestions.empty());
}

TEST_F(PreviewTest, CaptureFromNotesAndImages) {
    Fixture f(store_);
    // The outer blanks must be trimmed, while the inner line breaks and special characters must
    // survive both in the prompt and in the saved material.
    const std::string notes = "  Meeting <notes> & todos:\n- buy milk\n- call Bob  ";
    f.Reply(R"([{"content":"Buy milk"},{"content":"Call Bob","priority":1}])");
    auto cap = f.p.PreviewCapture(notes);
    ASSERT_TRUE(cap) << cap.error().message;
    // Suggestions from pasted notes count as pending when the reply names no state; those from an
    // image read "unknown" instead.
    EXPECT_EQ(cap->Suggestions[0].SourceState, "pending");
    EXPECT_NE(f.LastPrompt().find(R"(Pasted notes (data): "Meeting \u003cnotes\u003e \u0026 todos:\n- buy milk\n- call Bob")"),
              std::string::npos)
        << f.LastPrompt();
    EXPECT_EQ(Err(f.p.AdoptTaskSuggestion(cap->ID, 0)), "batch adoption required");
    // An edit may not turn a suggestion from notes into a completed one. The refusal leaves the
    // batch open for the adoption below.
    EXPECT_EQ(Err(f.p.AdoptCaptureBatch(cap->ID, {{0, {.SourceState = "completed", .Content = "x"}}}, "")),
              "CAPTURE_INVALID");
    // Selected in reverse on purpose, to tell the order of the selection from the order of the
    // suggestions.
    auto ids = f.p.AdoptCaptureBatch(cap->ID, {{1, cap->Suggestions[1]}, {0, cap->Suggestions[0]}}, "");
    ASSERT_TRUE(ids) << ids.error().message;
    ASSERT_EQ(ids->size(), 2u);
    // The batch is adopted once: another selection and another project still answer the first ids.
    EXPECT_EQ(*f.p.AdoptCaptureBatch(cap->ID, {{0, cap->Suggestions[0]}}, "another-project"), *ids);
    auto all = f.r.tasks->tasks.GetTodos();
    ASSERT_EQ(all->size(), 2u);
    // Tasks are written in the order of the selection, so "Call Bob" comes first, while its UUID
    // carries its suggestion index, 1.
    EXPECT_EQ((*all)[0].Content, "Call Bob");
    EXPECT_EQ((*all)[0].UUID, store::operationUUID("capture-" + cap->ID + ":1"));
    ASSERT_TRUE((*all)[0].Materials && (*all)[0].Materials->size() == 1);
    EXPECT_EQ((*(*all)[0].Materials)[0].ID, "capture-source");
    // The adopted task carries the notes as a material, trimmed but not escaped; the escaping
    // belongs to the prompt only.
    EXPECT_EQ((*(*all)[0].Materials)[0].Text, "Meeting <notes> & todos:\n- buy milk\n- call Bob");
    // Blanks alone count as empty after trimming, and 2001 characters are one over the limit.
    EXPECT_EQ(Err(f.p.PreviewCapture("   ")), "paste 1–2000 characters per capture");
    EXPECT_EQ(Err(f.p.PreviewCapture(std::string(2001, 'x'))), "paste 1–2000 characters per capture");

    // An image: entries without a state read "unknown" until the user confirms them; a completed
    // one becomes a done task without completion time that keeps the source image.
    const std::string source = PNGURL(20, 20, 33);
    f.Reply(R"([{"content":"Pay rent","sourceState":"completed"},{"content":"Call mom"}])");
    auto img = f.p.PreviewImageTasks(source, PNGURL(10, 10));
    ASSERT_TRUE(img) << img.error().message;
    EXPECT_EQ(img->Suggestions[1].SourceState, "unknown");
    // Two pictures go in, the source and the prepared one, but the model request carries a single
    // image.
    EXPECT_EQ(f.LastImages().size(), 1u);
    // Adopting an unconfirmed suggestion directly is refused, so an unknown state does not
    // silently become an open task.
    EXPECT_EQ(Err(f.p.AdoptTaskSuggestion(img->ID, 1)), "IMAGE_STATE_CONFIRMATION_REQUIRED");
    auto paid = f.p.AdoptImageTask(img->ID, 0, img->Suggestions[0], "");
    ASSERT_TRUE(paid) << paid.error().message;
    EXPECT_EQ(*f.p.AdoptImageTask(img->ID, 0, img->Suggestions[0], ""), *paid);
    auto all2 = f.r.tasks->tasks.GetTodos();
    // A reference into all2, which must stay alive while rent is used.
    const auto& rent = all2->back();
    EXPECT_EQ(rent.ID, *paid);
    EXPECT_TRUE(rent.IsDone);
    EXPECT_TRUE(rent.CompletionTimeUnknown);
    // The image shows that the task is done but not when, so the time stays empty and the flag
    // above says why.
    EXPECT_FALSE(rent.DoneAt);
    ASSERT_EQ(rent.Images.size(), 1u);
    EXPECT_TRUE(rent.Images[0].starts_with("source_"));

    // A screenshot keeps no source: its suggestions keep the model's state, adopted as open tasks.
    f.Reply(R"([{"content":"Water plants"}])");
    auto shot = f.p.PreviewScreenshot(PNGURL(10, 10));
    ASSERT_TRUE(shot);
    // Left empty, not "unknown", which is why the plain single adoption below needs no
    // confirmation.
    EXPECT_EQ(shot->Suggestions[0].SourceState, "");
    ASSERT_TRUE(f.p.AdoptTaskSuggestion(shot->ID, 0));

    // Bad images and replies file nothing.
    const std::size_t held = f.p.size();
    EXPECT_EQ(Err(f.p.PreviewImageTasks("data:image/gif;base64," + Base64Encode(PNG(4, 4)), PNGURL(4, 4))),
              "CAPTURE_IMAGE_INVALID");
    EXPECT_EQ(Err(f.p.PreviewScreenshot("data:image/png;base64,iVBORw0K\nGgo=")), "CAPTURE_IMAGE_INVALID");
    // A state that is not a string rejects the whole reply, as a wrongly typed priority does for a
    // breakdown.
    f.Reply(R"([{"content":"x","sourceState":7}])");
    EXPECT_FALSE(f.p.PreviewScreenshot(PNGURL(10, 10)));
    EXPECT_EQ(f.p.size(), held);
}

TEST_F(PreviewTest, MaterialPreviewAdoptedAsSubtasks) {
    Fixture f(store_);
    auto task = f.Task("Trip");
    f.AddMaterial(task.UUID, "m-text", "[x] passport\n[ ] tickets\n[?] adapter");
    f.AddMaterial(task.UUID, "m-pic", "", PNGURL(16, 16));

    EXPECT_EQ(Err(f.p.PreviewMaterialTasks(task.UUID, "m-none", "")), "MATERIAL_NOT_FOUND");
    // The image argument must fit the material: a text material refuses one and a picture material
    // requires one. Both mistakes give the same error.
    EXPECT_EQ(Err(f.p.PreviewMaterialTasks(task.UUID, "m-text", PNGURL(8, 8))), "CAPTURE_IMAGE_INVALID");
    EXPECT_EQ(Err(f.p.PreviewMaterialTasks(task.UUID, "m-pic", "")), "CAPTURE_IMAGE_INVALID");

    f.Reply(R"([{"content":"Passport","sourceState":"completed"},{"content":"Tickets","sourceState":"pending"},{"content":"Adapter"}])");
    auto pv = f.p.PreviewMaterialTasks(task.UUID, "m-text", "");
    ASSERT_TRUE(pv) << pv.error().message;
    EXPECT_TRUE(f.LastImages().empty());
    EXPECT_NE(f.LastPrompt().find(R"(Source data: {"parentTitle":"Trip","sourceText":")"), std::string::npos);
    // The third entry came without a state and must be confirmed by the user before it can be
    // adopted.
    EXPECT_EQ(pv->Suggestions[2].SourceState, "unknown");
    EXPECT_EQ(Err(f.p.AdoptMaterialTasks(pv->ID, {{2, pv->Suggestions[2]}}, "keep")), "IMAGE_STATE_CONFIRMATION_REQUIRED");
    // A material preview offered to the breakdown adoption is answered as expired, and it stays
    // available to its own adoption below.
    EXPECT_EQ(Err(f.p.AdoptTaskBreakdown(pv->ID, {{0, pv->Suggestions[0]}}, "keep")), "preview expired");
    auto ids = f.p.AdoptMaterialTasks(pv->ID, {{0, pv->Suggestions[0]}, {1, pv->Suggestions[1]}}, "keep");
    ASSERT_TRUE(ids) << ids.error().message;
    EXPECT_EQ(*f.p.AdoptMaterialTasks(pv->ID, {{1, pv->Suggestions[1]}}, "keep"), *ids);
    auto kids = f.Children(task.UUID);
    ASSERT_EQ(kids.size(), 2u);
    // The source marked this entry as completed, so it becomes a done subtask without a known
    // time, while the pending one stays open.
    EXPECT_TRUE(kids[0].IsDone);
    EXPECT_TRUE(kids[0].CompletionTimeUnknown);
    EXPECT_FALSE(kids[1].IsDone);
    EXPECT_EQ(kids[1].UUID, store::operationUUID("material-" + pv->ID + ":1"));

    // The picture material sends its one prepared image.
    f.Reply("[]");
    ASSERT_TRUE(f.p.PreviewMaterialTasks(task.UUID, "m-pic", PNGURL(8, 8)));
    EXPECT_EQ(f.LastImages().size(), 1u);
}

// The chat's breakdown tool files a preview the page adopts; an account switch between the
// dispatch and the nested call refuses the call instead of charging the new account.
TEST_F(PreviewTest, BreakdownToolInChat) {
    Fixture f(store_);
    // The nested call is bound to the chat's account and the epoch its runtime started under.
    std::optional<ai::materialActionPrincipal> bound;
    // Read before the chat starts, to compare with the epoch the tool's context carries.
    const uint64_t epoch = f.r.runtime.accountEpoch();
    f.r.breakdown = [&](const Context& ctx, std::string_view args) {
        // The context yields a pointer to a std::any, and the pointer form of any_cast gives null
        // on another type instead of throwing. In either case bound stays empty and the assertion
        // below reports it.
        if (const std::any* v = ctx.value(std::string(ai::kMaterialActionPrincipalKey)))
            if (const auto* owner = std::any_cast<ai::materialActionPrincipal>(v)) bound = *owner;
        return f.p.breakdownTool(ctx, args);
    };
    auto task = f.Task("Write report");
    const std::string args = R"({"id":)" + std::to_string(task.ID) + "}";
    // Guards result and done, which the event handler writes while the test thread waits on cv.
    std::mutex mu;
    std::condition_variable cv;
    std::string result;
    bool done = false;
    // An error event also ends the wait, so a failed chat shows up in the assertions at once and
    // not as a timeout of 60 seconds.
    f.r.app.Subscribe([&](const platform::desktop::Event& e) {
        std::lock_guard lk(mu);
        if (e.name == "pro:chat:tool" && e.data.value("phase", "") == "result") result = e.data.value("toolResult", "");
        if (e.name == "pro:chat:done" || e.name == "pro:chat:error") done = true;
        cv.notify_all();
    });
    auto wait = [&] {
        std::unique_lock lk(mu);
        // The predicate is checked before sleeping, so an event that arrived before the wait began
        // is not missed.
        return cv.wait_for(lk, 60s, [&] { return done; });
    };
    // Three replies are used in order: the chat's request to call the tool, the answer to the
    // tool's own nested request, and the chat's closing text. Queued in another order, they would
    // reach the wrong request.
    f.r.provider.Next({.turn = {.calls = {{"call-1", "breakdown_todo", args}}}});
    f.Reply(R"(["Outline sections","Draft intro"])");
    f.Reply("Here are the steps.");
    ASSERT_TRUE(f.r.Call("SendChatRequest", Json::array({0, "break it down", "req-bd"})));
    ASSERT_TRUE(wait());
    auto got = json::Parse(result);
    ASSERT_TRUE(got) << result;
    EXPECT_EQ((*got)["suggestions"], Json::array({"Outline sections", "Draft intro"}));
    EXPECT_EQ((*got)["drafts"][0]["parentId"], task.ID);
    ASSERT_TRUE(bound);
    EXPECT_EQ(bound->principal, "ann@example.com");
    EXPECT_EQ(bound->generation, epoch);
    EXPECT_EQ(f.r.tasks->tasks.GetTodos()->size(), 1u);  // the tool writes nothing
    // The preview ID comes from the tool's result, the way the page gets it. The first task
    // appears only with this adoption.
    auto child = f.p.AdoptTaskSuggestion((*got)["previewId"].get<std::string>(), 1);
    ASSERT_TRUE(child) << child.error().message;
    EXPECT_EQ(f.Children(task.UUID).at(0).Content, "Draft intro");

    // Signed out and in again while the tool runs: the nested call is refused before any request.
    // The sign-out ends the turn without an event; the tool's own answer is what counts.
    std::optional<Result<std::string>> nested;
    f.r.breakdown = [&](const Context& ctx, std::string_view a) {
        // EXPECT and not ASSERT: a fatal assertion returns without a value, which this lambda
        // cannot do.
        EXPECT_TRUE(f.r.acct.bridge->Logout());
        f.r.SignIn();
        auto r = f.p.breakdownTool(ctx, a);
        // Taken only after the sign-out and the tool call, because the event handler needs the
        // same mutex.
        std::lock_guard lk(mu);
        nested = r;
        cv.notify_all();
        return r;
    };
    const std::size_t held = f.p.size();
    const std::size_t sent = f.r.provider.Requests().size();
    // Only the chat's own reply is queued this time, since the nested call must be refused before
    // it asks the provider for anything.
    f.r.provider.Next({.turn = {.calls = {{"call-2", "breakdown_todo", args}}}});
    ASSERT_TRUE(f.r.Call("SendChatRequest", Json::array({0, "again", "req-switch"})));
    {
        std::unique_lock lk(mu);
        // Waits for the tool's answer instead of done, which would never be set for a turn that
        // ends without an event.
        ASSERT_TRUE(cv.wait_for(lk, 60s, [&] { return nested.has_value(); }));
    }
    // The sign-out ends the chat's core and with it the dispatch; were it still live, the call
    // would be bound to the earlier epoch and denied.
    EXPECT_TRUE(Err(*nested) == "context canceled" || Err(*nested) == kDenied) << Err(*nested);
    EXPECT_EQ(f.r.provider.Requests().size(), sent + 1);  // the chat's own request only
    EXPECT_EQ(f.p.size(), held);
}

}  // namespace
}  // namespace kyv::todo::pro::preview

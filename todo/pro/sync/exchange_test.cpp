// Push and pull against the fake sync service: batches, outcomes, pages, the guard, rows that
// cannot be applied, cancellation and the project protocol.
#include <gtest/gtest.h>

#include <thread>

#include "common/crypto.h"
#include "todo/pro/sync/testing/device.h"

namespace kyv::todo::pro::sync {
namespace {

namespace fs = std::filesystem;
using kyv::testing::FakeService;
using kyv::testing::FakeSync;
using kyv::testing::Recorded;
using kyv::testing::SyncFault;

const Context bg = Context::Background();
// Pushes are conditional: each operation names the revision it builds on, and the service refuses
// one whose base is out of date.
const std::string kPush = FakeSync::kBase + "/conditional-push";
const std::string kPullPath = FakeSync::kBase + "/pull";

// One device with its own database and folder beside the fake service. Tests act as a second
// device by writing to `fake` directly. `engine` and `store` are references and do not follow when
// `dev` gets new objects, so after dev.Restart() take both from `dev` again.
struct Fixture {
    FakeService svc;
    FakeSync fake{svc};
    FakeClock clock{Time::Unix(1700000000, 0, 8 * 3600)};
    DEK key = *NewDEK();
    // A random name gives each fixture its own folder, which lets a test count the files in it.
    fs::path folder = testing::TestHome() / ("exchange-" + RandomHex(8));
    testing::Device dev{svc, fake, key, clock, "t-a", folder.string()};
    Engine& engine = *dev.engine;
    Store& store = *dev.store;
    // Counts the reports made to the listener; atomic because those may come from another thread.
    std::atomic<int> statuses{0};

    // Without `capture`, push and pull alone: rows queued by hand stand for records this device
    // does not list, which a capture pass would take for records deleted for good.
    explicit Fixture(bool capture = true) : engine(capture ? *dev.engine : PushAndPullOnly()) {
        clock.SetStep(std::chrono::milliseconds(1));
        engine.SetStatusListener([this](const SyncStatus&) { ++statuses; });
    }
    // Runs while `engine` is being initialised, before `store` and `statuses` exist, so it may use
    // only the members declared above, which is why it goes through dev.store.
    Engine& PushAndPullOnly() {
        // Only capture is replaced. Push and pull stay unset here, and the engine then uses its
        // own.
        Engine::Steps steps{.capture = [](Engine&, const Context&) -> kyv::Status { return ok(); }};
        auto made = Engine::New(dev.store, dev.api, dev.source, dev.cache, clock, std::move(steps));
        EXPECT_TRUE(made) << made.error().message;
        // The new engine knows nothing of what the old one was given, so the key and the device id
        // are set again.
        dev.engine = *made;
        dev.engine->SetDEK(key);
        dev.engine->SetDeviceID("device-t-a");
        return *dev.engine;
    }
    // A row as another device pushed it.
    void Seed(const RemoteRow& row, int64_t rev) { SeedText(row.UUID, rev, row.ToText()); }
    // Takes the plain text as it is, so a test can seal something RemoteRow would never write, and
    // `with` seals it under a key this device does not have.
    void SeedText(const std::string& uuid, int64_t rev, std::string_view plain, const DEK* with = nullptr) {
        fake.Seed(testing::kAccount, uuid, rev, *EncryptRow(with ? *with : key, plain));
    }
    // Queues a row of `uuid` carrying `refs` references, as capture would.
    void Queue(const std::string& uuid, std::size_t refs = 0, std::string snapshot = "") {
        // The row's text is the same for each call with one uuid, but the snapshot is random
        // unless given, so repeated calls queue separate changes. References differ in file name
        // and share one hash.
        RemoteRow r = Row(uuid);
        for (std::size_t i = 0; i < refs; ++i)
            r.Attachments.push_back({"i" + std::to_string(i) + ".png", std::string(64, 'a'), 40, "image/png"});
        ASSERT_TRUE(store.Capture(uuid, "upsert", snapshot.empty() ? RandomHex(8) : snapshot, r.ToText()));
    }
    // A row that a pull applies as it stands; tests spoil or extend single fields of it.
    static RemoteRow Row(const std::string& uuid, const std::string& content = "from elsewhere") {
        RemoteRow r;
        r.SubtaskOrderVersion = r.MaterialsVersion = r.TaskFieldsVersion = 1;
        r.UUID = uuid;
        r.Content = content;
        r.CreatedAt = *Time::ParseRFC3339("2024-01-02T03:04:05Z");
        return r;
    }
    // Goes through the whole history in order of arrival. A body that does not parse, such as the
    // empty one of a GET, becomes a null value instead of being dropped, and so Count() is right
    // for GET requests too.
    std::vector<Json> Bodies(std::string_view method, const std::string& path) {
        std::vector<Json> out;
        for (const auto& r : svc.Requests())
            if (r.method == method && r.path == path) out.push_back(json::Parse(r.body).value_or(Json()));
        return out;
    }
    std::size_t Count(std::string_view method, const std::string& path) { return Bodies(method, path).size(); }
    std::string Content(const std::string& uuid) { return dev.Column("SELECT content FROM todos WHERE uuid = ?", {uuid}); }
    // The stored text, so "" means that no cursor was ever stored, which differs from a cursor of
    // 0.
    std::string Cursor() { return store.GetState(kStateCursor); }
};

std::string Err(const Status& s) { return s ? "" : s.error().message; }

// ---- push ----

TEST(SyncPush, TheNewestRowOfEachRecordGoesOutInBatches) {
    Fixture f;
    // An empty outbox sends nothing and is no success.
    ASSERT_TRUE(f.engine.Flush(bg));
    EXPECT_EQ(f.Count("POST", kPush), 0u);
    EXPECT_EQ(f.store.GetState(kStateLastSuccess), "");
    EXPECT_EQ(f.statuses, 2);  // the operation's start and end

    // 450 records make batches of 200, 200 and 50. Flush runs the push alone, so the missing tasks
    // behind these rows do no harm although this fixture captures.
    for (int i = 0; i < 450; ++i) f.Queue(fmt::format("r-{:03}", i));
    f.statuses = 0;
    ASSERT_TRUE(f.engine.Flush(bg)) << f.engine.Status().LastError;
    std::vector<std::size_t> sizes;
    for (const auto& body : f.Bodies("POST", kPush)) sizes.push_back(body["ops"].size());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{200, 200, 50}));
    // The success is reported once for the whole flush and not once for each of the three batches.
    EXPECT_EQ(f.statuses, 3);  // start, one success, end
    EXPECT_NE(f.store.GetState(kStateLastSuccess), "");
    EXPECT_EQ(f.store.PendingCount(), 0);
    EXPECT_EQ(f.store.Item("r-449")->ServerRev, 1);

    // Three rows of one record: one operation, the newest; all three settled.
    for (int i = 0; i < 3; ++i) f.Queue("multi");
    // Read before the flush, which removes the rows. They come oldest first, so rows[2] is the
    // newest.
    auto rows = *f.store.ReadPending(10);
    ASSERT_TRUE(f.engine.Flush(bg));
    const Json last = f.Bodies("POST", kPush).back();
    ASSERT_EQ(last["ops"].size(), 1u);
    // The third capture has revision 3, while base_rev is 0 because the service never held this
    // record. Revisions 1 and 2 are never sent.
    EXPECT_EQ(last["ops"][0]["rev"], 3);
    EXPECT_EQ(last["ops"][0]["base_rev"], 0);
    EXPECT_EQ(last["ops"][0]["operation_id"], rows[2].OperationID);
    EXPECT_EQ(last["device_id"], "device-t-a");
    EXPECT_EQ(f.store.PendingCount(), 0);
    EXPECT_EQ(f.fake.Records(testing::kAccount)["multi"].rev, 3);
}

// A push carries at most 500 references. 300 and 250 make 550, so the second record is left for
// another request.
TEST(SyncPush, AtMostFiveHundredImageConfirmationsAPush) {
    Fixture f(false);
    // A ready-made answer that acknowledges one record at revision 1; the references queued here
    // name an object that nothing has uploaded.
    auto applied = [](const std::string& uuid) {
        return SyncFault{.body = R"({"data":{"applied":[{"uuid":")" + uuid + R"(","rev":1,"outcome":"applied"}]}})",
                         .times = 1};
    };
    // 300 and 250 references: the first goes, the second waits for the next push.
    f.Queue("r300", 300);
    f.Queue("r250", 250);
    f.fake.Fault("POST", kPush, applied("r300"));
    f.fake.Fault("POST", kPush, applied("r250"));
    // One Flush sends both requests: it goes on until the outbox is empty.
    ASSERT_TRUE(f.engine.Flush(bg)) << f.engine.Status().LastError;
    auto bodies = f.Bodies("POST", kPush);
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[0]["ops"].size(), 1u);
    // All 300 references name the same hash and are still listed one by one: what counts is
    // references, not distinct objects.
    EXPECT_EQ(bodies[0]["attachments"].size(), 300u);
    EXPECT_EQ(bodies[0]["attachments"][0], Json::parse(R"({"sha256":")" + std::string(64, 'a') +
                                                       R"(","size":40,"mime":"image/png","item_uuid":"r300"})"));
    EXPECT_EQ(bodies[1]["ops"][0]["uuid"], "r250");
    EXPECT_EQ(bodies[1]["attachments"].size(), 250u);

    // 501 references can never go; a newer capture of the record with fewer can.
    f.Queue("r501", 501);
    // Sync is used because the first failure starts a backoff, which would hold a second Flush
    // back and hide its result.
    for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(f.engine.Sync(bg));
        EXPECT_EQ(f.engine.Status().LastError, "task has too many sync attachments");
    }
    // Still the two requests from above: the record is refused before anything is sent.
    EXPECT_EQ(f.Count("POST", kPush), 2u);
    // Becomes revision 2 of the record. Only the newest row of a record goes out, so the one with
    // 501 references no longer counts.
    f.Queue("r501", 0);
    f.clock.Advance(std::chrono::minutes(10));  // past the backoff
    f.fake.Fault("POST", kPush,
                 {.body = R"({"data":{"applied":[{"uuid":"r501","rev":2,"outcome":"applied"}]}})", .times = 1});
    ASSERT_TRUE(f.engine.Flush(bg)) << f.engine.Status().LastError;
    EXPECT_EQ(f.store.PendingCount(), 0);
}

// Follows four pushes: one refused as stale, one denied, one whose answer is lost, and its
// repetition.
TEST(SyncPush, AnswersSettleTheOutbox) {
    Fixture f(false);
    // Another device wrote the record first: the local version becomes a conflict.
    f.Seed(Fixture::Row("s-1", "theirs"), 1);
    f.Queue("s-1");
    ASSERT_TRUE(f.engine.Flush(bg));
    EXPECT_EQ(f.store.ConflictCount(), 1);
    // The refused record keeps server revision 0 and is marked as in conflict; the flush does not
    // fetch the other version.
    EXPECT_EQ(f.store.Item("s-1")->ServerRev, 0);
    EXPECT_TRUE(f.store.Item("s-1")->Conflict);
    EXPECT_EQ(f.dev.Column("SELECT op || ' ' || item_uuid FROM sync_conflicts"), "upsert s-1");

    // An answer that settles nothing fails the push and keeps the rows.
    f.Queue("o-1");
    f.fake.Fault("POST", kPush,
                 {.body = R"({"data":{"rejected":[{"uuid":"o-1","rev":1,"outcome":"denied","reason":"NO"}]}})", .times = 1});
    // A record listed as denied is neither applied nor stale, so its row must stay in the outbox
    // to be tried again.
    EXPECT_EQ(Err(f.engine.Flush(bg)), "sync push did not acknowledge every operation");
    EXPECT_EQ(f.store.PendingCount(), 1);

    // The service applied a push whose answer was cut off: it goes again with the same
    // operation ids, and the service answers it as the first time.
    f.fake.Fault("POST", kPush, {.abort = true, .times = 1});
    // A backoff is running after the denied push, and Sync goes ahead regardless. The push fails,
    // so its pull does not run.
    EXPECT_FALSE(f.engine.Sync(bg));
    // The fault cut off the answer only: the service has the record, while the device still counts
    // it as pending.
    EXPECT_EQ(f.fake.Records(testing::kAccount)["o-1"].rev, 1);
    EXPECT_EQ(f.store.PendingCount(), 1);
    ASSERT_TRUE(f.engine.Sync(bg)) << f.engine.Status().LastError;
    auto bodies = f.Bodies("POST", kPush);
    // bodies[0] is the push of s-1; the other three all carry o-1.
    ASSERT_EQ(bodies.size(), 4u);
    // Works on its own copy of the body. What remains after the erase, such as operation id and
    // revisions, must be equal in all three, as the service recognises a repetition by it.
    auto sent = [](Json body) {
        for (auto& op : body["ops"]) op.erase("content");  // sealed afresh each time
        return body["ops"].dump();
    };
    EXPECT_EQ(sent(bodies[3]), sent(bodies[2]));
    EXPECT_EQ(sent(bodies[3]), sent(bodies[1]));
    EXPECT_EQ(f.store.PendingCount(), 0);
    EXPECT_EQ(f.store.Item("o-1")->ServerRev, 1);
}

// A push whose fate is unknown is followed by an edit and a restart. The engine must first find
// out what became of revision 1 before the edit can name its base.
TEST(SyncPush, AnEditAfterAnInterruptedPushBuildsOnWhatThatPushSettled) {
    struct Case {
        std::string name;
        SyncFault first;     // what becomes of the first push
        int64_t other = 0;   // the revision another device writes meanwhile (0: none)
        std::string kept;    // the task's text in the end, here and on the service
        std::string refused; // the text of the conflict row ("": none)
        int64_t rev;         // the service's revision in the end
    };
    // In the first case the service holds revision 1, so the edit becomes 2 on base 1. In the
    // second another device has already written 2, and the edit on base 1 is refused. In the third
    // revision 1 is the other device's, so the local version, built on 0, is refused.
    const std::vector<Case> cases = {
        {"applied, its answer lost", {.abort = true, .times = 1}, 0, "K1-edited", "", 2},
        {"applied, then written elsewhere", {.abort = true, .times = 1}, 2, "from elsewhere", "K1-edited", 2},
        {"never arrived, written elsewhere", {.status = 503, .body = "{}", .times = 1}, 1, "from elsewhere", "K1-edited", 1},
    };
    for (const auto& c : cases) {
        Fixture f;
        // A real task and not a queued row, since capture has to list it and notice the edit.
        auto t = f.dev.Add(R"({"content":"K1"})");
        ASSERT_TRUE(f.engine.CaptureLocal(bg));
        f.fake.Fault("POST", kPush, c.first);
        EXPECT_FALSE(f.engine.Flush(bg)) << c.name;
        // The user edits on while the answer is awaited; then the program ends, and starts again.
        ASSERT_TRUE(f.dev.c.tasks.UpdateTodo(std::to_string(t.ID), "K1-edited"));
        if (c.other) f.Seed(Fixture::Row(t.UUID, "from elsewhere"), c.other);
        f.dev.Restart();
        // f.engine still names the engine from before the restart.
        Engine& engine = *f.dev.engine;
        ASSERT_TRUE(engine.Sync(bg)) << c.name << ": " << engine.Status().LastError;

        EXPECT_EQ(f.Content(t.UUID), c.kept) << c.name;
        auto record = f.fake.Records(testing::kAccount)[t.UUID];
        EXPECT_EQ(record.rev, c.rev) << c.name;
        // Opens what the service holds, so both sides are compared by their plain text.
        EXPECT_EQ(RemoteRow::Parse(*DecryptRow(f.key, record.content))->Content, c.kept) << c.name;
        const std::string conflict = f.dev.Column("SELECT plain_json FROM sync_conflicts");
        // Parsing is skipped when there is no conflict row, as the column is then empty.
        EXPECT_EQ(conflict.empty() ? "" : RemoteRow::Parse(conflict)->Content, c.refused) << c.name;
        EXPECT_EQ(engine.Status().ConflictCount, c.refused.empty() ? 0 : 1) << c.name;
        EXPECT_EQ(f.dev.store->PendingCount(), 0) << c.name;
        // The rest concerns the first case, the one where the edit was accepted.
        if (!c.refused.empty()) continue;
        // The edit went out as the record's next revision, on the base the first push settled,
        // and that settled it: the next turn sends nothing.
        const Json last = f.Bodies("POST", kPush).back()["ops"][0];
        EXPECT_EQ(last["rev"], 2);
        EXPECT_EQ(last["base_rev"], 1);
        EXPECT_TRUE(f.fake.Refused(testing::kAccount).empty());
        const std::size_t pushes = f.Count("POST", kPush);
        ASSERT_TRUE(engine.Sync(bg)) << c.name;
        // Sync captures again, so an unchanged count also shows that the accepted edit is not
        // taken for a new change.
        EXPECT_EQ(f.Count("POST", kPush), pushes) << c.name;
        EXPECT_EQ(f.Content(t.UUID), c.kept) << c.name;
    }
}

// The service may ask for any wait, but the engine holds itself for at most 300 seconds.
TEST(SyncPush, ARateLimitHoldsTheEngineNoLongerThanItsLongestBackoff) {
    struct Case {
        std::string retry_after;
        int64_t secs;
    };
    // 300 and 301 lie on either side of the limit. 4294967295 is the largest 32-bit number, the
    // twenty nines exceed even 64 bits, and the dates are the other form Retry-After may take.
    // None may wrap round to a short wait or be ignored.
    const std::vector<Case> cases = {
        {"120", 120},
        {"300", 300},
        {"301", 300},
        {"4294967295", 300},
        {"99999999999999999999", 300},
        {"Fri, 31 Dec 9999 23:59:59 GMT", 300},
        {"Fri, 31 Dec 2100 23:59:59 GMT", 300},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.Queue("q-1");
        f.fake.Fault("POST", kPush, {.status = 429, .retry_after = c.retry_after, .times = 1});
        EXPECT_FALSE(f.engine.Flush(bg)) << c.retry_after;
        const Json status = f.engine.Status().ToJson();
        // backoffSecs is left out when nothing is being waited for; the default of -1 makes that
        // case fail visibly.
        EXPECT_EQ(status.value("backoffSecs", int64_t{-1}), c.secs) << c.retry_after << " " << status.dump();
        // Once that time has passed the push goes out.
        f.clock.Advance(std::chrono::seconds(c.secs));
        ASSERT_TRUE(f.engine.Flush(bg)) << c.retry_after << ": " << f.engine.Status().LastError;
        EXPECT_EQ(f.Count("POST", kPush), 2u) << c.retry_after;
        EXPECT_EQ(f.store.PendingCount(), 0) << c.retry_after;
    }
}

// ---- pull ----

TEST(SyncPull, PagesMoveTheCursorOnlyForward) {
    Fixture f;
    for (int i = 0; i < 501; ++i) f.Seed(Fixture::Row(fmt::format("p-{:03}", i)), 1);
    // Goes through all pages in one call.
    ASSERT_TRUE(f.engine.Pull(bg)) << f.engine.Status().LastError;
    EXPECT_EQ(f.Count("GET", kPullPath), 2u);
    EXPECT_EQ(f.Cursor(), "501");
    EXPECT_EQ(f.dev.Column("SELECT count(*) FROM todos"), "501");
    EXPECT_NE(f.store.GetState(kStateLastSuccess), "");

    // The same cursor with nothing more is the normal end of the feed. With has_more it would ask
    // for the same page for ever, and a smaller or negative one would go back over rows already
    // applied.
    struct Case {
        int64_t next;
        bool more;
        std::string want;
    };
    for (const auto& c : std::vector<Case>{{501, false, ""},
                                           {501, true, "sync cursor did not advance"},
                                           {500, false, "sync cursor did not advance"},
                                           {-1, true, "sync cursor did not advance"}}) {
        f.fake.Fault("GET", kPullPath,
                     {.body = fmt::format(R"({{"data":{{"changes":[],"next_cursor":{},"has_more":{}}}}})", c.next, c.more),
                      .times = 1});
        // Sync again, since each refused page starts a backoff that would hold a plain Pull.
        EXPECT_EQ(Err(f.engine.Sync(bg)), c.want) << c.next << " " << c.more;
        EXPECT_EQ(f.Cursor(), "501");
    }
}

// The rows before the bad one are applied, but the cursor stays in front of the page. The record
// is thus offered again on each pull and not lost.
TEST(SyncPull, ARowThatCannotBeAppliedHoldsTheFeedAndIsNamed) {
    // One byte more than the 64 an identity may have.
    const std::string big(65, 'h');
    // The message quotes an overlong identity and cuts it to its first 64 bytes.
    const std::string shown = "\"" + std::string(64, 'h') + "\"";
    const DEK other = *NewDEK();
    struct Case {
        std::string name;
        std::string uuid;
        std::function<void(Fixture&, const std::string& uuid)> seed;
        std::string want;
    };
    // Sealed with the right key, so these rows open and fail on what they contain.
    auto plain = [](std::string text) {
        return [text](Fixture& f, const std::string& uuid) { f.SeedText(uuid, 1, text); };
    };
    // Uploads a real picture to have an object on the service, then seeds a row that names it as
    // `filename`. The fault changes what the download of that object gives.
    auto with_picture = [](std::string filename, SyncFault fault) {
        return [filename, fault](Fixture& f, const std::string& uuid) {
            auto up = f.engine.UploadAttachment(bg, "x", "src.png", testing::Png(), "image/png");
            ASSERT_TRUE(up && *up);
            const std::string id = f.store.AttachmentByFilename("src.png")->SHA256;
            // A fault without body and redirect stands for "no fault", as for a.svg, where the
            // name is refused. The others meet both attempts below.
            if (!fault.body.empty() || !fault.redirect.empty()) f.fake.Fault("GET", "/objects/" + id, fault);
            RemoteRow r = Fixture::Row(uuid);
            r.Images = {filename};
            r.Attachments = {{filename, id, 92, "image/png"}};
            f.Seed(r, 1);
        };
    };
    std::vector<Case> cases = {
        {"not base64", "h-1", [](Fixture& f, const std::string& uuid) { f.fake.Seed(testing::kAccount, uuid, 1, "%%%"); },
         "sync record h-1: sync row could not be decrypted: envelope malformed: row cipher is not base64"},
        {"another key", "h-1", [&](Fixture& f, const std::string& uuid) { f.SeedText(uuid, 1, "{}", &other); },
         "sync record h-1: sync row could not be decrypted: message authentication failed"},
        {"not JSON", "h-1", plain("not json"), "sync record h-1: invalid decrypted task"},
        {"wrong types", "h-1", plain(R"({"UUID":"h-1","Content":5})"), "sync record h-1: invalid decrypted task"},
        {"another identity", "h-1", plain(R"({"UUID":"h-2","Content":"c"})"),
         "sync record h-1: encrypted task identity mismatch"},
        {"unknown kind", "h-1", plain(R"({"UUID":"h-1","Content":"c","kind":"note"})"),
         "sync record h-1: unsupported sync record"},
        {"negative version", "h-1", plain(R"({"UUID":"h-1","Content":"c","materialsVersion":-1})"),
         "sync record h-1: invalid materials version"},
        {"blank content", "h-1", plain(R"({"UUID":"h-1","Content":"  "})"), "sync record h-1: content must not be empty"},
        {"long uuid", big, plain(R"({"UUID":")" + big + R"(","Content":"c"})"),
         "sync record " + shown + ": todo identity must contain 1 to 64 bytes"},
        {"a page under a picture's name", "h-1", with_picture("a.svg", {}), "sync record h-1: invalid attachment metadata"},
        {"corrupt object", "h-1", with_picture("a.png", {.body = "corrupt"}),
         "sync record h-1: attachment integrity check failed"},
        {"oversized object", "h-1", with_picture("a.png", {.body = std::string(kMaxObjectBytes + 1, 'o')}),
         "sync record h-1: attachment exceeds allowed size"},
        {"its object redirected", "h-1", with_picture("a.png", {.redirect = "http://127.0.0.1:1/x"}),
         "sync record h-1: network error"},
        {"parent cycle", "h-2",
         [](Fixture& f, const std::string&) {
             // h-1 comes first and names a parent not yet there; h-2 closes the loop and is the
             // one reported.
             RemoteRow a = Fixture::Row("h-1"), b = Fixture::Row("h-2");
             a.ParentUUID = "h-2";
             b.ParentUUID = "h-1";
             f.Seed(a, 1);
             f.Seed(b, 1);
         },
         "sync record h-2: remote parent relation forms a cycle"},
    };
    for (const auto& c : cases) {
        Fixture f;
        auto mine = f.dev.Add(R"({"content":"mine"})");
        // Settles the device's own task first, so that the cursor and revision read next are those
        // of a device at rest.
        ASSERT_TRUE(f.engine.Sync(bg));
        const std::string cursor = f.Cursor();
        // The time of the last change shows at the end that the device's own task was not written
        // to.
        const std::string revision = f.dev.Column("SELECT updated_at FROM todos WHERE id = ?", {static_cast<int64_t>(mine.ID)});
        // Seeded before the bad row and therefore earlier in the feed.
        f.Seed(Fixture::Row("ok-1", "applied first"), 1);
        c.seed(f, c.uuid);
        // Counted after seeding, because the picture cases upload through the engine and may leave
        // a file of their own.
        const auto folder = std::distance(fs::directory_iterator(f.folder), fs::directory_iterator());
        // The feed stays held, every time, and the status says which record and why; what came
        // before the record is written once and then skipped.
        std::vector<std::string> first;
        for (int attempt = 0; attempt < 2; ++attempt) {
            EXPECT_EQ(Err(f.engine.Sync(bg)), c.want) << c.name;
            EXPECT_EQ(f.engine.Status().LastError, c.want) << c.name;
            first.push_back(f.dev.Column("SELECT updated_at FROM todos WHERE uuid = 'ok-1'"));
        }
        // An equal time shows that the second attempt recognised the row as applied and did not
        // write it again.
        EXPECT_EQ(first[0], first[1]) << c.name;
        EXPECT_EQ(f.Cursor(), cursor) << c.name;
        EXPECT_EQ(f.Content("ok-1"), "applied first") << c.name;
        EXPECT_EQ(f.dev.Column("SELECT count(*) FROM todos WHERE uuid = ?", {c.uuid}), "0") << c.name;
        EXPECT_EQ(f.dev.Column("SELECT updated_at FROM todos WHERE id = ?", {static_cast<int64_t>(mine.ID)}), revision);
        // A download that failed its checks must leave no file in the folder.
        EXPECT_EQ(std::distance(fs::directory_iterator(f.folder), fs::directory_iterator()), folder) << c.name;
    }
}

// A pull may overwrite a task only when the device has no newer version of its own, captured or
// not.
TEST(SyncPull, TheGuardOwnChangesLocalOnlyRecordsAndTombstones) {
    Fixture f;
    auto t = f.dev.Add(R"({"content":"mine"})");
    ASSERT_TRUE(f.engine.Sync(bg));
    // Its own change coming back writes nothing.
    std::string before = f.dev.Column("SELECT group_concat(updated_at) FROM todos");
    // Server revision and snapshot included, so the pull must leave the bookkeeping unchanged as
    // well.
    SyncItem item = *f.store.Item(t.UUID);
    ASSERT_TRUE(f.engine.Pull(bg));
    EXPECT_EQ(f.dev.Column("SELECT group_concat(updated_at) FROM todos"), before);
    EXPECT_EQ(*f.store.Item(t.UUID), item);

    // An edit not yet captured, or captured and not yet pushed, is not overwritten.
    ASSERT_TRUE(f.dev.c.tasks.UpdateTodo(std::to_string(t.ID), "my edit"));
    f.Seed(Fixture::Row(t.UUID, "their edit"), 2);
    EXPECT_EQ(Err(f.engine.Pull(bg)), "local task changed during upload; retry sync");
    // Moves the edit into the outbox, so the same foreign row now meets the second check, with
    // another message.
    ASSERT_TRUE(f.engine.CaptureLocal(bg));
    f.clock.Advance(std::chrono::minutes(10));  // past the backoff
    EXPECT_EQ(Err(f.engine.Pull(bg)), "local task has pending edits; retry sync");
    EXPECT_EQ(f.Content(t.UUID), "my edit");
    // Captured and pushed, refused as stale: kept as a conflict, and the other edit applied.
    ASSERT_TRUE(f.engine.Sync(bg)) << f.engine.Status().LastError;
    EXPECT_EQ(f.Content(t.UUID), "their edit");
    EXPECT_EQ(f.store.ConflictCount(), 1);
    // The refused push had marked the record as in conflict; applying the other version clears the
    // mark.
    EXPECT_FALSE(f.store.Item(t.UUID)->Conflict);

    // A local-only record stays as it is; its next capture takes it out of the cloud.
    f.dev.d.Exec("UPDATE todos SET is_only_local = true WHERE id = ?", {static_cast<int64_t>(t.ID)});
    // Revision 5 is what the local-only task must not take over as content.
    f.Seed(Fixture::Row(t.UUID, "theirs again"), 5);
    ASSERT_TRUE(f.engine.Pull(bg));
    EXPECT_EQ(f.Content(t.UUID), "their edit");
    EXPECT_EQ(*f.store.Item(t.UUID), (SyncItem{t.UUID, 5, 5, "", false}));
    // The pull noted revision 5 without applying it. That is what lets the deletion go out as 6 on
    // base 5, where an older base would be refused as stale.
    ASSERT_TRUE(f.engine.CaptureLocal(bg));
    auto rows = *f.store.ReadPending(10);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Op + " " + std::to_string(rows[0].Rev) + "/" + std::to_string(rows[0].BaseRev), "delete 6/5");

    // Tombstones: a listed record is deleted, an unknown one only remembered as deleted.
    auto other = f.dev.Add(R"({"content":"other"})");
    ASSERT_TRUE(f.engine.Sync(bg)) << f.engine.Status().LastError;
    // The revision 9 is far ahead of the device's own, so nothing local can be newer.
    f.fake.Seed(testing::kAccount, other.UUID, 9, "");
    f.fake.Seed(testing::kAccount, "ghost", 3, "");
    ASSERT_TRUE(f.engine.Pull(bg)) << f.engine.Status().LastError;
    // The row stays in the table and is only marked as deleted.
    EXPECT_EQ(f.dev.Column("SELECT deleted_at IS NOT NULL FROM todos WHERE id = ?", {static_cast<int64_t>(other.ID)}), "1");
    // Rebuilds the snapshot that a deleted task of this identity has. As the stored one equals it,
    // the next capture finds no change and queues nothing, which the last check confirms.
    LocalTodo ghost;
    ghost.UUID = "ghost";
    ghost.Deleted = true;
    EXPECT_EQ(*f.store.Item("ghost"), (SyncItem{"ghost", 3, 3, taskSnapshot({}, ghost), false}));
    ASSERT_TRUE(f.engine.Sync(bg));
    EXPECT_EQ(f.store.PendingCount(), 0);
}

// The cancel falls into the download that the second of three rows needs. The objects of a page
// are fetched before its rows are written, so not even the first row may be there.
TEST(SyncPull, ACancelledPullWritesNothingAfterTheCancel) {
    Fixture f;
    auto up = f.engine.UploadAttachment(bg, "x", "src.png", testing::Png(), "image/png");
    ASSERT_TRUE(up && *up);
    const std::string id = f.store.AttachmentByFilename("src.png")->SHA256;
    f.Seed(Fixture::Row("c-1", "first"), 1);
    RemoteRow second = Fixture::Row("c-2", "second");
    second.Images = {"a.png"};
    second.Attachments = {{"a.png", id, 92, "image/png"}};
    f.Seed(second, 1);
    f.Seed(Fixture::Row("c-3", "third"), 1);
    f.fake.Fault("GET", "/objects/" + id, {.delay = std::chrono::milliseconds(800), .times = 1});
    Context ctx = Context::WithCancel(bg);
    // The upload above made requests too, so the thread counts from here.
    const std::size_t base = f.svc.Count();
    std::thread cancel([&] {
        // The protocol, the page, the download address, the object.
        f.svc.WaitForRequests(base + 4);
        // Leaves the pull time to be waiting for the object, which is held back for 800 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ctx.cancel();
    });
    EXPECT_FALSE(f.engine.Pull(ctx));
    // The thread uses f and ctx by reference and must be finished before the checks and before
    // either is destroyed.
    cancel.join();
    EXPECT_EQ(f.dev.Column("SELECT count(*) FROM todos WHERE uuid IN ('c-1', 'c-2', 'c-3')"), "0");
    EXPECT_EQ(f.dev.Column("SELECT count(*) FROM sync_items WHERE uuid IN ('c-1', 'c-2', 'c-3')"), "0");
    EXPECT_EQ(f.Cursor(), "");
    // Cached objects are named after the start of the scope's hash and the object's own hash; a
    // download that was broken off must not appear under that name.
    EXPECT_FALSE(f.dev.cache->Exists("sync_" + Sha256Hex(testing::kScope).substr(0, 12) + "_" + id + ".png"));
    // The next pull takes the page again.
    f.clock.Advance(std::chrono::minutes(10));
    ASSERT_TRUE(f.engine.Pull(bg)) << f.engine.Status().LastError;
    EXPECT_EQ(f.dev.Column("SELECT group_concat(content) FROM todos WHERE uuid IN ('c-1', 'c-2', 'c-3')"),
              "first,second,third");
    EXPECT_NE(f.Cursor(), "");
}

// Before its first push or pull the engine agrees on project records with the service and stores
// the result together with the generation, so it asks again only when the generation changes.
TEST(SyncPull, TheProjectProtocolOncePerGeneration) {
    Fixture f(false);
    const std::string protocol = FakeSync::kBase + "/protocol";
    f.Queue("r-1");
    f.fake.SetProtocol(3, 4);
    // The agreement is checked before the push, so a refusal leaves the row in the outbox and no
    // push is sent.
    EXPECT_EQ(Err(f.engine.Flush(bg)), "sync server does not support project records");
    f.engine.Sync(bg).error();
    EXPECT_EQ(f.engine.Status().LastError, "sync server does not support project records");
    EXPECT_EQ(f.store.PendingCount(), 1);
    EXPECT_EQ(f.Count("POST", kPush), 0u);
    f.fake.SetProtocol(4, 5);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(f.engine.Sync(bg)) << f.engine.Status().LastError;
    EXPECT_EQ(f.Count("POST", protocol), 3u);  // two refusals, then one for generation g1
    // The stored text names the generation the agreement was made for.
    EXPECT_EQ(f.store.GetState(kStateProjectProtocol), "4:g1");

    // Without a stored generation it is recovered from the account's key, when that is this key.
    ASSERT_TRUE(f.engine.Reset(bg));
    // The reset paused sync, so it is turned on again by hand.
    ASSERT_TRUE(f.store.SetEnabled(true));
    ASSERT_TRUE(f.store.SetState(kStateGeneration, ""));
    EXPECT_EQ(Err(f.engine.Sync(bg)), "SYNC_RECOVERY_FAILED: NOT_FOUND: no account key");
    // A different key on the account means that its generation says nothing about rows sealed with
    // this device's key, so it is not taken over.
    f.fake.SetAccountKey(testing::kAccount, NewDEK()->Text());
    EXPECT_EQ(Err(f.engine.Sync(bg)), "SYNC_KEY_MISMATCH");
    f.fake.SetAccountKey(testing::kAccount, f.key.Text());
    ASSERT_TRUE(f.engine.Sync(bg)) << f.engine.Status().LastError;
    // The reset had moved the service on from g1, and the recovered generation reaches both the
    // store and the client.
    EXPECT_EQ(f.store.GetState(kStateGeneration), "g2");
    EXPECT_EQ(f.dev.api->Generation(), "g2");
    EXPECT_EQ(f.store.GetState(kStateProjectProtocol), "4:g2");
    // One more than before, for g2: the two failed recoveries stopped before they asked for the
    // protocol.
    EXPECT_EQ(f.Count("POST", protocol), 4u);
    // A cursor cannot be tied to a generation after the fact.
    ASSERT_TRUE(f.store.SetState(kStateGeneration, ""));
    // A cursor is a position in the feed of one generation. Without knowing which, going on from 4
    // could skip rows, so even the matching key does not help here.
    ASSERT_TRUE(f.store.SetStateInt(kStateCursor, 4));
    EXPECT_EQ(Err(f.engine.Sync(bg)), "SYNC_RECOVERY_FAILED: cannot bind a cursor without its generation");
}

}  // namespace
}  // namespace kyv::todo::pro::sync

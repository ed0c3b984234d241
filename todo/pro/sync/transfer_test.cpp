// Images up and down: uploads, presigned transfers, fetches into the folder, and the folder itself.
#include <gtest/gtest.h>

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
const std::string kPresign = FakeSync::kBase + "/attachments/presign";

struct Fixture {
    // The order of the members matters: the fake registers with the service, the device takes all
    // four above it, and `engine` refers into the device. `engine` is bound once, so after a
    // dev.Restart() it would not name the new engine.
    FakeService svc;
    FakeSync fake{svc};
    FakeClock clock{Time::Unix(1700000000)};
    DEK key = *NewDEK();
    // An image folder of its own under a random name, so that Folder() lists only what this test's
    // device put there.
    testing::Device dev{svc, fake, key, clock, "t-a", (testing::TestHome() / ("folder-" + RandomHex(8))).string()};
    Engine& engine = *dev.engine;

    // Uploads `image` and answers its object id.
    std::string Upload(std::string_view name, std::string_view image) {
        auto up = engine.UploadAttachment(bg, "task-1", name, image, "image/png");
        // Two answers are told apart: an error in the Result, and a Result holding false, which
        // means the quota refused the upload.
        EXPECT_TRUE(up && *up) << (up ? "quota" : up.error().message);
        return dev.store->AttachmentByFilename(name).value_or(SyncAttachment{}).SHA256;
    }
    std::vector<Recorded> Since(std::size_t n) {
        auto all = svc.Requests();
        // The clamp keeps a count beyond the end from forming an iterator past it; such a count
        // gives an empty list.
        return std::vector<Recorded>(all.begin() + static_cast<std::ptrdiff_t>(std::min(n, all.size())), all.end());
    }
    // Files of the folder, temporaries included.
    std::vector<std::string> Folder() {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dev.cache->dir())) out.push_back(e.path().filename().string());
        // Directory iteration has no fixed order, and the tests compare whole listings.
        std::sort(out.begin(), out.end());
        return out;
    }
};

// Success gives "", so comparing with an expected text also fails when the call unexpectedly
// succeeds. The value is not looked at: an upload refused by the quota gives "" too.
template <class R>
std::string Err(const R& r) {
    return r ? "" : r.error().message;
}

// An upload is two requests, the presign and then the PUT to the address it answered. The PUT must
// not carry the account's token or the service's own headers, since the signed address is what
// grants access to the object.
TEST(SyncTransfer, UploadsCarryThePresignedHeadersOnly) {
    Fixture f;
    // The largest image that fits an object, and one byte more.
    const std::string largest = testing::Png(kMaxImageBytes);
    std::size_t before = f.svc.Count();
    const std::string id = f.Upload("big.png", largest);
    auto row = f.dev.store->AttachmentByFilename("big.png");
    ASSERT_TRUE(row);
    // The largest image is recorded with exactly 10 × 1024 × 1024 bytes.
    EXPECT_EQ(row->Size, 10485760);
    EXPECT_EQ(row->Mime, "image/png");
    EXPECT_EQ(row->ItemUUID, "task-1");
    EXPECT_TRUE(f.fake.Objects(testing::kAccount).contains(id));
    auto sent = f.Since(before);
    ASSERT_EQ(sent.size(), 2u);
    const Recorded& put = sent[1];
    EXPECT_EQ(put.method, "PUT");
    EXPECT_EQ(put.Header("Content-Type"), "image/png");
    for (const auto& [name, value] : put.headers) {
        // Header names ignore case, so they are lowered before the comparison; otherwise
        // "authorization" in another spelling would slip past.
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        EXPECT_TRUE(lower != "authorization" && !lower.starts_with("x-kyv")) << name;
    }
    // Size and name share one error text. This call has a good name and one byte too many, the
    // next a single byte under a name starting with a dot.
    EXPECT_EQ(Err(f.engine.UploadAttachment(bg, "t", "big.png", largest + "p", "image/png")),
              "attachment exceeds allowed size or filename");
    EXPECT_EQ(Err(f.engine.UploadAttachment(bg, "t", ".hidden.png", "x", "image/png")),
              "attachment exceeds allowed size or filename");

    // Quota: nothing uploaded, no error, no row.
    f.fake.SetQuota(testing::kAccount, 100, 10, 10485760);
    auto refused = f.engine.UploadAttachment(bg, "t", "small.png", testing::Png(), "image/png");
    ASSERT_TRUE(refused);
    EXPECT_FALSE(*refused);
    EXPECT_FALSE(f.dev.store->AttachmentByFilename("small.png"));
    // An empty key locks the engine. The quota is still used up here, so the answer shows that the
    // lock is noticed first.
    f.engine.SetDEK(DEK());
    EXPECT_EQ(Err(f.engine.UploadAttachment(bg, "t", "small.png", testing::Png(), "image/png")), "sync is locked");
}

// Each case replaces one presign answer, and the upload must then end in its error without leaving
// a row. The header cases must stop before the PUT; the status 500 case does reach the object
// address.
TEST(SyncTransfer, HostilePresignAnswersSendNothing) {
    Fixture f;
    struct Case {
        std::string headers;  // the presign answer's "headers"
        std::string put_url;  // "" keeps the fake's address
        std::string want;
    };
    const std::string object_url = f.svc.url() + "/objects/";
    // The header cases cover credentials, the host, the length, the service's own prefix, and
    // names or values that are not valid in a header. A CR LF inside a value, for one, would begin
    // a second header line.
    std::vector<Case> cases = {
        {R"({"Authorization":"Bearer stolen"})", "", "invalid presigned upload headers"},
        {R"({"host":"elsewhere.example"})", "", "invalid presigned upload headers"},
        {R"({"Content-Length":"1"})", "", "invalid presigned upload headers"},
        {R"({"x-kyv-sync-generation":"g9"})", "", "invalid presigned upload headers"},
        {R"({"Content-Type":"image/png\r\nX-Evil: 1"})", "", "invalid presigned upload headers"},
        {R"({"X-Meta":"a\u0000b"})", "", "invalid presigned upload headers"},
        {R"({"Bad Name":"x"})", "", "invalid presigned upload headers"},
        {R"({})", "file:///etc/passwd", "network error"},
        {R"({})", "ftp://127.0.0.1/x", "network error"},
        {R"({})", object_url + "moved?sig=secret", "sync record t: network error"},
        {R"({})", object_url + "fails?sig=secret", "object upload failed: status 500"},
    };
    f.fake.Fault("PUT", "/objects/moved", {.redirect = f.svc.url() + "/elsewhere"});
    f.fake.Fault("PUT", "/objects/fails", {.status = 500, .body = "{}"});
    for (const auto& c : cases) {
        std::string url = c.put_url.empty() ? object_url + "x?sig=1" : c.put_url;
        f.fake.Fault("POST", kPresign,
                     {.body = R"({"data":{"object_key":"k","put_url":)" + json::Write(Json(url)) + R"(,"headers":)" +
                              c.headers + "}}",
                      .times = 1});
        std::size_t before = f.svc.Count();
        auto up = f.engine.UploadAttachment(bg, "t", "a.png", testing::Png(), "image/png");
        EXPECT_EQ(Err(up), c.want) << c.headers << " " << c.put_url;
        // No error text carries an address or its query.
        if (!up) {
            EXPECT_EQ(up.error().message.find("sig="), std::string::npos);
        }
        auto sent = f.Since(before);
        if (c.want == "invalid presigned upload headers") {
            // The one request is the presign itself, so the headers were refused before anything
            // went to the object address.
            EXPECT_EQ(sent.size(), 1u) << c.headers;
        }
        EXPECT_FALSE(f.dev.store->AttachmentByFilename("a.png"));
    }
    // Names are sent in their canonical form, once.
    std::size_t before = f.svc.Count();
    f.Upload("b.png", testing::Png());
    auto sent = f.Since(before);
    ASSERT_EQ(sent.size(), 2u);
    std::vector<std::string> names;
    // Both spellings are collected, so a Content-Type sent twice would make the list longer than
    // the one expected entry.
    for (const auto& [name, value] : sent[1].headers)
        if (name == "Content-Type" || name == "content-type") names.push_back(name + ": " + value);
    EXPECT_EQ(names, (std::vector<std::string>{"Content-Type: image/png"}));
}

// The refused fetches have to come before the successful one: once r.png is in the folder it is
// answered from there, and the checks on a download would no longer run.
TEST(SyncTransfer, FetchesAreCheckedBeforeAnythingIsCached) {
    Fixture f;
    const std::string png = testing::Png(500);
    const std::string id = f.Upload("src.png", png);
    // The upload accepts text under a picture's name and type. This gives the fetch an object that
    // opens under the right key and is refused for its content alone.
    auto text = f.engine.UploadAttachment(bg, "t", "text.png", "<html>not a picture</html>", "image/png");
    ASSERT_TRUE(text && *text);
    const std::string text_id = f.dev.store->AttachmentByFilename("text.png")->SHA256;
    const std::string bad_url = R"({"data":{"object_key":"k","get_url":"file:///etc/passwd"}})";
    std::string upper = id;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });

    struct Case {
        std::string name, id;
        std::function<void()> arrange;
        std::string want;
    };
    auto object_fault = [&](SyncFault fault) {
        // The fault is copied because the parameter is gone by the time arrange() runs; `f` and
        // `id` are taken by reference and outlive the cases.
        return [&, fault] { f.fake.Fault("GET", "/objects/" + id, fault); };
    };
    // Each fault serves once, so a case is not affected by the one before it. The id in capitals
    // gets as far as the integrity check and fails there, so letter case counts, while an id that
    // is no digest is refused as metadata. The intact PNG is also refused under .gif, .html and
    // .svg names.
    std::vector<Case> cases = {
        {"r.png", upper, [] {}, "attachment integrity check failed"},
        {"r.png", id, object_fault({.body = "garbage", .times = 1}), "attachment integrity check failed"},
        {"r.png", id, object_fault({.redirect = "http://127.0.0.1:1/x", .times = 1}), "network error"},
        {"r.png", id, object_fault({.status = 500, .body = "{}", .times = 1}), "object download failed: status 500"},
        {"r.png", id, object_fault({.body = std::string(kMaxObjectBytes + 1, 'o'), .times = 1}),
         "attachment exceeds allowed size"},
        {"r.png", id,
         [&] { f.fake.Fault("GET", FakeSync::kBase + "/attachments/" + id + "/download-url", {.body = bad_url, .times = 1}); },
         "network error"},
        {"r.png", text_id, [] {}, "invalid attachment metadata"},
        {"r.gif", id, [] {}, "invalid attachment metadata"},
        {"r.html", id, [] {}, "invalid attachment metadata"},
        {"r.svg", id, [] {}, "invalid attachment metadata"},
        {"r.png", "../../keys", [] {}, "invalid attachment metadata"},
        {".r.png", id, [] {}, "unsafe attachment filename"},
        {"a/r.png", id, [] {}, "unsafe attachment filename"},
        {"a\\r.png", id, [] {}, "unsafe attachment filename"},
        {"", id, [] {}, "unsafe attachment filename"},
    };
    // Taken after the uploads, so a difference can only come from a fetch.
    const auto folder = f.Folder();
    for (const auto& c : cases) {
        c.arrange();
        EXPECT_EQ(Err(f.engine.FetchAttachment(bg, c.name, c.id)), c.want) << c.name << " " << c.want;
        EXPECT_EQ(f.Folder(), folder) << c.want;  // nothing cached, no ".sync-" file left
    }
    // Under another key the object does not open.
    testing::Device other(f.svc, f.fake, *NewDEK(), f.clock, "t-b", f.dev.cache->dir());
    // This device shares the account and the folder, and only its key differs. r.png is not in the
    // folder yet, so the object really has to be opened.
    EXPECT_EQ(Err(other.engine->FetchAttachment(bg, "r.png", id)), "message authentication failed");

    // Fetched, checked and cached; the typed bytes come back.
    auto got = f.engine.FetchAttachment(bg, "r.png", id);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->Bytes, png);
    EXPECT_EQ(got->Mime, "image/png");
    EXPECT_TRUE(f.dev.cache->Exists("r.png"));
    // A name in the folder is answered from it, without a request and whatever id is given.
    std::size_t before = f.svc.Count();
    got = f.engine.FetchAttachment(bg, "r.png", std::string(64, '0'));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Bytes, png);
    EXPECT_EQ(f.svc.Count(), before);
    // ... but only as the picture its name says.
    std::ofstream(fs::path(f.dev.cache->dir()) / "page.png") << "<script>alert(1)</script>";
    // The id belongs to a good picture, yet the fetch reports the file in the folder and does not
    // answer with the object instead.
    EXPECT_EQ(Err(f.engine.FetchAttachment(bg, "page.png", id)), "invalid attachment metadata");
}

TEST(SyncTransfer, TheFolderNeverFollowsALink) {
    Fixture f;
    FileAttachmentCache& cache = *f.dev.cache;
    const fs::path outside = testing::TestHome() / ("outside-" + RandomHex(4) + ".png");
    // The target is a small file with a picture's first bytes, so the refusals below can only be
    // due to the link.
    std::ofstream(outside) << testing::Png();
    fs::create_symlink(outside, fs::path(cache.dir()) / "link.png");
    EXPECT_FALSE(cache.Exists("link.png"));
    auto read = ReadRegularFile(cache.Path("link.png"), kMaxImageBytes, kInvalidLocalAttachment);
    EXPECT_EQ(Err(read), "invalid local attachment");
    // A write replaces the link itself, never the file it names.
    ASSERT_TRUE(cache.Write("link.png", "new"));
    // The same name now counts as present, because a regular file has taken the link's place.
    EXPECT_TRUE(cache.Exists("link.png"));
    EXPECT_EQ(*ReadRegularFile(outside.string(), 100, "too large"), testing::Png());
    // The explicit length 3 keeps the NUL inside the name; without it the literal would end there
    // and give "a", a name with nothing wrong.
    for (const std::string& bad : std::vector<std::string>{"", ".x", "a/b", "a\\b", std::string("a\0b", 3)}) {
        EXPECT_EQ(Err(cache.Write(bad, "x")), "unsafe attachment filename") << bad;
        EXPECT_EQ(cache.Path(bad), "") << bad;
    }
    // A missing folder is made, for its owner only.
    FileAttachmentCache fresh((testing::TestHome() / ("new-" + RandomHex(4)) / "attachments").string());
    // Neither the folder nor its parent exists yet, so the write has to make both levels.
    ASSERT_TRUE(fresh.Write("a.png", "bytes"));
    // The mask leaves just the nine permission bits, which must be exactly read, write and search
    // for the owner (0700).
    EXPECT_EQ(fs::status(fresh.dir()).permissions() & fs::perms::all, fs::perms::owner_all);
    // The limit is inclusive: "bytes" has 5 bytes, so a limit of 5 reads it and a limit of 4
    // answers with the text passed in.
    EXPECT_EQ(*ReadRegularFile(fresh.Path("a.png"), 5, "too large"), "bytes");
    EXPECT_EQ(Err(ReadRegularFile(fresh.Path("a.png"), 4, "too large")), "too large");
}

}  // namespace
}  // namespace kyv::todo::pro::sync

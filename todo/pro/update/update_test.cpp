// The catalogue check against a fake update site on 127.0.0.1: stages, error codes, retries and
// the package rules.
#include "todo/pro/update/update.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/raw_server.h"
#include "todo/pro/update/testing/site.h"

namespace kyv::todo::pro::update {
namespace {

using namespace update::testing;
namespace fs = std::filesystem;

// Every test drives a real Service against a local fake site and a cache folder of its own: it
// lists a file or sets a raw catalogue answer, runs a check, then compares the returned State and
// often the number of requests the site saw. GoogleTest builds a new fixture for each test, so
// request counts start afresh.
class Catalogue : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test binaries running in parallel apart, and the counter keeps the
        // tests within one process apart.
        dir_ = fs::temp_directory_path() / fmt::format("upd-cat-{}-{}", ::getpid(), counter_++);
        fs::create_directories(dir_);
        site_.SetFile("kyv-todo-1.5.0.tar.gz", std::string(1000, 'x'));
    }
    // By now the Service objects, being locals of the test bodies, have been destroyed, and their
    // destructor waits for running download tasks. Nothing can still be writing into the folder
    // while it is removed.
    void TearDown() override { fs::remove_all(dir_); }
    Config Cfg() { return SiteConfig(site_.url(), dir_.string()); }

    // Static because each test has a new fixture object; a plain member would restart at 0 and
    // give all tests of a process the same folder name.
    static inline int counter_ = 0;
    fs::path dir_;
    UpdateSite site_;
};

TEST_F(Catalogue, AvailableCurrentAndTheStateRecord) {
    site_.ListFile("1.5.0");
    Service s(Cfg());
    State idle = s.GetState();
    // Comparing the dumped text pins the member names, their order and their JSON types as well as
    // the values. Renaming or reordering a member in State::ToJson fails here.
    EXPECT_EQ(idle.ToJson().dump(),
              R"({"stage":"idle","channel":"stable","currentVersion":"1.4.11","latestVersion":"","environment":"sandbox",)"
              R"("platform":"linux-amd64","installMode":"installer","releaseNotes":[],"downloadSource":"",)"
              R"("retryAttempt":0,"resuming":false,"receivedBytes":0,"totalBytes":0,"errorCode":"","packageFolder":""})");
    State st = s.CheckForUpdates();
    EXPECT_EQ(st.Stage, "available");
    EXPECT_EQ(st.LatestVersion, "1.5.0");
    EXPECT_EQ(st.ReleaseNotes, std::vector<std::string>{"Faster sync"});
    EXPECT_EQ(site_.CatalogueRequests(), 1);

    // Older or equal is never offered.
    for (const char* v : {"1.4.11", "1.4.2"}) {
        // 1.4.2 shows that version parts are compared as numbers: against the running 1.4.11, 2 is
        // below 11, though as text "1.4.2" would sort later and be offered. The same service goes
        // from "available" to "current", so a new check also replaces the earlier result.
        site_.ListFile(v);
        EXPECT_EQ(s.CheckForUpdates().Stage, "current") << v;
    }
}

TEST_F(Catalogue, DisabledBuildsAndMisconfigurationsSendNothing) {
    Config dev = Cfg();
    dev.Version = "dev";
    Service d(dev);
    EXPECT_EQ(d.CheckForUpdates().Stage, "disabled");
    EXPECT_EQ(d.StartDownload().Stage, "disabled");

    Config bad = Cfg();
    // A version needs three parts, so "1.4" can't be compared with anything. The check stops
    // before any request and uses the same code as a bad catalogue answer.
    bad.Version = "1.4";
    Service b(bad);
    State sb = b.CheckForUpdates();
    EXPECT_EQ(sb.Stage, "failed");
    EXPECT_EQ(sb.ErrorCode, "invalid_metadata");

    Config env = Cfg();
    // A configuration error is handed in ready-made and surfaces only at the check, as a code for
    // the state and not as this text.
    env.ConfigError = Error("production endpoint is fixed by the release");
    Service e(env);
    State se = e.CheckForUpdates();
    EXPECT_EQ(se.Stage, "failed");
    EXPECT_EQ(se.ErrorCode, "environment_mismatch");
    // All three services point at the same site, so this single count covers them all.
    EXPECT_EQ(site_.CatalogueRequests(), 0);
}

TEST_F(Catalogue, AnswersAndTheirCodes) {
    // The body is well-formed and its package list is empty, so read in full it would give
    // "unavailable". The padding alone is 1,048,576 bytes and the rest adds 33, so only the size
    // limit can cause the failure.
    std::string big = R"({"data":{"packages":[]},"pad":")" + std::string(1 << 20, 'a') + "\"}";
    // An empty list is a proper answer meaning nothing is offered, while a missing or null list is
    // malformed. The "other app only" entry lacks most members and still gives "unavailable", so
    // entries for other apps are passed over before the package rules apply. A 302 counts as a
    // failure and is not followed.
    struct Case {
        const char* name;
        int status;
        std::string body;
        const char* stage;
        const char* code;
        int requests;  // a temporary failure is asked twice
    } cases[] = {
        {"empty list", 200, R"({"data":{"packages":[]}})", "unavailable", "", 1},
        {"no packages list", 200, R"({"data":{}})", "failed", "invalid_metadata", 1},
        {"null packages", 200, R"({"data":{"packages":null}})", "failed", "invalid_metadata", 1},
        {"not JSON", 200, "<html>", "failed", "invalid_metadata", 1},
        {"over 1 MiB", 200, big, "failed", "invalid_metadata", 1},
        {"other app only", 200, R"({"data":{"packages":[{"appKey":"other","platform":"linux-amd64"}]}})", "unavailable", "", 1},
        {"401", 401, "{}", "failed", "authorization_required", 1},
        {"403", 403, "{}", "failed", "authorization_required", 1},
        {"302", 302, "{}", "failed", "check_failed", 1},
        {"404", 404, "{}", "failed", "check_failed", 1},
        {"503", 503, "{}", "failed", "check_failed", 2},
        {"429", 429, "{}", "failed", "check_failed", 2},
    };
    for (const auto& c : cases) {
        site_.SetCatalogue(c.status, c.body);
        // The site outlives the rows and its counter keeps growing, hence the difference. The
        // service is new for each row, so no state carries over.
        int before = site_.CatalogueRequests();
        Service s(Cfg());
        State st = s.CheckForUpdates();
        EXPECT_EQ(st.Stage, c.stage) << c.name;
        EXPECT_EQ(st.ErrorCode, c.code) << c.name;
        EXPECT_EQ(st.LatestVersion, "") << c.name;
        EXPECT_EQ(site_.CatalogueRequests() - before, c.requests) << c.name;
    }
    // Two entries for this installation.
    Json two = Json::parse(site_.PackageList());
    // The two entries are identical, yet the check refuses them and doesn't pick the first:
    // exactly one entry may match this installation.
    two["data"]["packages"].push_back(two["data"]["packages"][0]);
    site_.SetCatalogue(200, two.dump());
    Service s(Cfg());
    EXPECT_EQ(s.CheckForUpdates().ErrorCode, "invalid_metadata");
}

// The package's file name as the catalogue lists it (the last segment of its address, escaped or
// not): only plain names with this platform's extension, short enough to be written with the
// download's ".part" suffix (255 bytes in all), are offered; what is offered downloads.
TEST_F(Catalogue, OnlyPlainPackageNames) {
    struct Case {
        // Written as it stands in the address, but judged after decoding. The extension takes 7
        // bytes, so 243 letters make 250, and ".part" brings that to exactly 255; 244 letters
        // would make 256. The "k%2D" row is 252 bytes as written but 250 decoded, and passes.
        std::string segment;
        bool offered;
    } cases[] = {
        {"kyv-todo-1.5.0.tar.gz", true},
        {"Kyv_Todo.1.5.0.TAR.GZ", true},
        {"9.tar.gz", true},
        {"kyv%2Dtodo.tar.gz", true},
        {"kyv-todo-1.4.12+build.5-linux-amd64.tar.gz", true},
        {"kyv-todo-1.4.12%2Bbuild.5-linux-amd64.tar.gz", true},
        {std::string(243, 'k') + ".tar.gz", true},         // 250 bytes
        {"k%2D" + std::string(241, 'k') + ".tar.gz", true},  // 250 bytes decoded
        {std::string(244, 'k') + ".tar.gz", false},
        {std::string(249, 'k') + ".tar.gz", false},
        {".kyv-todo.tar.gz", false},
        {"%2Ekyv-todo.tar.gz", false},
        {".tar.gz", false},
        {"-rf.tar.gz", false},
        {"%20kyv-todo.tar.gz", false},
        {"kyv%20todo.tar.gz", false},
        {"$(id).tar.gz", false},
        {"%24%28id%29.tar.gz", false},
        {"a;rm%20-rf.tar.gz", false},
        {"%60id%60.tar.gz", false},
        {"it%27s.tar.gz", false},
        {"a%22b.tar.gz", false},
        {"a%7Cb.tar.gz", false},
        {"a&b.tar.gz", false},
        {"kyv%E2%80%90todo.tar.gz", false},  // U+2010 HYPHEN
        {"%E2%80%93rf.tar.gz", false},       // U+2013 EN DASH
        {"kyv-todo.tar.gz%20", false},
        {"kyv-todo.zip", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.segment);
        site_.SetFile(c.segment, std::string(1000, 'x'));
        site_.ListFile("1.5.0");
        Service s(Cfg());
        State st = s.CheckForUpdates();
        EXPECT_EQ(st.Stage, c.offered ? "available" : "failed");
        EXPECT_EQ(st.ErrorCode, c.offered ? "" : "invalid_metadata");
        // One bad name fails the whole check, and the version from that entry must not show in the
        // state.
        EXPECT_EQ(st.LatestVersion, c.offered ? "1.5.0" : "");
        if (!c.offered) continue;
        s.StartDownload();
        // The download runs on its own thread, so its end has to be waited for. Accepting "failed"
        // as well ends the wait as soon as a download breaks, and the comparison then reports it.
        EXPECT_EQ(WaitFor(s, [](const State& now) { return now.Stage == "ready" || now.Stage == "failed"; }).Stage, "ready");
    }
}

TEST_F(Catalogue, TemporaryFailureRetriedOnceThenAFailedCheckClearsThePackage) {
    site_.ListFile();
    site_.CatalogueOnce(503, "{}");
    Service s(Cfg());
    EXPECT_EQ(s.CheckForUpdates().Stage, "available");
    // One request met the 503 and one was the retry.
    EXPECT_EQ(site_.CatalogueRequests(), 2);

    // A 404 is a definite answer and is not retried. The version and notes offered a moment ago
    // must go, or the user would still see a package that the latest check didn't confirm.
    site_.SetCatalogue(404, "{}");
    State st = s.CheckForUpdates();
    EXPECT_EQ(st.Stage, "failed");
    EXPECT_TRUE(st.ReleaseNotes.empty());
    EXPECT_EQ(st.LatestVersion, "");
}

TEST_F(Catalogue, BrokenAndHangingAnswers) {
    // The body breaks off: interrupted, and retried as temporary.
    kyv::testing::RawServer cut(kyv::testing::RawServer::CutBody(500, R"({"data":)"));
    Config c = Cfg();
    c.APIBase = cut.url();
    Service s(c);
    // The fragment wouldn't parse as JSON either, but the code is not "invalid_metadata": a broken
    // read is reported as such before the content is judged.
    EXPECT_EQ(s.CheckForUpdates().ErrorCode, "check_interrupted");
    EXPECT_EQ(cut.Connections(), 2);

    kyv::testing::RawServer hang(kyv::testing::RawServer::Hang);
    c.APIBase = hang.url();
    // The default limit is 15 seconds for each catalogue request; 100 ms keeps the test short.
    // Silence from the server has its own code, distinct from a body that breaks off.
    c.Policy.catalogueRequestLimit = std::chrono::milliseconds(100);
    Service h(c);
    EXPECT_EQ(h.CheckForUpdates().ErrorCode, "check_timeout");
}

TEST_F(Catalogue, SecondOriginAfterATemporaryFailureOnly) {
    UpdateSite second;
    second.SetFile("kyv-todo-1.5.0.tar.gz", site_.content());
    second.ListFile();
    Config c = Cfg();
    c.Environment = "production";
    // In production the catalogue has two origins, the fixed base and the second one. Both are
    // pointed at fakes here.
    c.Release.ProductionBase = site_.url();
    c.Release.SecondOrigin = second.url();
    Json list = Json::parse(site_.PackageList());
    // The entry's environment must equal the configured one, or the package rules would refuse it
    // and hide what this test is after.
    list["data"]["packages"][0]["environment"] = "production";
    second.SetCatalogue(200, list.dump());

    site_.SetCatalogue(503, "{}");
    Service s(c);
    EXPECT_EQ(s.CheckForUpdates().Stage, "available");
    // The second origin takes the place of the retry: one request each, and not two to the first.
    EXPECT_EQ(site_.CatalogueRequests(), 1);
    EXPECT_EQ(second.CatalogueRequests(), 1);

    site_.SetCatalogue(404, "{}");
    State st = s.CheckForUpdates();
    EXPECT_EQ(st.ErrorCode, "check_failed");
    // Still 1 from the earlier check, so the 404 did not lead to the second origin being asked.
    EXPECT_EQ(second.CatalogueRequests(), 1);

    // The dev channel has one origin.
    c.Release.Channel = "dev";
    // A trailing slash on the base must not produce a double slash in the address.
    EXPECT_EQ(CatalogueURL(site_.url() + "/", "dev"), site_.url() + "/api/v1/download/channels/dev/packages");
    EXPECT_EQ(CatalogueURL(site_.url(), "beta"), site_.url() + "/api/v1/download/channels/beta/packages");
}

// The package rules, one change to a valid package per row.
TEST_F(Catalogue, PackageRules) {
    Config c = Cfg();
    c.APIBase = "http://127.0.0.1:8123";
    Service s(c);
    const std::string sha = std::string(64, 'A');
    // BundleID and BuildID stay empty, which the stable channel accepts. The hash is in capitals
    // to show that it gets normalised.
    auto valid = [&] {
        Package p;
        p.Channel = "stable";
        p.Environment = "sandbox";
        p.VersionID = 3;
        p.AppKey = "kyv-todo";
        p.Platform = "linux-amd64";
        p.ProductVersion = "1.5.0";
        p.FileURL = "/dl/kyv-todo.tar.gz";
        p.FileSize = 10;
        p.SHA256 = sha;
        return p;
    };
    Package good = valid();
    // validatePackage changes its argument: the relative address is resolved against the base and
    // the hash is put in lower case. The test stops here on failure, because if the unchanged
    // package were refused, the rows that expect a refusal would pass for the wrong reason.
    ASSERT_TRUE(s.validatePackage(good));
    EXPECT_EQ(good.FileURL, "http://127.0.0.1:8123/dl/kyv-todo.tar.gz");
    EXPECT_EQ(good.SHA256, std::string(64, 'a'));

    struct Row {
        const char* name;
        // The rows with a raw NUL give the string's length (25 and 6), since otherwise the string
        // would end at the NUL and leave a valid "/dl/a.tar.gz" or "1.5.0". The size rows sit on
        // both sides of the limit: 1,073,741,824 bytes pass, one more fails.
        std::function<void(Package&)> change;
        bool ok;
    } rows[] = {
        {"capital extension", [](Package& p) { p.FileURL = "/dl/KYV.TAR.GZ"; }, true},
        {"absolute on the base origin", [](Package& p) { p.FileURL = "http://127.0.0.1:8123/a/b.tar.gz"; }, true},
        {"empty channel", [](Package& p) { p.Channel = ""; }, true},
        {"size 1 GiB", [](Package& p) { p.FileSize = int64_t{1} << 30; }, true},
        {"scheme-relative", [](Package& p) { p.FileURL = "//127.0.0.1:8123/a.tar.gz"; }, false},
        {"relative without slash", [](Package& p) { p.FileURL = "a.tar.gz"; }, false},
        {"other extension", [](Package& p) { p.FileURL = "/dl/kyv-todo.exe"; }, false},
        {"other port", [](Package& p) { p.FileURL = "http://127.0.0.1:8124/a.tar.gz"; }, false},
        {"other host", [](Package& p) { p.FileURL = "http://localhost:8123/a.tar.gz"; }, false},
        {"user information", [](Package& p) { p.FileURL = "http://u:p@127.0.0.1:8123/a.tar.gz"; }, false},
        {"fragment", [](Package& p) { p.FileURL = "/a.tar.gz#x"; }, false},
        {"file scheme", [](Package& p) { p.FileURL = "file:///etc/a.tar.gz"; }, false},
        {"opaque", [](Package& p) { p.FileURL = "http:a.tar.gz"; }, false},
        {"dot dot name", [](Package& p) { p.FileURL = "/dl/.."; }, false},
        {"only the extension", [](Package& p) { p.FileURL = "/dl/.tar.gz"; }, false},
        {"only the extension in capitals", [](Package& p) { p.FileURL = "/dl/.TAR.GZ"; }, false},
        {"leading dash", [](Package& p) { p.FileURL = "/dl/-rf.tar.gz"; }, false},
        {"escaped leading dash", [](Package& p) { p.FileURL = "/dl/%2Drf.tar.gz"; }, false},
        {"dash and extension only", [](Package& p) { p.FileURL = "/dl/-.tar.gz"; }, false},
        {"dash inside the name", [](Package& p) { p.FileURL = "/dl/kyv-todo-1.5.0.tar.gz"; }, true},
        {"dot before the extension", [](Package& p) { p.FileURL = "/dl/a..tar.gz"; }, true},
        {"escaped slash in name", [](Package& p) { p.FileURL = "/dl/..%2F..%2Fx.tar.gz"; }, false},
        {"colon in name", [](Package& p) { p.FileURL = "/dl/c%3Ax.tar.gz"; }, false},
        // The address and the file name it gives hold no NUL or other control byte.
        {"NUL in address", [](Package& p) { p.FileURL = std::string("/dl/a.tar.gz\0/../b.tar.gz", 25); }, false},
        {"escaped NUL in name", [](Package& p) { p.FileURL = "/dl/a%00.tar.gz"; }, false},
        {"escaped line feed in name", [](Package& p) { p.FileURL = "/dl/a%0A.tar.gz"; }, false},
        {"escaped delete in name", [](Package& p) { p.FileURL = "/dl/a%7F.tar.gz"; }, false},
        {"NUL in version", [](Package& p) { p.ProductVersion = std::string("1.5.0\0", 6); }, false},
        {"directory only", [](Package& p) { p.FileURL = "/"; }, false},
        {"size 0", [](Package& p) { p.FileSize = 0; }, false},
        {"size above 1 GiB", [](Package& p) { p.FileSize = (int64_t{1} << 30) + 1; }, false},
        {"version id 0", [](Package& p) { p.VersionID = 0; }, false},
        {"hash of 63 digits", [](Package& p) { p.SHA256 = std::string(63, 'a'); }, false},
        {"hash not hex", [](Package& p) { p.SHA256 = std::string(64, 'g'); }, false},
        {"bad version", [](Package& p) { p.ProductVersion = "1.5"; }, false},
        {"prerelease on stable", [](Package& p) { p.ProductVersion = "1.5.0-beta.1"; }, false},
        {"beta channel on stable", [](Package& p) { p.Channel = "beta"; }, false},
        {"other environment", [](Package& p) { p.Environment = "production"; }, false},
    };
    for (const auto& r : rows) {
        // A fresh package for each row, as both the row's change and the validation write into it.
        Package p = valid();
        r.change(p);
        EXPECT_EQ(static_cast<bool>(s.validatePackage(p)), r.ok) << r.name;
    }

    // Beta: channel, environment, bundle id and build id must all fit.
    Config b = c;
    b.Release.Channel = "beta";
    Service beta(b);
    Package bp = valid();
    bp.Channel = "beta";
    // The same prerelease version is refused on stable in the rows above.
    bp.ProductVersion = "1.5.0-beta.1";
    bp.BundleID = "com.tarvelo.kyv-todo.beta";
    bp.BuildID = "x";
    // Validation works on copies, so the two refusals below start from the untouched package and
    // differ from it in one member only.
    Package ok = bp;
    EXPECT_TRUE(beta.validatePackage(ok));
    Package no_build = bp;
    no_build.BuildID = "";
    EXPECT_FALSE(beta.validatePackage(no_build));
    Package no_env = bp;
    no_env.Environment = "";
    EXPECT_FALSE(beta.validatePackage(no_env));
}

TEST_F(Catalogue, AllowedDownloadHosts) {
    Config c = Cfg();
    c.Environment = "production";
    c.APIBase = "https://api.example";
    Service s(c);
    // The mirror's main host is accepted only under the path of this program's releases, as the
    // refused "/other/x" shows; the asset hosts have no such path condition here.
    for (const char* yes : {"https://api.example/x.tar.gz", "https://download.example/x.tar.gz",
                            "https://objects.mirror.example/x", "https://assets.mirror.example/x",
                            "https://mirror.example/tarvelo/kyv-todo/releases/download/todo-mirror-v1.5.0/x.tar.gz"})
        EXPECT_TRUE(s.allowedDownloadURL(yes)) << yes;
    // The scheme and port must fit as well as the host, so 444 fails although the host is right.
    // Host names are compared with case, which is why "Download.example" is refused.
    for (const char* no : {"http://api.example/x", "https://mirror.example/other/x", "https://api.example:444/x",
                           "https://evil.example/x", "ftp://api.example/x", "https://Download.example/x"})
        EXPECT_FALSE(s.allowedDownloadURL(no)) << no;
    // The maker's other hosts only for stable production builds.
    c.Release.Channel = "beta";
    Service beta(c);
    EXPECT_FALSE(beta.allowedDownloadURL("https://download.example/x.tar.gz"));
    EXPECT_TRUE(beta.allowedDownloadURL("https://api.example/x.tar.gz"));
    // Plain HTTP only from a loopback base's own host.
    c.APIBase = "http://api.example:80";
    Service plain(c);
    EXPECT_FALSE(plain.allowedDownloadURL("http://api.example:80/x"));
}

}  // namespace
}  // namespace kyv::todo::pro::update

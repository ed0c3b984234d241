// The download, verification and hand-over against a fake update site on 127.0.0.1 that cuts,
// stalls, ignores ranges and answers statuses on request.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "testing/tls_fake.h"
#include "todo/pro/update/update.h"
#include "todo/pro/update/testing/site.h"

namespace kyv::todo::pro::update {
namespace {

using namespace update::testing;
namespace fs = std::filesystem;

// Repeatable content in which misplaced data shows. i * 131 alone repeats every 256 bytes; adding
// i / 997 makes bytes 65536 apart differ by 65 or 66.
std::string Pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 997) & 0xff);
    return s;
}

std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test has its own folder and its own fake site, so scripted answers and request counts start
// fresh.
class Download : public ::testing::Test {
protected:
    // 307200 bytes need at least five reads of the 65536-byte buffer, so the transfer loop really
    // loops.
    static constexpr std::size_t kSize = 300 * 1024;

    void SetUp() override {
        // The process id and counter keep parallel runs and successive tests apart.
        dir_ = fs::temp_directory_path() / fmt::format("upd-dl-{}-{}", ::getpid(), counter_++);
        fs::create_directories(dir_);
        site_.SetFile("kyv-todo-1.5.0.tar.gz", Pattern(kSize));
        site_.ListFile();
    }
    void TearDown() override {
        site_.Release();
        fs::remove_all(dir_);
    }
    Config Cfg() { return SiteConfig(site_.url(), (dir_ / "cache").string()); }
    // Mirrors the version and digest name that cacheDir builds.
    fs::path PackageDir() const { return dir_ / "cache" / ("7-" + site_.sha()); }
    fs::path Installer() const { return PackageDir() / "kyv-todo-1.5.0.tar.gz"; }
    fs::path Part() const { return PackageDir() / "kyv-todo-1.5.0.tar.gz.part"; }

    // Starts a download (the previous task may still be winding down) and waits for its end.
    State Run(Service& s) {
        Start(s);
        return WaitFor(s, Settled);
    }
    void Start(Service& s) {
        State st = s.StartDownload();
        // Tries for about 4 seconds (2000 times 2 ms). Calling StartDownload again is harmless
        // while a task runs, as it then only returns the state.
        for (int i = 0; i < 2000 && st.Stage != "downloading"; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            st = s.StartDownload();
        }
        ASSERT_EQ(st.Stage, "downloading");
    }

    static inline int counter_ = 0;
    fs::path dir_;
    UpdateSite site_;
};

TEST_F(Download, ReadyThenHandedToTheUserNeverRun) {
    Service s(Cfg());
    State st = Run(s);
    ASSERT_EQ(st.Stage, "ready");
    EXPECT_EQ(st.ReceivedBytes, static_cast<int64_t>(kSize));
    EXPECT_EQ(st.TotalBytes, static_cast<int64_t>(kSize));
    EXPECT_EQ(st.DownloadSource, "platform");
    EXPECT_EQ(ReadFile(Installer()), site_.content());
    EXPECT_FALSE(fs::exists(Part()));
    ASSERT_EQ(site_.FileRequests().size(), 1u);
    // A first attempt has nothing to resume, so it sends no Range header.
    EXPECT_EQ(site_.FileRequests()[0].range, "");
    EXPECT_EQ(site_.FileRequests()[0].user_agent, "KYV-Zido-Update/1.4.11");
    // Owner-only folder and file.
    EXPECT_EQ(fs::status(PackageDir()).permissions() & fs::perms::all, fs::perms::owner_all);
    // The rename keeps the 0600 the part was created with.
    EXPECT_EQ(fs::status(Installer()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // Neither a check nor another download starts from "ready"; cancel changes nothing.
    EXPECT_EQ(s.CheckForUpdates().Stage, "ready");
    EXPECT_EQ(s.StartDownload().Stage, "ready");
    EXPECT_EQ(s.CancelDownload().Stage, "ready");

    s.InstallUpdate();
    st = WaitFor(s, Settled);
    EXPECT_EQ(st.Stage, "installed");
    EXPECT_EQ(st.InstallMode, "manual");
    EXPECT_EQ(st.PackageFolder, PackageDir().string());
    // The hand-over must not have made the package executable.
    EXPECT_EQ(fs::status(Installer()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(s.InstallUpdate().Stage, "installed");
    EXPECT_EQ(s.StartDownload().Stage, "installed");

    // A second service finds the verified package and transfers nothing.
    Service again(Cfg());
    // The request count staying at 1 shows that the cached file was verified and used.
    EXPECT_EQ(Run(again).Stage, "ready");
    EXPECT_EQ(site_.FileRequests().size(), 1u);
}

TEST_F(Download, InstallerOperationAndQuit) {
    Config c = Cfg();
    // The callbacks run on the service's own task, hence atomics. They are declared before the
    // service so that they outlive it.
    std::atomic<int> installs{0}, quits{0};
    c.Install = [&](const std::string& path, const Package& p) -> Status {
        EXPECT_EQ(path, Installer().string());
        EXPECT_EQ(p.ProductVersion, "1.5.0");
        ++installs;
        return ok();
    };
    c.Quit = [&] { ++quits; };
    Service s(c);
    ASSERT_EQ(Run(s).Stage, "ready");
    s.InstallUpdate();
    // Quit follows the "installed" stage after a delay, so waiting for the stage alone could read
    // the counter too early.
    State st = WaitFor(s, [&](const State& x) { return Settled(x) && quits.load() == 1; });
    EXPECT_EQ(st.Stage, "installed");
    EXPECT_EQ(st.InstallMode, "installer");
    EXPECT_EQ(installs.load(), 1);
    EXPECT_EQ(quits.load(), 1);
}

TEST_F(Download, TamperedPackageIsNotHandedOver) {
    Config c = Cfg();
    bool installed = false;
    c.Install = [&](const std::string&, const Package&) -> Status {
        installed = true;
        return ok();
    };
    Service s(c);
    ASSERT_EQ(Run(s).Stage, "ready");
    {
        // One byte is replaced in place, so the size still matches and only the digest can tell.
        // Byte 10 of the pattern is 1310 & 0xff = 30, while '!' is 33.
        std::fstream f(Installer(), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(10);
        f.put('!');
    }
    s.InstallUpdate();
    State st = WaitFor(s, Settled);
    EXPECT_EQ(st.Stage, "failed");
    EXPECT_EQ(st.ErrorCode, "integrity_failed");
    // Verification comes before the Install callback, so the callback must not have run.
    EXPECT_FALSE(installed);
    EXPECT_EQ(st.PackageFolder, "");
}

TEST_F(Download, ResumesAfterAnEarlyClose) {
    // The first answer ends after 100000 bytes. That is an unexpected end, not an integrity error,
    // so the part is kept.
    site_.Next({Mode::Cut, 100000});
    Service s(Cfg());
    State st = Run(s);
    ASSERT_EQ(st.Stage, "ready");
    // Attempts count from 0, so one retry leaves 1.
    EXPECT_EQ(st.RetryAttempt, 1);
    EXPECT_TRUE(st.Resuming);
    auto reqs = site_.FileRequests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].range, "bytes=100000-");
    EXPECT_EQ(ReadFile(Installer()), site_.content());
}

TEST_F(Download, AServerIgnoringRangeRewritesFromTheStart) {
    site_.Next({Mode::Cut, 100000});
    // The second answer is a 200 with the whole file. Without the truncation the result would hold
    // 100000 stale bytes plus 307200.
    site_.Next({Mode::IgnoreRange});
    Service s(Cfg());
    ASSERT_EQ(Run(s).Stage, "ready");
    EXPECT_EQ(site_.FileRequests()[1].range, "bytes=100000-");
    EXPECT_EQ(ReadFile(Installer()), site_.content());
}

TEST_F(Download, BadContentRangeDeletesThePartAndStartsOver) {
    const std::size_t n = kSize;
    // In order: a wrong start, a wrong total, trailing text, an end past the last byte, an unknown
    // range, and an end before the start.
    for (std::string form : {fmt::format("bytes 0-{}/{}", n - 1, n), fmt::format("bytes 100000-{}/{}", n - 1, n + 1),
                             fmt::format("bytes 100000-{}/{} x", n - 1, n), fmt::format("bytes 100000-{}/{}", n, n),
                             fmt::format("bytes */{}", n), "bytes 100000-99999/" + std::to_string(n)}) {
        SCOPED_TRACE(form);
        // Otherwise the package from the round before would be found and nothing requested.
        fs::remove_all(dir_ / "cache");
        std::size_t before = site_.FileRequests().size();
        site_.Next({Mode::Cut, 100000});
        site_.Next({Mode::BadRange, 0, form});
        Service s(Cfg());
        ASSERT_EQ(Run(s).Stage, "ready");
        auto reqs = site_.FileRequests();
        // The cut transfer, the refused range, and a fresh one without Range because the part was
        // deleted.
        ASSERT_EQ(reqs.size() - before, 3u);
        EXPECT_EQ(reqs[before + 2].range, "");
        EXPECT_EQ(ReadFile(Installer()), site_.content());
    }
}

TEST_F(Download, StatusesRedirectsAndRetries) {
    // The last field counts file requests, redirect hops included. A refused redirect target is
    // never asked, so it adds none, and redirect errors are not retried. Four 503 answers use up
    // the attempts.
    struct Case {
        const char* name;
        std::vector<Script> scripts;
        const char* stage;
        const char* code;
        std::size_t requests;
    } cases[] = {
        {"404 is final", {{Mode::Status, 0, "", 404}}, "failed", "download_failed", 1},
        {"401 is final", {{Mode::Status, 0, "", 401}}, "failed", "download_failed", 1},
        {"503 retried", {{Mode::Status, 0, "", 503}, {Mode::Status, 0, "", 503}}, "ready", "", 3},
        {"503 four times", std::vector<Script>(4, Script{Mode::Status, 0, "", 503}), "failed", "download_failed", 4},
        {"redirect on the origin", {{Mode::Redirect, 0, "/files/kyv-todo-1.5.0.tar.gz"}}, "ready", "", 2},
        {"relative redirect", {{Mode::Redirect, 0, "kyv-todo-1.5.0.tar.gz"}}, "ready", "", 2},
        {"redirect to a refused host", {{Mode::Redirect, 0, "http://localhost:" + std::to_string(site_.port()) + "/files/x"}},
         "failed", "download_failed", 1},
        {"a sixth redirect", std::vector<Script>(6, Script{Mode::Redirect, 0, "/files/again"}), "failed", "download_failed", 6},
        {"digest mismatch each time", std::vector<Script>(4, Script{Mode::Corrupt}), "failed", "integrity_failed", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_ / "cache");
        // The site's list keeps growing across rows, so each row compares the difference.
        std::size_t before = site_.FileRequests().size();
        for (const auto& sc : c.scripts) site_.Next(sc);
        Service s(Cfg());
        State st = Run(s);
        // For the corrupt rows each attempt deletes its part and transfers everything again; only
        // after the fourth does the folder go.
        EXPECT_EQ(st.Stage, c.stage);
        EXPECT_EQ(st.ErrorCode, c.code);
        EXPECT_EQ(site_.FileRequests().size() - before, c.requests);
        // A failed integrity check removes the package folder.
        if (std::string(c.code) == "integrity_failed") {
            EXPECT_FALSE(fs::exists(PackageDir()));
        }
    }
}

TEST_F(Download, StalledSourceIsAbandonedAndResumed) {
    Config c = Cfg();
    // A short idle time lets the timer end the stalled attempt quickly while the download's own
    // context stays alive for the retry.
    c.Policy.idleTimeout = std::chrono::milliseconds(200);
    site_.Next({Mode::Stall, 50000});
    Service s(c);
    State st = Run(s);
    ASSERT_EQ(st.Stage, "ready");
    auto reqs = site_.FileRequests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].range, "bytes=50000-");
}

TEST_F(Download, CancelKeepsThePartAndTheNextDownloadResumes) {
    site_.Next({Mode::Stall, 120000});
    Service s(Cfg());
    Start(s);
    // Bytes are counted only after they are written, so from here on the part holds all 120000.
    WaitFor(s, [](const State& x) { return x.ReceivedBytes >= 120000; });
    // A second start while one runs changes nothing.
    EXPECT_EQ(s.StartDownload().Stage, "downloading");
    State st = s.CancelDownload();
    // Cancelling only signals the task, so the end has to be waited for.
    st = WaitFor(s, Settled);
    EXPECT_EQ(st.Stage, "cancelled");
    EXPECT_EQ(st.ErrorCode, "");
    EXPECT_EQ(fs::file_size(Part()), 120000u);

    st = Run(s);
    ASSERT_EQ(st.Stage, "ready");
    auto reqs = site_.FileRequests();
    // One request per download: the second one continues from the part the first one left.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].range, "bytes=120000-");
    EXPECT_EQ(ReadFile(Installer()), site_.content());
}

TEST_F(Download, TheWholeDownloadHasATimeLimit) {
    Config c = Cfg();
    // The limit ends the whole context, so no retry follows. Its error is not a cancellation,
    // which is why the stage is "failed".
    c.Policy.downloadLimit = std::chrono::milliseconds(300);
    site_.Next({Mode::Stall, 1000});
    Service s(c);
    State st = Run(s);
    EXPECT_EQ(st.Stage, "failed");
    EXPECT_EQ(st.ErrorCode, "download_failed");
    // The part stays for the next download.
    EXPECT_EQ(fs::file_size(Part()), 1000u);
}

TEST_F(Download, UnusablePartFiles) {
    // Larger than the package, or not a regular file: the folder goes and the download fails.
    for (int kind = 0; kind < 2; ++kind) {
        SCOPED_TRACE(kind);
        fs::create_directories(PackageDir());
        // One byte too many is enough to make the part unusable; the second round puts a link
        // there instead.
        if (kind == 0) std::ofstream(Part(), std::ios::binary) << std::string(kSize + 1, 'z');
        else fs::create_symlink("/etc/passwd", Part());
        Service s(Cfg());
        State st = Run(s);
        EXPECT_EQ(st.Stage, "failed");
        EXPECT_EQ(st.ErrorCode, "integrity_failed");
        EXPECT_FALSE(fs::exists(PackageDir()));
        // Removing the folder deletes the link itself, not the file it points to.
        EXPECT_TRUE(fs::exists("/etc/passwd"));
    }
}

// A link planted in place of one of the cache's folders leads nowhere: the download fails and
// nothing is written where it points.
TEST_F(Download, LinksInPlaceOfTheCacheFoldersAreRefused) {
    const fs::path elsewhere = dir_ / "elsewhere";
    const fs::path cache = dir_ / "xdg-cache";
    struct Case {
        std::string what;
        bool default_cache;
        fs::path link;
    };
    // The first case uses a given cache folder, where only the version folder is the updater's
    // own. The other two need the default cache, where the channel and environment folders are
    // checked as well.
    for (const Case& c : {Case{"the version folder", false, PackageDir()},
                          Case{"the channel's folder", true, cache / "kyv-todo"},
                          Case{"the environment's folder", true, cache / "kyv-todo" / "updates" / "sandbox"}}) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir_ / "cache");
        fs::remove_all(cache);
        fs::create_directories(elsewhere);
        // Only the parents are made, so the link takes the exact place where the service expects
        // its folder.
        fs::create_directories(c.link.parent_path());
        fs::create_directory_symlink(elsewhere, c.link);
        Config cfg = Cfg();
        if (c.default_cache) cfg.CacheDir = "";
        const char* old = std::getenv("XDG_CACHE_HOME");
        // Copied because setenv may invalidate the pointer; afterwards the pointer only tells
        // whether the variable was set.
        std::string saved = old ? old : "";
        ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
        // The download has to finish before the variable is restored, since cacheDir reads the
        // user's cache folder while the task runs.
        Service s(cfg);
        State st = Run(s);
        if (old) ::setenv("XDG_CACHE_HOME", saved.c_str(), 1);
        else ::unsetenv("XDG_CACHE_HOME");
        EXPECT_EQ(st.Stage, "failed");
        EXPECT_EQ(st.ErrorCode, "download_failed");
        EXPECT_TRUE(fs::is_empty(elsewhere));
        EXPECT_TRUE(fs::is_symlink(c.link));
        // The folders are made before any transfer, so the refusal comes without a file request.
        EXPECT_TRUE(site_.FileRequests().empty());
    }
}

TEST_F(Download, DefaultCacheFolderAndCheckFailuresInsideADownload) {
    Config c = Cfg();
    c.CacheDir = "";
    std::string cache = (dir_ / "xdg-cache").string();
    const char* old = std::getenv("XDG_CACHE_HOME");
    std::string saved = old ? old : "";
    ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    Service s(c);
    State st = Run(s);
    if (old) ::setenv("XDG_CACHE_HOME", saved.c_str(), 1);
    else ::unsetenv("XDG_CACHE_HOME");
    ASSERT_EQ(st.Stage, "ready");
    // The full default path: channel key, "updates", environment, then version and digest.
    fs::path pkg = fs::path(cache) / "kyv-todo" / "updates" / "sandbox" / ("7-" + site_.sha());
    EXPECT_TRUE(fs::exists(pkg / "kyv-todo-1.5.0.tar.gz"));
    EXPECT_EQ(fs::status(pkg).permissions() & fs::perms::all, fs::perms::owner_all);

    // An empty list ends the task before the cache and transfer steps, and the stage tells what
    // the lookup found.
    site_.SetCatalogue(200, R"({"data":{"packages":[]}})");
    Service none(Cfg());
    EXPECT_EQ(Run(none).Stage, "unavailable");
    // The listed version equals the running one, 1.4.11 in the user agent, so there is nothing to
    // download.
    site_.ListFile("1.4.11");
    Service current(Cfg());
    EXPECT_EQ(Run(current).Stage, "current");
}

// A stable production package on the maker's download host has the release mirror as a second
// source: the probes rank them, and the attempts alternate between them.
TEST_F(Download, MirrorRankedByProbeAndAlternated) {
    // The two servers answer in opposite ways: the primary fails the probe but serves the file,
    // the mirror serves the probe but refuses the file. The probes therefore rank the mirror
    // first, and the alternation brings the download back to the primary.
    kyv::testing::TlsFake primary, mirror;
    const std::string content = site_.content();
    // The handlers tell a probe from a transfer by this exact range, so it has to match the
    // policy's probeBytes of 131072.
    const std::string probe = "bytes=0-131071";
    primary.service().Handle("GET", "/files/kyv-todo-1.5.0.tar.gz", [&](const kyv::testing::Recorded& r, httplib::Response& res) {
        if (r.Header("Range") == probe) res.status = 503;  // the primary's probe fails
        else res.set_content(content, "application/octet-stream");
    });
    mirror.service().Handle("GET", "/tarvelo/kyv-todo/releases/download/todo-mirror-v1.5.0/kyv-todo-1.5.0.tar.gz",
                            [&](const kyv::testing::Recorded& r, httplib::Response& res) {
                                if (r.Header("Range") == probe) res.set_content(content, "application/octet-stream");
                                else res.status = 404;
                            });
    Json list = Json::parse(site_.PackageList());
    auto& pkg = list["data"]["packages"][0];
    pkg["environment"] = "production";
    pkg["fileUrl"] = primary.url() + "/files/kyv-todo-1.5.0.tar.gz";
    site_.SetCatalogue(200, list.dump());

    Config c = Cfg();
    c.Environment = "production";
    // The port is included because packageSources compares host and port together.
    c.Release.InstallerHost = "127.0.0.1:" + std::to_string(primary.port());
    c.Release.MirrorHost = "127.0.0.1:" + std::to_string(mirror.port());
    c.Release.CAFile = (dir_ / "ca.pem").string();
    c.Policy.retryDelay = std::chrono::milliseconds(300);  // keeps attempt 0's state in view
    // Each server has its own authority, so both certificates go into the one file the client
    // reads.
    std::ofstream(c.Release.CAFile) << ReadFile(primary.ca_file()) << ReadFile(mirror.ca_file());

    Service s(c);
    // Checks the mirror's address directly, before ranking can change the order.
    auto sources = s.packageSources(Package{.ProductVersion = "1.5.0", .FileURL = pkg["fileUrl"]});
    ASSERT_EQ(sources.size(), 2u);
    EXPECT_EQ(sources[1], mirror.url() + "/tarvelo/kyv-todo/releases/download/todo-mirror-v1.5.0/kyv-todo-1.5.0.tar.gz");

    Start(s);
    // The state starts with "platform", so seeing "mirror" at attempt 0 proves that the probes
    // changed the order.
    State first = WaitFor(s, [](const State& x) { return x.DownloadSource == "mirror" || Settled(x); });
    EXPECT_EQ(first.DownloadSource, "mirror");
    EXPECT_EQ(first.RetryAttempt, 0);
    State st = WaitFor(s, Settled);
    ASSERT_EQ(st.Stage, "ready");
    EXPECT_EQ(st.DownloadSource, "platform");
    // The mirror's 404 is not final because a second source exists, so attempt 1 goes to the
    // primary and succeeds.
    EXPECT_EQ(st.RetryAttempt, 1);
    EXPECT_EQ(ReadFile(Installer()), content);
    // One probe and one transfer request for each server.
    EXPECT_EQ(mirror.service().Count(), 2u);
    EXPECT_EQ(primary.service().Count(), 2u);
}

}  // namespace
}  // namespace kyv::todo::pro::update

/*
 * Tests the entry functions on two levels: direct calls for argument parsing, the identity check
 * and a failing write, then runs of the built program as a child process. The child runs take the
 * program, the core manifest and the source folder from environment variables, so the build has to
 * set these before the tests start. One fixture gives the child a temporary home, and a second one
 * extends it with a package folder whose core and manifest are rewritten for the cases of its
 * test. The results are judged from outside: exit status, the exact text on both output streams,
 * and a mark file that shows whether a core was started.
 */
#include "todo/entry/entry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include <unistd.h>

#include "common/json.h"
#include "common/uuid.h"
#include "platform/process/process.h"

namespace kyv::todo::entry {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(Entry, SwitchesAreExactArgumentLists) {
    EXPECT_EQ(ParseSwitch({"--build-info"}), Switch::BuildInfo);
    EXPECT_EQ(ParseSwitch({"--verify-package"}), Switch::VerifyPackage);
    // A known switch followed by anything else is no switch at all, because the size test comes
    // before the text is compared.
    EXPECT_EQ(ParseSwitch({"--build-info", "x"}), Switch::None);
    EXPECT_EQ(ParseSwitch({"--BUILD-INFO"}), Switch::None);
    EXPECT_EQ(ParseSwitch({}), Switch::None);
}

TEST(Entry, IdentityCheck) {
    auto id = [](std::string v, std::string c) { return release::BuildIdentity{v, c, "b", "production", "", ""}; };
    EXPECT_TRUE(CheckIdentity(id("dev", "dev")));
    EXPECT_TRUE(CheckIdentity(id("1.4.11", "stable")));
    EXPECT_TRUE(CheckIdentity(id("1.5.0-beta.3", "beta")));
    // "dev" passes only as a pair. On another channel it goes on to the channel rule, which
    // rejects it.
    EXPECT_EQ(CheckIdentity(id("dev", "stable")).error().message,
              "invalid build channel/version identity: invalid_metadata");
    // The version is well formed and passes on "stable" above; only the channel makes it fail
    // here.
    EXPECT_FALSE(CheckIdentity(id("1.4.11", "beta")));
}

TEST(Entry, BuildInfoWriteFailure) {
    // Linux lets /dev/full be opened but fails writes to it with ENOSPC. A line this short fits
    // the stdio buffer, so the error appears at the flush and the test covers that half of
    // WriteLine's condition.
    std::FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    auto s = printBuildInfo(full, release::Build());
    // Closed before the assertions, since a failing ASSERT returns at once and would leave the
    // stream open.
    std::fclose(full);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().message.find("No space"), std::string::npos) << s.error().message;
}

// Gives a test its own home folder and runs the built program in it.
class EntryProcess : public ::testing::Test {
protected:
    void SetUp() override {
        // The random part keeps tests that run at the same time out of each other's folders.
        home_ = fs::temp_directory_path() / ("kyv-entry-" + uuid::NewRandom());
        fs::create_directories(home_);
    }
    void TearDown() override { fs::remove_all(home_); }
    platform::process::RunResult RunTodo(std::vector<std::string> args) {
        platform::process::Options o;
        o.argv = {std::getenv("KYV_TODO_BIN")};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.env = Env();
        auto r = platform::process::Run(o, "", 20s);
        EXPECT_TRUE(r);
        return *r;
    }
    // Home, settings and runtime folders all lie under home_, so a run neither reads nor changes
    // the user's own data, and TearDown removes what it leaves.
    std::vector<std::string> Env() const {
        return {"HOME=" + home_.string(), "XDG_CONFIG_HOME=" + (home_ / "cfg").string(),
                "XDG_RUNTIME_DIR=" + home_.string(), "TZ=UTC", "KYV_UI=headless", "KYV_UI_PORT=0"};
    }
    fs::path home_;
};

TEST_F(EntryProcess, BuildInfoPrintsSortedObject) {
    auto r = RunTodo({"--build-info"});
    EXPECT_EQ(r.status, 0);
    // Needed before back(), which is undefined on an empty string.
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back(), '\n');
    auto j = json::Parse(r.out);
    ASSERT_TRUE(j) << r.out;
    std::vector<std::string> keys;
    for (auto& [k, v] : j->items()) {
        keys.push_back(k);
        EXPECT_TRUE(v.is_string());
    }
    // The whole list is compared, so a member added to or dropped from the build information fails
    // here until the list is updated.
    EXPECT_EQ(keys, (std::vector<std::string>{"api_origin", "app_key", "app_name", "build_id", "bundle_id", "channel",
                                              "environment", "format", "platform", "url_scheme", "version"}));
    EXPECT_EQ((*j)["platform"], "linux-amd64");
    EXPECT_EQ((*j)["format"], "kyv-todo-build-info/v1");
}

// The build id and the core's commit name the commit being built, even after a commit that
// changed nothing CMake reads (they used to keep the commit of the first configure).
TEST_F(EntryProcess, BuildIdAndCoreCommitComeFromTheCommitBuilt) {
    const char* git = std::getenv("KYV_GIT");
    // Without git or a checkout there is no commit to compare with, so the test is skipped and not
    // failed.
    if (git == nullptr || *git == '\0') GTEST_SKIP() << "git not found";
    platform::process::Options o;
    o.argv = {git, "-C", std::getenv("KYV_SOURCE_DIR"), "rev-parse", "HEAD"};
    auto head = platform::process::Run(o, "", 20s);
    if (!head || head->status != 0) GTEST_SKIP() << "not a git checkout";
    std::string commit = head->out.substr(0, head->out.find('\n'));
    ASSERT_EQ(commit.size(), 40u) << head->out;

    // A build id given explicitly replaces the derived one, which is the first 24 of the commit's
    // 40 characters.
    std::string explicit_id = std::getenv("KYV_EXPLICIT_BUILD_ID") ? std::getenv("KYV_EXPLICIT_BUILD_ID") : "";
    auto info = json::Parse(RunTodo({"--build-info"}).out);
    ASSERT_TRUE(info);
    EXPECT_EQ((*info)["build_id"], explicit_id.empty() ? commit.substr(0, 24) : explicit_id)
        << "the build is older than the checkout's HEAD: rebuild";
    std::ifstream in(std::getenv("KYV_CORE_MANIFEST"));
    auto manifest = json::Parse(std::string(std::istreambuf_iterator<char>(in), {}));
    ASSERT_TRUE(manifest);
    EXPECT_EQ((*manifest)["core_commit"], commit) << "the build is older than the checkout's HEAD: rebuild";
}

TEST_F(EntryProcess, OtherArgumentsStartTheApplication) {
    for (auto args : {std::vector<std::string>{"--build-info", "extra"}, {"--BUILD-INFO"}, {}}) {
        platform::process::Options o;
        o.argv = {std::getenv("KYV_TODO_BIN")};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.env = Env();
        // Only standard output is read below. An unread pipe for standard error could fill up and
        // stall the child.
        o.pipe_stderr = false;
        auto child = platform::process::Child::Spawn(o);
        ASSERT_TRUE(child);
        // The application runs until it is told to end; its first output line is the start URL.
        std::string out;
        // Reads single bytes so the loop ends at the first newline; waiting for end of file would
        // hang, because the application keeps running.
        char c;
        while (read((*child)->stdout_fd(), &c, 1) == 1 && c != '\n') out.push_back(c);
        EXPECT_EQ(out.rfind("KYV_UI_URL=http://127.0.0.1:", 0), 0u) << out;
        // SIGTERM must lead to an orderly end with status 0. A child killed by the signal would
        // not report that.
        kill((*child)->pid(), SIGTERM);
        EXPECT_EQ((*child)->WaitFor(20s), 0);
    }
}

TEST_F(EntryProcess, VerifyPackageInTheBuiltLayout) {
    // The override for the assistant's core does not apply to the package check.
    platform::process::Options o;
    o.argv = {std::getenv("KYV_TODO_BIN"), "--verify-package"};
    o.env = Env();
    // If the override were honoured, this path would make the check fail, so status 0 shows that
    // the core beside the program was used.
    o.env->push_back("KYV_CORE_TODO_BIN=/nonexistent/core");
    auto r = platform::process::Run(o, "", 20s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 0) << r->err;
    EXPECT_EQ(r->out, R"({"format":"kyv-todo-package-verification/v1","passed":true,"platform":"linux-amd64","product":"todo"})"
                      "\n");
    EXPECT_EQ(r->err, "");
}

// A package of its own: this kyv-todo with a core folder the test fills. Its core is a script
// that leaves a mark if it is ever started.
class Package : public EntryProcess {
protected:
    void SetUp() override {
        // The base class creates home_, so it has to run first.
        EntryProcess::SetUp();
        fs::create_directories(home_ / "pkg" / "core");
        std::error_code ec;
        // The program looks for its core next to its own path and so must sit inside the package.
        // A hard link avoids a copy but fails across file systems, hence the fallback.
        fs::create_hard_link(std::getenv("KYV_TODO_BIN"), home_ / "pkg" / "kyv-todo", ec);
        if (ec) fs::copy_file(std::getenv("KYV_TODO_BIN"), home_ / "pkg" / "kyv-todo");
        std::ifstream in(std::getenv("KYV_CORE_MANIFEST"));
        manifest_ = *json::Parse(std::string(std::istreambuf_iterator<char>(in), {}));
    }
    // Pads the script to exactly `size` bytes. The text ends in '#', so the added x's are a shell
    // comment and the script stays runnable. `size` must exceed the script's length, or resize
    // would cut off the touch command.
    std::string MarkingCore(int64_t size) const {
        std::string script = "#!/bin/sh\ntouch " + (home_ / "started").string() + "\n#";
        script.resize(static_cast<std::size_t>(size), 'x');
        return script;
    }
    platform::process::RunResult Verify(const std::string& core, const std::string& manifest) {
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before the program starts.
        std::ofstream(home_ / "pkg" / "core" / "kyv-core-todo", std::ios::binary | std::ios::trunc) << core;
        // Executable on purpose: a refusal must come from the pairing check and not from a missing
        // permission.
        fs::permissions(home_ / "pkg" / "core" / "kyv-core-todo", fs::perms::owner_all);
        std::ofstream(home_ / "pkg" / "core" / "core-manifest.json", std::ios::binary | std::ios::trunc) << manifest;
        platform::process::Options o;
        o.argv = {(home_ / "pkg" / "kyv-todo").string(), "--verify-package"};
        o.env = Env();
        auto r = platform::process::Run(o, "", 20s);
        EXPECT_TRUE(r);
        return *r;
    }
    Json manifest_;
};

TEST_F(Package, VerifyPackageRefusesWhatIsNotPaired) {
    const int64_t pinned = manifest_["binary"]["bytes"].get<int64_t>();
    const std::string compact = json::Write(manifest_);
    // Changes a copy, so one case's edit does not reach the next.
    auto with = [&](auto change) {
        Json m = manifest_;
        change(m);
        return json::Write(m);
    };
    // An empty `error` means that only the start of the message is checked.
    struct Case {
        std::string name, core, manifest, error;
    };
    const std::vector<Case> cases = {
        {"a core one byte longer", MarkingCore(pinned + 1), compact,
         "core binary size " + std::to_string(pinned + 1) + " does not match pinned " + std::to_string(pinned)},
        {"a core of the pinned size", MarkingCore(pinned), compact,
         "core binary digest does not match the pinned pairing; refusing to launch"},
        {"a manifest with an unknown member", MarkingCore(pinned), with([](Json& m) { m["signed_by"] = "x"; }),
         "parse core manifest: json: unknown field \"signed_by\""},
        {"a manifest with trailing data", MarkingCore(pinned), compact + "{}", "manifest contains trailing data"},
        {"a manifest of another target", MarkingCore(pinned), with([](Json& m) { m["target"] = "x86_64-pc-windows-gnu"; }),
         "core manifest does not match the compiled product pairing/platform"},
        {"a manifest that is not JSON", MarkingCore(pinned), "core: pinned", ""},  // the reader's own words
    };
    // The manifest cases also use a core with the wrong digest, yet they expect manifest errors.
    // They therefore fix the order as well: the manifest is judged before the digest.
    for (const auto& c : cases) {
        auto r = Verify(c.core, c.manifest);
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        // The fatal line: "YYYY/MM/DD HH:MM:SS " and the message.
        std::string message = r.err.size() > 20 ? r.err.substr(20) : r.err;
        if (c.error.empty()) EXPECT_TRUE(message.starts_with("parse core manifest: ")) << c.name << ": " << r.err;
        else EXPECT_EQ(message, c.error + "\n") << c.name;
        // The mark stays in home_ for the whole test, so a start in one case would fail the later
        // ones too.
        EXPECT_FALSE(fs::exists(home_ / "started")) << c.name << ": the core was started";
    }
}

}  // namespace
}  // namespace kyv::todo::entry

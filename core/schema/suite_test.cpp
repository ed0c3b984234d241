// Runs the standard test suite and prints the pass counts: the Debian copy (drafts 4, 6 and 7) and
// the copy kept beside the project (drafts 4 to 2020-12), required, optional and format cases, with
// the suite's remote documents served by a test-only retriever. Known differences are listed in
// kSkips with their reason; a skip that no longer fails is reported too, so the table cannot go
// stale silently.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/schema/schema.h"

namespace kyv::core::schema {
namespace {

namespace fs = std::filesystem;

// A variable that is set but empty counts as unset, so the result is never an empty path.
fs::path DebianSuiteDir() {
    const char* env = std::getenv("KYV_SCHEMA_SUITE_DIR");
    return env && *env ? fs::path(env) : fs::path("/usr/share/json-schema-test-suite");
}

// The fallback is relative, so it depends on the directory the test process runs in.
fs::path SharedSuiteDir() {
    const char* env = std::getenv("KYV_SCHEMA_SHARED_SUITE_DIR");
    return env && *env ? fs::path(env) : fs::path("../shared/testdata/json-schema-test-suite");
}

// A clone of the repository alone has no copy beside it; CI has one and requires it.
bool SharedSuiteRequired() {
    // Only the exact text "1" turns the requirement on; "true", "0" and an unset variable all
    // leave it off.
    const char* env = std::getenv("KYV_REQUIRE_SHARED_SCHEMA_SUITE");
    return env && std::string_view(env) == "1";
}

Result<Json> ReadJsonFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // An unopened file comes back as an error value, which lets RunDraft record it and go on with
    // the remaining files.
    if (!in) return fail("cannot open " + path.string());
    std::stringstream ss;
    ss << in.rdbuf();
    return json::Parse(ss.str());
}

// The suite's remote documents, as a test-only retriever (the default refuses every fetch).
Retriever SuiteRemotes(fs::path suite) {
    // The lambda keeps its own copy of the path, because it is called during Compile, after this
    // function's parameter is gone.
    return [suite](const std::string& uri) -> Result<Json> {
        constexpr std::string_view kPrefix = "http://localhost:1234/";
        // A URI outside the suite's server gets the same message as a validator compiled without a
        // retriever.
        if (!uri.starts_with(kPrefix)) return fail(kExternalRefsDisabled);
        fs::path file = suite / "remotes" / uri.substr(kPrefix.size());
        return ReadJsonFile(file);
    };
}

// A row applies when all four of its patterns match a case. The texts are compared whole with the
// suite's descriptions, so a group or test reworded there stops matching and its cases count
// again.
struct Skip {
    const char* draft;  // "*" for every draft
    const char* file;   // relative to the draft folder
    const char* group;  // "*" for every group of the file
    const char* test;   // "*" for every case of the group
    const char* reason;
};

constexpr const char* kRegexOnRe2 =
    "the regex format is checked by compiling the pattern on RE2, which lacks look-behind, back-references and "
    "empty classes and accepts (?i) and (?P<name>)";

// Rows are tried from the top and the first match supplies the reason, so a narrow row must stand
// above a wider one that covers the same case.
constexpr Skip kSkips[] = {
    {"*", "optional/content.json", "*", "*",
     "contentMediaType/contentEncoding only annotate (the drafts make asserting them optional)"},
    {"*", "optional/dependencies-compatibility.json", "*", "*",
     "\"dependencies\" is no keyword of 2019-09 and 2020-12; the validator follows those drafts"},
    {"*", "vocabulary.json", "schema that uses custom metaschema with with no validation vocabulary", "*",
     "custom meta-schemas and $vocabulary are not supported"},
    {"*", "optional/format-assertion.json", "*", "*", "custom meta-schemas and $vocabulary are not supported"},
    {"*", "optional/format/idn-hostname.json", "validation of internationalized host names",
     "A-label that decodes to a disallowed code point is invalid",
     "U+00A1 is valid under the UTS #46 processing of the system ICU, though IDNA2008 disallows it"},
    {"*", "optional/format/ecmascript-regex.json", "Python-specific regular expression syntax is not valid ECMA 262", "*", kRegexOnRe2},
    {"*", "optional/format/ecmascript-regex.json", "global inline flag groups are not valid ECMA 262", "*", kRegexOnRe2},
    {"*", "optional/format/ecmascript-regex.json", "ECMA 262 named groups and backreferences are valid", "*", kRegexOnRe2},
    {"*", "optional/format/ecmascript-regex.json", "ECMA 262 lookbehind is valid, including variable width", "*", kRegexOnRe2},
    {"*", "optional/format/ecmascript-regex.json", "ECMA 262 character classes and escapes", "*", kRegexOnRe2},
};

// "*" is a wildcard only as the whole pattern; inside a longer text it is an ordinary character.
bool Matches(const char* pattern, const std::string& value) { return std::string_view(pattern) == "*" || value == pattern; }

const Skip* FindSkip(const std::string& draft, const std::string& file, const std::string& group,
                     const std::string& test) {
    // The pointer returned refers to the constant table, so it stays valid for the whole run; null
    // means the case must pass.
    for (const Skip& s : kSkips)
        if (Matches(s.draft, draft) && Matches(s.file, file) && Matches(s.group, group) && Matches(s.test, test))
            return &s;
    return nullptr;
}

struct Counts {
    int passed = 0, skipped = 0, failed = 0;
};

// Runs each case of one draft folder and returns that draft's counts. The three reference
// parameters are appended to, not cleared, so RunSuite can gather several drafts in them.
Counts RunDraft(const fs::path& suite, const std::string& draft_dir, Draft draft, std::vector<std::string>& failures,
                std::vector<std::string>& stale_skips, std::map<std::string, std::string>& skipped_groups) {
    Counts counts;
    fs::path dir = suite / "tests" / draft_dir;
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file() && e.path().extension() == ".json") files.push_back(e.path());
    // Directory iteration has no defined order; sorting keeps the failure list the same from run
    // to run.
    std::sort(files.begin(), files.end());
    for (const auto& path : files) {
        // Forward slashes and a path relative to the draft folder give the form kSkips uses, such
        // as "optional/format/idn-hostname.json".
        std::string file = fs::relative(path, dir).generic_string();
        auto doc = ReadJsonFile(path);
        if (!doc) {
            // An unreadable file adds a failure but no count, since the counts are of cases and
            // none could be read.
            failures.push_back(draft_dir + "/" + file + ": " + doc.error().message);
            continue;
        }
        for (const auto& group : *doc) {
            std::string gname = group.at("description").get<std::string>();
            Options opts;
            // Forces the folder's draft even on a schema whose "$schema" names another one.
            opts.draft = draft;
            opts.retriever = SuiteRemotes(suite);
            // Formats are annotations unless a run asks for assertion, as the optional cases do.
            opts.assert_format = file.starts_with("optional/");
            // Each group is compiled once for its cases. A compile error is not reported here but
            // charged to each case below, so the counts stay complete and a skip row can cover it.
            auto v = Compile(group.at("schema"), opts);
            for (const auto& tc : group.at("tests")) {
                std::string tname = tc.at("description").get<std::string>();
                bool want = tc.at("valid").get<bool>();
                std::string id = draft_dir + "/" + file + " | " + gname + " | " + tname;
                bool ok;
                std::string detail;
                if (!v) {
                    ok = false;
                    detail = "compile: " + v.error().message;
                } else {
                    bool got = (*v)->IsValid(tc.at("data"));
                    ok = got == want;
                    // Validate must agree with IsValid.
                    if ((*v)->Validate(tc.at("data")).has_value() != got) {
                        // A disagreement fails the case even when IsValid gave the expected
                        // answer.
                        ok = false;
                        detail = "Validate and IsValid disagree";
                    } else if (!ok) {
                        detail = fmt::format("expected {}", want ? "valid" : "invalid");
                    }
                }
                // The lookup comes after the check has run, because the stale test below needs the
                // real outcome.
                if (const Skip* s = FindSkip(draft_dir, file, gname, tname)) {
                    ++counts.skipped;
                    // A row for all groups collapses to one key, such as
                    // "draft7/optional/content.json | *", so its reason prints once rather than
                    // per group.
                    skipped_groups[draft_dir + "/" + file + " | " + (std::string_view(s->group) == "*" ? "*" : gname)] =
                        s->reason;
                    // Only a row naming a single test can go stale here; one with "*" may cover
                    // cases that pass anyway.
                    if (ok && std::string_view(s->test) != "*") stale_skips.push_back(id);
                    continue;
                }
                if (ok) {
                    ++counts.passed;
                } else {
                    ++counts.failed;
                    failures.push_back(id + ": " + detail);
                }
            }
        }
    }
    return counts;
}

void RunSuite(const fs::path& suite, std::initializer_list<std::pair<const char*, Draft>> drafts) {
    // On failure this returns from RunSuite at once, which gtest allows only in a function
    // returning void.
    ASSERT_TRUE(fs::exists(suite / "tests")) << "json-schema-test-suite not found at " << suite;
    std::vector<std::string> failures, stale;
    std::map<std::string, std::string> skipped;
    Counts all;
    for (auto [dir, draft] : drafts) {
        Counts c = RunDraft(suite, dir, draft, failures, stale, skipped);
        std::printf("[suite] %s: %d passed, %d skipped, %d failed\n", dir, c.passed, c.skipped, c.failed);
        all.passed += c.passed;
        all.skipped += c.skipped;
        all.failed += c.failed;
    }
    for (const auto& [group, reason] : skipped) std::printf("[suite] skipped %s: %s\n", group.c_str(), reason.c_str());
    std::printf("[suite] %s: %d passed, %d failed, %d skipped\n", suite.c_str(), all.passed, all.failed, all.skipped);
    // These failures are non-fatal, so the whole list is reported instead of just its first entry.
    for (const auto& f : failures) ADD_FAILURE() << f;
    for (const auto& s : stale) ADD_FAILURE() << "listed as a skip but passes now: " << s;
}

// Has no skip path: a missing Debian copy fails the assertion in RunSuite.
TEST(SchemaSuite, DebianCopyDrafts4To7) {
    RunSuite(DebianSuiteDir(), {{"draft4", Draft::k4}, {"draft6", Draft::k6}, {"draft7", Draft::k7}});
}

TEST(SchemaSuite, SharedCopyDrafts4To2020) {
    fs::path suite = SharedSuiteDir();
    // Skipping ends the test here. When the copy is missing but required, control falls through
    // and the assertion in RunSuite fails.
    if (!fs::exists(suite / "tests") && !SharedSuiteRequired())
        GTEST_SKIP() << "no copy of the JSON Schema test suite at " << suite
                     << " (KYV_REQUIRE_SHARED_SCHEMA_SUITE=1 makes it required)";
    RunSuite(suite, {{"draft4", Draft::k4},
                                {"draft6", Draft::k6},
                                {"draft7", Draft::k7},
                                {"draft2019-09", Draft::k2019_09},
                                {"draft2020-12", Draft::k2020_12}});
}

}  // namespace
}  // namespace kyv::core::schema

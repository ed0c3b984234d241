// Runs the installed standard test suite (drafts 4, 6 and 7, required and optional cases) and
// prints the pass counts. Known differences are listed in kSkips with their reason; a skip that no
// longer fails is reported too, so the table cannot go stale silently.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/schema/schema.h"

namespace kyv::core::schema {
namespace {

namespace fs = std::filesystem;

fs::path SuiteDir() {
    const char* env = std::getenv("KYV_SCHEMA_SUITE_DIR");
    return env && *env ? fs::path(env) : fs::path("/usr/share/json-schema-test-suite");
}

Result<Json> ReadJsonFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("cannot open " + path.string());
    std::stringstream ss;
    ss << in.rdbuf();
    return json::Parse(ss.str());
}

// The suite's remote documents, as a test-only retriever (the default refuses every fetch).
Retriever SuiteRemotes() {
    return [](const std::string& uri) -> Result<Json> {
        constexpr std::string_view kPrefix = "http://localhost:1234/";
        if (!uri.starts_with(kPrefix)) return fail(kExternalRefsDisabled);
        fs::path file = SuiteDir() / "remotes" / uri.substr(kPrefix.size());
        return ReadJsonFile(file);
    };
}

struct Skip {
    const char* draft;  // "*" for every draft
    const char* file;   // relative to the draft folder
    const char* group;  // "*" for every group of the file
    const char* test;   // "*" for every case of the group
    const char* reason;
};

constexpr Skip kSkips[] = {
    {"*", "optional/content.json", "*", "*",
     "contentMediaType/contentEncoding only annotate (the drafts make asserting them optional)"},
    {"draft7", "optional/format/idn-hostname.json", "validation of internationalized host names",
     "contains illegal char U+302E Hangul single dot tone mark",
     "IDNA2008 disallows U+302E, but the UTS #46 processing of the system ICU accepts it"},
};

bool Matches(const char* pattern, const std::string& value) { return std::string_view(pattern) == "*" || value == pattern; }

const Skip* FindSkip(const std::string& draft, const std::string& file, const std::string& group,
                     const std::string& test) {
    for (const Skip& s : kSkips)
        if (Matches(s.draft, draft) && Matches(s.file, file) && Matches(s.group, group) && Matches(s.test, test))
            return &s;
    return nullptr;
}

struct Counts {
    int passed = 0, skipped = 0, failed = 0;
};

Counts RunDraft(const std::string& draft_dir, Draft draft, std::vector<std::string>& failures,
                std::vector<std::string>& stale_skips, std::map<std::string, std::string>& skipped_groups) {
    Counts counts;
    fs::path dir = SuiteDir() / "tests" / draft_dir;
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file() && e.path().extension() == ".json") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto& path : files) {
        std::string file = fs::relative(path, dir).generic_string();
        auto doc = ReadJsonFile(path);
        if (!doc) {
            failures.push_back(draft_dir + "/" + file + ": " + doc.error().message);
            continue;
        }
        for (const auto& group : *doc) {
            std::string gname = group.at("description").get<std::string>();
            Options opts;
            opts.draft = draft;
            opts.retriever = SuiteRemotes();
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
                        ok = false;
                        detail = "Validate and IsValid disagree";
                    } else if (!ok) {
                        detail = fmt::format("expected {}", want ? "valid" : "invalid");
                    }
                }
                if (const Skip* s = FindSkip(draft_dir, file, gname, tname)) {
                    ++counts.skipped;
                    skipped_groups[draft_dir + "/" + file + " | " + (std::string_view(s->group) == "*" ? "*" : gname)] =
                        s->reason;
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

TEST(SchemaSuite, Drafts4To7PassExceptListedSkips) {
    ASSERT_TRUE(fs::exists(SuiteDir() / "tests")) << "json-schema-test-suite not installed at " << SuiteDir();
    std::vector<std::string> failures, stale;
    std::map<std::string, std::string> skipped;
    for (auto [dir, draft] : {std::pair{"draft4", Draft::k4}, std::pair{"draft6", Draft::k6},
                              std::pair{"draft7", Draft::k7}}) {
        Counts c = RunDraft(dir, draft, failures, stale, skipped);
        std::printf("[suite] %s: %d passed, %d skipped, %d failed\n", dir, c.passed, c.skipped, c.failed);
    }
    for (const auto& [group, reason] : skipped) std::printf("[suite] skipped %s: %s\n", group.c_str(), reason.c_str());
    for (const auto& f : failures) ADD_FAILURE() << f;
    for (const auto& s : stale) ADD_FAILURE() << "listed as a skip but passes now: " << s;
}

}  // namespace
}  // namespace kyv::core::schema

/*
 * Checks the catalogue from two sides: the whole answer byte for byte against a golden file, and
 * the rules its tables must keep. Each test builds the tables it needs anew, then walks them or
 * compares their JSON. The helpers at the top find, serialise and compare rows through the same
 * functions that write the answer, so format names and JSON are judged as published. Exact counts
 * and lists are pinned, so adding a provider or preset means updating the expected numbers here as
 * well as the golden file.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "core/app-server/message.h"
#include "core/tools/catalog.h"
#include "core/tools/rows.h"

namespace kyv::core::tools {
namespace {

using app_server::CatalogToJson;
using app_server::SerializeFormatField;
using app_server::WriteValue;
using Strings = std::vector<std::string>;

std::string Answer() { return WriteValue(CatalogToJson(BuildCatalog())); }

// Asks the serializer for the name instead of keeping a second list of names, so the strings match
// what the answer contains. The field lands in a throwaway object under "format" and is read back.
std::string FormatName(EndpointFormat f) {
    Json j = Json::object();
    SerializeFormatField(j, f);
    return j["format"];
}

// The reference points into the caller's vector, which must outlive it. Throwing on an unknown id
// makes the test fail with the id in its message instead of dereferencing end.
const ModelPreset& Preset(const std::vector<ModelPreset>& presets, std::string_view id) {
    auto it = std::ranges::find(presets, id, &ModelPreset::id);
    if (it == presets.end()) throw std::runtime_error("no preset " + std::string(id));
    return *it;
}

// One preset as model/catalog writes it.
Json PresetJson(std::string_view id) {
    // The temporary table from BuildModelTable lives until the end of this expression, long enough
    // for the preset to be copied into the catalogue and written as JSON.
    return CatalogToJson(ModelCatalog{{}, {Preset(BuildModelTable(), id)}})["presets"][0];
}

// Code points, the measure of a description's length.
std::size_t CodePoints(std::string_view s) {
    // Counts the bytes that do not have the form 10xxxxxx, which in UTF-8 leaves one per
    // character. "套餐" is six bytes, of which four are continuation bytes, so the result is 2.
    return static_cast<std::size_t>(std::ranges::count_if(s, [](char c) { return (c & 0xC0) != 0x80; }));
}

// The first row whose JSON differs, named by its id, so a golden mismatch is readable.
std::string FirstDifference(const Json& got, const Json& want) {
    for (const char* table : {"providers", "presets"}) {
        // A missing table reads as an empty array, so the other side's first row is reported, with
        // "-" for the side that lacks it.
        const Json& a = got.contains(table) ? got[table] : Json::array();
        const Json& b = want.contains(table) ? want[table] : Json::array();
        // Running to the longer length also finds a row that only one side has. Rows are compared
        // by position, so one inserted in the middle is reported at its own place and the shifted
        // rows after it are not listed.
        for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
            if (i < a.size() && i < b.size() && a[i] == b[i]) continue;
            std::string id = i < a.size() ? a[i].value("id", "?") : b[i].value("id", "?");
            return fmt::format("{} row {} ({}):\n  built:  {}\n  golden: {}", table, i, id,
                               i < a.size() ? WriteValue(a[i]) : "-", i < b.size() ? WriteValue(b[i]) : "-");
        }
    }
    // Reached when the rows of both tables agree, so the bytes differ elsewhere: in a member
    // outside the tables or only in layout, such as a newline added at the end of the golden file.
    return "top-level members differ";
}

// The reviewed bytes of the answer. KYV_UPDATE_GOLDEN=1 rewrites the file from the tables.
TEST(Catalog, AnswerEqualsTheGoldenFile) {
    const char* path = std::getenv("KYV_CATALOG_GOLDEN");
    ASSERT_NE(path, nullptr);
    std::string built = Answer();
    if (const char* u = std::getenv("KYV_UPDATE_GOLDEN"); u != nullptr && std::string_view(u) == "1") {
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the file is opened for reading below. After a rewrite the comparison shows no
        // more than that the bytes arrived.
        std::ofstream(path, std::ios::binary) << built;
    }
    std::ifstream f(path, std::ios::binary);
    ASSERT_TRUE(f) << path;
    std::stringstream ss;
    ss << f.rdbuf();
    std::string golden = ss.str();
    // The bytes decide; JSON is parsed only after a mismatch, to name the row that differs.
    if (built != golden) {
        auto g = json::Parse(golden);
        ASSERT_TRUE(g) << "golden file is not JSON";
        FAIL() << FirstDifference(*json::Parse(built), *g);
    }
    // Builds the answer a second time to show that nothing carries over from one call to the next.
    EXPECT_EQ(Answer(), built) << "two answers differ";
}

TEST(Catalog, TablesKeepTheirOrderCountsAndIds) {
    ModelCatalog c = BuildCatalog();
    EXPECT_TRUE(c.allow_custom_provider);
    EXPECT_TRUE(c.allow_custom_model);
    // The two size checks are ASSERT because the indexing below, counts[i] and c.presets[4],
    // relies on them.
    ASSERT_EQ(c.providers.size(), 31u);
    ASSERT_EQ(c.presets.size(), 160u);
    EXPECT_EQ(c.providers.front().id, "deepseek");
    EXPECT_EQ(c.providers.back().id, "nebius");
    EXPECT_EQ(c.presets.front().id, "deepseek-flash");
    EXPECT_EQ(c.presets[4].id, "glm-5.3");  // zhipu's group comes second among the presets
    EXPECT_EQ(c.presets.back().id, "nebius-qwen3.5-397b");

    // The length of each provider's default models, in provider order.
    const std::vector<std::size_t> counts = {4, 8, 10, 4, 4, 5, 5, 4, 8, 4, 5, 12, 3, 4, 4, 4,
                                             4, 3, 3, 3, 4, 2, 3, 24, 6, 3, 2, 1, 4, 5, 5};
    // listed collects ids from the providers' side, preset_ids from the presets' side. When the
    // two are equal and no id was listed twice, each preset belongs to exactly one provider; a
    // preset with a misspelt provider_id would be missing from listed. The counts above add up to
    // 160, the number of presets.
    std::set<std::string> provider_ids, preset_ids, listed;
    for (std::size_t i = 0; i < c.providers.size(); ++i) {
        const auto& p = c.providers[i];
        EXPECT_TRUE(provider_ids.insert(p.id).second) << "duplicate provider " << p.id;
        EXPECT_EQ(p.default_models.size(), counts[i]) << p.id;
        for (const auto& m : p.default_models) {
            EXPECT_TRUE(listed.insert(m).second) << m << " listed twice";
            EXPECT_EQ(Preset(c.presets, m).provider_id, p.id);
        }
    }
    for (const auto& p : c.presets) EXPECT_TRUE(preset_ids.insert(p.id).second) << "duplicate preset " << p.id;
    EXPECT_EQ(listed, preset_ids);

    // A provider's presets are contiguous and in default-model order.
    std::vector<std::string> order;
    for (const auto& p : c.providers)
        for (const auto& m : p.default_models) order.push_back(m);
    std::vector<std::string> by_group;
    for (const auto& p : c.providers)
        for (const auto& s : c.presets)
            if (s.provider_id == p.id) by_group.push_back(s.id);
    EXPECT_EQ(order, by_group);
    std::set<std::string> seen_groups;
    std::string last;
    for (const auto& s : c.presets) {
        // A group that resumes after another one fails here: for the provider sequence A, A, B, A,
        // the second insert of A finds it already in seen_groups.
        if (s.provider_id != last) {
            EXPECT_TRUE(seen_groups.insert(s.provider_id).second) << s.provider_id << " split";
        }
        last = s.provider_id;
    }

    // Returns a copy and does not check for a miss, so call it only with ids known to be in the
    // table.
    auto provider = [&](std::string_view id) { return *std::ranges::find(c.providers, id, &ModelProvider::id); };
    EXPECT_EQ(provider("deepseek").default_models,
              (Strings{"deepseek-flash", "deepseek-v4-pro", "deepseek-flash-responses", "deepseek-v4-pro-responses"}));
    EXPECT_EQ(provider("meta").default_models, Strings{"muse-spark-1.1"});
    EXPECT_EQ(provider("huggingface").api_key_env, "HF_TOKEN");
    EXPECT_EQ(provider("bytedance").api_key_env, "VOLCENGINE_API_KEY");
    EXPECT_EQ(provider("zai").api_key_env, "Z_AI_API_KEY");
}

TEST(Catalog, EveryPresetNamesExactlyOneEndpointOfItsProvider) {
    ModelCatalog c = BuildCatalog();
    std::set<std::pair<std::string, std::string>> named;  // (provider, endpoint api_base + plan + format)
    std::map<std::string, std::set<std::string>> unused;
    for (const auto& p : c.providers) {
        // Plan and format together must be unique within a provider, because that pair is all a
        // preset has to pick its endpoint. minimax can give "api" and "coding" the same chat
        // address, since the plans differ.
        std::set<std::pair<std::string, EndpointFormat>> keys;
        for (const auto& e : p.endpoints) {
            EXPECT_TRUE(keys.insert({e.plan, e.format}).second) << p.id << " repeats " << e.plan;
            EXPECT_TRUE(e.api_base.starts_with("https://")) << e.api_base;
            EXPECT_FALSE(e.api_base.ends_with("/")) << e.api_base;
            // Each endpoint starts out as unused; the preset loop below strikes off the ones it
            // finds.
            unused[p.id].insert(e.plan + " " + FormatName(e.format));
        }
        EXPECT_TRUE(p.website.starts_with("https://")) << p.website;
    }
    for (const auto& s : c.presets) {
        auto p = std::ranges::find(c.providers, s.provider_id, &ModelProvider::id);
        ASSERT_NE(p, c.providers.end()) << s.id;
        // Zero matches would leave the preset without an address, and two would make the choice
        // ambiguous.
        auto n = std::ranges::count_if(p->endpoints,
                                       [&](const ModelEndpoint& e) { return e.plan == s.plan && e.format == s.format; });
        EXPECT_EQ(n, 1) << s.id;
        unused[s.provider_id].erase(s.plan + " " + FormatName(s.format));
    }
    std::set<std::string> left;
    for (const auto& [provider, endpoints] : unused)
        for (const auto& e : endpoints) left.insert(provider + " " + e);
    // These endpoints are published although no preset points at them. A change that leaves
    // another endpoint without a preset, or gives one of these five a preset, must change this
    // list too.
    EXPECT_EQ(left, (std::set<std::string>{"deepseek api anthropic", "dashscope token anthropic",
                                           "mimo api anthropic", "fireworks api anthropic",
                                           "longcat api anthropic"}));

    auto deepseek = c.providers.front();
    ASSERT_EQ(deepseek.endpoints.size(), 3u);
    EXPECT_EQ(deepseek.endpoints[0].format, EndpointFormat::kOpenAIChat);
    EXPECT_EQ(deepseek.endpoints[1].format, EndpointFormat::kAnthropic);
    EXPECT_EQ(deepseek.endpoints[2].format, EndpointFormat::kOpenAIResponses);
    // The chat and Responses rows both have an empty path, so their base is the bare host, and the
    // Anthropic base is that host plus its own path.
    EXPECT_EQ(deepseek.endpoints[0].api_base, deepseek.endpoints[2].api_base);
    EXPECT_EQ(deepseek.endpoints[1].api_base, deepseek.endpoints[0].api_base + "/anthropic");
}

TEST(Catalog, ReasoningLevelsFollowTheFirstMatchingRule) {
    const Strings def = {"off", "low", "medium", "high"}, off_auto = {"off", "auto"}, lhm = {"low", "high", "max"},
                  xhigh = {"off", "low", "medium", "high", "xhigh"};
    struct Case {
        std::string provider, id;
        bool supports;
        Strings want;
    };
    // The cases cover a named id, a provider's catch-all, the fall-through to the default and the
    // early exit for models without reasoning effort. An id such as "anything" works as input
    // because ReasoningLevels looks only at the rules, not at the preset table.
    const Case cases[] = {
        {"zhipu", "glm-5.3", true, lhm},
        {"zhipu", "zhipu-coding-plan-claude", true, lhm},
        {"zhipu", "zhipu-coding-plan-openai", true, off_auto},
        {"zhipu", "glm-5.3", false, {}},
        {"openai", "gpt-5.5-responses", true, xhigh},
        {"openai", "gpt-5.3-codex", true, def},
        {"openai", "gpt-6-luna", true, def},
        {"minimax", "minimax-m-plan-claude", true, lhm},
        {"minimax", "minimax-token-plan-claude", true, off_auto},
        {"stepfun", "step-3.5-flash-2603", true, {"low", "high"}},
        {"stepfun", "step-3.7-flash", true, {"low", "medium", "high"}},
        {"stepfun", "step-9", true, def},
        {"moonshot", "kimi-k3", true, lhm},
        {"moonshot", "kimi-k2.6", true, off_auto},
        {"bytedance", "anything", true, off_auto},
        {"dashscope", "qwen3.6-flash", false, {}},
        {"anthropic", "claude-haiku-4-5", false, {}},
        {"anthropic", "claude-opus-5.5", true, def},
        {"openrouter", "kimi-k3", true, def},  // ids count only with their own provider
        {"ZHIPU", "glm-5.3", true, def},       // provider ids compare exactly
    };
    for (const auto& c : cases) EXPECT_EQ(ReasoningLevels(c.provider, c.id, c.supports), c.want) << c.provider << " " << c.id;
    EXPECT_EQ(DefaultReasoningLevels(), def);

    // Across the table.
    std::map<Strings, int> spread;
    for (const auto& p : BuildModelTable()) ++spread[p.reasoning_levels];
    // The numbers add up to 160 presets. The rules name six ids for low, high, max, four for the
    // list up to xhigh, two for low, medium, high and one for low, high. Since preset ids are
    // unique, these counts are reached only if each named id has a preset with reasoning effort
    // on; a misspelt id in a rule would lower its count.
    EXPECT_EQ(spread, (std::map<Strings, int>{{def, 94}, {off_auto, 28}, {lhm, 6}, {xhigh, 4},
                                               {{"low", "medium", "high"}, 2}, {{"low", "high"}, 1}, {{}, 25}}));
}

TEST(Catalog, PlanModelListsAndRoutingEntries) {
    auto presets = BuildModelTable();
    std::set<std::string> with_lists;
    for (const auto& p : presets) {
        if (p.plan_models.empty()) continue;
        with_lists.insert(p.id);
        EXPECT_NE(p.plan, "api") << p.id;
        for (const auto& m : p.plan_models) {
            // Three signs of a routing entry must agree: a zero context window, one of three known
            // model ids, and no support field that counts as true.
            bool routing = m.context_window == 0;
            EXPECT_EQ(routing, m.model_id == "auto" || m.model_id == "ark-code-latest" || m.model_id == "tc-code-latest");
            EXPECT_EQ(!m.supports_reasoning_effort && !m.supports_vision && !m.supports_tools, routing) << m.model_id;
            if (routing) {
                EXPECT_FALSE(m.reasoning_levels) << m.model_id;
            }
        }
    }
    EXPECT_EQ(with_lists.size(), 13u);
    for (const auto& id : with_lists) {
        if (!id.ends_with("-openai")) continue;
        // Swaps the last six characters: "ark-coding-plan-openai" becomes
        // "ark-coding-plan-claude". A plan without such a twin is skipped, and the zhipu twin is
        // left out because its own list is empty.
        auto twin = id.substr(0, id.size() - 6) + "claude";
        if (std::ranges::find(presets, twin, &ModelPreset::id) != presets.end() && twin != "zhipu-coding-plan-claude") {
            EXPECT_EQ(PresetJson(id)["plan_models"], PresetJson(twin)["plan_models"]) << id;
        }
    }
    // The zhipu openai plan offers its models at "low", "high", "max" though the preset itself has "off", "auto".
    const auto& zhipu = Preset(presets, "zhipu-coding-plan-openai");
    // The two lists come from different places: the preset's from kLevelRules, where this id falls
    // to zhipu's catch-all, and the plan model's from the levels value of its own row.
    EXPECT_EQ(zhipu.reasoning_levels, (Strings{"off", "auto"}));
    EXPECT_EQ(zhipu.plan_models[0].reasoning_levels, (Strings{"low", "high", "max"}));
    EXPECT_TRUE(Preset(presets, "zhipu-coding-plan-claude").plan_models.empty());
}

TEST(Catalog, ToolServersComeWithSixPlanPresetsOnly) {
    std::map<std::string, Strings> got;
    for (const auto& p : BuildModelTable()) {
        EXPECT_FALSE(p.supports_image_generation || p.supports_video_generation || p.supports_speech_synthesis);
        // A preset without servers creates no key, so the equality below also shows that no other
        // preset has any. The names keep the order in which BundledMcp returns them.
        for (const auto& s : p.bundled_mcp) got[p.id].push_back(s.name);
    }
    const Strings glm = {"__bundled_glm_web_search", "__bundled_glm_web_reader", "__bundled_glm_vision"};
    const Strings mm = {"__bundled_minimax_coding_plan"};
    EXPECT_EQ(got, (std::map<std::string, Strings>{{"zhipu-coding-plan-openai", glm},
                                                    {"zhipu-coding-plan-claude", glm},
                                                    {"minimax-m-plan-openai", mm},
                                                    {"minimax-m-plan-claude", mm},
                                                    {"minimax-token-plan-openai", mm},
                                                    {"minimax-token-plan-claude", mm}}));
    // Ids are compared whole, so a shared prefix is not enough.
    EXPECT_TRUE(BundledMcp("zhipu-coding-plan").empty());
}

TEST(Catalog, ToolServerRowsAsWritten) {
    Json servers = PresetJson("zhipu-coding-plan-openai")["bundled_mcp"];
    std::string zhipu_host(ProviderRowOf("zhipu").api_host);
    // The host is taken from the provider row, so the expected text follows when the table's
    // address changes. Object keys are expected in alphabetical order, not in the order the
    // builder sets them.
    EXPECT_EQ(WriteValue(servers[0]),
              R"({"auth":{"headers_env":{"Authorization":"Bearer ${ZHIPU_API_KEY}"},"token":"${ZHIPU_API_KEY}","type":"bearer"},"base_url":")" +
                  zhipu_host +
                  R"(/api/mcp/web_search_prime/mcp","enabled":true,"name":"__bundled_glm_web_search","target":"GLM 联网搜索","transport":"http","type":"http"})");
    EXPECT_EQ(servers[1]["base_url"], zhipu_host + "/api/mcp/web_reader/mcp");
    EXPECT_EQ(WriteValue(servers[2]),
              R"({"args":["-y","@z_ai/mcp-server"],"command":"npx","enabled":true,"envs":{"Z_AI_API_KEY":"${ZHIPU_API_KEY}","Z_AI_MODE":"ZHIPU"},"name":"__bundled_glm_vision","target":"GLM 识图","transport":"stdio","type":"stdio"})");

    Json minimax = PresetJson("minimax-m-plan-openai")["bundled_mcp"][0];
    std::string minimax_host(ProviderRowOf("minimax").api_host);
    EXPECT_EQ(WriteValue(minimax),
              R"({"args":["minimax-coding-plan-mcp"],"command":"uvx","enabled":true,"envs":{"MINIMAX_API_HOST":")" +
                  minimax_host +
                  R"(","MINIMAX_API_KEY":"${MINIMAX_API_KEY}"},"name":"__bundled_minimax_coding_plan","target":"MiniMax 联网搜索 + 识图","transport":"stdio","type":"stdio"})");
    EXPECT_EQ(minimax_host.find('/', 8), std::string::npos) << "scheme and host only";
}

// The published placeholders are text: the named variables are never read.
TEST(Catalog, PlaceholdersStayUnexpandedWhenTheVariablesAreSet) {
    std::string before = Answer();
    for (const char* v : {"ZHIPU_API_KEY", "MINIMAX_API_KEY", "Z_AI_API_KEY", "MINIMAX_API_HOST", "DEEPSEEK_API_KEY"})
        ASSERT_EQ(setenv(v, "sk-secret-from-env", 1), 0);
    std::string after = Answer();
    for (const char* v : {"ZHIPU_API_KEY", "MINIMAX_API_KEY", "Z_AI_API_KEY", "MINIMAX_API_HOST", "DEEPSEEK_API_KEY"})
        unsetenv(v);
    // Equality alone would also hold if the placeholders were missing from both answers, so the
    // last two checks look for them by name.
    EXPECT_EQ(after, before);
    EXPECT_EQ(after.find("sk-secret-from-env"), std::string::npos);
    EXPECT_NE(after.find(R"("token":"${ZHIPU_API_KEY}")"), std::string::npos);
    EXPECT_NE(after.find(R"("MINIMAX_API_KEY":"${MINIMAX_API_KEY}")"), std::string::npos);
}

// Names, tags and descriptions are ours; these are the rules they keep.
TEST(Catalog, DisplayContentKeepsItsRules) {
    // A closed list: a tag outside it fails below, so a new tag has to be added here too.
    const std::set<std::string> vocabulary = {
        "推荐", "旗舰", "快速", "多模态", "全模态", "编程", "推理", "通用", "主力", "轻量", "经济", "免费", "开源",
        "旧版", "实验", "实时", "高速", "超高速", "超低延迟", "联网搜索", "套餐", "Plan", "Token Plan", "M Plan",
        "OpenAI", "Claude", "Responses", "Agent", "Agentic", "Coding", "2.0", "2.1", "1M", "500K", "512K", "400K",
        "256K", "250K", "224K", "204K", "200K", "128K"};
    // Our choice of size tag for each context window in the table.
    const std::map<int64_t, std::string> size_tag = {
        {1'000'000, "1M"}, {1'048'576, "1M"},  {1'048'575, "1M"},  {1'050'000, "1M"},   {524'288, "512K"},
        {512'000, "512K"}, {500'000, "500K"},  {400'000, "400K"},  {262'144, "256K"},   {256'000, "256K"},
        {250'000, "250K"}, {224'000, "224K"},  {204'800, "204K"},  {200'000, "200K"},   {202'800, "200K"},
        {131'072, "128K"}, {128'000, "128K"},  {128'072, "128K"}};
    const std::set<std::string> named_plans = {
        "zhipu-coding-plan-openai", "zhipu-coding-plan-claude", "dashscope-token-plan-openai", "ark-coding-plan-openai",
        "ark-coding-plan-claude", "ark-agent-plan-openai", "ark-agent-plan-claude", "minimax-m-plan-openai",
        "minimax-m-plan-claude", "minimax-token-plan-openai", "minimax-token-plan-claude", "mimo-token-plan-openai",
        "mimo-token-plan-claude", "tencent-token-plan-openai"};
    std::set<std::string> names;
    for (const auto& p : BuildModelTable()) {
        SCOPED_TRACE(p.id);
        EXPECT_FALSE(p.name.empty());
        EXPECT_TRUE(names.insert(p.name).second) << "name repeats: " << p.name;
        EXPECT_GE(p.tags.size(), 1u);
        EXPECT_LE(p.tags.size(), 7u);
        EXPECT_EQ(std::set<std::string>(p.tags.begin(), p.tags.end()).size(), p.tags.size());
        for (const auto& t : p.tags) EXPECT_TRUE(vocabulary.contains(t)) << t;
        // A plan preset must carry the tag exactly once; an "api" preset must not carry it.
        EXPECT_EQ(std::ranges::count(p.tags, "套餐") == 1, p.plan != "api");
        if (p.format == EndpointFormat::kOpenAIResponses) {
            EXPECT_EQ(std::ranges::count(p.tags, "Responses"), 1);
        }
        if (named_plans.contains(p.id)) {
            EXPECT_EQ(p.tags.back(), p.format == EndpointFormat::kAnthropic ? "Claude" : "OpenAI");
        }
        // ASSERT guards the at() call on the next line. A new context window needs an entry in
        // size_tag first; 202'800, for example, is tagged "200K".
        ASSERT_TRUE(size_tag.contains(p.context_window));
        EXPECT_EQ(std::ranges::count(p.tags, size_tag.at(p.context_window)), 1);

        // One Chinese sentence of 11 to 101 characters.
        EXPECT_GE(CodePoints(p.description), 11u);
        EXPECT_LE(CodePoints(p.description), 101u);
        EXPECT_TRUE(p.description.ends_with("。"));
        // find returns the first full stop, and the character takes three bytes, so a match three
        // bytes before the end means there is no earlier one. In a description of 90 bytes the
        // first must be at offset 87.
        EXPECT_EQ(p.description.find("。"), p.description.size() - std::string_view("。").size());
        EXPECT_TRUE(std::ranges::any_of(p.description, [](char c) {
            // char may be signed, and such a byte would then be negative and fail the range test,
            // hence the cast. The closing full stop starts with 0xE3, so it does not count as an
            // ideograph.
            auto b = static_cast<unsigned char>(c);
            return b >= 0xE4 && b <= 0xE9;  // lead byte of a CJK ideograph
        }));
    }
}

}  // namespace
}  // namespace kyv::core::tools

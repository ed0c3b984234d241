/*
 * Turns the constant provider and preset rows into the owned strings and vectors of a
 * ModelCatalog. BuildCatalog calls BuildProviderTable and BuildModelTable, which read the same
 * preset rows independently, so neither needs the other's result. Each preset row passes through
 * MakeModel, where the provider id and preset id select the reasoning levels from kLevelRules and
 * the preset id alone selects the tool servers. Those servers take their hosts from the provider
 * rows through ProviderRowOf, which aborts on an unknown id, and carry key placeholders instead of
 * key values.
 */
#include "core/tools/catalog.h"

#include <algorithm>
#include <array>
#include <span>

#include "core/tools/rows.h"

namespace kyv::core::tools {
namespace {

using Levels = std::span<const std::string_view>;

constexpr std::string_view kOffAuto[] = {"off", "auto"};
constexpr std::string_view kLowHigh[] = {"low", "high"};
constexpr std::string_view kLowMediumHigh[] = {"low", "medium", "high"};
constexpr std::string_view kLowHighMax[] = {"low", "high", "max"};
constexpr std::string_view kOffLowHighMax[] = {"off", "low", "high", "max"};
constexpr std::string_view kDefaultLevels[] = {"off", "low", "medium", "high"};
constexpr std::string_view kUpToXhigh[] = {"off", "low", "medium", "high", "xhigh"};

// The first line whose provider matches, and whose ids name the row's id or are all empty (any
// id), decides a row's reasoning levels.
struct LevelRule {
    std::string_view provider_id;
    // Fill from the front: Matches looks only at ids[0] to tell whether the line accepts any id,
    // and unused slots stay empty. A line holds four ids at most, so a fifth needs a wider array
    // or a second line for the same provider.
    std::array<std::string_view, 4> ids;
    Levels levels;
};

// Lines that name ids must stand above their provider's catch-all, or the catch-all would win
// first. With zhipu, "glm-5.3" stops at the first line and gets low, high, max, while
// "zhipu-coding-plan-openai" falls to the second and gets off, auto. openai and stepfun have no
// catch-all, so their other ids reach the default levels.
constexpr LevelRule kLevelRules[] = {
    {"zhipu", {"glm-5.3", "glm-5.3-flash", "zhipu-coding-plan-claude"}, kLowHighMax},
    {"zhipu", {}, kOffAuto},
    {"openai", {"gpt-5.5", "gpt-5.4", "gpt-5.4-mini", "gpt-5.5-responses"}, kUpToXhigh},
    {"minimax", {"minimax-m-plan-openai", "minimax-m-plan-claude"}, kLowHighMax},
    {"minimax", {}, kOffAuto},
    {"stepfun", {"step-3.5-flash-2603"}, kLowHigh},
    {"stepfun", {"step-5-preview", "step-3.7-flash"}, kLowMediumHigh},
    {"moonshot", {"kimi-k3"}, kLowHighMax},
    {"moonshot", {}, kOffAuto},
    {"deepseek", {}, kOffAuto},
    {"bytedance", {}, kOffAuto},
    {"dashscope", {}, kOffAuto},
    {"anthropic", {}, kDefaultLevels},
};

bool Matches(const LevelRule& rule, std::string_view provider_id, std::string_view id) {
    if (rule.provider_id != provider_id) return false;
    if (rule.ids[0].empty()) return true;
    return std::ranges::find(rule.ids, id) != rule.ids.end();
}

std::vector<std::string> ToStrings(Levels levels) { return {levels.begin(), levels.end()}; }

// A placeholder the consumer of a tool server row fills from its own environment.
std::string Placeholder(std::string_view variable) { return "${" + std::string(variable) + "}"; }

// The id must be in the provider table, since ProviderRowOf aborts otherwise. The host has no
// trailing slash, so callers append a path that starts with one.
std::string ApiHostOf(std::string_view provider_id) { return std::string(ProviderRowOf(provider_id).api_host); }

BundledMcpServer GlmWebSearch() {
    return BuildBuiltinMcpHttp("__bundled_glm_web_search", "GLM 联网搜索",
                               ApiHostOf("zhipu") + "/api/mcp/web_search_prime/mcp");
}
BundledMcpServer GlmWebReader() {
    return BuildBuiltinMcpHttp("__bundled_glm_web_reader", "GLM 网页读取",
                               ApiHostOf("zhipu") + "/api/mcp/web_reader/mcp");
}
BundledMcpServer GlmVision() {
    return BuildBuiltinMcpStdio("__bundled_glm_vision", "GLM 识图", "npx", {"-y", "@z_ai/mcp-server"},
                                {{"Z_AI_API_KEY", Placeholder("ZHIPU_API_KEY")}, {"Z_AI_MODE", "ZHIPU"}});
}
BundledMcpServer MinimaxCodingPlan() {
    return BuildBuiltinMcpStdio("__bundled_minimax_coding_plan", "MiniMax 联网搜索 + 识图", "uvx",
                                {"minimax-coding-plan-mcp"},
                                {{"MINIMAX_API_KEY", Placeholder("MINIMAX_API_KEY")},
                                 {"MINIMAX_API_HOST", ApiHostOf("minimax")}});
}

PlanModel MakePlanModel(const PlanModelRow& row) {
    PlanModel m{.model_id = std::string(row.model_id), .label = std::string(row.label),
                .context_window = row.context_window};
    // For kRouting the three support fields stay as PlanModel initialises them, so no capability
    // is claimed for the entry.
    if (row.caps != kRouting) {
        m.supports_reasoning_effort = (row.caps & R) != 0;
        m.supports_vision = (row.caps & V) != 0;
        m.supports_tools = (row.caps & T) != 0;
    }
    // kUnset leaves reasoning_levels without a value. There is no default case, so a new
    // PlanLevels value would also leave it unset until it gets a case here.
    switch (row.levels) {
        case PlanLevels::kUnset: break;
        case PlanLevels::kLowHighMax: m.reasoning_levels = ToStrings(kLowHighMax); break;
        case PlanLevels::kOffLowHighMax: m.reasoning_levels = ToStrings(kOffLowHighMax); break;
    }
    return m;
}

}  // namespace

std::vector<std::string> DefaultReasoningLevels() { return ToStrings(kDefaultLevels); }

std::vector<std::string> ReasoningLevels(std::string_view provider_id, std::string_view id,
                                         bool supports_reasoning_effort) {
    // This test comes before the rules, so a model without reasoning effort gets an empty list
    // even when a line names it, as with zhipu "glm-5.3" and false.
    if (!supports_reasoning_effort) return {};
    for (const auto& rule : kLevelRules)
        if (Matches(rule, provider_id, id)) return ToStrings(rule.levels);
    return DefaultReasoningLevels();
}

std::vector<BundledMcpServer> BundledMcp(std::string_view id) {
    if (id == "minimax-m-plan-openai" || id == "minimax-m-plan-claude" || id == "minimax-token-plan-openai" ||
        id == "minimax-token-plan-claude")
        return {MinimaxCodingPlan()};
    if (id == "zhipu-coding-plan-openai" || id == "zhipu-coding-plan-claude")
        return {GlmWebSearch(), GlmWebReader(), GlmVision()};
    return {};
}

BundledMcpServer BuildBuiltinMcpHttp(std::string name, std::string target, std::string base_url) {
    BundledMcpServer s{.name = std::move(name), .type = "http", .target = std::move(target),
                       .base_url = std::move(base_url), .transport = "http", .enabled = true};
    constexpr std::string_view kKeyVariable = "ZHIPU_API_KEY";
    // The token holds the bare placeholder and the header the same one after "Bearer ", so both
    // are filled from one variable. The key name is fixed here, whatever base_url is passed.
    s.auth = McpServerAuth{.type = "bearer", .token = Placeholder(kKeyVariable),
                           .headers_env = {{"Authorization", "Bearer " + Placeholder(kKeyVariable)}}};
    return s;
}

BundledMcpServer BuildBuiltinMcpStdio(std::string name, std::string target, std::string command,
                                      std::vector<std::string> args,
                                      std::vector<std::pair<std::string, std::string>> envs) {
    BundledMcpServer s{.name = std::move(name), .type = "stdio", .target = std::move(target),
                       .command = std::move(command), .transport = "stdio", .args = std::move(args), .enabled = true};
    // envs is this function's own copy, so its strings can be moved out. If a key occurs twice,
    // the later pair wins.
    for (auto& [k, v] : envs) s.envs.insert_or_assign(std::move(k), std::move(v));
    return s;
}

ModelPreset MakeModel(std::string id, std::string name, std::string provider_id, std::string model_name,
                      std::string plan, EndpointFormat format, int64_t context_window, std::vector<std::string> tags,
                      std::string description, bool supports_reasoning_effort, bool supports_vision,
                      bool supports_tools, std::vector<PlanModel> plan_models) {
    ModelPreset p;
    // Both lookups must run before id and provider_id are moved from below. Afterwards those
    // strings have unspecified contents, and the preset could silently get the default levels and
    // no tool servers.
    p.reasoning_levels = ReasoningLevels(provider_id, id, supports_reasoning_effort);
    p.bundled_mcp = BundledMcp(id);
    p.id = std::move(id);
    p.name = std::move(name);
    p.provider_id = std::move(provider_id);
    p.model_name = std::move(model_name);
    p.plan = std::move(plan);
    p.description = std::move(description);
    p.tags = std::move(tags);
    p.context_window = context_window;
    p.format = format;
    p.supports_reasoning_effort = supports_reasoning_effort;
    p.supports_vision = supports_vision;
    p.supports_tools = supports_tools;
    p.supports_image_generation = p.supports_video_generation = p.supports_speech_synthesis = false;
    p.plan_models = std::move(plan_models);
    return p;
}

std::vector<ModelPreset> BuildModelTable() {
    std::vector<ModelPreset> out;
    out.reserve(PresetRows().size());
    for (const auto& row : PresetRows()) {
        std::vector<std::string> tags;
        for (auto t : row.tags) {
            // The first empty tag ends the row's list; a tag placed after an empty slot would be
            // lost.
            if (t.empty()) break;
            tags.emplace_back(t);
        }
        std::vector<PlanModel> plan_models;
        for (const auto& m : row.plan_models) plan_models.push_back(MakePlanModel(m));
        // An empty model_name in the row means the id is also the model name.
        out.push_back(MakeModel(std::string(row.id), std::string(row.name), std::string(row.provider_id),
                                std::string(row.model_name.empty() ? row.id : row.model_name), std::string(row.plan),
                                row.format, row.context_window, std::move(tags), std::string(row.description),
                                (row.caps & R) != 0, (row.caps & V) != 0, (row.caps & T) != 0,
                                std::move(plan_models)));
    }
    return out;
}

ModelProvider MakeProvider(std::string id, std::string name, std::string website, std::string api_key_env,
                           std::vector<ModelEndpoint> endpoints) {
    ModelProvider p{.id = std::move(id), .name = std::move(name), .website = std::move(website),
                    .api_key_env = std::move(api_key_env), .endpoints = std::move(endpoints)};
    // Compares with p.id because the parameter id has already been moved from. The scan keeps
    // preset order, and a provider no preset names gets an empty list.
    for (const auto& row : PresetRows())
        if (row.provider_id == p.id) p.default_models.emplace_back(row.id);
    return p;
}

std::vector<ModelProvider> BuildProviderTable() {
    std::vector<ModelProvider> out;
    out.reserve(ProviderRows().size());
    for (const auto& row : ProviderRows()) {
        std::vector<ModelEndpoint> endpoints;
        for (const auto& e : row.endpoints) {
            if (e.plan.empty()) break;
            // Host and path are joined as they stand. For dashscope's "token" chat endpoint that
            // is plan_host plus "/compatible-mode/v1"; for deepseek's chat endpoint the path is
            // empty and the base is api_host alone.
            std::string base(e.host == kPlanHost ? row.plan_host : row.api_host);
            base += e.path;
            endpoints.push_back(
                ModelEndpoint{.plan = std::string(e.plan), .api_base = std::move(base), .format = e.format});
        }
        out.push_back(MakeProvider(std::string(row.id), std::string(row.name), std::string(row.website),
                                   std::string(row.api_key_env), std::move(endpoints)));
    }
    return out;
}

ModelCatalog BuildCatalog() {
    ModelCatalog c;
    c.providers = BuildProviderTable();
    c.presets = BuildModelTable();
    return c;
}

}  // namespace kyv::core::tools

// The provider table. The addresses (web site, API host, a plan's own API host) are the vendors'
// public addresses, kept here in one place; the paths after them are fixed by each vendor's API.
#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <span>
#include <string_view>

#include "core/tools/formats.h"
#include "core/tools/rows.h"

namespace kyv::core::tools {
namespace {

// Each row gives id, display name, key variable, web site, API host and plan host, then its
// endpoints as plan, format, host choice and path. BuildProviderTable joins host and path as they
// stand, so a host has no trailing slash and a path is empty or starts with one. A kPlanHost
// endpoint needs a non-empty plan host; dashscope, mimo and tencent have one. Paths of
// Anthropic-format endpoints carry no version segment: bytedance's "coding" plan has
// "/api/coding/v3" for chat but "/api/coding" for Anthropic.
constexpr ProviderRow kProviders[] = {
    {"deepseek", "DeepSeek", "DEEPSEEK_API_KEY",
     "https://www.deepseek.com", "https://api.deepseek.com", "",
     {{{"api", kChat, kApiHost, ""},
       {"api", kAnthropic, kApiHost, "/anthropic"},
       {"api", kResponses, kApiHost, ""}}}},
    {"dashscope", "阿里云通义", "DASHSCOPE_API_KEY",
     "https://bailian.console.aliyun.com", "https://dashscope.aliyuncs.com", "https://coding.dashscope.aliyuncs.com",
     {{{"api", kChat, kApiHost, "/compatible-mode/v1"},
       {"token", kChat, kPlanHost, "/compatible-mode/v1"},
       {"token", kAnthropic, kPlanHost, "/apps/anthropic"}}}},
    {"bytedance", "字节豆包", "VOLCENGINE_API_KEY",
     "https://www.volcengine.com", "https://ark.cn-beijing.volces.com", "",
     {{{"api", kChat, kApiHost, "/api/v3"},
       {"coding", kChat, kApiHost, "/api/coding/v3"},
       {"coding", kAnthropic, kApiHost, "/api/coding"},
       {"agent", kChat, kApiHost, "/api/plan/v3"},
       {"agent", kAnthropic, kApiHost, "/api/plan"}}}},
    {"zhipu", "智谱 GLM", "ZHIPU_API_KEY",
     "https://bigmodel.cn", "https://open.bigmodel.cn", "",
     {{{"api", kChat, kApiHost, "/api/paas/v4"},
       {"coding", kChat, kApiHost, "/api/coding/paas/v4"},
       {"coding", kAnthropic, kApiHost, "/api/anthropic"}}}},
    {"moonshot", "Moonshot", "MOONSHOT_API_KEY",
     "https://platform.moonshot.cn", "https://api.moonshot.cn", "",
     {{{"api", kChat, kApiHost, "/v1"}}}},
    {"minimax", "MiniMax", "MINIMAX_API_KEY",
     "https://www.minimaxi.com", "https://api.minimaxi.com", "",
     {{{"api", kChat, kApiHost, "/v1"},
       {"coding", kChat, kApiHost, "/v1"},
       {"coding", kAnthropic, kApiHost, "/anthropic"}}}},
    {"mimo", "小米 MiMo", "MIMO_API_KEY",
     "https://platform.xiaomimimo.com", "https://api.xiaomimimo.com", "https://token-plan-cn.xiaomimimo.com",
     {{{"api", kChat, kApiHost, "/v1"},
       {"api", kAnthropic, kApiHost, "/anthropic"},
       {"token", kChat, kPlanHost, "/v1"},
       {"token", kAnthropic, kPlanHost, "/anthropic"}}}},
    {"gemini", "Google Gemini", "GEMINI_API_KEY",
     "https://ai.google.dev", "https://generativelanguage.googleapis.com", "",
     {{{"api", kChat, kApiHost, "/v1beta/openai"}}}},
    {"openai", "OpenAI", "OPENAI_API_KEY",
     "https://openai.com", "https://api.openai.com", "",
     {{{"api", kChat, kApiHost, "/v1"},
       {"api", kResponses, kApiHost, "/v1"}}}},
    {"anthropic", "Anthropic", "ANTHROPIC_API_KEY",
     "https://www.anthropic.com", "https://api.anthropic.com", "",
     {{{"api", kAnthropic, kApiHost, ""}}}},
    {"tencent", "腾讯混元", "TENCENT_API_KEY",
     "https://cloud.tencent.com/product/hunyuan", "https://api.hunyuan.cloud.tencent.com", "https://api.lkeap.cloud.tencent.com",
     {{{"api", kChat, kApiHost, "/v1"},
       {"token", kChat, kPlanHost, "/plan/v3"}}}},
    {"openrouter", "OpenRouter", "OPENROUTER_API_KEY",
     "https://openrouter.ai", "https://openrouter.ai", "",
     {{{"api", kChat, kApiHost, "/api/v1"}}}},
    {"xai", "xAI Grok", "XAI_API_KEY",
     "https://x.ai", "https://api.x.ai", "",
     {{{"api", kChat, kApiHost, "/v1"}}}},
    {"mistral", "Mistral", "MISTRAL_API_KEY",
     "https://mistral.ai", "https://api.mistral.ai", "",
     {{{"api", kChat, kApiHost, "/v1"}}}},
    {"groq", "Groq", "GROQ_API_KEY",
     "https://groq.com", "https://api.groq.com", "",
     {{{"api", kChat, kApiHost, "/openai/v1"}}}},
    {"together", "Together AI", "TOGETHER_API_KEY",
     "https://www.together.ai", "https://api.together.xyz", "",
     {{{"api", kChat, kApiHost, "/v1"}}}},
    {"fireworks", "Fireworks AI", "FIREWORKS_API_KEY",
     "https://fireworks.ai", "https://api.fireworks.ai", "",
     {{{"api", kChat, kApiHost, "/inference/v1"},
       {"api", kAnthropic, kApiHost, "/inference"}}}},
    {"cerebras", "Cerebras", "CEREBRAS_API_KEY",
     "https://www.cerebras.ai", "https://api.cerebras.ai", "",
     {{{"api", kChat, kApiHost, "/v1"}}}},
    {"nvidia", "NVIDIA NIM", "NVIDIA_API_KEY",
     "https://build.nvidia.com", "https://integrate.api.nvidia.com", "",
     {{{"api", kChat, kApiHost, "/v1"}}}},
    {"huggingface", "Hugging Face", "HF_TOKEN",
     "https://huggingface.co", "https://router.huggingface.co", "",
     {{{"api", kChat, kApiHost, "/v1"}}}},
    {"baseten", "Baseten", "BASETEN_API_KEY",
     "https://www.baseten.co", "https://inference.baseten.co", "",
     {{{"api", kChat, kApiHost, "/v1"}}}},
    {"zai", "Z.ai 智谱国际版", "Z_AI_API_KEY",
     "https://z.ai", "https://api.z.ai", "",
     {{{"api", kChat, kApiHost, "/api/paas/v4"},
       {"coding", kChat, kApiHost, "/api/coding/paas/v4"}}}},
    {"perplexity", "Perplexity", "PERPLEXITY_API_KEY",
     "https://www.perplexity.ai", "https://api.perplexity.ai", "",
     {{{"api", kChat, kApiHost, ""}}}},
    {"opencode", "OpenCode Go", "OPENCODE_API_KEY",
     "https://opencode.ai", "https://opencode.ai", "",
     {{{"go", kChat, kApiHost, "/zen/go/v1"},
       {"go", kAnthropic, kApiHost, "/zen/go"},
       {"go", kResponses, kApiHost, "/zen/go/v1"}}}},
    {"siliconflow", "硅基流动", "SILICONFLOW_API_KEY",
     "https://siliconflow.cn", "https://api.siliconflow.cn", "",
     {{{"api", kChat, kApiHost, "/v1"}}}},
    {"stepfun", "阶跃星辰", "STEPFUN_API_KEY",
     "https://platform.stepfun.com", "https://api.stepfun.com", "",
     {{{"api", kChat, kApiHost, "/v1"}}}},
    {"longcat", "美团 LongCat", "LONGCAT_API_KEY",
     "https://longcat.chat", "https://api.longcat.chat", "",
     {{{"api", kChat, kApiHost, "/openai"},
       {"api", kAnthropic, kApiHost, "/anthropic"}}}},
    {"meta", "Meta Model API", "META_API_KEY",
     "https://llama.developer.meta.com", "https://api.llama.com", "",
     {{{"api", kChat, kApiHost, "/v1"}}}},
    {"cohere", "Cohere", "COHERE_API_KEY",
     "https://cohere.com", "https://api.cohere.ai", "",
     {{{"api", kChat, kApiHost, "/compatibility/v1"}}}},
    {"deepinfra", "DeepInfra", "DEEPINFRA_API_KEY",
     "https://deepinfra.com", "https://api.deepinfra.com", "",
     {{{"api", kChat, kApiHost, "/v1/openai"}}}},
    {"nebius", "Nebius Token Factory", "NEBIUS_API_KEY",
     "https://nebius.com", "https://api.studio.nebius.com", "",
     {{{"api", kChat, kApiHost, "/v1"}}}},
};

}  // namespace

// The span covers a constexpr array with static storage, so it stays valid for the whole run and
// nothing needs freeing. BuildProviderTable keeps the row order in the answer, endpoints included,
// so moving a row changes the published bytes. The test's list of default-model counts follows the
// same order and has to move with it.
std::span<const ProviderRow> ProviderRows() { return kProviders; }

// Looks up one row by its exact id, case included, and returns a reference into the static table.
// catalog.cpp uses it to take the hosts of "zhipu" and "minimax" for the bundled tool servers, so
// removing or renaming either row ends the process once BundledMcp is asked for a plan that comes
// with those servers. The same ids also stand in kLevelRules and in the preset rows' provider_id,
// where this lookup does not notice a mismatch, so a rename has to cover all of them.
const ProviderRow& ProviderRowOf(std::string_view id) {
    // A linear search over 31 rows that compares only the id member, through the projection. The
    // first match wins, and it is the only one as long as ids are unique, which the catalogue test
    // checks.
    auto it = std::ranges::find(kProviders, id, &ProviderRow::id);
    // The function returns a reference, so it has nothing to hand back on a miss. Unlike assert,
    // abort also stops a build with NDEBUG, and no caller can catch it, so pass only ids written
    // in the code, not ones that arrive in a request or a setting.
    if (it == std::end(kProviders)) std::abort();  // a typo in the tables, caught by every test
    return *it;
}

}  // namespace kyv::core::tools

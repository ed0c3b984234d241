// The provider table. The addresses (web site, API host, a plan's own API host) are settings of
// the table: placeholders under the reserved .example name stand for the vendors' public
// addresses until each is confirmed; only the paths are fixed.
#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <span>
#include <string_view>

#include "core/tools/formats.h"
#include "core/tools/rows.h"

namespace kyv::core::tools {
namespace {

constexpr ProviderRow kProviders[] = {
    {"deepseek", "DeepSeek", "DEEPSEEK_API_KEY",
     "https://deepseek.example", "https://api.deepseek.example", "",
     {{{"api", kChat, kApiHost, ""},
       {"api", kAnthropic, kApiHost, "/anthropic"},
       {"api", kResponses, kApiHost, ""}}}},
    {"dashscope", "阿里云通义", "DASHSCOPE_API_KEY",
     "https://dashscope.example", "https://api.dashscope.example", "https://token-plan.dashscope.example",
     {{{"api", kChat, kApiHost, "/compatible-mode/v1"},
       {"token", kChat, kPlanHost, "/compatible-mode/v1"},
       {"token", kAnthropic, kPlanHost, "/apps/anthropic"}}}},
    {"bytedance", "字节豆包", "VOLCENGINE_API_KEY",
     "https://bytedance.example", "https://api.bytedance.example", "",
     {{{"api", kChat, kApiHost, "/api/v3"},
       {"coding", kChat, kApiHost, "/api/coding/v3"},
       {"coding", kAnthropic, kApiHost, "/api/coding"},
       {"agent", kChat, kApiHost, "/api/plan/v3"},
       {"agent", kAnthropic, kApiHost, "/api/plan"}}}},
    {"zhipu", "智谱 GLM", "ZHIPU_API_KEY",
     "https://zhipu.example", "https://api.zhipu.example", "",
     {{{"api", kChat, kApiHost, "/api/paas/v4"},
       {"coding", kChat, kApiHost, "/api/coding/paas/v4"},
       {"coding", kAnthropic, kApiHost, "/api/anthropic"}}}},
    {"moonshot", "Moonshot", "MOONSHOT_API_KEY",
     "https://moonshot.example", "https://api.moonshot.example", "",
     {{{"api", kChat, kApiHost, "/v1"}}}},
    {"minimax", "MiniMax", "MINIMAX_API_KEY",
     "https://minimax.example", "https://api.minimax.example", "",
     {{{"api", kChat, kApiHost, "/v1"},
       {"coding", kChat, kApiHost, "/v1"},
       {"coding", kAnthropic, kApiHost, "/anthropic"}}}},
    {"mimo", "小米 MiMo", "MIMO_API_KEY",
     "https://mimo.example", "https://api.mimo.example", "https://token-plan.mimo.example",
     {{{"api", kChat, kApiHost, "/v1"},
       {"api", kAnthropic, kApiHost, "/anthropic"},
       {"token", kChat, kPlanHost, "/v1"},
       {"token", kAnthropic, kPlanHost, "/anthropic"}}}},
    {"gemini", "Google Gemini", "GEMINI_API_KEY",
     "https://gemini.example", "https://api.gemini.example", "",
     {{{"api", kChat, kApiHost, "/v1beta/openai"}}}},
    {"openai", "OpenAI", "OPENAI_API_KEY",
     "https://openai.example", "https://api.openai.example", "",
     {{{"api", kChat, kApiHost, "/v1"},
       {"api", kResponses, kApiHost, "/v1"}}}},
    {"anthropic", "Anthropic", "ANTHROPIC_API_KEY",
     "https://anthropic.example", "https://api.anthropic.example", "",
     {{{"api", kAnthropic, kApiHost, ""}}}},
    {"tencent", "腾讯混元", "TENCENT_API_KEY",
     "https://tencent.example", "https://api.tencent.example", "https://token-plan.tencent.example",
     {{{"api", kChat, kApiHost, "/v1"},
       {"token", kChat, kPlanHost, "/plan/v3"}}}},
    {"openrouter", "OpenRouter", "OPENROUTER_API_KEY",
     "https://openrouter.example", "https://api.openrouter.example", "",
     {{{"api", kChat, kApiHost, "/api/v1"}}}},
    {"xai", "xAI Grok", "XAI_API_KEY",
     "https://xai.example", "https://api.xai.example", "",
     {{{"api", kChat, kApiHost, "/v1"}}}},
    {"mistral", "Mistral", "MISTRAL_API_KEY",
     "https://mistral.example", "https://api.mistral.example", "",
     {{{"api", kChat, kApiHost, "/v1"}}}},
    {"groq", "Groq", "GROQ_API_KEY",
     "https://groq.example", "https://api.groq.example", "",
     {{{"api", kChat, kApiHost, "/openai/v1"}}}},
    {"together", "Together AI", "TOGETHER_API_KEY",
     "https://together.example", "https://api.together.example", "",
     {{{"api", kChat, kApiHost, "/v1"}}}},
    {"fireworks", "Fireworks AI", "FIREWORKS_API_KEY",
     "https://fireworks.example", "https://api.fireworks.example", "",
     {{{"api", kChat, kApiHost, "/inference/v1"},
       {"api", kAnthropic, kApiHost, "/inference"}}}},
    {"cerebras", "Cerebras", "CEREBRAS_API_KEY",
     "https://cerebras.example", "https://api.cerebras.example", "",
     {{{"api", kChat, kApiHost, "/v1"}}}},
    {"nvidia", "NVIDIA NIM", "NVIDIA_API_KEY",
     "https://nvidia.example", "https://api.nvidia.example", "",
     {{{"api", kChat, kApiHost, "/v1"}}}},
    {"huggingface", "Hugging Face", "HF_TOKEN",
     "https://huggingface.example", "https://api.huggingface.example", "",
     {{{"api", kChat, kApiHost, "/v1"}}}},
    {"baseten", "Baseten", "BASETEN_API_KEY",
     "https://baseten.example", "https://api.baseten.example", "",
     {{{"api", kChat, kApiHost, "/v1"}}}},
    {"zai", "Z.ai 智谱国际版", "Z_AI_API_KEY",
     "https://zai.example", "https://api.zai.example", "",
     {{{"api", kChat, kApiHost, "/api/paas/v4"},
       {"coding", kChat, kApiHost, "/api/coding/paas/v4"}}}},
    {"perplexity", "Perplexity", "PERPLEXITY_API_KEY",
     "https://perplexity.example", "https://api.perplexity.example", "",
     {{{"api", kChat, kApiHost, ""}}}},
    {"opencode", "OpenCode Go", "OPENCODE_API_KEY",
     "https://opencode.example", "https://api.opencode.example", "",
     {{{"go", kChat, kApiHost, "/zen/go/v1"},
       {"go", kAnthropic, kApiHost, "/zen/go"},
       {"go", kResponses, kApiHost, "/zen/go/v1"}}}},
    {"siliconflow", "硅基流动", "SILICONFLOW_API_KEY",
     "https://siliconflow.example", "https://api.siliconflow.example", "",
     {{{"api", kChat, kApiHost, "/v1"}}}},
    {"stepfun", "阶跃星辰", "STEPFUN_API_KEY",
     "https://stepfun.example", "https://api.stepfun.example", "",
     {{{"api", kChat, kApiHost, "/v1"}}}},
    {"longcat", "美团 LongCat", "LONGCAT_API_KEY",
     "https://longcat.example", "https://api.longcat.example", "",
     {{{"api", kChat, kApiHost, "/openai"},
       {"api", kAnthropic, kApiHost, "/anthropic"}}}},
    {"meta", "Meta Model API", "META_API_KEY",
     "https://meta.example", "https://api.meta.example", "",
     {{{"api", kChat, kApiHost, "/v1"}}}},
    {"cohere", "Cohere", "COHERE_API_KEY",
     "https://cohere.example", "https://api.cohere.example", "",
     {{{"api", kChat, kApiHost, "/compatibility/v1"}}}},
    {"deepinfra", "DeepInfra", "DEEPINFRA_API_KEY",
     "https://deepinfra.example", "https://api.deepinfra.example", "",
     {{{"api", kChat, kApiHost, "/v1/openai"}}}},
    {"nebius", "Nebius Token Factory", "NEBIUS_API_KEY",
     "https://nebius.example", "https://api.nebius.example", "",
     {{{"api", kChat, kApiHost, "/v1"}}}},
};

}  // namespace

std::span<const ProviderRow> ProviderRows() { return kProviders; }

const ProviderRow& ProviderRowOf(std::string_view id) {
    auto it = std::ranges::find(kProviders, id, &ProviderRow::id);
    if (it == std::end(kProviders)) std::abort();  // a typo in the tables, caught by every test
    return *it;
}

}  // namespace kyv::core::tools

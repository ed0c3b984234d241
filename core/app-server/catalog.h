#pragma once
// The rows of the model catalogue and how model/catalog writes them.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace kyv::core::app_server {

// Wire format of an endpoint or preset: 0 chat completions, 1 responses, 2 messages.
enum class EndpointFormat { kOpenAIChat = 0, kOpenAIResponses = 1, kAnthropic = 2 };

struct ModelEndpoint {
    std::string plan;
    std::string api_base;
    EndpointFormat format = EndpointFormat::kOpenAIChat;
};

struct ModelProvider {
    std::string id, name, website, api_key_env;
    std::vector<ModelEndpoint> endpoints;
    std::vector<std::string> default_models;
};

struct PlanModel {
    std::string model_id, label;
    int64_t context_window = 0;
    std::optional<bool> supports_reasoning_effort, supports_vision, supports_tools;
    std::optional<std::vector<std::string>> reasoning_levels;
};

struct McpServerAuth {
    std::string type, token;
    std::map<std::string, std::string> headers, headers_env;
};

struct BundledMcpServer {
    std::string name, type, target, command, base_url, transport, approval_mode;
    std::vector<std::string> args;
    std::map<std::string, std::string> envs, tool_approval_override;
    bool enabled = false;
    std::optional<McpServerAuth> auth;
};

struct ModelPreset {
    std::string id, name, provider_id, model_name, plan, description;
    std::vector<std::string> tags, reasoning_levels;
    int64_t context_window = 0;
    EndpointFormat format = EndpointFormat::kOpenAIChat;
    bool supports_reasoning_effort = false, supports_vision = false, supports_image_generation = false,
         supports_video_generation = false, supports_speech_synthesis = false, supports_tools = false;
    std::vector<PlanModel> plan_models;
    std::vector<BundledMcpServer> bundled_mcp;
};

// The answer of model/catalog.
struct ModelCatalog {
    std::vector<ModelProvider> providers;
    std::vector<ModelPreset> presets;
    bool allow_custom_provider = true, allow_custom_model = true;
};

// The one-member writers shared with the product runner.
void SerializeFormatField(Json& obj, EndpointFormat format);
void SerializeContextWindowField(Json& obj, int64_t context_window);
void SerializeBoolField(Json& obj, const std::string& name, bool value);
void SerializeStringMapField(Json& obj, const std::string& name, const std::map<std::string, std::string>& map);

// The model/catalog answer; every object comes out with sorted members when written.
Json CatalogToJson(const ModelCatalog& catalog);

}  // namespace kyv::core::app_server

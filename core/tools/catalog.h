#pragma once
// The built-in model catalogue that model/catalog answers: providers with their endpoints, one
// preset per built-in model, and the tool servers some subscription plans come with. The rows
// are constant data made afresh for every answer; nothing here reads a file, a setting or the
// environment, and nothing starts or connects to the tool servers it publishes.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/app-server/catalog.h"

namespace kyv::core::tools {

using app_server::BundledMcpServer;
using app_server::EndpointFormat;
using app_server::McpServerAuth;
using app_server::ModelCatalog;
using app_server::ModelEndpoint;
using app_server::ModelPreset;
using app_server::ModelProvider;
using app_server::PlanModel;

// The whole answer: providers, then presets, both flags true.
ModelCatalog BuildCatalog();

std::vector<ModelProvider> BuildProviderTable();
// default_models: the ids of the presets whose provider_id is this id, in preset order.
ModelProvider MakeProvider(std::string id, std::string name, std::string website, std::string api_key_env,
                           std::vector<ModelEndpoint> endpoints);

std::vector<ModelPreset> BuildModelTable();
// Sets the three generation flags false and derives reasoning_levels and bundled_mcp.
ModelPreset MakeModel(std::string id, std::string name, std::string provider_id, std::string model_name,
                      std::string plan, EndpointFormat format, int64_t context_window, std::vector<std::string> tags,
                      std::string description, bool supports_reasoning_effort, bool supports_vision,
                      bool supports_tools, std::vector<PlanModel> plan_models);

std::vector<std::string> DefaultReasoningLevels();
// The derived columns of a preset row.
std::vector<std::string> ReasoningLevels(std::string_view provider_id, std::string_view id,
                                         bool supports_reasoning_effort);
std::vector<BundledMcpServer> BundledMcp(std::string_view id);

// Tool server rows. The bearer placeholders name ZHIPU_API_KEY; they are published as written.
BundledMcpServer BuildBuiltinMcpHttp(std::string name, std::string target, std::string base_url);
BundledMcpServer BuildBuiltinMcpStdio(std::string name, std::string target, std::string command,
                                      std::vector<std::string> args,
                                      std::vector<std::pair<std::string, std::string>> envs);

}  // namespace kyv::core::tools

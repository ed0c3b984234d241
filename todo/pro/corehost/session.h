#pragma once
// Sessions and product calls on a running core, and the model catalogue read from a core that
// opens no session.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "todo/pro/corehost/host.h"

namespace kyv::todo::pro::corehost {

struct ProviderConfig {
    std::string protocol;  // "openai_chat", "openai_responses" or "anthropic_messages"
    std::string model;
    std::string response_mode;  // "json"
    Json ToJson() const;
};

struct ToolDeclaration {
    std::string name, description;
    std::string parameters_schema;  // a JSON Schema object, as JSON text
};

// A value of 0 or less means the core's default.
struct Limits {
    int64_t max_tool_rounds = 0, max_auth_refreshes = 0, host_timeout_ms = 0;
};

struct Budget {
    int64_t context_tokens = 0, reserved_output_tokens = 0, max_output_tokens = 0, l2_tokens = 0;
    Json ToJson() const;
};

struct Image {
    std::string mime, data;  // data in base64
};

// The params of a product call.
struct CallParams {
    std::vector<Image> images;
    std::string session_id;
    Scope scope;
    std::string source, content;
    std::string overlay;  // the display overlay's JSON text, sent as a string
    Budget budget;
    Json ToJson() const;
};

struct DispatchedTool {
    std::string tool, call_id;
    bool succeeded = false;
};

// The result of a product call.
struct Receipt {
    std::string text;
    int64_t tool_rounds = 0;
    std::vector<DispatchedTool> tools;
    std::optional<int64_t> prompt_tokens, completion_tokens;
    std::string audit;  // raw JSON, or empty
};

// The host's handle on one core session.
class Session {
public:
    Session(std::shared_ptr<Host> host, std::shared_ptr<SessionState> state)
        : host_(std::move(host)), state_(std::move(state)) {}

    const std::string& ID() const { return state_->ID; }
    const Scope& scope() const { return state_->scope; }
    bool imageInput() const { return state_->imageInput; }

    // text/complete
    Result<Receipt> Text(const Context& ctx, std::string_view source, std::string_view content,
                         std::string_view overlay, const Budget& budget);
    // tool/session
    Result<Receipt> ToolSession(const Context& ctx, std::string_view source, std::string_view content,
                                std::string_view overlay, const Budget& budget);
    // text/complete with source "task" and images; needs the core's image capability.
    Result<Receipt> TextWithImages(const Context& ctx, std::string_view content, std::vector<Image> images,
                                   const Budget& budget);
    Result<Receipt> call(const Context& ctx, std::string_view method, std::string_view source, std::string_view content,
                         std::string_view overlay, const Budget& budget);
    Result<Receipt> execute(const Context& ctx, std::string_view method, const CallParams& params);

    // Ends the session's host requests, then asks the core to cancel it; the session stays open.
    Status Cancel(const Context& ctx);
    // Marks it closed, takes it out of the host's table and closes it in the core.
    Status Close(const Context& ctx);

private:
    std::shared_ptr<Host> host_;
    std::shared_ptr<SessionState> state_;
};

// The model catalogue as the page reads it.
struct ModelEndpoint {
    std::string plan, format, api_base;
};
struct ModelProvider {
    std::string id, name, website;
    std::vector<ModelEndpoint> endpoints;
    std::vector<std::string> default_models;
};
struct PlanModel {
    std::string model_id, label;
    int64_t context_window = 0;
    std::optional<bool> supports_vision, supports_tools;
};
struct ModelPreset {
    std::string id, name, provider_id, model_name, plan, format;
    int64_t context_window = 0;
    bool supports_vision = false, supports_tools = false, supports_image_generation = false,
         supports_video_generation = false, supports_speech_synthesis = false;
    std::vector<PlanModel> plan_models;
};
struct ModelCatalog {
    std::vector<ModelProvider> providers;
    std::vector<ModelPreset> presets;
    bool allow_custom_provider = false, allow_custom_model = false;
    Json ToJson() const;
    // Keeps only the members above; fails on a member of the wrong type.
    static Result<ModelCatalog> FromJson(const Json& j);
};

// Where the core to start lies: (core path, manifest path).
using PairingLocator = std::function<Result<std::pair<std::string, std::string>>()>;

// Starts a core that can never reach the network, reads "model/catalog" from it and closes it,
// whatever the outcome.
Result<ModelCatalog> ReadModelCatalog(const Context& ctx, const Launcher& launcher,
                                      const PairingLocator& locate = CurrentPairing);

// The catalogue for the page: read once within 20 s, then kept for the life of the process; a
// failed read is not kept. Concurrent callers wait for the one read.
class ModelCatalogCache {
public:
    using Reader = std::function<Result<ModelCatalog>(const Context&)>;
    explicit ModelCatalogCache(Reader read, std::chrono::milliseconds limit = std::chrono::seconds(20))
        : read_(std::move(read)), limit_(limit) {}

    Result<ModelCatalog> GetModelCatalog();

private:
    Reader read_;
    std::chrono::milliseconds limit_;
    std::mutex mu_;
    std::optional<ModelCatalog> catalog_;
};

}  // namespace kyv::todo::pro::corehost

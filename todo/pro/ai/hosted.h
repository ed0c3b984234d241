#pragma once
// The hosted model service of the signed-in account, read through the account service: the
// models it offers, the account's credits, the status of one request, and the model the assistant
// uses. Every read is one authorised GET; nothing is retried or kept.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "platform/desktop/binding.h"
#include "todo/pro/account/manager.h"
#include "todo/pro/network/network.h"

namespace kyv::todo::pro::ai {

inline constexpr std::string_view kHostedUnavailable = "hosted AI service not available yet";
inline constexpr std::string_view kHostedOperation = "获取 KYV 托管服务信息";
inline constexpr std::string_view kHostedMalformed = "KYV 托管服务响应异常，请稍后刷新积分与模型";
inline constexpr std::string_view kManagedBasePath = "/api/v1/products/managed/v1";
inline constexpr std::string_view kModelsPath = "/api/v1/products/managed/v1/models?product_key=todo";
inline constexpr std::string_view kCreditsPath = "/api/v1/products/managed/credits";
inline constexpr std::string_view kRequestsPath = "/api/v1/products/managed/requests/";

struct HostedRates {
    int64_t input = 0, output = 0, cache_read = 0, cache_write = 0;
};

struct HostedModel {
    std::string id, name;
    int64_t max_output_tokens = 0;
    bool supports_tools = false, supports_images = false;
    HostedRates rates;
    Json ToJson() const;
    static Result<HostedModel> FromJson(const Json& j);
};

struct HostedCredits {
    struct Summary {
        int64_t available_micro = 0;
        std::optional<int64_t> total_micro, used_micro;
        int64_t reserved_micro = 0, debt_micro = 0;
    };
    struct Grant {
        std::string at;
        int64_t credits_micro = 0;
    };
    struct Request {
        std::string id, product_key, state;
        std::optional<int64_t> actual_micro;
        std::string created_at;
    };
    bool enabled = false;
    Summary summary;
    std::vector<Grant> next_grants;
    std::vector<Request> requests;
    Json ToJson() const;
    static Result<HostedCredits> FromJson(const Json& j);
};

// The first model that supports tools (images), has an id and a maximum output above 0.
const HostedModel* firstToolModel(const std::vector<HostedModel>& models);
const HostedModel* firstImageModel(const std::vector<HostedModel>& models);

class Hosted {
public:
    using TokenFn = std::function<Result<std::string>(const Context&)>;
    using ClientFn = std::function<network::Client(std::chrono::milliseconds)>;
    // `token`: the account's access token (as the account bridge gives it); `http`: a client over
    // the shared transport with that limit, refusing redirects.
    Hosted(std::shared_ptr<account::Manager> accounts, TokenFn token, ClientFn http);

    // An authorised GET of a path under the account base URL; the reply's JSON.
    Result<Json> managedGet(const Context& ctx, std::string_view path);
    // The usable models in the service's order: tool or image support, an id, a maximum output.
    Result<std::vector<HostedModel>> hostedModels(const Context& ctx);
    // The assistant's model: the first tool-capable one.
    Result<HostedModel> resolveManagedProvider(const Context& ctx);
    // The "data" member of a request's status.
    Result<Json> requestStatus(const Context& ctx, std::string_view server_request_id);

    // Bound methods, each within 20 s.
    Result<std::vector<HostedModel>> GetHostedModels();
    Result<HostedCredits> GetHostedCredits();

    // The account service's base URL, without trailing "/".
    std::string baseURL() const;
    const TokenFn& token() const { return token_; }

private:
    std::shared_ptr<account::Manager> accounts_;
    TokenFn token_;
    ClientFn http_;
};

// GetHostedModels and GetHostedCredits.
std::vector<platform::desktop::BoundMethod> HostedMethods(Hosted& h);

}  // namespace kyv::todo::pro::ai

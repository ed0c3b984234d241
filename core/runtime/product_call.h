#pragma once
// The product calls "text/complete", "structured/complete" and "tool/session": strict reading of
// their params, the checks in their fixed order, and the answer built from the runner's outcome.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "core/app-server/message.h"
#include "core/app-server/server.h"
#include "core/app-server/session.h"
#include "core/runtime/runner.h"

namespace kyv::core::runtime {

struct ProductCallParams {
    std::vector<ProductImage> images;
    std::string session_id;
    ProductScope scope;
    std::string source;
    std::string content;
    std::optional<std::string> overlay;
    Budget budget;
};

inline constexpr uint64_t kMaxContextTokens = 1'048'576;
inline constexpr uint32_t kGrantText = 1u << 0;
inline constexpr uint32_t kGrantDomainTools = 1u << 1;

// Objects of exactly the known members and types; none when the params are malformed.
std::optional<ProductCallParams> ReadProductCallParams(const Json& params);
bool BudgetIsValid(const Budget& b);

// Runs the runner of a kind on a found session; the shipped one reaches the host through the
// session's bridges.
using RunnerFn = std::function<RunnerResult(app_server::ProductSession&, const CallInput&, CallKind)>;
RunnerResult RunOnSessionBridges(app_server::ProductSession& session, const CallInput& input, CallKind kind);

// One answer for the request: "result" or the -32602 error with "reason", "state" and "audit".
app_server::Response RunProductCall(const app_server::Request& request, uint32_t grants,
                                    app_server::SessionTable& sessions, const RunnerFn& runner = RunOnSessionBridges);

// The seam's product runner for the shipped core.
app_server::ProductServices ProductRunner();

}  // namespace kyv::core::runtime

#pragma once
// The product runner: turns one checked product call into model rounds sent through the host,
// runs the model's tool calls on the host between rounds, and returns the answer or one error.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "core/app-server/session.h"
#include "core/runtime/audit.h"
#include "core/runtime/errors.h"
#include "core/runtime/history.h"
#include "core/runtime/host_bridge.h"
#include "core/runtime/prompt.h"

namespace kyv::core::runtime {

enum class CallKind : uint8_t { kText = 0, kStructured = 1, kTool = 2 };

struct Budget {
    uint64_t context_tokens = 0;
    uint64_t reserved_output_tokens = 0;
    uint32_t max_output_tokens = 0;
    uint64_t l2_tokens = 0;
};

struct CallInput {
    std::string content;
    SourceKind source = SourceKind::kTask;
    std::vector<ProductImage> images;
    std::optional<std::string> overlay;
    Budget budget;
    std::shared_ptr<AuditLog> audit;
};

struct RunnerOutput {
    std::string text;
    uint64_t tool_rounds = 0;
    std::vector<ToolOutcome> tools;
    std::optional<uint64_t> prompt_tokens;
    std::optional<uint64_t> completion_tokens;
};
using RunnerResult = kyv::Expected<RunnerOutput, ProductError>;

// What the runner reaches the host and estimates with. A session's own are its host bridges.
struct RunnerPorts {
    ModelTransport& transport;
    DomainToolDispatcher& dispatcher;
    const TokenEstimator& estimator;
};

inline constexpr std::size_t kMaxToolResultBytes = 100'000;
inline constexpr uint64_t kImageTokens = 65'536;

RunnerResult RunProductExecution(app_server::ProductSession& session, const CallInput& input, CallKind kind,
                                 const RunnerPorts& ports);
// A tool call on a session that declared no tool is refused at once as an invalid pack.
RunnerResult RunToolSession(app_server::ProductSession& session, const CallInput& input, const RunnerPorts& ports);

// "pmr-" and the hex SHA-256 of the session id, the counter (8 bytes little-endian), the operation
// label and the body as sent.
std::string RequestKey(std::string_view session_id, uint64_t counter, std::string_view operation, const Json& body);
// The same of the body's text as the core writes it.
std::string RequestKeyOfText(std::string_view session_id, uint64_t counter, std::string_view operation,
                             std::string_view body_text);

// The text the model sees for a tool result: the value's JSON, cut at a character boundary to at
// most 100,000 bytes; a cut text that no longer parses goes as a string. Sets `truncated`.
Json BoundToolOutput(const Json& value, bool& truncated);

}  // namespace kyv::core::runtime

#pragma once
// The assistant turn replayed to the provider after a tool round, and the cheap, deterministic
// token estimate that every budget check uses.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/json.h"
#include "core/model/model.h"

namespace kyv::core::runtime {

using TurnItem = std::variant<std::string, model::ModelToolCall>;  // text, or a tool call

// The assistant messages of a turn: the trimmed text, or, with tool calls,
// {"content":…,"tool_calls":[{"function":{"arguments","name"},"id","type":"function"}…]}.
std::vector<model::ModelMessage> FoldAssistantTurn(const std::vector<TurnItem>& items);
std::optional<model::ModelMessage> EncodeAssistantTurn(std::string_view text, const std::vector<Json>& tool_calls);

// a + b, or the largest value where that would overflow.
inline uint64_t SaturatingAdd(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// max(code points / 4, words) + 1, saturating; 1 for blank text.
uint64_t EstimateTextTokens(std::string_view text);

// The core's one estimator; it holds no state.
class TokenEstimator {
public:
    uint64_t EstimateText(std::string_view text) const { return EstimateTextTokens(text); }
    // Per message: its role, its content and 4.
    uint64_t EstimateMessage(const model::ModelMessage& message) const;
    uint64_t EstimateMessages(const std::vector<model::ModelMessage>& messages) const;
    // The system text, then per message its role, its content and 4; nothing else counts.
    uint64_t EstimateRequest(const model::ModelRequest& request) const;
};

}  // namespace kyv::core::runtime

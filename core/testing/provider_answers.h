#pragma once
// Test-only: a scripted model provider's answer bodies in each wire format and response mode.
#include <optional>
#include <string>
#include <vector>

#include "core/model/model.h"

namespace kyv::core::testing {

struct ScriptedTurn {
    std::string text;
    std::vector<model::ModelToolCall> calls;  // the messages format needs object arguments
    std::optional<model::ModelUsage> usage;
};

std::string ProviderBody(model::WireProtocol protocol, model::ResponseMode mode, const ScriptedTurn& turn);

}  // namespace kyv::core::testing

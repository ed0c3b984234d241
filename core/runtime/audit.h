#pragma once
// The audit of one product call: an entry per host request, shared by the call and its runner.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "core/model/model.h"

namespace kyv::core::runtime {

inline constexpr std::string_view kAuditModel = "model";
inline constexpr std::string_view kAuditTool = "tool";
inline constexpr std::string_view kStatePendingUnknown = "pending_unknown";
inline constexpr std::string_view kStateCompleted = "completed";
inline constexpr std::string_view kStateRejected = "rejected";
inline constexpr std::string_view kStateSucceeded = "succeeded";
inline constexpr std::string_view kStateFailed = "failed";
inline constexpr std::string_view kStateDenied = "denied";

// An entry's usage is its decoded turn's.
using AuditUsage = model::ModelUsage;

struct AuditEntry {
    std::string_view kind;       // kAuditModel or kAuditTool
    std::string reference;       // the request key or the dispatch id
    std::string_view state;      // one of the kState texts
    std::optional<AuditUsage> usage;
};

class AuditLog {
public:
    // Appends an entry in state "pending_unknown" without usage; gives its index.
    std::size_t Record(std::string_view kind, std::string reference);
    // Sets an entry's state and usage; an index outside the log changes nothing.
    void Update(std::size_t index, std::string_view state, std::optional<AuditUsage> usage = std::nullopt);
    std::vector<AuditEntry> Snapshot() const;

private:
    mutable std::mutex mu_;
    std::vector<AuditEntry> entries_;
};

// One per domain tool call of a "tool/session" call, in call order.
struct ToolOutcome {
    std::string tool;
    std::string call_id;
    bool succeeded = false;
};

// [{"kind","reference","state","usage"?}, ...]
Json AuditToJson(const std::vector<AuditEntry>& entries);
// [{"call_id","succeeded","tool"}, ...]
Json ToolOutcomesToJson(const std::vector<ToolOutcome>& outcomes);

}  // namespace kyv::core::runtime

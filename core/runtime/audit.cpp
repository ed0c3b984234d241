/*
 * Keeps a list of host requests that several threads may write, and turns it into JSON. A request
 * is recorded first, and the index it gets is used later to set its outcome; entries are only
 * appended, so an index stays valid. Readers work on a copy.
 */
#include "core/runtime/audit.h"

namespace kyv::core::runtime {

std::size_t AuditLog::Record(std::string_view kind, std::string reference) {
    std::lock_guard lock(mu_);
    entries_.push_back(AuditEntry{kind, std::move(reference), kStatePendingUnknown, std::nullopt});
    // Taken under the same lock as the append, so another thread's entry cannot shift it.
    return entries_.size() - 1;
}

void AuditLog::Update(std::size_t index, std::string_view state, std::optional<AuditUsage> usage) {
    std::lock_guard lock(mu_);
    if (index >= entries_.size()) return;
    entries_[index].state = state;
    // Replaces the old usage even when none is given.
    entries_[index].usage = usage;
}

std::vector<AuditEntry> AuditLog::Snapshot() const {
    std::lock_guard lock(mu_);
    return entries_;
}

Json AuditToJson(const std::vector<AuditEntry>& entries) {
    Json out = Json::array();
    for (const auto& e : entries) {
        Json j = Json::object();
        j["kind"] = std::string(e.kind);
        j["reference"] = e.reference;
        j["state"] = std::string(e.state);
        // Without usage the member is left out, not written as null.
        if (e.usage) {
            j["usage"] = Json{{"completion_tokens", e.usage->completion_tokens},
                              {"prompt_tokens", e.usage->prompt_tokens},
                              {"total_tokens", e.usage->total_tokens}};
        }
        out.push_back(std::move(j));
    }
    return out;
}

Json ToolOutcomesToJson(const std::vector<ToolOutcome>& outcomes) {
    Json out = Json::array();
    for (const auto& t : outcomes)
        out.push_back(Json{{"call_id", t.call_id}, {"succeeded", t.succeeded}, {"tool", t.tool}});
    return out;
}

}  // namespace kyv::core::runtime

#pragma once
// Product sessions and the table that keeps them, with per-scope epochs.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "core/app-server/host_rpc.h"
#include "core/app-server/pack.h"
#include "core/model/model.h"
#include "core/schema/schema.h"

namespace kyv::core::app_server {

struct ProductScope {
    std::string product;
    std::string environment;
    std::string principal;
    std::string resource;
    uint64_t epoch = 0;
    friend bool operator==(const ProductScope&, const ProductScope&) = default;
};

// ["product","environment","principal","resource"] as compact JSON; the epoch is not part of it.
std::string ScopeKey(const ProductScope& s);

// The session's wire format and response mode are the model adapters' own.
using model::ResponseMode;
using model::WireProtocol;
enum class AuthorizationMode { kManaged, kByok };

struct ProductToolDeclaration {
    std::string name;
    std::string description;
    Json parameters_schema;
};

// What a session's calls use to reach the host: the model transport and the tool dispatcher
// (both over the core's one host-request state) and the session's cancel flag.
struct HostBridge {
    std::shared_ptr<HostRequests> transport;
    std::shared_ptr<HostRequests> tool_dispatch;
    std::shared_ptr<std::atomic<bool>> cancelled;
};

struct ProductSession {
    std::string session_id;
    ProductScope scope;
    std::string origin;
    PackProfile profile = PackProfile::kTodo;
    AuthorizationMode authorization = AuthorizationMode::kManaged;
    ProductPack pack;
    std::vector<ProductToolDeclaration> tools;
    std::map<std::string, std::shared_ptr<const schema::Validator>> validators;
    std::string model;
    WireProtocol protocol = WireProtocol::OpenAIChat;
    ResponseMode response_mode = ResponseMode::Json;
    HostBridge bridge;
    // Set once when the session closes; calls running on it watch it.
    std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
    uint64_t max_tool_rounds = 8;
    uint64_t host_timeout_ms = 300000;
    uint32_t max_auth_refreshes = 1;
    // Advanced by the product runner once per model request.
    std::mutex request_counter_mu;
    uint64_t model_requests = 0;
};

class SessionTable {
public:
    explicit SessionTable(std::shared_ptr<CallbackRecords> callbacks) : callbacks_(std::move(callbacks)) {}

    // The open, uncancelled session of this id whose scope equals the given one.
    std::shared_ptr<ProductSession> get(const std::string& id, const ProductScope& scope);
    // Enters a new session, superseding older epochs of its scope; refuses an older epoch.
    Result<std::string> insert(std::shared_ptr<ProductSession> session);
    // Removes the session, sets its cancel flag and forgets its host-request stamps.
    bool close(const std::string& id, const ProductScope& scope);
    bool contains(const std::string& id);

    // Runs f(session or null) under the table's lock (taken before the callback records' lock).
    template <class F>
    auto WithSession(const std::string& id, F f) {
        std::lock_guard lock(mu_);
        auto it = sessions_.find(id);
        return f(it == sessions_.end() ? nullptr : it->second.get());
    }

private:
    void CloseLocked(const std::string& id);

    std::mutex mu_;
    std::unordered_map<std::string, std::shared_ptr<ProductSession>> sessions_;
    std::unordered_map<std::string, uint64_t> newest_epochs_;
    std::shared_ptr<CallbackRecords> callbacks_;
};

}  // namespace kyv::core::app_server

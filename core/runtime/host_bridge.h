#pragma once
// The runner's two host requests: "product/transport@send" (perform this provider request) and
// "product/tool@dispatch" (run this tool call), their params and the strict reading of the answers.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>

#include "common/json.h"
#include "common/protocol.h"
#include "core/app-server/host_rpc.h"
#include "core/app-server/session.h"
#include "core/model/model.h"
#include "core/runtime/errors.h"

namespace kyv::core::runtime {

using app_server::AuthorizationMode;
using app_server::ProductScope;
using model::ResponseMode;

inline constexpr std::string_view kTransportMethod = protocol::kTransportSend;
inline constexpr std::string_view kDispatchMethod = protocol::kToolDispatch;

struct TransportRequest {
    std::string origin;
    ProductScope scope;
    std::string operation;  // "single" or "tool_session"
    std::string session_id;
    AuthorizationMode authorization = AuthorizationMode::kManaged;
    std::string request_key;
    uint32_t attempt = 1;
    std::string path;
    std::map<std::string, std::string> headers;
    Json body;
    ResponseMode response_mode = ResponseMode::Json;
    uint64_t timeout_ms = 0;
    // The body as the core writes it, when it was written already; empty otherwise.
    std::string body_text;
};

struct ToolDispatchRequest {
    ProductScope scope;
    std::string session_id;
    std::string call_id;
    std::string tool;
    Json arguments;
    std::string dispatch_id;
    uint64_t timeout_ms = 0;
};

// The host request itself failed (deadline, cancellation, closed channel, error answer) or its
// answer could not be read.
struct BridgeFailed {
    friend bool operator==(const BridgeFailed&, const BridgeFailed&) = default;
};

struct TransportCompleted {
    model::WireResponse response;
};
struct TransportRefused {
    TransportFailure failure;
};
struct TransportPendingUnknown {
    std::string request_ref;
};
using TransportOutcome = std::variant<TransportCompleted, TransportRefused, TransportPendingUnknown, BridgeFailed>;

struct ToolSucceeded {
    Json result;
};
struct ToolFailed {
    std::string reason;
};
struct ToolDenied {};
using ToolDispatchOutcome = std::variant<ToolSucceeded, ToolFailed, ToolDenied, BridgeFailed>;

class ModelTransport {
public:
    virtual ~ModelTransport() = default;
    // Blocks until the host answers, the request's deadline passes or `cancelled` is set.
    virtual TransportOutcome Send(const TransportRequest& request, const std::atomic<bool>& cancelled) = 0;
};

class DomainToolDispatcher {
public:
    virtual ~DomainToolDispatcher() = default;
    virtual ToolDispatchOutcome Dispatch(const ToolDispatchRequest& request, const std::atomic<bool>& cancelled) = 0;
};

// Both operations over the core's host-request state; holds nothing between requests.
class HostBridge final : public ModelTransport, public DomainToolDispatcher {
public:
    explicit HostBridge(std::shared_ptr<app_server::HostRequests> host) : host_(std::move(host)) {}
    TransportOutcome Send(const TransportRequest& request, const std::atomic<bool>& cancelled) override;
    ToolDispatchOutcome Dispatch(const ToolDispatchRequest& request, const std::atomic<bool>& cancelled) override;

private:
    std::shared_ptr<app_server::HostRequests> host_;
};

// The params objects as written to the host.
Json TransportParams(const TransportRequest& r);
// The transport params without their body (null in its place), and their text with the body's
// text in that place: a large body is neither copied nor written again.
struct WrittenParams {
    Json params;
    std::string text;
};
WrittenParams WriteTransportParams(const TransportRequest& r, std::string_view body_text);
Json DispatchParams(const ToolDispatchRequest& r);
// The strict readers of the host's result objects.
TransportOutcome ReadTransportAnswer(const Json& result);
ToolDispatchOutcome ReadDispatchAnswer(const Json& result);

}  // namespace kyv::core::runtime

#pragma once
// One running assistant core and both ends of the JSON-RPC conversation with it. A Launcher
// checks the core against the compiled pairing, starts it from the very file it measured with an
// environment of exactly two entries (plus the caller's), completes the handshake and returns
// the Host. The Host sends requests to the core and waits for their answers, and serves the
// core's host requests (provider transport, tool dispatch) on a thread each. Close stops the
// core within its allowances; every child is reaped.
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "platform/process/process.h"
#include "todo/pro/corehost/egress.h"
#include "todo/pro/corehost/pairing.h"

namespace kyv::todo::pro::corehost {

// Recognised through wrapping by their codes.
inline constexpr std::string_view kDispatchDeniedCode = "corehost.dispatch-denied";
inline constexpr std::string_view kPendingUnknownCode = "corehost.pending-unknown";
// "corehost: tool dispatch denied by host ownership check"
Error ErrDispatchDenied();
// "corehost: outcome pending unknown"
Error ErrOutcomePendingUnknown();

// A core call answered with an error object. Its outcome is State: "rejected", "pending_unknown"
// or "cancelled".
struct CallError final : ErrorDetail {
    std::string State, Reason, RequestRef;
    std::string Audit;  // raw JSON, or empty
    // "corehost: %s (%s, ref %s)" or, without a reference, "corehost: %s (%s)".
    std::string Text() const;
    Error ToError() const;
};
const CallError* AsCallError(const Error& e);

struct RpcError {
    int64_t code = 0;
    std::string message;
    std::string data;  // raw JSON, or empty
};
struct RpcResponse {
    int64_t id = 0;
    std::string result;  // raw JSON, or empty
    std::optional<RpcError> error;
};
// State "rejected" and the message, unless the data names a reason, state, reference and audit.
CallError callErrorFrom(const RpcError& e);

// The owner of a session: product "todo", the build environment, the account principal, the
// resource and the execution epoch of the call.
struct Scope {
    std::string product, environment, principal, resource;
    uint64_t epoch = 0;
    Json ToJson() const;
    bool operator==(const Scope&) const = default;
};

// What the observer learns of one provider request.
struct ModelFact {
    std::string Reference;  // the request's idempotency key
    std::string SessionID;
    Scope scope;
    std::string Origin, Authorization;
    std::string ServerRequestID;  // "managed": the Idempotency-Key sent
    std::string RequestHash;      // hex SHA-256 of path "|" response mode "|" body
    int64_t Attempt = 0;
    std::string State;  // "dispatched", "response_received" or "pending_unknown"
    int HTTPStatus = 0;
};

// Journals provider requests; a failure means the fact is not recorded, and the request does not
// go on as if it were.
class ModelObserver {
public:
    virtual ~ModelObserver() = default;
    virtual Status Observe(const ModelFact& fact) = 0;
};

// Runs the core's tool calls; the result is JSON text. The context carries the DispatchID under
// kDispatchKey and ends with the call's deadline, its session and the host.
class ToolDispatcher {
public:
    virtual ~ToolDispatcher() = default;
    virtual Result<std::string> Dispatch(const Context& ctx, std::string_view tool, std::string_view arguments) = 0;
};

struct DispatchID {
    std::string dispatch_id, call_id, session_id;
    Scope scope;
};

// The host's record of one core session; host requests are honoured only for sessions in the
// host's table.
struct SessionState {
    std::string ID;
    Scope scope;
    bool imageInput = false;
    std::atomic<bool> closed{false};
    Context ctx = Context::Background();
};

class Host;
class Session;
struct ProviderConfig;
struct ToolDeclaration;
struct Limits;

// Starts cores of the pairing it was built with.
class Launcher {
public:
    explicit Launcher(Pairing pairing) : pairing_(std::move(pairing)) {}

    // Checks the manifest (the compiled one when manifest_path is empty) and the executable, then
    // starts `core_path --stdio` and completes the handshake within 30 s. No process is started
    // when a check fails. The core runs until Close, whatever becomes of ctx.
    Result<std::shared_ptr<Host>> Start(const Context& ctx, std::shared_ptr<ModelObserver> observe,
                                        const std::string& core_path, const std::string& manifest_path,
                                        std::optional<TransportConfig> transport,
                                        std::shared_ptr<ToolDispatcher> dispatcher = nullptr,
                                        const std::vector<std::string>& extra_env = {}) const;

    const Pairing& pairing() const { return pairing_; }

private:
    Pairing pairing_;
};

class Host : public std::enable_shared_from_this<Host> {
public:
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // Sends a request and waits for its answer or the end of ctx (there is no time limit of its
    // own). A params value of nullopt is sent as null. An error answer is a CallError.
    Result<RpcResponse> call(const Context& ctx, std::string_view method, const std::optional<Json>& params);
    // Stops the core: runs once, any number of callers from any thread; later callers wait for
    // the first.
    void Close();
    bool isClosed() const;

    // Sessions (session.cpp).
    Result<Session> OpenSession(const Context& ctx, const Scope& scope, const ProviderConfig& provider,
                                const std::vector<ToolDeclaration>& tools, const Limits& limits);
    void removeSession(const std::string& id);
    bool hasSession(const std::string& id) const;

    const Pinned& pinned() const { return pinned_; }
    const TransportConfig& transport() const { return transport_; }
    pid_t pid() const { return child_->pid(); }
    // The core's exit status once it has ended (128 + signal number when killed).
    std::optional<int> exitStatus() const { return child_->TryWait(); }

private:
    friend class Launcher;
    struct Pending;

    Host(Pinned pinned, TransportConfig transport, std::shared_ptr<ModelObserver> observe,
         std::shared_ptr<ToolDispatcher> dispatcher, std::unique_ptr<platform::process::Child> child,
         const Context& parent);

    Result<RpcResponse> callImpl(const Context& ctx, std::string_view method, const std::optional<Json>& params,
                                 const Context* also);
    void closeBody();
    Status handshake();
    void readLoop();
    // One frame the core sent: an answer delivered, a host request handed to a thread of its own.
    void takeFrame(std::string body);
    void waitLoop();
    // Answers every waiting call with the cause and marks the core closed.
    void failAllPending(const std::string& cause);
    // Writes one whole frame to the core, or fails; once a frame is cut off the stream is broken
    // and every later write fails. Under writeMu_.
    Status writeFrameLocked(std::string_view body, const Context& ctx, const Context* also);
    void deliverAnswer(int64_t id, std::string_view body, const Json& frame);
    void handleHostRequest(int64_t id, const std::string& method, const std::string& body, const Json& frame);
    // Handlers give the result object as JSON text; `budget` is the most the result may take for
    // the answer to stay within the core's frame limit.
    Result<std::string> onTransportSend(const Json& params, std::string_view raw_params, std::size_t budget);
    Result<std::string> onToolDispatch(const Json& params, std::string_view raw_params, std::size_t budget);
    // The owning session, or ErrDispatchDenied.
    Result<std::shared_ptr<SessionState>> callbackSession(const std::string& session_id,
                                                          const std::string& callback_session_id,
                                                          uint64_t callback_epoch, const std::string& callback_reference,
                                                          const Scope& scope);
    // The handler's context: its deadline, on the session's context, also ending with the host's.
    struct HandlerContext;
    HandlerContext handlerContext(const SessionState& session, int64_t timeout_ms);

    const Pinned pinned_;
    const TransportConfig transport_;
    const std::shared_ptr<ModelObserver> observe_;
    const std::shared_ptr<ToolDispatcher> dispatcher_;
    std::unique_ptr<platform::process::Child> child_;

    mutable std::mutex mu_;  // over nextID_, pending_, closed_, sessions_
    int64_t nextID_ = 0;
    std::map<int64_t, std::shared_ptr<Pending>> pending_;
    bool closed_ = false;
    std::map<std::string, std::shared_ptr<SessionState>> sessions_;

    Context ctx_;  // the host context; ends with Close, the reader and the process

    std::mutex writeMu_;  // keeps frames whole; taken before mu_
    int stdin_ = -1;
    std::optional<std::string> broken_;  // why writing is over

    std::mutex lifeMu_;  // over exited_, readerEnded_, callbacks_
    std::condition_variable lifeCv_;
    bool exited_ = false;
    bool readerEnded_ = false;
    int callbacks_ = 0;

    std::thread reader_, waiter_;
    std::once_flag closeOnce_;
};

}  // namespace kyv::todo::pro::corehost

#pragma once
// The runtime of one assistant call: every call (a connection test, a one-shot completion) runs
// in a core process of its own, started for it with its own execution epoch, opened on one
// session, and registered until its caller releases it. The close step, run when the account is
// about to change (a browser sign-in starts, or a sign-out), revokes every registered core so that
// nothing of the old account acts afterwards, and closes them all.
//
// Locks: the execution gate before coreMu_; coreMu_ is never held while a core starts or closes,
// and no lock is held while a core's Close waits.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "todo/pro/account/manager.h"
#include "todo/pro/ai/gate.h"
#include "todo/pro/corehost/host.h"
#include "todo/pro/corehost/session.h"
#include "todo/pro/network/network.h"
#include "todo/pro/service/lifecycle.h"
#include "todo/pro/store/store.h"

namespace kyv::todo::pro::ai {

inline constexpr std::string_view kNotLoggedIn = "not logged in";
inline constexpr std::string_view kLocalConnection = "local-connection";
inline constexpr std::string_view kProductTodo = "todo";
inline constexpr std::string_view kResourceTodoList = "todo-list";
inline constexpr std::string_view kResourceConnectionTest = "connection-test";
class coreDispatcher;

// Context key of a call's coreCallMeta.
inline constexpr std::string_view kCoreMetaKey = "ai.core-call-meta";

// What a core is started for.
enum class CallMode { Chat = 0, ConnectionTest = 1, OneShot = 2 };

using TokenFn = std::function<Result<std::string>(const Context&)>;

// Where one call's model requests go.
struct coreProvider {
    std::string kind;      // "managed" or "byok"
    std::string protocol;  // the wire format the session opens with
    std::string origin, basePath;
    std::string model;
    int64_t maxOutput = 0;
    std::string accountBase;  // hosted
    TokenFn token;            // hosted: the account's access token
    std::string apiKey;       // own key
    std::string principal;    // the owner of the call
};

struct coreCallMeta {
    uint64_t ConversationID = 0;
    std::string RequestID;
};

// One core process of one call.
struct coreRuntime {
    std::shared_ptr<corehost::Host> host;
    corehost::Scope scope;
    std::optional<corehost::Session> chatSession, suggestSession;
    std::shared_ptr<coreDispatcher> dispatcher;  // a chat's
    std::atomic<bool> revoked{false};
    Context ctx = Context::Background();  // the runtime context: parent of the host's and the sessions'
    coreCallMeta meta;
    coreProvider provider;
    CallMode mode = CallMode::OneShot;
    uint64_t accountEpoch = 0;  // the account epoch when the call started
};

class Runtime final : public Lifecycle {
public:
    // Starts a core under ctx that reports to `observe` and sends with `transport`.
    using Starter = std::function<Result<std::shared_ptr<corehost::Host>>(
        const Context& ctx, std::shared_ptr<corehost::ModelObserver> observe, corehost::TransportConfig transport,
        std::shared_ptr<corehost::ToolDispatcher> dispatcher)>;
    // The tool dispatcher of a chat's runtime.
    using DispatcherFor = std::function<std::shared_ptr<coreDispatcher>(std::weak_ptr<coreRuntime>)>;
    using Observe = std::function<Status(const coreRuntime& rt, const corehost::ModelFact& fact)>;
    using ClientFn = std::function<network::Client(std::chrono::milliseconds)>;

    struct Deps {
        std::shared_ptr<store::Store> store;
        std::shared_ptr<account::Manager> accounts;
        std::shared_ptr<ExecutionGate> gate;
        Observe observe;       // the journal's model observer
        Starter start;         // LaunchStarter in the program
        ClientFn http;         // the shared transport's client, refusing redirects
        std::string environment;
        DispatcherFor dispatcher;  // needed for chats
    };
    // What the close step stops within itself besides the cores.
    struct CloseHooks {
        std::function<void()> cancelVoice;      // under the gate and coreMu_, as the epoch moves on
        std::function<void()> cancelChatTurns;  // after the gate is released, before the cores close
    };

    explicit Runtime(Deps deps);
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Set while the program is composed, before any call runs.
    void SetCloseHooks(CloseHooks hooks) { hooks_ = std::move(hooks); }

    // Starts and registers the core of one call. Every runtime it gives must go back through
    // releaseCoreRuntime.
    Result<std::shared_ptr<coreRuntime>> coreRTFor(const Context& ctx, coreProvider provider, CallMode mode);
    void releaseCoreRuntime(const std::shared_ptr<coreRuntime>& rt);
    // The close step.
    void closeCoreRuntime();
    void AccountChanging() override { closeCoreRuntime(); }

    // The validity check of a runtime's host requests and token fetches.
    Status validate(const coreRuntime& rt, const Context& ctx);
    // Whether work of that principal and account epoch still belongs to the signed-in account.
    bool previewAuthorized(std::string_view principal, uint64_t generation);
    uint64_t accountEpoch();
    ExecutionGate& gate() { return *deps_.gate; }
    // How many runtimes are registered.
    std::size_t registered();

private:
    Deps deps_;
    CloseHooks hooks_;
    std::mutex coreMu_;  // over runtimes_ and accountEpoch_
    std::set<std::shared_ptr<coreRuntime>> runtimes_;
    uint64_t accountEpoch_ = 0;
};

// The program's starter: the core of the pairing found by `locate`, checked by `launcher`.
Runtime::Starter LaunchStarter(corehost::Launcher launcher, corehost::PairingLocator locate = corehost::CurrentPairing);

// Releases a runtime when it goes out of scope.
class RuntimeLease {
public:
    RuntimeLease(Runtime& owner, std::shared_ptr<coreRuntime> rt) : owner_(owner), rt_(std::move(rt)) {}
    ~RuntimeLease() { owner_.releaseCoreRuntime(rt_); }
    RuntimeLease(const RuntimeLease&) = delete;
    RuntimeLease& operator=(const RuntimeLease&) = delete;
    coreRuntime& operator*() const { return *rt_; }
    coreRuntime* operator->() const { return rt_.get(); }

private:
    Runtime& owner_;
    std::shared_ptr<coreRuntime> rt_;
};

}  // namespace kyv::todo::pro::ai

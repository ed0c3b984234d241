#include "todo/pro/ai/runtime.h"

#include "todo/pro/ai/dispatcher.h"
#include "todo/db/deferred_sync.h"

#include <shared_mutex>
#include <thread>
#include <vector>

namespace kyv::todo::pro::ai {
namespace {

using namespace std::chrono_literals;

// The account's token for a hosted core, only while the runtime is still the account's: checked
// before the fetch and again after it, under the shared gate, so no token leaves once the close
// step has begun.
class RuntimeTokens final : public corehost::TokenSource {
public:
    RuntimeTokens(Runtime& owner, std::weak_ptr<coreRuntime> rt, TokenFn token)
        : owner_(owner), rt_(std::move(rt)), token_(std::move(token)) {}

    Result<std::string> Token(const Context& ctx) override {
        std::shared_lock gate(owner_.gate());
        auto rt = rt_.lock();
        if (!rt) return fail(corehost::ErrDispatchDenied());
        KYV_TRY(owner_.validate(*rt, ctx));
        auto token = token_(ctx);
        KYV_TRY(token);
        KYV_TRY(owner_.validate(*rt, ctx));
        return token;
    }

private:
    Runtime& owner_;
    std::weak_ptr<coreRuntime> rt_;
    TokenFn token_;
};

class RuntimeObserver final : public corehost::ModelObserver {
public:
    RuntimeObserver(Runtime::Observe observe, std::weak_ptr<coreRuntime> rt)
        : observe_(std::move(observe)), rt_(std::move(rt)) {}

    Status Observe(const corehost::ModelFact& fact) override {
        auto rt = rt_.lock();
        if (!rt) return fail(corehost::ErrDispatchDenied());
        return observe_ ? observe_(*rt, fact) : ok();
    }

private:
    Runtime::Observe observe_;
    std::weak_ptr<coreRuntime> rt_;
};

}  // namespace

Runtime::Starter LaunchStarter(corehost::Launcher launcher, corehost::PairingLocator locate) {
    return [launcher = std::move(launcher), locate = std::move(locate)](
               const Context& ctx, std::shared_ptr<corehost::ModelObserver> observe, corehost::TransportConfig transport,
               std::shared_ptr<corehost::ToolDispatcher> dispatcher) -> Result<std::shared_ptr<corehost::Host>> {
        auto paths = locate();
        KYV_TRY(paths);
        return launcher.Start(ctx, std::move(observe), paths->first, paths->second, std::move(transport),
                              std::move(dispatcher));
    };
}

Runtime::Runtime(Deps deps) : deps_(std::move(deps)) {
    if (!deps_.gate) deps_.gate = std::make_shared<ExecutionGate>();
}

uint64_t Runtime::accountEpoch() {
    std::lock_guard lk(coreMu_);
    return accountEpoch_;
}

std::size_t Runtime::registered() {
    std::lock_guard lk(coreMu_);
    return runtimes_.size();
}

Result<std::shared_ptr<coreRuntime>> Runtime::coreRTFor(const Context& ctx, coreProvider provider, CallMode mode) {
    if (auto e = ctx.err()) return fail(*e);
    uint64_t epoch = 0, noted = 0;
    {
        std::lock_guard lk(coreMu_);
        // Only the core, a child that ends with this process, sees the epoch before the record of
        // a model request or a tool, which waits for the disk and takes this with it.
        db::DeferredSync deferred;
        auto e = deps_.store->epochs.AllocateExecutionEpoch(provider.principal);
        KYV_TRY(e);
        epoch = *e;
        noted = accountEpoch_;
    }

    auto rt = std::make_shared<coreRuntime>();
    rt->ctx = Context::WithCancel(ctx);
    rt->scope = corehost::Scope{std::string(kProductTodo), deps_.environment, provider.principal,
                                std::string(mode == CallMode::ConnectionTest ? kResourceConnectionTest : kResourceTodoList),
                                epoch};
    if (const std::any* v = ctx.value(std::string(kCoreMetaKey)))
        if (const auto* meta = std::any_cast<coreCallMeta>(v)) rt->meta = *meta;
    rt->mode = mode;
    rt->accountEpoch = noted;
    rt->provider = std::move(provider);
    std::vector<corehost::ToolDeclaration> tools;
    if (mode == CallMode::Chat) {
        if (!deps_.dispatcher) return fail("chat tools are not available");
        rt->dispatcher = deps_.dispatcher(rt);
        tools = toolDeclarations();
    }

    corehost::TransportConfig t;
    t.Kind = rt->provider.kind;
    t.Origin = rt->provider.origin;
    t.BasePath = rt->provider.basePath;
    t.ProductKey = std::string(kProductTodo);
    t.APIKey = rt->provider.apiKey;
    t.HTTP = deps_.http(300s);
    if (rt->provider.token) t.Tokens = std::make_shared<RuntimeTokens>(*this, rt, rt->provider.token);

    auto host = deps_.start(rt->ctx, std::make_shared<RuntimeObserver>(deps_.observe, rt), std::move(t), rt->dispatcher);
    if (!host) {
        rt->ctx.cancel();
        return fail(host.error());
    }
    rt->host = *host;
    const corehost::ProviderConfig wire{rt->provider.protocol, rt->provider.model, "json"};
    auto session = rt->host->OpenSession(rt->ctx, rt->scope, wire, tools, corehost::Limits{8, 1, 300000});
    // A chat's second session offers no tools; the turn never calls it.
    auto second = !session || mode != CallMode::Chat
                      ? session
                      : rt->host->OpenSession(rt->ctx, rt->scope, wire, {}, corehost::Limits{0, 0, 300000});
    if (!session || !second) {
        rt->ctx.cancel();
        rt->host->Close();
        return fail(session ? second.error() : session.error());
    }
    rt->chatSession = *session;
    rt->suggestSession = *second;

    {
        std::lock_guard lk(coreMu_);
        if (accountEpoch_ == noted) {
            runtimes_.insert(rt);
            return rt;
        }
    }
    // The account changed while the core started: it never belongs to anyone.
    rt->revoked = true;
    rt->ctx.cancel();
    rt->host->Close();
    return fail(corehost::ErrDispatchDenied());
}

void Runtime::releaseCoreRuntime(const std::shared_ptr<coreRuntime>& rt) {
    if (!rt) return;
    {
        std::lock_guard lk(coreMu_);
        runtimes_.erase(rt);
    }
    rt->revoked = true;
    rt->ctx.cancel();
    if (rt->host) rt->host->Close();
}

void Runtime::closeCoreRuntime() {
    std::vector<std::shared_ptr<coreRuntime>> collected;
    {
        // Waits for every token fetch, tool run and other holder of the shared gate.
        std::unique_lock gate(*deps_.gate);
        std::lock_guard lk(coreMu_);
        ++accountEpoch_;
        if (hooks_.cancelVoice) hooks_.cancelVoice();
        for (const auto& rt : runtimes_) {
            rt->revoked = true;
            rt->ctx.cancel();
            collected.push_back(rt);
        }
    }
    if (hooks_.cancelChatTurns) hooks_.cancelChatTurns();
    // Every effect is revoked already, so the cores may end in any order: side by side, a few slow
    // ones cost the time of one.
    std::vector<std::thread> closing;
    for (const auto& rt : collected)
        if (rt->host) closing.emplace_back([host = rt->host] { host->Close(); });
    for (auto& t : closing) t.join();
}

Status Runtime::validate(const coreRuntime& rt, const Context& ctx) {
    if (auto e = ctx.err()) return fail(*e);
    if (rt.revoked || rt.ctx.done()) return fail(corehost::ErrDispatchDenied());
    account::State st = deps_.accounts->GetState();
    std::string expected = st.LoggedIn ? st.Email : std::string();
    if (rt.mode == CallMode::ConnectionTest && expected.empty()) expected = std::string(kLocalConnection);
    if (expected.empty() || expected != rt.provider.principal) return fail(corehost::ErrDispatchDenied());
    return ok();
}

bool Runtime::previewAuthorized(std::string_view principal, uint64_t generation) {
    uint64_t epoch = accountEpoch();
    account::State st = deps_.accounts->GetState();
    if (!st.LoggedIn) return false;
    return principal == st.Email && generation == epoch;
}

}  // namespace kyv::todo::pro::ai

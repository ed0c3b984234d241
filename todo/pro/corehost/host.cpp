/*
 * Starts a core program as a child process and talks to it in JSON frames over its stdin and
 * stdout, with requests going both ways. The launcher checks the binary against a pinned manifest,
 * spawns it, starts a reader and a waiter thread, and hands the host out after a handshake.
 * Outgoing calls park in a map of answer slots keyed by id; the reader fills those slots and gives
 * the core's own requests to detached threads. One mutex guards the map and the closed flag, one
 * the write side of the pipe, and one the exit state and callback count. Closing cancels the
 * host's context, asks for a shutdown, kills a core that lingers, then joins the threads.
 */
#include "todo/pro/corehost/host.h"

#include <fcntl.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/framing.h"
#include "common/protocol.h"
#include "common/unicode.h"
#include "platform/paths/paths.h"
#include "todo/pro/corehost/json_read.h"

namespace kyv::todo::pro::corehost {
namespace {

using namespace std::chrono_literals;

constexpr auto kHandshakeLimit = 30s;
// One budget shared by the shutdown call and the wait for the process to exit, not two seconds for
// each.
constexpr auto kCloseAllowance = 2s;
constexpr auto kCallbackAllowance = 2s;

void Notice(std::string_view line) {
    // Text and newline go out in a single fwrite, so that lines from several threads do not get
    // mixed.
    std::string text(line);
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// How a process exit reads as the cause of a lost conversation.
std::string ExitCause(int status) {
    if (status == 0) return "EOF";
    // A status above 128 is read as 128 plus a signal number: 137 gives signal 9, which glibc
    // calls "Killed", so the text becomes "signal: killed". A status of 3 gives "exit status 3".
    if (status > 128) {
        std::string name = ::strsignal(status - 128);
        if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
        return "signal: " + name;
    }
    return fmt::format("exit status {}", status);
}

std::string Quoted(std::string_view s) {
    std::string out;
    json::AppendString(out, s);
    return out;
}

// Freed memory the allocator may keep after a frame before it is handed back.
constexpr std::size_t kKeepFreed = 8 * 1024 * 1024;

// A large frame or tool result is freed into the allocator's heaps, which keep it: a peer's
// oversized calls would stay in the process for good. Past a few MiB held free, it goes back.
void GiveBackFreedMemory() {
#if defined(__GLIBC__)
    // fordblks counts what the allocator holds free in total, so many smaller frees can reach the
    // limit as well as one large frame.
    if (::mallinfo2().fordblks >= kKeepFreed) ::malloc_trim(0);
#endif
}

}  // namespace

Error ErrDispatchDenied() {
    return Error("corehost: tool dispatch denied by host ownership check", std::string(kDispatchDeniedCode));
}

Error ErrOutcomePendingUnknown() {
    return Error("corehost: outcome pending unknown", std::string(kPendingUnknownCode));
}

// With Reason "denied", State "rejected" and RequestRef "r1" this gives "corehost: denied
// (rejected, ref r1)"; an empty reference drops the last part.
std::string CallError::Text() const {
    if (!RequestRef.empty()) return fmt::format("corehost: {} ({}, ref {})", Reason, State, RequestRef);
    return fmt::format("corehost: {} ({})", Reason, State);
}

Error CallError::ToError() const {
    Error e(Text());
    // The whole struct travels as the error's detail, which is where AsCallError finds it again;
    // the message alone would lose State and Audit.
    e.detail = std::make_shared<CallError>(*this);
    return e;
}

const CallError* AsCallError(const Error& e) { return e.find<CallError>(); }

// Starts from a plain rejection carrying the peer's message and refines it from the error's data.
// Missing or malformed data is not a failure: the plain form is returned.
CallError callErrorFrom(const RpcError& e) {
    CallError c;
    c.State = "rejected";
    c.Reason = e.message;
    if (e.data.empty()) return c;
    auto data = json::Read(e.data, {.allow_duplicates = true});
    if (!data || !data->is_object()) return c;
    // Read into locals first, so that a member of the wrong type leaves the plain rejection whole
    // instead of half overwritten.
    std::string reason, state, ref;
    if (!kRead.Member(*data, "reason", reason) || !kRead.Member(*data, "state", state) ||
        !kRead.Member(*data, "request_ref", ref))
        return c;
    if (!reason.empty()) c.Reason = reason;
    if (!state.empty()) c.State = state;
    c.RequestRef = ref;
    // Audit keeps the JSON text as the core sent it, cut from the raw data and not written anew
    // from the parsed value.
    c.Audit = std::string(RawMember(e.data, "audit"));
    return c;
}

Json Scope::ToJson() const {
    return Json{{"product", product}, {"environment", environment}, {"principal", principal},
                {"resource", resource}, {"epoch", epoch}};
}

// One request's answer slot: filled at most once, never blocking the one who fills it.
struct Host::Pending {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<RpcResponse> answer;

    void Offer(RpcResponse r) {
        {
            std::lock_guard lk(mu);
            // The first answer wins. A late or repeated one is dropped, so a waiter never sees its
            // answer change.
            if (answer) return;
            answer = std::move(r);
        }
        cv.notify_all();
    }
};

Result<std::shared_ptr<Host>> Launcher::Start(const Context& ctx, std::shared_ptr<ModelObserver> observe,
                                              const std::string& core_path, const std::string& manifest_path,
                                              std::optional<TransportConfig> transport,
                                              std::shared_ptr<ToolDispatcher> dispatcher,
                                              const std::vector<std::string>& extra_env) const {
    // The manifest is loaded and the binary verified before anything is spawned, so a mismatch
    // ends here with no process to clean up.
    auto pinned = pairing_.LoadPinned(manifest_path);
    KYV_TRY(pinned);
    auto core = pinned->VerifyBinary(core_path);
    KYV_TRY(core);
    if (!transport) return fail("corehost: transport config is required");
    if (auto e = ctx.err()) return fail(*e);

    // Nothing of kyv-todo's own environment reaches the core.
    std::vector<std::string> env = {"HOME=" + platform::paths::TempDir(), "KYV_KEYRING=filevault-only"};
    for (const auto& entry : extra_env) {
        // An entry without '=' counts as a name in full, since substr then takes the whole string.
        // Names are compared in upper case, so "kyv_keyring=x" is dropped too and the fixed
        // setting above stays the one passed on.
        std::string name = entry.substr(0, entry.find('='));
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
        if (name != "KYV_KEYRING") env.push_back(entry);
    }
    platform::process::Options o;
    o.argv = {core_path, "--stdio"};
    // The descriptor comes from the verified binary object, which stays in scope until Spawn has
    // returned.
    o.exec_fd = core->fd();
    o.env = std::move(env);
    o.pipe_stderr = false;
    auto child = platform::process::Child::Spawn(o);
    if (!child) return fail_wrap("corehost: start core", child.error());

    // From here on the host owns the child, so the failure paths below go through Close to end the
    // process and collect its threads.
    std::shared_ptr<Host> h(new Host(std::move(*pinned), std::move(*transport), std::move(observe),
                                     std::move(dispatcher), std::move(*child), ctx));
    try {
        // Both loops must run before the handshake: its answer arrives through readLoop, and an
        // early exit of the core is noticed by waitLoop. They take a raw pointer, because a shared
        // one would keep the host alive for as long as its own threads run.
        h->reader_ = std::thread([raw = h.get()] { raw->readLoop(); });
        h->waiter_ = std::thread([raw = h.get()] { raw->waitLoop(); });
    } catch (const std::system_error& e) {
        h->Close();
        return fail(fmt::format("corehost: start core: {}", e.what()));
    }
    if (auto s = h->handshake(); !s) {
        h->Close();
        return fail(s.error());
    }
    return h;
}

Host::Host(Pinned pinned, TransportConfig transport, std::shared_ptr<ModelObserver> observe,
           std::shared_ptr<ToolDispatcher> dispatcher, std::unique_ptr<platform::process::Child> child,
           const Context& parent)
    : pinned_(std::move(pinned)),
      transport_(std::move(transport)),
      observe_(std::move(observe)),
      dispatcher_(std::move(dispatcher)),
      child_(std::move(child)),
      ctx_(Context::WithCancel(parent)),
      stdin_(child_->stdin_fd()) {
    // A core that stops reading must not hold a writer for ever: writes wait for room in short
    // steps and give up with their context.
    (void)::fcntl(stdin_, F_SETFL, ::fcntl(stdin_, F_GETFL) | O_NONBLOCK);
}

Host::~Host() { Close(); }

bool Host::isClosed() const {
    std::lock_guard lk(mu_);
    return closed_;
}

// The caller must hold writeMu_, which keeps frames from interleaving and guards stdin_ and
// broken_. The write is given up when either context ends. After one failed write, later ones fail
// at once with the same message.
Status Host::writeFrameLocked(std::string_view body, const Context& ctx, const Context* also) {
    if (broken_) return fail(*broken_);
    if (stdin_ < 0) return fail("file already closed");
    auto s = framing::Write(stdin_, body, {}, {}, [&]() -> std::optional<Error> {
        if (auto e = ctx.err()) return e;
        if (also) return also->err();
        return std::nullopt;
    });
    // A frame cut off, or a pipe the core closed: nothing further can be understood.
    if (!s) broken_ = s.error().message;
    return s;
}

// Ties the write to the host's own context as well, so closing the host frees a caller stuck on a
// full pipe.
Result<RpcResponse> Host::call(const Context& ctx, std::string_view method, const std::optional<Json>& params) {
    return callImpl(ctx, method, params, &ctx_);
}

// Registers a slot, writes the request, then sleeps until the slot is filled or ctx ends. The
// second context bounds the write but not the wait; a closing host ends the wait through
// failAllPending. An error answer comes back as a failed result carrying a CallError.
Result<RpcResponse> Host::callImpl(const Context& ctx, std::string_view method, const std::optional<Json>& params,
                                   const Context* also) {
    if (auto e = ctx.err()) return fail(*e);
    auto slot = std::make_shared<Pending>();
    int64_t id;
    {
        std::lock_guard lk(mu_);
        if (closed_) return fail("corehost: core process is closed");
        id = ++nextID_;
        // The slot goes into the map before the frame is written; otherwise a quick answer could
        // arrive with nobody registered for it and be dropped.
        pending_[id] = slot;
    }
    auto forget = [&] {
        std::lock_guard lk(mu_);
        pending_.erase(id);
    };
    std::string body = fmt::format(R"({{"id":{},"method":{},"params":{}}})", id, Quoted(method),
                                   params ? json::Write(*params) : std::string("null"));
    Status written;
    {
        std::lock_guard lk(writeMu_);
        written = writeFrameLocked(body, ctx, also);
    }
    if (!written) {
        forget();
        return fail(fmt::format("corehost: write {}: {}", method, written.error().message));
    }
    auto reg = ctx.on_done([slot] {
        // Taking the slot's mutex before notifying closes the gap between the waiter's check of
        // ctx and its going to sleep, in which the wake-up would be lost.
        std::lock_guard lk(slot->mu);
        slot->cv.notify_all();
    });
    std::unique_lock lk(slot->mu);
    slot->cv.wait(lk, [&] { return slot->answer.has_value() || ctx.done(); });
    // The answer is looked at before the context, so one that is already there is returned even if
    // ctx has ended too.
    if (!slot->answer) {
        // The slot must be released before forget takes mu_: failAllPending locks mu_ first and
        // then the slot, and the opposite order here could deadlock.
        lk.unlock();
        forget();
        // The answer may have come in the meantime; the caller has given up all the same.
        return fail(*ctx.err());
    }
    RpcResponse r = std::move(*slot->answer);
    if (r.error) return fail(callErrorFrom(*r.error).ToError());
    return r;
}

// Sends the pinned parameters and accepts the core when its reply repeats the product binding,
// reports execution as available, and matches the server name, protocol version and method list.
// The method lists are compared in order, so a reordered list is refused.
Status Host::handshake() {
    // A deadline of its own: the caller's context bounds the core's life, not its handshake.
    Context limit = Context::WithTimeout(Context::Background(), kHandshakeLimit);
    Json params = pinned_.ExpectedInitializeParams();
    auto r = call(limit, protocol::kInitialize, params);
    if (!r) return fail_wrap("corehost: handshake failed", r.error());
    auto result = json::Read(r->result, {.allow_duplicates = true});
    std::string server_name, version;
    std::vector<std::string> methods;
    bool execution = false;
    if (!result || !result->is_object() || !kRead.Member(*result, "server_name", server_name) ||
        !kRead.Member(*result, "protocol_version", version) || !ReadStrings(*result, "methods", methods) ||
        !kRead.Member(*result, "execution_available", execution))
        return fail("corehost: malformed initialize result");
    // The core echoes the binding compactly with every object's members sorted.
    std::string echoed = Compact(RawMember(r->result, "product_core"));
    // The parameters are sorted in the same way before comparing, because the check is on text:
    // {"b":1,"a":2} has to become {"a":2,"b":1} to match.
    std::string expected = json::Write(params["product_core"], {.sort_keys = true});
    if (echoed != expected || !execution || methods != pinned_.methods || server_name != protocol::kServerName ||
        version != protocol::kProtocolVersion)
        return fail("corehost: initialize response does not match the pinned pairing");
    return ok();
}

// Called by both the reader and the waiter when their side ends. Whichever comes first supplies
// the cause; the second finds no slots left from the first.
void Host::failAllPending(const std::string& cause) {
    // Closed in the same step, so that no call can wait after the last answer was given.
    std::lock_guard lk(mu_);
    for (auto& [id, slot] : pending_)
        slot->Offer(RpcResponse{id, {}, RpcError{-32000, "core process unreachable: " + cause, {}}});
    pending_.clear();
    closed_ = true;
}

void Host::readLoop() {
    framing::FrameReader reader(child_->stdout_fd(), {.dialect = framing::Dialect::kHost, .buffer = 65536});
    std::string cause;
    for (;;) {
        // Remembered outside the inner block, because the frame must be destroyed before its
        // memory can be handed back.
        bool large = false;
        {
            auto f = reader.Next();
            if (f.outcome != framing::FrameReader::Outcome::kBody) {
                cause = f.outcome == framing::FrameReader::Outcome::kEnd ? "EOF" : f.error;
                break;
            }
            large = f.body.size() >= kKeepFreed;
            takeFrame(std::move(f.body));
        }
        if (large) GiveBackFreedMemory();
    }
    // Calls are failed before the context is cancelled, so waiters learn the cause.
    failAllPending(cause);
    ctx_.cancel();
    std::lock_guard lk(lifeMu_);
    readerEnded_ = true;
    lifeCv_.notify_all();
}

// Sorts one frame by its id and method: an id without a method is an answer, both together are a
// request from the core. A request gets its own thread, so a slow handler does not hold up the
// answers that the read loop still has to deliver.
void Host::takeFrame(std::string body) {
    // A frame that does not read as {id integer, method string, params} is passed over.
    auto frame = json::Read(body, {.allow_duplicates = true});
    if (!frame || !frame->is_object()) return;
    std::optional<int64_t> id;
    // A missing or null id means no id; an id that is present but not an integer drops the frame.
    if (const Json* v = json::Member(*frame, "id"); v && !v->is_null()) {
        int64_t n = 0;
        if (!kRead.Member(*frame, "id", n)) return;
        id = n;
    }
    std::string method;
    if (!kRead.Member(*frame, "method", method)) return;
    if (!id) return;  // a notification
    if (method.empty()) {
        deliverAnswer(*id, body, *frame);
        return;
    }
    // A host on its way out (its last owner is closing it) serves no more requests.
    auto self = weak_from_this().lock();
    if (!self) return;
    {
        std::lock_guard lk(lifeMu_);
        // Counted before the thread starts, so that closing cannot see zero while a request is
        // about to run.
        ++callbacks_;
    }
    try {
        std::thread([self = std::move(self), id = *id, method = std::move(method), body = std::move(body),
                     frame = std::move(*frame)]() mutable {
            self->handleHostRequest(id, method, body, frame);
            // The request and whatever its handler held are freed by now.
            std::string().swap(body);
            frame = Json();
            GiveBackFreedMemory();
            std::lock_guard lk(self->lifeMu_);
            // The count falls before the thread lets go of its shared pointer. If that was the
            // last owner, the destructor runs on this thread and does not wait for the very
            // callback it is in.
            if (--self->callbacks_ == 0) self->lifeCv_.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        // Unanswered: the core's own deadline ends its wait.
        std::lock_guard lk(lifeMu_);
        --callbacks_;
    }
}

void Host::deliverAnswer(int64_t id, std::string_view body, const Json& frame) {
    std::shared_ptr<Pending> slot;
    {
        std::lock_guard lk(mu_);
        auto it = pending_.find(id);
        if (it == pending_.end()) return;  // never asked, or given up
        slot = it->second;
        // Removed under the lock and filled outside it. The shared pointer keeps the slot valid
        // even if the caller gives up in between.
        pending_.erase(it);
    }
    // Members that do not read stay empty.
    RpcResponse r;
    r.id = id;
    r.result = std::string(RawMember(body, "result"));
    if (const Json* e = json::Member(frame, "error"); e && e->is_object()) {
        RpcError err;
        (void)kRead.Member(*e, "code", err.code);
        (void)kRead.Member(*e, "message", err.message);
        err.data = std::string(RawMember(RawMember(body, "error"), "data"));
        r.error = std::move(err);
    }
    slot->Offer(std::move(r));
}

void Host::waitLoop() {
    int status = child_->Wait();
    failAllPending(ExitCause(status));
    ctx_.cancel();
    std::lock_guard lk(lifeMu_);
    exited_ = true;
    lifeCv_.notify_all();
}

// Runs one request from the core and writes its answer. The request's callback value is kept as
// compact raw text and copied into the answer, whether that is a result or an error.
void Host::handleHostRequest(int64_t id, const std::string& method, const std::string& body, const Json& frame) {
    std::string_view raw_params = RawMember(body, "params");
    std::string callback;
    if (std::string_view cb = RawMember(raw_params, "callback"); !cb.empty()) callback = Compact(cb);
    const Json* params = json::Member(frame, "params");
    static const Json kNull;
    const Json& p = params ? *params : kNull;

    std::string prefix = fmt::format(R"({{"id":{},"result":)", id);
    // Bytes of the answer that are not the handler's result: the prefix, the closing brace, and 12
    // for the text ,"callback": when there is one. For id 7 the prefix is 17 bytes; with the
    // 4-byte callback "c1" in quotes the overhead is 17 + 1 + 4 + 12 = 34. The handler gets what
    // remains of the frame limit, or 0.
    std::size_t overhead = prefix.size() + 1 + (callback.empty() ? 0 : callback.size() + 12);
    std::size_t budget = protocol::kCoreMaxFrameBody > overhead ? protocol::kCoreMaxFrameBody - overhead : 0;
    Result<std::string> result = fail("");
    if (method == protocol::kToolDispatch) {
        result = onToolDispatch(p, raw_params, budget);
    } else if (method == protocol::kTransportSend) {
        result = onTransportSend(p, raw_params, budget);
    } else {
        result = fail(fmt::format("corehost: unexpected host request {}", unicode::Quote(method)));
    }

    std::string text;
    if (!result) {
        const std::string& reason = result.error().message;
        text = fmt::format(R"({{"id":{},"error":{{"code":-32603,"message":{},"data":{{"callback":{},"reason":{}}}}}}})", id,
                           Quoted(reason), callback.empty() ? "null" : callback, Quoted(reason));
    } else if (callback.empty()) {
        text = prefix + *result + "}";
    } else if (*result == "null" || *result == "{}") {
        text = prefix + R"({"callback":)" + callback + "}}";
    } else {
        // The request's callback goes last in the result object.
        text = prefix + result->substr(0, result->size() - 1) + R"(,"callback":)" + callback + "}}";
    }
    // writeMu_ is taken before isClosed takes mu_. Nothing here takes them the other way round,
    // and new code must keep to that order.
    std::lock_guard wl(writeMu_);
    // No answer once the core is known to be closed; its own deadline ends its wait.
    if (isClosed()) return;
    (void)writeFrameLocked(text, ctx_, nullptr);
}

void Host::Close() {
    // Close may be called repeatedly and again by the destructor; the body runs once, and a
    // concurrent caller waits for it to finish.
    std::call_once(closeOnce_, [this] { closeBody(); });
}

void Host::closeBody() {
    // Cancelled first, so that writers waiting for room in the pipe give up and release writeMu_
    // for the shutdown request.
    ctx_.cancel();
    const auto deadline = std::chrono::steady_clock::now() + kCloseAllowance;
    Context allowance = Context::WithDeadline(Context::Background(), deadline);
    if (!isClosed()) {
        // Passes no second context: ctx_ is already cancelled and would end this write as well.
        auto r = callImpl(allowance, protocol::kShutdown, std::nullopt, nullptr);
        if (!r && !isClosed() && !child_->TryKill()) Notice("corehost: close failed");
    }
    {
        std::lock_guard lk(writeMu_);
        child_->CloseStdin();
        // Set under writeMu_, so a later writer finds -1 and fails instead of using a descriptor
        // number that may since have been reused.
        stdin_ = -1;
    }
    if (!waiter_.joinable()) {
        // Start could not set the host up: nobody else waits for the process.
        child_->Kill();
        child_->Wait();
        std::lock_guard lk(lifeMu_);
        exited_ = true;
    }
    {
        std::unique_lock lk(lifeMu_);
        // Waits for what the shutdown call left of the allowance: if that took 1.5 s, 0.5 s
        // remains. After the kill the wait has no limit, as it relies on waitLoop to report the
        // exit.
        if (!lifeCv_.wait_until(lk, deadline, [this] { return exited_; })) {
            if (!child_->TryKill()) Notice("corehost: kill failed");
            lifeCv_.wait(lk, [this] { return exited_; });
        }
    }
    // Joined with lifeMu_ released, because both loops take it as their last step. A thread that
    // was never started is not joinable and is passed over.
    for (std::thread* t : {&reader_, &waiter_}) {
        if (!t->joinable()) continue;
        if (t->get_id() == std::this_thread::get_id()) t->detach();
        else t->join();
    }
    // Callback threads are detached and cannot be joined, so their count is watched instead. Those
    // still running after the allowance are left to finish, each holding its own reference to the
    // host.
    std::unique_lock lk(lifeMu_);
    if (!lifeCv_.wait_for(lk, kCallbackAllowance, [this] { return callbacks_ == 0; }))
        Notice("corehost: callback reconciliation remains pending");
}

}  // namespace kyv::todo::pro::corehost

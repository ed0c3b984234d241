/*
 * Carries a user's message through one model turn and records how its delivery ended. sendChat
 * stores the submission, registers the turn in cancels_ and starts a thread; there
 * prepareAndRunChat resolves the provider and claims the submission, and runTurn calls the core,
 * stores the reply and settles the state. A stop or a newer message takes the turn out of cancels_
 * and cancels its context, which the thread checks before it writes or reports. Where it is
 * unclear whether a model was reached, the submission becomes pending-unknown, and
 * GetChatSubmission later tries to resolve it from the journal.
 */
#include "todo/pro/ai/chat.h"

#include <future>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include "common/crypto.h"
#include "common/unicode.h"
#include "core/runtime/history.h"
#include "core/runtime/prompt.h"
#include "platform/desktop/bind.h"
#include "todo/db/db.h"
#include "todo/db/deferred_sync.h"
#include "todo/pro/ai/endpoint.h"
#include "todo/utils/logger.h"

namespace kyv::todo::pro::ai {
namespace {

using namespace std::chrono_literals;
using store::kNotSent;
using store::kPendingUnknown;
using store::kQueued;
using store::kRunning;
using store::kSucceeded;

constexpr std::string_view kOverlay = R"({"output_format":"markdown"})";
// What a provider request holds besides the task context: the core's rules and prompt, the tool
// declarations, the envelope.
constexpr int64_t kRequestOverheadTokens = 6144;

// A missing due time or parent is written as null, so each item carries the same keys.
Json TaskItem(const TodoItem& t) {
    return Json{{"content", t.Content},
                {"done", t.IsDone},
                {"due", t.Due ? Json(t.Due->RFC3339()) : Json(nullptr)},
                {"dueDate", t.DueDate},
                {"id", t.ID},
                {"parentId", t.ParentID ? Json(*t.ParentID) : Json(nullptr)},
                {"priority", t.Priority}};
}

std::string Joined(const Error& a, const Error& b) { return a.message + "\n" + b.message; }

// The error a cancelled call ends with.
Error Cancelled() { return Error(kContextCanceled, kContextCanceled); }

}  // namespace

// runCoreTurn and chatViaCore both call this with the same provider.maxOutput, so the context is
// trimmed to the very budget the core call then receives.
corehost::Budget chatBudget(int64_t max_output) { return {32768, 4096, max_output, 24576}; }

// Returns the whole document if it fits and a trimmed one otherwise. The user's text is never
// shortened, so a very long message can leave the result above the limits even with all history
// and tasks gone.
Result<std::string> buildTaskContext(TodoStore* todos, const std::vector<Msg>& history, std::string_view text,
                                     const Time& now, uint64_t max_tokens, uint64_t request_tokens) {
    std::vector<Json> conversation;
    for (const auto& m : history)
        if (m.role == "user" || m.role == "assistant") conversation.push_back(Json{{"role", m.role}, {"text", m.content}});
    std::optional<std::vector<Json>> unfinished, finished;
    if (todos) {
        auto put = [](const Result<std::vector<TodoItem>>& r, std::optional<std::vector<Json>>& out) {
            // A failed query leaves the list unset and build then omits its key, while a list that
            // is really empty is written as []. The model is thus not told that there are no tasks
            // when they could not be read.
            if (!r) return;
            out.emplace();
            for (const auto& t : *r) out->push_back(TaskItem(t));
        };
        put(todos->ListActive(), unfinished);
        put(todos->ListRecentDone(50), finished);
    }
    const std::string date = now.Local().Date();
    auto slice = [](const std::vector<Json>& v, std::size_t from, std::size_t to) {
        Json a = Json::array();
        for (std::size_t i = from; i < to; ++i) a.push_back(v[i]);
        return a;
    };
    // Without the first `dropped` conversation entries, and with the first n of each list.
    auto build = [&](std::size_t dropped, std::size_t n_finished, std::size_t n_unfinished) {
        Json j = Json::object();
        // Unlike the task lists, a conversation with nothing left loses its key altogether.
        if (conversation.size() > dropped) j["conversation"] = slice(conversation, dropped, conversation.size());
        j["date"] = date;
        j["language"] = "reply in the user's language";
        j["presentation"] = std::string(kPresentation);
        if (finished) j["todos_recently_finished"] = slice(*finished, 0, n_finished);
        if (unfinished) j["todos_unfinished"] = slice(*unfinished, 0, n_unfinished);
        j["user"] = std::string(text);
        return json::Write(j);
    };
    // Measured as the core measures it: wrapped as the call's context, and once more as a string
    // of the provider request, beside the room the request leaves it.
    auto fits = [&](const std::string& s) {
        const std::string wrapped = core::runtime::WriteContext(core::runtime::SourceKind::kTask, s);
        if (core::runtime::EstimateTextTokens(wrapped) > max_tokens) return false;
        // Escaping lengthens the text, since quotes and newlines gain a backslash, so a context
        // within max_tokens can still exceed what the request has room for. Both limits are
        // tested.
        std::string sent;
        json::AppendString(sent, wrapped);
        return core::runtime::EstimateTextTokens(sent) <= request_tokens;
    };
    std::size_t dropped = 0, nf = finished ? finished->size() : 0, nu = unfinished ? unfinished->size() : 0;
    std::string out = build(dropped, nf, nu);
    if (fits(out)) return out;
    // The least taken away that fits: first the oldest entries, then the finished list's tail, then
    // the unfinished list's; each by halving, as the estimate grows with what is kept.
    auto least = [&](std::size_t lo, std::size_t hi, auto&& at) {
        // Finds the smallest count in [lo, hi] that fits. With hi 4 and a fit from 3 on, mid is 2,
        // then 3, and the result is 3. If nothing fits, lo climbs to hi and hi is returned
        // untested, which is why the callers test the result again before going on to the next
        // list.
        while (lo < hi) {
            std::size_t mid = lo + (hi - lo) / 2;
            if (fits(at(mid))) hi = mid;
            else lo = mid + 1;
        }
        return lo;
    };
    // When even dropping the whole conversation is not enough, dropped stays at its full size and
    // the next stages trim on top of that.
    dropped = least(0, conversation.size(), [&](std::size_t k) { return build(k, nf, nu); });
    if (fits(build(dropped, nf, nu))) return build(dropped, nf, nu);
    const std::size_t all_f = nf;
    // k counts items removed from the end, so the subtraction gives the number kept: of 50
    // finished tasks with k at 20, the first 30 stay.
    nf = all_f - least(0, all_f, [&](std::size_t k) { return build(dropped, all_f - k, nu); });
    if (fits(build(dropped, nf, nu))) return build(dropped, nf, nu);
    const std::size_t all_u = nu;
    nu = all_u - least(0, all_u, [&](std::size_t k) { return build(dropped, nf, all_u - k); });
    return build(dropped, nf, nu);
}

// As runCoreTurn returns it, a call is either cancelled, failed with an error, or done with a
// reply that may be empty. refused is set only beside an error.
struct Chat::Outcome {
    bool cancelled = false;
    std::optional<Error> error;
    std::string reply;
    bool refused = false;  // the core refused the call before any model request of it was journaled
};

Chat::Chat(Deps deps) : deps_(std::move(deps)) {}

Chat::~Chat() {
    // The turns are copied out so that mu_ is free while they are cancelled; their threads need it
    // to unregister.
    std::vector<Turn> all;
    {
        std::lock_guard lk(mu_);
        for (auto& [_, t] : cancels_) all.push_back(t);
    }
    for (auto& t : all) t->ctx.cancel();
    // The threads are detached and use this object, so no member may be destroyed before the count
    // is back at zero.
    std::unique_lock lk(threadsMu_);
    threadsDone_.wait(lk, [this] { return threads_ == 0; });
}

void Chat::spawn(std::function<void()> fn) {
    {
        // Counted here and not in the new thread, or the destructor could see zero before the
        // thread had run its first line.
        std::lock_guard lk(threadsMu_);
        ++threads_;
    }
    std::thread([this, fn = std::move(fn)] {
        fn();
        // The lock is still held during the notification. Otherwise the destructor could wake,
        // finish and destroy the condition variable while this thread was still using it.
        std::lock_guard lk(threadsMu_);
        if (--threads_ == 0) threadsDone_.notify_all();
    }).detach();
}

// Counts registered turns, not threads: a stopped or replaced turn has left the map while its
// thread may still be winding down.
std::size_t Chat::turns() {
    std::lock_guard lk(mu_);
    return cancels_.size();
}

std::string Chat::principal() {
    account::State st = deps_.f.accounts->GetState();
    return st.LoggedIn ? st.Email : std::string();
}

void Chat::emit(std::string_view event, const ChatEventPayload& payload) { deps_.f.service->Emit(event, payload.ToJson()); }

// Call with mu_ held. The turn is compared by address, because a newer turn of the same
// conversation sits under the same key.
bool Chat::currentLocked(const chatTurn& turn) const {
    auto it = cancels_.find(turn.conversationID);
    return it != cancels_.end() && it->second.get() == &turn && !turn.ctx.done();
}

// True only for the turn that still owns its slot. A stopped or replaced turn gets false and
// leaves its successor's entry alone.
bool Chat::unregister(const chatTurn& turn) {
    std::lock_guard lk(mu_);
    auto it = cancels_.find(turn.conversationID);
    if (it == cancels_.end() || it->second.get() != &turn) return false;
    cancels_.erase(it);
    return true;
}

Result<uint64_t> Chat::SendChat(uint64_t conversation_id, std::string_view text) {
    return sendChat(conversation_id, text, "");
}

Result<uint64_t> Chat::SendChatRequest(uint64_t conversation_id, std::string_view text, std::string_view request_id) {
    // An id chosen by the caller lets a repeated request be recognised, so a blank one is refused
    // here and not swapped for a random one as SendChat does. The limit of 128 is in bytes.
    if (unicode::TrimSpace(request_id).empty() || request_id.size() > 128) return fail(std::string(kRequestIDRequired));
    return sendChat(conversation_id, text, std::string(request_id));
}

Result<uint64_t> Chat::sendChat(uint64_t conversation_id, std::string_view raw_text, std::string request_id) {
    KYV_TRY(deps_.f.service->ready());
    const std::string text(unicode::TrimSpace(raw_text));
    if (text.empty()) return fail("message must not be empty");
    if (principal().empty()) return fail(std::string(kNotLoggedIn));
    auto stored = deps_.connection->loadClientConfig();
    KYV_TRY(stored);
    const Config& c = stored->config;
    // The hosted provider needs no local settings; any other needs an address, a model and a key
    // before a message is accepted.
    const bool usable = normalizeProvider(c.Provider) == kProviderHosted ||
                        (!unicode::TrimSpace(c.BaseURL).empty() && !unicode::TrimSpace(c.Model).empty() && !stored->key.empty());
    if (!usable) return fail("ai is not configured yet");
    if (request_id.empty()) request_id = RandomHex(32);

    // Held until the turn is registered. DeleteConversations cannot remove the conversation in
    // between, and an earlier turn has either stored its reply before the history is read or finds
    // itself cancelled and stores none.
    std::unique_lock history(historyMu_);
    Result<store::Chat::Begun> begun = fail("");
    {
        std::shared_lock gate(deps_.runtime->gate());
        // Read again under the gate, since the account may have changed while the configuration
        // was loading, and the submission is filed under this name.
        const std::string who = principal();
        if (who.empty()) return fail(std::string(kNotLoggedIn));
        // On disk before anything of the turn leaves: the record of its first model request, or
        // whatever ends the turn before one, waits for the disk and takes this with it.
        db::DeferredSync deferred;
        begun = deps_.f.store->chat.BeginChat({request_id, who, deps_.environment, text, conversation_id});
    }
    KYV_TRY(begun);
    const store::ChatSubmission& sub = begun->submission;
    // A known request id runs again only when this call put it back in the queue.
    if (!begun->created) return sub.ConversationID;

    auto history_msgs = loadHistory(sub.ConversationID);
    if (!history_msgs) {
        // No thread will pick this submission up, so it must not stay queued. If the state cannot
        // be saved either, the caller gets both messages.
        auto moved = deps_.f.store->chat.TransitionChat(sub.RequestID, sub.Attempt, kQueued, kNotSent, "读取会话失败，请重试");
        if (!moved) return fail(Joined(history_msgs.error(), moved.error()));
        return fail(history_msgs.error());
    }

    auto turn = std::make_shared<chatTurn>();
    turn->attempt = sub.Attempt;
    // Compared with the current epoch before the claim, so a turn prepared under one account is
    // not run after a switch.
    turn->epoch = deps_.runtime->accountEpoch();
    turn->requestID = sub.RequestID;
    turn->conversationID = sub.ConversationID;
    Turn earlier;
    {
        std::lock_guard lk(mu_);
        auto& slot = cancels_[sub.ConversationID];
        earlier = std::move(slot);
        slot = turn;
    }
    // Cancelled only once the slot holds the new turn. The old thread then fails currentLocked and
    // unregister, so it sends no further events and cannot remove the new entry.
    if (earlier) {
        earlier->ctx.cancel();
        cancelChatDelivery(*earlier);
    }
    // From here the entry in cancels_ protects the conversation, as DeleteConversations refuses
    // any id found there.
    history.unlock();
    spawn([this, turn, h = std::move(*history_msgs), text, sub] { prepareAndRunChat(turn, h, text, sub); });
    return sub.ConversationID;
}

Result<std::vector<Msg>> Chat::loadHistory(uint64_t conversation_id) {
    auto messages = deps_.f.store->chat.Messages(conversation_id);
    KYV_TRY(messages);
    std::vector<Msg> out;
    for (const auto& m : *messages) {
        if (m.Role == "tool" || unicode::TrimSpace(m.Content).empty()) continue;
        // A user message whose recorded delivery did not succeed is kept from the model, which
        // includes one still queued or running. An empty state counts as delivered.
        if (m.Role == "user" && !m.DeliveryState.empty() && m.DeliveryState != kSucceeded) continue;
        out.push_back({m.Role, m.Content, ""});
    }
    return out;
}

// Runs on the turn's thread. Until the claim succeeds nothing has gone to a model, so a failure
// here can be recorded as not sent.
void Chat::prepareAndRunChat(const Turn& turn, const std::vector<Msg>& history, const std::string& text,
                             const store::ChatSubmission& sub) {
    store::Chat& chat = deps_.f.store->chat;
    auto prepared = [&]() -> Result<coreProvider> {
        // Done before the gate is taken, as it may last up to 40 seconds and stopChat needs the
        // gate exclusively.
        auto provider = deps_.connection->resolveCoreProviderFor(Context::WithTimeout(turn->ctx, 40s), false);
        KYV_TRY(provider);
        if (deps_.beforeClaim) deps_.beforeClaim();
        // Held through the claim, so stopChat cannot slip in between these checks and the move to
        // running. The account must be the same in the submission, the login and the resolved
        // provider.
        std::shared_lock gate(deps_.runtime->gate());
        if (turn->epoch != deps_.runtime->accountEpoch() || turn->ctx.done() || principal() != sub.Principal ||
            provider->principal != sub.Principal)
            return fail(std::string(kAccountChangedRetry));
        // Nothing has left yet: the record of the first model request, which waits for the disk
        // before it is sent, takes this with it.
        auto moved = [&] {
            db::DeferredSync deferred;
            return chat.TransitionChat(sub.RequestID, turn->attempt, kQueued, kRunning, "");
        }();
        KYV_TRY(moved);
        // No error but no move either: the submission was no longer queued under this attempt, so
        // this thread has no right to run it.
        if (!*moved) return fail("消息已停止或已开始执行，请核验记录");
        return provider;
    }();
    if (prepared) {
        runTurn(turn, *prepared, history, text);
        return;
    }
    // A stopped or replaced turn fails here too, as its connection request is cancelled; its
    // delivery is settled by whoever stopped it, with that reason.
    if (turn->ctx.done()) {
        unregister(*turn);
        return;
    }
    std::string failure = prepared.error().message;
    auto moved = chat.TransitionChat(sub.RequestID, turn->attempt, kQueued, kNotSent, failure);
    if (!moved) failure = Joined(prepared.error(), moved.error());
    // The interface is told not-sent only if that was really stored; otherwise the row may hold
    // another state and is reported as uncertain.
    const std::string state(moved && *moved ? kNotSent : kPendingUnknown);
    // If the turn lost its slot in the meantime, whoever took it has dealt with the delivery, and
    // an error event would be misleading.
    if (unregister(*turn) && !turn->ctx.done()) {
        ChatEventPayload p;
        p.ConvID = turn->conversationID;
        p.RequestID = turn->requestID;
        p.Error = failure;
        p.DeliveryState = state;
        emit("pro:chat:error", std::move(p));
    }
    turn->ctx.cancel();
}

Chat::Outcome Chat::runCoreTurn(const Context& ctx, const Turn& turn, const coreProvider& provider,
                                const std::vector<Msg>& history, const std::string& text) {
    Outcome out;
    const corehost::Budget budget = chatBudget(provider.maxOutput);
    // The request's room is the context window less the reserved output and the fixed overhead. A
    // window of 32768 with 4096 reserved, for example, leaves 32768 - 4096 - 6144 = 22528 tokens.
    auto build = [&] {
        return buildTaskContext(deps_.todos, history, text, deps_.f.clock->Now(), static_cast<uint64_t>(budget.l2_tokens),
                                static_cast<uint64_t>(budget.context_tokens - budget.reserved_output_tokens) -
                                    kRequestOverheadTokens);
    };
    // Read and written while the core starts, which is mostly a wait for the child; where no
    // thread can be had, once it has started.
    std::future<Result<std::string>> context;
    // With launch::async a missing thread shows up as system_error; the future then stays invalid
    // and build runs inline below. On an early return the future's destructor waits for build to
    // end, so the locals and arguments it refers to stay alive long enough.
    try {
        context = std::async(std::launch::async, build);
    } catch (const std::system_error&) {
    }
    store::Journal& journal = deps_.f.store->journal;
    auto modelRows = [&]() -> std::size_t {
        auto rows = journal.ChatAIRequests(provider.principal, deps_.environment, turn->requestID);
        std::size_t n = 0;
        if (rows)
            for (const auto& r : *rows) n += r.Kind == "model";
        return n;
    };
    // A request id that is sent again may already have model rows from an earlier attempt, so only
    // growth counts. Two rows before and two after mean this attempt reached no model request; a
    // third means it did.
    const std::size_t before = modelRows();
    auto rt = deps_.runtime->coreRTFor(ctx, provider, CallMode::Chat);
    if (!rt) {
        if (ctx.done()) out.cancelled = true;
        else out.error = rt.error();
        return out;
    }
    RuntimeLease lease(*deps_.runtime, *rt);
    // The sink owns a reference to the turn, because chatViaCore hands it on to the dispatcher.
    auto reply = chatViaCore(ctx, **rt, provider, context.valid() ? context.get() : build(),
                             [this, turn](const ChatEvent& e) { onEvent(turn, e); });
    if (reply) {
        out.reply = std::move(*reply);
        return out;
    }
    if (reply.error().is(kContextCanceled) || ctx.done()) {
        // The turn's own context is already cancelled and could not carry another call, so the
        // session is cancelled under a fresh one with its own five seconds. The result is ignored,
        // as the turn ends as cancelled either way.
        out.cancelled = true;
        (void)lease->chatSession->Cancel(Context::WithTimeout(Context::Background(), 5s));
        return out;
    }
    const corehost::CallError* ce = corehost::AsCallError(reply.error());
    // Both signs are needed: the core says it rejected the call, and the journal shows no new
    // model request. Any other failure is treated as uncertain.
    out.refused = ce && ce->State == "rejected" && modelRows() == before;
    out.error = reply.error();
    return out;
}

Result<std::string> Chat::chatViaCore(const Context& ctx, coreRuntime& rt, const coreProvider& provider,
                                      const Result<std::string>& content, const ChatSink& sink) {
    const corehost::Budget budget = chatBudget(provider.maxOutput);
    // The content arrives as a Result, so a failed build ends the turn here, before the core is
    // asked anything.
    KYV_TRY(content);
    // Set before the call, since tool events arrive while ToolSession is still running.
    if (rt.dispatcher) rt.dispatcher->setSink(sink);
    auto receipt = rt.chatSession->ToolSession(ctx, "task", *content, kOverlay, budget);
    {
        // The turn's own end (its delivery state) waits for the disk and takes the audit with it.
        db::DeferredSync deferred;
        // Failed calls are recorded too, before the receipt is judged. If the record itself cannot
        // be written, the turn fails and the reply is not passed on.
        KYV_TRY(deps_.journal->recordCoreOutcome(rt, receipt ? &*receipt : nullptr, receipt ? nullptr : &receipt.error()));
    }
    if (!receipt) {
        const corehost::CallError* ce = corehost::AsCallError(receipt.error());
        if (ce && ce->State == "cancelled") return fail(Cancelled());
        // This message ends up in the stored delivery reason and in the error event, so it goes
        // through withoutKey first.
        return fail(withoutKey(receipt.error(), provider.apiKey));
    }
    // The reply is shown as a single delta after the call has ended, and must go out before the
    // text is moved away below.
    if (!receipt->text.empty()) sink({.Type = "delta", .Content = receipt->text});
    return std::move(receipt->text);
}

void Chat::onEvent(const Turn& turn, const ChatEvent& e) {
    {
        std::lock_guard lk(mu_);
        // Events of a stopped or replaced turn are dropped. The lock covers just this check, so
        // neither the store nor the interface is called with mu_ held.
        if (!currentLocked(*turn)) return;
    }
    ChatEventPayload p;
    p.ConvID = turn->conversationID;
    p.RequestID = turn->requestID;
    if (e.Type == "delta") {
        // Deltas are only displayed; runTurn stores the complete reply.
        p.Content = e.Content;
        emit("pro:chat:delta", std::move(p));
        return;
    }
    p.ToolName = e.ToolName;
    p.ToolArgs = e.ToolArgs;
    if (e.Type == "tool_call") {
        p.Phase = "call";
        emit("pro:chat:tool", std::move(p));
        return;
    }
    if (e.Type != "tool_result") return;
    // Written by the encoder, so the tool JSON parses whatever the name and arguments hold.
    const std::string tool_json = json::Write(Json{{"name", e.ToolName}, {"args", e.ToolArgs}});
    // On disk with the record of the model request that carries the result on.
    auto appended = [&] {
        db::DeferredSync deferred;
        return deps_.f.store->chat.AppendMessage(turn->conversationID, "tool", e.ToolResult, tool_json);
    }();
    // A tool result that could not be saved is reported, but the turn goes on and the result is
    // still shown.
    if (!appended) {
        ChatEventPayload err;
        err.ConvID = turn->conversationID;
        err.RequestID = turn->requestID;
        err.Error = appended.error().message;
        emit("pro:chat:error", std::move(err));
    }
    p.Phase = "result";
    p.ToolResult = e.ToolResult;
    emit("pro:chat:tool", std::move(p));
}

// Settles a claimed turn in a fixed order: the reply row, the delivery state, the event, and last
// the slot in cancels_.
void Chat::runTurn(const Turn& turn, const coreProvider& provider, const std::vector<Msg>& history,
                   const std::string& text) {
    store::Chat& chat = deps_.f.store->chat;
    const Context ctx = Context::WithValue(turn->ctx, std::string(kCoreMetaKey),
                                           coreCallMeta{turn->conversationID, turn->requestID});
    Outcome out = runCoreTurn(ctx, turn, provider, history, text);
    auto finish = [&] {
        unregister(*turn);
        turn->ctx.cancel();
    };
    {
        // The lock sendChat holds while it reads history and replaces a turn. The check below it
        // therefore decides cleanly whether this reply belongs to the conversation.
        std::lock_guard history_lock(historyMu_);
        if (turn->ctx.done()) return finish();
        // On disk with the delivery state written next.
        db::DeferredSync deferred;
        // An empty reply adds no message but still counts as success. A reply that cannot be
        // stored becomes an error, so the turn is not marked succeeded without it.
        if (!out.cancelled && !out.error && !out.reply.empty()) {
            auto appended = chat.AppendMessage(turn->conversationID, "assistant", out.reply, "");
            if (!appended) out.error = appended.error();
        }
        (void)chat.TouchConversation(turn->conversationID);
    }
    // A stop or a newer message has already settled the delivery through cancelChatDelivery, so
    // nothing is reported here.
    if (turn->ctx.done() || out.cancelled) return finish();

    ChatEventPayload p;
    p.ConvID = turn->conversationID;
    p.RequestID = turn->requestID;
    if (out.error) {
        std::string state, reason;
        if (out.refused) {
            // Nothing of this attempt reached a model: the message was not sent and may be sent again.
            auto moved = chat.TransitionChat(turn->requestID, turn->attempt, kRunning, kNotSent, out.error->message);
            if (moved && *moved) std::tie(state, reason) = std::pair{std::string(kNotSent), out.error->message};
        }
        // Also the fallback for a refused call whose move to not-sent failed or found the row in
        // another state.
        if (state.empty()) std::tie(state, reason) = failChatDelivery(*turn);
        // Checked again because failChatDelivery may query the server, and the turn can be stopped
        // during that wait.
        if (!turn->ctx.done()) {
            p.Error = reason;
            p.DeliveryState = state;
            emit("pro:chat:error", std::move(p));
        }
        return finish();
    }
    auto moved = chat.TransitionChat(turn->requestID, turn->attempt, kRunning, kSucceeded, "");
    if (!moved) {
        // The reply is saved but its success is not, so the interface is given the uncertain
        // state.
        p.Error = moved.error().message;
        p.DeliveryState = std::string(kPendingUnknown);
        emit("pro:chat:error", std::move(p));
    } else {
        emit("pro:chat:done", std::move(p));
    }
    // Unregistering last keeps the conversation busy for DeleteConversations until the final state
    // is written and the event is out.
    finish();
}

Status Chat::StopChat(uint64_t conversation_id) { return stopChat(conversation_id, ""); }

Status Chat::StopChatRequest(uint64_t conversation_id, std::string_view request_id) {
    if (request_id.empty()) return fail("request id is required");
    return stopChat(conversation_id, request_id);
}

Status Chat::stopChat(uint64_t conversation_id, std::string_view request_id) {
    // Taken exclusively, so a claim in progress is finished first and the submission is found
    // either queued or running.
    std::unique_lock gate(deps_.runtime->gate());
    Turn found;
    {
        std::lock_guard lk(mu_);
        auto it = cancels_.find(conversation_id);
        // With a request id given, a slot that now belongs to a newer request is left alone.
        // Finding nothing to stop still returns ok, so a stop can be repeated.
        if (it != cancels_.end() && (request_id.empty() || it->second->requestID == request_id)) {
            found = it->second;
            cancels_.erase(it);
        }
    }
    if (found) {
        found->ctx.cancel();
        cancelChatDelivery(*found);
    }
    return ok();
}

// The entries stay in the map and each thread removes its own. mu_ is held during the store writes
// as well, so no turn can register or leave halfway through.
void Chat::cancelChatTurns() {
    std::lock_guard lk(mu_);
    for (auto& [_, turn] : cancels_) {
        turn->ctx.cancel();
        cancelChatDelivery(*turn);
    }
}

// Whether the turn was claimed is not known here, so both source states are tried and the one that
// does not match changes nothing. Queued goes first: a claim landing between the two calls is then
// still caught by the second. A queued message never left, while a running one may have reached a
// model.
void Chat::cancelChatDelivery(const chatTurn& turn) {
    store::Chat& chat = deps_.f.store->chat;
    if (auto r = chat.TransitionChat(turn.requestID, turn.attempt, kQueued, kNotSent, kStoppedQueued); !r)
        utils::ErrorRecord("save stopped chat", {{"error", r.error().message}});
    if (auto r = chat.TransitionChat(turn.requestID, turn.attempt, kRunning, kPendingUnknown, kStoppedRunning); !r)
        utils::ErrorRecord("save uncertain chat", {{"error", r.error().message}});
}

// Records the uncertain state first and then tries at once to resolve it, returning the state and
// reason to show. Each step that fails falls back to uncertain, so not-sent or rejected is not
// claimed without proof.
std::pair<std::string, std::string> Chat::failChatDelivery(const chatTurn& turn) {
    const std::pair<std::string, std::string> uncertain{std::string(kPendingUnknown), std::string(kTurnUncertain)};
    auto moved = deps_.f.store->chat.TransitionChat(turn.requestID, turn.attempt, kRunning, kPendingUnknown, kTurnUncertain);
    if (!moved) {
        utils::ErrorRecord("persist uncertain chat", {{"error", moved.error().message}});
        return uncertain;
    }
    if (!*moved) return uncertain;
    // This takes the runtime gate itself, so the caller must not hold it.
    auto now = GetChatSubmission(turn.requestID);
    if (!now) {
        utils::Warn("chat reconciliation unavailable", {{"error", now.error().message}});
        return uncertain;
    }
    return {now->State, now->Error};
}

Result<store::ChatSubmission> Chat::GetChatSubmission(std::string_view request_id) {
    KYV_TRY(deps_.f.service->ready());
    std::shared_lock gate(deps_.runtime->gate());
    store::Store& st = *deps_.f.store;
    const std::string who = principal();
    // Looked up by account and environment as well as id, so another account's request reads as
    // not accepted.
    auto sub = st.chat.GetChatSubmission(who, deps_.environment, request_id);
    if (!sub) {
        if (db::IsNotFound(sub.error())) return fail(std::string(kChatNotAccepted));
        return fail(sub.error());
    }
    if (sub->State != kPendingUnknown) return sub;
    auto rows = st.journal.ChatAIRequests(who, deps_.environment, request_id);
    KYV_TRY(rows);
    // Only managed model requests can be asked about at the server. reconcileChatFacts reads the
    // rows again afterwards, to judge them as they stand after these queries.
    for (const auto& row : *rows)
        if (row.Kind == "model" && row.Authorization == corehost::kKindManaged) KYV_TRY(deps_.journal->queryAIRequest(row));
    return reconcileChatFacts(*sub);
}

// Moves an uncertain submission to rejected only if each journal row proves that nothing was
// executed or charged. One row that is foreign, unreadable or different leaves the submission as
// it was.
Result<store::ChatSubmission> Chat::reconcileChatFacts(const store::ChatSubmission& sub) {
    if (sub.State != kPendingUnknown) return sub;
    store::Store& st = *deps_.f.store;
    auto rows = st.journal.ChatAIRequests(sub.Principal, sub.Environment, sub.RequestID);
    KYV_TRY(rows);
    // No rows are no proof; without this the loop would pass over nothing and the message would be
    // rejected.
    if (rows->empty()) return sub;
    auto account = splitOrigin(deps_.hosted->baseURL());
    KYV_TRY(account);
    bool unknown_field = false;
    for (const auto& row : *rows) {
        if (row.Kind != "model" || row.Authorization != corehost::kKindManaged || row.ConversationID != sub.ConversationID ||
            row.Resource != kResourceTodoList || row.Origin != account->origin)
            return sub;
        // An empty result is parsed as null, which is no object and so leaves the state uncertain.
        auto status = json::Parse(row.Result.empty() ? "null" : row.Result);
        if (!status || !status->is_object()) return sub;
        const Json* actual = json::Member(*status, "actual_micro");
        auto text = [&](const char* key) {
            const Json* v = json::Member(*status, key);
            return v && v->is_string() ? v->get<std::string>() : std::string();
        };
        // The status must name this very request, be settled and not executed, and show a cost
        // that is the integer 0. An actual_micro of 12, of 0.0 or none at all keeps the submission
        // pending.
        if (text("id") != row.ServerRequestID || text("product_key") != kProductTodo || text("state") != "settled" ||
            text("execution_state") != "not_executed" || !actual || !actual->is_number_integer() || actual->get<int64_t>() != 0)
            return sub;
        // One such code among the rows changes only the stored reason; the state is rejected
        // either way.
        if (const Json* e = json::Member(*status, "error"); e && e->is_object())
            if (const Json* code = json::Member(*e, "code"); code && code->is_string() && *code == "UNKNOWN_FIELD")
                unknown_field = true;
    }
    auto moved = st.chat.TransitionChat(sub.RequestID, sub.Attempt, kPendingUnknown, store::kRejected,
                                        unknown_field ? kRejectedUnknownField : kRejectedProven);
    KYV_TRY(moved);
    // Read back from the store, so the caller sees the state that holds now, even if the row had
    // already been moved by someone else.
    return st.chat.GetChatSubmission(sub.Principal, sub.Environment, sub.RequestID);
}

Result<std::vector<store::Conversation>> Chat::GetConversations() {
    KYV_TRY(deps_.f.service->ready());
    return deps_.f.store->chat.Conversations();
}

Result<std::vector<store::Message>> Chat::GetMessages(uint64_t conversation_id) {
    KYV_TRY(deps_.f.service->ready());
    return deps_.f.store->chat.Messages(conversation_id);
}

Status Chat::DeleteConversations(const std::vector<uint64_t>& ids) {
    KYV_TRY(deps_.f.service->ready());
    // Taken before mu_, the same order as in sendChat, so the two cannot deadlock. Together they
    // keep a new turn from starting between the check and the deletion.
    std::lock_guard history(historyMu_);
    std::lock_guard lk(mu_);
    // One busy conversation refuses the whole list, before anything is deleted.
    for (uint64_t id : ids)
        if (cancels_.contains(id)) return fail(Error(std::string(store::kConversationBusy), std::string(store::kConversationBusy)));
    return deps_.f.store->chat.DeleteConversations(ids);
}

// The bound methods keep a reference to c, which must outlive them.
std::vector<platform::desktop::BoundMethod> ChatMethods(Chat& c) {
    using platform::desktop::Method;
    using ConversationIDs = platform::desktop::Named<std::vector<uint64_t>, "a list of conversation ids">;
    return {
        Method("SendChat", [&c](const ConversationID& id, std::string_view text) { return c.SendChat(id.value, text); }),
        Method("SendChatRequest",
               [&c](const ConversationID& id, std::string_view text, std::string_view request_id) {
                   return c.SendChatRequest(id.value, text, request_id);
               }),
        Method("StopChat", [&c](const ConversationID& id) { return c.StopChat(id.value); }),
        Method("StopChatRequest",
               [&c](const ConversationID& id, std::string_view request_id) { return c.StopChatRequest(id.value, request_id); }),
        Method("GetConversations", c, &Chat::GetConversations),
        Method("GetMessages", [&c](const ConversationID& id) { return c.GetMessages(id.value); }),
        Method("DeleteConversations", [&c](const ConversationIDs& ids) { return c.DeleteConversations(ids.value); }),
        Method("GetChatSubmission", c, &Chat::GetChatSubmission),
    };
}

}  // namespace kyv::todo::pro::ai

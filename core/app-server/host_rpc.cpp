/*
 * Carries requests from core threads to the host and brings each answer back to the thread that
 * waits for it. HostRpc::Call registers a slot under a fresh id, sends the request and sleeps on
 * the slot. On the loop side, AdmitHostRequest checks the request against its session and records
 * its callback stamp, and DeliverHostAnswer requires the same stamp before Deliver fills the slot.
 * The pending table and the stamp records are separate maps keyed by the same id, each with its
 * own mutex.
 */
#include "core/app-server/host_rpc.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/app-server/session.h"

namespace kyv::core::app_server {

// A record whose stamp has no string "reference" is kept. Once a record is gone, DeliverHostAnswer
// drops a late answer for that id, even if its caller still waits.
void PurgeReferenceRecords(CallbackRecords& records, std::string_view reference) {
    std::lock_guard lock(records.mu);
    std::erase_if(records.records, [&](const auto& kv) {
        const Json* r = json::Member(kv.second, "reference");
        return r != nullptr && r->is_string() && r->get_ref<const std::string&>() == reference;
    });
}

void PurgeSessionRecords(CallbackRecords& records, std::string_view session_id) {
    std::lock_guard lock(records.mu);
    std::erase_if(records.records, [&](const auto& kv) {
        const Json* s = json::Member(kv.second, "session_id");
        return s != nullptr && s->is_string() && s->get_ref<const std::string&>() == session_id;
    });
}

bool StampEqual(const Json& a, const Json& b) {
    // Sorts numbers into non-negative integers (0), negative integers (1) and floating point (2).
    // Differing classes are unequal, which keeps 7 apart from 7.0.
    auto number_class = [](const Json& v) {
        if (v.is_number_unsigned()) return 0;
        if (v.is_number_integer()) return v.get<int64_t>() >= 0 ? 0 : 1;
        return 2;
    };
    if (a.is_number() && b.is_number()) {
        int ca = number_class(a), cb = number_class(b);
        if (ca != cb) return false;
        if (ca == 0) {
            // The same value may be held as signed or unsigned depending on how the JSON was
            // built. Comparing as uint64_t makes both forms of 7 equal and still covers values
            // above the signed maximum.
            auto ua = a.is_number_unsigned() ? a.get<uint64_t>() : static_cast<uint64_t>(a.get<int64_t>());
            auto ub = b.is_number_unsigned() ? b.get<uint64_t>() : static_cast<uint64_t>(b.get<int64_t>());
            return ua == ub;
        }
        if (ca == 1) return a.get<int64_t>() == b.get<int64_t>();
        return a.get<double>() == b.get<double>();
    }
    if (a.type() != b.type()) return false;
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        for (const auto& [k, v] : a.items()) {
            const Json* o = json::Member(b, k);
            // Object keys are unique, so equal sizes plus a match in b for each member of a prove
            // that b has nothing extra.
            if (o == nullptr || !StampEqual(v, *o)) return false;
        }
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!StampEqual(a[i], b[i])) return false;
        return true;
    }
    return a == b;
}

// The one answer a host request can get; the caller waits on it.
struct HostRpc::Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::variant<Json, RpcError>> answer;
    // Also becomes true after a successful delivery, because the Pending is destroyed then too; a
    // waiter must look at answer first.
    bool closed = false;
};

// The pending table's sending end of a slot; dropping it tells the caller no answer will come.
struct HostRpc::Pending {
    std::shared_ptr<Slot> slot;
    ~Pending() {
        {
            // The flag changes under the slot's mutex so that a waiter cannot miss it between
            // testing its condition and going to sleep.
            std::lock_guard lock(slot->mu);
            slot->closed = true;
        }
        slot->cv.notify_all();
    }
};

HostRpc::~HostRpc() = default;

HostRpc::HostRpc() {
    auto [tx, rx] = Channel<Request>::Make();
    outbound_ = std::move(tx);
    outbound_rx_.emplace(std::move(rx));
}

std::optional<Channel<Request>::Receiver> HostRpc::TakeOutbound() {
    std::lock_guard lock(outbound_rx_mu_);
    auto rx = std::move(outbound_rx_);
    // A moved-from optional still counts as holding a value; without the reset a second call would
    // return an empty receiver instead of nothing.
    outbound_rx_.reset();
    return rx;
}

void HostRpc::SetWriter(Writer writer) {
    std::lock_guard lock(writer_mu_);
    // Held by shared pointer so that Call can copy it under the lock and run it after unlocking,
    // even if the writer is replaced meanwhile.
    writer_ = std::make_shared<const Writer>(std::move(writer));
}

void HostRpc::RemovePending(int64_t id) {
    // Declared outside the locked block so that the Pending is destroyed, and takes the slot's
    // mutex, only after pending_mu_ is released.
    std::unique_ptr<Pending> gone;
    {
        std::lock_guard lock(pending_mu_);
        auto it = pending_.find(id);
        if (it == pending_.end()) return;
        gone = std::move(it->second);
        pending_.erase(it);
    }
}

bool HostRpc::IsPending(int64_t id) {
    std::lock_guard lock(pending_mu_);
    return pending_.contains(id);
}

// Taking the entry out of the table under the lock lets only one delivery win for an id. The
// answer is stored before p is destroyed, so the woken caller finds it.
bool HostRpc::Deliver(int64_t id, std::variant<Json, RpcError> answer) {
    std::unique_ptr<Pending> p;
    {
        std::lock_guard lock(pending_mu_);
        auto it = pending_.find(id);
        if (it == pending_.end()) return false;
        p = std::move(it->second);
        pending_.erase(it);
    }
    {
        std::lock_guard lock(p->slot->mu);
        p->slot->answer = std::move(answer);
    }
    return true;  // dropping p wakes the caller
}

Result<Json> HostRpc::Call(std::string_view method, Json params, const std::atomic<bool>& cancelled,
                           std::chrono::steady_clock::time_point deadline, std::optional<std::string> params_text) {
    int64_t id = next_id_.fetch_add(1);
    auto slot = std::make_shared<Slot>();
    {
        std::lock_guard lock(pending_mu_);
        auto entry = std::make_unique<Pending>();
        entry->slot = slot;
        // Must happen before sending: AdmitHostRequest refuses an id that is not pending, and an
        // answer could arrive before Call begins to wait.
        pending_[id] = std::move(entry);
    }
    std::shared_ptr<const Writer> writer;
    {
        std::lock_guard lock(writer_mu_);
        writer = writer_;
    }
    Request req{id, std::string(method), std::move(params), std::nullopt, false, std::move(params_text)};
    if (!(writer ? (*writer)(req) : outbound_.Send(std::move(req)))) {
        RemovePending(id);
        return fail("IDE host request channel is closed");
    }
    for (;;) {
        // Looked at on each turn, ahead of the deadline. Both exits remove the pending entry, so a
        // later answer finds no caller.
        if (cancelled.load()) {
            RemovePending(id);
            return fail("turn cancelled while waiting for the IDE host");
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            RemovePending(id);
            return fail("IDE host response deadline exceeded");
        }
        // Nothing signals the slot on cancellation, so sleeps are kept short: with 1000 ms left it
        // waits at most 200 ms, with 50 ms left at most 50.
        auto wait = std::min<std::chrono::steady_clock::duration>(deadline - now, kCancelPoll);
        std::unique_lock lock(slot->mu);
        slot->cv.wait_for(lock, wait, [&] { return slot->answer.has_value() || slot->closed; });
        if (slot->answer) {
            auto answer = std::move(*slot->answer);
            if (auto* e = std::get_if<RpcError>(&answer))
                return fail(fmt::format("IDE host error {}: {}", e->code, e->message));
            return std::move(std::get<Json>(answer));
        }
        if (slot->closed) return fail("IDE host response channel closed");
    }
}

// Refuses a request whose caller has given up, whose session is absent or cancelled, or whose
// epoch is not the session's current one. The stamp is recorded inside the session callback, after
// these checks.
bool AdmitHostRequest(const Request& req, HostRpc& rpc, SessionTable& sessions, CallbackRecords& records) {
    const auto* id = std::get_if<int64_t>(&req.id);
    if (id == nullptr || !rpc.IsPending(*id)) return false;
    if (!req.params || !req.params->is_object()) return false;
    const Json* callback = json::Member(*req.params, "callback");
    if (callback == nullptr || !callback->is_object()) return false;
    const Json* sid = json::Member(*callback, "session_id");
    if (sid == nullptr || !sid->is_string()) return false;
    return sessions.WithSession(sid->get<std::string>(), [&](const ProductSession* s) {
        if (s == nullptr || s->cancelled->load()) return false;
        const Json* epoch = json::Member(*callback, "epoch");
        if (epoch == nullptr) return false;
        // Accepts both integer representations. The sign test precedes the cast because -1 would
        // otherwise turn into the largest uint64_t; a floating-point 7.0 matches no epoch.
        bool same = (epoch->is_number_unsigned() && epoch->get<uint64_t>() == s->scope.epoch) ||
                    (epoch->is_number_integer() && !epoch->is_number_unsigned() && epoch->get<int64_t>() >= 0 &&
                     static_cast<uint64_t>(epoch->get<int64_t>()) == s->scope.epoch);
        if (!same) return false;
        std::lock_guard lock(records.mu);
        records.records[*id] = *callback;
        return true;
    });
}

// The stamp is sought in the result first, then in the error's data; an answer without one is
// dropped and its caller keeps waiting.
void DeliverHostAnswer(Response&& resp, HostRpc& rpc, CallbackRecords& records) {
    const auto* id = std::get_if<int64_t>(&resp.id);
    if (id == nullptr) return;
    const Json* callback = nullptr;
    if (resp.result && resp.result->is_object()) callback = json::Member(*resp.result, "callback");
    if (callback == nullptr && resp.error && resp.error->data && resp.error->data->is_object())
        callback = json::Member(*resp.error->data, "callback");
    if (callback == nullptr) return;
    {
        std::lock_guard lock(records.mu);
        auto it = records.records.find(*id);
        // A wrong stamp leaves the record in place, so the right answer can still arrive. A match
        // erases it before delivery, so a repeated answer is dropped.
        if (it == records.records.end() || !StampEqual(it->second, *callback)) return;
        records.records.erase(it);
    }
    // The answer moves to its caller: a provider's body may be large.
    if (resp.error) {
        rpc.Deliver(*id, std::move(*resp.error));
    } else {
        // An answer with neither result nor error data to hand on cannot reach this point, since
        // the stamp had to be found in one of them.
        rpc.Deliver(*id, resp.result ? std::move(*resp.result) : Json(nullptr));
    }
}

}  // namespace kyv::core::app_server

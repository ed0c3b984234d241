#pragma once
// Requests from the core to the host ("product/transport@send", "product/tool@dispatch"):
// the caller's wait, and the loop's rules for writing them and matching the host's answers.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "common/error.h"
#include "common/json.h"
#include "core/app-server/channel.h"
#include "core/app-server/message.h"

namespace kyv::core::app_server {

class SessionTable;

// Outstanding host request id -> the "callback" stamp it was written with.
struct CallbackRecords {
    std::mutex mu;
    std::unordered_map<int64_t, Json> records;
};

// Removes the records whose stamp names this reference.
void PurgeReferenceRecords(CallbackRecords& records, std::string_view reference);
// Removes the records whose stamp names this session.
void PurgeSessionRecords(CallbackRecords& records, std::string_view session_id);

// JSON equality in which 7 and 7.0 differ and object member order does not count.
bool StampEqual(const Json& a, const Json& b);

class HostRpc {
public:
    static constexpr int64_t kFirstId = 1'000'000'001;
    // How often a waiting caller looks at its cancel flag.
    static constexpr std::chrono::milliseconds kCancelPoll{200};

    HostRpc();
    ~HostRpc();

    // Sends one host request and waits for its answer, the cancel flag or the deadline.
    // `params_text`, when given, is the params as written (Request::params_text).
    Result<Json> Call(std::string_view method, Json params, const std::atomic<bool>& cancelled,
                      std::chrono::steady_clock::time_point deadline,
                      std::optional<std::string> params_text = std::nullopt);

    // The receiving end of the outbound requests; there exactly once.
    std::optional<Channel<Request>::Receiver> TakeOutbound();
    // Sends each request from the caller's thread instead of through the outbound channel; false
    // when it cannot go out.
    using Writer = std::function<bool(const Request&)>;
    void SetWriter(Writer writer);

    // Loop side: whether a caller still waits for this id.
    bool IsPending(int64_t id);
    // Loop side: hands an answer to its caller; false when none waits.
    bool Deliver(int64_t id, std::variant<Json, RpcError> answer);

private:
    struct Slot;
    struct Pending;
    void RemovePending(int64_t id);

    std::atomic<int64_t> next_id_{kFirstId};
    Channel<Request>::Sender outbound_;
    std::mutex outbound_rx_mu_;
    std::optional<Channel<Request>::Receiver> outbound_rx_;
    std::mutex writer_mu_;
    std::shared_ptr<const Writer> writer_;
    std::mutex pending_mu_;
    std::unordered_map<int64_t, std::unique_ptr<Pending>> pending_;
};

// The core's one host-request state, shared by every session.
struct HostRequests {
    std::shared_ptr<HostRpc> rpc;
    std::shared_ptr<CallbackRecords> callbacks;
};

// Whether the loop may write this outbound host request; records its stamp when it may.
bool AdmitHostRequest(const Request& req, HostRpc& rpc, SessionTable& sessions, CallbackRecords& records);
// Matches an answer from the host to its waiting caller; anything that does not match is dropped.
void DeliverHostAnswer(Response&& resp, HostRpc& rpc, CallbackRecords& records);

}  // namespace kyv::core::app_server

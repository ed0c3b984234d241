#pragma once
// The JSON-RPC records exchanged with the host, how a body is told apart and how records are written.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.h"
#include "common/json.h"

namespace kyv::core::app_server {

// An integer in the signed 64-bit range or a string; answers echo it exactly.
using RequestId = std::variant<int64_t, std::string>;

struct RpcError {
    int64_t code = 0;
    std::string message;
    std::optional<Json> data;
};

struct Request {
    RequestId id;
    std::string method;
    std::optional<Json> params;
    std::optional<std::string> trace;
    bool trace_plain = false;  // the trace's text needs no escape in JSON, so it is echoed as it is
    // The params as written, when the sender wrote them beforehand; `params` then holds what the
    // loop reads of them.
    std::optional<std::string> params_text;
};

struct Notification {
    std::string method;
    std::optional<Json> params;
    std::optional<std::string> trace;
};

struct Response {
    RequestId id;
    std::optional<Json> result;
    std::optional<RpcError> error;
    std::optional<std::string> trace;
    bool trace_plain = false;  // as in Request
};

using Message = std::variant<Request, Notification, Response>;

// Tells the body's kind and reads it strictly; the failure is a text ending in its line and column.
std::expected<Message, std::string> ParseMessage(std::string_view body);
// The same through the general reader alone, which ParseMessage passes by for the common shape
// of a request.
std::expected<Message, std::string> ParseAnyMessage(std::string_view body);

// Compact record text: members in declared order, member values written with sorted keys.
std::string WriteResponse(const Response& r);
// The same text in three pieces written back to back, so that a plain trace of megabytes goes out
// from where it lies: the text before the trace, the trace, and the text after it (the last two
// empty unless the trace is plain).
struct ResponseText {
    std::string head;
    std::string_view trace, tail;
};
ResponseText WriteResponseParts(const Response& r);
std::string WriteRequest(const Request& r);
std::string WriteNotification(const Notification& n);
// Compact, sorted keys: how every JSON value the core writes comes out.
std::string WriteValue(const Json& v);
void AppendId(std::string& out, const RequestId& id);

// The error of every refusal the core makes: -32602 "invalid params" with {"reason": text}.
RpcError InvalidParamsError(std::string_view reason);
Response ErrorResponse(const RequestId& id, std::string_view reason, std::optional<std::string> trace = std::nullopt);

}  // namespace kyv::core::app_server

#pragma once
// Model adapters: one provider-neutral request and turn, the request bodies of the three wire
// formats, and the one decoder of whole and streamed provider answers.
//
//   auto body = build_chat_request(request, ChatConnection{.model = "m"});   // or responses/messages
//   (*body)["max_tokens"] = limit; (*body)["stream"] = true;                 // the caller's members
//   std::string text = write_body(*body);                                     // sorted, compact
//   auto turn = decode_provider_response(ResponseMode::Sse, WireProtocol::OpenAIChat, answer);
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace kyv::core::model {

// ---- Records ---------------------------------------------------------------------------------

struct ModelMessage {
    std::string role;
    std::string content;
    std::string tool_call_id;  // empty when the message answers no tool call
};

struct ModelImage {
    std::string name;  // file name; may be empty
    std::string data;  // base64 text of the bytes
    std::string mime;  // media type; may be empty
};

struct ModelTool {
    std::string name;
    std::string description;  // empty means none
    Json parameters;          // JSON Schema of the arguments; null means none
};

struct ModelRequest {
    std::vector<ModelMessage> messages;
    std::vector<ModelImage> images;  // go with the last user message
    std::vector<ModelTool> tools;
    std::optional<std::string> system;
};

struct ModelUsage {
    uint32_t prompt_tokens = 0;
    uint32_t completion_tokens = 0;
    uint32_t total_tokens = 0;
    friend bool operator==(const ModelUsage&, const ModelUsage&) = default;
};

struct ModelToolCall {
    std::string id;
    std::string name;
    std::string arguments;  // the arguments' JSON text
    friend bool operator==(const ModelToolCall&, const ModelToolCall&) = default;
};

struct ModelTurn {
    std::string text;
    std::vector<ModelToolCall> tool_calls;
    std::optional<std::string> reasoning;
    std::optional<ModelUsage> usage;
    friend bool operator==(const ModelTurn&, const ModelTurn&) = default;
};

enum class ModelErrorKind { InvalidRequest, InvalidResponse, RequestRejected, ContextOverflow };

struct ModelError {
    ModelErrorKind kind = ModelErrorKind::InvalidResponse;
    std::string text;
    friend bool operator==(const ModelError&, const ModelError&) = default;
};

template <class T>
using ModelResult = kyv::Expected<T, ModelError>;

// ---- Session settings and the host's answer ----------------------------------------------------

enum class WireProtocol { OpenAIChat, OpenAIResponses, AnthropicMessages };
enum class ResponseMode { Json, Sse };

// "openai_chat", "openai_responses", "anthropic_messages" / "json", "sse".
std::string_view wire_protocol_name(WireProtocol p);
std::optional<WireProtocol> parse_wire_protocol(std::string_view s);
std::string_view response_mode_name(ResponseMode m);
std::optional<ResponseMode> parse_response_mode(std::string_view s);

struct WireResponse {
    uint16_t status = 0;
    ResponseMode response_mode = ResponseMode::Json;
    std::string body;
};

// ---- Stream updates ----------------------------------------------------------------------------

struct TextDelta {
    std::string text;
    friend bool operator==(const TextDelta&, const TextDelta&) = default;
};
struct ReasoningDelta {
    std::string text;
    friend bool operator==(const ReasoningDelta&, const ReasoningDelta&) = default;
};
struct ToolCallStarted {
    std::string call_id, name;
    friend bool operator==(const ToolCallStarted&, const ToolCallStarted&) = default;
};
struct ToolArgumentsDelta {
    std::string call_id, text;
    friend bool operator==(const ToolArgumentsDelta&, const ToolArgumentsDelta&) = default;
};
struct ToolCallFinished {
    std::string call_id, name, arguments;
    friend bool operator==(const ToolCallFinished&, const ToolCallFinished&) = default;
};
struct Completed {
    std::optional<ModelUsage> usage;
    friend bool operator==(const Completed&, const Completed&) = default;
};
using StreamUpdate =
    std::variant<TextDelta, ReasoningDelta, ToolCallStarted, ToolArgumentsDelta, ToolCallFinished, Completed>;

// ---- Shared helpers ----------------------------------------------------------------------------

// The request check every builder runs first: "messages must not be empty",
// "message[i] role must not be empty" (InvalidRequest).
std::optional<ModelError> validate_model_request(const ModelRequest& request);

// Assistant history written with tool calls: {"content": text?, "tool_calls": [...]}.
struct ToolCallContent {
    Json text;                    // a non-empty string, or null
    std::vector<Json> tool_calls; // copies of the array's elements
};
std::optional<ToolCallContent> read_tool_call_content(std::string_view content);

// "<description> at line L column C", or the description alone when no position is known.
std::string describe_json_error(const json::ReadError& error);

// The text of a body: compact, members of every object in ascending byte order of their names.
std::string write_body(const Json& body);

// ---- Request builders --------------------------------------------------------------------------

struct ChatConnection {
    std::string model;
};
struct ResponsesConnection {
    std::string model;
};
struct MessagesConnection {
    std::string model;
    uint32_t max_tokens = 0;
};

ModelResult<Json> build_chat_request(const ModelRequest& request, const ChatConnection& connection);
ModelResult<Json> build_responses_request(const ModelRequest& request, const ResponsesConnection& connection);
ModelResult<Json> build_messages_request(const ModelRequest& request, const MessagesConnection& connection);

// ---- Decoder -----------------------------------------------------------------------------------

// Largest answer body accepted, in bytes.
inline constexpr std::size_t kMaxResponseBody = 16'777'216;

// Checks and decodes one provider answer, whole JSON or server-sent events, into one turn.
ModelResult<ModelTurn> decode_provider_response(ResponseMode expected, WireProtocol protocol,
                                                const WireResponse& response);

namespace detail {
struct StreamDecoderAccess;
}

// Incremental form of the streamed path: feed the body in pieces of any size, then finish.
// Splitting the body differently never changes the result. Memory stays bounded by the body limit.
class StreamDecoder {
public:
    explicit StreamDecoder(WireProtocol protocol);
    ~StreamDecoder();
    StreamDecoder(StreamDecoder&&) noexcept;
    StreamDecoder& operator=(StreamDecoder&&) noexcept;

    // Frames and applies every event completed by these bytes; when `updates` is given, the
    // updates applied are appended to it. After the first error every later call returns it.
    std::expected<void, ModelError> feed(std::string_view bytes, std::vector<StreamUpdate>* updates = nullptr);
    // Ends the stream: the last unterminated event is processed and the turn checked.
    ModelResult<ModelTurn> finish(std::vector<StreamUpdate>* updates = nullptr);

private:
    friend struct detail::StreamDecoderAccess;
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace kyv::core::model

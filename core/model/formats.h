#pragma once
// The per-format pieces behind the public header: whole-answer parsers, content parts and the
// stream records that the decoder reads event by event.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/model/model.h"
#include "core/model/read.h"
#include "core/model/stream_read.h"

namespace kyv::core::model {

// ---- Chat completions ----

Json chat_content_part(const ModelImage& image);
std::string strip_think_blocks(std::string_view text);
ModelResult<ModelTurn> parse_chat_completion(std::string_view body);

struct UsageDto {
    uint32_t prompt_tokens = 0, completion_tokens = 0, total_tokens = 0;
};
struct StreamFunctionDto {
    std::optional<std::string> name, arguments;
};
struct StreamToolCallDto {
    uint32_t index = 0;
    std::optional<std::string> id, type;
    std::optional<StreamFunctionDto> function;
};
// The text, reasoning and tool calls of an answer's message or of a stream delta.
template <class Call>
struct ChatMessageBody {
    std::optional<std::string> content, reasoning_content;
    std::vector<Call> tool_calls;
};
using StreamDeltaDto = ChatMessageBody<StreamToolCallDto>;
struct StreamChoiceDto {
    std::optional<StreamDeltaDto> delta;
    std::optional<std::string> finish_reason;
};
struct StreamErrorDto {
    std::optional<std::string> message, code;
};
struct StreamChunk {
    std::vector<StreamChoiceDto> choices;
    std::optional<UsageDto> usage;
    std::optional<StreamErrorDto> error;
};
detail::Rd<StreamChunk> read_stream_chunk(const Json& v);

// A chunk as its text says it, read without a tree: what the decoder takes of the first choice,
// the usage and whether the first choice confirms the answer's end.
struct StreamToolCallView {
    uint32_t index = 0;
    bool has_id = false, has_function = false, has_name = false, has_arguments = false;
    detail::TextSpan id, name, arguments;
};
struct StreamChunkView {
    bool has_choice = false, has_delta = false;
    bool has_content = false, has_reasoning = false, has_finish = false, confirms = false;
    detail::TextSpan content, reasoning;
    std::vector<StreamToolCallView> tool_calls;
    std::optional<UsageDto> usage;
};
// False unless the text is a plain chunk that the tree path would read without a fault and
// without an "error" member; the tree path then reads it.
bool scan_stream_chunk(std::string_view text, StreamChunkView& out);

namespace detail {
// For tests: a decoder that reads every event through the tree, and how many events a decoder
// read without one.
struct StreamDecoderAccess {
    static StreamDecoder tree_only(WireProtocol protocol);
    static std::size_t direct_events(const StreamDecoder& decoder);
};
}  // namespace detail

// ---- Responses ----

ModelResult<ModelTurn> parse_responses_object(std::string_view body);

using CallIdsByItem = std::unordered_map<std::string, std::string>;

struct StreamItem {
    std::string type, id, call_id, name, arguments;
};
struct StreamErrorRecord {
    std::optional<std::string> message;
};
struct StreamResponse {
    std::optional<ModelUsage> usage;
    std::optional<StreamErrorRecord> error;
    std::optional<std::optional<std::string>> incomplete_reason;  // outer: the details record
};
struct StreamEnvelope {
    std::string type;
    std::optional<std::string> delta, item_id, call_id;
    std::optional<StreamItem> item;
    std::optional<StreamResponse> response;
    std::optional<StreamErrorRecord> error;
};
detail::Rd<StreamEnvelope> read_stream_envelope(const Json& v);

std::string resolve_stream_call_id(const CallIdsByItem& ids, const StreamEnvelope& envelope);

// An envelope's texts as its text says them, read without a tree.
struct StreamEnvelopeView {
    detail::TextSpan type, delta, item_id, call_id;
    bool has_delta = false, has_item_id = false, has_call_id = false;
};
// False unless the text is an envelope the records would read without a fault and whose item,
// response and error are absent or null.
bool scan_stream_envelope(std::string_view text, StreamEnvelopeView& out);
ModelResult<std::optional<StreamUpdate>> decode_responses_event(CallIdsByItem& ids, std::string_view payload);
// Same, on a payload text already read strictly into `payload`.
ModelResult<std::optional<StreamUpdate>> decode_responses_envelope(CallIdsByItem& ids, std::string_view text,
                                                                   const Json& payload);

// ---- Messages ----

Json messages_media_block(const ModelImage& image);
ModelResult<ModelTurn> parse_messages_response(std::string_view body);

struct ClaudeUsage {
    uint32_t input_tokens = 0, output_tokens = 0;
};
struct StreamEvent {
    std::string type;
    std::optional<uint32_t> index;
    std::optional<Json> content_block, message, delta;
    std::optional<ClaudeUsage> usage;
};
detail::Rd<StreamEvent> read_stream_event(const Json& v);

// A "content_block_delta" event as its text says it, read without a tree.
struct StreamDeltaEventView {
    bool has_index = false;
    uint32_t index = 0;
    detail::TextSpan type, text, thinking, partial_json;  // the delta's; empty when absent
};
// False unless the text is a "content_block_delta" event (its own type says so) with a delta
// object whose named members, where present, are strings, and no usage; the records read the rest.
bool scan_stream_text_delta(std::string_view text, StreamDeltaEventView& out);

}  // namespace kyv::core::model

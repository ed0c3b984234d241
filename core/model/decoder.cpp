// The one decoder of provider answers: gate checks, whole JSON answers, and server-sent-event
// streams framed incrementally and accumulated into one turn.
#include <cstdint>
#include <cstring>
#include <expected>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "common/unicode.h"
#include "core/model/formats.h"

namespace kyv::core::model {

namespace {

// Turns a provider's answer, whole or streamed, into one ModelTurn or one ModelError. A stream is
// cut into lines, and lines into events closed by a blank line; a reader that needs no Json tree
// gets the first try at an event, and the tree path takes what it declines. Both ways end in the
// same accumulator, written either directly or through updates that are applied and then moved
// into the caller's vector. Feed calls come first and finish comes last, because finish flushes
// the leftover input and moves the accumulated turn out. The first error is kept and stops further
// decoding.
constexpr std::string_view kModeOrSize = "provider response mode or size rejected";

ModelError invalid(std::string text) { return ModelError{ModelErrorKind::InvalidResponse, std::move(text)}; }

std::string_view trim(std::string_view s) { return unicode::TrimSpace(s); }

std::string_view trim_start(std::string_view s) {
    // TrimSpace on the prefix only: find where the trimmed text begins inside s.
    std::string_view t = unicode::TrimSpace(s);
    // An all-space input has no trimmed start to measure from, so the pointer subtraction below is
    // done only for a non-empty result. It also relies on TrimSpace returning a view into s.
    // Trailing space is kept: " a b " gives "a b ".
    if (t.empty()) return {};
    return s.substr(static_cast<std::size_t>(t.data() - s.data()));
}

// Returns a pointer into v, usable only while v lives unchanged. Null means v is not an object or
// lacks the key; a member whose value is JSON null still gives a non-null pointer.
const Json* member(const Json& v, std::string_view key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}

// Takes a null pointer as "no match", so the result of member() can be passed in without a check.
bool string_is(const Json* v, std::initializer_list<std::string_view> values) {
    if (!v || !v->is_string()) return false;
    const auto& s = v->get_ref<const std::string&>();
    for (auto x : values) {
        if (s == x) return true;
    }
    return false;
}

// Looks at the first choice alone. The emptiness test must come before the [0] access. A finish
// reason such as "length" does not count as finished here, so a truncated answer stays
// unconfirmed.
bool first_choice_finished(const Json& v) {
    const Json* choices = member(v, "choices");
    if (!choices || !choices->is_array() || choices->empty()) return false;
    return string_is(member((*choices)[0], "finish_reason"), {"stop", "tool_calls"});
}

// Whether a whole answer, or one event's data, says the provider finished its answer.
bool confirms_whole(WireProtocol p, const Json& v) {
    switch (p) {
        case WireProtocol::OpenAIChat: return first_choice_finished(v);
        case WireProtocol::OpenAIResponses: return string_is(member(v, "status"), {"completed"});
        case WireProtocol::AnthropicMessages:
            return string_is(member(v, "stop_reason"), {"end_turn", "tool_use", "stop_sequence"});
    }
    // Reached only when p holds none of the three enumerators; such a protocol can never be
    // confirmed.
    return false;
}

// In a stream the proof of completion sits deeper than in a whole answer: the Responses status is
// inside "response" and the Messages stop reason inside "delta", and the event type must match as
// well. Chat chunks have the same shape for this test as whole answers.
bool confirms_event(WireProtocol p, const Json& v) {
    switch (p) {
        case WireProtocol::OpenAIChat: return first_choice_finished(v);
        case WireProtocol::OpenAIResponses: {
            if (!string_is(member(v, "type"), {"response.completed"})) return false;
            const Json* r = member(v, "response");
            return r && string_is(member(*r, "status"), {"completed"});
        }
        case WireProtocol::AnthropicMessages: {
            if (!string_is(member(v, "type"), {"message_delta"})) return false;
            const Json* d = member(v, "delta");
            return d && string_is(member(*d, "stop_reason"), {"end_turn", "tool_use", "stop_sequence"});
        }
    }
    return false;
}

// The search is case-sensitive and matches anywhere in the message. It lets an error that is only
// described in words be reported as ContextOverflow.
bool contains_overflow_text(std::string_view text) {
    return text.find("context window") != std::string_view::npos ||
           text.find("maximum context length") != std::string_view::npos;
}

}  // namespace

// Holds all decoding state behind StreamDecoder: framing buffers, the per-protocol id tables and
// the turn being built. An event is either taken whole by a tree-free reader or goes through
// process_event's steps; a reader that returns false must have left the accumulator and tables
// alone, since the same event is then read again.
struct StreamDecoder::State {
    explicit State(WireProtocol p) : protocol(p) {}

    WireProtocol protocol;
    // Bytes received over all feed calls, so the size limit covers the whole stream and not a
    // single piece.
    std::size_t total = 0;
    std::string partial;               // the unfinished line
    // The current event: its lines back to back, and where each ends. One buffer keeps an event
    // of many short lines close to the size of its bytes.
    std::string event_text;
    std::vector<uint32_t> line_ends;
    // Once set, it is never replaced or cleared; feed, end and result all test it first.
    std::optional<ModelError> error;
    // The caller's vector, set only for the length of one feed or finish call. Null lets the
    // tree-free readers append straight to the accumulator without building updates.
    std::vector<StreamUpdate>* sink = nullptr;

    // Accumulator.
    std::string text;
    std::optional<std::string> reasoning;
    // Kept in the order in which the ids first appear. Grows only through call(), which keeps
    // call_at in step.
    std::vector<ModelToolCall> calls;
    std::unordered_map<std::string, std::size_t> call_at;  // id -> position in calls
    std::optional<ModelUsage> usage;
    // Set by a Completed update, while confirmed needs an accepted stop reason or status. A chat
    // stream ending with "length" sets finished but not confirmed, and result() then refuses it.
    bool finished = false;
    bool confirmed = false;

    // What is known of one tool call, by its index in the chunks. Later fragments may carry the
    // index alone, so the id has to be remembered here. Once announced is set, id and name no
    // longer change.
    struct IndexEntry {
        std::string id, name;
        bool announced = false;
    };
    std::unordered_map<uint32_t, IndexEntry> index_table;  // chat completions
    // Maps a content block's index to its tool call id, because argument deltas name only the
    // index.
    std::unordered_map<uint32_t, std::string> block_table; // messages
    uint32_t input_tokens = 0;                             // messages, wrapping sum
    CallIdsByItem call_ids_by_item;                        // responses

    // The event's data as the confirmation check read it; reused when the format reads the same text.
    std::string data_text;
    std::expected<Json, json::ReadError> data_value;
    // Holds the reading of a text that differs from data_text. Each such read overwrites it.
    std::expected<Json, json::ReadError> other_value;
    std::vector<StreamUpdate> updates;

    // ---- framing ----

    void feed(std::string_view bytes) {
        total += bytes.size();
        // Checked before any of the new bytes are looked at, so the piece that crosses the limit
        // is dropped whole.
        if (total > kMaxResponseBody) {
            error = invalid(std::string(kModeOrSize));
            return;
        }
        while (!bytes.empty() && !error) {
            // The shortcut is allowed only between events. With a line already buffered, the next
            // line could be the second one of the same event and must not be read alone.
            if (partial.empty() && line_ends.empty()) {
                std::size_t used = whole_event(bytes);
                if (used != 0) {
                    bytes.remove_prefix(used);
                    continue;
                }
            }
            const void* nl = std::memchr(bytes.data(), '\n', bytes.size());
            if (!nl) {
                // The line is cut by the end of this piece. It is kept as raw bytes, so a UTF-8
                // character split between two pieces is whole again before line() checks it.
                partial.append(bytes);
                return;
            }
            std::size_t n = static_cast<std::size_t>(static_cast<const char*>(nl) - bytes.data());
            if (partial.empty()) {
                line(bytes.substr(0, n));
            } else {
                partial.append(bytes.substr(0, n));
                line(partial);
                partial.clear();
            }
            bytes.remove_prefix(n + 1);
        }
    }

    // An event of one line that lies whole in `bytes`, read where it lies: the bytes it took, or
    // 0 when the event must go through the event buffer.
    std::size_t whole_event(std::string_view bytes) {
        // The other two protocols always go through the event buffer.
        if (protocol != WireProtocol::OpenAIChat) return 0;
        const void* nl = std::memchr(bytes.data(), '\n', bytes.size());
        if (!nl) return 0;
        std::size_t n = static_cast<std::size_t>(static_cast<const char*>(nl) - bytes.data());
        // Finds the blank line that closes the event, allowing carriage returns before its
        // newline. For "data: x\r\n\r\n" n is 8, blank moves from 9 to 10, and 11 bytes are
        // consumed.
        std::size_t blank = n + 1;
        while (blank < bytes.size() && bytes[blank] == '\r') ++blank;
        // If the piece ends before the next newline, or another line follows, it is not yet known
        // that the event has just one line, so it has to be buffered.
        if (blank >= bytes.size() || bytes[blank] != '\n') return 0;
        std::string_view l = bytes.substr(0, n);
        while (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        // chat_line must be the last test, as it changes the accumulator when it accepts. Invalid
        // UTF-8 is left to line(), which repairs it.
        if (l.empty() || !unicode::IsValidUtf8(l) || !chat_line(l)) return 0;
        return blank + 1;
    }

    // Treats the end of input as the end of the last line and of the last event. With an empty
    // partial, line() already closes the open event and the end_event call below finds nothing to
    // do; with a non-empty one, line() stores it and end_event processes it.
    void end() {
        if (error) return;
        line(partial);
        partial.clear();
        if (!error) end_event();
    }

    // Appends one line to the open event, or closes the event if the line is blank. Bytes that are
    // not valid UTF-8 are replaced first, so the readers work on valid text.
    void line(std::string_view raw) {
        std::size_t start = event_text.size();
        if (unicode::IsValidUtf8(raw)) {
            event_text.append(raw);
        } else {
            event_text += unicode::ToValidUtf8(raw);
        }
        // Stops at start so that it strips only this line's own ending and never eats into the
        // line before it. A line holding just "\r" becomes empty and therefore counts as blank.
        while (event_text.size() > start && (event_text.back() == '\r' || event_text.back() == '\n'))
            event_text.pop_back();
        if (event_text.size() > start) {
            line_ends.push_back(static_cast<uint32_t>(event_text.size()));
            return;
        }
        end_event();
    }

    std::size_t nlines() const { return line_ends.size(); }
    std::string_view line_at(std::size_t i) const {
        std::size_t start = i == 0 ? 0 : line_ends[i - 1];
        return std::string_view(event_text).substr(start, line_ends[i] - start);
    }

    // Does nothing when no line is buffered, so repeated blank lines are harmless. The buffers are
    // cleared only after processing, because the readers hold views into event_text.
    void end_event() {
        if (line_ends.empty()) return;
        process_event();
        event_text.clear();
        line_ends.clear();
    }

    // ---- one event ----

    void process_event() {
        // A one-line chat event also arrives here if it was split between pieces, so it gets its
        // tree-free reading now. Events that the shortcut in feed() declined are tried again,
        // without effect.
        if (protocol == WireProtocol::OpenAIChat && nlines() == 1 && chat_line(line_at(0))) return;
        if (protocol == WireProtocol::OpenAIResponses && responses_lines()) return;
        if (protocol == WireProtocol::AnthropicMessages && messages_lines()) return;
        // Step A: the confirmation check over the "data:" lines.
        data_text.clear();
        bool first = true;
        for (std::size_t i = 0; i < nlines(); ++i) {
            std::string_view t = trim(line_at(i));
            if (t.size() < 5 || !t.starts_with("data:")) continue;
            // Several data lines form one text joined by newlines: "data: {" and "data: }" are
            // read as "{\n}".
            if (!first) data_text.push_back('\n');
            data_text.append(trim_start(t.substr(5)));
            first = false;
        }
        data_value = detail::read_strict(data_text);
        // Only noted here. The accumulator's flag is set at the end, so an event that fails in its
        // format does not confirm the turn.
        bool event_confirms = false;
        if (data_value) {
            event_confirms = confirms_event(protocol, *data_value);
        } else if (data_value.error().description.starts_with("duplicate field")) {
            // A generic value keeps the last of repeated members.
            if (auto loose = detail::read_value(data_text)) event_confirms = confirms_event(protocol, *loose);
        }

        // Step B.
        updates.clear();
        // Each handler fills updates or calls fail(); the text and the tool calls are not touched
        // until the updates are applied below.
        switch (protocol) {
            case WireProtocol::OpenAIChat: chat_event(); break;
            case WireProtocol::OpenAIResponses: responses_event(); break;
            case WireProtocol::AnthropicMessages: messages_event(); break;
        }
        // Updates gathered before the failure are dropped: they reach neither the accumulator nor
        // the caller.
        if (error) return;
        // Step C and D.
        for (auto& u : updates) apply(u);
        // Must follow the apply loop, because moving the updates out leaves their strings
        // unusable.
        if (sink) sink->insert(sink->end(), std::make_move_iterator(updates.begin()), std::make_move_iterator(updates.end()));
        if (event_confirms) confirmed = true;
    }

    // Strict reading of a data text, reusing the confirmation check's reading of the same text.
    const std::expected<Json, json::ReadError>& read(std::string_view text) {
        // In the usual event with one data line both texts are equal, so the Json is parsed once.
        // The returned reference may point to other_value and then holds only until the next read.
        if (text == data_text) return data_value;
        other_value = detail::read_strict(text);
        return other_value;
    }

    // Keeps the first error, so a later one cannot hide the cause.
    void fail(ModelError e) {
        if (!error) error = std::move(e);
    }

    // ---- chat completions without a tree ----

    StreamChunkView view;
    std::size_t direct_events = 0;  // events read by chat_line, for tests
    bool tree_only = false;         // tests: every event through the tree

    // One event of one line (valid UTF-8, line end removed), read without a tree; false, having
    // changed nothing, when the event needs the tree path.
    bool chat_line(std::string_view l) {
        if (tree_only || !l.starts_with("data:")) return false;
        std::string_view p = l.substr(5);
        while (!p.empty() && (p.front() == ' ' || p.front() == '\t')) p.remove_prefix(1);
        // The end marker is consumed without any change: it neither finishes nor confirms the
        // turn. That has to come from a finish reason.
        if (p == "[DONE]") {
            ++direct_events;
            return true;
        }
        // Nothing has been written up to this point except view, so declining here leaves the
        // event intact for chat_event.
        if (!p.starts_with('{') || !scan_stream_chunk(p, view)) return false;
        ++direct_events;
        // Without a sink the lambdas below write to the accumulator themselves and must have the
        // same effect as apply() on the matching update. A change to one needs the same change in
        // the other.
        bool direct = sink == nullptr;
        updates.clear();
        auto emit_text = [&](const detail::TextSpan& t) {
            if (direct) return detail::AppendText(text, t);
            updates.push_back(TextDelta{detail::TextOf(t)});
        };
        auto emit_reasoning = [&](const detail::TextSpan& t) {
            if (!direct) return updates.push_back(ReasoningDelta{detail::TextOf(t)});
            if (!reasoning) reasoning.emplace();
            detail::AppendText(*reasoning, t);
        };
        auto emit_started = [&](const std::string& id, const std::string& name) {
            if (direct) {
                call(id).name = name;
            } else {
                updates.push_back(ToolCallStarted{id, name});
            }
        };
        auto emit_arguments = [&](const std::string& id, const detail::TextSpan& t) {
            if (direct) return detail::AppendText(call(id).arguments, t);
            updates.push_back(ToolArgumentsDelta{id, detail::TextOf(t)});
        };
        auto emit_completed = [&] {
            std::optional<ModelUsage> u;
            if (view.usage) u = ModelUsage{view.usage->prompt_tokens, view.usage->completion_tokens, view.usage->total_tokens};
            if (!direct) return updates.push_back(Completed{u});
            finished = true;
            // Missing usage leaves an earlier count in place, as apply() does.
            if (u) usage = u;
        };

        // Without a first choice that has a delta, usage is all that is taken. A chunk with empty
        // choices and a usage record thus still produces Completed.
        if (!view.has_choice || !view.has_delta) {
            if (view.usage) emit_completed();
        } else {
            if (view.has_content && !view.content.empty()) emit_text(view.content);
            if (view.has_reasoning && !view.reasoning.empty()) emit_reasoning(view.reasoning);
            for (const auto& tc : view.tool_calls) {
                std::string id = tc.has_id ? detail::TextOf(tc.id) : std::string();
                std::string name = tc.has_function && tc.has_name ? detail::TextOf(tc.name) : std::string();
                bool id_counts = tc.has_id && !trim(id).empty();
                bool name_counts = !trim(name).empty();
                // The first fragment for an index creates its entry. With a blank or absent id at
                // index 2, the entry gets "call_2".
                auto [it, inserted] = index_table.try_emplace(tc.index);
                IndexEntry& e = it->second;
                if (inserted) e.id = id_counts ? id : "call_" + std::to_string(tc.index);
                // Until a name is known, the id and name may still be filled in by later
                // fragments. The first non-blank name announces the call once; names repeated
                // afterwards are ignored, so the caller sees a single ToolCallStarted per entry.
                if (!e.announced) {
                    if (id_counts) e.id = id;
                    if (name_counts) e.name = name;
                    if (!e.name.empty()) {
                        e.announced = true;
                        emit_started(e.id, e.name);
                    }
                }
                // Uses the id from the entry, not from the fragment. If index 0 started with id
                // "a", a later fragment with index 0, no id and arguments still appends to "a".
                if (tc.has_function && tc.has_arguments && !tc.arguments.empty()) emit_arguments(e.id, tc.arguments);
            }
            if (view.has_finish) {
                emit_completed();
                // Indexes belong to the answer that has just finished; a later chunk that uses
                // index 0 starts a fresh entry.
                index_table.clear();
            }
        }
        if (!direct) {
            for (auto& u : updates) apply(u);
            sink->insert(sink->end(), std::make_move_iterator(updates.begin()), std::make_move_iterator(updates.end()));
        }
        // Set separately from Completed, since any finish reason completes but only the accepted
        // ones confirm.
        if (view.confirms) confirmed = true;
        return true;
    }

    // ---- responses without a tree ----

    StreamEnvelopeView envelope;

    // The delta events: one data line among lines the format skips, read without a tree; false,
    // having changed nothing, when the event needs the tree path.
    bool responses_lines() {
        if (tree_only) return false;
        std::string_view payload;
        bool found = false;
        for (std::size_t i = 0; i < nlines(); ++i) {
            // Skips the same lines as responses_event. A second data line, or a line of another
            // kind, sends the event to the tree path.
            std::string_view t = trim(line_at(i));
            if (t.empty() || t.starts_with(':') || t.starts_with("event:") || t.starts_with("id:") ||
                t.starts_with("retry:"))
                continue;
            if (found || !t.starts_with("data:")) return false;
            payload = t.substr(t.starts_with("data: ") ? 6 : 5);
            found = true;
        }
        // A type written with escapes cannot be compared as raw text, so it is left to the tree
        // path too.
        if (!found || payload.empty() || !scan_stream_envelope(payload, envelope) || envelope.type.escaped) return false;
        std::string_view type = envelope.type.raw;
        // A known delta event with no text is still accepted below; it just adds nothing.
        const bool has_text = envelope.has_delta && !envelope.delta.empty();
        bool direct = sink == nullptr;
        updates.clear();
        if (type == "response.output_text.delta") {
            if (has_text) {
                if (direct) detail::AppendText(text, envelope.delta);
                else updates.push_back(TextDelta{detail::TextOf(envelope.delta)});
            }
        } else if (type == "response.reasoning_text.delta" || type == "response.reasoning_summary_text.delta") {
            if (has_text) {
                if (!direct) {
                    updates.push_back(ReasoningDelta{detail::TextOf(envelope.delta)});
                } else {
                    if (!reasoning) reasoning.emplace();
                    detail::AppendText(*reasoning, envelope.delta);
                }
            }
        } else if (type == "response.function_call_arguments.delta") {
            // Prefers the event's own call id. Otherwise the item id is looked up in
            // call_ids_by_item, the table that responses_event passes to
            // decode_responses_envelope. If neither gives an id, the event is consumed and its
            // delta dropped.
            std::string id = envelope.has_call_id ? detail::TextOf(envelope.call_id) : std::string();
            if (id.empty() && envelope.has_item_id) {
                auto it = call_ids_by_item.find(detail::TextOf(envelope.item_id));
                if (it != call_ids_by_item.end()) id = it->second;
            }
            if (!id.empty() && has_text) {
                if (direct) detail::AppendText(call(id).arguments, envelope.delta);
                else updates.push_back(ToolArgumentsDelta{std::move(id), detail::TextOf(envelope.delta)});
            }
        } else {
            // Other types, "response.completed" among them, need the tree. That is why this reader
            // never has to set confirmed.
            return false;
        }
        ++direct_events;
        if (!direct) {
            for (auto& u : updates) apply(u);
            sink->insert(sink->end(), std::make_move_iterator(updates.begin()), std::make_move_iterator(updates.end()));
        }
        return true;
    }

    // ---- messages without a tree ----

    StreamDeltaEventView delta_event;

    // A "content_block_delta" event of one "event: " and one "data: " line, read without a tree;
    // false, having changed nothing, when the event needs the tree path.
    bool messages_lines() {
        if (tree_only) return false;
        std::string_view name, data;
        bool has_name = false, has_data = false;
        for (std::size_t i = 0; i < nlines(); ++i) {
            std::string_view t = trim(line_at(i));
            // A repeated "event: " or "data: " line falls through to the last branch and declines
            // the event, as does a comment or an "id:" line.
            if (t.starts_with("event: ") && !has_name) {
                name = trim(t.substr(7));
                has_name = true;
            } else if (t.starts_with("data: ") && !has_data) {
                data = trim(t.substr(6));
                has_data = true;
            } else {
                return false;
            }
        }
        if (!has_name || !has_data || name != "content_block_delta" || !scan_stream_text_delta(data, delta_event))
            return false;
        const auto& ev = delta_event;
        // Owns the decoded type for as long as the view below refers to it.
        std::string escaped_type = ev.type.escaped ? detail::TextOf(ev.type) : std::string();
        std::string_view type = ev.type.escaped ? std::string_view(escaped_type) : ev.type.raw;
        bool direct = sink == nullptr;
        updates.clear();
        if (type == "text_delta") {
            if (direct) detail::AppendText(text, ev.text);
            else updates.push_back(TextDelta{detail::TextOf(ev.text)});
        } else if (type == "thinking_delta") {
            if (!direct) {
                updates.push_back(ReasoningDelta{detail::TextOf(ev.thinking)});
            } else {
                // Created even for an empty delta, so the turn then holds an empty reasoning
                // string rather than none, the same as through apply().
                if (!reasoning) reasoning.emplace();
                detail::AppendText(*reasoning, ev.thinking);
            }
        } else if (type == "input_json_delta") {
            uint32_t index = ev.has_index ? ev.index : 0;
            auto it = block_table.find(index);
            // A block whose start gave no id gets one made from its index: index 3 becomes
            // "toolu_3". messages_event builds the same name, so deltas read by either path join
            // the same call.
            std::string id = it != block_table.end() ? it->second : "toolu_" + std::to_string(index);
            if (direct) detail::AppendText(call(id).arguments, ev.partial_json);
            else updates.push_back(ToolArgumentsDelta{std::move(id), detail::TextOf(ev.partial_json)});
        }
        ++direct_events;
        if (!direct) {
            for (auto& u : updates) apply(u);
            sink->insert(sink->end(), std::make_move_iterator(updates.begin()), std::make_move_iterator(updates.end()));
        }
        return true;
    }

    // Tree path for chat chunks. Joins the event's lines, reads them strictly into a chunk and
    // takes its first choice. The tool call rules and index_table are shared with chat_line and
    // must stay the same in both, since events of one stream may switch between them.
    void chat_event() {
        std::string joined;
        bool first = true;
        for (std::size_t i = 0; i < nlines(); ++i) {
            std::string_view t = trim(line_at(i));
            if (t.empty() || t.starts_with(':')) continue;
            std::string_view v = t.starts_with("data: ") ? trim_start(t.substr(6))
                                 : t.starts_with("data:") ? trim_start(t.substr(5))
                                                          : t;
            if (!first) joined.push_back('\n');
            joined.append(v);
            first = false;
        }
        std::string_view j = joined;
        // Drops a second prefix left in the text: "data: data: {}" is "data: {}" after the loop
        // and "{}" here.
        if (j.starts_with("data: ")) j.remove_prefix(6);
        j = trim(j);
        if (j.empty() || j == "[DONE]") return;
        const auto& value = read(j);
        if (!value) return fail(invalid(describe_json_error(value.error())));
        auto chunk = read_stream_chunk(*value);
        if (!chunk) return fail(detail::record_error(j, chunk.error()));

        // A provider can report an error inside a stream whose HTTP status was a success. Either
        // the code or the wording of the message marks it as ContextOverflow; the rest become
        // InvalidRequest.
        if (chunk->error) {
            std::string msg = chunk->error->message.value_or("unknown stream error");
            bool overflow = chunk->error->code == "context_length_exceeded" || contains_overflow_text(msg);
            return fail(ModelError{overflow ? ModelErrorKind::ContextOverflow : ModelErrorKind::InvalidRequest,
                                   std::move(msg)});
        }
        auto usage_of = [&]() -> std::optional<ModelUsage> {
            if (!chunk->usage) return std::nullopt;
            return ModelUsage{chunk->usage->prompt_tokens, chunk->usage->completion_tokens, chunk->usage->total_tokens};
        };
        if (chunk->choices.empty() || !chunk->choices.front().delta) {
            if (chunk->usage) updates.push_back(Completed{usage_of()});
            return;
        }
        auto& choice = chunk->choices.front();
        auto& delta = *choice.delta;
        if (delta.content && !delta.content->empty()) updates.push_back(TextDelta{std::move(*delta.content)});
        if (delta.reasoning_content && !delta.reasoning_content->empty())
            updates.push_back(ReasoningDelta{std::move(*delta.reasoning_content)});
        for (auto& tc : delta.tool_calls) {
            bool id_counts = tc.id && !trim(*tc.id).empty();
            const std::optional<std::string>* name = tc.function ? &tc.function->name : nullptr;
            bool name_counts = name && *name && !trim(**name).empty();
            auto [it, inserted] = index_table.try_emplace(tc.index);
            IndexEntry& e = it->second;
            if (inserted) e.id = id_counts ? *tc.id : "call_" + std::to_string(tc.index);
            if (!e.announced) {
                if (id_counts) e.id = *tc.id;
                if (name_counts) e.name = **name;
                if (!e.name.empty()) {
                    e.announced = true;
                    updates.push_back(ToolCallStarted{e.id, e.name});
                }
            }
            if (tc.function && tc.function->arguments && !tc.function->arguments->empty())
                updates.push_back(ToolArgumentsDelta{e.id, std::move(*tc.function->arguments)});
        }
        // The presence of a finish reason is enough for Completed, whatever its value; whether it
        // confirms was settled before this handler ran.
        if (choice.finish_reason) {
            updates.push_back(Completed{usage_of()});
            index_table.clear();
        }
    }

    void responses_event() {
        for (std::size_t i = 0; i < nlines(); ++i) {
            std::string_view t = trim(line_at(i));
            if (t.empty() || t.starts_with(':') || t.starts_with("event:") || t.starts_with("id:") ||
                t.starts_with("retry:"))
                continue;
            // A line without a data prefix is itself taken as the payload.
            std::string_view payload = t.starts_with("data: ") ? t.substr(6) : t.starts_with("data:") ? t.substr(5) : t;
            if (payload.empty() || payload == "[DONE]") continue;
            const auto& value = read(payload);
            if (!value) return fail(invalid(describe_json_error(value.error())));
            auto out = decode_responses_envelope(call_ids_by_item, payload, *value);
            if (!out) return fail(std::move(out.error()));
            // At most one update comes from an event: the first line that yields one ends the
            // loop, while lines that yield none let it go on.
            if (*out) {
                updates.push_back(std::move(**out));
                return;
            }
        }
    }

    void messages_event() {
        // If a prefix repeats, the last line with it wins. Both views point into event_text, which
        // stays unchanged until end_event clears it.
        std::optional<std::string_view> name, data;
        for (std::size_t i = 0; i < nlines(); ++i) {
            std::string_view t = trim(line_at(i));
            if (t.starts_with("event: ")) name = trim(t.substr(7));
            else if (t.starts_with("data: ")) data = trim(t.substr(6));
        }
        // Without both a name and a "data: " line the event gives nothing (it may still confirm).
        if (!name || !data) return;
        std::string_view d = *data;
        // Turns both a syntax error and a wrong record shape into the decoder's error, so the
        // callers below only need to return when it gives nothing.
        auto read_event = [&]() -> std::optional<StreamEvent> {
            const auto& value = read(d);
            if (!value) {
                fail(invalid(describe_json_error(value.error())));
                return std::nullopt;
            }
            auto ev = read_stream_event(*value);
            if (!ev) {
                fail(detail::record_error(d, ev.error()));
                return std::nullopt;
            }
            return std::move(*ev);
        };
        auto text_of = [](const Json* v) { return v && v->is_string() ? v->get<std::string>() : std::string(); };

        // Unlike the other events, a message_start that cannot be read is ignored without an
        // error, as it contributes nothing but the input token count.
        if (*name == "message_start") {
            const auto& value = read(d);
            if (!value) return;
            auto ev = read_stream_event(*value);
            if (!ev || !ev->message) return;
            const Json* u = member(*ev->message, "usage");
            const Json* in = u ? member(*u, "input_tokens") : nullptr;
            // Negative and fractional counts are skipped. A count above 32 bits keeps only its low
            // bits: 4294967297 adds 1.
            if (in && (in->is_number_unsigned() || (in->is_number_integer() && in->get<int64_t>() >= 0)))
                input_tokens += static_cast<uint32_t>(in->get<uint64_t>());
        } else if (*name == "content_block_start") {
            auto ev = read_event();
            if (!ev || !ev->content_block) return;
            const Json& block = *ev->content_block;
            // Text and thinking blocks need no start update; their deltas carry all that is used.
            if (!string_is(member(block, "type"), {"tool_use"})) return;
            std::string id = text_of(member(block, "id"));
            // Must be recorded before the id is moved into the update on the next line.
            if (ev->index && !id.empty()) block_table[*ev->index] = id;
            updates.push_back(ToolCallStarted{std::move(id), text_of(member(block, "name"))});
        } else if (*name == "content_block_delta") {
            auto ev = read_event();
            if (!ev || !ev->delta) return;
            const Json& delta = *ev->delta;
            const Json* type = member(delta, "type");
            if (string_is(type, {"text_delta"})) {
                updates.push_back(TextDelta{text_of(member(delta, "text"))});
            } else if (string_is(type, {"thinking_delta"})) {
                updates.push_back(ReasoningDelta{text_of(member(delta, "thinking"))});
            } else if (string_is(type, {"input_json_delta"})) {
                uint32_t index = ev->index.value_or(0);
                auto it = block_table.find(index);
                std::string id = it != block_table.end() ? it->second : "toolu_" + std::to_string(index);
                updates.push_back(ToolArgumentsDelta{std::move(id), text_of(member(delta, "partial_json"))});
            }
        } else if (*name == "message_delta") {
            auto ev = read_event();
            if (!ev) return;
            Completed done;
            // Input tokens come from message_start and output tokens from this event. With 12 and
            // 30 the usage is {12, 30, 42}; with no input count it is {0, 30, 30}; with neither,
            // usage stays unset and an earlier value survives.
            if (input_tokens != 0) {
                uint32_t out = ev->usage ? ev->usage->output_tokens : 0;
                done.usage = ModelUsage{input_tokens, out, input_tokens + out};
            } else if (ev->usage) {
                done.usage = ModelUsage{0, ev->usage->output_tokens, ev->usage->output_tokens};
            }
            updates.push_back(std::move(done));
        } else if (*name == "error") {
            // Read with read_value rather than the strict reader that the other events use.
            auto value = detail::read_value(d);
            if (!value) return fail(invalid(describe_json_error(value.error())));
            const Json* err = member(*value, "error");
            // When there is no "error" member, the object itself is treated as the error.
            if (!err) err = &*value;
            const Json* message = member(*err, "message");
            std::string msg = message && message->is_string() ? message->get<std::string>() : "unknown error";
            bool overflow = string_is(member(*err, "type"), {"invalid_request_error"}) && contains_overflow_text(msg);
            fail(ModelError{overflow ? ModelErrorKind::ContextOverflow : ModelErrorKind::InvalidRequest, std::move(msg)});
        }
    }

    // ---- accumulation ----

    ModelToolCall& call(const std::string& id) {
        auto [it, inserted] = call_at.try_emplace(id, calls.size());
        if (inserted) calls.push_back(ModelToolCall{id, {}, {}});
        return calls[it->second];
    }

    // The one place where an update changes the accumulator. The visitor's last branch takes every
    // alternative not named before it as Completed, so a new kind of update needs its own branch
    // ahead of it.
    void apply(const StreamUpdate& u) {
        std::visit(
            [&](const auto& x) {
                using T = std::decay_t<decltype(x)>;
                if constexpr (std::is_same_v<T, TextDelta>) {
                    text += x.text;
                } else if constexpr (std::is_same_v<T, ReasoningDelta>) {
                    if (!reasoning) reasoning.emplace();
                    *reasoning += x.text;
                } else if constexpr (std::is_same_v<T, ToolCallStarted>) {
                    call(x.call_id).name = x.name;
                } else if constexpr (std::is_same_v<T, ToolArgumentsDelta>) {
                    call(x.call_id).arguments += x.text;
                } else if constexpr (std::is_same_v<T, ToolCallFinished>) {
                    // The finished call's values replace what the deltas built up instead of being
                    // appended; empty ones leave the collected text as it is.
                    auto& c = call(x.call_id);
                    if (!x.name.empty()) c.name = x.name;
                    if (!x.arguments.empty()) c.arguments = x.arguments;
                } else {
                    finished = true;
                    if (x.usage) usage = x.usage;
                }
            },
            u);
    }

    // A stored error comes first, then completion, then the tool calls. An empty id or name, for
    // instance from a call whose arguments came but whose start never did, rejects the whole turn.
    // Text, calls and reasoning are moved out, so this is meant to run once.
    ModelResult<ModelTurn> result() {
        if (error) return std::unexpected(*error);
        if (!finished || !confirmed) return std::unexpected(invalid("stream ended without completion"));
        for (const auto& c : calls) {
            if (c.id.empty() || c.name.empty()) return std::unexpected(invalid("incomplete tool call"));
        }
        ModelTurn turn;
        turn.text = std::move(text);
        turn.tool_calls = std::move(calls);
        turn.reasoning = std::move(reasoning);
        turn.usage = usage;
        return turn;
    }
};

StreamDecoder::StreamDecoder(WireProtocol protocol) : state_(std::make_unique<State>(protocol)) {}
// Defined here because destroying the unique_ptr needs State to be a complete type. After a move
// the source holds no state and must not be fed or finished.
StreamDecoder::~StreamDecoder() = default;
StreamDecoder::StreamDecoder(StreamDecoder&&) noexcept = default;
StreamDecoder& StreamDecoder::operator=(StreamDecoder&&) noexcept = default;

// After an error the bytes are ignored and the same error is returned again. Updates from events
// completed before the failure, even within this same call, remain in the caller's vector.
std::expected<void, ModelError> StreamDecoder::feed(std::string_view bytes, std::vector<StreamUpdate>* updates) {
    State& s = *state_;
    if (!s.error) {
        s.sink = updates;
        s.feed(bytes);
        s.sink = nullptr;
    }
    if (s.error) return std::unexpected(*s.error);
    return {};
}

// May still add updates, since the last event can lack its closing blank line. After an earlier
// error nothing is flushed and that error is returned.
ModelResult<ModelTurn> StreamDecoder::finish(std::vector<StreamUpdate>* updates) {
    State& s = *state_;
    s.sink = updates;
    s.end();
    s.sink = nullptr;
    return s.result();
}

// Gives a decoder whose tree-free readers decline all events, so tests can compare the two paths
// on the same input.
StreamDecoder detail::StreamDecoderAccess::tree_only(WireProtocol protocol) {
    StreamDecoder d(protocol);
    d.state_->tree_only = true;
    return d;
}

std::size_t detail::StreamDecoderAccess::direct_events(const StreamDecoder& decoder) {
    return decoder.state_->direct_events;
}

ModelResult<ModelTurn> decode_provider_response(ResponseMode expected, WireProtocol protocol,
                                                const WireResponse& response) {
    // One comparison covers both ends of the 2xx range: 299 gives 99 and passes, 300 gives 100 and
    // fails, and 199 gives -1, which wraps to 65535 and fails.
    if (static_cast<uint16_t>(response.status - 200) >= 100)
        return std::unexpected(ModelError{ModelErrorKind::RequestRejected, "provider HTTP request rejected"});
    if (response.response_mode != expected || response.body.size() > kMaxResponseBody)
        return std::unexpected(invalid(std::string(kModeOrSize)));

    if (expected == ResponseMode::Json) {
        auto value = detail::read_value(response.body);
        if (!value) return std::unexpected(invalid("invalid provider JSON"));
        // Confirmation comes before the format is parsed, so a well-formed but truncated answer is
        // refused here. The parsers then read the body text again for themselves.
        if (!confirms_whole(protocol, *value)) return std::unexpected(invalid("provider completion unconfirmed"));
        switch (protocol) {
            case WireProtocol::OpenAIChat: return parse_chat_completion(response.body);
            case WireProtocol::OpenAIResponses: return parse_responses_object(response.body);
            case WireProtocol::AnthropicMessages: return parse_messages_response(response.body);
        }
        return std::unexpected(invalid("invalid provider JSON"));
    }

    // Framed in pieces, as a streamed body would arrive.
    constexpr std::size_t kPiece = 4096;
    StreamDecoder decoder(protocol);
    std::string_view body = response.body;
    // substr shortens the last piece by itself: a body of 5000 bytes is fed as 4096 and 904.
    for (std::size_t at = 0; at < body.size(); at += kPiece) {
        // The error needs no handling here, as the decoder keeps it and finish() below returns it.
        if (!decoder.feed(body.substr(at, kPiece))) break;
    }
    return decoder.finish();
}

}  // namespace kyv::core::model

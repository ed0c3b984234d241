// Decoder throughput on a large streamed answer of each wire format, beside two limits measured
// in the same run: the project's JSON reader over the same events' data, and framing alone.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/stats.h"
#include "common/json.h"
#include "core/model/model.h"

using namespace kyv::core::model;

namespace {

// About `target` bytes of events: text deltas with a multi-byte character, then one tool call
// whose arguments arrive in pieces, then the finish.
std::string ChatStream(std::size_t target) {
    std::string s;
    // The size is tested before each append, so the text part ends at most one event past
    // `target`, and the tool call and finish come on top. The 1000 argument pieces of 95 bytes add
    // about 95 KB.
    for (int i = 0; s.size() < target; ++i)
        s += fmt::format("data: {{\"id\":\"c\",\"choices\":[{{\"index\":0,\"delta\":{{\"content\":\"word {} \xC3\xA9t\xC3\xA9 \"}}}}]}}\n\n", i);
    // Only this first piece has the call's id and name. The later ones carry just index 0, which
    // is what ties them to it.
    s += "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"call_1\",\"function\":{\"name\":\"f\"}}]}}]}\n\n";
    for (int i = 0; i < 1000; ++i)
        s += "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\"[1,2,3]\"}}]}}]}\n\n";
    s += "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n\n";
    // The usage event has an empty choices list, and the closing [DONE] is not JSON, so whatever
    // reads each event's data must allow for both.
    s += "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":2,\"total_tokens\":3}}\n\ndata: [DONE]\n\n";
    return s;
}

std::string ResponsesStream(std::size_t target) {
    std::string s;
    for (int i = 0; s.size() < target; ++i)
        s += fmt::format("event: response.output_text.delta\ndata: {{\"type\":\"response.output_text.delta\",\"item_id\":\"msg_1\",\"output_index\":0,\"delta\":\"word {} \xC3\xA9t\xC3\xA9 \"}}\n\n", i);
    // The argument pieces below name their call by item_id, which matches this item's "id" (fc_1)
    // and not its "call_id" (call_1). The two must stay different for the bench to exercise that
    // lookup.
    s += "data: {\"type\":\"response.output_item.added\",\"item\":{\"type\":\"function_call\",\"id\":\"fc_1\",\"call_id\":\"call_1\",\"name\":\"f\"}}\n\n";
    for (int i = 0; i < 1000; ++i)
        s += "data: {\"type\":\"response.function_call_arguments.delta\",\"item_id\":\"fc_1\",\"delta\":\"[1,2,3]\"}\n\n";
    s += "data: {\"type\":\"response.completed\",\"response\":{\"status\":\"completed\",\"usage\":{\"input_tokens\":1,\"output_tokens\":2}}}\n\n";
    return s;
}

std::string MessagesStream(std::size_t target) {
    // Usage is split in this format: input tokens come in this first event, output tokens in the
    // message_delta at the end. Text goes to block 0 and the tool call to block 1.
    std::string s =
        "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":1}}}\n\n";
    for (int i = 0; s.size() < target; ++i)
        s += fmt::format("event: content_block_delta\ndata: {{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{{\"type\":\"text_delta\",\"text\":\"word {} \xC3\xA9t\xC3\xA9 \"}}}}\n\n", i);
    s += "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":1,\"content_block\":{\"type\":\"tool_use\",\"id\":\"call_1\",\"name\":\"f\"}}\n\n";
    for (int i = 0; i < 1000; ++i)
        s += "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":1,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"[1,2,3]\"}}\n\n";
    s += "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"tool_use\"},\"usage\":{\"output_tokens\":2}}\n\n";
    return s;
}

std::string Crlf(const std::string& s) {
    std::string out;
    // A tenth more is ample: a short chat event of about 80 bytes gains 2, under 3%. Input with
    // more line ends would only cost a reallocation.
    out.reserve(s.size() * 11 / 10);
    for (char c : s) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

}  // namespace

int main() {
    constexpr std::size_t kSize = 12u << 20;  // below the 16 MiB body limit even with CR LF
    struct Format {
        const char* name;
        WireProtocol protocol;
        std::string body;
    } formats[] = {
        {"chat-completions", WireProtocol::OpenAIChat, ChatStream(kSize)},
        {"responses", WireProtocol::OpenAIResponses, ResponsesStream(kSize)},
        {"messages", WireProtocol::AnthropicMessages, MessagesStream(kSize)},
    };
    std::printf("%-18s %-6s %10s %8s %12s %14s %12s %10s %8s\n", "format", "eol", "body MiB", "events", "whole MB/s",
                "64-byte MB/s", "reader MB/s", "framing", "ratio");
    for (auto& f : formats) {
        for (bool crlf : {false, true}) {
            std::string body = crlf ? Crlf(f.body) : f.body;
            // Has no effect at the present kSize. A larger one would lose the end of the stream
            // here, finish events first.
            if (body.size() > kMaxResponseBody) body.resize(kMaxResponseBody);
            std::size_t events = 0;
            // A step of 2 counts each event once for both line ends. With CR LF, a match at 10
            // resumes at 12, on the second CR LF, which is followed by the next event's text and
            // so cannot match again.
            for (std::size_t at = 0; (at = body.find(crlf ? "\r\n\r\n" : "\n\n", at)) != std::string::npos; at += 2)
                ++events;
            WireResponse response{200, ResponseMode::Sse, body};
            double whole = kyv::bench::MedianSeconds(5, [&] {
                auto turn = decode_provider_response(ResponseMode::Sse, f.protocol, response);
                // A decode that stops early would look fast, so a failure ends the program instead
                // of giving a figure.
                if (!turn) {
                    std::fprintf(stderr, "%s: %s\n", f.name, turn.error().text.c_str());
                    std::exit(1);
                }
            });
            double pieces = kyv::bench::MedianSeconds(5, [&] {
                // The decoder holds the state of one stream, so each run makes its own. Cuts every
                // 64 bytes can fall inside an event, a line end or a two-byte character, and the
                // last piece may be shorter.
                StreamDecoder d(f.protocol);
                for (std::size_t at = 0; at < body.size(); at += 64) (void)d.feed(std::string_view(body).substr(at, 64));
                if (!d.finish()) std::exit(1);
            });
            // The limits: each event's "data:" text found (framing) and then read into a tree.
            std::string_view sep = crlf ? "\r\n\r\n" : "\n\n";
            // Hands on all text from after the first "data: " to the event's end, which is right
            // only while an event has one data line and has it last. The separator is cut off
            // first, so no CR is left on the data. Text after the last separator is not visited.
            auto each_data = [&](auto&& fn) {
                std::string_view rest = body;
                for (std::size_t end; (end = rest.find(sep)) != std::string_view::npos; rest.remove_prefix(end + sep.size())) {
                    std::string_view ev = rest.substr(0, end);
                    std::size_t at = ev.find("data: ");
                    if (at != std::string_view::npos) fn(ev.substr(at + 6));
                }
            };
            std::size_t seen = 0;
            // Adding to `seen`, which is tested after the printing, gives the loop a visible
            // result. Without one the optimizer could drop the search being timed.
            double framing = kyv::bench::MedianSeconds(5, [&] { each_data([&](std::string_view d) { seen += d.size(); }); });
            double reader = kyv::bench::MedianSeconds(5, [&] {
                each_data([&](std::string_view d) {
                    // Leaves out [DONE]. This time includes the framing too, since the same walk
                    // finds the data.
                    if (d.starts_with("{")) seen += kyv::json::Parse(d).has_value();
                });
            });
            // Rates use 10^6 bytes but the body column 2^20, so a body shown as 12.0 MiB counts as
            // 12.6 MB. The last column divides the reader's time by the decoder's: 0.50 means
            // decoding took twice as long as the reader alone.
            double mb = static_cast<double>(body.size()) / 1e6;
            std::printf("%-18s %-6s %10.1f %8zu %12.1f %14.1f %12.1f %10.1f %8.2f\n", f.name, crlf ? "CRLF" : "LF",
                        static_cast<double>(body.size()) / (1 << 20), events, mb / whole, mb / pieces, mb / reader,
                        mb / framing, reader / whole);
            if (seen == 0) std::exit(1);
        }
    }
    return 0;
}

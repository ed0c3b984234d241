/*
 * Turns the texts and tool calls of a turn into assistant messages, and estimates token counts
 * from characters and words. FoldAssistantTurn walks the items in order, gathers a text with the
 * calls that follow it, and hands the group to EncodeAssistantTurn, which picks plain text or a
 * JSON envelope. The estimator methods come down to EstimateTextTokens and add up with
 * SaturatingAdd, so a huge total sticks at the maximum instead of wrapping to a small one.
 */
#include "core/runtime/history.h"

#include <algorithm>

#include "common/unicode.h"

namespace kyv::core::runtime {
namespace {

bool IsJsonObjectText(std::string_view text) {
    auto v = json::Read(text, json::ReadOptions{.allow_duplicates = true});
    return v && v->is_object();
}

}  // namespace

// Blank text gives nullopt only without calls; with calls it stays in the envelope as an empty
// string.
std::optional<model::ModelMessage> EncodeAssistantTurn(std::string_view text, const std::vector<Json>& tool_calls) {
    std::string trimmed(unicode::TrimSpace(text));
    if (tool_calls.empty()) {
        if (trimmed.empty()) return std::nullopt;
        return model::ModelMessage{"assistant", std::move(trimmed), ""};
    }
    Json content = Json::object();
    content["content"] = std::move(trimmed);
    content["tool_calls"] = Json(tool_calls);
    return model::ModelMessage{"assistant", json::Write(content, {.sort_keys = true}), ""};
}

std::vector<model::ModelMessage> FoldAssistantTurn(const std::vector<TurnItem>& items) {
    std::vector<model::ModelMessage> out;
    std::string text;
    std::vector<Json> calls;
    // Runs before each new text and once after the loop, so the last group is kept. For text A,
    // call 1, text B, the first run adds nothing, the second writes A with call 1, and the last
    // writes B.
    auto flush = [&] {
        if (auto m = EncodeAssistantTurn(text, calls)) out.push_back(std::move(*m));
    };
    for (const auto& item : items) {
        if (const auto* t = std::get_if<std::string>(&item)) {
            flush();
            calls.clear();
            text = *t;
            continue;
        }
        const auto& call = std::get<model::ModelToolCall>(item);
        Json function = Json::object();
        // Text that is not a JSON object is replayed as {}; an object keeps its exact text,
        // duplicate keys included.
        function["arguments"] = IsJsonObjectText(call.arguments) ? call.arguments : std::string("{}");
        function["name"] = call.name;
        Json obj = Json::object();
        obj["function"] = std::move(function);
        obj["id"] = call.id;
        obj["type"] = "function";
        calls.push_back(std::move(obj));
    }
    flush();
    return out;
}

uint64_t EstimateTextTokens(std::string_view text) {
    uint64_t chars = 0, words = 0;
    bool in_word = false;
    for (std::size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        bool space;
        // Most text is ASCII: its bytes are its characters, with no decoding.
        if (c < 0x80) {
            ++i;
            space = c == ' ' || (c >= 0x09 && c <= 0x0D);
        } else {
            auto d = unicode::DecodeAt(text, i);
            i += d.width;
            space = unicode::IsSpace(d.cp);
        }
        ++chars;
        // A word counts at its first character: "a b c d" has 7 characters and 4 words, so max(7 /
        // 4, 4) + 1 gives 5.
        if (!space && !in_word) ++words;
        in_word = !space;
    }
    if (words == 0) return 1;
    return SaturatingAdd(std::max(chars / 4, words), 1);
}

uint64_t TokenEstimator::EstimateMessage(const model::ModelMessage& m) const {
    return SaturatingAdd(SaturatingAdd(EstimateText(m.role), EstimateText(m.content)), 4);
}

uint64_t TokenEstimator::EstimateMessages(const std::vector<model::ModelMessage>& messages) const {
    uint64_t total = 0;
    for (const auto& m : messages) total = SaturatingAdd(total, EstimateMessage(m));
    return total;
}

uint64_t TokenEstimator::EstimateRequest(const model::ModelRequest& request) const {
    uint64_t total = request.system ? EstimateText(*request.system) : 0;
    return SaturatingAdd(total, EstimateMessages(request.messages));
}

}  // namespace kyv::core::runtime

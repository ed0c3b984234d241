/*
 * Drives one product call from its checked input to a final answer or one error. A Run builds the
 * opening conversation and checks it against the budget, then loops: it writes the conversation as
 * a provider request, sends it, and either returns the answer or validates the requested tool
 * calls, dispatches them and appends their results for the next round. The conversation and token
 * totals live in the Run, while the request counter and cancel flag belong to the session. An
 * audit entry is recorded before each send or dispatch and updated once its outcome is known.
 */
#include "core/runtime/runner.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <unordered_set>
#include <variant>

#include "common/crypto.h"
#include "common/unicode.h"
#include "core/app-server/ids.h"
#include "core/app-server/message.h"

namespace kyv::core::runtime {
namespace {

using model::ModelTurn;
using model::WireProtocol;
using Failure = std::unexpected<ProductError>;

// Both overloads return a bare std::unexpected, so they serve functions whose success types
// differ.
Failure Err(ProductErrorKind kind) { return std::unexpected(ProductError::Of(kind)); }
Failure Err(PackRejection rejection) { return std::unexpected(ProductError::Pack(rejection)); }

constexpr std::string_view kBoundedImage = "[bounded image input]";
constexpr std::string_view kDeniedText = "denied: outside session scope";

// The variant a non-2xx status stands for.
TransportFailure FailureForStatus(uint16_t status) {
    using K = TransportFailure::Kind;
    if (status == 401) return {K::kAuthExpired};
    if (status == 402) return {K::kInsufficientBalance};
    if (status == 403) return {K::kForbidden};
    if (status == 429) return {K::kRateLimited, false};
    if (status >= 300 && status <= 399) return {K::kOriginViolation};
    // Other codes such as 400 and 404 land here. Send has already taken out 2xx, 408 and 5xx.
    return {K::kInvalidRequest};
}

// With these codes the provider may already have done the work, so Send reports no refusal: the
// call ends as unconfirmed and its audit entry stays open.
bool IsUnconfirmedStatus(uint16_t status) { return status == 408 || (status >= 500 && status <= 599); }

// Replaces every payload equal to one of the call's images by a short marker.
void ScrubImages(Json& v, const std::vector<model::ModelImage>& images) {
    // The walk covers the whole body because the depth at which an image sits differs between the
    // wire formats.
    if (v.is_array()) {
        for (auto& e : v) ScrubImages(e, images);
        return;
    }
    if (!v.is_object()) return;
    const Json* type = json::Member(v, "type");
    if (type != nullptr && type->is_string()) {
        const auto& t = type->get_ref<const std::string&>();
        for (const auto& image : images) {
            // Two of the three shapes carry the image as a data URL, so the expected URL is
            // rebuilt here. Comparing for equality leaves other strings alone, even a message that
            // quotes part of the image.
            std::string data_url = "data:" + image.mime + ";base64," + image.data;
            if (t == "image") {
                auto source = v.find("source");
                if (source != v.end() && source->is_object()) {
                    auto data = source->find("data");
                    if (data != source->end() && *data == image.data) *data = kBoundedImage;
                }
            } else if (t == "input_image") {
                auto url = v.find("image_url");
                if (url != v.end() && *url == data_url) *url = kBoundedImage;
            } else if (t == "image_url") {
                auto holder = v.find("image_url");
                if (holder != v.end() && holder->is_object()) {
                    auto url = holder->find("url");
                    if (url != holder->end() && *url == data_url) *url = kBoundedImage;
                }
            }
        }
    }
    for (auto& [key, member] : v.items()) ScrubImages(member, images);
}

// One product call's run on its thread.
class Run {
public:
    // Keeps references, so the session, input and ports must outlive the Run. One object serves
    // one Execute, since the counters and seen ids are not reset.
    Run(app_server::ProductSession& session, const CallInput& input, CallKind kind, const RunnerPorts& ports)
        : s_(session), in_(input), kind_(kind), ports_(ports) {}

    RunnerResult Execute() {
        if (auto st = Prepare(); !st) return std::unexpected(st.error());
        for (;;) {
            if (Cancelled()) return Err(ProductErrorKind::kCancelled);
            // Tested before the send, so a limit of 8 allows eight model rounds and 0 allows none.
            // Tools asked for in the eighth round still run before the limit ends the call.
            if (kind_ == CallKind::kTool && rounds_ >= s_.max_tool_rounds)
                return Err(ProductErrorKind::kRoundLimitReached);
            auto turn = ModelRound();
            if (!turn) return std::unexpected(turn.error());
            // The round that gives the final answer counts too: one tool round and then an answer
            // makes 2.
            ++rounds_;
            if (Cancelled()) return Err(ProductErrorKind::kCancelled);
            if (turn->tool_calls.empty()) return Finish(*turn);
            // Text and structured calls offer no tools, so a tool call in their answer is refused.
            // They therefore never start a second round.
            if (kind_ != CallKind::kTool) return Err(ProductErrorKind::kToolUngranted);
            if (auto st = ToolRound(*turn); !st) return std::unexpected(st.error());
        }
    }

private:
    // The flag can be raised while the call waits on the host, so it is read afresh before and
    // after each host call.
    bool Cancelled() const { return s_.cancelled->load(); }

    // The estimator's figure for the request: messages are only ever added, so each is estimated
    // once however many rounds follow.
    uint64_t RequestEstimate() {
        // Resumes at the first message not yet counted: with three counted and two added, two are
        // estimated. Editing or removing a counted message would leave the total stale.
        for (; estimated_messages_ < request_.messages.size(); ++estimated_messages_) {
            messages_estimate_ = SaturatingAdd(messages_estimate_,
                                               ports_.estimator.EstimateMessage(request_.messages[estimated_messages_]));
        }
        uint64_t system = request_.system ? ports_.estimator.EstimateText(*request_.system) : 0;
        return SaturatingAdd(system, messages_estimate_);
    }

    // Structured calls share the text calls' label. It is hashed into the request key, so a new
    // wording changes the keys.
    std::string_view Operation() const { return kind_ == CallKind::kTool ? "tool_session" : "single"; }

    // The order of the checks decides which error a call with several problems gets. Nothing is
    // sent or audited here.
    std::expected<void, ProductError> Prepare() {
        const Budget& b = in_.budget;
        if (Cancelled()) return Err(ProductErrorKind::kCancelled);
        if (kind_ == CallKind::kTool && !in_.images.empty()) return Err(ProductErrorKind::kInvalidImageInput);
        // With a reserve of 4,096, limits from 1 to 4,096 pass and 5,000 is refused.
        if (b.max_output_tokens == 0 || b.max_output_tokens > b.reserved_output_tokens)
            return Err(PackRejection::kInvalidBudget);
        if (s_.profile != s_.pack.manifest.profile) return Err(PackRejection::kProfileMismatch);
        // Must come before the subtraction, whose unsigned result would otherwise wrap to a huge
        // budget. 100,000 context tokens less a reserve of 4,096 leave 95,904 for the prompt.
        if (b.context_tokens <= b.reserved_output_tokens) return Err(PackRejection::kInvalidBudget);
        prompt_budget_ = b.context_tokens - b.reserved_output_tokens;
        auto overlay = ReadOverlay(in_.overlay);
        if (!overlay) return Err(overlay.error());
        if (kind_ == CallKind::kStructured && overlay->output_format && *overlay->output_format != "json")
            return Err(PackRejection::kOutputConflict);
        std::string context = WriteContext(in_.source, in_.content);
        // The context has a limit of its own, so it can be refused here even when the whole prompt
        // would fit. It is estimated before the text is moved into the request.
        if (ports_.estimator.EstimateText(context) > b.l2_tokens) return Err(PackRejection::kContextTooLarge);
        request_.messages = {{"system", s_.pack.contract_rules, ""},
                             {"system", s_.pack.prompt, ""},
                             {"user", std::move(context), ""}};
        if (auto prefs = WriteDisplayPreferences(*overlay))
            request_.messages.push_back({"system", std::move(*prefs), ""});
        // The estimate counts the messages only: the images and tools come after it.
        if (RequestEstimate() > prompt_budget_) return Err(PackRejection::kPromptTooLarge);
        if (in_.images.size() > 1) return Err(ProductErrorKind::kInvalidImageInput);
        for (const auto& image : in_.images) {
            auto decoded = DecodeProductImage(image);
            if (!decoded) return std::unexpected(decoded.error());
            request_.images.push_back(std::move(*decoded));
        }
        if (kind_ == CallKind::kTool)
            for (const auto& t : s_.tools) request_.tools.push_back({t.name, t.description, t.parameters_schema});
        return {};
    }

    std::expected<Json, ProductError> BuildBody(const model::ModelRequest& request) const {
        if (unicode::TrimSpace(s_.model).empty() || in_.budget.max_output_tokens == 0)
            return Err(ProductErrorKind::kInvalidProviderResponse);
        model::ModelResult<Json> body;
        switch (s_.protocol) {
            case WireProtocol::OpenAIChat: body = model::build_chat_request(request, {s_.model}); break;
            case WireProtocol::OpenAIResponses: body = model::build_responses_request(request, {s_.model}); break;
            case WireProtocol::AnthropicMessages:
                body = model::build_messages_request(request, {s_.model, in_.budget.max_output_tokens});
                break;
        }
        // The fields set below need an object to go into. A failed build ends the call before
        // anything is sent.
        if (!body || !body->is_object()) return Err(ProductErrorKind::kInvalidProviderResponse);
        const bool sse = s_.response_mode == model::ResponseMode::Sse;
        (*body)[s_.protocol == WireProtocol::OpenAIResponses ? "max_output_tokens" : "max_tokens"] =
            in_.budget.max_output_tokens;
        (*body)["stream"] = sse;
        // A chat stream reports token usage only when this option asks for it; without it Accept
        // would have no counts to check.
        if (s_.protocol == WireProtocol::OpenAIChat && sse) (*body)["stream_options"] = Json{{"include_usage", true}};
        return std::move(*body);
    }

    std::expected<ModelTurn, ProductError> ModelRound() {
        const model::ModelRequest& request = request_;
        auto body = BuildBody(request);
        if (!body) return std::unexpected(body.error());
        std::map<std::string, std::string> headers{{"Content-Type", "application/json"}};
        std::string path = "/chat/completions";
        if (s_.protocol == WireProtocol::OpenAIResponses) path = "/responses";
        if (s_.protocol == WireProtocol::AnthropicMessages) {
            path = "/messages";
            headers["anthropic-version"] = "2023-06-01";
        }
        // The body's text is written once: its key is taken from it, and without images it is also
        // the text estimated.
        std::string text = app_server::WriteValue(*body);
        std::string scrubbed_text;
        if (!request.images.empty()) {
            // Scrubs a copy, because the body that is sent must keep its image. Unscrubbed base64
            // would be estimated as text on top of the flat image charge.
            Json scrubbed = *body;
            ScrubImages(scrubbed, request.images);
            scrubbed_text = app_server::WriteValue(scrubbed);
        }
        // Takes the larger figure: the message estimate leaves out the tool definitions and JSON
        // framing that the body's text contains.
        uint64_t need = std::max(RequestEstimate(),
                                 ports_.estimator.EstimateText(request.images.empty() ? text : scrubbed_text));
        need += kImageTokens * request.images.size();
        // Each tool round lengthens the conversation, so a later round can fail here although
        // Prepare passed. A request refused here uses up no counter value.
        if (need > prompt_budget_) return Err(ProductErrorKind::kRequestBudgetExceeded);
        uint64_t counter;
        {
            // The counter is shared by the session's calls. The lock covers the increment and not
            // the send, so calls do not wait for each other's network time.
            std::lock_guard lock(s_.request_counter_mu);
            counter = ++s_.model_requests;
        }
        std::string key = RequestKeyOfText(s_.session_id, counter, Operation(), text);
        auto turn = Send(key, std::move(path), std::move(headers), std::move(*body), std::move(text));
        if (!turn) return turn;
        if (auto st = Accept(*turn); !st) return std::unexpected(st.error());
        return turn;
    }

    std::expected<ModelTurn, ProductError> Send(const std::string& key, std::string path,
                                                std::map<std::string, std::string> headers, Json body,
                                                std::string body_text) {
        // Built once for all attempts: a retry changes the attempt number alone and keeps the same
        // key and body.
        TransportRequest request{s_.origin,     s_.scope,           std::string(Operation()), s_.session_id,
                                 s_.authorization, key,             1,                        std::move(path),
                                 std::move(headers), std::move(body), s_.response_mode,       s_.host_timeout_ms,
                                 std::move(body_text)};
        for (;; ++request.attempt) {
            if (Cancelled()) return Err(ProductErrorKind::kCancelled);
            // One entry per attempt, recorded before the send. If the outcome is never learned,
            // the entry keeps its initial state.
            std::size_t entry = in_.audit->Record(kAuditModel, key);
            TransportOutcome outcome = ports_.transport.Send(request, *s_.cancelled);
            std::optional<ModelTurn> turn;
            std::optional<TransportFailure> refused;
            std::optional<std::string> host_ref;
            if (auto* done = std::get_if<TransportCompleted>(&outcome)) {
                uint16_t status = done->response.status;
                if (status >= 200 && status <= 299) {
                    // A 2xx body that cannot be decoded leaves both turn and refused empty, so the
                    // call ends below as unconfirmed under its key.
                    auto decoded = model::decode_provider_response(s_.response_mode, s_.protocol, done->response);
                    if (decoded) {
                        turn = std::move(*decoded);
                        in_.audit->Update(entry, kStateCompleted, turn->usage);
                    }
                } else if (!IsUnconfirmedStatus(status)) {
                    refused = FailureForStatus(status);
                    in_.audit->Update(entry, kStateRejected);
                }
            } else if (auto* r = std::get_if<TransportRefused>(&outcome)) {
                refused = r->failure;
                // A cut-off send may still have reached the provider: its outcome stays unknown.
                if (r->failure.kind != TransportFailure::Kind::kDisconnected) in_.audit->Update(entry, kStateRejected);
            } else if (auto* p = std::get_if<TransportPendingUnknown>(&outcome)) {
                host_ref = p->request_ref;
            }
            // Checked after the audit update: a send that completed during a cancel is recorded as
            // completed, yet the caller gets kCancelled.
            if (Cancelled()) return Err(ProductErrorKind::kCancelled);
            if (turn) return std::move(*turn);
            if (host_ref) return std::unexpected(ProductError::Unconfirmed(*host_ref));
            if (!refused || refused->kind == TransportFailure::Kind::kDisconnected)
                return std::unexpected(ProductError::Unconfirmed(key));
            if (refused->kind != TransportFailure::Kind::kAuthExpired)
                return std::unexpected(ProductError::Transport(*refused));
            // The attempt number starts at 1. With a limit of 1, the first expiry gives 1 > 1,
            // which is false, so a second send follows; the next gives 2 > 1 and stops.
            if (request.attempt > s_.max_auth_refreshes) return Err(ProductErrorKind::kAuthRefreshLimit);
        }
    }

    std::expected<void, ProductError> Accept(const ModelTurn& turn) {
        // Without reported usage the totals stay empty, which lets a caller tell unknown from
        // zero.
        if (!turn.usage) return {};
        // Applies to each turn and not to the sum over rounds. With a limit of 1,024, a count of
        // 1,024 passes and 1,025 fails.
        if (turn.usage->completion_tokens > in_.budget.max_output_tokens)
            return Err(ProductErrorKind::kOutputBudgetExceeded);
        prompt_tokens_ = prompt_tokens_.value_or(0) + turn.usage->prompt_tokens;
        completion_tokens_ = completion_tokens_.value_or(0) + turn.usage->completion_tokens;
        return {};
    }

    // Every call of the turn must pass before any runs; gives their arguments.
    std::expected<std::vector<Json>, ProductError> ValidateToolCalls(const ModelTurn& turn) {
        std::vector<Json> arguments;
        for (const auto& call : turn.tool_calls) {
            auto refuse = Err(ProductErrorKind::kToolUngranted);
            // The set lasts for the whole Run, so an id from an earlier round is refused as well.
            // Results are matched to calls by this id.
            if (unicode::TrimSpace(call.id).empty() || !seen_ids_.insert(call.id).second) return refuse;
            auto validator = s_.validators.find(call.name);
            if (validator == s_.validators.end()) return refuse;
            auto args = json::Read(call.arguments, json::ReadOptions{.allow_duplicates = true});
            if (!args || !args->is_object() || !validator->second->IsValid(*args)) return refuse;
            // Keeps the order of turn.tool_calls, since ToolRound pairs the two lists by index.
            arguments.push_back(std::move(*args));
        }
        return arguments;
    }

    std::expected<void, ProductError> ToolRound(const ModelTurn& turn) {
        auto arguments = ValidateToolCalls(turn);
        if (!arguments) return std::unexpected(arguments.error());
        // The assistant turn must enter the conversation before the tool messages that answer it,
        // or the next request would hold results for calls it does not show.
        std::vector<TurnItem> items{turn.text};
        for (const auto& call : turn.tool_calls) items.emplace_back(call);
        for (auto& m : FoldAssistantTurn(items)) request_.messages.push_back(std::move(m));
        for (std::size_t i = 0; i < turn.tool_calls.size(); ++i) {
            if (auto st = Dispatch(turn.tool_calls[i], std::move((*arguments)[i])); !st) return st;
        }
        return {};
    }

    std::expected<void, ProductError> Dispatch(const model::ModelToolCall& call, Json arguments) {
        if (Cancelled()) return Err(ProductErrorKind::kCancelled);
        // This fresh id goes to the host and the audit log, and an unconfirmed error names it. The
        // model's call.id serves to match the result to its call.
        std::string dispatch_id = app_server::NewIdentifier();
        std::size_t entry = in_.audit->Record(kAuditTool, dispatch_id);
        ToolDispatchRequest request{s_.scope, s_.session_id, call.id, call.name, std::move(arguments), dispatch_id,
                                    s_.host_timeout_ms};
        ToolDispatchOutcome outcome = ports_.dispatcher.Dispatch(request, *s_.cancelled);
        Json output;
        std::string error;
        bool ok = false;
        // A failed or denied tool does not end the run: it goes back to the model as a result with
        // status "error".
        if (auto* done = std::get_if<ToolSucceeded>(&outcome)) {
            in_.audit->Update(entry, kStateSucceeded);
            output = std::move(done->result);
            ok = true;
        } else if (auto* failed = std::get_if<ToolFailed>(&outcome)) {
            in_.audit->Update(entry, kStateFailed);
            error = failed->reason;
        } else if (std::holds_alternative<ToolDenied>(outcome)) {
            in_.audit->Update(entry, kStateDenied);
            error = kDeniedText;
        } else {
            if (Cancelled()) return Err(ProductErrorKind::kCancelled);
            // An unknown outcome ends the run. Reported to the model as a failure, it could prompt
            // a repeat of an action that had taken effect.
            return std::unexpected(ProductError::Unconfirmed(dispatch_id));
        }
        if (Cancelled()) return Err(ProductErrorKind::kCancelled);
        tools_.push_back(ToolOutcome{call.name, call.id, ok});
        bool truncated = false;
        Json message = Json::object();
        if (!ok && !error.empty()) message["error"] = error;
        // Must run before truncated is read below, because this call sets it. For a failed or
        // denied tool the output is still null.
        message["output"] = BoundToolOutput(output, truncated);
        message["request_id"] = call.id;
        message["status"] = ok ? "ok" : "error";
        message["tool"] = call.name;
        message["truncated"] = truncated;
        request_.messages.push_back({"tool", app_server::WriteValue(message), call.id});
        return {};
    }

    RunnerResult Finish(const ModelTurn& turn) {
        if (kind_ == CallKind::kStructured) {
            // Trimmed for the check alone; the caller gets the model's text with its whitespace.
            auto v = json::Read(unicode::TrimSpace(turn.text), json::ReadOptions{.allow_duplicates = true});
            if (!v || !v->is_object()) return Err(ProductErrorKind::kStructuredOutputViolated);
        }
        return RunnerOutput{turn.text, kind_ == CallKind::kTool ? rounds_ : 0, std::move(tools_), prompt_tokens_,
                            completion_tokens_};
    }

    app_server::ProductSession& s_;
    const CallInput& in_;
    CallKind kind_;
    const RunnerPorts& ports_;
    uint64_t prompt_budget_ = 0;
    // The conversation so far, with the call's image and the session's tools.
    model::ModelRequest request_;
    // The number of leading messages already included in messages_estimate_; the two advance
    // together.
    std::size_t estimated_messages_ = 0;
    uint64_t messages_estimate_ = 0;
    std::unordered_set<std::string> seen_ids_;
    uint64_t rounds_ = 0;
    std::optional<uint64_t> prompt_tokens_, completion_tokens_;
    std::vector<ToolOutcome> tools_;
};

}  // namespace

std::string RequestKey(std::string_view session_id, uint64_t counter, std::string_view operation, const Json& body) {
    // Uses the same writer as ModelRound, so a body gives the same key by either path.
    return RequestKeyOfText(session_id, counter, operation, app_server::WriteValue(body));
}

std::string RequestKeyOfText(std::string_view session_id, uint64_t counter, std::string_view operation,
                             std::string_view body_text) {
    Sha256Hasher h;
    h.Update(session_id);
    char le[8];
    // Shifting puts the low byte first whatever the machine's byte order: 258 becomes 2, 1 and six
    // zero bytes.
    for (int i = 0; i < 8; ++i) le[i] = static_cast<char>((counter >> (8 * i)) & 0xff);
    h.Update(std::string_view(le, 8));
    h.Update(operation);
    h.Update(body_text);
    return "pmr-" + HexEncode(h.Final());
}

Json BoundToolOutput(const Json& value, bool& truncated) {
    std::string text = app_server::WriteValue(value);
    // Measured on the JSON text, so quotes and escapes count towards the limit.
    truncated = text.size() > kMaxToolResultBytes;
    if (!truncated) return value;
    std::size_t cut = kMaxToolResultBytes;
    // Back up to the start of a character.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    // A cut array or object has lost its closing bracket, so it does not parse and goes on as a
    // string of the partial text.
    auto parsed = json::Read(text);
    return parsed ? std::move(*parsed) : Json(std::move(text));
}

RunnerResult RunProductExecution(app_server::ProductSession& session, const CallInput& input, CallKind kind,
                                 const RunnerPorts& ports) {
    return Run(session, input, kind, ports).Execute();
}

RunnerResult RunToolSession(app_server::ProductSession& session, const CallInput& input, const RunnerPorts& ports) {
    // This check is made here and not in RunProductExecution, which accepts kTool without it.
    if (session.tools.empty()) return Err(PackRejection::kInvalidPack);
    return RunProductExecution(session, input, CallKind::kTool, ports);
}

}  // namespace kyv::core::runtime

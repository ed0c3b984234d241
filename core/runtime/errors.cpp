/*
 * Turns failure values into the fixed texts shown to callers, and a host's reason text back into a
 * transport failure kind. One table serves both directions for transport failures, and the reason
 * of a product error builds on the pack and transport texts. The lookups use enum values as array
 * positions, so the order of the tables is part of their meaning.
 */
#include "core/runtime/errors.h"

#include <array>

namespace kyv::core::runtime {
namespace {

struct FailureNames {
    std::string_view variant, reason;
};
// Rows follow the order of TransportFailure::Kind: kRateLimited has value 3 and finds
// "RateLimited" in row 3. A new kind needs its row at the same position.
constexpr std::array<FailureNames, 8> kFailures = {{
    {"AuthExpired", "auth_expired"},
    {"Forbidden", "forbidden"},
    {"InsufficientBalance", "insufficient_balance"},
    {"RateLimited", "rate_limited"},
    {"ServerError", "server_error"},
    {"Disconnected", "disconnected"},
    {"OriginViolation", "origin_violation"},
    {"InvalidRequest", "invalid_request"},
}};

}  // namespace

std::string_view PackRejectionName(PackRejection r) {
    static constexpr std::string_view kNames[] = {"InvalidOverlay", "OverlayTooLarge", "OutputConflict",
                                                  "InvalidBudget",  "ContextTooLarge", "PromptTooLarge",
                                                  "InvalidPack",    "ProfileMismatch"};
    // The index is not checked, so r must be one of the declared rejections.
    return kNames[static_cast<std::size_t>(r)];
}

std::string TransportFailureText(const TransportFailure& f) {
    std::string text(kFailures[static_cast<std::size_t>(f.kind)].variant);
    // Only these two kinds show the flag, as in "RateLimited { retry_safe: true }"; for the others
    // it is ignored.
    if (f.kind == TransportFailure::Kind::kRateLimited || f.kind == TransportFailure::Kind::kServerError)
        text += f.retry_safe ? " { retry_safe: true }" : " { retry_safe: false }";
    return text;
}

std::optional<TransportFailure::Kind> TransportFailureFromReason(std::string_view reason) {
    // Matches the exact text, and the row number becomes the kind: "disconnected" is row 5, hence
    // kDisconnected.
    for (std::size_t i = 0; i < kFailures.size(); ++i)
        if (kFailures[i].reason == reason) return static_cast<TransportFailure::Kind>(i);
    return std::nullopt;
}

std::string ProductError::Reason() const {
    switch (kind) {
        case ProductErrorKind::kPackRejected: return "product pack rejected: " + std::string(PackRejectionName(pack));
        case ProductErrorKind::kEmbeddingUnsupported: return "embedding contract unsupported";
        case ProductErrorKind::kResourceOutsideScope: return "target resource outside session scope";
        case ProductErrorKind::kStaleEpoch: return "stale scope epoch; late result dropped";
        case ProductErrorKind::kCancelled: return "product call cancelled";
        case ProductErrorKind::kRequestBudgetExceeded: return "product request budget exceeded";
        case ProductErrorKind::kRoundLimitReached: return "tool session round limit reached";
        case ProductErrorKind::kToolDispatchFailed: return "domain tool dispatch failed";
        case ProductErrorKind::kToolUngranted: return "domain tool is ungranted or arguments violate schema";
        case ProductErrorKind::kTransportRejected:
            return "managed transport rejected: " + TransportFailureText(transport);
        case ProductErrorKind::kTransportBridgeFailed: return "managed transport bridge failed";
        case ProductErrorKind::kCompletionUnconfirmed: return "managed completion unconfirmed";
        case ProductErrorKind::kStructuredOutputViolated: return "structured output contract violated";
        case ProductErrorKind::kInvalidImageInput: return "invalid product image input";
        case ProductErrorKind::kAuthRefreshLimit: return "auth refresh limit reached";
        case ProductErrorKind::kOutputBudgetExceeded: return "product generation exceeded output budget";
        case ProductErrorKind::kInvalidProviderResponse: return "invalid provider response";
    }
    // Reached only if kind holds a value outside the enumeration, since each enumerator returns
    // above.
    return "product call cancelled";
}

std::string_view ProductError::State() const {
    // An unconfirmed completion may still have taken place, so it is not reported as rejected.
    if (kind == ProductErrorKind::kCompletionUnconfirmed) return "pending_unknown";
    if (kind == ProductErrorKind::kCancelled) return "cancelled";
    return "rejected";
}

}  // namespace kyv::core::runtime

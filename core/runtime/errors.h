#pragma once
// How a product call fails: the error kinds with their reason texts and outcome states, the
// rejections of a product pack, and the host's transport failures.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kyv::core::runtime {

enum class PackRejection : uint8_t {
    kInvalidOverlay = 0,
    kOverlayTooLarge = 1,
    kOutputConflict = 2,
    kInvalidBudget = 3,
    kContextTooLarge = 4,
    kPromptTooLarge = 5,
    kInvalidPack = 6,
    kProfileMismatch = 7,
};
std::string_view PackRejectionName(PackRejection r);

struct TransportFailure {
    enum class Kind : uint8_t {
        kAuthExpired,
        kForbidden,
        kInsufficientBalance,
        kRateLimited,
        kServerError,
        kDisconnected,
        kOriginViolation,
        kInvalidRequest,
    };
    Kind kind = Kind::kInvalidRequest;
    bool retry_safe = false;  // only RateLimited and ServerError carry it
    friend bool operator==(const TransportFailure&, const TransportFailure&) = default;
};
// "AuthExpired", ..., "RateLimited { retry_safe: false }".
std::string TransportFailureText(const TransportFailure& f);
// The host's reason ("auth_expired", ...); none for any other text.
std::optional<TransportFailure::Kind> TransportFailureFromReason(std::string_view reason);

enum class ProductErrorKind : uint8_t {
    kPackRejected = 0,
    kEmbeddingUnsupported = 1,
    kResourceOutsideScope = 2,
    kStaleEpoch = 3,
    kCancelled = 4,
    kRequestBudgetExceeded = 5,
    kRoundLimitReached = 6,
    kToolDispatchFailed = 7,
    kToolUngranted = 8,
    kTransportRejected = 9,
    kTransportBridgeFailed = 10,
    kCompletionUnconfirmed = 11,
    kStructuredOutputViolated = 12,
    kInvalidImageInput = 13,
    kAuthRefreshLimit = 14,
    kOutputBudgetExceeded = 15,
    kInvalidProviderResponse = 16,
};

struct ProductError {
    ProductErrorKind kind = ProductErrorKind::kCancelled;
    PackRejection pack = PackRejection::kInvalidPack;  // kPackRejected
    TransportFailure transport;                       // kTransportRejected
    std::string request_ref;                          // kCompletionUnconfirmed

    static ProductError Of(ProductErrorKind k) { return ProductError{k, {}, {}, {}}; }
    static ProductError Pack(PackRejection r) { return ProductError{ProductErrorKind::kPackRejected, r, {}, {}}; }
    static ProductError Transport(TransportFailure f) {
        return ProductError{ProductErrorKind::kTransportRejected, {}, f, {}};
    }
    static ProductError Unconfirmed(std::string ref) {
        return ProductError{ProductErrorKind::kCompletionUnconfirmed, {}, {}, std::move(ref)};
    }

    // The kind's reason text, e.g. "product pack rejected: InvalidOverlay".
    std::string Reason() const;
    // "pending_unknown", "cancelled" or "rejected".
    std::string_view State() const;
    friend bool operator==(const ProductError&, const ProductError&) = default;
};

}  // namespace kyv::core::runtime

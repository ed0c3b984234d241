#pragma once
// Errors are values: a message text plus an optional code for the places that compare codes.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace kyv {

struct Error;

// Structured detail an error may carry (a classified network failure, a service's error answer),
// kept through wrap() so that callers further up can still inspect it.
struct ErrorDetail {
    virtual ~ErrorDetail() = default;
    // The error this detail was made from, when it has one: the next link of the chain.
    virtual const Error* cause() const { return nullptr; }
};

struct Error {
    std::string message;
    std::string code;  // optional machine-readable kind; empty when none
    std::shared_ptr<const ErrorDetail> detail;  // optional; shared by copies and wraps

    Error() = default;
    explicit Error(std::string msg, std::string c = {}) : message(std::move(msg)), code(std::move(c)) {}

    const std::string& what() const noexcept { return message; }
    bool is(std::string_view c) const noexcept { return !code.empty() && code == c; }
    // The first detail of type T along the chain of causes, or null.
    template <class T>
    const T* find() const {
        for (const Error* e = this; e && e->detail; e = e->detail->cause())
            if (auto* d = dynamic_cast<const T*>(e->detail.get())) return d;
        return nullptr;
    }
    friend bool operator==(const Error& a, const Error& b) { return a.message == b.message && a.code == b.code; }
};

// A std::expected that is [[nodiscard]], so a dropped failure does not compile; `(void)` marks the
// rare call whose failure is of no interest.
template <class T, class E>
class [[nodiscard]] Expected : public std::expected<T, E> {
    using Base = std::expected<T, E>;

public:
    using Base::Base;
    Expected() = default;
    Expected(const Base& b) : Base(b) {}
    Expected(Base&& b) : Base(std::move(b)) {}
};
// Two are compared as the std::expected they are; std's (expected, value) template would otherwise
// take the derived class for a value.
template <class T1, class E1, class T2, class E2>
bool operator==(const Expected<T1, E1>& a, const Expected<T2, E2>& b) {
    return static_cast<const std::expected<T1, E1>&>(a) == static_cast<const std::expected<T2, E2>&>(b);
}

// A value or the error that prevented it.
template <class T>
using Result = Expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message, std::string code = {}) {
    return std::unexpected<Error>(Error(std::move(message), std::move(code)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// "context: cause", keeping the cause's code so callers can still test for it.
inline Error wrap(std::string_view context, const Error& cause) {
    std::string m;
    m.reserve(context.size() + 2 + cause.message.size());
    m.append(context).append(": ").append(cause.message);
    Error e(std::move(m), cause.code);
    e.detail = cause.detail;
    return e;
}
inline std::unexpected<Error> fail_wrap(std::string_view context, const Error& cause) {
    return std::unexpected<Error>(wrap(context, cause));
}

// An error whose text is its code (a text the page compares), carried as the code as well, so that
// callers test e.is(code) and never the text.
inline Error Coded(std::string code) { return Error(code, code); }
// "code: cause", with `code` as the code and the cause's detail kept.
inline Error CodedWrap(std::string_view code, const Error& cause) {
    Error e = wrap(code, cause);
    e.code = std::string(code);
    return e;
}

inline Status ok() { return {}; }

}  // namespace kyv

// Returns the error of a failed Result or Status from the enclosing function, which returns a
// Result or Status of any type:
//     auto t = LoadTodo(tx, id);
//     KYV_TRY(t);
//     KYV_TRY(Validate(*t));
// Each use names its result apart (__COUNTER__), so a KYV_TRY inside another's expression (in a
// lambda) does not shadow the outer one's.
#define KYV_TRY(expr) KYV_TRY_AS_(expr, KYV_TRY_CAT_(kyv_try_result_, __COUNTER__))
#define KYV_TRY_CAT_(a, b) KYV_TRY_CAT2_(a, b)
#define KYV_TRY_CAT2_(a, b) a##b
#define KYV_TRY_AS_(expr, name)                        \
    do {                                               \
        if (auto&& name = (expr); !name)               \
            return ::kyv::fail(name.error());          \
    } while (0)

/*
 * Defines source_location and expected in namespace std, each only when the library's feature
 * macro is absent; the two standard headers come first so that the macros are settled before they
 * are tested. An expected keeps its whole state in one variant, whose index tells value from
 * error. Constructors choose the index by tag or by the unexpected wrapper, has_value() reads it,
 * and value() goes through check(), which throws. The operators * and -> and error() do not ask
 * first: on the wrong side std::get throws inside a noexcept function and the program terminates,
 * so callers test has_value() before using them.
 */
#pragma once
// The parts of C++23 that libstdc++ 12 hides from clang 14, for the clang build, which
// force-includes this file into every C++ file; where the library provides them it adds nothing.
// - std::expected: libstdc++ needs conditionally trivial special members (clang 16) for its own.
//   Only what the tree uses is here: construction, observers, emplace and comparison.
// - std::source_location: libstdc++ needs __builtin_source_location (clang 15). current() is
//   constexpr, not consteval: clang 14 refuses a consteval one in a default argument.
#include <expected>
#include <source_location>

#if !defined(__cpp_lib_source_location)
#include <cstdint>

namespace std {

struct source_location {
    // The builtins must stay in the default arguments, where they are evaluated at the call and so
    // name the caller's position. In the body they would name this function. Callers pass no
    // arguments.
    static constexpr source_location current(const char* file = __builtin_FILE(),
                                             const char* function = __builtin_FUNCTION(),
                                             uint_least32_t line = __builtin_LINE(),
                                             uint_least32_t column = __builtin_COLUMN()) noexcept {
        source_location l;
        l.file_ = file;
        l.function_ = function;
        l.line_ = line;
        l.column_ = column;
        return l;
    }
    // A default object names no place: empty strings, never null, and line and column 0.
    constexpr source_location() noexcept = default;
    constexpr uint_least32_t line() const noexcept { return line_; }
    constexpr uint_least32_t column() const noexcept { return column_; }
    constexpr const char* file_name() const noexcept { return file_; }
    constexpr const char* function_name() const noexcept { return function_; }

private:
    const char* file_ = "";
    const char* function_ = "";
    uint_least32_t line_ = 0;
    uint_least32_t column_ = 0;
};

}  // namespace std
#endif

#if !defined(__cpp_lib_expected)
#include <exception>
#include <initializer_list>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

namespace std {

template <class E>
class unexpected {
public:
    constexpr unexpected(const unexpected&) = default;
    constexpr unexpected(unexpected&&) = default;
    // The constraints keep this forwarding constructor from taking over copies and moves of
    // unexpected itself and calls that begin with the in_place tag.
    template <class Err = E>
        requires(!is_same_v<remove_cvref_t<Err>, unexpected> && !is_same_v<remove_cvref_t<Err>, in_place_t> &&
                 is_constructible_v<E, Err>)
    constexpr explicit unexpected(Err&& e) : e_(std::forward<Err>(e)) {}
    template <class... Args>
    constexpr explicit unexpected(in_place_t, Args&&... args) : e_(std::forward<Args>(args)...) {}
    constexpr unexpected& operator=(const unexpected&) = default;
    constexpr unexpected& operator=(unexpected&&) = default;

    constexpr const E& error() const& noexcept { return e_; }
    constexpr E& error() & noexcept { return e_; }
    // On an rvalue the error comes out as an rvalue, which lets expected move it into its own
    // storage.
    constexpr E&& error() && noexcept { return std::move(e_); }
    constexpr const E&& error() const&& noexcept { return std::move(e_); }

    // The error types may differ, as long as the two errors compare with ==.
    template <class E2>
    friend constexpr bool operator==(const unexpected& x, const unexpected<E2>& y) {
        return x.error() == y.error();
    }

private:
    E e_;
};
// Needed because E cannot be deduced from the forwarding constructor. Taking E by value makes
// arrays decay: unexpected("x") is an unexpected<const char*>.
template <class E>
unexpected(E) -> unexpected<E>;

template <class E>
class bad_expected_access;
// The common base of the other instantiations, so one handler for bad_expected_access<void>
// catches the failure whatever the error type is. It has to be complete before the template below
// derives from it.
template <>
class bad_expected_access<void> : public exception {
public:
    const char* what() const noexcept override { return "bad access to std::expected without expected value"; }
};
template <class E>
class bad_expected_access : public bad_expected_access<void> {
public:
    explicit bad_expected_access(E e) : e_(std::move(e)) {}
    const E& error() const& noexcept { return e_; }
    E& error() & noexcept { return e_; }

private:
    E e_;
};

// The explicit constructor keeps a bare {} from turning into this tag.
struct unexpect_t {
    explicit unexpect_t() = default;
};
inline constexpr unexpect_t unexpect{};

namespace kyv_expected_detail {
// True for each instantiation of unexpected; expected uses it to keep such arguments away from the
// constructor and the comparison that take a plain value.
template <class T>
inline constexpr bool is_unexpected = false;
template <class E>
inline constexpr bool is_unexpected<unexpected<E>> = true;
}  // namespace kyv_expected_detail

// The value (or nothing, for void) at index 0 of a variant, the error at index 1.
template <class T, class E>
class expected {
    using V = conditional_t<is_void_v<T>, monostate, T>;

public:
    using value_type = T;
    using error_type = E;
    using unexpected_type = unexpected<E>;

    // Starts as a value, not as an error; for void that is a monostate, so a default
    // expected<void> means success.
    constexpr expected()
        requires is_default_constructible_v<V>
        : s_(in_place_index<0>) {}
    // Copying, moving and destruction are those of the variant, which carries the index along with
    // the content.
    constexpr expected(const expected&) = default;
    constexpr expected(expected&&) = default;
    constexpr expected& operator=(const expected&) = default;
    constexpr expected& operator=(expected&&) = default;

    // Takes anything that can build the value, implicitly when it converts implicitly, so a
    // function can simply return a T. The exclusions leave copies, the two tags and unexpected to
    // their own constructors. U defaults to V so that a braced list works as the argument.
    template <class U = V>
        requires(!is_void_v<T> && !is_same_v<remove_cvref_t<U>, expected> &&
                 !is_same_v<remove_cvref_t<U>, in_place_t> && !is_same_v<remove_cvref_t<U>, unexpect_t> &&
                 !kyv_expected_detail::is_unexpected<remove_cvref_t<U>> && is_constructible_v<V, U>)
    constexpr explicit(!is_convertible_v<U, V>) expected(U&& v) : s_(in_place_index<0>, std::forward<U>(v)) {}

    // Implicit where the error converts, so that a function can return an unexpected directly.
    template <class G>
        requires is_constructible_v<E, const G&>
    constexpr explicit(!is_convertible_v<const G&, E>) expected(const unexpected<G>& u)
        : s_(in_place_index<1>, u.error()) {}
    template <class G>
        requires is_constructible_v<E, G>
    constexpr explicit(!is_convertible_v<G, E>) expected(unexpected<G>&& u)
        : s_(in_place_index<1>, std::move(u).error()) {}

    // The tags pick the alternative by index, which stays unambiguous even when T and E are the
    // same type.
    template <class... Args>
    constexpr explicit expected(in_place_t, Args&&... args) : s_(in_place_index<0>, std::forward<Args>(args)...) {}
    template <class... Args>
    constexpr explicit expected(unexpect_t, Args&&... args) : s_(in_place_index<1>, std::forward<Args>(args)...) {}

    // The other instantiations, value and error converted.
    template <class U, class G>
        requires(!is_same_v<expected<U, G>, expected> && (is_void_v<T> == is_void_v<U>) &&
                 is_constructible_v<E, const G&> &&
                 (is_void_v<T> || is_constructible_v<V, const conditional_t<is_void_v<U>, monostate, U>&>))
    constexpr expected(const expected<U, G>& other) : s_(in_place_index<0>) {
        // The variant was started with a default value, so V must be default constructible here;
        // the error or the converted value then replaces it. For void the monostate already there
        // is the result.
        if (!other.has_value())
            s_.template emplace<1>(other.error());
        else if constexpr (!is_void_v<T>)
            s_.template emplace<0>(*other);
    }
    template <class U, class G>
        requires(!is_same_v<expected<U, G>, expected> && (is_void_v<T> == is_void_v<U>) && is_constructible_v<E, G> &&
                 (is_void_v<T> || is_constructible_v<V, conditional_t<is_void_v<U>, monostate, U>>))
    constexpr expected(expected<U, G>&& other) : s_(in_place_index<0>) {
        // Moves the content out of other, which keeps its index: it still reports a value or an
        // error, but a moved-from one.
        if (!other.has_value())
            s_.template emplace<1>(std::move(other).error());
        else if constexpr (!is_void_v<T>)
            s_.template emplace<0>(std::move(*other));
    }

    constexpr bool has_value() const noexcept { return s_.index() == 0; }
    constexpr explicit operator bool() const noexcept { return has_value(); }

    constexpr const V* operator->() const noexcept
        requires(!is_void_v<T>)
    {
        // addressof gives the real address even if the value type overloads the unary &.
        return std::addressof(std::get<0>(s_));
    }
    constexpr V* operator->() noexcept
        requires(!is_void_v<T>)
    {
        return std::addressof(std::get<0>(s_));
    }
    constexpr const V& operator*() const& noexcept
        requires(!is_void_v<T>)
    {
        return std::get<0>(s_);
    }
    constexpr V& operator*() & noexcept
        requires(!is_void_v<T>)
    {
        return std::get<0>(s_);
    }
    // Chosen for rvalues, as in *std::move(x), so that the value can be moved out instead of
    // copied.
    constexpr V&& operator*() && noexcept
        requires(!is_void_v<T>)
    {
        return std::move(std::get<0>(s_));
    }
    // Does nothing, in either state; it only lets *x compile for void.
    constexpr void operator*() const& noexcept
        requires is_void_v<T>
    {}

    constexpr const V& value() const&
        requires(!is_void_v<T>)
    {
        check();
        return std::get<0>(s_);
    }
    constexpr V& value() &
        requires(!is_void_v<T>)
    {
        check();
        return std::get<0>(s_);
    }
    constexpr V&& value() &&
        requires(!is_void_v<T>)
    {
        check();
        return std::move(std::get<0>(s_));
    }
    constexpr void value() const&
        requires is_void_v<T>
    {
        check();
    }

    constexpr const E& error() const& noexcept { return std::get<1>(s_); }
    constexpr E& error() & noexcept { return std::get<1>(s_); }
    constexpr E&& error() && noexcept { return std::move(std::get<1>(s_)); }

    // The fallback is converted to the value type only when there is an error, but the caller has
    // evaluated its argument either way.
    template <class U>
        requires(!is_void_v<T>)
    constexpr V value_or(U&& fallback) const& {
        return has_value() ? std::get<0>(s_) : static_cast<V>(std::forward<U>(fallback));
    }
    template <class U>
        requires(!is_void_v<T>)
    constexpr V value_or(U&& fallback) && {
        return has_value() ? std::move(std::get<0>(s_)) : static_cast<V>(std::forward<U>(fallback));
    }

    // Replaces a value or an error with a new value. As this is noexcept, a constructor that
    // throws ends the program rather than leaving the variant without an alternative.
    template <class... Args>
    constexpr V& emplace(Args&&... args) noexcept {
        return s_.template emplace<0>(std::forward<Args>(args)...);
    }

    constexpr void swap(expected& other) { s_.swap(other.s_); }

    template <class U, class G>
    friend constexpr bool operator==(const expected& x, const expected<U, G>& y) {
        // Comparing the states first makes sure that the dereferences and error() below read the
        // side that is really there.
        if (x.has_value() != y.has_value()) return false;
        if (!x.has_value()) return x.error() == y.error();
        if constexpr (is_void_v<T>)
            return true;
        else
            return *x == *y;
    }
    // Compares with a bare value; an expected that holds an error equals none. Types with an
    // unexpected_type member are left out, so that two expecteds go to the overload above.
    template <class U>
        requires(!is_void_v<T> && !kyv_expected_detail::is_unexpected<U> && !requires { typename U::unexpected_type; })
    friend constexpr bool operator==(const expected& x, const U& v) {
        return x.has_value() && *x == v;
    }
    template <class G>
    friend constexpr bool operator==(const expected& x, const unexpected<G>& e) {
        return !x.has_value() && x.error() == e.error();
    }

private:
    constexpr void check() const {
        // The exception gets a copy of the error, even from value() on an rvalue, so the error
        // type must be copyable for value() to compile.
        if (!has_value()) throw bad_expected_access<E>(std::get<1>(s_));
    }

    // Accessed by index throughout, never by type, because V and E may be the same. Index 0 must
    // stay the value: has_value() relies on it.
    variant<V, E> s_;
};

}  // namespace std
#endif

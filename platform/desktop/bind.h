#pragma once
// Binding a member function or a callable as a page method: each parameter is read from the call's
// arguments by its C++ type, in order, and the result becomes the answer. Every method reads its
// arguments by the same rules, so a wrong argument is reported in the same words everywhere:
// "argument N: expected <what>", or the error of the record the argument failed to become.
//
//     Method("MarkDone", tasks, &Tasks::MarkDone)              // Result<X> MarkDone(std::string_view)
//     Method("StopChat", [&c](ConversationID id) { return c.StopChat(id.value); })
#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/desktop/binding.h"

namespace kyv::platform::desktop {

// One argument as a value of its type; the error is absent when the value has another shape (the
// argument's position and what was expected word it), present when the value is the right shape
// but not a valid record (its own words).
template <class T>
using Decoded = std::expected<T, std::optional<Error>>;

// How a type reads from one argument: `static constexpr std::string_view kExpected` (what the page
// should have passed) and `static Decoded<T> Decode(const Json&)`. A type the rules below do not
// cover specializes it next to its binding.
template <class T>
struct ArgType;

// A JSON-text argument; the page may also pass the object or array itself.
struct JsonText {
    std::string text;
};

// Fixed text usable as a template argument.
template <std::size_t N>
struct Words {
    char text[N]{};
    constexpr Words(const char (&s)[N]) { std::copy_n(s, N, text); }
    constexpr std::string_view view() const { return {text, N - 1}; }
};

// A T whose wrong shape is worded by what it means to the method ("a conversation id") rather than
// by its type.
template <class T, Words What>
struct Named {
    T value;
};

// A record the page fills in: missing reads as empty, and its own errors name the argument.
template <class T>
struct Form {
    T value;
};

namespace detail {

template <class T>
Decoded<T> Scalar(std::optional<T> v) {
    if (!v) return std::unexpected(std::nullopt);
    return *v;
}

template <class T>
concept JsonRecord = requires(const Json& j) {
    { T::FromJson(j) } -> std::same_as<Result<T>>;
};

}  // namespace detail

template <>
struct ArgType<std::string> {
    static constexpr std::string_view kExpected = "string";
    static Decoded<std::string> Decode(const Json& v) {
        auto s = TextOf(v);
        if (!s) return std::unexpected(std::nullopt);
        return std::string(*s);
    }
};

// A view into the call's arguments, for large texts the method only reads.
template <>
struct ArgType<std::string_view> {
    static constexpr std::string_view kExpected = "string";
    static Decoded<std::string_view> Decode(const Json& v) { return detail::Scalar(TextOf(v)); }
};

template <>
struct ArgType<int64_t> {
    static constexpr std::string_view kExpected = "integer";
    static Decoded<int64_t> Decode(const Json& v) { return detail::Scalar(IntegerOf(v)); }
};

template <>
struct ArgType<int> {
    static constexpr std::string_view kExpected = "integer";
    static Decoded<int> Decode(const Json& v) {
        auto n = IntegerOf(v);
        if (!n || *n < INT32_MIN || *n > INT32_MAX) return std::unexpected(std::nullopt);
        return static_cast<int>(*n);
    }
};

template <>
struct ArgType<uint64_t> {
    static constexpr std::string_view kExpected = "non-negative integer";
    static Decoded<uint64_t> Decode(const Json& v) {
        auto n = IntegerOf(v);
        if (!n || *n < 0) return std::unexpected(std::nullopt);
        return static_cast<uint64_t>(*n);
    }
};

template <>
struct ArgType<double> {
    static constexpr std::string_view kExpected = "number";
    static Decoded<double> Decode(const Json& v) { return detail::Scalar(NumberOf(v)); }
};

template <>
struct ArgType<bool> {
    static constexpr std::string_view kExpected = "boolean";
    static Decoded<bool> Decode(const Json& v) { return detail::Scalar(BooleanOf(v)); }
};

// Any value as the page passed it (null when missing).
template <>
struct ArgType<Json> {
    static constexpr std::string_view kExpected = "JSON value";
    static Decoded<Json> Decode(const Json& v) { return v; }
};

template <>
struct ArgType<JsonText> {
    static constexpr std::string_view kExpected = "string";
    static Decoded<JsonText> Decode(const Json& v) {
        if (v.is_object() || v.is_array()) return JsonText{json::Write(v)};
        auto s = TextOf(v);
        if (!s) return std::unexpected(std::nullopt);
        return JsonText{std::string(*s)};
    }
};

// Missing or null reads as none.
template <class T>
struct ArgType<std::optional<T>> {
    static constexpr std::string_view kExpected = ArgType<T>::kExpected;
    static Decoded<std::optional<T>> Decode(const Json& v) {
        if (v.is_null()) return std::optional<T>();
        auto x = ArgType<T>::Decode(v);
        if (!x) return std::unexpected(std::move(x.error()));
        return std::optional<T>(std::move(*x));
    }
};

// Missing or null reads as empty; an item of the wrong shape makes the whole list the wrong shape.
template <class T>
struct ArgType<std::vector<T>> {
    static constexpr std::string_view kExpected = "array";
    static Decoded<std::vector<T>> Decode(const Json& v) {
        std::vector<T> out;
        if (v.is_null()) return out;
        if (!v.is_array()) return std::unexpected(std::nullopt);
        out.reserve(v.size());
        for (const Json& e : v) {
            auto x = ArgType<T>::Decode(e);
            if (!x) return std::unexpected(std::move(x.error()));
            out.push_back(std::move(*x));
        }
        return out;
    }
};

// A record with `static Result<T> FromJson(const Json&)` reads from the value as it is (null when
// missing); the page may also pass it as JSON text.
template <detail::JsonRecord T>
struct ArgType<T> {
    static constexpr std::string_view kExpected = "object";
    static Decoded<T> Decode(const Json& v) {
        Result<T> r = [&v] {
            if (!v.is_string()) return T::FromJson(v);
            auto parsed = json::Parse(v.get_ref<const std::string&>());
            if (!parsed) return Result<T>(fail(parsed.error()));
            return T::FromJson(*parsed);
        }();
        if (!r) return std::unexpected(std::move(r.error()));
        return std::move(*r);
    }
};

template <class T, Words What>
struct ArgType<Named<T, What>> {
    static constexpr std::string_view kExpected = What.view();
    static Decoded<Named<T, What>> Decode(const Json& v) {
        auto x = ArgType<T>::Decode(v);
        if (!x) return std::unexpected(std::move(x.error()));
        return Named<T, What>{std::move(*x)};
    }
};

template <class T>
struct ArgType<Form<T>> {
    static constexpr std::string_view kExpected = "object";
    static Decoded<Form<T>> Decode(const Json& v) {
        static const Json kEmpty = Json::object();
        auto x = ArgType<T>::Decode(v.is_null() ? kEmpty : v);
        if (!x) return std::unexpected(std::move(x.error()));
        return Form<T>{std::move(*x)};
    }
};

namespace detail {

template <class T>
struct IsForm : std::false_type {};
template <class T>
struct IsForm<Form<T>> : std::true_type {};

// Argument i read as a T, its error worded with the argument's position.
template <class T>
Result<T> Read(const Args& a, std::size_t i) {
    auto x = ArgType<T>::Decode(a.raw(i));
    if (x) return std::move(*x);
    if (!x.error()) return fail(ArgumentError(i, ArgType<T>::kExpected));
    if constexpr (IsForm<T>::value) return fail(wrap("argument " + std::to_string(i), *x.error()));
    return fail(std::move(*x.error()));
}

// The parameter types of a callable or member function.
template <class... P>
struct Params {};
template <class F>
struct ParamsOf : ParamsOf<decltype(&F::operator())> {};
template <class R, class... P>
struct ParamsOf<R (*)(P...)> {
    using type = Params<std::remove_cvref_t<P>...>;
};
template <class R, class C, class... P>
struct ParamsOf<R (C::*)(P...)> {
    using type = Params<std::remove_cvref_t<P>...>;
};
template <class R, class C, class... P>
struct ParamsOf<R (C::*)(P...) const> {
    using type = Params<std::remove_cvref_t<P>...>;
};

template <class R>
Result<Json> AnswerOf(R&& r) {
    if constexpr (requires { r.has_value(); r.error(); }) {
        return Answer(std::move(r));
    } else {
        return AnswerJson(r);
    }
}

// Reads every argument, then calls f with them, or fails with the first argument's error.
template <class... P, std::size_t... I, class F>
auto With(const Args& a, Params<P...>, std::index_sequence<I...>, F&& f) -> decltype(f(std::declval<P>()...)) {
    std::tuple<Result<P>...> read{Read<P>(a, I)...};
    const Error* first = nullptr;
    ((first = first ? first : (std::get<I>(read) ? nullptr : &std::get<I>(read).error())), ...);
    if (first) return fail(*first);
    return f(std::move(*std::get<I>(read))...);
}

template <class... P, class F>
auto With(const Args& a, Params<P...> p, F&& f) {
    return With(a, p, std::index_sequence_for<P...>{}, std::forward<F>(f));
}

// The answer of calling fn with the call's arguments: null for none, else as Answer gives it.
template <class Ps, class Fn>
MethodFn JsonMethod(Fn fn) {
    return [fn = std::move(fn)](const Args& a) -> Result<Json> {
        return With(a, Ps{}, [&fn](auto&&... v) -> Result<Json> {
            if constexpr (std::is_void_v<decltype(fn(std::move(v)...))>) {
                fn(std::move(v)...);
                return Json(nullptr);
            } else {
                return AnswerOf(fn(std::move(v)...));
            }
        });
    };
}

template <class Ps, class Fn>
TextMethodFn TextMethod(Fn fn) {
    return [fn = std::move(fn)](const Args& a) -> Result<std::string> {
        return With(a, Ps{}, [&fn](auto&&... v) -> Result<std::string> { return fn(std::move(v)...); });
    };
}

template <class C, class M>
auto Member(C& obj, M fn) {
    return [&obj, fn](auto&&... v) -> decltype(auto) { return (obj.*fn)(std::forward<decltype(v)>(v)...); };
}

}  // namespace detail

// A method that calls fn with the call's arguments read by its parameter types.
template <class F>
BoundMethod Method(std::string name, F fn) {
    using Ps = typename detail::ParamsOf<F>::type;
    return {std::move(name), detail::JsonMethod<Ps>(std::move(fn))};
}

template <class C, class M>
    requires std::is_member_function_pointer_v<M>
BoundMethod Method(std::string name, C& obj, M fn) {
    using Ps = typename detail::ParamsOf<M>::type;
    return {std::move(name), detail::JsonMethod<Ps>(detail::Member(obj, fn))};
}

// The same method answering, for the page's calls, with the JSON text fn writes itself.
template <class F>
BoundMethod WithText(BoundMethod m, F fn) {
    m.text_fn = detail::TextMethod<typename detail::ParamsOf<F>::type>(std::move(fn));
    return m;
}

template <class C, class M>
    requires std::is_member_function_pointer_v<M>
BoundMethod WithText(BoundMethod m, C& obj, M fn) {
    m.text_fn = detail::TextMethod<typename detail::ParamsOf<M>::type>(detail::Member(obj, fn));
    return m;
}

}  // namespace kyv::platform::desktop

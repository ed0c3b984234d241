#pragma once
// Services bound to the web UI: each exported method takes its arguments as a JSON array, in the
// order the page passes them, and answers JSON or an error whose text reaches the page.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"

namespace kyv::platform::desktop {

// Positional arguments of one call, with typed access. A missing argument reads as the type's
// zero value, as the page's generated functions may leave trailing ones out; a present argument of
// the wrong type fails with "argument N: expected <type>".
class Args {
public:
    explicit Args(const Json& array) : a_(array) {}
    std::size_t size() const { return a_.is_array() ? a_.size() : 0; }
    const Json& raw(std::size_t i) const;  // null when missing
    Result<std::string> String(std::size_t i) const;
    // The same without a copy, valid while the arguments are.
    Result<std::string_view> StringView(std::size_t i) const;
    Result<int64_t> Int(std::size_t i) const;
    Result<double> Number(std::size_t i) const;
    Result<bool> Bool(std::size_t i) const;
    // An object or array argument (null when missing or null).
    Result<Json> Value(std::size_t i) const;

private:
    const Json& a_;
};

// One argument's value read as a type; none when it holds another. Null reads as the zero value.
std::optional<std::string_view> TextOf(const Json& v);
std::optional<int64_t> IntegerOf(const Json& v);  // also a whole number written as a float
std::optional<double> NumberOf(const Json& v);
std::optional<bool> BooleanOf(const Json& v);
// "argument N: expected <what>"
Error ArgumentError(std::size_t i, std::string_view expected);

using MethodFn = std::function<Result<Json>(const Args& args)>;
// The same answer as JSON text the method writes itself, for answers too large to build as a value.
using TextMethodFn = std::function<Result<std::string>(const Args& args)>;

struct BoundMethod {
    std::string name;  // e.g. "GetTodos"
    MethodFn fn;
    TextMethodFn text_fn = nullptr;  // when set, the page's calls take this one
};

struct BoundService {
    std::string qualified_type;  // package path "." type, e.g. "taskdeck/controller.Controller"
    std::vector<BoundMethod> methods;
    // Runs when the application starts, before the window shows; the context ends at shutdown.
    // Not callable from the page.
    std::function<Status(const Context&)> startup;
};

namespace detail {
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
Json AnswerJson(const T& v) {
    if constexpr (requires { v.ToJson(); }) {
        return v.ToJson();
    } else if constexpr (IsOptional<T>::value) {
        return v ? AnswerJson(*v) : Json(nullptr);
    } else if constexpr (IsVector<T>::value) {
        Json a = Json::array();
        for (const auto& x : v) a.push_back(AnswerJson(x));
        return a;
    } else {
        return Json(v);
    }
}
}  // namespace detail

// A method's answer from a result: its error, or null for a Status, the record's JSON (ToJson), a
// JSON array of a list's items, null for an absent optional, and a text, number or boolean as it is.
template <class T>
Result<Json> Answer(const Result<T>& r) {
    if (!r) return fail(r.error());
    if constexpr (std::is_void_v<T>) {
        return Json(nullptr);
    } else {
        return detail::AnswerJson(*r);
    }
}

// The same from a result the caller gives up: a record that can move its contents into its JSON
// (a preview's data URL, say) moves them instead of copying.
template <class T>
Result<Json> Answer(Result<T>&& r) {
    if (!r) return fail(r.error());
    if constexpr (std::is_void_v<T>) {
        return Json(nullptr);
    } else if constexpr (requires { std::move(*r).ToJson(); }) {
        return std::move(*r).ToJson();
    } else {
        return detail::AnswerJson(*r);
    }
}

// The 32-bit FNV-1a hash of a qualified method name ("taskdeck/app.App.GetFolderPath").
uint32_t MethodID(std::string_view qualified_name);

}  // namespace kyv::platform::desktop

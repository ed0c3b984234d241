#pragma once
// Services bound to the web UI: each exported method takes its arguments as a JSON array, in the
// order the page passes them, and answers JSON or an error whose text reaches the page.
#include <cstdint>
#include <functional>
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
    Result<int64_t> Int(std::size_t i) const;
    Result<double> Number(std::size_t i) const;
    Result<bool> Bool(std::size_t i) const;
    // An object or array argument (null when missing or null).
    Result<Json> Value(std::size_t i) const;

private:
    const Json& a_;
};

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

// A method's answer from a result: its record's JSON (ToJson) or its error.
template <class T>
Result<Json> RecordAnswer(const Result<T>& r) {
    if (!r) return fail(r.error());
    return r->ToJson();
}

// The same for a list: a JSON array of the records (or of the texts), or the error.
template <class T>
Result<Json> ListAnswer(const Result<std::vector<T>>& r) {
    if (!r) return fail(r.error());
    Json a = Json::array();
    for (const auto& x : *r) {
        if constexpr (std::is_same_v<T, std::string>) a.push_back(x);
        else a.push_back(x.ToJson());
    }
    return a;
}

// The 32-bit FNV-1a hash of a qualified method name ("taskdeck/app.App.GetFolderPath").
uint32_t MethodID(std::string_view qualified_name);

}  // namespace kyv::platform::desktop

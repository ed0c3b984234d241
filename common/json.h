#pragma once
// The one JSON value type of both programs, with a strict reader and a canonical writer.
// Objects keep their members in insertion order (declared order on output; sort on request).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace kyv {

using Json = nlohmann::ordered_json;

namespace json {

struct ReadOptions {
    std::size_t max_depth = 128;     // nesting of arrays and objects
    bool allow_duplicates = false;   // when allowed, the last member wins
    // Invalid UTF-8 and lone surrogate escapes become U+FFFD instead of failing.
    bool replace_invalid_utf8 = false;
};

// Position-aware reading failure. message() is description + " at line L column C".
struct ReadError {
    std::string description;
    std::size_t line = 0;    // 1-based; 0 when unknown
    std::size_t column = 0;  // 1-based, counted in bytes
    std::string message() const;
};

// Reads exactly one JSON value; white space around it is allowed, anything else after it is not.
std::expected<Json, ReadError> Read(std::string_view text, const ReadOptions& opts = {});
// Same, failing with the message text as an Error.
Result<Json> Parse(std::string_view text, const ReadOptions& opts = {});
// Parse's result and errors, for a text that carries one large string (an image's data URL): the
// first string value of at least `min_size` bytes with nothing to unescape or check becomes the
// text's own buffer, moved in place, instead of a copy. `text` is then given up.
Result<Json> ParseTaking(std::string& text, std::size_t min_size, const ReadOptions& opts = {});

enum class Escaping {
    // "<", ">", "&", U+2028 and U+2029 as \u escapes; invalid UTF-8 as \ufffd.
    Html,
    // Only what JSON requires; invalid UTF-8 as \ufffd.
    Minimal,
};

enum class FloatStyle {
    Shortest,        // 1, 0.5, 1e+21 / 1e-7 outside [1e-6, 1e21)
    ShortestPoint,   // 1.0, 0.5, 1e21 / 1e-7 outside [1e-5, 1e16)
};

struct WriteOptions {
    bool sort_keys = false;
    Escaping escaping = Escaping::Minimal;
    FloatStyle floats = FloatStyle::Shortest;
    int indent = -1;  // compact when negative
};

std::string Write(const Json& value, const WriteOptions& opts = {});
// Compact, sorted keys, HTML-safe escaping.
std::string WriteSortedHtmlSafe(const Json& value);
// Appends one JSON string literal.
void AppendString(std::string& out, std::string_view s, Escaping escaping = Escaping::Minimal);

// Raw scanning over text already known to be valid JSON (for locating a value's position).
// Each returns the offset just past what starts at i, never beyond the text's end.
std::size_t SkipWhitespace(std::string_view text, std::size_t i);
std::size_t SkipString(std::string_view text, std::size_t i);  // text[i] is the opening quote
std::size_t SkipValue(std::string_view text, std::size_t i);

// Typed member access for record readers that must refuse wrong types.
const Json* Member(const Json& obj, std::string_view key);

// How a record format names a member of the wrong type: the value, the member's name and the type
// wanted ("string", "int64", "uint64" or "bool").
using Mismatch = Error (*)(const Json& value, std::string_view key, std::string_view want);

// Typed readers of record members, one per record format (its Mismatch): a null leaves the field
// alone, a value of another type fails. Integers must fit the field; a negative number is no uint64.
class FieldReader {
public:
    explicit constexpr FieldReader(Mismatch mismatch) : mismatch_(mismatch) {}

    // One member's value; `key` names it in the error.
    Status Read(const Json& v, std::string_view key, std::string& out) const;
    Status Read(const Json& v, std::string_view key, std::optional<std::string>& out) const;
    Status Read(const Json& v, std::string_view key, int64_t& out) const;
    Status Read(const Json& v, std::string_view key, std::optional<int64_t>& out) const;
    Status Read(const Json& v, std::string_view key, uint64_t& out) const;
    Status Read(const Json& v, std::string_view key, std::optional<uint64_t>& out) const;
    Status Read(const Json& v, std::string_view key, bool& out) const;

    // The member `key` of an object; a missing member (or a value that is no object) leaves the
    // field alone.
    template <class T>
    Status Member(const Json& obj, std::string_view key, T& out) const {
        const Json* v = json::Member(obj, key);
        return v ? Read(*v, key, out) : Status();
    }

private:
    Mismatch mismatch_;
};

// How the core's record readers name a value of the wrong kind: "null", "boolean `true`",
// "integer `5`", "floating point `1.0`", "string \"x\"", "sequence", "map".
std::string DescribeUnexpected(const Json& v);
// "invalid type: <DescribeUnexpected(v)>, expected <expected>".
std::string InvalidTypeText(const Json& v, std::string_view expected);

}  // namespace json
}  // namespace kyv

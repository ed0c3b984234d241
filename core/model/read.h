#pragma once
// Typed reading of the providers' answer records from a JSON value. Descriptions follow one style:
// "invalid type: null, expected a string", "missing field `id`", "invalid value: integer `-1`,
// expected u32"; syntax and duplicate-member faults come from the strict reader with a position.
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "core/model/model.h"

namespace kyv::core::model::detail {

// A reading fault: its description and where it lies, as the path from the value being read down
// to the offending value.
struct Fault {
    std::string description;
    std::vector<std::variant<std::string, std::size_t>> path;
    bool before = false;  // the position is where the value starts, not where it ends

    Fault at(std::string_view key) && {
        path.insert(path.begin(), std::string(key));
        return std::move(*this);
    }
    Fault at(std::size_t index) && {
        path.insert(path.begin(), index);
        return std::move(*this);
    }
};

template <class T>
using Rd = kyv::Expected<T, Fault>;

std::unexpected<Fault> invalid_type(const Json& v, std::string_view expected);
std::unexpected<Fault> missing_field(std::string_view name);

// The members of an object that must be the record `name`; otherwise "expected struct <name>".
Rd<const Json::object_t*> record(const Json& v, std::string_view name);
Rd<const Json::array_t*> sequence(const Json& v);
Rd<std::string> string(const Json& v);
Rd<uint32_t> u32(const Json& v);

// One text member of a record: read into `text` (null refused) or into `optional` (null counts as
// absent); `present`, when given, is set once the member was seen.
struct TextMember {
    std::string_view name;
    std::string* text = nullptr;
    std::optional<std::string>* optional = nullptr;
    bool* present = nullptr;
};
// Reads the text members of the record `record`; members not listed are skipped.
Rd<void> read_text_members(const Json& v, std::string_view record, std::initializer_list<TextMember> members);

// Reads a JSON text strictly: duplicate members refused, depth at most 128.
std::expected<Json, json::ReadError> read_strict(std::string_view text);
// Reads a JSON text like a generic value: duplicate members keep the last value.
std::expected<Json, json::ReadError> read_value(std::string_view text);

inline ModelError invalid_response(std::string text) {
    return ModelError{ModelErrorKind::InvalidResponse, std::move(text)};
}
// A record fault of the reader, positioned in the text that the record was read from.
ModelError record_error(std::string_view text, const Fault& fault);

// Reads a whole answer body strictly as the object record `record`; failures are InvalidResponse.
ModelResult<Json> read_answer(std::string_view body, std::string_view record);

// Compact text, members in ascending byte order, floats in their shortest round-tripping form.
std::string write_sorted(const Json& v);

}  // namespace kyv::core::model::detail

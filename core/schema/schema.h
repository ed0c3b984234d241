#pragma once
// JSON Schema validation for declared tool parameters.
//
// Drafts 4, 6, 7, 2019-09 and 2020-12. Patterns run on RE2, so a check is linear in the instance;
// schema nesting, evaluation depth and total work are bounded, so hostile schemas and instances
// fail cleanly instead of exhausting the stack or the CPU.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/json.h"

namespace kyv::core::schema {

enum class Draft { k4, k6, k7, k2019_09, k2020_12 };

// "draft4", "draft6", "draft7", "draft2019-09", "draft2020-12".
const char* DraftName(Draft d);
// The draft a "$schema" URI names (trailing "#" and http/https both accepted).
std::optional<Draft> DraftFromUri(std::string_view uri);

class Validator {
public:
    virtual ~Validator() = default;
    // Whether the instance satisfies the schema.
    virtual bool IsValid(const Json& instance) const = 0;
    // The same check, failing with a description of the first violation.
    virtual Status Validate(const Json& instance) const = 0;
};

// Fetches a schema document that lives outside the compiled one (absolute URI without fragment).
using Retriever = std::function<Result<Json>(const std::string& uri)>;

inline constexpr const char* kExternalRefsDisabled = "external schema references are disabled";

struct Options {
    // The draft when "$schema" is absent; "$schema" always wins when present.
    Draft default_draft = Draft::k2020_12;
    // Forces a draft regardless of "$schema".
    std::optional<Draft> draft;
    bool assert_format = true;
    // Empty: every outside reference fails with kExternalRefsDisabled.
    Retriever retriever;
    // Nesting of schema objects and arrays accepted at compile time.
    std::size_t max_schema_depth = 128;
    // Nesting of arrays and objects accepted in an instance.
    std::size_t max_instance_depth = 256;
    // Nesting of schema applications during one check (instance depth times in-place applicators).
    std::size_t max_eval_depth = 512;
    // Schema nodes applied during one check, so reference fan-out cannot blow up exponentially.
    std::size_t max_eval_steps = 1u << 22;
};

// Compiles a schema: the draft its "$schema" names, 2020-12 when it has none; "format" asserted;
// references that would need fetching from outside the schema are refused with
// "external schema references are disabled".
Result<std::shared_ptr<const Validator>> Compile(const Json& schema);
Result<std::shared_ptr<const Validator>> Compile(const Json& schema, const Options& options);

}  // namespace kyv::core::schema

#pragma once
// JSON Schema validation for declared tool parameters.
#include <memory>

#include "common/error.h"
#include "common/json.h"

namespace kyv::schema {

class Validator {
public:
    virtual ~Validator() = default;
    // Whether the instance satisfies the schema.
    virtual bool IsValid(const Json& instance) const = 0;
    // The same check, failing with a description of the first violation.
    virtual Status Validate(const Json& instance) const = 0;
};

// Compiles a schema: the draft its "$schema" names, 2020-12 when it has none; "format" asserted;
// references that would need fetching from outside the schema are refused with
// "external schema references are disabled".
Result<std::shared_ptr<const Validator>> Compile(const Json& schema);

}  // namespace kyv::schema

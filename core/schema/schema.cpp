// Placeholder until the full validator lands: accepts object and boolean schemas.
#include "core/schema/schema.h"

namespace kyv::schema {
namespace {

class AcceptAll final : public Validator {
public:
    explicit AcceptAll(bool accept) : accept_(accept) {}
    bool IsValid(const Json&) const override { return accept_; }
    Status Validate(const Json&) const override {
        if (accept_) return ok();
        return fail("false schema");
    }

private:
    bool accept_;
};

}  // namespace

Result<std::shared_ptr<const Validator>> Compile(const Json& schema) {
    if (schema.is_boolean()) return std::make_shared<AcceptAll>(schema.get<bool>());
    if (!schema.is_object()) return fail("schema must be an object or a boolean");
    return std::make_shared<AcceptAll>(true);
}

}  // namespace kyv::schema

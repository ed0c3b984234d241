#include <gtest/gtest.h>

#include "core/schema/schema.h"

namespace kyv::schema {
namespace {

TEST(Schema, Placeholder) {}

}  // namespace
}  // namespace kyv::schema

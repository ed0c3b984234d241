#pragma once
// Fixture of the controller tests: a fresh database in a temporary folder, a fake clock, and the
// home and XDG folders pointed away from the real ones.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/clock.h"
#include "todo/controller/controller.h"
#include "todo/db/init.h"

namespace kyv::todo::controller::testing {

// Points HOME and XDG_* at a private folder before anything reads them.
const std::string& TestHome();

class ControllerTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Runs a statement directly, for arranging rows the API cannot make.
    void Sql(std::string_view sql, const db::Values& args = {});
    std::string One(std::string_view sql, const db::Values& args = {});
    model::TodoResponse Add(std::string_view draft);
    static std::string Id(const model::TodoResponse& r) { return std::to_string(r.ID); }

    // A task row written directly: uuid "u-" + content, created one second after the previous
    // seeded row unless `created` is given ("NULL" stores NULL).
    struct SeedRow {
        std::string content;
        std::string parent;  // the parent's content ("" for none); linked by uuid and id
        std::string project;
        bool done = false, archived = false;
        std::optional<int64_t> priority;
        std::string created;
    };
    int64_t Seed(const SeedRow& row);
    // The current revision token of a row.
    std::string Token(int64_t id);
    // A project row; archived when asked.
    std::string SeedProject(std::string_view uuid, bool archived = false);

    std::filesystem::path dir_;
    std::shared_ptr<db::DB> db_;
    std::unique_ptr<FakeClock> clock_;
    std::unique_ptr<Controller> c_;
};

}  // namespace kyv::todo::controller::testing

#pragma once
// The fixture of the extension's subsystem tests: a private home with the task database and the
// extension's store made as the start-up makes them, and a call through a bound service as the
// page makes it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/crypto.h"
#include "common/json.h"
#include "platform/desktop/application.h"
#include "platform/desktop/binding.h"
#include "todo/db/init.h"
#include "todo/pro/service/service.h"
#include "todo/pro/store/store.h"

namespace kyv::todo::pro::testing {

namespace fs = std::filesystem;

class ServiceTest : public ::testing::Test {
protected:
    // One root for the suite: the process's daily logger keeps the folder it first saw.
    static fs::path& Root() {
        static fs::path root = fs::temp_directory_path() / ("kyv-svc-" + RandomHex(8));
        return root;
    }
    static void TearDownTestSuite() { fs::remove_all(Root()); }
    void SetUp() override {
        home_ = Root() / RandomHex(8);
        fs::create_directories(home_);
        setenv("XDG_CONFIG_HOME", home_.c_str(), 1);
        setenv("HOME", home_.c_str(), 1);
        auto db = db::InitializeDBAt(home_.string());
        ASSERT_TRUE(db) << db.error().message;
        db_ = *db;
        store_ = std::make_shared<store::Store>(db_);
        ASSERT_TRUE(store_->AutoMigrate());
    }
    void TearDown() override {
        store_.reset();
        db_.reset();
    }
    // A call by the method's numeric id, as the page's generated module makes it.
    Result<Json> Call(platform::desktop::Application& app, std::string_view method, const Json& args) {
        const auto* m =
            app.FindByID(platform::desktop::MethodID(std::string(service::kQualifiedType) + "." + std::string(method)));
        if (!m) return fail("no such method");
        return m->fn(platform::desktop::Args(args));
    }
    fs::path home_;
    std::shared_ptr<db::DB> db_;
    std::shared_ptr<store::Store> store_;
};

// One bound service of the extension made of these method lists, as the composition root binds it.
inline platform::desktop::BoundService Bound(std::vector<std::vector<platform::desktop::BoundMethod>> lists) {
    platform::desktop::BoundService s;
    s.qualified_type = std::string(service::kQualifiedType);
    for (auto& list : lists)
        for (auto& m : list) s.methods.push_back(std::move(m));
    return s;
}

}  // namespace kyv::todo::pro::testing

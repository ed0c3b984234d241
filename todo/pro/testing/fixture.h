#pragma once
// The fixture of the service's tests: a private home with the task database and the extension's
// store made as the start-up makes them, and a call through the bound service as the page makes it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "common/crypto.h"
#include "platform/desktop/application.h"
#include "todo/controller/controller.h"
#include "todo/db/init.h"
#include "todo/pro/service/service.h"
#include "todo/pro/store/store.h"

namespace kyv::todo::pro::service {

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
        controller::SetSharedController(nullptr);
        store_.reset();
        db_.reset();
    }
    Result<Json> Call(platform::desktop::Application& app, std::string_view method, const Json& args) {
        const auto* m = app.FindByID(platform::desktop::MethodID(std::string(kQualifiedType) + "." + std::string(method)));
        if (!m) return fail("no such method");
        return m->fn(platform::desktop::Args(args));
    }
    fs::path home_;
    std::shared_ptr<db::DB> db_;
    std::shared_ptr<store::Store> store_;
};

}  // namespace kyv::todo::pro::service

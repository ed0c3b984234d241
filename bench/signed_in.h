#pragma once
// The extension as the program starts it over a throw-away data folder, signed in, with the own
// key of the assistant in a credential store in memory and the core of this build; shared by the
// assistant's benchmarks.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/stats.h"
#include "common/clock.h"
#include "platform/desktop/application.h"
#include "platform/keyring/keyring.h"
#include "todo/controller/controller.h"
#include "todo/db/init.h"
#include "todo/pro/account/testing/memory.h"
#include "todo/pro/corehost/egress.h"
#include "todo/pro/pro.h"

namespace kyv::bench {

[[noreturn]] inline void Die(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

inline std::shared_ptr<todo::db::DB> OpenTaskDB(const std::filesystem::path& home) {
    auto db = todo::db::InitializeDBAt(home.string(), "stable");
    if (!db) Die("open: " + db.error().message);
    return *db;
}

struct SignedInPro {
    explicit SignedInPro(const char* name, const char* core_bin)
        : home(TempHome(name)), db((::setenv("KYV_CORE_TODO_BIN", core_bin, 1), OpenTaskDB(home))), tasks(db),
          keys(todo::pro::keyring::OpsFor(std::make_shared<platform::keyring::MemoryBackend>())),
          ext({app, tasks, db, SystemClock::instance()}, Options()) {
        Time now = SystemClock::instance().Now();
        todo::pro::account::session s{"at", now.Add(std::chrono::hours(1)), "rt", "dev-1", "ann@example.com"};
        secrets.Set(ext.accounts().sessionEntry(), json::Write(s.ToJson()));
        if (!ext.Startup() || !ext.accounts().GetState().LoggedIn) Die("the extension did not start signed in");
    }
    ~SignedInPro() { std::filesystem::remove_all(home); }

    // Saves a custom own-key connection to the provider at `origin` and answers the transport a
    // bare host starts the same core with.
    todo::pro::corehost::TransportConfig UseOwnKey(const std::string& origin) {
        if (auto st = ext.connection().SaveConfig({"custom", "openai_chat", "", origin + "/v1", "m"}, kOwnKey); !st)
            Die("save: " + st.error().message);
        todo::pro::corehost::TransportConfig byok;
        byok.Kind = "byok";
        byok.Origin = origin;
        byok.BasePath = "/v1";
        byok.APIKey = kOwnKey;
        byok.HTTP = ext.service().networkHTTPClient(std::chrono::seconds(300));
        return byok;
    }

    static constexpr const char* kOwnKey = "sk-bench";

    std::filesystem::path home;
    std::shared_ptr<todo::db::DB> db;
    platform::desktop::Application app;
    todo::controller::Controller tasks;
    todo::pro::account::testing::MemSecrets secrets;
    todo::pro::keyring::Keyring keys;
    todo::pro::proExt ext;

private:
    todo::pro::Options Options() {
        todo::pro::Options o;
        o.secrets = secrets.Ops();
        o.keys = &keys;
        return o;
    }
};

}  // namespace kyv::bench

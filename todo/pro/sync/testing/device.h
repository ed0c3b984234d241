#pragma once
// One device of an account for the sync package's tests, as the sync session assembles it: a
// database made by the real init with the task manager's Controller over it, the engine's store,
// task source and image folder, and the service client on the real transport (redirects refused)
// talking to the fake sync service. Unlocked (the account's data key), switched on, the key
// generation of the fake's account known, and its own device id and token.
//
// The process's configuration folder is a private one (set before main), so the Controller's
// attachments folder and the daily log live there.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <unistd.h>

#include "common/crypto.h"
#include "testing/fake_service.h"
#include "testing/fake_sync.h"
#include "todo/controller/controller.h"
#include "todo/pro/sync/engine.h"
#include "todo/pro/sync/testing/database.h"
#include "todo/pro/sync/testing/tokens.h"
#include "todo/utils/logger.h"

namespace kyv::todo::pro::sync::testing {

inline const std::filesystem::path& TestHome() {
    static const std::filesystem::path home = [] {
        auto p = std::filesystem::temp_directory_path() / ("kyv-sync-home-" + std::to_string(::getpid()));
        std::filesystem::create_directories(p / "config");
        ::setenv("HOME", p.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (p / "config").c_str(), 1);
        return p;
    }();
    return home;
}
inline const bool kHomeSet = !TestHome().empty();
// Removed when the test program ends.
struct HomeCleanup {
    ~HomeCleanup() {
        std::error_code ec;
        std::filesystem::remove_all(TestHome(), ec);
    }
};
inline HomeCleanup kHomeCleanup;

// Everything the daily log holds so far.
inline std::string DailyLog() {
    std::string out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(utils::Log().dir(), ec)) {
        std::ifstream f(e.path());
        std::stringstream s;
        s << f.rdbuf();
        out += s.str();
    }
    return out;
}

inline const std::string kScope = std::string(32, 'a') + std::string(32, 'b');
inline const std::string kAccount = "u-1";

struct Device {
    // `attachments` is the image folder; empty: the Controller's own.
    Device(kyv::testing::FakeService& svc, kyv::testing::FakeSync& fake, const DEK& key, Clock& clock,
           std::string token, std::string attachments = "", std::string scope = kScope)
        : clock(clock), c(d.db, &clock), key(key), token(token), scope(std::move(scope)), url(svc.url()) {
        fake.Grant(token, kAccount);
        EXPECT_TRUE(MigrateOwnership(*d.db));
        // As the extension's start-up: tasks the Controller inserts are owned by whoever is signed in.
        EXPECT_TRUE(db::MigrateStatisticsOwners(*d.db));
        db::RegisterStatisticsOwnerHook(*d.db, [] { return std::string("signed-in"); });
        if (attachments.empty()) attachments = *c.core.AttachmentsDir();
        std::filesystem::create_directories(attachments);
        cache = std::make_shared<FileAttachmentCache>(attachments);
        Build(Context::Background());
        EXPECT_TRUE(store->SetEnabled(true));
        EXPECT_TRUE(store->SetState(kStateGeneration, fake.Generation(kAccount)));
        Restart();
    }
    // A new engine over the same database and folder, as a restarted program builds it; its
    // statements and requests run under `session`.
    void Restart(const Context& session = Context::Background()) {
        Build(session);
        auto made = Engine::New(store, api, source, cache, clock);
        EXPECT_TRUE(made) << made.error().message;
        engine = *made;
        engine->SetDEK(key);
        engine->SetDeviceID("device-" + token);
    }
    void Build(const Context& session) {
        store = std::make_shared<Store>(db::BoundDB(d.db, session), scope, clock);
        EXPECT_TRUE(store->AutoMigrate());
        auto transport = std::make_shared<network::Transport>(
            [] { return Result<network::Config>(network::Config{}); }, [](const network::Diagnostic&) {});
        api = std::make_shared<API>(
            url,
            network::Client(transport, std::chrono::seconds(30),
                            network::RefuseRedirects("KYV service redirects are rejected")),
            std::make_shared<Tokens>(token), clock);
        source = std::make_shared<DatabaseTodoSource>(db::BoundDB(d.db, session), scope, clock);
    }

    model::TodoResponse Add(const std::string& draft) {
        auto r = c.tasks.AddTodo(draft);
        EXPECT_TRUE(r) << r.error().message;
        return r.value_or(model::TodoResponse{});
    }
    // A picture saved by the Controller; its file name.
    // A device with an image folder of its own gets a copy there, as its own program would have
    // saved it.
    std::string Image(std::string_view bytes) {
        auto name = c.images.SaveTodoImage(Base64Encode(bytes));
        EXPECT_TRUE(name) << name.error().message;
        if (!name) return "";
        auto saved = std::filesystem::path(*c.core.AttachmentsDir()) / *name;
        std::error_code ec;
        if (!std::filesystem::equivalent(saved.parent_path(), cache->dir(), ec))
            std::filesystem::copy_file(saved, ImagePath(*name), std::filesystem::copy_options::overwrite_existing);
        return *name;
    }
    std::filesystem::path ImagePath(const std::string& name) const { return std::filesystem::path(cache->dir()) / name; }
    std::string Column(std::string_view sql, const db::Values& args = {}) { return d.One(sql, args); }

    Clock& clock;
    Database d;
    controller::Controller c;
    std::shared_ptr<FileAttachmentCache> cache;
    std::shared_ptr<Store> store;
    std::shared_ptr<API> api;
    std::shared_ptr<DatabaseTodoSource> source;
    std::shared_ptr<Engine> engine;
    DEK key;
    std::string token, scope, url;
};

// A picture of each type the task manager keeps, and its bytes padded to `size`.
inline std::string Png(std::size_t size = 64) {
    std::string b("\x89PNG\r\n\x1a\n", 8);
    b.resize(std::max(size, b.size()), 'p');
    return b;
}

}  // namespace kyv::todo::pro::sync::testing

#include "todo/pro/pro.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "todo/controller/controller.h"
#include "todo/pro/corehost/bindings.h"
#include "todo/pro/corehost/compiled.h"
#include "todo/pro/account/client.h"
#include "todo/pro/store/store.h"
#include "todo/pro/update_access.h"
#include "todo/release/release.h"

namespace kyv::todo::pro {

std::vector<platform::desktop::BoundService> proExt::Services() {
    // One service for the process: a later call binds the same one again.
    if (!svc_) svc_ = std::make_unique<service::ProService>(std::make_shared<service::controllerTodoStore>());
    if (!catalog_) {
        corehost::Launcher launcher(corehost::Pairing(std::string(corehost::CompiledManifest())));
        catalog_ = std::make_unique<corehost::ModelCatalogCache>(
            [launcher](const Context& ctx) { return corehost::ReadModelCatalog(ctx, launcher); });
    }
    if (!updater_) updater_ = std::make_unique<update::Service>(updateConfig());
    auto pro = svc_->Service();
    for (auto& m : corehost::CatalogMethods(*catalog_)) pro.methods.push_back(std::move(m));
    return {std::move(pro), updater_->Bound()};
}

update::Config proExt::updateConfig() {
    const auto& build = release::Build();
    update::Config c;
    c.Version = build.version;
    c.Environment = build.environment;
    const char* override_url = std::getenv("KYV_ACCOUNT_BASE_URL");
    if (auto base = account::EnvironmentBaseURL(build.environment, override_url ? override_url : ""))
        c.APIBase = *base;
    else
        c.ConfigError = base.error();
    // A transport of its own with the user's proxy setting and no failure reporter, plus the
    // access the update site asks of requests to its own origin.
    service::ProService* svc = svc_.get();
    auto transport = std::make_shared<network::Transport>([svc] { return svc->GetNetworkConfig(); });
    auto access = UpdateAccess::ForBuild(build.environment, build.channel, c.APIBase);
    c.Transport = [transport, access](const network::Request& r) { return access.RoundTrip(*transport, r); };
    c.Quit = [this] {
        if (auto* app = runtime_.load()) app->Quit();
    };
    return c;
}

Status proExt::Startup(platform::desktop::Application& app) {
    if (auto c = controller::SharedController()) {
        c->core.SetReminderScope(controller::MatchNoTask());
        c->core.SetMaterialScope(controller::MatchNoTask());
    }
    runtime_ = &app;
    // The updater's transfers end with the application, as the service's tasks do below: none may
    // still run, or ask the application to quit, once it is gone.
    app.OnShutdown([this] {
        if (updater_) updater_->StopTasks();
        runtime_ = nullptr;
    });
    if (!svc_) return fail("pro service is not constructed");
    auto db = controller::SharedDB();
    if (!db) return fail("database is not initialized");

    auto st = std::make_shared<store::Store>(db);
    if (auto s = st->AutoMigrate(); !s) return s;
    if (auto s = service::MigrateTaskOperationIdentities(db.get()); !s) return s;
    if (auto s = st->RecoverChatDeliveries(); !s) return s;

    service::ProService* svc = svc_.get();
    svc->Attach(&app, st);
    // Background tasks end with the application: their events stop first, then the tasks, so
    // none is left running while the process exits.
    app.OnShutdown([svc] {
        svc->Detach();
        svc->StopTasks();
    });

    if (auto s = svc->AttachStatistics(); !s) return s;
    svc->StartAccountSync();
    // A second launch with the sign-in return link; this platform has no URL-open event of its own.
    app.Subscribe([svc](const platform::desktop::Event& e) {
        if (e.name == "todo:login-return") svc->ResumeBrowserLogin();
    });
    if (auto s = svc->AttachSync(); !s) {
        std::string line = fmt::format("WARN sync engine setup failed error={}\n", json::Write(Json(s.error().message)));
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
    return ok();
}

std::vector<app::Extension*> Extensions() {
    static proExt ext;
    return {&ext};
}

}  // namespace kyv::todo::pro

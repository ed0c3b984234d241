#include "todo/pro/pro.h"

#include <cstdio>

#include <fmt/format.h>

#include "todo/controller/controller.h"
#include "todo/pro/store/store.h"

namespace kyv::todo::pro {

std::vector<platform::desktop::BoundService> proExt::Services() {
    // One service for the process: a later call binds the same one again.
    if (!svc_) svc_ = std::make_unique<service::ProService>(std::make_shared<service::controllerTodoStore>());
    return {svc_->Service()};
}

Status proExt::Startup(platform::desktop::Application& app) {
    if (auto c = controller::SharedController()) {
        c->core.SetReminderScope(controller::MatchNoTask());
        c->core.SetMaterialScope(controller::MatchNoTask());
    }
    runtime_ = &app;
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

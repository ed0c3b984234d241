#include "todo/pro/pro.h"

#include "todo/controller/controller.h"
#include "todo/db/init.h"

namespace kyv::todo::pro {

std::vector<platform::desktop::BoundService> proExt::Services() {
    // One service for the process: a later call binds the same one again.
    if (!svc_) svc_ = std::make_unique<service::ProService>(std::make_shared<service::controllerTodoStore>());
    return {svc_->Service()};
}

Status proExt::Startup(platform::desktop::Application& app) {
    runtime_ = &app;
    if (!svc_) return fail("pro service is not constructed");
    auto db = controller::SharedDB();
    if (!db) return fail("database is not initialized");
    auto st = std::make_shared<store::Store>(db);
    if (auto m = st->AutoMigrate(); !m) return m;
    if (auto r = st->RecoverChatDeliveries(); !r) return r;
    svc_->Attach(&app, st);
    // The ownership step: the focus timer (its set-up turns segments a crash left "running" into
    // "interrupted"), then the owner table its task choices read.
    if (auto f = svc_->initFocus(db); !f) return f;
    return db::MigrateStatisticsOwners(*db);
}

std::vector<app::Extension*> Extensions() {
    static proExt ext;
    return {&ext};
}

}  // namespace kyv::todo::pro

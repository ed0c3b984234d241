#include "todo/pro/pro.h"

namespace kyv::todo::pro {

std::vector<platform::desktop::BoundService> proExt::Services() {
    // One service for the process: a later call binds the same one again.
    if (!svc_) svc_ = std::make_unique<service::ProService>(std::make_shared<service::controllerTodoStore>());
    return {svc_->Service()};
}

Status proExt::Startup(platform::desktop::Application& app) {
    runtime_ = &app;
    if (!svc_) return fail("pro service is not constructed");
    return ok();
}

std::vector<app::Extension*> Extensions() {
    static proExt ext;
    return {&ext};
}

}  // namespace kyv::todo::pro

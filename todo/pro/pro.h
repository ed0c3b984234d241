#pragma once
// The extension: everything beyond the local task manager plugs into the application through it.
#include <memory>
#include <vector>

#include "todo/app/app.h"
#include "todo/pro/service/service.h"

namespace kyv::todo::pro {

class proExt final : public app::Extension {
public:
    // Makes the ProService (over the Controller's task store) and returns it for binding.
    std::vector<platform::desktop::BoundService> Services() override;
    // Keeps the application. The start-up steps that attach the store come with the account,
    // update and start-up work; until then every ProService call but Ping answers
    // "pro service is not initialized".
    Status Startup(platform::desktop::Application& app) override;

    service::ProService* svc() { return svc_.get(); }

private:
    std::unique_ptr<service::ProService> svc_;
    platform::desktop::Application* runtime_ = nullptr;
};

// The one extension of the process, made on first call.
std::vector<app::Extension*> Extensions();

}  // namespace kyv::todo::pro

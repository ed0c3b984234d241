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
    // Keeps the application, makes and migrates the extension's store over the shared database,
    // recovers the chat deliveries a previous run left, attaches the store and the application to
    // the ProService, and sets up its focus timer (the ownership step's part that exists so far).
    // The task identity migration, task ownership with the reminder and material filters, the
    // account refresh, deep links and sync come with their own work.
    Status Startup(platform::desktop::Application& app) override;

    service::ProService* svc() { return svc_.get(); }

private:
    std::unique_ptr<service::ProService> svc_;
    platform::desktop::Application* runtime_ = nullptr;
};

// The one extension of the process, made on first call.
std::vector<app::Extension*> Extensions();

}  // namespace kyv::todo::pro

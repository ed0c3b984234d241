#pragma once
// The extension: everything beyond the local task manager plugs into the application through it.
#include <atomic>
#include <memory>
#include <vector>

#include "todo/app/app.h"
#include "todo/pro/corehost/session.h"
#include "todo/pro/service/service.h"
#include "todo/pro/update/update.h"

namespace kyv::todo::pro {

class proExt final : public app::Extension {
public:
    // Makes the ProService (over the Controller's task store), the model catalogue read from the
    // paired core and the updater, and returns them for binding.
    std::vector<platform::desktop::BoundService> Services() override;
    // The extension's start-up, in order: the Controller's reminder and material filters match no
    // task; the store over the shared database is migrated, the task identities and chat
    // deliveries of the last run are brought in line, the service is attached; task ownership
    // sets up the focus timer (segments a previous run left "running" become "interrupted") and
    // installs the real filters; the account is refreshed in the background; a sign-in return
    // resumes the browser sign-in; sync is set up. The first failure ends it (the application
    // logs it and runs on, with every ProService call but Ping answering "pro service is not
    // initialized" when the store never got attached).
    Status Startup(platform::desktop::Application& app) override;

    service::ProService* svc() { return svc_.get(); }

private:
    update::Config updateConfig();

    std::unique_ptr<service::ProService> svc_;
    std::unique_ptr<corehost::ModelCatalogCache> catalog_;
    std::unique_ptr<update::Service> updater_;
    std::atomic<platform::desktop::Application*> runtime_{nullptr};
};

// The one extension of the process, made on first call.
std::vector<app::Extension*> Extensions();

}  // namespace kyv::todo::pro

#include "todo/pro/pro.h"

#include <atomic>
#include <memory>

#include "todo/controller/controller.h"
#include "todo/db/init.h"
#include "todo/pro/service/focus.h"

namespace kyv::todo::pro {
namespace {

class ProExtension final : public app::Extension {
public:
    // Called once the database is open.
    std::vector<desktop::BoundService> Services() override {
        if (!focus_)
            focus_ = std::make_unique<service::FocusTimer>(service::FocusDeps{
                controller::SharedDB(),
                [this]() -> Status {
                    if (!attached_) return fail("pro service is not initialized");
                    return ok();
                },
                // Nobody signs in yet: every session belongs to the local scope.
                [] { return std::string(); }});
        desktop::BoundService s;
        s.qualified_type = std::string(service::kProServiceQualifiedType);
        s.methods = service::FocusMethods(*focus_);
        return {std::move(s)};
    }

    Status Startup(desktop::Application& app) override {
        if (!focus_) return fail("pro service is not constructed");
        auto db = controller::SharedDB();
        if (!db) return fail("database is not initialized");
        attached_ = true;
        // The ownership step: the focus timer (whose set-up repairs rows a crash left running),
        // then the owner table its task choices read.
        if (auto st = focus_->initFocus(&app); !st) return st;
        return db::MigrateStatisticsOwners(*db);
    }

private:
    std::atomic<bool> attached_{false};
    std::unique_ptr<service::FocusTimer> focus_;
};

}  // namespace

std::vector<app::Extension*> Extensions() {
    static ProExtension* ext = new ProExtension();  // lives for the process, like its services
    return {ext};
}

}  // namespace kyv::todo::pro

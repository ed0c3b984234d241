#pragma once
// Per-account task ownership and the statistics page. Every task row has an owner scope in
// todo_statistics_owners (the data scope of the account signed in when it was inserted, or "" for
// nobody), written by an insert hook in the insert's own transaction from the account held in
// memory: a task write never waits on the credential store. The Controller's reminder and material
// filters admit the signed-in account's tasks and unowned ones; the statistics page reads and
// changes the account's.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "common/time.h"
#include "platform/desktop/binding.h"
#include "todo/controller/controller.h"
#include "todo/db/db.h"
#include "todo/model/model.h"
#include "todo/pro/account/manager.h"
#include "todo/pro/focus/focus.h"
#include "todo/pro/service/facilities.h"
#include "todo/pro/service/lifecycle.h"
#include "todo/pro/service/service.h"

namespace kyv::todo::pro::statistics {

using focus::AccountStatisticsTodo;

// The statistics page's action on one task: "complete" or "reschedule".
struct StatisticsTaskChange {
    std::string DueDate, UUID, UpdatedAt, Action;
    std::optional<Time> Due;
    static Result<StatisticsTaskChange> FromJson(const Json& j);
};
// An owned task row with its stored revision text.
struct OwnedStatisticsTask {
    model::Zido task;
    std::string stored_updated_at;
};

class Statistics final : public Lifecycle {
public:
    // The facilities' service, Controller (which must be set) and clock outlive the subsystem; the
    // owner hook and the Controller's filters keep the accounts alive themselves.
    explicit Statistics(const Facilities& f);

    // Start-up hook, once the service is attached: the owner table, its backfill (tasks inserted
    // while no hook was registered belong to the account held now), the Controller's real filters
    // and the insert hook. Repeating it changes nothing.
    Status Attach();
    Status Start() override { return Attach(); }
    // The signed-in account's owner scope ("" signed out or before the user id is known).
    std::string accountScope();
    // The owner filter: the account's tasks and unowned ones.
    controller::QueryFilter reminderQuery();

    Result<std::vector<AccountStatisticsTodo>> GetAccountStatisticsTodos();
    Result<model::TodoResponse> GetStatisticsTodo(std::string_view uuid);

    // The assistant's statistics tool: counts over the account's tasks on this device, archived
    // ones included, as {"metric","data":[{"label","value"}],"scope"}. Runs under ctx.
    Result<std::string> assistantStatistics(const Context& ctx, std::string_view arguments);
    Status UpdateStatisticsTodo(const StatisticsTaskChange& change);

private:
    Result<OwnedStatisticsTask> statisticsTask(std::string_view scope, std::string_view uuid);

    service::ProService& svc_;
    std::shared_ptr<store::Store> store_;
    controller::Controller& tasks_;
    std::shared_ptr<account::Manager> accounts_;
    Clock& clock_;
};

// The assistant's data-sharing consent: none is kept on this platform.
struct AIPrivacy {
    Json ToJson() const;
};
AIPrivacy GetAIPrivacy();
Status AcceptAIPrivacy(std::string_view mode, const std::vector<std::string>& reviews);
Status RevokeAIPrivacy(std::string_view mode);

// The statistics page's bound methods and the consent's; `s` must outlive them.
std::vector<platform::desktop::BoundMethod> StatisticsMethods(Statistics& s);

}  // namespace kyv::todo::pro::statistics

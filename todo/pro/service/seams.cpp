// Where the subsystems still to come plug in: the assistant core's close step before the account
// changes and its task identity migration at start-up, sync's set-up and reconciliation with the
// account, and the focus timer's set-up. Each does nothing until its subsystem lands.
#include "todo/pro/service/service.h"

namespace kyv::todo::pro::service {

void ProService::closeCoreRuntime() {}

Status ProService::reconcileSync() { return ok(); }

Status ProService::AttachSync() { return ok(); }

Status MigrateTaskOperationIdentities(db::DB*) { return ok(); }

}  // namespace kyv::todo::pro::service

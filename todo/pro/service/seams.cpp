// Where the subsystems still to come plug into the account side: the assistant core's close step
// before the account changes, and sync's reconciliation with the account. Both do nothing until
// those subsystems land.
#include "todo/pro/service/service.h"

namespace kyv::todo::pro::service {

void ProService::closeCoreRuntime() {}

Status ProService::reconcileSync() { return ok(); }

}  // namespace kyv::todo::pro::service

#pragma once
// The one-time move of tasks the assistant made under the older identity form ("kyv-ai-" and a
// 64-digit operation digest) to the operation uuid of the same digest, with every reference to
// them: subtasks' parents, task ownership, sync items and attachments, queued sync records and the
// parents kept in move receipts. One transaction; the settings row
// "migration.task-operation-identity.v2" makes later runs a no-op.
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "todo/db/db.h"

namespace kyv::todo::pro::store {

// The task uuid of an operation digest (64 lower-case hex digits).
std::string taskUUIDFromDispatchDigest(std::string_view digest);
// The task uuid of an operation key: the same key gives the same uuid on every device.
std::string operationUUID(std::string_view key);

inline constexpr std::string_view kIdentityMigrationKey = "migration.task-operation-identity.v2";

Status MigrateTaskOperationIdentities(const std::shared_ptr<db::DB>& db);
// The same in the caller's transaction.
Status MigrateTaskOperationIdentities(db::Tx& tx);

}  // namespace kyv::todo::pro::store

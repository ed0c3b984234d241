#pragma once
// The engine's private steps, for tests: each is called as the engine calls it, from a test's Step
// (inside an operation) or while no operation runs. Defined in the test-only pro_sync_testing,
// which the product cannot link.
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "todo/pro/sync/engine.h"

namespace kyv::todo::pro::sync {

// The test answers for the operation lock, so the lock checks are off for these calls.
class EngineTestPeer {
public:
    static bool AttemptAllowed(Engine& e) KYV_NO_THREAD_SAFETY_ANALYSIS;
    static void MarkSynced(Engine& e) KYV_NO_THREAD_SAFETY_ANALYSIS;
    static Result<std::vector<AttachmentRef>> RestoreAttachments(Engine& e, const Context& ctx,
                                                                 const std::vector<AttachmentRef>& refs)
        KYV_NO_THREAD_SAFETY_ANALYSIS;
    static DEK DataKey(const Engine& e);
};

}  // namespace kyv::todo::pro::sync

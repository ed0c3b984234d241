/*
 * Forwards each call to the engine's own private member and adds no lock, state or check, so the
 * caller must provide what the engine's code would have in place.
 */
#include "todo/pro/sync/testing/engine_peer.h"

namespace kyv::todo::pro::sync {

bool EngineTestPeer::AttemptAllowed(Engine& e) { return e.attemptAllowed(); }

void EngineTestPeer::MarkSynced(Engine& e) { e.markSynced(); }

Result<std::vector<AttachmentRef>> EngineTestPeer::RestoreAttachments(Engine& e, const Context& ctx,
                                                                  const std::vector<AttachmentRef>& refs) {
    return e.restoreAttachments(ctx, refs);
}

DEK EngineTestPeer::DataKey(const Engine& e) { return e.dataKey(); }

}  // namespace kyv::todo::pro::sync

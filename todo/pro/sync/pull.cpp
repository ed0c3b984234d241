// Pull: other devices' changes page by page, applied where the local record is unchanged; and the
// project protocol negotiated once per key generation.
#include <unordered_map>

#include <fmt/format.h>

#include "todo/pro/sync/engine.h"

namespace kyv::todo::pro::sync {

namespace {

// The service's revision, already here: pulled, or pushed and acknowledged. A revision only
// captured and not yet acknowledged is not the service's, even when the numbers meet.
bool Applied(const SyncItem& item, int64_t rev) {
    return item.Rev == rev && item.ServerRev == rev && !item.Snapshot.empty() && !item.Conflict;
}

// Errors that say something about the record itself rather than about the moment: those name it.
bool NamesRecord(const Context& ctx, const Error& e) {
    if (ctx.done() || e.message == kContextCanceled || e.message == kDeadlineExceeded) return false;
    if (e.is(kRetryCode) || network::IsNetwork(e) || AsServerError(e)) return false;
    return true;
}

// A uuid as the status may show it: printable and of bounded length.
std::string Shown(std::string_view uuid) {
    bool plain = uuid.size() <= 64;
    for (unsigned char c : uuid) plain = plain && c > 0x20 && c < 0x7f;
    if (plain) return std::string(uuid);
    return json::Write(Json(std::string(uuid.substr(0, 64))));
}

}  // namespace

Error RecordError(std::string_view uuid, const Error& cause) {
    return wrap(fmt::format("sync record {}", Shown(uuid)), cause);
}

kyv::Status Engine::pull(const Context& ctx) {
    auto enabled = store_->Enabled();
    KYV_TRY(enabled);
    if (!*enabled || !attemptAllowed()) return ok();
    KYV_TRY(ensureProjectProtocol(ctx));
    const DEK key = dataKey();
    if (!key.usable()) return fail(std::string(kSyncLocked));
    // Every page is compared with this one listing; the first of a uuid listed twice counts.
    auto listed = source_->ListSyncable();
    KYV_TRY(listed);
    std::unordered_map<std::string_view, const LocalTodo*> index;
    for (const auto& record : *listed) index.emplace(record.UUID, &record);
    auto find = [&](const std::string& uuid) -> const LocalTodo* {
        auto it = index.find(uuid);
        return it == index.end() ? nullptr : it->second;
    };
    auto cursor = store_->GetStateInt(kStateCursor);
    KYV_TRY(cursor);

    for (int64_t at = *cursor;;) {
        if (auto e = ctx.err()) return fail(*e);
        auto page = api_->Pull(ctx, at, kPullPage);
        KYV_TRY(page);
        if (page->NextCursor < at || (page->HasMore && page->NextCursor <= at)) return fail(std::string(kCursorStuck));
        // Nothing is written once the context has ended.
        for (const auto& change : page->Changes) {
            if (auto e = ctx.err()) return fail(*e);
            KYV_TRY(pullChange(ctx, key, change, find(change.UUID)));
        }
        for (const auto& tombstone : page->Tombstones) {
            if (auto e = ctx.err()) return fail(*e);
            KYV_TRY(pullTombstone(ctx, tombstone, find(tombstone.UUID)));
        }
        if (auto e = ctx.err()) return fail(*e);
        KYV_TRY(store_->SetStateInt(kStateCursor, page->NextCursor));
        at = page->NextCursor;
        if (!page->HasMore) break;
    }
    markSynced();
    return ok();
}

kyv::Status Engine::pullChange(const Context& ctx, const DEK& key, const RemoteChange& change, const LocalTodo* local) {
    // A local-only record stays out of the cloud: its next capture sends a deletion.
    if (local && local->LocalOnly) return store_->Checkpoint(change.UUID, change.Rev, "");
    auto item = store_->Item(change.UUID);
    KYV_TRY(item);
    if (Applied(*item, change.Rev)) return ok();
    KYV_TRY(guardUncapturedEdit(local, *item));

    auto named = [&](const Error& e) { return fail(NamesRecord(ctx, e) ? RecordError(change.UUID, e) : e); };
    auto plain = DecryptRow(key, change.Content);
    if (!plain) return named(wrap("sync row could not be decrypted", plain.error()));
    auto row = RemoteRow::Parse(*plain);
    if (!row) return named(Error("invalid decrypted task"));
    if (row->UUID != change.UUID) return named(Error("encrypted task identity mismatch"));
    row->Rev = change.Rev;
    auto refs = restoreAttachments(ctx, row->Attachments);
    if (!refs) return named(refs.error());
    row->Images.clear();
    for (const auto& ref : *refs) row->Images.push_back(ref.Filename);
    row->Attachments = *refs;
    GuardedTodoSource* guarded = AsGuardedSource(source_.get());
    kyv::Status applied = guarded ? guarded->ApplyRemoteIfUnchanged(*row, false, local) : source_->UpsertFromRemote(*row);
    if (!applied) return named(applied.error());
    return store_->Checkpoint(change.UUID, change.Rev, taskSnapshot(*refs, localFromRemote(*row)));
}

kyv::Status Engine::pullTombstone(const Context& ctx, const RemoteTombstone& tombstone, const LocalTodo* local) {
    if (local && local->LocalOnly) return store_->Checkpoint(tombstone.UUID, tombstone.Rev, taskSnapshot({}, *local));
    auto item = store_->Item(tombstone.UUID);
    KYV_TRY(item);
    if (Applied(*item, tombstone.Rev)) return ok();
    KYV_TRY(guardUncapturedEdit(local, *item));
    RemoteRow row;
    row.UUID = tombstone.UUID;
    GuardedTodoSource* guarded = AsGuardedSource(source_.get());
    kyv::Status applied = guarded ? guarded->ApplyRemoteIfUnchanged(row, true, local) : source_->SoftDeleteLocal(row.UUID);
    if (!applied) return fail(NamesRecord(ctx, applied.error()) ? RecordError(row.UUID, applied.error()) : applied.error());
    return checkpointDeletion(tombstone.UUID, tombstone.Rev, local);
}

kyv::Status Engine::guardUncapturedEdit(const LocalTodo* local, const SyncItem& item) {
    if (!local || item.Rev == 0) return ok();
    auto pending = store_->PendingFor(local->UUID);
    KYV_TRY(pending);
    if (*pending > 0) return fail(std::string(kPendingEdits));
    std::vector<AttachmentRef> refs;
    if (!local->Deleted && !local->LocalOnly) refs = storedRefs(*local);
    if (taskSnapshot(refs, *local) != item.Snapshot) return fail(std::string(kChangedDuringUpload));
    return ok();
}

kyv::Status Engine::checkpointDeletion(std::string_view uuid, int64_t rev, const LocalTodo* local) {
    LocalTodo record = local ? *local : LocalTodo{};
    record.UUID = std::string(uuid);
    record.Deleted = true;
    return store_->Checkpoint(uuid, rev, taskSnapshot({}, record));
}

kyv::Status Engine::ensureProjectProtocol(const Context& ctx) {
    const ProtocolSource* protocol = AsProtocolSource(source_.get());
    if (!protocol || protocol->SyncProtocol() < 4) return ok();
    auto generation = store_->ReadState(kStateGeneration);
    KYV_TRY(generation);
    if (generation->empty()) {
        auto recovered = recoverProjectGeneration(ctx);
        KYV_TRY(recovered);
        *generation = std::move(*recovered);
    }
    const std::string marker = "4:" + *generation;
    auto stored = store_->ReadState(kStateProjectProtocol);
    KYV_TRY(stored);
    if (*stored == marker) return ok();
    auto support = api_->NegotiateProtocol(ctx);
    KYV_TRY(support);
    if (support->Minimum != 4 || support->Supported < 4) return fail(std::string(kNoProjectRecords));
    return store_->SetState(kStateProjectProtocol, marker);
}

Result<std::string> Engine::recoverProjectGeneration(const Context& ctx) {
    if (!HasDEK()) return fail(std::string(kSyncLocked));
    auto cursor = store_->GetStateInt(kStateCursor);
    KYV_TRY(cursor);
    // Pages already applied cannot be tied to a generation after the fact.
    if (*cursor > 0) return fail("SYNC_RECOVERY_FAILED: cannot bind a cursor without its generation");
    auto account = api_->fetchAccountKey(ctx, "GET", "");
    if (!account) return fail_wrap("SYNC_RECOVERY_FAILED", account.error());
    if (auto e = ctx.err()) return fail(*e);
    bool same = false;
    {
        std::lock_guard lk(mu_);
        same = account->Key.SameAs(dek_);
    }
    if (!same) return fail(std::string(kKeyMismatch));
    if (auto st = store_->SetState(kStateGeneration, account->Generation); !st)
        return fail_wrap("SYNC_RECOVERY_FAILED", st.error());
    api_->SetGeneration(account->Generation);
    return std::move(account->Generation);
}

}  // namespace kyv::todo::pro::sync

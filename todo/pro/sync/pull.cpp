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

// The snapshot of an applied deletion: the record as listed (or only its uuid), deleted, with no
// references.
std::string DeletedSnapshot(const std::string& uuid, const LocalTodo* local) {
    LocalTodo gone = local ? *local : LocalTodo{};
    gone.UUID = uuid;
    gone.Deleted = true;
    return taskSnapshot({}, gone);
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
    ObjectFilesKept object_files(objectFiles_);
    // Every page is compared with this one listing; the first of a uuid listed twice counts.
    auto listed = source_->ListSyncable();
    KYV_TRY(listed);
    KYV_TRY(recordUnknownHeld(&*listed));
    std::unordered_map<std::string_view, const LocalTodo*> index;
    for (const auto& record : *listed) index.emplace(record.UUID, &record);
    auto find = [&](const std::string& uuid) -> const LocalTodo* {
        auto it = index.find(uuid);
        return it == index.end() ? nullptr : it->second;
    };
    auto items = store_->Items();
    KYV_TRY(items);
    auto cursor = store_->GetStateInt(kStateCursor);
    KYV_TRY(cursor);

    for (int64_t at = *cursor;;) {
        if (auto e = ctx.err()) return fail(*e);
        auto page = api_->Pull(ctx, at, kPullPage);
        KYV_TRY(page);
        if (page->NextCursor < at || (page->HasMore && page->NextCursor <= at)) return fail(std::string(kCursorStuck));
        // Each entry is read and its images fetched first; then the page is written at once.
        // What could be read before a failure is still written, so it is skipped next time.
        std::vector<Incoming> ready;
        std::optional<Error> failure;
        for (const auto& change : page->Changes) {
            if (auto e = ctx.err()) return fail(*e);
            kyv::Status st = prepareChange(ctx, key, change, find(change.UUID), *items, ready);
            if (!st) {
                failure = st.error();
                break;
            }
        }
        for (std::size_t i = 0; !failure && i < page->Tombstones.size(); ++i) {
            const auto& tombstone = page->Tombstones[i];
            kyv::Status st = prepareTombstone(ctx, tombstone, find(tombstone.UUID), *items, ready);
            if (!st) failure = st.error();
        }
        KYV_TRY(writePage(ctx, ready, failure ? std::nullopt : std::optional<int64_t>(page->NextCursor), failure));
        if (failure) return fail(*failure);
        at = page->NextCursor;
        if (!page->HasMore) break;
    }
    markSynced();
    return ok();
}

kyv::Status Engine::prepareChange(const Context& ctx, const DEK& key, const RemoteChange& change,
                                  const LocalTodo* local, ItemMap& items, std::vector<Incoming>& ready) {
    // A local-only record stays out of the cloud: its next capture sends a deletion.
    if (local && local->LocalOnly) {
        ready.push_back(Incoming{change.UUID, change.Rev, false, std::nullopt, "", local});
        items[change.UUID] = SyncItem{change.UUID, change.Rev, change.Rev, "", false};
        return ok();
    }
    SyncItem item{change.UUID};
    if (auto it = items.find(change.UUID); it != items.end()) item = it->second;
    if (Applied(item, change.Rev)) return ok();
    KYV_TRY(guardUncapturedEdit(local, item));

    auto named = [&](const Error& e) { return fail(NamesRecord(ctx, e) ? RecordError(change.UUID, e) : e); };
    auto plain = DecryptRow(key, change.Content);
    if (!plain) return named(wrap("sync row could not be decrypted", plain.error()));
    auto row = RemoteRow::Parse(*plain);
    if (!row) return named(Error("invalid decrypted task"));
    if (row->UUID != change.UUID) return named(Error("encrypted task identity mismatch"));
    row->Rev = change.Rev;
    // The guard above holds the record to what was captured of it, so its pictures without an
    // attachment row are ones the capture could not upload. A record never captured has no such
    // pictures yet.
    if (auto restored = restoreRowImages(ctx, *row, item.Rev > 0 ? local : nullptr); !restored)
        return named(restored.error());
    std::string snapshot = taskSnapshot(row->Attachments, localFromRemote(*row));
    items[change.UUID] = SyncItem{change.UUID, change.Rev, change.Rev, snapshot, false};
    ready.push_back(Incoming{change.UUID, change.Rev, false, std::move(*row), std::move(snapshot), local});
    return ok();
}

kyv::Status Engine::prepareTombstone(const Context& ctx, const RemoteTombstone& tombstone, const LocalTodo* local,
                                     ItemMap& items, std::vector<Incoming>& ready) {
    if (auto e = ctx.err()) return fail(*e);
    if (local && local->LocalOnly) {
        std::string snapshot = taskSnapshot({}, *local);
        items[tombstone.UUID] = SyncItem{tombstone.UUID, tombstone.Rev, tombstone.Rev, snapshot, false};
        ready.push_back(Incoming{tombstone.UUID, tombstone.Rev, true, std::nullopt, std::move(snapshot), local});
        return ok();
    }
    SyncItem item{tombstone.UUID};
    if (auto it = items.find(tombstone.UUID); it != items.end()) item = it->second;
    if (Applied(item, tombstone.Rev)) return ok();
    KYV_TRY(guardUncapturedEdit(local, item));
    RemoteRow row;
    row.UUID = tombstone.UUID;
    std::string snapshot = DeletedSnapshot(tombstone.UUID, local);
    items[tombstone.UUID] = SyncItem{tombstone.UUID, tombstone.Rev, tombstone.Rev, snapshot, false};
    ready.push_back(Incoming{tombstone.UUID, tombstone.Rev, true, std::move(row), std::move(snapshot), local});
    return ok();
}

kyv::Status Engine::writePage(const Context& ctx, const std::vector<Incoming>& ready, std::optional<int64_t> cursor,
                              std::optional<Error>& failure) {
    if (auto e = ctx.err()) return fail(*e);
    // Whether an entry writes a local row: not one only checkpointed, nor the deletion of a
    // record that is not here or is deleted already.
    auto writes = [](const Incoming& in) { return in.row && !(in.deleted && (!in.local || in.local->Deleted)); };
    // One entry: the row applied (when there is one), then its item.
    auto one = [&](db::Tx* tx, const Incoming& in) -> kyv::Status {
        if (in.row) {
            kyv::Status applied = tx ? source_->ApplyRemoteInTransaction(*tx, *in.row, in.deleted, in.local)
                                     : source_->ApplyRemoteIfUnchanged(*in.row, in.deleted, in.local);
            if (!applied)
                return fail(NamesRecord(ctx, applied.error()) ? RecordError(in.uuid, applied.error()) : applied.error());
        }
        static const std::vector<AttachmentRef> kNone;
        const std::vector<AttachmentRef>& held = in.row ? in.row->Attachments : kNone;
        return tx ? store_->Checkpoint(*tx, in.uuid, in.rev, in.snapshot, held)
                  : store_->Checkpoint(in.uuid, in.rev, in.snapshot, held);
    };
    if (source_->database() == store_->handle().db().get()) {
        // The page in one transaction, each entry in a savepoint: a refused entry ends the page
        // with the ones before it written; a cancel ends it with none.
        bool changed = false;
        KYV_TRY(store_->Write([&](db::Tx& tx) -> kyv::Status {
            changed = false;
            for (const Incoming& in : ready) {
                if (auto e = ctx.err()) return fail(*e);
                kyv::Status st = tx.Savepoint([&](db::Tx& inner) { return one(&inner, in); });
                if (!st) {
                    failure = st.error();
                    return ok();
                }
                changed = changed || writes(in);
            }
            if (auto e = ctx.err()) return fail(*e);
            if (cursor) KYV_TRY(store_->SetState(tx, kStateCursor, *cursor == 0 ? "" : std::to_string(*cursor)));
            return ok();
        }));
        if (changed) noteLocalChange();
        return ok();
    }
    for (const Incoming& in : ready) {
        if (auto e = ctx.err()) return fail(*e);
        kyv::Status st = one(nullptr, in);
        if (!st) {
            failure = st.error();
            return ok();
        }
        if (writes(in)) noteLocalChange();
    }
    if (auto e = ctx.err()) return fail(*e);
    if (cursor) KYV_TRY(store_->SetStateInt(kStateCursor, *cursor));
    return ok();
}

kyv::Status Engine::guardUncapturedEdit(const LocalTodo* local, const SyncItem& item) {
    if (!local || item.Rev == 0) return ok();
    auto pending = store_->PendingFor(local->UUID);
    KYV_TRY(pending);
    if (*pending > 0) return fail(std::string(kPendingEdits));
    std::vector<AttachmentRef> refs;
    if (!local->Deleted && !local->LocalOnly) refs = storedRefs(*local);
    if (taskSnapshot(refs, *local) == item.Snapshot) return ok();
    // A picture whose object the service lost, left out by the capture while it cannot be uploaded
    // again, is no local edit, though its attachment row stays.
    const auto lost = std::erase_if(
        refs, [&](const AttachmentRef& ref) KYV_REQUIRES(opMu_) { return lost_.contains(ref.Filename); });
    if (lost > 0 && taskSnapshot(refs, *local) == item.Snapshot) return ok();
    return fail(std::string(kChangedDuringUpload));
}

kyv::Status Engine::ensureProjectProtocol(const Context& ctx) {
    if (source_->SyncProtocol() < 4) return ok();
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

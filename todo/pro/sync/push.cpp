// Push: the newest queued row of each record sent as a conditional write, the answers settled.
#include <map>
#include <set>
#include <unordered_map>
#include <variant>

#include <fmt/format.h>

#include "todo/pro/sync/engine.h"

namespace kyv::todo::pro::sync {

namespace {

// A row as the snapshot compares records, its pictures named by their objects: each device keeps
// a picture under a file name of its own.
std::string ContentOf(RemoteRow row) {
    auto object = [&](std::string& name) {
        for (const auto& ref : row.Attachments)
            if (ref.Filename == name) name = ref.SHA256;
    };
    for (auto& name : row.Images) object(name);
    for (auto& m : row.Materials)
        if (m.Images)
            for (auto& name : *m.Images) object(name);
    std::vector<AttachmentRef> refs = row.Attachments;
    for (auto& ref : refs) ref.Filename = ref.SHA256;
    return taskSnapshot(refs, localFromRemote(row));
}

// Of the refused rows, those the service holds as they are (a deletion where it holds one), as
// the feed answers them. The feed is read from `cursor` until each was found or it ends.
struct Alike {
    std::vector<RemoteChange> changes;
    std::vector<RemoteTombstone> tombstones;
    std::map<std::string, int64_t> uuids;  // -> the service's revision
};

Result<Alike> HeldAlike(const Context& ctx, API& api, const DEK& key, int64_t cursor,
                        const std::vector<const SyncOutbox*>& refused) {
    std::map<std::string, const SyncOutbox*> wanted;
    for (const SyncOutbox* row : refused) wanted.emplace(row->ItemUUID, row);
    // The latest entry of each, and whether it is the same.
    std::map<std::string, std::pair<std::variant<RemoteChange, RemoteTombstone>, bool>> latest;
    for (int64_t at = cursor;;) {
        if (auto e = ctx.err()) return fail(*e);
        auto page = api.Pull(ctx, at, kPullPage);
        KYV_TRY(page);
        if (page->NextCursor < at || (page->HasMore && page->NextCursor <= at)) return fail(std::string(kCursorStuck));
        for (const auto& change : page->Changes) {
            auto it = wanted.find(change.UUID);
            if (it == wanted.end()) continue;
            // A row that cannot be read here is not the same.
            bool same = false;
            if (auto plain = DecryptRow(key, change.Content); plain && it->second->Op == "upsert") {
                auto theirs = RemoteRow::Parse(*plain);
                auto ours = RemoteRow::Parse(it->second->PlainJSON);
                same = theirs && ours && theirs->UUID == change.UUID && ContentOf(*theirs) == ContentOf(*ours);
            }
            latest.insert_or_assign(change.UUID, std::pair{std::variant<RemoteChange, RemoteTombstone>(change), same});
        }
        for (const auto& tombstone : page->Tombstones)
            if (auto it = wanted.find(tombstone.UUID); it != wanted.end())
                latest.insert_or_assign(tombstone.UUID, std::pair{std::variant<RemoteChange, RemoteTombstone>(tombstone),
                                                                  it->second->Op == "delete"});
        if (!page->HasMore || latest.size() == wanted.size()) break;
        at = page->NextCursor;
    }
    Alike alike;
    for (auto& [uuid, entry] : latest) {
        if (!entry.second) continue;
        if (auto* change = std::get_if<RemoteChange>(&entry.first)) {
            alike.uuids[uuid] = change->Rev;
            alike.changes.push_back(std::move(*change));
        } else {
            alike.uuids[uuid] = std::get<RemoteTombstone>(entry.first).Rev;
            alike.tombstones.push_back(std::get<RemoteTombstone>(entry.first));
        }
    }
    return alike;
}

}  // namespace

kyv::Status Engine::flush(const Context& ctx) {
    auto enabled = store_->Enabled();
    KYV_TRY(enabled);
    if (!*enabled || !attemptAllowed()) return ok();
    KYV_TRY(ensureProjectProtocol(ctx));
    KYV_TRY(recordUnknownHeld(nullptr));
    DEK key;
    std::string device;
    {
        std::lock_guard lk(mu_);
        key = dek_;
        device = deviceID_;
    }
    if (!key.usable()) return fail(std::string(kSyncLocked));

    bool settled = false;
    for (;;) {
        if (auto e = ctx.err()) return fail(*e);
        auto batch = store_->ReadPending(kPushBatch);
        KYV_TRY(batch);
        if (batch->empty()) break;
        // Only the newest row of a record goes out; the older ones are settled with it.
        std::unordered_map<std::string, uint64_t> latest;
        for (const auto& row : *batch) latest[row.ItemUUID] = std::max(latest[row.ItemUUID], row.ID);
        // A row that went out before, with a newer row of its record behind it, may have been
        // applied while its answer was lost. It goes out again first, under its own id and base:
        // the answer it gets then tells whether the newer row builds on it or meets another
        // device's write. Sending only the newer row would make the record's own revision look
        // like a stranger's.
        std::unordered_map<std::string, uint64_t> interrupted;
        for (const auto& row : *batch)
            if (row.Sent && row.ID != latest[row.ItemUUID])
                interrupted[row.ItemUUID] = std::max(interrupted[row.ItemUUID], row.ID);
        const bool settling = !interrupted.empty();
        const auto& chosen = settling ? interrupted : latest;

        std::vector<PushOp> ops;
        std::vector<AttachmentConfirmation> confirmations;
        std::vector<const SyncOutbox*> sent;
        std::set<std::string> records;
        for (const auto& row : *batch) {
            if (auto it = chosen.find(row.ItemUUID); it == chosen.end() || it->second != row.ID) continue;
            std::vector<AttachmentRef> refs;
            if (row.Op == "upsert") {
                auto plain = RemoteRow::Parse(row.PlainJSON);
                KYV_TRY(plain);
                refs = std::move(plain->Attachments);
            }
            if (refs.size() > kMaxConfirmations) return fail(std::string(kTooManyAttachments));
            if (confirmations.size() + refs.size() > kMaxConfirmations) break;
            PushOp op{row.ItemUUID, row.Rev, row.BaseRev, row.OperationID, row.Op, "", 0};
            if (row.Op == "upsert") {
                auto content = EncryptRow(key, row.PlainJSON);
                KYV_TRY(content);
                op.Content = std::move(*content);
                op.ContentSize = static_cast<int64_t>(op.Content.size());
                for (const auto& ref : refs) confirmations.push_back({ref.SHA256, ref.Size, ref.Mime, row.ItemUUID});
            }
            ops.push_back(std::move(op));
            sent.push_back(&row);
            records.insert(row.ItemUUID);
        }

        KYV_TRY(store_->MarkSent(sent));
        auto result = api_->Push(ctx, device, ops, confirmations);
        if (!result) {
            const bool quota = IsServerCode(result.error(), "QUOTA_EXCEEDED");
            if (quota || IsServerCode(result.error(), "ATTACHMENT_MISSING")) {
                // Captured again next time, their images uploaded anew (or left out while paused).
                std::vector<SyncOutbox> back;
                for (const auto& row : *batch)
                    if (records.contains(row.ItemUUID)) back.push_back(row);
                // A refusal for the quota says nothing of an earlier push whose answer was lost:
                // such a row goes out again as it was. One naming an object the service lacks
                // now cannot.
                KYV_TRY(store_->InvalidateAttachments(back, quota));
                if (quota) limitAttachments();
            }
            return fail(result.error());
        }
        // Settled in one transaction; records before an unanswered one stay settled.
        std::vector<std::pair<const SyncOutbox*, bool>> acks;
        bool answered = true;
        for (const SyncOutbox* row : sent) {
            auto it = result->Outcomes.find(fmt::format("{}:{}", row->ItemUUID, row->Rev));
            answered = it != result->Outcomes.end() && (it->second == "applied" || it->second == "stale_rev");
            if (!answered) break;
            acks.emplace_back(row, it->second == "stale_rev");
        }
        // An interrupted row applied: it and the rows before it are done, and the newer rows now
        // build on its revision. Stale: another device wrote first, and the record's newest row
        // becomes the conflict, as it would have on its own.
        std::vector<SyncOutbox> done;
        if (settling) {
            for (auto& [row, stale] : acks) {
                const uint64_t upto = stale ? latest[row->ItemUUID] : row->ID;
                for (const auto& other : *batch) {
                    if (other.ItemUUID != row->ItemUUID || other.ID > upto) continue;
                    done.push_back(other);
                    if (other.ID == upto) row = &other;
                }
            }
        }
        // A refusal of a row the service already holds is no conflict: there is nothing of this
        // device's to keep.
        std::vector<const SyncOutbox*> refused;
        for (const auto& [row, stale] : acks)
            if (stale) refused.push_back(row);
        Alike alike;
        if (!refused.empty()) {
            auto cursor = store_->GetStateInt(kStateCursor);
            KYV_TRY(cursor);
            auto held = HeldAlike(ctx, *api_, key, *cursor, refused);
            KYV_TRY(held);
            alike = std::move(*held);
        }
        if (!acks.empty()) KYV_TRY(store_->AcknowledgeAll(settling ? done : *batch, acks, alike.uuids));
        if (!alike.uuids.empty()) KYV_TRY(applyAlike(ctx, key, alike.changes, alike.tombstones));
        if (!answered) return fail(std::string(kUnacknowledged));
        settled = true;
    }
    if (settled) markSynced();
    return ok();
}

kyv::Status Engine::applyAlike(const Context& ctx, const DEK& key, const std::vector<RemoteChange>& changes,
                               const std::vector<RemoteTombstone>& tombstones) {
    auto listed = source_->ListSyncable();
    KYV_TRY(listed);
    std::unordered_map<std::string_view, const LocalTodo*> index;
    for (const auto& record : *listed) index.emplace(record.UUID, &record);
    auto find = [&](const std::string& uuid) -> const LocalTodo* {
        auto it = index.find(uuid);
        return it == index.end() ? nullptr : it->second;
    };
    auto items = store_->Items();
    KYV_TRY(items);
    // As a pull would; one that cannot be applied now (its record edited since, an image not
    // fetched) is left to the next pull, which finds it unapplied.
    std::vector<Incoming> ready;
    for (const auto& change : changes) (void)prepareChange(ctx, key, change, find(change.UUID), *items, ready);
    for (const auto& tombstone : tombstones) (void)prepareTombstone(ctx, tombstone, find(tombstone.UUID), *items, ready);
    std::optional<Error> failure;
    KYV_TRY(writePage(ctx, ready, std::nullopt, failure));
    return ok();
}

}  // namespace kyv::todo::pro::sync

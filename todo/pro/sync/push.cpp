// Push: the newest queued row of each record sent as a conditional write, the answers settled.
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "todo/pro/sync/engine.h"

namespace kyv::todo::pro::sync {

kyv::Status Engine::flush(const Context& ctx) {
    auto enabled = store_->Enabled();
    KYV_TRY(enabled);
    if (!*enabled || !attemptAllowed()) return ok();
    KYV_TRY(ensureProjectProtocol(ctx));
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
                KYV_TRY(store_->InvalidateAttachments(back));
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
        if (!acks.empty()) KYV_TRY(store_->AcknowledgeAll(settling ? done : *batch, acks));
        if (!answered) return fail(std::string(kUnacknowledged));
        settled = true;
    }
    if (settled) markSynced();
    return ok();
}

}  // namespace kyv::todo::pro::sync

// Capture: local edits found by comparing snapshots, queued with their images uploaded; and the
// restoring of the images a pulled row names.
#include <set>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/sniff.h"
#include "common/uuid.h"
#include "todo/pro/sync/engine.h"
#include "todo/utils/logger.h"

namespace kyv::todo::pro::sync {

namespace {

AttachmentRef RefOf(const SyncAttachment& a) { return AttachmentRef{a.Filename, a.SHA256, a.Size, a.Mime}; }

const std::vector<std::string>& ImagesOf(const LocalTodo& r) {
    static const std::vector<std::string> kNone;
    return r.Images ? *r.Images : kNone;
}

}  // namespace

std::string newOperationID() { return uuid::NewRandom(); }

std::string taskSnapshot(const std::vector<AttachmentRef>& refs, const LocalTodo& record) {
    Json task = record.ToJson();
    // Instants of the record in UTC ("due" keeps its zone); no image list and an empty one alike.
    task["createdAt"] = record.CreatedAt.UTC().RFC3339Nano();
    if (record.ArchivedAt) task["archivedAt"] = record.ArchivedAt->UTC().RFC3339Nano();
    if (record.DoneAt) task["doneAt"] = record.DoneAt->UTC().RFC3339Nano();
    if (!record.Images || record.Images->empty()) task["Images"] = nullptr;
    Json doc = Json::object();
    doc["Task"] = std::move(task);
    if (refs.empty()) {
        doc["Refs"] = nullptr;
    } else {
        Json list = Json::array();
        for (const auto& r : refs) list.push_back(r.ToJson());
        doc["Refs"] = std::move(list);
    }
    return Sha256Hex(json::Write(doc, {.escaping = json::Escaping::Html}));
}

RemoteRow remoteFromLocal(const std::vector<AttachmentRef>& refs, const LocalTodo& record) {
    RemoteRow r;
    r.SubtaskOrderVersion = 1;
    r.MaterialsVersion = 1;
    r.TaskFieldsVersion = 1;
    r.SubtaskOrder = record.SubtaskOrder;
    r.Materials = record.Materials;
    r.CompletionTimeUnknown = record.CompletionTimeUnknown;
    r.Reminder = record.Reminder;
    r.FocusDate = record.FocusDate;
    r.FocusOrder = record.FocusOrder;
    r.DueDate = record.DueDate;
    r.PlannedDate = record.PlannedDate;
    r.ArchivedAt = record.ArchivedAt;
    r.Kind = record.Kind;
    r.Project = record.Project;
    r.ProjectUUID = record.ProjectUUID;
    r.ParentUUID = record.ParentUUID;
    r.Due = record.Due;
    r.Priority = record.Priority;
    r.CreatedAt = record.CreatedAt;
    r.DoneAt = record.DoneAt;
    if (record.Done && record.CompletionTimeUnknown) r.DoneAt = Time();
    r.UUID = record.UUID;
    r.Content = record.Content;
    r.Done = record.Done;
    for (const auto& ref : refs) r.Images.push_back(ref.Filename);
    r.Attachments = refs;
    return r;
}

LocalTodo localFromRemote(const RemoteRow& row) {
    LocalTodo l;
    l.SubtaskOrder = row.SubtaskOrder;
    l.Materials = row.Materials;
    l.CompletionTimeUnknown = row.CompletionTimeUnknown;
    l.Reminder = row.Reminder;
    l.FocusDate = row.FocusDate;
    l.FocusOrder = row.FocusOrder;
    l.DueDate = row.DueDate;
    l.PlannedDate = row.PlannedDate;
    l.ArchivedAt = row.ArchivedAt;
    l.Kind = row.Kind;
    l.Project = row.Project;
    l.ProjectUUID = row.ProjectUUID;
    l.ParentUUID = row.ParentUUID;
    l.Due = row.Due;
    l.Priority = row.Priority;
    l.CreatedAt = row.CreatedAt;
    l.DoneAt = row.DoneAt;
    l.UUID = row.UUID;
    l.Content = row.Content;
    l.Done = row.Done;
    if (!row.Images.empty()) l.Images = row.Images;
    if (row.Done && (!row.DoneAt || row.DoneAt->IsZero() || row.CompletionTimeUnknown)) {
        l.CompletionTimeUnknown = true;
        l.DoneAt.reset();
    }
    return l;
}

void Engine::limitAttachments() {
    std::lock_guard lk(mu_);
    attachmentLimited_ = true;
    quotaRetryAt_ = clock_.Now().Add(kQuotaPause);
}

void Engine::leaveOut(std::string_view name, std::string_view reason, const FileStamp& stamp) {
    bool report = false;
    {
        std::lock_guard lk(mu_);
        attachmentLimited_ = true;
        auto [it, added] = leftOut_.try_emplace(std::string(name), stamp);
        report = added || !(it->second == stamp);
        it->second = stamp;
    }
    if (report) utils::Info("sync leaves an image out: ", json::Write(Json(std::string(name))), ": ", reason);
}

Result<std::vector<AttachmentRef>> Engine::captureAttachments(const Context& ctx, const LocalTodo& record) {
    std::vector<AttachmentRef> refs;
    if (record.Deleted) return refs;
    for (const auto& name : ImagesOf(record)) {
        if (!safeFilename(name)) {
            leaveOut(name, kUnsafeFilename, FileStamp{});
            continue;
        }
        if (auto row = store_->AttachmentByFilename(name)) {
            auto address = api_->DownloadURL(ctx, row->SHA256);
            if (address) {
                refs.push_back(RefOf(*row));
                continue;
            }
            // 404: the service lost the object; it is uploaded again.
            const ServerError* s = AsServerError(address.error());
            if (!s || s->Status != 404) return fail(address.error());
        }
        {
            std::lock_guard lk(mu_);
            if (clock_.Now().Before(quotaRetryAt_)) {
                attachmentLimited_ = true;
                continue;
            }
        }
        if (!attachments_) return fail(std::string(kCacheUnavailable));
        const std::string path = attachments_->Path(name);
        const FileStamp stamp = StampOf(path);
        {
            std::lock_guard lk(mu_);
            if (auto it = leftOut_.find(name); it != leftOut_.end() && it->second == stamp) {
                attachmentLimited_ = true;
                continue;
            }
        }
        auto bytes = ReadRegularFile(path, kMaxImageBytes, kInvalidLocalAttachment);
        if (!bytes) {
            if (!bytes.error().is(kUnsyncableImage)) return fail(bytes.error());
            leaveOut(name, bytes.error().message, stamp);
            continue;
        }
        // Only what the receiving side will take: the type its name says.
        std::string_view type = ImageTypeOfName(name);
        if (type.empty() || SniffContentType(*bytes) != type) {
            leaveOut(name, kOnlyImages, stamp);
            continue;
        }
        auto uploaded = UploadAttachment(ctx, record.UUID, name, *bytes, type);
        KYV_TRY(uploaded);
        if (!*uploaded) {
            limitAttachments();
            continue;
        }
        {
            std::lock_guard lk(mu_);
            leftOut_.erase(name);
        }
        if (auto row = store_->AttachmentByFilename(name)) refs.push_back(RefOf(*row));
    }
    return refs;
}

std::vector<AttachmentRef> Engine::storedRefs(const LocalTodo& record) {
    std::vector<AttachmentRef> refs;
    for (const auto& name : ImagesOf(record))
        if (auto row = store_->AttachmentByFilename(name)) refs.push_back(RefOf(*row));
    return refs;
}

kyv::Status Engine::captureLocal(const Context& ctx) {
    {
        std::lock_guard lk(mu_);
        attachmentLimited_ = false;
    }
    auto enabled = store_->Enabled();
    KYV_TRY(enabled);
    if (!*enabled || !HasDEK()) return ok();
    auto records = source_->ListSyncable();
    KYV_TRY(records);
    // One read of the items and of the attachment rows for the whole pass: an unchanged record
    // costs its hash and no query.
    auto items = store_->Items();
    KYV_TRY(items);
    auto rows = store_->Attachments();
    KYV_TRY(rows);

    std::set<std::string_view> seen;
    std::string duplicate;
    for (const LocalTodo& record : *records) {
        if (auto e = ctx.err()) return fail(*e);
        if (record.UUID.empty()) return fail(std::string(kLocalNoUUID));
        // Two rows of one uuid would be queued in turn forever: the first listed is the record.
        if (!seen.insert(record.UUID).second) {
            if (duplicate.empty()) duplicate = record.UUID;
            continue;
        }
        SyncItem item;
        if (auto it = items->find(record.UUID); it != items->end()) item = it->second;
        if (record.LocalOnly && item.Rev == 0) continue;

        const bool bare = record.Deleted || record.LocalOnly;  // captured without references
        std::optional<std::vector<AttachmentRef>> known = std::vector<AttachmentRef>{};
        if (!bare) {
            for (const auto& name : ImagesOf(record)) {
                if (auto it = rows->find(name); it != rows->end()) {
                    known->push_back(RefOf(it->second));
                    continue;
                }
                // An image already left out, and unchanged since, keeps the record unchanged.
                bool left_out = !safeFilename(name);
                if (!left_out && attachments_) {
                    FileStamp stamp = StampOf(attachments_->Path(name));
                    std::lock_guard lk(mu_);
                    auto it = leftOut_.find(name);
                    left_out = it != leftOut_.end() && it->second == stamp;
                    if (left_out) attachmentLimited_ = true;
                }
                if (!left_out) {
                    known.reset();
                    break;
                }
            }
        }
        if (known && taskSnapshot(*known, record) == item.Snapshot) continue;

        std::vector<AttachmentRef> refs;
        if (!bare) {
            auto captured = captureAttachments(ctx, record);
            KYV_TRY(captured);
            refs = std::move(*captured);
        }
        const RemoteRow row = remoteFromLocal(refs, record);
        KYV_TRY(store_->Capture(record.UUID, bare ? "delete" : "upsert", taskSnapshot(refs, record), row.ToText()));
    }
    if (!duplicate.empty()) return fail(RecordError(duplicate, Error(std::string(kDuplicateLocalUUID))));
    return ok();
}

Result<std::vector<AttachmentRef>> Engine::restoreAttachments(const Context& ctx,
                                                              const std::vector<AttachmentRef>& refs) {
    std::vector<AttachmentRef> out;
    // Two accounts on one computer never share a restored file.
    const std::string tag = Sha256Hex(store_->Scope()).substr(0, 12);
    for (const auto& ref : refs) {
        if (!IsObjectID(ref.SHA256) || ref.Size < 1 || ref.Size > static_cast<int64_t>(kMaxObjectBytes) ||
            !safeFilename(ref.Filename) || ImageTypeOfName(ref.Filename).empty())
            return fail(std::string(kInvalidMetadata));
        std::string_view name = ref.Filename;
        std::string local = fmt::format("sync_{}_{}{}", tag, ref.SHA256, name.substr(name.rfind('.')));
        auto image = FetchAttachment(ctx, local, ref.SHA256);
        KYV_TRY(image);
        KYV_TRY(store_->SaveAttachment(local, ref.SHA256, ref.Size, image->Mime, ""));
        out.push_back(AttachmentRef{std::move(local), ref.SHA256, ref.Size, image->Mime});
    }
    return out;
}

}  // namespace kyv::todo::pro::sync

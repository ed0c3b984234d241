// Capture: local edits found by comparing snapshots, queued with their images uploaded; and the
// restoring of the images a pulled row names.
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/sniff.h"
#include "todo/pro/sync/engine.h"
#include "todo/utils/logger.h"

namespace kyv::todo::pro::sync {

namespace {

// Finds local edits by hashing each record together with its image references and comparing the
// hash with the one kept for its item; what differs is queued as an upsert or a delete.
// captureLocal drives a pass: captureVanished handles items whose record is gone, captureRecords
// the listed ones, and captureAttachments uploads images only for records that seem changed. A
// memo of the last whole pass lets an idle pass revisit just the records it could not settle. In
// the other direction, localFromRemote and restoreAttachments turn a pulled row and its references
// into a local record and cached files.
AttachmentRef RefOf(const SyncAttachment& a) { return AttachmentRef{a.Filename, a.SHA256, a.Size, a.Mime}; }

// The shared empty list is static because a reference is returned; otherwise the reference is into
// the record and lasts no longer than it does.
const std::vector<std::string>& ImagesOf(const LocalTodo& r) {
    static const std::vector<std::string> kNone;
    return r.Images ? *r.Images : kNone;
}

}  // namespace

// The document is written straight into text: a whole pass hashes every record, and this is the
// bulk of it. The bytes are those json::Write gives for the same members with its
// HTML-safe escapes.
std::string taskSnapshot(const std::vector<AttachmentRef>& refs, const LocalTodo& record) {
    const LocalTodo& r = record;
    std::string out;
    out.reserve(384 + r.Content.size());
    // Tells key() whether a comma is due. It serves the whole document, so whoever opens another
    // object must set it to true again.
    bool first = true;
    auto key = [&](std::string_view name) {
        if (!first) out += ',';
        first = false;
        out += '"';
        out += name;
        out += "\":";
    };
    auto quoted = [&](std::string_view v) { json::AppendString(out, v, json::Escaping::Html); };
    auto text = [&](std::string_view name, std::string_view v) {
        key(name);
        quoted(v);
    };
    auto number = [&](std::string_view name, int64_t v) {
        key(name);
        fmt::format_to(std::back_inserter(out), "{}", v);
    };
    auto flag = [&](std::string_view name, bool v) {
        key(name);
        out += v ? "true" : "false";
    };
    // Written without escaping, since an RFC 3339 instant holds no character that JSON or HTML
    // would need escaped.
    auto instant = [&](std::string_view name, const Time& t) {
        key(name);
        out += '"';
        out += t.RFC3339Nano();
        out += '"';
    };
    auto value = [&](std::string_view name, const Json& j) {
        key(name);
        out += json::Write(j, {.escaping = json::Escaping::Html});
    };

    // Member order, spelling and the rule for leaving a member out are all part of the hash:
    // changing any of them makes stored snapshots differ and unchanged records look edited. A
    // member left out when zero or empty costs nothing to the records that do not use it.
    out += "{\"Task\":{";
    if (r.SubtaskOrder != 0) number("subtaskOrder", r.SubtaskOrder);
    if (!r.Materials.empty()) {
        Json list = Json::array();
        for (const auto& m : r.Materials) list.push_back(m.ToJson());
        value("materials", list);
    }
    if (r.CompletionTimeUnknown) flag("completionTimeUnknown", true);
    if (r.Reminder) value("reminder", r.Reminder->ToJson());
    if (!r.FocusDate.empty()) text("focusDate", r.FocusDate);
    if (r.FocusOrder != 0) number("focusOrder", r.FocusOrder);
    if (!r.DueDate.empty()) text("dueDate", r.DueDate);
    if (!r.PlannedDate.empty()) text("plannedDate", r.PlannedDate);
    // Instants in UTC, but the deadline keeps its zone.
    if (r.ArchivedAt) instant("archivedAt", r.ArchivedAt->UTC());
    if (!r.Kind.empty()) text("kind", r.Kind);
    if (r.Project) value("project", r.Project->ToJson());
    if (!r.ProjectUUID.empty()) text("projectUuid", r.ProjectUUID);
    if (!r.ParentUUID.empty()) text("parentUuid", r.ParentUUID);
    // Because the zone is kept, the same deadline written with another offset counts as an edit,
    // while createdAt moved to another offset hashes the same.
    if (r.Due) instant("due", *r.Due);
    if (r.Priority != 0) number("priority", r.Priority);
    if (r.LocalOnly) flag("localOnly", true);
    // createdAt, uuid, Content, Done, Images and Deleted are written even when empty, so a record
    // known only by its uuid still has one fixed document, with createdAt as 0001-01-01T00:00:00Z.
    instant("createdAt", r.CreatedAt.UTC());
    if (r.DoneAt) instant("doneAt", r.DoneAt->UTC());
    text("uuid", r.UUID);
    text("Content", r.Content);
    flag("Done", r.Done);
    // These are the names the record carries, while Refs lists only the images that have an
    // uploaded object. An image left out is therefore in the first list and not in the second, and
    // the hash changes once it is uploaded.
    key("Images");
    if (!r.Images || r.Images->empty()) {
        out += "null";  // no list and an empty one alike
    } else {
        out += '[';
        for (std::size_t i = 0; i < r.Images->size(); ++i) {
            if (i) out += ',';
            quoted((*r.Images)[i]);
        }
        out += ']';
    }
    flag("Deleted", r.Deleted);
    out += "},\"Refs\":";
    if (refs.empty()) {
        out += "null";
    } else {
        out += '[';
        for (std::size_t i = 0; i < refs.size(); ++i) {
            if (i) out += ',';
            // Each reference is an object of its own; without this its first member would be
            // preceded by a comma.
            first = true;
            out += '{';
            text("filename", refs[i].Filename);
            text("sha256", refs[i].SHA256);
            number("size", refs[i].Size);
            text("mime", refs[i].Mime);
            out += '}';
        }
        out += ']';
    }
    out += '}';
    return Sha256Hex(out);
}

// Builds the row that is queued for the service. Deleted and LocalOnly are not copied, since the
// queued operation expresses them as a delete, and the image names come from the references, so an
// image that was left out is not named to other devices.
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
    // A completion of unknown time travels as the zero instant, replacing whatever DoneAt the
    // record had; localFromRemote recognises it by IsZero.
    if (record.Done && record.CompletionTimeUnknown) r.DoneAt = Time();
    r.UUID = record.UUID;
    r.Content = record.Content;
    r.Done = record.Done;
    for (const auto& ref : refs) r.Images.push_back(ref.Filename);
    r.Attachments = refs;
    return r;
}

// The way back from remoteFromLocal. Deleted and LocalOnly keep their defaults, and an empty image
// list stays unset, which taskSnapshot hashes the same as an empty one.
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
    // Three forms of an unknown completion time become one: no DoneAt, a zero DoneAt, or the flag.
    // A done row with 0001-01-01T00:00:00Z ends with the flag set and no DoneAt; a row that is not
    // done is left as it came.
    if (row.Done && (!row.DoneAt || row.DoneAt->IsZero() || row.CompletionTimeUnknown)) {
        l.CompletionTimeUnknown = true;
        l.DoneAt.reset();
    }
    return l;
}

// Called when an upload is refused for quota. Until quotaRetryAt_ passes, captureAttachments skips
// images that would need an upload, and records go out without them.
void Engine::limitAttachments() {
    std::lock_guard lk(mu_);
    attachmentLimited_ = true;
    quotaRetryAt_ = clock_.Now().Add(kQuotaPause);
}

// Remembers the file's stamp under the image's name, so that later passes can tell an unchanged
// file without reading it, and logs the image once for each state of the file.
void Engine::leaveOut(std::string_view name, std::string_view reason, const FileStamp& stamp) {
    bool report = false;
    {
        std::lock_guard lk(mu_);
        attachmentLimited_ = true;
        // try_emplace keeps an existing stamp, so the old one can still be compared here before it
        // is overwritten below.
        auto [it, added] = leftOut_.try_emplace(std::string(name), stamp);
        report = added || !(it->second == stamp);
        it->second = stamp;
    }
    if (report) utils::Info("sync leaves an image out: ", json::Write(Json(std::string(name))), ": ", reason);
}

// Returns references for the images the service holds or has just received, in the record's order.
// An image that cannot sync is skipped and the record goes on without it; an error returned from
// here ends the whole pass.
Result<std::vector<AttachmentRef>> Engine::captureAttachments(const Context& ctx, const LocalTodo& record) {
    std::vector<AttachmentRef> refs;
    if (record.Deleted) return refs;
    for (const auto& name : ImagesOf(record)) {
        // Checked before the name is joined to a path. The empty stamp is the same every time, so
        // such a name is logged only once.
        if (!safeFilename(name)) {
            leaveOut(name, kUnsafeFilename, FileStamp{});
            continue;
        }
        if (auto row = store_->AttachmentByFilename(name)) {
            // Asks the service whether it still has the object. It costs a request, but
            // captureRecords comes here only for records that are not known to be unchanged.
            auto address = api_->DownloadURL(ctx, row->SHA256);
            if (address) {
                lost_.erase(name);
                refs.push_back(RefOf(*row));
                continue;
            }
            // 404: the service lost the object; it is uploaded again.
            const ServerError* s = AsServerError(address.error());
            // Only a 404 proves the object lost. Any other failure, such as no connection, ends
            // the pass instead of uploading an image the service may still have.
            if (!s || s->Status != 404) return fail(address.error());
            lost_.insert(name);
        }
        {
            // During the quota pause the image is passed over without a stamp in leftOut_, so the
            // record stays unsettled and the upload is tried again once the pause is over.
            std::lock_guard lk(mu_);
            if (clock_.Now().Before(quotaRetryAt_)) {
                attachmentLimited_ = true;
                continue;
            }
        }
        if (!attachments_) return fail(std::string(kCacheUnavailable));
        const std::string path = attachments_->Path(name);
        // Taken before the file is read: if the file changes in between, the remembered stamp is
        // the older one and the next pass looks at the file again.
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
            // Failures marked kUnsyncableImage concern this one image, which is left out; any
            // other read failure ends the pass.
            if (!bytes.error().is(kUnsyncableImage)) return fail(bytes.error());
            leaveOut(name, bytes.error().message, stamp);
            continue;
        }
        // Only what the receiving side will take: the type its name says.
        std::string_view type = ImageTypeOfName(name);
        // Name and bytes must agree: plain text saved as text.png has a PNG name, but its bytes
        // are sniffed as something else, so it is left out.
        if (type.empty() || SniffContentType(*bytes) != type) {
            leaveOut(name, kOnlyImages, stamp);
            continue;
        }
        auto uploaded = UploadAttachment(ctx, record.UUID, name, *bytes, type);
        KYV_TRY(uploaded);
        // False is handled as a quota refusal. The pause set here also stops the uploads of the
        // record's remaining images in this same loop.
        if (!*uploaded) {
            limitAttachments();
            continue;
        }
        {
            std::lock_guard lk(mu_);
            leftOut_.erase(name);
        }
        lost_.erase(name);
        // Read back from the store, so the reference carries the hash and size of the stored
        // object, not those of the file read above.
        if (auto row = store_->AttachmentByFilename(name)) refs.push_back(RefOf(*row));
    }
    return refs;
}

// Goes by the stored rows alone, with no request and no look at the files; an image without a row
// is simply absent from the result.
std::vector<AttachmentRef> Engine::storedRefs(const LocalTodo& record) {
    std::vector<AttachmentRef> refs;
    for (const auto& name : ImagesOf(record))
        if (auto row = store_->AttachmentByFilename(name)) refs.push_back(RefOf(*row));
    return refs;
}

// One capture pass. It is either a short one over the memo, when the database has not changed
// since, or a whole one that reads all records, items and image rows and then leaves a new memo.
kyv::Status Engine::captureLocal(const Context& ctx) {
    {
        std::lock_guard lk(mu_);
        // Cleared so that each pass decides afresh. Records with images left out stay in the memo,
        // so even an idle pass visits them and raises the flag again.
        attachmentLimited_ = false;
    }
    auto enabled = store_->Enabled();
    KYV_TRY(enabled);
    if (!*enabled || !HasDEK()) return ok();
    // Read before the records: a write landing during the pass leaves the next pass a whole one.
    const std::optional<int64_t> version = dataVersion();

    // Captured operations are written a few hundred to a transaction, and always before the pass
    // ends, a failure included.
    std::vector<Captured> queued;
    auto write = [&]() -> kyv::Status {
        if (queued.empty()) return ok();
        kyv::Status st = store_->CaptureAll(queued);
        // Cleared even when the write fails, so the closing write() of the pass does not send the
        // same batch a second time.
        queued.clear();
        return st;
    };
    if (version && memo_ && memo_->version == *version) {
        // Nothing was written since the last whole pass, which compared every record: only what
        // it could not settle from the database is looked at again.
        kyv::Status pass = captureRecords(ctx, memo_->records, memo_->items, memo_->rows, queued, write, nullptr);
        // Written before the pass's result is examined, so operations queued ahead of a failure
        // are kept; if both fail, the error of the pass is the one returned.
        kyv::Status written = write();
        KYV_TRY(pass);
        return written;
    }
    // Dropped before anything can fail: a pass that breaks off leaves no memo, and the next one is
    // whole again.
    memo_.reset();

    auto records = source_->ListSyncable();
    KYV_TRY(records);
    // One read of the items and of the attachment rows for the whole pass: an unchanged record
    // costs its hash and no query.
    auto items = store_->Items();
    KYV_TRY(items);
    auto rows = store_->Attachments();
    KYV_TRY(rows);

    // Comes before the capture because it reads what the image rows say now, and capturing can add
    // rows.
    KYV_TRY(recordUnknownHeld(&*records));
    std::vector<const LocalTodo*> unsettled;
    kyv::Status pass = captureVanished(*records, *items, queued);
    if (pass) pass = captureRecords(ctx, *records, *items, *rows, queued, write, &unsettled);
    kyv::Status written = write();
    KYV_TRY(pass);
    KYV_TRY(written);
    if (version) {
        // The memo takes copies, since unsettled points into records, which ends with this call. A
        // record without an item is new and gets no entry; captureRecords then treats its revision
        // as 0.
        CaptureMemo memo{*version, {}, {}, {}};
        for (const LocalTodo* record : unsettled) {
            memo.records.push_back(*record);
            if (auto it = items->find(record->UUID); it != items->end()) memo.items.insert(*it);
            for (const auto& name : ImagesOf(*record))
                if (auto it = rows->find(name); it != rows->end()) memo.rows.insert(*it);
        }
        memo_ = std::move(memo);
    }
    return ok();
}

// Does its work once per engine: heldKnown_ is set only after success, so a failure is tried
// again. Callers without a record list pass null and the list is read here, but only if something
// is unknown.
kyv::Status Engine::recordUnknownHeld(const std::vector<LocalTodo>* records) {
    if (heldKnown_) return ok();
    auto unknown = store_->UnknownHeldPictures();
    KYV_TRY(unknown);
    if (!unknown->empty()) {
        // Owns the list read here; both the records pointer and the string views in index refer
        // into it until the end of the block.
        std::optional<std::vector<LocalTodo>> listed;
        if (!records) {
            auto list = source_->ListSyncable();
            KYV_TRY(list);
            listed = std::move(*list);
            records = &*listed;
        }
        // What the image rows tell is what such a build went by; recorded now, a later take-back of
        // the rows cannot change it. A record not listed shows nothing.
        std::unordered_map<std::string_view, const LocalTodo*> index;
        for (const LocalTodo& record : *records) index.emplace(record.UUID, &record);
        std::vector<std::pair<std::string, std::vector<std::string>>> shown;
        for (const std::string& uuid : *unknown) {
            auto it = index.find(uuid);
            const LocalTodo* record = it == index.end() ? nullptr : it->second;
            // Only a live, shared task shows its images. Projects, deleted, local-only and
            // unlisted records are recorded with an empty list.
            const bool task = record && record->Kind.empty() && !record->Deleted && !record->LocalOnly;
            shown.emplace_back(uuid, task ? ImagesOf(*record) : std::vector<std::string>{});
        }
        KYV_TRY(store_->RecordHeldPictures(shown));
    }
    heldKnown_ = true;
    return ok();
}

// A number to compare between passes, or nothing when it cannot be relied on; without it
// captureLocal makes a whole pass and keeps no memo.
std::optional<int64_t> Engine::dataVersion() {
    const db::BoundDB& handle = store_->handle();
    // The watch follows one database file. If the records came from another database than the sync
    // tables, writes to them would go unnoticed, so no version is given.
    if (!handle || source_->database() != handle.db().get() || handle.context().done()) return std::nullopt;
    if (!watch_) watch_ = std::make_unique<db::ChangeWatch>(handle.db()->path());
    auto version = watch_->Version();
    if (!version) return std::nullopt;
    return *version;
}

namespace {

// A record whose row is gone: its uuid alone, deleted.
LocalTodo Gone(const std::string& uuid) {
    LocalTodo gone;
    gone.UUID = uuid;
    gone.Deleted = true;
    return gone;
}

}  // namespace

// Queues a delete for each item whose record no longer exists. The snapshot queued is the one the
// filter below compares with, so once it is the item's own, later passes skip that item.
kyv::Status Engine::captureVanished(const std::vector<LocalTodo>& records,
                                    const std::unordered_map<std::string, SyncItem>& items,
                                    std::vector<Captured>& queued) {
    // The views point into records, which outlives this set.
    std::unordered_set<std::string_view> listed;
    listed.reserve(records.size());
    for (const LocalTodo& record : records) listed.insert(record.UUID);
    // Not listed, and not yet captured or applied as gone.
    std::vector<std::string> unlisted;
    for (const auto& [uuid, item] : items)
        if (!listed.contains(uuid) && item.Snapshot != taskSnapshot({}, Gone(uuid))) unlisted.push_back(uuid);
    if (unlisted.empty()) return ok();
    // A row held by another account, or waiting for its record, is not gone.
    auto vanished = source_->Vanished(unlisted);
    KYV_TRY(vanished);
    for (const std::string& uuid : *vanished) {
        const LocalTodo gone = Gone(uuid);
        queued.push_back(Captured{uuid, "delete", taskSnapshot({}, gone), remoteFromLocal({}, gone).ToText()});
    }
    return ok();
}

// Compares each record with its item and queues what differs. Both kinds of pass use it; unsettled
// is null on a memo pass, whose memo stays as it is.
kyv::Status Engine::captureRecords(const Context& ctx, const std::vector<LocalTodo>& records,
                                   const std::unordered_map<std::string, SyncItem>& items,
                                   const std::unordered_map<std::string, SyncAttachment>& rows,
                                   std::vector<Captured>& queued, const std::function<kyv::Status()>& write,
                                   std::vector<const LocalTodo*>* unsettled) {
    std::set<std::string_view> seen;
    std::string duplicate;
    for (const LocalTodo& record : records) {
        // Checked per record, so a cancelled pass stops between two records and what it queued is
        // still written by the caller.
        if (auto e = ctx.err()) return fail(*e);
        if (record.UUID.empty()) return fail(std::string(kLocalNoUUID));
        // Two rows of one uuid would be queued in turn forever: the first listed is the record.
        if (!seen.insert(record.UUID).second) {
            if (duplicate.empty()) duplicate = record.UUID;
            continue;
        }
        const SyncItem* item = nullptr;
        if (auto it = items.find(record.UUID); it != items.end()) item = &it->second;
        const int64_t rev = item ? item->Rev : 0;
        // A local-only record the service never had needs no delete; with a revision above 0 it
        // goes on and is queued as one.
        if (record.LocalOnly && rev == 0) continue;

        const bool bare = record.Deleted || record.LocalOnly;  // captured without references
        bool files = false;  // the outcome looked at image files
        // The references the record would get, worked out without a request. It loses its value
        // when an image must really be looked at, and the record then counts as changed.
        std::optional<std::vector<AttachmentRef>> known = std::vector<AttachmentRef>{};
        if (!bare) {
            for (const auto& name : ImagesOf(record)) {
                if (auto it = rows.find(name); it != rows.end()) {
                    known->push_back(RefOf(it->second));
                    continue;
                }
                files = true;
                // An image already left out, and unchanged since, keeps the record unchanged.
                bool left_out = !safeFilename(name);
                if (!left_out && attachments_) {
                    FileStamp stamp = StampOf(attachments_->Path(name));
                    std::lock_guard lk(mu_);
                    auto it = leftOut_.find(name);
                    left_out = it != leftOut_.end() && it->second == stamp;
                    // Raised here as well, because captureAttachments is not called for a record
                    // found unchanged.
                    if (left_out) attachmentLimited_ = true;
                }
                if (!left_out) {
                    known.reset();
                    break;
                }
            }
        }
        // Example: a.png has a row and b.png was left out with the same stamp. known is then just
        // a.png, the same list the last capture hashed, so the hashes match and nothing is queued.
        const bool same = known && item && taskSnapshot(*known, record) == item->Snapshot;
        // A bare record queued is always written; one whose images were captured may queue what
        // it held already, and is then looked at again.
        if (unsettled && !bare && (files || !same)) unsettled->push_back(&record);
        if (same) continue;

        std::vector<AttachmentRef> refs;
        if (!bare) {
            auto captured = captureAttachments(ctx, record);
            KYV_TRY(captured);
            refs = std::move(*captured);
        }
        // Hashed with the references really obtained, so an image left out now is also missing
        // from the stored snapshot and the next pass can match it.
        queued.push_back(Captured{record.UUID, bare ? "delete" : "upsert", taskSnapshot(refs, record),
                                  remoteFromLocal(refs, record).ToText()});
        if (queued.size() >= kCaptureChunk) KYV_TRY(write());
    }
    // Reported only after all records were visited, so a duplicate does not hold up the others. As
    // the pass fails, captureLocal keeps no memo and the next pass is whole.
    if (!duplicate.empty()) return fail(RecordError(duplicate, Error(std::string(kDuplicateLocalUUID))));
    return ok();
}

// Joins the first 12 hex digits of the scope's hash, the object's hash and the extension from the
// last dot on: photo.PNG becomes sync_<12 digits>_<sha256>.PNG. The scope part keeps accounts that
// share a folder from sharing names.
std::string Engine::receivedName(const AttachmentRef& ref) const {
    std::string_view name = ref.Filename;
    const std::size_t dot = name.rfind('.');
    return fmt::format("sync_{}_{}{}", Sha256Hex(store_->Scope()).substr(0, 12), ref.SHA256,
                       dot == std::string_view::npos ? std::string_view() : name.substr(dot));
}

// Looks for a file already in the cache that holds the referenced object, so it need not be
// fetched under a second name. No match is an empty result, not an error.
Result<std::optional<AttachmentRef>> Engine::fileOfObject(const AttachmentRef& ref) {
    if (!attachments_) return std::optional<AttachmentRef>();
    std::optional<ObjectFiles> once;
    // With objectFiles_ set, the rows are read once and shared by many calls; otherwise the index
    // lives for this call only.
    ObjectFiles& files = objectFiles_ ? *objectFiles_ : once.emplace();
    if (!files.read) {
        auto rows = store_->Attachments();
        KYV_TRY(rows);
        for (auto& [name, row] : *rows) files.rows.emplace(row.SHA256, std::move(row));
        files.read = true;
    }
    const SyncAttachment* found = nullptr;
    for (auto [it, end] = files.rows.equal_range(ref.SHA256); it != end; ++it) {
        const SyncAttachment& row = it->second;
        // A task image's file never gets other bytes, so one as long as the object's image holds it.
        if (row.Size != ref.Size || ImageTypeOfName(row.Filename) != ImageTypeOfName(ref.Filename) ||
            !attachments_->Exists(row.Filename) ||
            StampOf(attachments_->Path(row.Filename)).size + static_cast<int64_t>(kObjectFraming) != row.Size)
            continue;
        // Several rows may name the same object. Taking the smallest filename makes the choice
        // independent of the order in which they are stored.
        if (!found || row.Filename < found->Filename) found = &row;
    }
    if (!found) return std::optional<AttachmentRef>();
    return std::optional<AttachmentRef>(RefOf(*found));
}

// Gives the local references for a pulled row, in its order. The first failure ends the call,
// while images already saved for earlier references stay saved.
Result<std::vector<AttachmentRef>> Engine::restoreAttachments(const Context& ctx,
                                                              const std::vector<AttachmentRef>& refs) {
    std::vector<AttachmentRef> out;
    for (const auto& ref : refs) {
        // Checked before the hash and extension go into a local filename.
        if (!RestorableRef(ref)) return fail(std::string(kInvalidMetadata));
        std::string local = receivedName(ref);
        if (attachments_ && !attachments_->Exists(local)) {
            auto mine = fileOfObject(ref);
            KYV_TRY(mine);
            if (*mine) {
                out.push_back(std::move(**mine));
                continue;
            }
        }
        auto image = FetchAttachment(ctx, local, ref.SHA256);
        KYV_TRY(image);
        // The type saved is the one found on fetching, not the one the row claims, and the image
        // is saved with an empty item uuid.
        KYV_TRY(store_->SaveAttachment(local, ref.SHA256, ref.Size, image->Mime, ""));
        out.push_back(AttachmentRef{std::move(local), ref.SHA256, ref.Size, image->Mime});
    }
    return out;
}

}  // namespace kyv::todo::pro::sync

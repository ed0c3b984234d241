// Conflicts: the list, the detail with its fingerprint, and their resolution by a restored copy or
// by ignoring them, each resolution leaving a receipt so that a repeated request answers the same.
#include "todo/pro/sync/conflicts.h"

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/sniff.h"
#include "common/unicode.h"
#include "common/uuid.h"
#include "todo/pro/sync/engine.h"
#include "todo/utils/logger.h"

namespace kyv::todo::pro::sync {

namespace {

// A missing time is written as null, so it stays distinct from any real time.
Json OptTime(const std::optional<Time>& t) { return t ? Json(t->RFC3339Nano()) : Json(nullptr); }

// Reads the columns by position, so the indexes must follow the order of kConflictColumns. Only
// the time can fail to be read, and that fails the row.
kyv::Status ReadConflict(db::Tx& tx, const db::Row& r, SyncConflict& out) {
    out.ID = static_cast<uint64_t>(r.Int(0));
    out.Scope = r.Text(1);
    out.ItemUUID = r.Text(2);
    out.Op = r.Text(3);
    out.PlainJSON = r.Text(4);
    auto created = r.TimeAt(5);
    KYV_TRY(created);
    out.CreatedAt = *created;
    (void)tx;
    return ok();
}

// Shared by both conflict queries. A column added or moved here needs the same change in
// ReadConflict.
constexpr std::string_view kConflictColumns = "id, scope, item_uuid, op, plain_json, created_at";

// The list names a project by its name and goal, a task by its text.
template <typename Record>
std::string ListedName(const Record& r) {
    // A project record without its project part falls through to its plain text.
    if (r.Kind == "project" && r.Project) return r.Project->Name + " — " + r.Project->Goal;
    return r.Content;
}

}  // namespace

Json ConflictCopy::ToJson() const {
    Json j = Json::object();
    j["id"] = ID;
    j["content"] = Content;
    j["operation"] = Operation;
    j["createdAt"] = CreatedAt.RFC3339Nano();
    return j;
}

// Also feeds the fingerprint: conflictDetail hashes this JSON for the current side. Adding,
// removing or renaming a member changes the fingerprints, and one handed out earlier no longer
// matches.
Json ConflictVersion::ToJson() const {
    Json j = Json::object();
    j["kind"] = Kind;
    j["content"] = Content;
    j["done"] = Done;
    j["deleted"] = Deleted;
    j["archived"] = Archived;
    j["completionTimeUnknown"] = CompletionTimeUnknown;
    j["dueDate"] = DueDate;
    j["due"] = OptTime(Due);
    j["priority"] = Priority;
    j["plannedDate"] = PlannedDate;
    j["focusDate"] = FocusDate;
    j["projectName"] = ProjectName;
    j["hasProject"] = HasProject;
    j["parentTitle"] = ParentTitle;
    j["hasParent"] = HasParent;
    // null means that the record has no picture list, which is not the same as an empty one.
    j["imageKeys"] = ImageKeys ? Json(*ImageKeys) : Json(nullptr);
    j["imageCount"] = ImageCount;
    if (Materials) {
        Json a = Json::array();
        for (const auto& m : *Materials) a.push_back(m.ToJson());
        j["materials"] = std::move(a);
    } else {
        j["materials"] = nullptr;
    }
    j["goal"] = Goal;
    return j;
}

Json ConflictDetail::ToJson() const {
    Json j = Json::object();
    j["id"] = ID;
    j["operation"] = Operation;
    j["createdAt"] = CreatedAt.RFC3339Nano();
    j["local"] = Local.ToJson();
    // null when the source has no current record for the item.
    j["current"] = Current ? Current->ToJson() : Json(nullptr);
    j["fingerprint"] = Fingerprint;
    return j;
}

// Derived from scope and conflict id alone, so restoring the same conflict again leads to the same
// UUID. The scope is part of the name because another scope may use the same id.
std::string conflictCopyUUID(std::string_view scope, uint64_t id) {
    return uuid::NewSHA1(uuid::kNamespaceOID, "kyv.todo/conflict-copy/" + std::string(scope) + "/" + std::to_string(id));
}

// For a.png and b.png it gives: restored copy lacks pictures "a.png", "b.png": neither this device
// nor the sync service holds them. Names are written as JSON strings, so quotes or control
// characters in a name are escaped. The list must not be empty.
std::string RestoredWithout(const std::vector<std::string>& pictures) {
    std::string names;
    for (const auto& name : pictures) names += (names.empty() ? "" : ", ") + json::Write(Json(name));
    const bool one = pictures.size() == 1;
    return fmt::format("restored copy lacks {} {}: neither this device nor the sync service holds {}",
                       one ? "picture" : "pictures", names, one ? "it" : "them");
}

// ---- the store ----

Result<std::vector<SyncConflict>> Store::ConflictRecords(db::Tx& tx) {
    KYV_TRY(Ready());
    std::vector<SyncConflict> rows;
    // Highest id first and cut at kConflictListLimit, so the conflicts with the lowest ids drop
    // out of a long list.
    KYV_TRY(tx.Query(fmt::format("SELECT {} FROM sync_conflicts WHERE scope = ? ORDER BY id DESC LIMIT {}",
                                 kConflictColumns, kConflictListLimit),
                     {scope_}, [&](const db::Row& r) -> kyv::Status {
                         SyncConflict c;
                         KYV_TRY(ReadConflict(tx, r, c));
                         rows.push_back(std::move(c));
                         return ok();
                     }));
    return rows;
}

// No such conflict in this scope is an empty optional, not an error; the callers turn it into "not
// found".
Result<std::optional<SyncConflict>> Store::ConflictRecord(db::Tx& tx, uint64_t id) {
    std::optional<SyncConflict> out;
    KYV_TRY(tx.Query(fmt::format("SELECT {} FROM sync_conflicts WHERE scope = ? AND id = ?", kConflictColumns),
                     {scope_, static_cast<int64_t>(id)}, [&](const db::Row& r) -> kyv::Status {
                         SyncConflict c;
                         KYV_TRY(ReadConflict(tx, r, c));
                         out = std::move(c);
                         return ok();
                     }));
    return out;
}

Result<std::optional<std::string>> Store::ResolutionAction(db::Tx& tx, uint64_t id) {
    std::optional<std::string> out;
    KYV_TRY(tx.Query("SELECT action FROM sync_conflict_resolutions WHERE scope = ? AND conflict_id = ?",
                     {scope_, static_cast<int64_t>(id)}, [&](const db::Row& r) -> kyv::Status {
                         out = r.Text(0);
                         return ok();
                     }));
    return out;
}

// Writes the receipt and removes the conflict. Both have to happen in the caller's one
// transaction: a conflict removed without a receipt would make a repeated request fail as "not
// found".
kyv::Status Store::FinishResolution(db::Tx& tx, std::string_view action, std::string_view copy_uuid, uint64_t id) {
    KYV_TRY(tx.Exec("INSERT INTO sync_conflict_resolutions (scope, conflict_id, action, copy_uuid, resolved_at) "
                    "VALUES (?, ?, ?, ?, ?)",
                    {scope_, static_cast<int64_t>(id), action, copy_uuid, Now()}));
    auto gone = tx.Exec("DELETE FROM sync_conflicts WHERE scope = ? AND id = ?", {scope_, static_cast<int64_t>(id)});
    KYV_TRY(gone);
    // Without a conflict to remove, the receipt just written would stand for nothing, so the
    // caller's transaction is made to fail.
    if (*gone != 1) return fail(Coded(std::string(kConflictNotFound)));
    return ok();
}

// ---- the engine ----

namespace {

// Takes a picture out of a row's materials; a material left without pictures and text goes too.
void DropFromMaterials(RemoteRow& row, const std::string& name) {
    std::erase_if(row.Materials, [&](model::TaskMaterial& m) {
        // Stays as it is if it has no pictures, does not hold this one, or still has others. So a
        // material that never held the picture is kept even when its text is blank.
        if (!m.Images || std::erase(*m.Images, name) == 0 || !m.Images->empty()) return false;
        // The last picture is gone: the list becomes absent instead of empty, and the material is
        // erased only if its text is blank too.
        m.Images.reset();
        return unicode::TrimSpace(m.Text).empty();
    });
}

// The answer of a receipt: none (not resolved), success (resolved the same way) or the refusal.
std::optional<kyv::Status> ReceiptAnswer(const std::optional<std::string>& action, std::string_view wanted) {
    if (!action) return std::nullopt;
    if (*action == wanted) return kyv::Status(ok());
    return kyv::Status(fail(Coded(std::string(kConflictAlreadyResolved))));
}

}  // namespace

// Builds the list in one read transaction, so the conflicts and the current records used to name
// deletions fit together.
Result<std::vector<ConflictCopy>> Engine::ConflictCopies(const Context& ctx) {
    if (auto e = ctx.err()) return fail(*e);
    std::vector<ConflictCopy> out;
    KYV_TRY(db::BoundDB(store_->handle().db(), ctx).ReadTx([&](db::Tx& tx) -> kyv::Status {
        // Starts empty on each run of the function, so a repeated run would not list entries
        // twice.
        out.clear();
        auto rows = store_->ConflictRecords(tx);
        KYV_TRY(rows);
        for (const auto& c : *rows) {
            auto row = RemoteRow::Parse(c.PlainJSON);
            // One stored row that cannot be parsed fails the whole list.
            KYV_TRY(row);
            std::string content = ListedName(*row);
            // A refused deletion carries no text: it is named by the record as this device now
            // holds it, the other side's version.
            if (c.Op == "delete") {
                auto current = source_->ConflictCurrent(ctx, tx, c.ItemUUID);
                KYV_TRY(current);
                // Without a current record, or with one that has no name, the content taken from
                // the refused row stays.
                if (*current)
                    if (std::string now = ListedName(**current); !now.empty()) content = std::move(now);
            }
            out.push_back(ConflictCopy{c.ID, std::move(content), c.Op, c.CreatedAt});
        }
        return ok();
    }));
    return out;
}

// Turns a record into what is shown of it, looking up the names of its project and parent in the
// same transaction.
Result<ConflictVersion> Engine::conflictVersion(const Context& ctx, db::Tx& tx, const LocalTodo& t) {
    ConflictVersion v;
    v.Kind = t.Kind;
    v.Content = t.Content;
    v.Done = t.Done;
    v.Deleted = t.Deleted;
    v.Archived = t.ArchivedAt.has_value();
    v.CompletionTimeUnknown = t.CompletionTimeUnknown;
    v.DueDate = t.DueDate;
    v.Due = t.Due;
    v.Priority = t.Priority;
    v.PlannedDate = t.PlannedDate;
    v.FocusDate = t.FocusDate;
    v.HasProject = !t.ProjectUUID.empty();
    v.HasParent = !t.ParentUUID.empty();
    v.ImageKeys = t.Images;
    v.ImageCount = t.Images ? static_cast<int64_t>(t.Images->size()) : 0;
    if (!t.Materials.empty()) v.Materials = t.Materials;
    // A project keeps its name, goal and archived state in its project part, so these replace what
    // was copied from the record above.
    if (t.Kind == "project" && t.Project) {
        v.Content = t.Project->Name;
        v.Goal = t.Project->Goal;
        v.Archived = t.Project->Archived;
    }
    if (v.HasProject) {
        auto p = source_->ConflictCurrent(ctx, tx, t.ProjectUUID);
        KYV_TRY(p);
        // A project that is missing, deleted or no longer a project leaves the name empty while
        // HasProject stays true. The two together tell "no project" from "project not found".
        if (*p && !(*p)->Deleted && (*p)->Kind == "project")
            v.ProjectName = (*p)->Project ? (*p)->Project->Name : (*p)->Content;
    }
    if (v.HasParent) {
        auto p = source_->ConflictCurrent(ctx, tx, t.ParentUUID);
        KYV_TRY(p);
        if (*p && !(*p)->Deleted) v.ParentTitle = (*p)->Content;
    }
    return v;
}

// Puts this device's refused edit beside the current record and computes the fingerprint that
// IgnoreConflict later compares.
Result<ConflictDetail> Engine::conflictDetail(const Context& ctx, db::Tx& tx, const SyncConflict& c) {
    auto row = RemoteRow::Parse(c.PlainJSON);
    KYV_TRY(row);
    LocalTodo local = localFromRemote(*row);
    // The operation decides, not the stored row: a refused deletion is shown as deleted whatever
    // the row says.
    if (c.Op == "delete") local.Deleted = true;
    ConflictDetail d;
    auto lv = conflictVersion(ctx, tx, local);
    KYV_TRY(lv);
    d.Local = std::move(*lv);
    auto current = source_->ConflictCurrent(ctx, tx, c.ItemUUID);
    KYV_TRY(current);
    if (*current) {
        auto cv = conflictVersion(ctx, tx, **current);
        KYV_TRY(cv);
        d.Current = std::move(*cv);
    }
    Json record = Json::object();
    record["ID"] = c.ID;
    record["Scope"] = c.Scope;
    record["ItemUUID"] = c.ItemUUID;
    record["Op"] = c.Op;
    record["PlainJSON"] = c.PlainJSON;
    record["CreatedAt"] = c.CreatedAt.RFC3339Nano();
    // The fingerprint covers the conflict, the current record with its update time, and the
    // current side as displayed. The last part brings in the names of project and parent, so
    // renaming the project changes the fingerprint even if the record itself did not change.
    Json print = Json::object();
    print["Record"] = std::move(record);
    print["Current"] = *current ? (*current)->ToJson() : Json(nullptr);
    print["CurrentUpdatedAt"] = *current ? (*current)->UpdatedAt.RFC3339Nano() : "";
    print["Display"] = d.Current ? d.Current->ToJson() : Json(nullptr);
    d.Fingerprint = Sha256Hex(json::Write(print));
    d.ID = c.ID;
    d.Operation = c.Op;
    d.CreatedAt = c.CreatedAt;
    return d;
}

// Makes sure that each picture of the copy can be had, trying the cheapest source first: a file
// already received, this device's file of the object, the original under its own name, then a
// download. Returns the names of those found nowhere, and takes them out of the row.
Result<std::vector<std::string>> Engine::gatherCopyImages(const Context& ctx, RemoteRow& row) {
    std::vector<std::string> missing;
    if (!attachments_) return missing;
    std::vector<AttachmentRef> kept;
    for (const auto& ref : row.Attachments) {
        // What cannot be restored is refused by the restore itself.
        if (!RestorableRef(ref) || attachments_->Exists(receivedName(ref))) {
            kept.push_back(ref);
            continue;
        }
        auto mine = fileOfObject(ref);
        KYV_TRY(mine);
        if (*mine) {
            kept.push_back(ref);
            continue;
        }
        // The row is this device's own edit, so its name is the file the object was made of, even
        // once the record of that upload is gone (a key change clears it). The file is received
        // under the object's name as a download would be.
        if (attachments_->Exists(ref.Filename)) {
            auto bytes = ReadRegularFile(attachments_->Path(ref.Filename), kMaxImageBytes, "attachment exceeds allowed size");
            // A file of that name may have been replaced since. It is used only if its length plus
            // the framing equals the object's size and its content is of the type its name says.
            // If not, or if it cannot be read, the download is tried.
            if (bytes && bytes->size() + kObjectFraming == static_cast<std::size_t>(ref.Size) &&
                SniffContentType(*bytes) == ImageTypeOfName(ref.Filename)) {
                KYV_TRY(attachments_->Write(receivedName(ref), *bytes));
                kept.push_back(ref);
                continue;
            }
        }
        auto fetched = FetchAttachment(ctx, receivedName(ref), ref.SHA256);
        if (fetched) {
            kept.push_back(ref);
            continue;
        }
        const ServerError* s = AsServerError(fetched.error());
        // Only a 404 proves that the service no longer has the picture. With any other error, such
        // as a lost connection, the restore stops, so that a picture is not dropped because of a
        // passing failure.
        if (!s || s->Status != 404) return fail(fetched.error());
        missing.push_back(ref.Filename);
        // The materials name pictures too, so the row would otherwise still point to one it no
        // longer has.
        DropFromMaterials(row, ref.Filename);
    }
    row.Attachments = std::move(kept);
    return missing;
}

Result<ConflictDetail> Engine::ConflictDetails(const Context& ctx, uint64_t id) {
    // The lock is given up when the context ends, so on failure ctx.err() holds the reason.
    if (!opMu_.Lock(ctx)) return fail(*ctx.err());
    HeldOperation held(opMu_);
    // The conflict, the current record and the names are read in one transaction, so the
    // fingerprint describes a single state.
    auto read = [&](db::Tx& tx) KYV_REQUIRES(opMu_) -> Result<ConflictDetail> {
        auto c = store_->ConflictRecord(tx, id);
        KYV_TRY(c);
        if (!*c) return fail(Coded(std::string(kConflictNotFound)));
        return conflictDetail(ctx, tx, **c);
    };
    return db::BoundDB(store_->handle().db(), ctx).Write<ConflictDetail>(read);
}

// Works in two phases: pictures are gathered outside any write transaction, since that may mean
// downloads, and then everything is checked again and written in one.
kyv::Status Engine::RestoreConflict(const Context& ctx, uint64_t id) {
    if (!opMu_.Lock(ctx)) return fail(*ctx.err());
    HeldOperation held(opMu_);
    if (auto e = ctx.err()) return fail(*e);
    db::BoundDB bound(store_->handle().db(), ctx);
    auto action = bound.Read<std::optional<std::string>>([&](db::Tx& tx) { return store_->ResolutionAction(tx, id); });
    KYV_TRY(action);
    // Asked before the conflict is looked up, because resolving removes the conflict. A repeated
    // restore succeeds here, and one after an ignore is refused.
    if (auto answer = ReceiptAnswer(*action, kRestoreAction)) return *answer;

    auto record = bound.Read<std::optional<SyncConflict>>([&](db::Tx& tx) { return store_->ConflictRecord(tx, id); });
    KYV_TRY(record);
    if (!*record) return fail(Coded(std::string(kConflictNotFound)));
    const SyncConflict seen = **record;
    if (seen.Op == "delete") return fail(std::string(kDeletionNotRestorable));
    auto row = RemoteRow::Parse(seen.PlainJSON);
    KYV_TRY(row);
    RemoteRow copy = std::move(*row);
    // Lives until the function returns, so it spans the gathering of the pictures as well as the
    // transaction that writes the copy.
    ObjectFilesKept object_files(objectFiles_);
    auto missing = gatherCopyImages(ctx, copy);
    KYV_TRY(missing);
    KYV_TRY(restoreRowImages(ctx, copy));
    copy.UUID = conflictCopyUUID(store_->Scope(), id);
    // The copy enters as a new, top-level record: no revision yet, no parent or place among
    // subtasks, created now and not archived. The conflicting item itself is left as it is.
    copy.Rev = 0;
    copy.ParentUUID.clear();
    copy.SubtaskOrder = 0;
    copy.CreatedAt = clock_.Now();
    copy.ArchivedAt.reset();
    if (copy.Project) copy.Project->Archived = false;

    bool wrote = false;
    KYV_TRY(bound.WriteTx([&](db::Tx& tx) -> kyv::Status {
        // Reset on each run, so the flag reflects the last one.
        wrote = false;
        auto again = store_->ResolutionAction(tx, id);
        KYV_TRY(again);
        // If a receipt for a restore has appeared meanwhile, this ends in success without writing,
        // and wrote stays false.
        if (auto answer = ReceiptAnswer(*again, kRestoreAction)) return *answer;
        auto now = store_->ConflictRecord(tx, id);
        KYV_TRY(now);
        if (!*now) return fail(Coded(std::string(kConflictNotFound)));
        // The copy was built from the conflict as first read. If its content or item has changed
        // since, writing the copy would restore something outdated.
        if ((*now)->PlainJSON != seen.PlainJSON || (*now)->ItemUUID != seen.ItemUUID)
            return fail(Coded(std::string(kConflictChanged)));
        KYV_TRY(source_->RestoreConflictCopy(ctx, tx, copy));
        // Follows the copy in the same transaction, so the receipt can name the UUID of a copy
        // that was written.
        KYV_TRY(store_->FinishResolution(tx, kRestoreAction, copy.UUID, id));
        wrote = true;
        return ok();
    }));
    if (wrote) noteLocalChange();
    // The restore still counts as a success; the missing pictures are only logged and left as the
    // last message.
    if (wrote && !missing->empty()) {
        std::string said = RestoredWithout(*missing);
        utils::Info("sync: ", said);
        // Held only to the end of this block, so mu_ is free again when emit() is called.
        std::lock_guard lk(mu_);
        lastErrMsg_ = std::move(said);
    }
    emit();
    return ok();
}

// Takes the fingerprint from ConflictDetails as proof of what the caller saw, and drops the
// conflict only if that is still the state.
kyv::Status Engine::IgnoreConflict(const Context& ctx, uint64_t id, std::string_view fingerprint) {
    if (!opMu_.Lock(ctx)) return fail(*ctx.err());
    HeldOperation held(opMu_);
    // Refused before the receipt is looked up, so even a repeated request must bring a
    // fingerprint.
    if (fingerprint.empty()) return fail(Coded(std::string(kConflictChanged)));
    bool resolved_before = false;
    KYV_TRY(db::BoundDB(store_->handle().db(), ctx).WriteTx([&](db::Tx& tx) KYV_REQUIRES(opMu_) -> kyv::Status {
        auto action = store_->ResolutionAction(tx, id);
        KYV_TRY(action);
        // Comes before the fingerprint check: after the first ignore the conflict is gone, and
        // there would be nothing left to compute a fingerprint from.
        if (auto answer = ReceiptAnswer(*action, kIgnoreAction)) {
            resolved_before = true;
            return *answer;
        }
        auto c = store_->ConflictRecord(tx, id);
        KYV_TRY(c);
        if (!*c) return fail(Coded(std::string(kConflictNotFound)));
        auto detail = conflictDetail(ctx, tx, **c);
        KYV_TRY(detail);
        // Computed again in the transaction that removes the conflict, so no change can slip in
        // between the comparison and the removal.
        if (detail->Fingerprint != fingerprint) return fail(Coded(std::string(kConflictChanged)));
        return store_->FinishResolution(tx, kIgnoreAction, "", id);
    }));
    // A repeated request changed nothing, so no local change is noted and nothing is emitted.
    if (!resolved_before) {
        noteLocalChange();
        emit();
    }
    return ok();
}

}  // namespace kyv::todo::pro::sync

#include "todo/pro/store/identity.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/crypto.h"
#include "common/json.h"
#include "common/uuid.h"

namespace kyv::todo::pro::store {
namespace {

constexpr std::string_view kPrefix = "task identity migration: ";
constexpr std::string_view kOldForm = "kyv-ai-";

Error Failed(std::string_view what) { return Error(std::string(kPrefix) + std::string(what)); }

// The digest of an old identity: "kyv-ai-" and exactly 64 lower-case hex digits.
std::optional<std::string> OldDigest(std::string_view uuid) {
    // The length must be exactly 7 + 64 = 71 characters, so the digest cut out below is always 64
    // long.
    if (!uuid.starts_with(kOldForm) || uuid.size() != kOldForm.size() + 64) return std::nullopt;
    std::string_view d = uuid.substr(kOldForm.size());
    for (char c : d)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    return std::string(d);
}

// Lets the migration run on a database where the sync, owner or receipt tables have not been
// created.
Result<bool> HasTable(db::Tx& tx, std::string_view name) {
    bool found = false;
    KYV_TRY(tx.Query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {std::string(name)},
                     [&](const db::Row&) -> Status {
                         found = true;
                         return ok();
                     }));
    return found;
}

using IdentityMap = std::map<std::string, std::string>;

// A queued record's JSON with its identity members moved; nullopt when nothing changed.
Result<std::optional<std::string>> RewriteQueued(const std::string& text, const IdentityMap& map) {
    bool mentions = false;
    // A plain text search comes first, so a record that names no mapped identity is not parsed and
    // cannot stop the migration by being malformed. With an empty map nothing is parsed at all.
    for (const auto& [old_id, _] : map) mentions = mentions || text.find(old_id) != std::string::npos;
    if (!mentions) return std::optional<std::string>();
    auto doc = json::Read(text, {.allow_duplicates = true});
    if (!doc) return fail(Failed("invalid queued record: " + doc.error().message()));
    if (!doc->is_object())
        return fail(Failed("invalid queued record: json: cannot unmarshal " + std::string(doc->is_array() ? "array" : "value") +
                           " into an object"));
    bool changed = false;
    // Looks at top-level members only, in each of the spellings listed. An absent or null member
    // is passed over, but another type than string stops the migration.
    for (const char* key : {"UUID", "uuid", "parentUuid", "ParentUUID"}) {
        auto it = doc->find(key);
        if (it == doc->end() || it->is_null()) continue;
        if (!it->is_string()) return fail(Failed(std::string("json: cannot unmarshal value into field \"") + key + "\" of type string"));
        auto found = map.find(it->get<std::string>());
        if (found == map.end()) continue;
        *it = found->second;
        changed = true;
    }
    // An old identity may have been found in some other member, such as the content; the record
    // then keeps its exact text.
    if (!changed) return std::optional<std::string>();
    return std::optional<std::string>(json::Write(*doc, {.sort_keys = true}));
}

Status Migrate(db::Tx& tx) {
    std::string done;
    KYV_TRY(tx.Query("SELECT value FROM pro_settings WHERE key = ? LIMIT 1", {std::string(kIdentityMigrationKey)},
                     [&](const db::Row& r) -> Status {
                         done = r.Text(0);
                         return ok();
                     }));
    // Any other value, or no row, leads to a full run.
    if (done == "complete") return ok();

    std::vector<std::string> uuids;
    // There is no filter on deleted_at, so deleted tasks are renamed too and their identities
    // count as taken.
    KYV_TRY(tx.Query("SELECT uuid FROM todos ORDER BY id", {}, [&](const db::Row& r) -> Status {
        uuids.push_back(r.Text(0));
        return ok();
    }));
    const std::set<std::string> present(uuids.begin(), uuids.end());
    IdentityMap map;
    for (const auto& u : uuids) {
        auto digest = OldDigest(u);
        if (!digest) continue;
        std::string now = taskUUIDFromDispatchDigest(*digest);
        // Compared with the uuids as they stood before the run. Renaming onto one of them would
        // give two tasks the same identity.
        if (present.contains(now)) return fail(Failed("target identity already exists"));
        if (map.contains(u)) return fail(Failed("duplicate operation identity"));
        map.emplace(u, std::move(now));
    }

    auto items = HasTable(tx, "sync_items");
    KYV_TRY(items);
    if (*items)
        for (const auto& pair : map) {
            // Named, not bound: clang 14 lets a lambda capture no structured binding.
            const std::string &old_id = pair.first, &now = pair.second;
            // An old identity may have an item in several scopes, and each one is checked before
            // the first update. A server_rev other than 0 refuses the run, and so does an item
            // already stored under the new uuid in the same scope.
            Status st = tx.Query("SELECT scope, server_rev FROM sync_items WHERE uuid = ?", {old_id}, [&](const db::Row& r) -> Status {
                if (r.Int(1) != 0) return fail(Failed("oversized identity has a cloud revision"));
                bool taken = false;
                KYV_TRY(tx.Query("SELECT 1 FROM sync_items WHERE scope = ? AND uuid = ?", {r.Text(0), now},
                                 [&](const db::Row&) -> Status {
                                     taken = true;
                                     return ok();
                                 }));
                if (taken) return fail(Failed("sync target identity already exists"));
                return ok();
            });
            KYV_TRY(st);
        }
    auto attachments = HasTable(tx, "todo_sync_attachments_v2");
    KYV_TRY(attachments);
    auto owners = HasTable(tx, "todo_statistics_owners");
    KYV_TRY(owners);
    for (const auto& [old_id, now] : map) {
        // Plain column updates: the tasks' revisions stay as they are.
        KYV_TRY(tx.Exec("UPDATE todos SET uuid = ? WHERE uuid = ?", {now, old_id}));
        // Matched by the old value, so it makes no difference whether the parent or the child is
        // renamed first.
        KYV_TRY(tx.Exec("UPDATE todos SET parent_uuid = ? WHERE parent_uuid = ?", {now, old_id}));
        // The owner follows its task, or the task would fall out of its account's reach.
        if (*owners) KYV_TRY(tx.Exec("UPDATE todo_statistics_owners SET uuid = ? WHERE uuid = ?", {now, old_id}));
        // The stored snapshot is emptied along with the rename and not rewritten.
        if (*items) KYV_TRY(tx.Exec("UPDATE sync_items SET uuid = ?, snapshot = '' WHERE uuid = ?", {now, old_id}));
        if (*attachments) KYV_TRY(tx.Exec("UPDATE todo_sync_attachments_v2 SET item_uuid = ? WHERE item_uuid = ?", {now, old_id}));
    }

    for (const char* table : {"todo_sync_outboxes_v2", "sync_conflicts"}) {
        auto has = HasTable(tx, table);
        KYV_TRY(has);
        if (!*has) continue;
        struct Queued {
            int64_t id;
            std::string item, plain;
        };
        // The rows are collected before any is updated, so the table is not changed while a query
        // is still reading it.
        std::vector<Queued> rows;
        KYV_TRY(tx.Query(std::string("SELECT id, item_uuid, plain_json FROM ") + table + " ORDER BY id", {},
                         [&](const db::Row& r) -> Status {
                             rows.push_back({r.Int(0), r.Text(1), r.Text(2)});
                             return ok();
                         }));
        for (const auto& q : rows) {
            auto mapped = map.find(q.item);
            if (mapped == map.end() && OldDigest(q.item)) return fail(Failed("pending operation has no local task"));
            auto plain = RewriteQueued(q.plain, map);
            KYV_TRY(plain);
            // Neither the column nor the JSON names a renamed task, so the row is not written.
            if (mapped == map.end() && !*plain) continue;
            // When only the column changes, the JSON is written back as it was read.
            const std::string& text = *plain ? **plain : q.plain;
            if (mapped != map.end())
                KYV_TRY(tx.Exec(std::string("UPDATE ") + table + " SET plain_json = ?, item_uuid = ? WHERE id = ?",
                                {text, mapped->second, q.id}));
            else
                KYV_TRY(tx.Exec(std::string("UPDATE ") + table + " SET plain_json = ? WHERE id = ?", {text, q.id}));
        }
    }

    auto receipts = HasTable(tx, "todo_move_receipts");
    KYV_TRY(receipts);
    if (*receipts && !map.empty()) {
        std::vector<std::pair<std::string, std::string>> saved;
        KYV_TRY(tx.Query("SELECT token, snapshots FROM todo_move_receipts", {}, [&](const db::Row& r) -> Status {
            saved.emplace_back(r.Text(0), r.Text(1));
            return ok();
        }));
        for (const auto& [token, text] : saved) {
            auto snaps = json::Read(text, {.allow_duplicates = true});
            // A receipt that cannot be read as an array is left as it is, unlike a queued record,
            // which would stop the run.
            if (!snaps || !snaps->is_array()) continue;
            bool changed = false;
            for (auto& s : *snaps) {
                if (!s.is_object()) continue;
                auto it = s.find("parentUuid");
                if (it == s.end() || !it->is_string()) continue;
                auto found = map.find(it->get<std::string>());
                if (found == map.end()) continue;
                *it = found->second;
                changed = true;
            }
            if (changed)
                KYV_TRY(tx.Exec("UPDATE todo_move_receipts SET snapshots = ? WHERE token = ?", {json::Write(*snaps), token}));
        }
    }
    // Written last and in the same transaction, so the marker is stored only together with the
    // finished move. The upsert also covers a row that already holds another value.
    KYV_TRY(tx.Exec("INSERT INTO pro_settings(key, value) VALUES(?, 'complete') ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                    {std::string(kIdentityMigrationKey)}));
    return ok();
}

}  // namespace

// A name-based uuid depends on nothing but its input, so changing the namespace or the prefix
// would give every digest a different task uuid.
std::string taskUUIDFromDispatchDigest(std::string_view digest) {
    return uuid::NewSHA1(uuid::kNamespaceURL, "kyv-todo:dispatch:" + std::string(digest));
}

std::string operationUUID(std::string_view key) {
    // The key is hashed first, which gives the 64 lower-case hex digits the derivation expects
    // whatever the key's length.
    return taskUUIDFromDispatchDigest(Sha256Hex("todo-dispatch-v1|" + std::string(key)));
}

Status MigrateTaskOperationIdentities(db::Tx& tx) { return Migrate(tx); }

Status MigrateTaskOperationIdentities(const std::shared_ptr<db::DB>& db) {
    if (!db) return fail(Failed("database unavailable"));
    // A failed Status from Migrate makes the transaction roll back, including the updates already
    // made.
    return db->WriteTx(Migrate);
}

}  // namespace kyv::todo::pro::store

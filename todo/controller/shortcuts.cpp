/*
 * Keeps a name-to-command table and passes failures on with a prefixed message that is also
 * logged. Reads run in a read transaction and build one JSON object; a set runs in a write
 * transaction that looks for a live row first and then updates or inserts. The outer update call
 * wraps the inner one, adding its own error prefix and a log line. No listener is installed: that
 * call logs and succeeds.
 */
#include "todo/controller/shortcuts.h"

#include "todo/utils/logger.h"

namespace kyv::todo::controller {

Status Shortcuts::UpdateShortcutListener() {
    utils::Info("Global shortcuts are not supported on Windows platform");
    return ok();
}

Result<Json> Shortcuts::GetShortcuts() {
    Json out = Json::object();
    auto st = db_.ReadTx([&](db::Tx& tx) {
        // The order by id decides between rows sharing a name: with rows 1 and 3 both named
        // "capture", row 3 is assigned last and replaces the value of row 1.
        return tx.Query("SELECT name, command FROM shortcut_commands WHERE deleted_at IS NULL ORDER BY id", {},
                        [&](const db::Row& r) {
                            out[r.Text(0)] = r.Text(1);
                            return ok();
                        });
    });
    if (!st) {
        std::string text = "查询快捷键命令时出错: " + st.error().message;
        utils::Error{text};
        return fail(text);
    }
    return out;
}

Status Shortcuts::UpdateShortcutFn(std::string_view name, std::string_view command) {
    // One transaction: two calls with a new name at once make one row, not two.
    std::string_view what = "创建快捷键时出错: ";
    auto st = db_.WriteTx([&](db::Tx& tx) -> Status {
        std::optional<int64_t> id;
        auto found = tx.QueryRow(
            "SELECT id FROM shortcut_commands WHERE name = ? AND deleted_at IS NULL ORDER BY id LIMIT 1",
            {std::string(name)}, [&](const db::Row& r) {
                id = r.Int(0);
                return ok();
            });
        Time now = clock_.Now();
        if (!found) {
            auto n = tx.Insert("shortcut_commands", {{"created_at", now},
                                                     {"updated_at", now},
                                                     {"name", std::string(name)},
                                                     {"command", std::string(command)}});
            if (!n) return fail(n.error());
            return ok();
        }
        // Swapped only once a row is found, so the prefix built after the transaction tells a
        // failed update from a failed insert.
        what = "更新快捷键时出错: ";
        auto n = tx.Exec("UPDATE shortcut_commands SET command = ?, updated_at = ? WHERE id = ?",
                         {std::string(command), now, *id});
        if (!n) return fail(n.error());
        return ok();
    });
    if (!st) {
        std::string text = std::string(what) + st.error().message;
        utils::Error{text};
        return fail(text);
    }
    return ok();
}

Status Shortcuts::UpdateShortcut(std::string_view name, std::string_view command) {
    if (auto st = UpdateShortcutFn(name, command); !st) return fail_wrap("failed to update shortcut", st.error());
    utils::Info("Shortcut updated, but global shortcuts are not supported on Windows");
    return ok();
}

}  // namespace kyv::todo::controller

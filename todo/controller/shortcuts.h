#pragma once
// Shortcut commands: named commands the page keeps in shortcut_commands. Global shortcuts are not
// supported here, so the listener methods only write a log line.
#include <map>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/error.h"
#include "common/json.h"
#include "todo/db/db.h"

namespace kyv::todo::controller {

class Shortcuts {
public:
    Shortcuts(db::DB& db, Clock& clock) : db_(db), clock_(clock) {}

    Status UpdateShortcutListener();
    // Name to command; of rows sharing a name the one read last (the newest) wins.
    Result<Json> GetShortcuts();
    // Sets the command of the first row with that exact name, or inserts one.
    Status UpdateShortcutFn(std::string_view name, std::string_view command);
    Status UpdateShortcut(std::string_view name, std::string_view command);

private:
    db::DB& db_;
    Clock& clock_;
};

}  // namespace kyv::todo::controller

#pragma once
// The Controller's desktop features as the page calls them: the folder explorer, screenshots,
// desktop notes and shortcut commands, bound under the Controller's qualified type beside its
// task methods.
#include <atomic>

#include "platform/desktop/binding.h"
#include "todo/controller/controller.h"
#include "todo/controller/desktop_notes.h"
#include "todo/controller/files.h"
#include "todo/controller/screenshots.h"
#include "todo/controller/shortcuts.h"

namespace kyv::platform::desktop {
class Application;
}

namespace kyv::todo::controller {

struct DesktopAreas {
    explicit DesktopAreas(Controller& c, DisplayCapture capture = platform::screen::CaptureDisplay)
        : explorer(*c.core.database()),
          notes(c, app),
          screenshots(app, notes, c.core.clock(), std::move(capture)),
          shortcuts(*c.core.database(), c.core.clock()) {}

    // The application, once the start-up has it: events, the window and its dialogs.
    std::atomic<platform::desktop::Application*> app{nullptr};
    Explorer explorer;
    DesktopNotes notes;
    Screenshots screenshots;
    Shortcuts shortcuts;
};

// The bound methods; `d` must outlive them.
platform::desktop::BoundService DesktopService(DesktopAreas& d);

}  // namespace kyv::todo::controller

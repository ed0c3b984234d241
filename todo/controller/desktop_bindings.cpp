/*
 * Publishes the desktop areas (folder explorer, screenshots, desktop notes and shortcuts) to the
 * web UI as methods of the Controller's service. Each entry ties the name the UI calls to a member
 * function of one area. Image bytes arrive as Base64 text and are decoded by the ArgType
 * specialisation before SaveImage runs.
 */
#include "todo/controller/desktop_bindings.h"

#include <string>

#include "common/crypto.h"
#include "platform/desktop/bind.h"
#include "todo/controller/controller_bindings.h"

namespace kyv::todo::controller {
namespace {

// Bytes travel as Base64 text.
struct Base64Bytes {
    // Holds the decoded bytes, not the text. A type of its own keeps the Base64 decoding away from
    // ordinary string arguments.
    std::string bytes;
};

}  // namespace
}  // namespace kyv::todo::controller

namespace kyv::platform::desktop {

// A specialisation has to be declared in the template's own namespace and before its first use,
// hence the namespace closed above and reopened below.
template <>
struct ArgType<todo::controller::Base64Bytes> {
    static constexpr std::string_view kExpected = "Base64 bytes";
    static Decoded<todo::controller::Base64Bytes> Decode(const Json& v) {
        auto text = TextOf(v);
        if (!text) return std::unexpected(std::nullopt);
        auto bytes = Base64Decode(*text);
        if (!bytes) return std::unexpected(std::nullopt);
        return todo::controller::Base64Bytes{std::move(*bytes)};
    }
};

}  // namespace kyv::platform::desktop

namespace kyv::todo::controller {

// `d` must outlive the returned service, because the SaveImage entry keeps a reference to it.
platform::desktop::BoundService DesktopService(DesktopAreas& d) {
    using platform::desktop::Method;
    platform::desktop::BoundService s;
    // Uses the same type name as the Controller's own service, so the UI finds these methods under
    // one name.
    s.qualified_type = std::string(kControllerQualifiedType);
    s.methods = {
        // Folder explorer.
        Method("GetExplorerRoot", d.explorer, &Explorer::GetExplorerRoot),
        Method("OpenExplorerRoot", d.explorer, &Explorer::OpenExplorerRoot),
        Method("ListExplorerFolder", d.explorer, &Explorer::ListExplorerFolder),

        // Screenshots.
        Method("CaptureScreenshot", d.screenshots, &Screenshots::CaptureScreenshot),
        Method("CaptureScreenshotRegion", d.screenshots, &Screenshots::CaptureScreenshotRegion),
        Method("SaveImage", [&d](const Base64Bytes& b) { return d.screenshots.SaveImage(b.bytes); }),
        Method("DownloadImg", d.screenshots, &Screenshots::DownloadImg),
        Method("OpenDirectory", d.screenshots, &Screenshots::OpenDirectory),

        // Desktop notes.
        Method("StartDesktopNotes", d.notes, &DesktopNotes::StartDesktopNotes),
        Method("PinDesktopNote", d.notes, &DesktopNotes::PinDesktopNote),
        Method("GetDesktopNote", d.notes, &DesktopNotes::GetDesktopNote),
        Method("GetDesktopNoteIDs", d.notes, &DesktopNotes::GetDesktopNoteIDs),
        Method("UnpinDesktopNote", d.notes, &DesktopNotes::UnpinDesktopNote),
        Method("CompleteDesktopNote", d.notes, &DesktopNotes::CompleteDesktopNote),
        Method("OpenDesktopNoteDetails", d.notes, &DesktopNotes::OpenDesktopNoteDetails),

        // Shortcut commands.
        Method("UpdateShortcutListener", d.shortcuts, &Shortcuts::UpdateShortcutListener),
        Method("GetShortcuts", d.shortcuts, &Shortcuts::GetShortcuts),
        Method("UpdateShortcutFn", d.shortcuts, &Shortcuts::UpdateShortcutFn),
        Method("UpdateShortcut", d.shortcuts, &Shortcuts::UpdateShortcut),
    };
    return s;
}

}  // namespace kyv::todo::controller

#include "todo/controller/desktop_bindings.h"

#include "common/crypto.h"
#include "todo/controller/controller_bindings.h"

namespace kyv::todo::controller {
namespace {

using platform::desktop::Args;
using platform::desktop::Answer;

}  // namespace

platform::desktop::BoundService DesktopService(DesktopAreas& d) {
    platform::desktop::BoundService s;
    s.qualified_type = std::string(kControllerQualifiedType);
    auto add = [&](std::string name, platform::desktop::MethodFn fn) { s.methods.push_back({std::move(name), std::move(fn)}); };

    // Folder explorer.
    add("GetExplorerRoot", [&d](const Args&) { return Answer(d.explorer.GetExplorerRoot()); });
    add("OpenExplorerRoot", [&d](const Args& a) -> Result<Json> {
        auto path = a.String(0);
        KYV_TRY(path);
        return Answer(d.explorer.OpenExplorerRoot(*path));
    });
    add("ListExplorerFolder", [&d](const Args& a) -> Result<Json> {
        auto path = a.String(0);
        KYV_TRY(path);
        return Answer(d.explorer.ListExplorerFolder(*path));
    });

    // Screenshots.
    add("CaptureScreenshot", [&d](const Args&) { return Answer(d.screenshots.CaptureScreenshot()); });
    add("CaptureScreenshotRegion", [&d](const Args& a) -> Result<Json> {
        auto x = a.Int(0);
        KYV_TRY(x);
        auto y = a.Int(1);
        KYV_TRY(y);
        auto w = a.Int(2);
        KYV_TRY(w);
        auto h = a.Int(3);
        KYV_TRY(h);
        return Answer(d.screenshots.CaptureScreenshotRegion(*x, *y, *w, *h));
    });
    add("SaveImage", [&d](const Args& a) -> Result<Json> {
        // Bytes travel as Base64 text.
        auto text = a.String(0);
        KYV_TRY(text);
        auto bytes = Base64Decode(*text);
        if (!bytes) return fail("argument 0: expected Base64 bytes");
        return Json(d.screenshots.SaveImage(*bytes));
    });
    add("DownloadImg", [&d](const Args& a) -> Result<Json> {
        auto url = a.String(0);
        KYV_TRY(url);
        return Answer(d.screenshots.DownloadImg(*url));
    });
    add("OpenDirectory", [&d](const Args& a) -> Result<Json> {
        auto path = a.String(0);
        KYV_TRY(path);
        return Answer(d.screenshots.OpenDirectory(*path));
    });

    // Desktop notes.
    add("StartDesktopNotes", [&d](const Args&) -> Result<Json> {
        d.notes.StartDesktopNotes();
        return Json(nullptr);
    });
    add("PinDesktopNote", [&d](const Args& a) -> Result<Json> {
        auto uuid = a.String(0);
        KYV_TRY(uuid);
        return Answer(d.notes.PinDesktopNote(*uuid));
    });
    add("GetDesktopNote", [&d](const Args& a) -> Result<Json> {
        auto uuid = a.String(0);
        KYV_TRY(uuid);
        return Answer(d.notes.GetDesktopNote(*uuid));
    });
    add("GetDesktopNoteIDs", [&d](const Args&) -> Result<Json> { return Answer(d.notes.GetDesktopNoteIDs()); });
    add("UnpinDesktopNote", [&d](const Args& a) -> Result<Json> {
        auto uuid = a.String(0);
        KYV_TRY(uuid);
        return Answer(d.notes.UnpinDesktopNote(*uuid));
    });
    add("CompleteDesktopNote", [&d](const Args& a) -> Result<Json> {
        auto uuid = a.String(0);
        KYV_TRY(uuid);
        auto revision = a.String(1);
        KYV_TRY(revision);
        return Answer(d.notes.CompleteDesktopNote(*uuid, *revision));
    });
    add("OpenDesktopNoteDetails", [&d](const Args& a) -> Result<Json> {
        auto uuid = a.String(0);
        KYV_TRY(uuid);
        return Answer(d.notes.OpenDesktopNoteDetails(*uuid));
    });

    // Shortcut commands.
    add("UpdateShortcutListener", [&d](const Args&) { return Answer(d.shortcuts.UpdateShortcutListener()); });
    add("GetShortcuts", [&d](const Args&) { return d.shortcuts.GetShortcuts(); });
    add("UpdateShortcutFn", [&d](const Args& a) -> Result<Json> {
        auto name = a.String(0);
        KYV_TRY(name);
        auto command = a.String(1);
        KYV_TRY(command);
        return Answer(d.shortcuts.UpdateShortcutFn(*name, *command));
    });
    add("UpdateShortcut", [&d](const Args& a) -> Result<Json> {
        auto name = a.String(0);
        KYV_TRY(name);
        auto command = a.String(1);
        KYV_TRY(command);
        return Answer(d.shortcuts.UpdateShortcut(*name, *command));
    });
    return s;
}

}  // namespace kyv::todo::controller

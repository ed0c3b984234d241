#include "todo/controller/desktop_bindings.h"

#include "common/crypto.h"
#include "todo/controller/controller_bindings.h"

namespace kyv::todo::controller {
namespace {

using platform::desktop::Args;

#define KYV_ARG(var, expr)                 \
    auto var = (expr);                     \
    if (!var) return fail(var.error());

Result<Json> Done(const Status& st) {
    if (!st) return fail(st.error());
    return Json(nullptr);
}

}  // namespace

platform::desktop::BoundService DesktopService(DesktopAreas& d) {
    platform::desktop::BoundService s;
    s.qualified_type = std::string(kControllerQualifiedType);
    auto add = [&](std::string name, platform::desktop::MethodFn fn) { s.methods.push_back({std::move(name), std::move(fn)}); };

    // Folder explorer.
    add("GetExplorerRoot", [&d](const Args&) -> Result<Json> {
        KYV_ARG(root, d.explorer.GetExplorerRoot());
        return Json(*root);
    });
    add("OpenExplorerRoot", [&d](const Args& a) -> Result<Json> {
        KYV_ARG(path, a.String(0));
        return platform::desktop::RecordAnswer(d.explorer.OpenExplorerRoot(*path));
    });
    add("ListExplorerFolder", [&d](const Args& a) -> Result<Json> {
        KYV_ARG(path, a.String(0));
        return platform::desktop::ListAnswer(d.explorer.ListExplorerFolder(*path));
    });

    // Screenshots.
    add("CaptureScreenshot", [&d](const Args&) -> Result<Json> {
        KYV_ARG(url, d.screenshots.CaptureScreenshot());
        return Json(*url);
    });
    add("CaptureScreenshotRegion", [&d](const Args& a) -> Result<Json> {
        KYV_ARG(x, a.Int(0));
        KYV_ARG(y, a.Int(1));
        KYV_ARG(w, a.Int(2));
        KYV_ARG(h, a.Int(3));
        KYV_ARG(url, d.screenshots.CaptureScreenshotRegion(*x, *y, *w, *h));
        return Json(*url);
    });
    add("SaveImage", [&d](const Args& a) -> Result<Json> {
        // Bytes travel as Base64 text.
        KYV_ARG(text, a.String(0));
        auto bytes = Base64Decode(*text);
        if (!bytes) return fail("argument 0: expected Base64 bytes");
        return Json(d.screenshots.SaveImage(*bytes));
    });
    add("DownloadImg", [&d](const Args& a) -> Result<Json> {
        KYV_ARG(url, a.String(0));
        KYV_ARG(folder, d.screenshots.DownloadImg(*url));
        return Json(*folder);
    });
    add("OpenDirectory", [&d](const Args& a) -> Result<Json> {
        KYV_ARG(path, a.String(0));
        return Done(d.screenshots.OpenDirectory(*path));
    });

    // Desktop notes.
    add("StartDesktopNotes", [&d](const Args&) -> Result<Json> {
        d.notes.StartDesktopNotes();
        return Json(nullptr);
    });
    add("PinDesktopNote", [&d](const Args& a) -> Result<Json> {
        KYV_ARG(uuid, a.String(0));
        return Done(d.notes.PinDesktopNote(*uuid));
    });
    add("GetDesktopNote", [&d](const Args& a) -> Result<Json> {
        KYV_ARG(uuid, a.String(0));
        return platform::desktop::RecordAnswer(d.notes.GetDesktopNote(*uuid));
    });
    add("GetDesktopNoteIDs", [&d](const Args&) -> Result<Json> { return platform::desktop::ListAnswer(d.notes.GetDesktopNoteIDs()); });
    add("UnpinDesktopNote", [&d](const Args& a) -> Result<Json> {
        KYV_ARG(uuid, a.String(0));
        return Done(d.notes.UnpinDesktopNote(*uuid));
    });
    add("CompleteDesktopNote", [&d](const Args& a) -> Result<Json> {
        KYV_ARG(uuid, a.String(0));
        KYV_ARG(revision, a.String(1));
        return platform::desktop::RecordAnswer(d.notes.CompleteDesktopNote(*uuid, *revision));
    });
    add("OpenDesktopNoteDetails", [&d](const Args& a) -> Result<Json> {
        KYV_ARG(uuid, a.String(0));
        return Done(d.notes.OpenDesktopNoteDetails(*uuid));
    });

    // Shortcut commands.
    add("UpdateShortcutListener", [&d](const Args&) { return Done(d.shortcuts.UpdateShortcutListener()); });
    add("GetShortcuts", [&d](const Args&) { return d.shortcuts.GetShortcuts(); });
    add("UpdateShortcutFn", [&d](const Args& a) -> Result<Json> {
        KYV_ARG(name, a.String(0));
        KYV_ARG(command, a.String(1));
        return Done(d.shortcuts.UpdateShortcutFn(*name, *command));
    });
    add("UpdateShortcut", [&d](const Args& a) -> Result<Json> {
        KYV_ARG(name, a.String(0));
        KYV_ARG(command, a.String(1));
        return Done(d.shortcuts.UpdateShortcut(*name, *command));
    });
    return s;
}

}  // namespace kyv::todo::controller

#pragma once
// Desktop notes: small always-on-top windows of pinned tasks. This platform has no note windows,
// so nothing can be pinned ("DESKTOP_NOTES_MACOS_ONLY"); the reads, unpinning and completion work
// on whatever rows desktop_notes holds.
#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "todo/controller/controller.h"

namespace kyv::platform::desktop {
class Application;
}

namespace kyv::todo::controller {

inline constexpr std::string_view kDesktopNotesMacOSOnly = "DESKTOP_NOTES_MACOS_ONLY";
inline constexpr std::string_view kArchiveReadOnly = "ARCHIVE_READ_ONLY";

// A note window's place and size in screen pixels.
struct NoteRect {
    int64_t X = 0, Y = 0, Width = 0, Height = 0;
    bool operator==(const NoteRect&) const = default;
};

// A note's rectangle kept on one screen work area at its minimum size (280 x 180): the first
// area holding its top-left corner, else the first area; unchanged without areas.
NoteRect desktopNoteBounds(const NoteRect& note, const std::vector<NoteRect>& areas);

class DesktopNotes {
public:
    DesktopNotes(Controller& ctrl, const std::atomic<platform::desktop::Application*>& app) : ctrl_(ctrl), app_(app) {}

    void StartDesktopNotes() {}
    Status PinDesktopNote(std::string_view uuid);
    Result<model::TodoResponse> GetDesktopNote(std::string_view uuid);
    Result<std::vector<std::string>> GetDesktopNoteIDs();
    Status UnpinDesktopNote(std::string_view uuid);
    Result<model::TodoResponse> CompleteDesktopNote(std::string_view uuid, std::string_view revision);
    Status OpenDesktopNoteDetails(std::string_view uuid);

    // Hides the note windows for a screen capture and returns what shows them again; with no
    // note windows it returns at once.
    std::function<void()> hideDesktopNotesForCapture() { return [] {}; }

private:
    // The pinned task within the material scope; an archived one is read-only.
    Result<model::TodoResponse> desktopNoteTask(std::string_view uuid);

    Controller& ctrl_;
    const std::atomic<platform::desktop::Application*>& app_;
};

}  // namespace kyv::todo::controller

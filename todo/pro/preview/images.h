#pragma once
// The images the assistant's task features handle: the prepared image a model sees (PNG or JPEG,
// checked from its header alone), the source image a task keeps (checked against its signature),
// and the contact sheet that packs several prepared images into one JPEG.
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "todo/pro/corehost/session.h"

namespace kyv::todo::pro::preview {

inline constexpr std::string_view kCaptureImageInvalid = "CAPTURE_IMAGE_INVALID";
inline constexpr std::string_view kBreakdownImageLimit = "BREAKDOWN_IMAGE_LIMIT";

inline constexpr std::size_t kPreparedImageBytes = 4'194'304;
inline constexpr std::size_t kSourceImageBytes = 10'485'760;
inline constexpr int kImageSideLimit = 8192;
inline constexpr int64_t kImagePixelLimit = 20'000'000;
inline constexpr int kSheetCell = 1536;
inline constexpr std::size_t kSheetBytes = 4'194'304;

// The prepared-image check: a "data:image/png;base64," or "data:image/jpeg;base64," URL whose
// header names the declared format and a size within the limits. Gives {mime, base64 data}.
Result<corehost::Image> captureImage(std::string_view dataURL);
// The source-image check: a PNG, JPEG, WebP or GIF data URL of at most 10 MiB whose bytes are of
// the declared type.
Status validateSourceImage(std::string_view dataURL);

// Where image i of w x h pixels lands on the contact sheet.
struct SheetPlacement {
    int x = 0, y = 0, width = 0, height = 0;
};
SheetPlacement sheetPlacement(std::size_t i, int w, int h);

// One image stays as it is; two or more become one JPEG sheet, two cells a row, in reading order.
Result<std::vector<corehost::Image>> packBreakdownImages(const std::vector<corehost::Image>& images);

}  // namespace kyv::todo::pro::preview

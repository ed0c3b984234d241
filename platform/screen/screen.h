#pragma once
// Screen capture on X11 and the image work around it: RGBA images whose crops share the pixels,
// PNG and JPEG encoding, and decoding of PNG and JPEG files.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace kyv::platform::screen {

// An RGBA image, 4 bytes a pixel, rows `stride` bytes apart starting at `offset` in `pixels`.
struct Image {
    int width = 0, height = 0;
    std::size_t stride = 0;
    std::size_t offset = 0;
    std::shared_ptr<const std::vector<uint8_t>> pixels;

    bool empty() const { return width <= 0 || height <= 0; }
    const uint8_t* Row(int y) const { return pixels->data() + offset + static_cast<std::size_t>(y) * stride; }
    // The pixel at (x, y) as 0xRRGGBBAA.
    uint32_t At(int x, int y) const;
};

// A new image of that size from tightly packed RGBA rows.
Image FromRGBA(int width, int height, std::vector<uint8_t> rgba);

// A rectangle with corners (x0, y0) inclusive and (x1, y1) exclusive.
struct Rect {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool Empty() const { return x0 >= x1 || y0 >= y1; }
    int Width() const { return x1 - x0; }
    int Height() const { return y1 - y0; }
};

// The part of the image inside `r`, which must lie within the image; shares the pixels.
Image Crop(const Image& img, const Rect& r);

// Error code of CaptureDisplay when no display can be reached.
inline constexpr std::string_view kNoDisplay = "no_display";

// The first display the X server lists (the whole root window without the RandR extension).
// Fails with "no active display found" (code kNoDisplay) when no X server answers or it lists
// no monitor.
Result<Image> CaptureDisplay();

// PNG with the encoder's default settings; JPEG at a quality of 1 to 100.
Result<std::string> EncodePNG(const Image& img);
Result<std::string> EncodeJPEG(const Image& img, int quality);

// Decodes a PNG or JPEG file, told by its first bytes; any other format fails.
Result<Image> DecodePNGOrJPEG(std::string_view bytes);

// The largest image DecodePNGOrJPEG accepts, in pixels.
inline constexpr int64_t kMaxDecodedPixels = int64_t{100} * 1000 * 1000;

}  // namespace kyv::platform::screen

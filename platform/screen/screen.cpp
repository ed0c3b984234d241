/*
 * Grabs the first monitor's pixels from the X server and converts images to and from PNG and JPEG.
 * CaptureDisplay opens a connection of its own, picks the rectangle, fetches it as an XImage and
 * has ToRGBA repack it. Pixels sit in one immutable shared buffer that an Image views through
 * offset and stride, so a crop is only another view, and code that walks rows must step by stride.
 * Captures run one at a time, because the X error handler and its flags belong to the whole
 * process.
 */
#include "platform/screen/screen.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <stb_image.h>
#include <stb_image_write.h>

namespace kyv::platform::screen {

// Both coordinates must lie within the image. The first byte ends up highest: bytes 4, 5, 6, 128
// give 0x04050680.
uint32_t Image::At(int x, int y) const {
    const uint8_t* p = Row(y) + static_cast<std::size_t>(x) * 4;
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// The vector must hold width * height * 4 bytes. It is moved into the shared buffer, not copied,
// and the offset stays 0.
Image FromRGBA(int width, int height, std::vector<uint8_t> rgba) {
    Image img;
    img.width = width;
    img.height = height;
    img.stride = static_cast<std::size_t>(width) * 4;
    img.pixels = std::make_shared<const std::vector<uint8_t>>(std::move(rgba));
    return img;
}

// Adding to the existing offset lets a crop be cropped again. The stride stays the parent's: with
// 1920 pixels a row (7680 bytes), a crop at (100, 50) starts at 50 * 7680 + 400 = 384400. Even a
// small crop keeps the whole buffer alive.
Image Crop(const Image& img, const Rect& r) {
    Image out = img;
    out.width = r.Width();
    out.height = r.Height();
    out.offset = img.offset + static_cast<std::size_t>(r.y0) * img.stride + static_cast<std::size_t>(r.x0) * 4;
    return out;
}

namespace {

// Xlib reports a failed request to one process-wide handler, whose default ends the process. Ours
// notes failures on the connection a capture runs on and hands every other one to the handler
// that was there before (the window toolkit's, when it runs).
std::mutex g_capture_mu;  // one capture at a time: the handler's state below is shared
// Atomic because the handler may run on another thread, for that thread's own connection, without
// holding the mutex.
std::atomic<Display*> g_capture_display{nullptr};
std::atomic<bool> g_capture_failed{false};
XErrorHandler g_previous_handler = nullptr;

int OnXError(Display* d, XErrorEvent* e) {
    if (d == g_capture_display) {
        g_capture_failed = true;
        return 0;
    }
    return g_previous_handler ? g_previous_handler(d, e) : 0;
}

// Installing twice could record OnXError as its own predecessor, and a foreign error would then
// recurse without end.
void InstallErrorHandler() {
    static std::once_flag once;
    std::call_once(once, [] { g_previous_handler = XSetErrorHandler(OnXError); });
}

struct Connection {
    Display* d;
    explicit Connection(Display* display) : d(display) { g_capture_display = display; }
    ~Connection() {
        // Cleared before the close frees the display: a later connection could get the same
        // address, and its errors would be swallowed here.
        g_capture_display = nullptr;
        XCloseDisplay(d);
    }
};

// Counts the zero bits below the mask, 8 for 0xff00. The test for 0 matters, since a zero mask
// would keep the loop running forever.
int Shift(unsigned long mask) {
    int s = 0;
    while (mask != 0 && (mask & 1) == 0) {
        mask >>= 1;
        ++s;
    }
    return s;
}

// Scales a channel of any width to 0..255. For mask 0x7e0 the shift is 5 and max is 63, so a value
// of 32 becomes 32 * 255 / 63 = 129. A zero mask returns early, as max would be 0 and the division
// would fail.
uint8_t Channel(unsigned long pixel, unsigned long mask) {
    if (mask == 0) return 0;
    unsigned long v = (pixel & mask) >> Shift(mask);
    unsigned long max = mask >> Shift(mask);
    return static_cast<uint8_t>(max == 255 ? v : v * 255 / max);
}

Image ToRGBA(XImage* xi) {
    int w = xi->width, h = xi->height;
    std::vector<uint8_t> out(static_cast<std::size_t>(w) * h * 4);
    // With this layout the bytes in memory run blue, green, red, unused, so rows can be swapped
    // directly. Other depths, masks or byte orders go through XGetPixel, which is slower but
    // handles them.
    bool fast = xi->bits_per_pixel == 32 && xi->byte_order == LSBFirst && xi->red_mask == 0xff0000 &&
                xi->green_mask == 0xff00 && xi->blue_mask == 0xff;
    for (int y = 0; y < h; ++y) {
        uint8_t* dst = out.data() + static_cast<std::size_t>(y) * w * 4;
        if (fast) {
            // Source rows step by bytes_per_line, which may include padding; the output is packed.
            const uint8_t* src = reinterpret_cast<const uint8_t*>(xi->data) + static_cast<std::size_t>(y) * xi->bytes_per_line;
            for (int x = 0; x < w; ++x) {
                dst[4 * x] = src[4 * x + 2];
                dst[4 * x + 1] = src[4 * x + 1];
                dst[4 * x + 2] = src[4 * x];
                dst[4 * x + 3] = 255;
            }
        } else {
            for (int x = 0; x < w; ++x) {
                unsigned long p = XGetPixel(xi, x, y);
                dst[4 * x] = Channel(p, xi->red_mask);
                dst[4 * x + 1] = Channel(p, xi->green_mask);
                dst[4 * x + 2] = Channel(p, xi->blue_mask);
                dst[4 * x + 3] = 255;
            }
        }
    }
    return FromRGBA(w, h, std::move(out));
}

// The first monitor RandR lists, within the root window; the whole root without RandR 1.5.
Result<Rect> FirstMonitor(Display* d, Window root, const XWindowAttributes& ra) {
    Rect whole{0, 0, ra.width, ra.height};
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    // XRRGetMonitors needs RandR 1.5, so older servers get the whole root.
    if (!XRRQueryExtension(d, &event_base, &error_base) || !XRRQueryVersion(d, &major, &minor) ||
        (major == 1 && minor < 5))
        return whole;
    int n = 0;
    XRRMonitorInfo* m = XRRGetMonitors(d, root, True, &n);
    if (m == nullptr || n <= 0) {
        if (m != nullptr) XRRFreeMonitors(m);
        return fail(Error("no active display found", std::string(kNoDisplay)));
    }
    // Clamped to the root because XGetImage fails for a rectangle reaching outside it. A monitor
    // at x = -100 and 1920 wide becomes 0..1820 on a root at least that wide.
    Rect r{std::max(m[0].x, 0), std::max(m[0].y, 0), std::min(m[0].x + m[0].width, ra.width),
           std::min(m[0].y + m[0].height, ra.height)};
    XRRFreeMonitors(m);
    if (r.Empty()) return fail(Error("no active display found", std::string(kNoDisplay)));
    return r;
}

}  // namespace

Result<Image> CaptureDisplay() {
    InstallErrorHandler();
    std::lock_guard lk(g_capture_mu);
    // Reset under the lock, so a failure left by an earlier capture doesn't count against this
    // one.
    g_capture_failed = false;
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) return fail(Error("no active display found", std::string(kNoDisplay)));
    // Declared after the lock, so on every return the connection is closed before another capture
    // may start.
    Connection conn(d);
    Window root = DefaultRootWindow(d);
    XWindowAttributes ra{};
    if (!XGetWindowAttributes(d, root, &ra) || g_capture_failed) return fail("read the root window failed");
    auto r = FirstMonitor(d, root, ra);
    if (!r) return fail(r.error());
    XImage* xi = XGetImage(d, root, r->x0, r->y0, static_cast<unsigned>(r->Width()),
                           static_cast<unsigned>(r->Height()), AllPlanes, ZPixmap);
    // XGetImage waits for the server's reply, so an error it caused has already reached the
    // handler and set the flag.
    if (xi == nullptr || g_capture_failed) {
        if (xi != nullptr) XDestroyImage(xi);
        return fail("the X server refused the screen image");
    }
    Image img = ToRGBA(xi);
    XDestroyImage(xi);
    return img;
}

namespace {

// The encoder may deliver its output in several pieces, hence append; ctx is the caller's string.
void Append(void* ctx, void* data, int size) {
    static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

}  // namespace

// The empty check comes first because a default Image has no buffer for Row to read. Crops need no
// repacking here, as the writer takes a stride.
Result<std::string> EncodePNG(const Image& img) {
    if (img.empty()) return fail("png: invalid format: invalid image size: " + std::to_string(img.width) + "x" +
                                 std::to_string(img.height));
    std::string out;
    if (!stbi_write_png_to_func(Append, &out, img.width, img.height, 4, img.Row(0), static_cast<int>(img.stride)))
        return fail("png: encoding failed");
    return out;
}

Result<std::string> EncodeJPEG(const Image& img, int quality) {
    if (img.empty()) return fail("jpeg: image is empty");
    const uint8_t* data = img.Row(0);
    std::vector<uint8_t> packed;
    std::size_t row = static_cast<std::size_t>(img.width) * 4;
    // A 200-pixel crop needs 800 bytes a row but may sit in rows 7680 apart, so it is copied
    // together first.
    if (img.stride != row) {  // the encoder reads packed rows
        packed.resize(row * img.height);
        for (int y = 0; y < img.height; ++y) std::memcpy(packed.data() + y * row, img.Row(y), row);
        data = packed.data();
    }
    std::string out;
    if (!stbi_write_jpg_to_func(Append, &out, img.width, img.height, 4, data, quality)) return fail("jpeg: encoding failed");
    return out;
}

Result<Image> DecodePNGOrJPEG(std::string_view bytes) {
    constexpr std::string_view kPNG("\x89PNG\r\n\x1a\n", 8), kJPEG("\xff\xd8", 2);
    // Checked up front because stb_image would also accept other formats, such as GIF and BMP.
    if (!bytes.starts_with(kPNG) && !bytes.starts_with(kJPEG)) return fail("image: unknown format");
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return fail("image: too large");
    auto* p = reinterpret_cast<const stbi_uc*>(bytes.data());
    int len = static_cast<int>(bytes.size());
    int w = 0, h = 0, comp = 0;
    // Reads only the header, so an oversized image is refused before its pixels are allocated:
    // 12000 x 12000 is 144 million, over the limit of 100 million. The product is taken in 64 bits
    // because it can overflow an int.
    if (!stbi_info_from_memory(p, len, &w, &h, &comp)) return fail(std::string("image: ") + stbi_failure_reason());
    if (int64_t{w} * h > kMaxDecodedPixels) return fail("image: too large");
    // The final 4 asks for RGBA whatever the file holds; comp still reports the file's own channel
    // count.
    stbi_uc* px = stbi_load_from_memory(p, len, &w, &h, &comp, 4);
    if (px == nullptr) return fail(std::string("image: ") + stbi_failure_reason());
    std::vector<uint8_t> rgba(px, px + static_cast<std::size_t>(w) * h * 4);
    stbi_image_free(px);
    return FromRGBA(w, h, std::move(rgba));
}

}  // namespace kyv::platform::screen

/*
 * Checks image data URLs and draws several images onto one JPEG sheet. DataURL matches the
 * declared type and decodes the payload; captureImage then reads the header and compares signature
 * and size, while validateSourceImage compares the signature alone. packBreakdownImages takes
 * base64 data, as captureImage returns it, and fully decodes it on a few threads that share one
 * pixel buffer and one list of errors. Those threads need no lock, because each image index owns
 * its own cell and its own error slot.
 */
#include "todo/pro/preview/images.h"

#include <stb_image.h>
#include <stb_image_resize.h>
#include <stb_image_write.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <cstring>
#include <limits>
#include <memory>

#include "common/crypto.h"
#include "common/sniff.h"

namespace kyv::todo::pro::preview {
namespace {

// Room for the base64 of the largest decoded image plus 125 characters of prefix: 4,194,304 bytes
// encode to 5,592,408 characters. The length test runs before any decoding.
constexpr std::size_t kPreparedURLBytes = 5'592'533;
constexpr std::size_t kSourceURLBytes = 13'981'141;

Error Invalid() { return Error(std::string(kCaptureImageInvalid)); }

// The declared type and the decoded bytes of a data URL of one of `types`.
Result<std::pair<std::string, std::string>> DataURL(std::string_view url, std::initializer_list<std::string_view> types,
                                                    std::size_t max_bytes) {
    for (std::string_view type : types) {
        const std::string prefix = "data:" + std::string(type) + ";base64,";
        if (!url.starts_with(prefix)) continue;
        auto bytes = Base64Decode(url.substr(prefix.size()));
        if (!bytes || bytes->empty() || bytes->size() > max_bytes) return fail(Invalid());
        return std::pair{std::string(type), std::move(*bytes)};
    }
    return fail(Invalid());
}

struct Pixels {
    int w = 0, h = 0;
    // The deleter belongs to the pointer type, so pixels from stb are released by stb on every
    // return path.
    std::unique_ptr<stbi_uc, void (*)(void*)> rgba{nullptr, stbi_image_free};
};

Result<Pixels> Decode(std::string_view bytes) {
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return fail(Invalid());
    auto* p = reinterpret_cast<const stbi_uc*>(bytes.data());
    const int len = static_cast<int>(bytes.size());
    Pixels out;
    int comp = 0;
    // The size is known before a pixel is decoded, so a huge header costs nothing.
    if (!stbi_info_from_memory(p, len, &out.w, &out.h, &comp)) return fail("image: unreadable header");
    if (out.w <= 0 || out.h <= 0) return fail(Invalid());
    if (out.w > kImageSideLimit || out.h > kImageSideLimit || int64_t{out.w} * out.h > kImagePixelLimit)
        return fail(Invalid());
    // The 4 forces RGBA whatever the file holds; the blending in packBreakdownImages reads an
    // alpha byte for each pixel.
    out.rgba.reset(stbi_load_from_memory(p, len, &out.w, &out.h, &comp, 4));
    // stb's failure reason is one global, not read here: several images decode at once.
    if (!out.rgba) return fail("image: cannot decode");
    return out;
}

void Append(void* ctx, void* data, int size) {
    static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

}  // namespace

Result<corehost::Image> captureImage(std::string_view url) {
    if (url.size() > kPreparedURLBytes) return fail(Invalid());
    auto decoded = DataURL(url, {"image/png", "image/jpeg"}, kPreparedImageBytes);
    KYV_TRY(decoded);
    const auto& [type, bytes] = *decoded;
    int w = 0, h = 0, comp = 0;
    if (!stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()), &w, &h,
                               &comp))
        return fail(Invalid());
    // The header's format: stb reads more formats than the two a prepared image may be.
    if (SniffContentType(bytes) != type) return fail(Invalid());
    // Exactly 20,000,000 pixels pass: 5000 x 4000 is accepted, 8192 x 2442 (20,004,864) is not.
    if (w < 1 || h < 1 || w > kImageSideLimit || h > kImageSideLimit || int64_t{w} * h > kImagePixelLimit)
        return fail(Invalid());
    // The prefix holds a single comma, so this is the caller's own base64, returned without
    // encoding it again.
    return corehost::Image{type, std::string(url.substr(url.find(',') + 1))};
}

// Dimensions are not looked at here, so a source image may be larger than a prepared one is
// allowed to be.
Status validateSourceImage(std::string_view url) {
    if (url.size() > kSourceURLBytes) return fail(Invalid());
    auto decoded = DataURL(url, {"image/png", "image/jpeg", "image/webp", "image/gif"}, kSourceImageBytes);
    KYV_TRY(decoded);
    if (SniffContentType(decoded->second) != decoded->first) return fail(Invalid());
    return ok();
}

// The longer side fills the cell and the shorter is scaled with integer division, then centred.
// For i = 1 and 1000 x 2000 the width is 1000 * 1536 / 2000 = 768 and x is 1536 + 384.
SheetPlacement sheetPlacement(std::size_t i, int w, int h) {
    SheetPlacement p;
    if (w < h) {
        p.height = kSheetCell;
        p.width = static_cast<int>(int64_t{w} * kSheetCell / h);
    } else {
        p.width = kSheetCell;
        p.height = static_cast<int>(int64_t{h} * kSheetCell / w);
    }
    // A very thin image would round to zero: 10000 x 1 gives height 0, which is raised to 1.
    p.width = std::max(p.width, 1);
    p.height = std::max(p.height, 1);
    p.x = static_cast<int>(i % 2) * kSheetCell + (kSheetCell - p.width) / 2;
    p.y = static_cast<int>(i / 2) * kSheetCell + (kSheetCell - p.height) / 2;
    return p;
}

Result<std::vector<corehost::Image>> packBreakdownImages(const std::vector<corehost::Image>& images) {
    if (images.size() < 2) return images;
    const int width = 2 * kSheetCell;
    // Rounds up to whole rows: three images take two rows, 3072 pixels high.
    const int height = static_cast<int>((images.size() + 1) / 2) * kSheetCell;
    std::vector<uint8_t> sheet(static_cast<std::size_t>(width) * height * 3, 0xff);
    // Each image is decoded, scaled and drawn into its own cell, so a few run side by side; the
    // first failure in order is the answer.
    std::vector<std::optional<Error>> failed(images.size());
    auto draw = [&](std::size_t i) -> Status {
        auto bytes = Base64Decode(images[i].data);
        KYV_TRY(bytes);
        auto px = Decode(*bytes);
        KYV_TRY(px);
        const SheetPlacement at = sheetPlacement(i, px->w, px->h);
        std::vector<uint8_t> scaled(static_cast<std::size_t>(at.width) * at.height * 4);
        // Strides of 0 mean tightly packed rows. Channel 3 is named as alpha, so colours are
        // weighted by it while scaling.
        if (!stbir_resize_uint8_generic(px->rgba.get(), px->w, px->h, 0, scaled.data(), at.width, at.height, 0, 4, 3, 0,
                                        STBIR_EDGE_CLAMP, STBIR_FILTER_CATMULLROM, STBIR_COLORSPACE_LINEAR, nullptr))
            return fail("image: scaling failed");
        // Over the white background: a transparent pixel stays white.
        for (int y = 0; y < at.height; ++y) {
            const uint8_t* src = scaled.data() + static_cast<std::size_t>(y) * at.width * 4;
            uint8_t* dst = sheet.data() + (static_cast<std::size_t>(at.y + y) * width + at.x) * 3;
            for (int x = 0; x < at.width; ++x, src += 4, dst += 3) {
                const unsigned a = src[3];
                if (a == 255) {
                    std::memcpy(dst, src, 3);
                    continue;
                }
                // Blends with white; the 127 rounds to nearest. Black at alpha 128 gives (0 +
                // 32385 + 127) / 255 = 127.
                for (int c = 0; c < 3; ++c) dst[c] = static_cast<uint8_t>((src[c] * a + 255 * (255 - a) + 127) / 255);
            }
        }
        return ok();
    };
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        // The atomic counter hands out each index once.
        for (std::size_t i; (i = next++) < images.size();)
            if (auto st = draw(i); !st) failed[i] = st.error();
    };
    // At most four decoded images in memory at once.
    const std::size_t workers = std::min<std::size_t>({images.size(), 4, std::max(1u, std::thread::hardware_concurrency())});
    std::vector<std::jthread> pool;
    // Starts at 1 because the calling thread is itself a worker.
    for (std::size_t w = 1; w < workers; ++w) pool.emplace_back(work);
    work();
    // Destroying the jthreads joins them; the errors and the sheet must not be read before that.
    pool.clear();
    for (auto& e : failed)
        if (e) return fail(*e);
    std::string jpeg;
    if (!stbi_write_jpg_to_func(Append, &jpeg, width, height, 3, sheet.data(), 80)) return fail("jpeg: encoding failed");
    if (jpeg.size() > kSheetBytes) return fail(std::string(kBreakdownImageLimit));
    return std::vector<corehost::Image>{{"image/jpeg", Base64Encode(jpeg)}};
}

}  // namespace kyv::todo::pro::preview

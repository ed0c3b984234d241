// The breakdown's contact sheet from 8 JPEGs of 2048 x 1536 (as the page prepares them), beside
// its limit measured in the same run: decoding the same 8 JPEGs and encoding a sheet of the same
// size at the same quality without scaling. Goal: within 1.5 times the limit.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <stb_image.h>
#include <stb_image_write.h>

#include "bench/stats.h"
#include "common/crypto.h"
#include "todo/pro/preview/images.h"

using namespace kyv;
namespace preview = kyv::todo::pro::preview;
namespace corehost = kyv::todo::pro::corehost;

namespace {

void Append(void* ctx, void* data, int size) { static_cast<std::string*>(ctx)->append(static_cast<char*>(data), size); }

// A photo-like picture: smooth gradients with noise, so the JPEG is of a realistic size.
std::string Photo(int w, int h, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> noise(-12, 12);
    std::vector<uint8_t> px(static_cast<std::size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = px.data() + (static_cast<std::size_t>(y) * w + x) * 3;
            p[0] = static_cast<uint8_t>(std::clamp((x * 255 / w + static_cast<int>(seed) * 30) % 256 + noise(rng), 0, 255));
            p[1] = static_cast<uint8_t>(std::clamp(y * 255 / h + noise(rng), 0, 255));
            p[2] = static_cast<uint8_t>(std::clamp(((x + y) * 255 / (w + h)) + noise(rng), 0, 255));
        }
    std::string out;
    stbi_write_jpg_to_func(Append, &out, w, h, 3, px.data(), 85);
    return out;
}

}  // namespace

int main() {
    constexpr int kRuns = 5;
    std::vector<corehost::Image> images;
    std::size_t bytes = 0;
    for (unsigned i = 0; i < 8; ++i) {
        std::string jpeg = Photo(2048, 1536, i);
        bytes += jpeg.size();
        images.push_back({"image/jpeg", Base64Encode(jpeg)});
    }
    std::printf("breakdown sheet of 8 JPEGs of 2048 x 1536 (%zu KiB in all), median of %d runs\n", bytes / 1024, kRuns);

    std::size_t sheetBytes = 0;
    auto figure = [&] {
        auto r = preview::packBreakdownImages(images);
        if (!r) std::fprintf(stderr, "pack: %s\n", r.error().message.c_str());
        else sheetBytes = r->front().data.size();
    };
    // The same decoding and a sheet of the same size encoded the same way, nothing scaled: each
    // image's top left 1536 x 1536 copied into its cell.
    auto limit = [&] {
        const int w = 2 * preview::kSheetCell, h = 4 * preview::kSheetCell;
        std::vector<uint8_t> sheet(static_cast<std::size_t>(w) * h * 3, 0xff);
        for (std::size_t i = 0; i < images.size(); ++i) {
            auto data = Base64Decode(images[i].data);
            int iw = 0, ih = 0, comp = 0;
            stbi_uc* px = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(data->data()),
                                                static_cast<int>(data->size()), &iw, &ih, &comp, 3);
            const int cw = std::min(iw, preview::kSheetCell), ch = std::min(ih, preview::kSheetCell);
            for (int y = 0; y < ch; ++y)
                std::memcpy(sheet.data() + (static_cast<std::size_t>((i / 2) * preview::kSheetCell + y) * w +
                                            (i % 2) * preview::kSheetCell) * 3,
                            px + static_cast<std::size_t>(y) * iw * 3, static_cast<std::size_t>(cw) * 3);
            stbi_image_free(px);
        }
        std::string jpeg;
        stbi_write_jpg_to_func(Append, &jpeg, w, h, 3, sheet.data(), 80);
        Base64Encode(jpeg);
    };
    figure();
    limit();
    bench::Paired p = bench::Alternate(kRuns, figure, limit);
    bench::PrintPaired("contact sheet (decode, scale, draw, encode)", p, "decode 8 + encode a sheet, no scaling");
    std::printf("  sheet: %zu base64 characters; goal: ratio at most 1.50 -> %s\n", sheetBytes,
                p.ratio <= 1.5 ? "met" : "NOT met");
    return 0;
}

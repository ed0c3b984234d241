// The image checks of the task previews and the contact sheet, on images made here with stb.
#include "todo/pro/preview/images.h"

#include <gtest/gtest.h>
#include <stb_image.h>
#include <stb_image_write.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/crypto.h"

namespace kyv::todo::pro::preview {
namespace {

// stb may deliver its output in several pieces, so each call adds to the string behind ctx.
void Append(void* ctx, void* data, int size) { static_cast<std::string*>(ctx)->append(static_cast<char*>(data), size); }

// A w x h image of one colour, encoded as PNG or JPEG.
std::string Encoded(int w, int h, bool png, uint8_t r = 200, uint8_t g = 30, uint8_t b = 30) {
    // Three bytes a pixel without alpha, so these images take the opaque path when drawn on a
    // sheet.
    std::vector<uint8_t> px(static_cast<std::size_t>(w) * h * 3);
    for (std::size_t i = 0; i < px.size(); i += 3) px[i] = r, px[i + 1] = g, px[i + 2] = b;
    std::string out;
    if (png) stbi_write_png_to_func(Append, &out, w, h, 3, px.data(), w * 3);
    else stbi_write_jpg_to_func(Append, &out, w, h, 3, px.data(), 90);
    return out;
}

// The head of a PNG of any size: the signature and its header chunk, no pixels.
std::string PNGHead(uint32_t w, uint32_t h) {
    std::string s("\x89PNG\r\n\x1a\n", 8);
    // Writes the most significant byte first, the order PNG uses for its integers.
    auto be = [&](uint32_t v) {
        for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    // The chunk length: two 4-byte sizes and the 5 bytes that follow them.
    be(13);
    s += "IHDR";
    be(w);
    be(h);
    // The explicit length keeps the zero bytes, at which a plain C string would end.
    s += std::string("\x08\x02\x00\x00\x00", 5);
    be(0);  // the checksum is not read
    return s;
}

std::string URL(std::string_view type, std::string_view bytes) {
    return "data:" + std::string(type) + ";base64," + Base64Encode(bytes);
}

// Runs each URL through both checks, since they differ on purpose: the prepared check reads type
// and dimensions from the header, the source check stops at the signature. That is why 8193 x 1
// and the truncated header fail the first and pass the second.
TEST(PreviewImages, PreparedAndSourceChecks) {
    const std::string png = Encoded(4, 3, true), jpeg = Encoded(4, 3, false);
    const std::string gif = "GIF89a" + std::string("\x01\x00\x01\x00\x00\x00\x00;", 8);
    const std::string webp = std::string("RIFF\x1a\x00\x00\x00WEBPVP8 ", 16) + std::string(14, '\0');
    std::string wrapped = URL("image/png", png);
    // The prefix "data:image/png;base64," is 22 characters long, so position 40 lies inside the
    // base64 text.
    wrapped.insert(40, "\n");
    std::string badPad = URL("image/png", png);
    // One character less leaves a length that is not a multiple of four.
    badPad.pop_back();
    struct Case {
        std::string name, url;
        bool prepared, source;
    };
    // The size rows sit on the limits: 5000 x 4000 is exactly 20,000,000 pixels, 8192 x 2442 is
    // 4,864 over, and 8193 is one past the longest side. The last row adds 4 MiB of zeros to a
    // valid PNG, which is too much for a prepared image but well within the source limit.
    const std::vector<Case> cases{
        {"png", URL("image/png", png), true, true},
        {"jpeg", URL("image/jpeg", jpeg), true, true},
        {"png declared as jpeg", URL("image/jpeg", png), false, false},
        {"gif", URL("image/gif", gif), false, true},
        {"webp", URL("image/webp", webp), false, true},
        {"webp declared as png", URL("image/png", webp), false, false},
        {"5000 x 4000", URL("image/png", PNGHead(5000, 4000)), true, true},
        {"8192 x 2442", URL("image/png", PNGHead(8192, 2442)), false, true},
        {"8193 x 1", URL("image/png", PNGHead(8193, 1)), false, true},
        {"0 x 5", URL("image/png", PNGHead(0, 5)), false, true},
        {"truncated header", URL("image/png", png.substr(0, 20)), false, true},
        {"line break in base64", wrapped, false, false},
        {"bad padding", badPad, false, false},
        {"empty", "data:image/png;base64,", false, false},
        {"no prefix", Base64Encode(png), false, false},
        {"other type", URL("image/bmp", png), false, false},
        {"too large to prepare", URL("image/png", png + std::string(kPreparedImageBytes, '\0')), false, true},
    };
    for (const auto& c : cases) {
        auto p = captureImage(c.url);
        EXPECT_EQ(bool(p), c.prepared) << c.name;
        if (p) {
            // Dropping the 5 characters of "data:" leaves type and payload, so this proves the
            // base64 comes back unchanged.
            EXPECT_EQ(p->mime + ";base64," + p->data, c.url.substr(5)) << c.name;
        } else {
            EXPECT_EQ(p.error().message, "CAPTURE_IMAGE_INVALID") << c.name;
        }
        auto s = validateSourceImage(c.url);
        EXPECT_EQ(bool(s), c.source) << c.name;
        if (!s) {
            EXPECT_EQ(s.error().message, "CAPTURE_IMAGE_INVALID") << c.name;
        }
    }
    // The zeros alone reach the source limit, so the PNG in front of them takes the total over it.
    EXPECT_FALSE(validateSourceImage(URL("image/png", png + std::string(kSourceImageBytes, '\0'))));
}

struct Decoded {
    int w = 0, h = 0;
    std::vector<uint8_t> px;
    // Rows are stored top to bottom, three bytes a pixel. The coordinates are not checked, so
    // callers have to stay inside the image.
    const uint8_t* at(int x, int y) const { return px.data() + (static_cast<std::size_t>(y) * w + x) * 3; }
};

Decoded DecodeSheet(const corehost::Image& img) {
    auto bytes = Base64Decode(img.data);
    EXPECT_TRUE(bytes);
    Decoded d;
    int comp = 0;
    stbi_uc* p = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes->data()), static_cast<int>(bytes->size()),
                                       &d.w, &d.h, &comp, 3);
    EXPECT_NE(p, nullptr);
    // EXPECT_NE does not stop the function, so a null result is tested again before copying.
    if (p) d.px.assign(p, p + static_cast<std::size_t>(d.w) * d.h * 3);
    stbi_image_free(p);
    return d;
}

// The sheet is a lossy JPEG, so each channel may be off by up to 11.
bool Near(const uint8_t* px, int r, int g, int b) {
    return std::abs(px[0] - r) < 12 && std::abs(px[1] - g) < 12 && std::abs(px[2] - b) < 12;
}

TEST(PreviewImages, ContactSheet) {
    // Where each image lands: cells of 1536 two a row, the image fitted and centred.
    struct Place {
        std::size_t i;
        int w, h;
        SheetPlacement want;
    };
    // The first row is 3000 x 1000: full width 1536, height 1000 * 1536 / 3000 = 512, hence y =
    // (1536 - 512) / 2 = 512. The last checks that a height rounded to 0 becomes 1, at 1536 + 1535
    // / 2 = 2303.
    for (const auto& c : std::vector<Place>{{0, 3000, 1000, {0, 512, 1536, 512}},
                                            {1, 1000, 2000, {1536 + 384, 0, 768, 1536}},
                                            {2, 800, 800, {0, 1536, 1536, 1536}},
                                            {3, 10000, 1, {1536, 1536 + 767, 1536, 1}}}) {
        SheetPlacement got = sheetPlacement(c.i, c.w, c.h);
        EXPECT_EQ(std::tie(got.x, got.y, got.width, got.height),
                  std::tie(c.want.x, c.want.y, c.want.width, c.want.height))
            << c.i;
    }

    const corehost::Image red{"image/png", Base64Encode(Encoded(300, 100, true, 220, 20, 20))};
    const corehost::Image blue{"image/jpeg", Base64Encode(Encoded(100, 200, false, 20, 20, 220))};
    const corehost::Image green{"image/png", Base64Encode(Encoded(50, 50, true, 20, 200, 20))};

    // A single image keeps its type and its exact data, so it is not compressed a second time.
    auto one = packBreakdownImages({blue});
    ASSERT_TRUE(one);
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ((*one)[0].mime, "image/jpeg");
    EXPECT_EQ((*one)[0].data, blue.data);

    auto two = packBreakdownImages({red, blue});
    ASSERT_TRUE(two) << two.error().message;
    ASSERT_EQ(two->size(), 1u);
    EXPECT_EQ((*two)[0].mime, "image/jpeg");
    Decoded sheet = DecodeSheet((*two)[0]);
    EXPECT_EQ(sheet.w, 3072);
    EXPECT_EQ(sheet.h, 1536);
    // The wide image fills its cell's width, 512 high from y 512; white above and below it.
    EXPECT_TRUE(Near(sheet.at(768, 768), 220, 20, 20));
    // The red band covers rows 512 to 1023; 200 and 1300 lie on either side of it.
    EXPECT_TRUE(Near(sheet.at(768, 200), 255, 255, 255));
    EXPECT_TRUE(Near(sheet.at(768, 1300), 255, 255, 255));
    // The tall one is 768 wide, centred in the second cell.
    EXPECT_TRUE(Near(sheet.at(1536 + 768, 768), 20, 20, 220));
    // The blue image starts at x = 1536 + 384 = 1920, so 1736 falls in the white margin to its
    // left.
    EXPECT_TRUE(Near(sheet.at(1536 + 200, 768), 255, 255, 255));

    auto three = packBreakdownImages({red, blue, green});
    ASSERT_TRUE(three);
    sheet = DecodeSheet((*three)[0]);
    EXPECT_EQ(sheet.w, 3072);
    EXPECT_EQ(sheet.h, 3072);
    // The square image is enlarged from 50 to 1536 pixels and fills the first cell of the second
    // row.
    EXPECT_TRUE(Near(sheet.at(768, 1536 + 768), 20, 200, 20));
    EXPECT_TRUE(Near(sheet.at(1536 + 768, 1536 + 768), 255, 255, 255));  // the empty last cell

    // A truncated image fails to decode; nothing is packed.
    const std::string png = Encoded(64, 64, true);
    // The first image is sound, so this also shows that one bad image fails the whole call.
    auto cut = packBreakdownImages({red, {"image/png", Base64Encode(png.substr(0, png.size() / 2))}});
    EXPECT_FALSE(cut);
}

}  // namespace
}  // namespace kyv::todo::pro::preview

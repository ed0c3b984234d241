/*
 * Names a content type from the leading bytes of some data. SniffContentType cuts the input to
 * kSniffLength bytes and tries its tests in a fixed order, the first match winning: HTML tags, an
 * XML declaration, the masked signatures of kPatterns, MP4, RAR, and last a search for control
 * bytes that tells binary from text. The returned views point at string literals, so they do not
 * depend on the input's lifetime.
 */
#include "common/sniff.h"

#include <array>

namespace kyv {
namespace {

bool IsWhitespace(unsigned char c) { return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20; }
bool IsTagEnd(unsigned char c) { return c == 0x20 || c == 0x3E; }

// The mask is read at each index of bytes, so it must be at least as long. It is applied to the
// input alone: where a mask byte is zero the pattern byte must be zero too, or nothing could
// match.
struct Masked {
    std::string_view bytes, mask, type;
};

bool Matches(std::string_view head, const Masked& p) {
    if (head.size() < p.bytes.size()) return false;
    for (std::size_t i = 0; i < p.bytes.size(); ++i)
        if ((static_cast<unsigned char>(head[i]) & static_cast<unsigned char>(p.mask[i])) !=
            static_cast<unsigned char>(p.bytes[i]))
            return false;
    return true;
}

// An HTML start after leading white space, compared without case, ending in a space or ">".
bool StartsHtml(std::string_view head, std::string_view tag) {
    std::size_t i = 0;
    while (i < head.size() && IsWhitespace(static_cast<unsigned char>(head[i]))) ++i;
    head.remove_prefix(i);
    // Also refuses a head exactly as long as the tag, since the byte after the tag is read below.
    if (head.size() <= tag.size()) return false;
    for (std::size_t k = 0; k < tag.size(); ++k) {
        char c = head[k];
        // Only the input is folded to upper case, so the tags passed in must be written in upper
        // case.
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != tag[k]) return false;
    }
    return IsTagEnd(static_cast<unsigned char>(head[tag.size()]));
}

// Takes the length by hand because a view built from a plain literal ends at the first NUL; the
// icon signatures would shrink to nothing and match every input.
constexpr std::string_view B(const char* s, std::size_t n) { return std::string_view(s, n); }

const std::array<Masked, 24> kPatterns = {{
    {"%PDF-", "\xff\xff\xff\xff\xff", "application/pdf"},
    {"%!PS-Adobe-", "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", "application/postscript"},
    {"\xfe\xff", "\xff\xff", "text/plain"},
    {"\xff\xfe", "\xff\xff", "text/plain"},
    {"\xef\xbb\xbf", "\xff\xff\xff", "text/plain"},
    {B("\x00\x00\x01\x00", 4), "\xff\xff\xff\xff", "image/x-icon"},
    {B("\x00\x00\x02\x00", 4), "\xff\xff\xff\xff", "image/x-icon"},
    {"BM", "\xff\xff", "image/bmp"},
    {"GIF87a", "\xff\xff\xff\xff\xff\xff", "image/gif"},
    {"GIF89a", "\xff\xff\xff\xff\xff\xff", "image/gif"},
    {B("RIFF\x00\x00\x00\x00WEBPVP", 14), B("\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff\xff\xff", 14),
     "image/webp"},
    {"\x89PNG\r\n\x1a\n", "\xff\xff\xff\xff\xff\xff\xff\xff", "image/png"},
    {"\xff\xd8\xff", "\xff\xff\xff", "image/jpeg"},
    {B("FORM\x00\x00\x00\x00" "AIFF", 12), B("\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff", 12), "audio/aiff"},
    {"ID3", "\xff\xff\xff", "audio/mpeg"},
    {B("OggS\x00", 5), "\xff\xff\xff\xff\xff", "application/ogg"},
    {B("MThd\x00\x00\x00\x06", 8), "\xff\xff\xff\xff\xff\xff\xff\xff", "audio/midi"},
    {B("RIFF\x00\x00\x00\x00" "AVI ", 12), B("\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff", 12), "video/avi"},
    {B("RIFF\x00\x00\x00\x00WAVE", 12), B("\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff", 12), "audio/wave"},
    {"\x1a\x45\xdf\xa3", "\xff\xff\xff\xff", "video/webm"},
    {"wOFF", "\xff\xff\xff\xff", "font/woff"},
    {"wOF2", "\xff\xff\xff\xff", "font/woff2"},
    {"\x1f\x8b\x08", "\xff\xff\xff", "application/x-gzip"},
    {"PK\x03\x04", "\xff\xff\xff\xff", "application/zip"},
}};

// An ISO base media file whose major or a compatible brand is "mp4".
bool IsMP4(std::string_view h) {
    if (h.size() < 12) return false;
    auto u = [&](std::size_t i) { return static_cast<unsigned char>(h[i]); };
    // A big-endian length: the bytes 00 00 00 18 give 24, and the head must hold that whole box.
    std::size_t box = (std::size_t{u(0)} << 24) | (std::size_t{u(1)} << 16) | (std::size_t{u(2)} << 8) | u(3);
    if (h.size() < box || box % 4 != 0 || h.substr(4, 4) != "ftyp") return false;
    if (h.substr(8, 3) == "mp4") return true;
    // Bytes 12 to 15 are not compared as a brand; the search goes on at 16, in steps of four, and
    // stays inside the box.
    for (std::size_t i = 16; i + 3 <= box; i += 4)
        if (h.substr(i, 3) == "mp4") return true;
    return false;
}

}  // namespace

std::string_view SniffContentType(std::string_view data) {
    std::string_view head = data.substr(0, kSniffLength);
    static constexpr std::array<std::string_view, 17> kHtml = {
        "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
        "<A",             "<STYLE", "<TITLE", "<B",     "<BODY",  "<BR",    "<P",  "<!--"};
    for (auto tag : kHtml)
        if (StartsHtml(head, tag)) return "text/html";
    {
        std::size_t i = 0;
        while (i < head.size() && IsWhitespace(static_cast<unsigned char>(head[i]))) ++i;
        if (head.substr(i).starts_with("<?xml")) return "text/xml";
    }
    for (const auto& p : kPatterns)
        if (Matches(head, p)) return p.type;
    if (IsMP4(head)) return "video/mp4";
    if (head.starts_with(B("Rar!\x1a\x07\x00", 7))) return "application/x-rar-compressed";
    // Tab, line feed, form feed, carriage return and 0x1B are let through. An empty head has no
    // byte to refuse and counts as text.
    for (unsigned char c : head)
        if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F))
            return "application/octet-stream";
    return "text/plain";
}

}  // namespace kyv

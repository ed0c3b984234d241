/*
 * Checks SniffContentType against a table of short heads and the type expected for each, covering
 * signatures, markup, an MP4 box and the text or binary fallback, and then with a control byte
 * placed past the sniffed length.
 */
#include "common/sniff.h"

#include <string>

#include <gtest/gtest.h>

namespace kyv {
namespace {

TEST(Sniff, ContentTypesOfFileHeads) {
    using namespace std::string_literals;
    struct Case {
        // Built with the s suffix, which keeps the NUL bytes inside a literal; a conversion from
        // const char* would stop at the first.
        std::string head;
        std::string_view want;
    };
    // In the MP4 head the length field 0x18 is 24, the exact size of that string; a larger value
    // would fail IsMP4.
    const Case cases[] = {
        {"\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, "image/png"},
        {"\xff\xd8\xff\xe0\0\x10JFIF"s, "image/jpeg"},
        {"GIF89a\x01\0"s, "image/gif"},
        {"RIFF\x24\0\0\0WEBPVP8 "s, "image/webp"},
        {"RIFF\x24\0\0\0WAVEfmt "s, "audio/wave"},
        {"BM\x36\0\0\0"s, "image/bmp"},
        {"\0\0\1\0\1\0"s, "image/x-icon"},
        {"%PDF-1.7\n"s, "application/pdf"},
        {"  \n<html><body>"s, "text/html"},
        {"<!doctype html>"s, "text/html"},
        {"<htmlx>"s, "text/plain"},  // not a tag of the list
        {"<?xml version=\"1.0\"?>"s, "text/xml"},
        {"PK\x03\x04\x14\0"s, "application/zip"},
        {"\0\0\0\x18" "ftypmp42\0\0\0\0isommp41"s, "video/mp4"},
        {"hello, world\n"s, "text/plain"},
        {"\xef\xbb\xbfhello"s, "text/plain"},
        {"\x01\x02\x03 binary"s, "application/octet-stream"},
        {""s, "text/plain"},
    };
    for (const auto& c : cases) EXPECT_EQ(SniffContentType(c.head), c.want) << c.head;
    // Only the head counts.
    EXPECT_EQ(SniffContentType(std::string(600, 'a') + "\x01"s), "text/plain");
}

}  // namespace
}  // namespace kyv

#pragma once
// Content-Length framing of standard input and output.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace kyv::core::app_server {

inline constexpr std::size_t kMaxFrameBody = 16 * 1024 * 1024;
// Bounds the reader sets on a header block, so a peer cannot make it buffer without end.
inline constexpr std::size_t kMaxHeaderLine = 64 * 1024;
inline constexpr std::size_t kMaxHeaderLines = 100;

// Reads frames from a file descriptor through one 8 KiB buffer.
class FrameReader {
public:
    explicit FrameReader(int fd) : fd_(fd) {}

    enum class Outcome { kBody, kEnd, kFailed };
    struct Frame {
        Outcome outcome;
        std::string body;   // kBody
        std::string error;  // kFailed
    };
    Frame Next();

private:
    // One line including its line feed, or what is left at the end of input. False on a read error.
    bool ReadLine(std::string& line, std::string& error);
    bool Fill(std::string& error);

    int fd_;
    char buf_[8192];
    std::size_t pos_ = 0, len_ = 0;
    bool eof_ = false;
};

// Reads a Content-Length value: unsigned decimal, one leading "+" allowed.
Result<uint64_t> ParseContentLength(std::string_view value);

// Writes "Content-Length: N\r\n\r\n" and the body, whole, to fd.
Status WriteFrame(int fd, std::string_view body);
// The same for a body given in pieces, written back to back.
Status WriteFrame(int fd, std::string_view head, std::string_view middle, std::string_view tail);

}  // namespace kyv::core::app_server

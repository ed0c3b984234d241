#pragma once
// Content-Length framing between kyv-todo and its assistant core: one header block with the
// body's length in decimal bytes, an empty line, then the body. Both programs read and write
// frames here; they differ only in how strictly they read a header block and in the sizes they
// accept (Dialect).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "common/error.h"

namespace kyv::framing {

enum class Dialect {
    // The core reading the host: header names in any letter case, lines without ":" passed over,
    // header text in UTF-8, bodies of 1 to 16 MiB.
    kCore,
    // The host reading the core: only "Content-Length" letter for letter (its value trimmed of
    // spaces and tabs), a line without ":" is an error, bodies of 0 to 64 MiB.
    kHost,
};

// Bounds on a header block, so that a peer cannot make the reader buffer without end.
inline constexpr std::size_t kMaxHeaderLine = 64 * 1024;
inline constexpr std::size_t kMaxHeaderLines = 100;

struct ReaderOptions {
    Dialect dialect = Dialect::kCore;
    std::size_t buffer = 8192;
    // Frame::header gets the header block exactly as read, up to and including its empty line.
    bool keep_header = false;
    // Called before each read of the descriptor, which may wait: a caller that holds frames back
    // to pass them on together hands them over here.
    std::function<void()> before_read;
};

// Reads frames from a file descriptor through one buffer; the body of a large frame goes
// straight into its string.
class FrameReader {
public:
    FrameReader(int fd, ReaderOptions opts);

    enum class Outcome { kBody, kEnd, kFailed };
    struct Frame {
        Outcome outcome = Outcome::kEnd;
        std::string body;    // kBody
        std::string error;   // kFailed
        std::string header;  // kBody, with keep_header
        std::size_t appended = 0;  // kBody: the body's size when it went onto the caller's text instead
    };
    // kEnd: the input ended where a frame would begin (for the core, also inside a header).
    Frame Next();
    // The same, but a body shorter than `limit` that the buffer holds whole goes onto the end of
    // `to` (Frame::appended) instead of into Frame::body: a reader that gathers small frames copies
    // each once. `to` is only written once the body is there, so before_read may hand it on.
    Frame Next(std::string& to, std::size_t limit);

private:
    Frame NextFrame(std::string* to, std::size_t limit);
    // One line including its line feed, or what is left at the end of input. False on a read error.
    bool ReadLine(std::string& line, std::string& error);
    bool Fill(std::string& error);
    Frame ReadBody(std::size_t length, std::string header);

    ssize_t Read(char* to, std::size_t n);

    int fd_;
    ReaderOptions opts_;
    std::vector<char> buf_;
    std::string line_;
    std::size_t pos_ = 0, len_ = 0;
    bool eof_ = false;
};

// A Content-Length value as the core reads it: unsigned decimal, one leading "+" allowed.
Result<uint64_t> ParseContentLength(std::string_view value);

// "Content-Length: N\r\n\r\n" for a body of n bytes.
std::string Header(std::size_t n);
// The whole frame of a body.
std::string Text(std::string_view body);

// While a writer on a non-blocking descriptor waits for room: why it should give up, or nothing
// to keep waiting.
using GiveUp = std::function<std::optional<Error>()>;

// Writes the frame of a body given in pieces, back to back, whole. A frame cut off by give_up
// has broken the stream.
Status Write(int fd, std::string_view body);
Status Write(int fd, std::string_view head, std::string_view middle, std::string_view tail,
             const GiveUp& give_up = nullptr);

// Gathers frames written back to back into one write: a writer that answers many small frames in
// a row pays one system call (and wakes its reader once) for all of them. Nothing reaches the
// descriptor before Flush, or before enough has gathered; a large frame goes out directly, after
// what was waiting. Flush before waiting for more work, or the peer waits too.
class BufferedWriter {
public:
    // Frames of this size or more are not copied; gathered frames go out once they reach it.
    static constexpr std::size_t kGather = 64 * 1024;

    explicit BufferedWriter(int fd) : fd_(fd) {}
    Status Write(std::string_view head, std::string_view middle = {}, std::string_view tail = {});
    Status Flush();
    bool empty() const { return pending_.empty(); }

private:
    int fd_;
    std::string pending_;
};

}  // namespace kyv::framing

/*
 * Reads and writes messages made of a Content-Length header, an empty line and a body. FrameReader
 * fills one buffer from the descriptor, takes header lines out of it, checks the length by the
 * rules of its dialect and then collects the body. Position, fill level and end-of-stream flag
 * live on between calls, so bytes read past one body start the next frame's header. Writing
 * gathers header and body pieces into writev calls, and BufferedWriter joins small frames in
 * memory until they reach a threshold or Flush is called.
 */
#include "common/framing.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <optional>

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/protocol.h"
#include "common/unicode.h"

namespace kyv::framing {
namespace {

std::string_view StripLineEnd(std::string_view l) {
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.remove_suffix(1);
    return l;
}

std::string_view TrimSpacesAndTabs(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}

// Folds ASCII letters only. The host dialect does not come here: it compares the name exactly.
bool IsContentLengthAnyCase(std::string_view name) {
    static constexpr std::string_view kName = "content-length";
    if (name.size() != kName.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kName[i]) return false;
    }
    return true;
}

// A decimal integer with an optional sign, as the host reads a length; nullopt when it does not
// parse, is negative or does not fit.
std::optional<uint64_t> ParseHostLength(std::string_view v) {
    bool negative = false;
    if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
        negative = v[0] == '-';
        v.remove_prefix(1);
    }
    if (v.empty()) return std::nullopt;
    uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t d = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, so n cannot wrap. With n = 922337203685477580 a next digit 7
        // just reaches INT64_MAX and passes, while 8 is refused.
        if (n > (INT64_MAX - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    // "-0" is accepted as zero.
    if (negative && n != 0) return std::nullopt;
    return n;
}

}  // namespace

// Unlike ParseHostLength this covers the full uint64_t range and takes no minus sign, which fails
// as an invalid digit. The caller applies the frame limit.
Result<uint64_t> ParseContentLength(std::string_view v) {
    if (v.empty()) return fail("cannot parse integer from empty string");
    std::size_t i = 0;
    if (v[0] == '+') {
        i = 1;
        // A lone "+" has to be caught here, since the loop below would not run and would yield 0.
        if (v.size() == 1) return fail("invalid digit found in string");
    }
    uint64_t n = 0;
    for (; i < v.size(); ++i) {
        char c = v[i];
        if (c < '0' || c > '9') return fail("invalid digit found in string");
        uint64_t d = static_cast<uint64_t>(c - '0');
        if (n > (UINT64_MAX - d) / 10) return fail("number too large to fit in target type");
        n = n * 10 + d;
    }
    return n;
}

// At least one byte, because a read of size zero returns 0 and Fill would take that for the end of
// the stream.
FrameReader::FrameReader(int fd, ReaderOptions opts) : fd_(fd), opts_(opts), buf_(std::max<std::size_t>(opts.buffer, 1)) {}

ssize_t FrameReader::Read(char* to, std::size_t n) {
    if (opts_.before_read) opts_.before_read();
    return ::read(fd_, to, n);
}

// Overwrites the buffer from its start, so call it only when everything in it has been consumed.
// End of stream also returns true; callers must look at eof_ afterwards.
bool FrameReader::Fill(std::string& error) {
    for (;;) {
        ssize_t n = Read(buf_.data(), buf_.size());
        if (n > 0) {
            pos_ = 0;
            len_ = static_cast<std::size_t>(n);
            return true;
        }
        if (n == 0) {
            eof_ = true;
            pos_ = len_ = 0;
            return true;
        }
        if (errno == EINTR) continue;
        error = std::strerror(errno);
        return false;
    }
}

// Leaves the '\n' on the line. A line without one means the stream ended there, and an empty line
// means it ended before any byte; false is kept for read errors and overlong lines.
bool FrameReader::ReadLine(std::string& line, std::string& error) {
    line.clear();
    for (;;) {
        if (pos_ == len_) {
            if (eof_) return true;
            if (!Fill(error)) return false;
            if (eof_) return true;
        }
        const char* start = buf_.data() + pos_;
        const void* nl = std::memchr(start, '\n', len_ - pos_);
        std::size_t take = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) + 1 : len_ - pos_;
        line.append(start, take);
        pos_ += take;
        // The limit counts the line's text; its "\r\n" ending comes on top.
        if (StripLineEnd(line).size() > kMaxHeaderLine || line.size() > kMaxHeaderLine + 2) {
            // Checked after every piece, not at the newline, so a line that never ends is refused
            // after about one buffer too many.
            error = fmt::format("header line longer than {} bytes", kMaxHeaderLine);
            return false;
        }
        if (nl) return true;
    }
}

FrameReader::Frame FrameReader::Next() { return NextFrame(nullptr, 0); }

FrameReader::Frame FrameReader::Next(std::string& to, std::size_t limit) { return NextFrame(&to, limit); }

// With `to` set, a body shorter than `limit` that is already buffered is appended there and the
// frame's own body stays empty. Otherwise the body comes back inside the frame, so callers passing
// `to` must handle both.
FrameReader::Frame FrameReader::NextFrame(std::string* to, std::size_t limit) {
    auto failed = [](std::string e) { return Frame{Outcome::kFailed, {}, std::move(e), {}}; };
    const bool host = opts_.dialect == Dialect::kHost;
    std::optional<uint64_t> length;
    // The line's buffer is kept from frame to frame.
    std::string& line = line_;
    std::string error, header;
    // Header lines are counted without the empty line that ends them.
    for (std::size_t lines = 0;; ++lines) {
        if (!ReadLine(line, error)) return failed(error);
        if (line.empty()) {
            // For the host, the stream may end only before a frame's first header line. The other
            // dialect reports a plain end even after some headers.
            if (host && lines > 0) return failed("EOF");
            return Frame{Outcome::kEnd, {}, {}, {}};
        }
        if (host && line.back() != '\n') return failed("EOF");
        // Added before the test for the empty line, so the kept header includes that line and the
        // original line endings.
        if (opts_.keep_header) header += line;
        if (!host && !unicode::IsValidUtf8(line)) return failed("stream did not contain valid UTF-8");
        std::string_view l = StripLineEnd(line);
        if (host ? l.empty() : unicode::TrimSpace(l).empty()) break;
        // Comes after the empty-line test, so exactly kMaxHeaderLines lines are still accepted.
        if (lines == kMaxHeaderLines) return failed(fmt::format("more than {} header lines", kMaxHeaderLines));
        auto colon = l.find(':');
        if (colon == std::string_view::npos) {
            if (host) return failed(fmt::format("malformed frame header: {}", unicode::Quote(l)));
            continue;
        }
        if (host) {
            // Case matters here: "content-length" is skipped like an unknown header, and the frame
            // then fails for lack of a length.
            if (l.substr(0, colon) != "Content-Length") continue;
            std::string_view value = TrimSpacesAndTabs(l.substr(colon + 1));
            auto n = ParseHostLength(value);
            if (!n) return failed(fmt::format("invalid Content-Length {}", unicode::Quote(value)));
            length = *n;
        } else {
            if (!IsContentLengthAnyCase(unicode::TrimSpace(l.substr(0, colon)))) continue;
            auto n = ParseContentLength(unicode::TrimSpace(l.substr(colon + 1)));
            if (!n) return failed(n.error().message);
            // A repeated header replaces the earlier value, in both dialects.
            length = *n;
        }
    }
    if (host) {
        if (!length) return failed("frame is missing Content-Length");
        if (*length > protocol::kHostMaxFrameBody) return failed("frame exceeds 64MiB");
    } else {
        if (!length) return failed("Content-Length is required");
        // An empty body is an error here, while the host dialect allows it.
        if (*length == 0 || *length > protocol::kCoreMaxFrameBody)
            return failed(fmt::format("invalid frame length: {}", *length));
    }
    auto n = static_cast<std::size_t>(*length);
    if (to != nullptr && n < limit && len_ - pos_ >= n) {
        to->append(buf_.data() + pos_, n);
        pos_ += n;
        return Frame{Outcome::kBody, {}, {}, std::move(header), n};
    }
    return ReadBody(n, std::move(header));
}

// Allocates the whole body up front, so the length must already have passed the dialect's limit.
FrameReader::Frame FrameReader::ReadBody(std::size_t length, std::string header) {
    const bool host = opts_.dialect == Dialect::kHost;
    // Not resize_and_overwrite: g++ 12's library hands its callback the grown capacity rather
    // than the length asked for.
    std::string body(length, '\0');
    // Takes no more than the body needs: with 10 bytes buffered and a body of 4, the other 6 stay
    // for the next frame.
    std::size_t have = std::min(len_ - pos_, body.size());
    std::memcpy(body.data(), buf_.data() + pos_, have);
    pos_ += have;
    // The rest goes straight into the body, without passing through the buffer.
    while (have < body.size()) {
        if (eof_) {
            std::string e = host ? (have == 0 ? "EOF" : "unexpected EOF") : "failed to fill whole buffer";
            return Frame{Outcome::kFailed, {}, std::move(e), {}};
        }
        // Asks for just the missing bytes, so this read cannot swallow the start of the next
        // frame.
        ssize_t n = Read(body.data() + have, body.size() - have);
        if (n > 0) {
            have += static_cast<std::size_t>(n);
        } else if (n == 0) {
            // Only noted here; the next pass of the loop turns it into the dialect's error.
            eof_ = true;
        } else if (errno != EINTR) {
            return Frame{Outcome::kFailed, {}, std::strerror(errno), {}};
        }
    }
    return Frame{Outcome::kBody, std::move(body), {}, std::move(header)};
}

std::string Header(std::size_t n) { return fmt::format("Content-Length: {}\r\n\r\n", n); }

std::string Text(std::string_view body) { return Header(body.size()).append(body); }

Status Write(int fd, std::string_view body) { return Write(fd, body, {}, {}); }

namespace {

// Writes the pieces back to back, whole.
Status WritePieces(int fd, std::initializer_list<std::string_view> pieces, const GiveUp& give_up) {
    // Room for the header and three body pieces. Passing more pieces needs a larger array.
    iovec iov[4];
    int count = 0;
    for (std::string_view piece : pieces)
        if (!piece.empty()) iov[count++] = {const_cast<char*>(piece.data()), piece.size()};
    int first = 0;
    while (first < count) {
        ssize_t n = ::writev(fd, iov + first, count - first);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(std::strerror(errno));
            // No room in the pipe: wait for the reader, in short steps so that a reason to give
            // up is seen.
            for (;;) {
                // Asked only when the descriptor has no room, so not on one that blocks in writev.
                // Giving up can leave part of a frame written.
                if (give_up)
                    if (auto why = give_up()) return fail(*why);
                pollfd p{fd, POLLOUT, 0};
                int r = ::poll(&p, 1, give_up ? 20 : -1);
                // A poll failure other than EINTR also leaves the loop, and the next writev
                // reports what is wrong.
                if (r > 0 || (r < 0 && errno != EINTR)) break;
            }
            continue;
        }
        // Steps over what was accepted. If pieces of 30 and 10 bytes got 35 written, the first is
        // passed and the second resumes 5 bytes in.
        auto left = static_cast<std::size_t>(n);
        while (first < count && left >= iov[first].iov_len) {
            left -= iov[first].iov_len;
            ++first;
        }
        if (first < count) {
            iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
            iov[first].iov_len -= left;
        }
    }
    return ok();
}

}  // namespace

Status Write(int fd, std::string_view head, std::string_view middle, std::string_view tail, const GiveUp& give_up) {
    std::string header = Header(head.size() + middle.size() + tail.size());
    return WritePieces(fd, {header, head, middle, tail}, give_up);
}

// Success for a small frame may mean it is only held in pending_, so call Flush when the reader
// must see it.
Status BufferedWriter::Write(std::string_view head, std::string_view middle, std::string_view tail) {
    std::size_t n = head.size() + middle.size() + tail.size();
    if (n >= kGather) {
        // Earlier small frames go out first to keep the order; the large one is then written
        // without being copied.
        KYV_TRY(Flush());
        return framing::Write(fd_, head, middle, tail);
    }
    fmt::format_to(std::back_inserter(pending_), "Content-Length: {}\r\n\r\n", n);
    pending_.append(head).append(middle).append(tail);
    return pending_.size() >= kGather ? Flush() : ok();
}

Status BufferedWriter::Flush() {
    if (pending_.empty()) return ok();
    auto s = WritePieces(fd_, {pending_}, nullptr);
    // Cleared even after a failure, because part of the data may already be out and sending it
    // again would break the framing.
    pending_.clear();
    return s;
}

}  // namespace kyv::framing

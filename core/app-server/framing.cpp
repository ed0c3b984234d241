/*
 * Turns a byte stream on a file descriptor into length-prefixed message bodies and writes bodies
 * back in the same form. FrameReader::Next drives the reading side: it takes header lines through
 * ReadLine, which refills the shared buffer through Fill, then copies buffered body bytes and
 * reads the remainder directly. The buffer position, its length and the end-of-input flag persist
 * between calls, so bytes read past one frame begin the next. A failure can leave the stream in
 * the middle of a frame, with nothing here to find the next boundary. WriteFrame keeps no state
 * and loops until the kernel has taken the header and body.
 */
#include "core/app-server/framing.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <sys/uio.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/unicode.h"

namespace kyv::core::app_server {

// A lone "+" is refused, and so is a minus sign or an inner space, because the loop accepts digits
// only. Next trims surrounding whitespace before calling.
Result<uint64_t> ParseContentLength(std::string_view v) {
    if (v.empty()) return fail("cannot parse integer from empty string");
    std::size_t i = 0;
    if (v[0] == '+') {
        i = 1;
        if (v.size() == 1) return fail("invalid digit found in string");
    }
    uint64_t n = 0;
    for (; i < v.size(); ++i) {
        char c = v[i];
        if (c < '0' || c > '9') return fail("invalid digit found in string");
        uint64_t d = static_cast<uint64_t>(c - '0');
        // Tests n * 10 + d against the limit without computing it, since unsigned arithmetic would
        // wrap silently. With n = 1844674407370955161, d = 5 just fits as UINT64_MAX, while d = 6
        // lowers the quotient to 1844674407370955160 and fails.
        if (n > (UINT64_MAX - d) / 10) return fail("number too large to fit in target type");
        n = n * 10 + d;
    }
    return n;
}

// Overwrites the buffer from its start, so call it only when pos_ == len_. End of input also
// returns true; the caller must look at eof_ to tell it from new data.
bool FrameReader::Fill(std::string& error) {
    for (;;) {
        ssize_t n = ::read(fd_, buf_, sizeof buf_);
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

bool FrameReader::ReadLine(std::string& line, std::string& error) {
    line.clear();
    for (;;) {
        if (pos_ == len_) {
            if (eof_) return true;
            if (!Fill(error)) return false;
            if (eof_) return true;
        }
        const char* start = buf_ + pos_;
        const void* nl = std::memchr(start, '\n', len_ - pos_);
        std::size_t take = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) + 1 : len_ - pos_;
        line.append(start, take);
        pos_ += take;
        // The limit counts the line's text; its "\r\n" ending comes on top.
        std::string_view text = line;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
        // The second test catches a run of carriage returns: they are stripped from text, so text
        // alone would stay short while line kept growing.
        if (text.size() > kMaxHeaderLine || line.size() > kMaxHeaderLine + 2) {
            error = fmt::format("header line longer than {} bytes", kMaxHeaderLine);
            return false;
        }
        if (nl) return true;
    }
}

FrameReader::Frame FrameReader::Next() {
    auto failed = [](std::string e) { return Frame{Outcome::kFailed, {}, std::move(e)}; };
    std::optional<uint64_t> length;
    std::string line, error;
    // Header lines are counted without the blank line that ends them.
    for (std::size_t lines = 0;; ++lines) {
        if (!ReadLine(line, error)) return failed(error);
        if (line.empty()) return Frame{Outcome::kEnd, {}, {}};
        if (!unicode::IsValidUtf8(line)) return failed("stream did not contain valid UTF-8");
        std::string_view l = line;
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.remove_suffix(1);
        if (unicode::TrimSpace(l).empty()) break;
        // The blank-line test above comes first, so 100 header lines followed by the blank one
        // pass, and a 101st header line fails.
        if (lines == kMaxHeaderLines) return failed(fmt::format("more than {} header lines", kMaxHeaderLines));
        auto colon = l.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view name = unicode::TrimSpace(l.substr(0, colon));
        static constexpr std::string_view kName = "content-length";
        bool match = name.size() == kName.size();
        for (std::size_t i = 0; match && i < name.size(); ++i) {
            char c = name[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            match = c == kName[i];
        }
        if (!match) continue;
        auto n = ParseContentLength(unicode::TrimSpace(l.substr(colon + 1)));
        if (!n) return failed(n.error().message);
        length = *n;
    }
    if (!length) return failed("Content-Length is required");
    // Checked before the body is allocated, so a peer's number cannot demand more than
    // kMaxFrameBody bytes.
    if (*length == 0 || *length > kMaxFrameBody) return failed(fmt::format("invalid frame length: {}", *length));

    // Not resize_and_overwrite: g++ 12's library hands its callback the grown capacity rather
    // than the length asked for.
    std::string body(static_cast<std::size_t>(*length), '\0');
    // The buffer may hold less than the body or more. With 100 bytes buffered and a body of 60, 60
    // are copied and 40 stay for the next frame.
    std::size_t have = std::min(len_ - pos_, body.size());
    std::memcpy(body.data(), buf_ + pos_, have);
    pos_ += have;
    // The rest goes straight into the body, without passing through the buffer.
    while (have < body.size()) {
        if (eof_) return failed("failed to fill whole buffer");
        ssize_t n = ::read(fd_, body.data() + have, body.size() - have);
        if (n > 0) {
            have += static_cast<std::size_t>(n);
        } else if (n == 0) {
            eof_ = true;
        } else if (errno != EINTR) {
            return failed(std::strerror(errno));
        }
    }
    return Frame{Outcome::kBody, std::move(body), {}};
}

Status WriteFrame(int fd, std::string_view body) { return WriteFrame(fd, body, {}, {}); }

Status WriteFrame(int fd, std::string_view head, std::string_view middle, std::string_view tail) {
    std::string header = fmt::format("Content-Length: {}\r\n\r\n", head.size() + middle.size() + tail.size());
    iovec iov[4];
    int count = 0;
    for (std::string_view piece : {std::string_view(header), head, middle, tail})
        if (!piece.empty()) iov[count++] = {const_cast<char*>(piece.data()), piece.size()};
    int first = 0;
    while (first < count) {
        ssize_t n = ::writev(fd, iov + first, count - first);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(std::strerror(errno));
        }
        auto left = static_cast<std::size_t>(n);
        // A write may stop anywhere. With pieces of 21, 2, 5 and 1 bytes and n = 22, the header is
        // skipped, left becomes 1, and the second piece resumes at its second byte. Using >= also
        // steps past a piece that ended exactly.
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

}  // namespace kyv::core::app_server

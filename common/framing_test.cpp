/*
 * Drives the framing readers and writers through real descriptors: memory files supply fixed
 * input, pipes carry what the writers send. The table tests put a string through a whole read loop
 * and compare the bodies, plus a closing error if there is one, as a single list, so the frames
 * before a failure and the failure's exact wording are both held fixed. The writing tests read
 * their frames back with FrameReader, keeping the header text to compare it too. The gathering
 * test also follows bytes through before_read, and the last table checks bare length values.
 */
#include "common/framing.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/protocol.h"

namespace kyv::framing {
namespace {

// A file holding `bytes`, read back from its start.
class Input {
public:
    // A memory file takes input of any size before anyone reads it; the 64 MiB frame below would
    // block a pipe for want of a reader.
    explicit Input(std::string_view bytes) : fd_(::memfd_create("frames", MFD_CLOEXEC)) {
        // The write leaves the file offset at the end, so the seek back that follows is needed:
        // without it the first read would report the end of input at once.
        EXPECT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::lseek(fd_, 0, SEEK_SET);
    }
    // Declare an Input before the FrameReader that uses its descriptor, so that it is closed after
    // the reader is gone.
    ~Input() { ::close(fd_); }
    int fd() const { return fd_; }

private:
    int fd_;
};

// Gathers bodies until the input ends; a failure becomes the last entry, prefixed "error: ". A
// clean end adds nothing, so empty input gives an empty list.
std::vector<std::string> ReadAll(std::string_view bytes, Dialect d) {
    Input in(bytes);
    FrameReader r(in.fd(), {.dialect = d, .buffer = 7});  // a small buffer splits lines across reads
    std::vector<std::string> out;
    for (;;) {
        auto f = r.Next();
        if (f.outcome == FrameReader::Outcome::kEnd) return out;
        // Reading stops at the first failure, since the place where another frame would begin is
        // no longer known.
        if (f.outcome == FrameReader::Outcome::kFailed) {
            out.push_back("error: " + f.error);
            return out;
        }
        out.push_back(f.body);
    }
}

TEST(Framing, HostReadsHeadersLetterForLetter) {
    struct Case {
        std::string input;
        std::vector<std::string> frames;
    };
    // Among the cases: a bare line feed ends a header line too; of two lengths the last one counts
    // (9, then 1, reads "z"); a leading space makes the name differ, so the length is missing;
    // 67108865 is 64 MiB plus one. Input that ends before the first body byte gives "EOF", after
    // part of the body "unexpected EOF".
    const std::vector<Case> cases = {
        {"Content-Length: 2\r\n\r\n{}Content-Length: 2\n\n[]", {"{}", "[]"}},
        {"Content-Length: \t 3 \t\r\n\r\nabc", {"abc"}},
        {"X-Other: y\r\nContent-Length: 9\r\nContent-Length: 1\r\n\r\nz", {"z"}},
        {"Content-Length: 0\r\n\r\n", {""}},
        {"Content-Length: +2\r\n\r\nok", {"ok"}},
        {"content-length: 2\r\n\r\n{}", {"error: frame is missing Content-Length"}},
        {" Content-Length: 2\r\n\r\n{}", {"error: frame is missing Content-Length"}},
        {"Content-Length 2\r\n\r\n{}", {"error: malformed frame header: \"Content-Length 2\""}},
        {"Content-Length: -1\r\n\r\n", {"error: invalid Content-Length \"-1\""}},
        {"Content-Length: 1x\r\n\r\n", {"error: invalid Content-Length \"1x\""}},
        {"Content-Length: 99999999999999999999\r\n\r\n", {"error: invalid Content-Length \"99999999999999999999\""}},
        {"Content-Length: 67108865\r\n\r\n", {"error: frame exceeds 64MiB"}},
        {"Content-Length: 5\r\n\r\nab", {"error: unexpected EOF"}},
        {"Content-Length: 5\r\n\r\n", {"error: EOF"}},
        {"Content-Length: 5\r\n", {"error: EOF"}},
        {"Content-Len", {"error: EOF"}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(ReadAll(c.input, Dialect::kHost), c.frames) << c.input;
}

TEST(Framing, CoreReadsNamesInAnyCaseAndBoundsBodies) {
    struct Case {
        std::string input;
        std::vector<std::string> frames;
    };
    // The refused lengths 0 and 16777217 (16 MiB plus one) lie just outside the range at either
    // end. A lone empty line is a complete header block without a length, hence an error and not
    // an end.
    const std::vector<Case> cases = {
        {"content-LENGTH : 2\r\nNo colon here\r\n\r\n{}", {"{}"}},
        {"Content-Length: 0\r\n\r\n", {"error: invalid frame length: 0"}},
        {"Content-Length: 16777217\r\n\r\n", {"error: invalid frame length: 16777217"}},
        {"\r\n", {"error: Content-Length is required"}},
        {"Content-Length: 2\xff\r\n\r\n{}", {"error: stream did not contain valid UTF-8"}},
        {"Content-Length: 3\r\n\r\nab", {"error: failed to fill whole buffer"}},
    };
    for (const auto& c : cases) EXPECT_EQ(ReadAll(c.input, Dialect::kCore), c.frames) << c.input;
}

// The accepting side of the limit, next to the refused 67108865 above.
TEST(Framing, HostAcceptsExactly64MiB) {
    std::string body(protocol::kHostMaxFrameBody, 'x');
    Input in(Text(body));
    FrameReader r(in.fd(), {.dialect = Dialect::kHost, .buffer = 65536, .keep_header = true});
    auto f = r.Next();
    ASSERT_EQ(f.outcome, FrameReader::Outcome::kBody) << f.error;
    // Comparing sizes keeps a mismatch from printing two 64 MiB strings.
    EXPECT_EQ(f.body.size(), body.size());
    EXPECT_EQ(f.header, "Content-Length: 67108864\r\n\r\n");
}

TEST(Framing, WritesPiecesAsOneFrame) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    // The pieces are 8, 11 and 1 bytes long, which gives the 20 in the header. So small a frame
    // fits in the pipe with nobody reading yet.
    ASSERT_TRUE(Write(p[1], R"({"id":1,)", R"("result":{})", "}"));
    ::close(p[1]);
    FrameReader r(p[0], {.dialect = Dialect::kHost, .keep_header = true});
    auto f = r.Next();
    EXPECT_EQ(f.header, "Content-Length: 20\r\n\r\n");
    EXPECT_EQ(f.body, R"({"id":1,"result":{}})");
    // Reached only because the write end is closed; with it open this call would wait.
    EXPECT_EQ(r.Next().outcome, FrameReader::Outcome::kEnd);
    ::close(p[0]);
}

TEST(Framing, BufferedFramesLeaveInOrderOnFlush) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    // Room for every frame of the test, which reads only once they are all written.
    ASSERT_GE(::fcntl(p[1], F_SETPIPE_SZ, 1 << 20), 1 << 20);
    // With a non-blocking read end, the read of the empty pipe below returns -1 instead of hanging
    // the test.
    ASSERT_EQ(::fcntl(p[0], F_SETFL, O_NONBLOCK), 0);
    BufferedWriter w(p[1]);
    ASSERT_TRUE(w.Write("a"));
    ASSERT_TRUE(w.Write("b", "c", "d"));
    char c;
    EXPECT_EQ(::read(p[0], &c, 1), -1) << "nothing goes out before a flush";
    // A large frame is not copied: what waits goes first, then the large frame.
    const std::string large(BufferedWriter::kGather, 'x');
    // A body of exactly kGather bytes already counts as large, so this call sends "a" and "bcd"
    // and then itself, leaving nothing pending.
    ASSERT_TRUE(w.Write(large));
    EXPECT_TRUE(w.empty());
    ASSERT_TRUE(w.Write("e"));
    ASSERT_TRUE(w.Flush());
    ::close(p[1]);
    // Clears O_NONBLOCK again for FrameReader; the write end is closed, so the loop still comes to
    // an end.
    ASSERT_EQ(::fcntl(p[0], F_SETFL, 0), 0);
    FrameReader r(p[0], {.dialect = Dialect::kHost, .keep_header = true});
    std::vector<std::string> bodies;
    for (auto f = r.Next(); f.outcome == FrameReader::Outcome::kBody; f = r.Next()) {
        EXPECT_EQ(f.header, Header(f.body.size()));
        bodies.push_back(f.body);
    }
    EXPECT_EQ(bodies, (std::vector<std::string>{"a", "bcd", large, "e"}));
    ::close(p[0]);
}

TEST(Framing, SmallBodiesGoOntoTheCallersText) {
    // A 64-byte buffer holds the first two frames whole; the third body runs past the buffer
    // refilled for its header; the fourth is over the limit. What was gathered is handed on before
    // each read, as the core's reader does.
    Input in(Text("ab") + Text("cde") + Text(std::string(70, 'x')) + Text(std::string(120, 'y')));
    std::string gathered;
    std::vector<std::string> handed;
    // The explicit clear matters: a moved-from string has no guaranteed content, and the reader
    // goes on appending to it.
    FrameReader r(in.fd(), {.dialect = Dialect::kCore, .buffer = 64, .before_read = [&] {
                                handed.push_back(std::move(gathered));
                                gathered.clear();
                            }});
    struct Want {
        std::string appended, body;
    };
    // The first two frames take 23 and 24 bytes, so the 64-byte buffer has 17 bytes left for the
    // third header, which needs a refill. That refill hands on "abcde". The 70-byte body is under
    // the limit of 100 but can never lie whole in the buffer, so it arrives in Frame::body.
    for (const auto& want : {Want{"ab", ""}, Want{"cde", ""}, Want{"", std::string(70, 'x')}, Want{"", std::string(120, 'y')}}) {
        auto f = r.Next(gathered, 100);
        ASSERT_EQ(f.outcome, FrameReader::Outcome::kBody) << f.error;
        EXPECT_EQ(f.body, want.body);
        ASSERT_EQ(f.appended, want.appended.size());
        // For a body not appended the count is 0 and the tail is empty, which matches its empty
        // `appended`.
        EXPECT_EQ(gathered.substr(gathered.size() - f.appended), want.appended);
    }
    EXPECT_EQ(r.Next(gathered, 100).outcome, FrameReader::Outcome::kEnd);
    std::string all;
    for (const auto& h : handed) all += h;
    // Whatever was handed on, joined with what is still gathered, must hold each small body once
    // and in order.
    EXPECT_EQ(all + gathered, "abcde");
}

TEST(Framing, ContentLengthValues) {
    struct Case {
        std::string text;
        std::optional<uint64_t> value;
        std::string error;
    };
    // 18446744073709551615 is the largest 64-bit value and one more overflows. Twenty nines
    // followed by "x" report the overflow, not the bad digit, as digits are taken from the left. A
    // minus sign is refused even before zero.
    const std::vector<Case> cases = {
        {"0", 0, ""},
        {"+12", 12, ""},
        {"18446744073709551615", UINT64_MAX, ""},
        {"18446744073709551616", std::nullopt, "number too large to fit in target type"},
        {"99999999999999999999x", std::nullopt, "number too large to fit in target type"},
        {"", std::nullopt, "cannot parse integer from empty string"},
        {"+", std::nullopt, "invalid digit found in string"},
        {"1 2", std::nullopt, "invalid digit found in string"},
        {"-0", std::nullopt, "invalid digit found in string"},
    };
    for (const auto& c : cases) {
        auto r = ParseContentLength(c.text);
        // Tests whether a value is expected at all, so an expected 0 still takes this branch.
        if (c.value) {
            ASSERT_TRUE(r) << c.text;
            EXPECT_EQ(*r, *c.value);
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().message, c.error) << c.text;
        }
    }
}

}  // namespace
}  // namespace kyv::framing

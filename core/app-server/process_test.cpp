// Process tests: the real kyv-core-todo over pipes: framing, handshake, sessions and the manifest.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "common/json.h"
#include "core/testing/core_process.h"

namespace kyv {
namespace {

using namespace std::chrono_literals;

using namespace kyv::core::testing;

// Covers a missing argument, wrong case, a surplus or repeated argument and missing dashes. Each
// needs its own process, because the core exits at once.
TEST(CoreProcess, CommandLineMustBeExactlyStdio) {
    const std::vector<std::vector<std::string>> bad = {{}, {"--STDIO"}, {"--stdio", "x"}, {"--stdio", "--stdio"}, {"stdio"}};
    for (const auto& args : bad) {
        Core c("KYV_CORE_BIN", args);
        EXPECT_EQ(c.Wait(), 1);
        EXPECT_EQ(c.err(), "Error: product core requires only --stdio\n");
        EXPECT_EQ(c.RestOfOutput(), "");
    }
}

// Builds the pipes by hand so that the read end of standard output is already closed when the core
// starts. Its first answer then has nowhere to go.
TEST(CoreProcess, ClosedStandardOutputIsAWriteErrorNotASignal) {
    // Protects the test process: if the core died early, the write to its input would raise
    // SIGPIPE here. Ignored, it becomes a failed write that the assertion reports.
    std::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    // Close-on-exec keeps the test's own pipe ends out of the core. The copies made by dup2 onto
    // 0, 1 and 2 don't inherit that flag and stay open.
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    ::close(out[0]);  // nobody will read the core's answers
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    // The core starts with SIGPIPE at its default: it must ignore it itself.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t def;
    sigemptyset(&def);
    sigaddset(&def, SIGPIPE);
    // An ignored signal stays ignored across exec. Without this set and its flag the core would
    // inherit SIG_IGN from the test, and the test would pass even if the core did nothing about
    // SIGPIPE.
    posix_spawnattr_setsigdefault(&attr, &def);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    std::string bin = std::getenv("KYV_CORE_BIN");
    char* argv[] = {bin.data(), const_cast<char*>("--stdio"), nullptr};
    char* envp[] = {nullptr};
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, bin.c_str(), &fa, &attr, argv, envp), 0);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    std::string frame = Frame(R"({"id":1,"method":"shutdown"})");
    // The input stays open until the core has been waited for, so its exit can't be put down to
    // end of input.
    ASSERT_EQ(::write(in[1], frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    int status = 0;
    // Waiting before reading standard error works because the one short message fits in the pipe's
    // buffer. A core that wrote more than the buffer holds would block, and so would this wait.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(in[1]);
    // The loop ends when read returns 0, which needs every write end closed: the core's by its
    // exit, the test's own copy by the close above.
    std::string e;
    char chunk[512];
    ssize_t r;
    while ((r = ::read(err[0], chunk, sizeof chunk)) > 0) e.append(chunk, static_cast<std::size_t>(r));
    ::close(err[0]);
    // False when a signal ended the core; the message then names that signal.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(e, "Error: write standard output: Broken pipe\n");
}

// Once framing is broken the reader can't tell where the next frame starts, so each case ends the
// core with status 1 and no answer.
TEST(CoreProcess, FrameFailuresEndTheCore) {
    const std::string long_line = "X-Pad: " + std::string(70 * 1024, 'a') + "\r\n";
    std::string many_lines;
    for (int i = 0; i < 101; ++i) many_lines += "X: y\r\n";
    struct Case {
        std::string input, error;
    };
    // Several rows sit just past a limit: 16777217 is 16 MiB plus one, the second X-Pad line is 7
    // + 65530 = 65537 bytes before its line ending, and many_lines has 101 lines. In the row with
    // two frames, the stray blank line counts as a header without a length; the notification
    // before it brings no answer. The short body offers 2 of its 5 bytes.
    const std::vector<Case> cases = {
        {"Content-Length: 0\r\n\r\n", "invalid frame length: 0"},
        {"Content-Length: 16777217\r\n\r\n", "invalid frame length: 16777217"},
        {"\r\n", "Content-Length is required"},
        {"X-Other: 1\r\n\r\n", "Content-Length is required"},
        {Frame(R"({"method":"note"})") + "\r\n" + Frame(R"({"method":"note"})"), "Content-Length is required"},
        {"Content-Length: \r\n\r\n", "cannot parse integer from empty string"},
        {"Content-Length: 1x\r\n\r\n", "invalid digit found in string"},
        {"Content-Length: -1\r\n\r\n", "invalid digit found in string"},
        {"Content-Length: 99999999999999999999\r\n\r\n", "number too large to fit in target type"},
        {"Content-Length: 5\r\n\r\n{\"", "failed to fill whole buffer"},
        {"X-Bad: \xff\xfe\r\nContent-Length: 2\r\n\r\n{}", "stream did not contain valid UTF-8"},
        {long_line, "header line longer than 65536 bytes"},
        {"X-Pad: " + std::string(65536 - 6, 'a') + "\r\n", "header line longer than 65536 bytes"},
        {many_lines, "more than 100 header lines"},
    };
    for (const auto& tc : cases) {
        Core c;
        c.SendRaw(tc.input);
        // The short body fails only at end of input; with the pipe open the core would go on
        // waiting for the other three bytes.
        c.CloseStdin();
        EXPECT_EQ(c.Wait(), 1) << tc.error;
        EXPECT_EQ(c.err(), "Error: " + tc.error + "\n");
        EXPECT_EQ(c.RestOfOutput(), "") << tc.error;
    }
}

// Unlike a body cut short, which is an error, input that stops before the header's blank line
// gives status 0, even in the middle of a line as in the third input.
TEST(CoreProcess, EndOfInputInsideAHeaderIsAnOrdinaryEnd) {
    for (std::string input : {"", "Content-Length: 5\r\n", "Content-Length: 5\r\nX-Other: 1"}) {
        Core c;
        c.SendRaw(input);
        c.CloseStdin();
        EXPECT_EQ(c.Wait(), 0);
        EXPECT_EQ(c.err(), "");
        EXPECT_EQ(c.RestOfOutput(), "");
    }
}

TEST(CoreProcess, HeaderFormsTheReaderAccepts) {
    // Each body is unreadable as a message, so each frame read shows as one id-0 answer.
    const std::string body = R"({"id":5,"result":null})";
    Core c;
    // Shows that the header name matches in any case and that blanks around name and value are
    // dropped. The next frame uses bare line feeds.
    c.SendRaw(fmt::format("  content-LENGTH  :  {}  \r\n\r\n{}", body.size(), body));
    c.SendRaw(fmt::format("Content-Length: {}\n\n{}", body.size(), body));
    // The last Content-Length wins, a plus sign is allowed and a line without a colon is skipped.
    // Had 999 been used, the reader would have swallowed the frame that follows.
    c.SendRaw(fmt::format("Content-Length: 999\r\nX-Other: 1\r\nno colon here\r\nContent-Length: +{}\r\n\r\n{}",
                          body.size(), body));
    // The limits: 100 header lines, one of them 65,536 bytes long before its line ending.
    std::string at_limits = "X-Pad: " + std::string(65536 - 7, 'a') + "\r\n";
    // One X-Pad line, 98 short ones and Content-Length make 100; the closing blank line isn't
    // counted. X-Pad is 7 + 65529 = 65536 bytes.
    for (int i = 0; i < 98; ++i) at_limits += "X: y\r\n";
    c.SendRaw(fmt::format("{}Content-Length: {}\r\n\r\n{}", at_limits, body.size(), body));
    c.CloseStdin();
    // Four frames went in, so four answers must come out. Column 22 is the end of the 22-byte
    // body, which shows that each frame was cut at the right place.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(c.ReadBody(),
                  R"({"id":0,"error":{"code":-32602,"message":"invalid params","data":{"reason":"missing field `method` at line 1 column 22"}}})");
    }
    EXPECT_EQ(c.Wait(), 0);
}

TEST(CoreProcess, FramesArrivingTogetherAreAllAnsweredInOrder) {
    // Many small frames in one write, a large one among them, then a frame whose second half comes
    // only after its first answer: no frame waits for the bytes that follow it.
    const std::string tail = R"({"id":"last","method":"Initialize"})";
    std::string burst;
    // The capitalised method is refused without ending the core, which makes it a cheap request
    // that returns its id and trace. Frame 100 carries a 100,000-byte trace.
    for (int i = 0; i < 200; ++i) {
        std::string trace = i == 100 ? std::string(100000, 't') : std::to_string(i);
        burst += Frame(fmt::format(R"({{"id":{},"method":"Initialize","trace":"{}"}})", i, trace));
    }
    std::string last = Frame(tail);
    Core c;
    Initialize(c);
    c.SendRaw(burst + last.substr(0, last.size() / 2));
    for (int i = 0; i < 200; ++i) {
        Json a = c.Read();
        ASSERT_EQ(a["id"], i);
        // Compares sizes only, so a failure doesn't print 100,000 characters.
        EXPECT_EQ(a["trace"].get<std::string>().size(), i == 100 ? 100000u : std::to_string(i).size());
    }
    // Half of the last frame has been sent by now; an answer at this point would mean the core
    // acted on an incomplete body.
    c.ExpectNoFrame(100ms);
    c.SendRaw(last.substr(last.size() / 2));
    EXPECT_EQ(c.Read()["id"], "last");
    c.CloseStdin();
    EXPECT_EQ(c.Wait(), 0);
}

TEST(CoreProcess, LargestFrameIsRead) {
    const std::size_t n = 16 * 1024 * 1024;
    // The opening text takes 8 bytes and the closing text 2, hence n - 10 for the padding. The
    // total is 16,777,216 bytes, one less than the length refused in FrameFailuresEndTheCore.
    std::string body = R"({"pad":")" + std::string(n - 10, 'x') + R"("})";
    ASSERT_EQ(body.size(), n);
    Core c;
    c.Send(body);
    c.CloseStdin();
    // The missing id proves that the whole body was read and parsed. The prefix stops before the
    // position, which isn't checked here.
    EXPECT_EQ(Reason(c.Read()).substr(0, 20), "missing field `id` a");
    EXPECT_EQ(c.Wait(), 0);
}

// A body that can't be read doesn't break the framing, so one core takes all the cases in a row
// and ends with status 0.
TEST(CoreProcess, UnreadableBodiesGetTheIdZeroAnswer) {
    struct Case {
        std::string body, reason;
    };
    // The integer id 9223372036854775808 is one above the largest signed 64-bit value. In the
    // first row column 9 is the last character of 1.5. The 200 nested arrays are well formed and
    // fail on depth alone.
    const std::vector<Case> cases = {
        {R"({"id":1.5,"method":"shutdown"})", "data did not match any variant of untagged enum RequestId at line 1 column 9"},
        {R"({"id":true,"method":"shutdown"})", "data did not match any variant of untagged enum RequestId"},
        {R"({"id":9223372036854775808,"method":"shutdown"})", "data did not match any variant of untagged enum RequestId"},
        {R"({"id":1,"id":2,"method":"shutdown"})", "duplicate field `id`"},
        {R"({"method":"shutdown","method":"x","id":1})", "duplicate field `method`"},
        {R"({"id":1,"method":5})", "invalid type: integer `5`, expected a string"},
        {R"({"id":1,"method":"shutdown","trace":7})", "invalid type: integer `7`, expected a string"},
        {R"({"id":5,"result":null})", "missing field `method`"},
        {R"({"params":{}})", "missing field `id`"},
        {R"({"result":{}})", "missing field `id`"},
        {R"({"id":1,"error":{"code":1.5,"message":"x"}})", "invalid type: floating point `1.5`, expected i64"},
        {R"({"id":1,"method":"shutdown"} x)", "trailing characters"},
        {"[1,2", "EOF while parsing a list"},
        {"7", "invalid type: integer `7`, expected struct Probe"},
        {std::string(200, '[') + std::string(200, ']'), "recursion limit exceeded"},
    };
    Core c;
    for (const auto& tc : cases) c.Send(tc.body);
    c.CloseStdin();
    for (const auto& tc : cases) {
        Json a = c.Read();
        EXPECT_EQ(a["id"], 0) << tc.body;
        EXPECT_FALSE(a.contains("trace"));
        // Most rows leave out the position, so the reason is compared as a prefix and the next
        // check only asks that some position follows.
        EXPECT_TRUE(Reason(a).starts_with(tc.reason)) << tc.body << " -> " << Reason(a);
        EXPECT_NE(Reason(a).find(" at line 1 column "), std::string::npos) << Reason(a);
    }
    EXPECT_EQ(c.Wait(), 0);
}

// The column restarts after the line feed: the second line is 13 characters long, and the error
// points at its last one.
TEST(CoreProcess, ArrayBreakingOffReportsItsPosition) {
    Core c;
    c.Send("{\"id\":1,\n\"method\":[1,2");
    c.CloseStdin();
    EXPECT_EQ(Reason(c.Read()), "EOF while parsing a list at line 2 column 13");
    EXPECT_EQ(c.Wait(), 0);
}

// The first answer read belongs to the fifth message, which proves that the four before it were
// silent. The shutdown among them didn't end the core either, since it had no id.
TEST(CoreProcess, NotificationsGetNoAnswerAndBlankIdsMakeNotifications) {
    Core c;
    c.Send(R"({"method":"x","id":""})");
    c.Send(R"({"method":"x","id":null})");
    c.Send(R"({"method":"x","id":"  "})");
    c.Send(R"({"method":"shutdown"})");
    // A string id with one non-blank character makes a request, answered with that id.
    c.Send(R"({"method":"x","id":" 7","jsonrpc":"2.0"})");
    // The id comes back with its leading space. The unknown jsonrpc member does no harm, and the
    // refusal is due only to the missing initialize.
    Json a = c.Read();
    EXPECT_EQ(a["id"], " 7");
    EXPECT_EQ(Reason(a), "product initialization required exactly once");
    EXPECT_EQ(c.Wait(), 1);
    EXPECT_EQ(c.err(), "Error: product core binding rejected\n");
    EXPECT_EQ(c.RestOfOutput(), "");
}

// Shutdown is accepted before initialize. Standard input is never closed here, so the exit comes
// from the request itself.
TEST(CoreProcess, ShutdownFirstEndsWithStatusZeroWhileInputIsOpen) {
    Core c;
    c.Send(R"({"id":1,"method":"shutdown","params":null,"trace":"t-1"})");
    EXPECT_EQ(c.ReadBody(), R"({"id":1,"result":{"ok":true},"trace":"t-1"})");
    EXPECT_EQ(c.Wait(), 0);
    EXPECT_EQ(c.err(), "");
}

TEST(CoreProcess, RequestsBeforeInitializeAreRefusedAndEndTheCore) {
    for (std::string method : {"model/catalog", "text/complete", "tool/session", "session/open"}) {
        Core c;
        // Empty params would be malformed for session/open, yet the reason names initialization:
        // that check comes first.
        c.Send(Req(3, method, Json::object()));
        Json a = c.Read();
        EXPECT_EQ(a["id"], 3);
        EXPECT_EQ(Reason(a), "product initialization required exactly once") << method;
        EXPECT_EQ(a["error"]["code"], -32602);
        EXPECT_EQ(a["error"]["message"], "invalid params");
        EXPECT_EQ(c.Wait(), 1);
        EXPECT_EQ(c.err(), "Error: product core binding rejected\n");
    }
}

// Names the first differing byte rather than printing two large texts whole.
void ExpectSameBytes(const std::optional<std::string>& got, const std::string& want) {
    // Returns from this helper only; the calling test carries on.
    ASSERT_TRUE(got) << "no frame";
    if (*got == want) return;
    // If one text is a prefix of the other, this is the length of the shorter, so both substr
    // calls below stay in range. A difference at byte 100 prints from byte 60, one at byte 10 from
    // the start.
    std::size_t at = static_cast<std::size_t>(std::ranges::mismatch(*got, want).in1 - got->begin());
    std::size_t from = at < 40 ? 0 : at - 40;
    ADD_FAILURE() << "frames differ at byte " << at << " of " << got->size() << " (want " << want.size()
                  << ")\n  got:  ..." << got->substr(from, 120) << "\n  want: ..." << want.substr(from, 120);
}

// The shipped core answers the reviewed catalogue byte for byte, whatever its params, and the
// placeholders of its tool server rows stay text while the variables they name are set.
TEST(CoreProcess, CatalogueAnswerIsTheGoldenFile) {
    std::string golden = ReadFile(std::getenv("KYV_CATALOG_GOLDEN"));
    // An empty golden file would otherwise show up only as a confusing difference in the answers.
    ASSERT_FALSE(golden.empty());
    Core c("KYV_CORE_BIN", {"--stdio"},
           {"ZHIPU_API_KEY=sk-zhipu-from-env", "MINIMAX_API_KEY=sk-minimax-from-env", "Z_AI_API_KEY=sk-zai-from-env",
            "MINIMAX_API_HOST=https://minimax-from-env.test"});
    Initialize(c);
    c.Send(R"({"id":2,"method":"model/catalog","params":{},"trace":"t-2"})");
    ExpectSameBytes(c.ReadBody(), R"({"id":2,"result":)" + golden + R"(,"trace":"t-2"})");
    c.Send(R"({"id":3,"method":"model/catalog","params":{"providers":[]},"trace":"t-3"})");
    ExpectSameBytes(c.ReadBody(), R"({"id":3,"result":)" + golden + R"(,"trace":"t-3"})");
    c.CloseStdin();
    EXPECT_EQ(c.Wait(), 0);
}

// Each case departs from an accepted binding in one way, so a refusal can be traced to that
// change. A refusal ends the core, hence a new one for each case.
TEST(CoreProcess, RefusedBindingsEndTheCore) {
    Json extra = Binding();
    extra["pack"]["extra"] = "x";
    Json version = Binding();
    version["pack"]["version"] = "7";
    Json digest = Binding();
    digest["pack"]["content_sha256"] = "sha256:" + std::string(64, '0');
    Json mail = Binding();
    mail["profile"] = "mail";
    Json top_extra = InitParams();
    top_extra["x"] = 1;
    // In order: no params, an array instead of an object, an extra pack member, another version,
    // another digest, an outer profile that disagrees with the pack's, an extra top-level member,
    // and a string where the binding belongs.
    const std::vector<std::optional<Json>> params = {
        std::nullopt, Json::array({Binding()}), InitParams(extra), InitParams(version), InitParams(digest),
        InitParams(mail), top_extra, Json{{"product_core", "todo"}}};
    for (const auto& p : params) {
        Core c;
        c.Send(Req(1, "initialize", p));
        EXPECT_EQ(Reason(c.Read()), "product core binding rejected") << (p ? p->dump() : "absent");
        EXPECT_EQ(c.Wait(), 1);
        EXPECT_EQ(c.err(), "Error: product core binding rejected\n");
    }
}

TEST(CoreProcess, InitializeAnswersTheBindingThenServesUntilEndOfInput) {
    Core c;
    Json req = Req(1, "initialize", InitParams());
    req["trace"] = " x ";
    c.Send(req);
    Json b = Binding();
    // The answer is compared as text, so member order counts too. Only the digest is filled in,
    // because it changes with the pack's texts. The trace keeps its outer spaces.
    std::string expected = fmt::format(
        R"({{"id":1,"result":{{"execution_available":true,"methods":["initialize","shutdown","model/catalog","session/open","session/close","session/cancel","text/complete","structured/complete","tool/session"],"product_core":{{"contract":"product-stdio/v2","pack":{{"content_sha256":"{}","core_contract":"product-stdio/v2","pack_id":"kyv.todo.bootstrap","profile":"todo","tool_contract":"product-host-tools/v2","version":"6"}},"profile":"todo"}},"protocol_version":"v1","server_name":"kyv-core-todo"}},"trace":" x "}})",
        b["pack"]["content_sha256"].get<std::string>());
    EXPECT_EQ(c.ReadBody(), expected);

    // Generated traces: a blank trace or none gets a fresh one, each different.
    Json cat = Req("c", "model/catalog", Json::object());
    cat["trace"] = "  ";
    c.Send(cat);
    c.Send(Req("d", "model/catalog"));
    Json a1 = c.Read(), a2 = c.Read();
    EXPECT_EQ(a1["result"], a2["result"]);
    for (const auto& a : {a1, a2}) {
        std::string t = a["trace"];
        // After the four characters of "kyv-" only lowercase hex digits may follow, at least 16 of
        // them.
        EXPECT_TRUE(t.starts_with("kyv-") && t.size() >= 20 &&
                    t.find_first_not_of("0123456789abcdef", 4) == std::string::npos)
            << t;
    }
    EXPECT_NE(a1["trace"], a2["trace"]);

    // Method names are case-sensitive. This one gets an ordinary refusal and the core goes on
    // serving, whereas a second "initialize" would end it.
    c.Send(Req(4, "Initialize"));
    EXPECT_EQ(Reason(c.Read()), "product execution is not enabled in this build");
    // Embedding isn't in the method list above and has a refusal of its own.
    c.Send(Req(5, "embedding/generate"));
    EXPECT_EQ(Reason(c.Read()), "embedding contract unsupported in this build; dependent surfaces stay closed");
    // Product calls go to the runner; the trace comes back unchanged or absent.
    Json call = Req(6, "text/complete", Json::object());
    call["trace"] = " ";
    c.Send(call);
    EXPECT_EQ(c.ReadBody(),
              R"({"id":6,"error":{"code":-32602,"message":"invalid params","data":{"audit":[],"reason":"session id must not be empty","state":"rejected"}},"trace":" "})");
    c.Send(Req(7, "tool/session", Json::object()));
    EXPECT_FALSE(c.Read().contains("trace"));
    c.CloseStdin();
    EXPECT_EQ(c.Wait(), 0);
    EXPECT_EQ(c.err(), "");
}

// The params are as good as the first time; it is the repetition that is refused, and it ends the
// core.
TEST(CoreProcess, SecondInitializeIsRefusedAndEndsTheCore) {
    Core c;
    Initialize(c);
    c.Send(Req(2, "initialize", InitParams()));
    EXPECT_EQ(Reason(c.Read()), "product initialization required exactly once");
    EXPECT_EQ(c.Wait(), 1);
    EXPECT_EQ(c.err(), "Error: product core binding rejected\n");
}

TEST(CoreProcess, SessionsOpenCloseAndCancel) {
    Core c;
    Initialize(c);
    c.Send(Req(2, "session/open", OpenParams(Scope(5))));
    // The session id and the generated trace differ from run to run. Both are taken from the
    // parsed answer and put back into the expected text, so everything else is still compared byte
    // for byte.
    std::string body = *c.ReadBody();
    Json a = *json::Parse(body);
    std::string id = a["result"]["session_id"];
    EXPECT_EQ(body, fmt::format(R"({{"id":2,"result":{{"epoch":5,"session_id":"{}","surface":{{"embedding":false,"image_input":true,"structured_json":true,"text":true,"tool_session":true}}}},"trace":"{}"}})",
                                id, a["trace"].get<std::string>()));
    c.Send(Req(3, "session/open"));
    EXPECT_EQ(Reason(c.Read()), "session/open params are required");
    // One changed provider value is enough for refusal; unlike a bad initialize, it leaves the
    // core running.
    Json bad = OpenParams(Scope(5));
    bad["provider"]["protocol"] = "anthropic";
    c.Send(Req(4, "session/open", bad));
    EXPECT_EQ(Reason(c.Read()), "malformed session/open params");

    c.Send(Req(5, "session/cancel", Json{{"session_id", id}, {"scope", Scope(5)}}));
    EXPECT_EQ(json::Write(c.Read()["result"]), R"({"cancelled":true,"ok":true})");
    // Cancel also ends the session, so closing it afterwards finds nothing.
    c.Send(Req(6, "session/close", Json{{"session_id", id}, {"scope", Scope(5)}}));
    EXPECT_EQ(Reason(c.Read()), "unknown or closed product session");
    c.Send(Req(7, "session/close", Json{{"session_id", "  "}, {"scope", Scope(5)}}));
    EXPECT_EQ(Reason(c.Read()), "session id must not be empty");
    c.Send(Req(8, "session/close"));
    EXPECT_EQ(Reason(c.Read()), "session reference params are required");
    // The session is gone and the scope is missing, and the reason names the params: their shape
    // is checked before the session is looked up.
    c.Send(Req(9, "session/close", Json{{"session_id", id}}));
    EXPECT_EQ(Reason(c.Read()), "malformed session reference params");
    // A second session is needed because cancel ended the first. A plain close answers without the
    // cancelled member.
    std::string id2 = OpenSession(c, 10, Scope(5));
    c.Send(Req(11, "session/close", Json{{"session_id", id2}, {"scope", Scope(5)}}));
    EXPECT_EQ(json::Write(c.Read()["result"]), R"({"ok":true})");
    c.CloseStdin();
    EXPECT_EQ(c.Wait(), 0);
}

TEST(CoreManifest, PairsTheBuiltCore) {
    Json m = ReadManifest();
    EXPECT_EQ(m["target"], "x86_64-unknown-linux-gnu");
    EXPECT_EQ(m["binary"]["name"], "kyv-core-todo");
    // Opened at its end, so tellg gives the file size. If the file can't be opened, tellg gives -1
    // and the comparison fails.
    std::ifstream f(std::getenv("KYV_CORE_BIN"), std::ios::binary | std::ios::ate);
    EXPECT_EQ(m["binary"]["bytes"].get<int64_t>(), static_cast<int64_t>(f.tellg()));
    // Only the lengths are checked: 64 hex digits for a SHA-256 and 40 for the commit.
    EXPECT_EQ(m["binary"]["sha256"].get<std::string>().size(), 64u);
    EXPECT_EQ(m["core_commit"].get<std::string>().size(), 40u);
    // The same list, in the same order, as the initialize answer; a new method has to be added in
    // both expectations.
    EXPECT_EQ(json::Write(m["methods"]),
              R"(["initialize","shutdown","model/catalog","session/open","session/close","session/cancel","text/complete","structured/complete","tool/session"])");
    // Here the two contract names stand beside the pack instead of inside it as PackManifestToJson
    // writes them. The pack has three members, so DeserializePackManifest would refuse it. The
    // digest is read from the manifest itself and so isn't checked.
    EXPECT_EQ(json::Write(m["binding"]),
              fmt::format(R"({{"contract":"product-stdio/v2","profile":"todo","pack":{{"pack_id":"kyv.todo.bootstrap","version":"6","content_sha256":"{}"}},"core_contract":"product-stdio/v2","tool_contract":"product-host-tools/v2"}})",
                          m["binding"]["pack"]["content_sha256"].get<std::string>()));
}

}  // namespace
}  // namespace kyv

// The core process and its JSON-RPC: the handshake, frames the host must survive, Close and its
// allowances, the child's environment and the file it runs. The relay core lets a test play
// cores the real one never is; the rest runs the real core.
#include "todo/pro/corehost/host.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/framing.h"
#include "common/protocol.h"
#include "common/uuid.h"
#include "core/testing/core_process.h"
#include "todo/pro/corehost/testing/scripted_core.h"

namespace kyv::todo::pro::corehost {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CatalogTransport;
using testing::ScriptedCore;

// Starts the built core with no observer and no dispatcher. The empty manifest path selects the
// compiled manifest, and `extra_env` holds the caller's entries on top of the host's own two.
Result<std::shared_ptr<Host>> StartReal(const std::vector<std::string>& extra_env = {}) {
    return Launcher(testing::BuiltPairing())
        .Start(Context::Background(), nullptr, testing::CorePath(), "", CatalogTransport(), nullptr, extra_env);
}

// Success gives the empty string, so comparing this with an expected message also fails when a
// call succeeds that should not have.
template <class T>
std::string ErrorText(const Result<T>& r) {
    return r ? "" : r.error().message;
}

TEST(Host, HandshakeMustMatchThePairing) {
    Json right = ScriptedCore::InitializeResult();
    // Copies the correct result and replaces one member, so a case built with this differs from an
    // accepted answer in that member alone.
    auto with = [&](const char* member, Json value) {
        Json r = right;
        r[member] = std::move(value);
        return json::Write(r, {.sort_keys = true});
    };
    std::string binding = json::Write(core::testing::Binding(), {.sort_keys = true});
    // The result's other members without the outer braces, so that a case can append
    // `product_core` with its own spacing and member order. `product_core` then comes last, out of
    // sorted order, and the first case is still accepted: order counts inside the binding, not
    // among the members around it.
    std::string rest = R"("execution_available":true,"methods":)" + json::Write(right["methods"]) +
                       R"(,"protocol_version":"v1","server_name":"kyv-core-todo")";
    // Holds the same methods as the correct list, so this case fails on their order alone.
    Json reversed = right["methods"];
    std::reverse(reversed.begin(), reversed.end());
    const std::string mismatch = "corehost: initialize response does not match the pinned pairing";
    struct Case {
        std::string name, result, error;
    };
    // An empty `error` means the handshake must succeed. The first case writes the binding's
    // `contract` by hand with extra white space and takes the rest from `"pack"` on, including the
    // binding's closing brace; the final "}" closes the result. The last two cases have the wrong
    // shape and get the "malformed" message instead of the mismatch.
    const std::vector<Case> cases = {
        {"sorted, with white space between tokens",
         "{" + rest + R"(, "product_core" : { "contract" : "product-stdio/v2",)" + binding.substr(binding.find(R"("pack")")) + "}",
         ""},
        {"binding members in another order", "{" + rest + R"(,"product_core":)" + json::Write(core::testing::Binding()) + "}",
         mismatch},
        {"methods in another order", with("methods", reversed), mismatch},
        {"another server name", with("server_name", "kyv-core-mail"), mismatch},
        {"another protocol", with("protocol_version", "v2"), mismatch},
        {"no execution", with("execution_available", false), mismatch},
        {"methods that are not a list", with("methods", "initialize"), "corehost: malformed initialize result"},
        {"no result at all", "null", "corehost: malformed initialize result"},
    };
    for (const auto& c : cases) {
        ScriptedCore core;
        auto h = testing::StartRelay(core, {}, [&](ScriptedCore& sc) {
            ASSERT_TRUE(sc.Accept());
            auto init = sc.Read();
            ASSERT_TRUE(init);
            EXPECT_EQ(json::Write((*init)["params"]), json::Write(Launcher(testing::RelayPairing())
                                                                      .pairing()
                                                                      .LoadPinned("")
                                                                      ->ExpectedInitializeParams()));
            // The answer uses id 1 because the handshake is the host's first request.
            sc.SendRaw(framing::Text(R"({"id":1,"result":)" + c.result + "}"));
            // After a bad result the host stops the core before Start returns, so the script has
            // to go on and play the core's side of the shutdown.
            if (!c.error.empty()) testing::PlayClose(sc);
        });
        EXPECT_EQ(h ? "" : h.error().message, c.error) << c.name;
        if (h) {
            // Close sends "shutdown" and waits for the answer, so something must be serving the
            // core's end before Close is called on this thread. Status 0 afterwards shows that the
            // core ended by itself; a killed one would give 128 plus the signal number.
            auto closing = testing::ServeClose(core);
            (*h)->Close();
            closing.join();
            EXPECT_EQ((*h)->exitStatus(), 0);
        }
    }

    // An error answer to "initialize" takes another path than a bad result. The text comes from
    // `data.reason`, not from "invalid params", and the state is "rejected" because the data names
    // none.
    ScriptedCore refusing;
    auto refused = testing::StartRelay(refusing, {}, [](ScriptedCore& sc) {
        ASSERT_TRUE(sc.Accept());
        auto init = sc.Read();
        sc.Send(Json{{"id", (*init)["id"]},
                     {"error", {{"code", -32602}, {"message", "invalid params"}, {"data", {{"reason", "binding refused"}}}}}});
        testing::PlayClose(sc);
    });
    EXPECT_EQ(refused ? "" : refused.error().message, "corehost: handshake failed: corehost: binding refused (rejected)");
}

// A call waiting on the core while the test writes `bytes` as the core's output.
struct Waiting {
    ScriptedCore core;
    std::shared_ptr<Host> host;
    std::future<Result<RpcResponse>> answer;
    Json request;

    // The handshake uses id 1, so the waiting call has id 2. Reading its request here proves that
    // the call was sent before a test writes any bytes; otherwise an early answer could arrive
    // with no call waiting for it.
    Waiting() {
        auto h = testing::StartRelay(core);
        EXPECT_TRUE(h);
        host = *h;
        // The call blocks until it is answered, so it needs a thread of its own. Its 10 s deadline
        // keeps a lost answer from hanging the test.
        answer = std::async(std::launch::async, [this] {
            return host->call(Context::WithTimeout(Context::Background(), 10s), "model/catalog", Json::object());
        });
        request = *core.Read();
    }
    // The host is closed before the members go. They are destroyed in reverse order, and the
    // future from std::async waits for its thread, so the call is over before `host` and `core`
    // are released.
    ~Waiting() {
        auto closing = testing::ServeClose(core);
        host->Close();
        closing.join();
    }
    // Gives the result or the error message as one string. It can be called once per object, since
    // get() uses up the future.
    std::string Outcome() {
        auto r = answer.get();
        return r ? r->result : r.error().message;
    }
};

TEST(Host, FramesItCannotReadEndTheConversation) {
    struct Case {
        std::string bytes, cause;
    };
    // The header name is matched with its exact case. 67108865 is 64 * 1024 * 1024 + 1, one byte
    // over the limit, and it is refused from the header alone, as no body follows.
    const std::vector<Case> cases = {
        {"content-length: 2\r\n\r\n{}", "frame is missing Content-Length"},
        {"Content-Length: 67108865\r\n\r\n", "frame exceeds 64MiB"},
        {"Content-Length 2\r\n\r\n{}", "malformed frame header: \"Content-Length 2\""},
        {"Content-Length: -2\r\n\r\n", "invalid Content-Length \"-2\""},
    };
    for (const auto& c : cases) {
        Waiting w;
        w.core.SendRaw(c.bytes);
        EXPECT_EQ(w.Outcome(), "corehost: core process unreachable: " + c.cause + " (rejected)") << c.bytes;
        // This is checked as soon as the waiting call returns, so the host must be marked closed
        // no later than its pending calls are answered. A call made afterwards gets the plain
        // "closed" message without the cause.
        EXPECT_TRUE(w.host->isClosed());
        EXPECT_EQ(ErrorText(w.host->call(Context::WithTimeout(Context::Background(), 5s), "model/catalog", Json::object())),
                  "corehost: core process is closed");
    }
}

TEST(Host, FramesThatAreNoAnswerArePassedOver) {
    Waiting w;
    int64_t id = w.request["id"].get<int64_t>();
    EXPECT_EQ(id, 2) << "ids count up from the handshake's 1";
    EXPECT_EQ(json::Write(w.request), R"({"id":2,"method":"model/catalog","params":{}})");
    // None of the next six frames may end the call: an id of the wrong type, an id nobody waits
    // for, text that is not JSON, a method without an id, a fractional id and an empty body. Had
    // one been taken for the answer, Outcome would return something other than the `{"ok":true}`
    // of the last frame, whose extra member does no harm.
    w.core.SendRaw(framing::Text(R"({"id":"2","result":{"by":"string id"}})"));
    w.core.SendRaw(framing::Text(R"({"id":99,"result":{"by":"unknown id"}})"));
    w.core.SendRaw(framing::Text("not json"));
    w.core.SendRaw(framing::Text(R"({"method":"note","params":{}})"));
    w.core.SendRaw(framing::Text(R"({"id":2.5,"result":{}})"));
    w.core.SendRaw("Content-Length: 0\r\n\r\n");
    w.core.SendRaw(framing::Text(R"({"id":2,"result":{"ok":true},"trace":"t"})"));
    EXPECT_EQ(w.Outcome(), R"({"ok":true})");

    // An answer that comes after its caller gave up is dropped as well.
    auto late = w.host->call(Context::WithTimeout(Context::Background(), 50ms), "model/catalog", Json::object());
    EXPECT_EQ(ErrorText(late), "context deadline exceeded");
    // The abandoned call had already written its request, as id 3. It has to be read first, or the
    // next Read would return it in place of the new request.
    auto request = w.core.Read();
    w.core.Answer(*request, Json{{"late", true}});
    auto next = std::async(std::launch::async, [&] { return w.host->call(Context::WithTimeout(Context::Background(), 5s), "model/catalog", Json::object()); });
    auto third = w.core.Read();
    // Ids are not reused after a timeout. The late answer carries 3 and the new call waits on 4,
    // so the two cannot be confused.
    EXPECT_EQ((*third)["id"], 4);
    w.core.Answer(*third, Json{{"third", true}});
    auto r = next.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result, R"({"third":true})");
    EXPECT_FALSE(w.host->isClosed());
}

TEST(Host, ErrorAnswersBecomeCallErrors) {
    struct Case {
        std::string error, text, state;
    };
    // The first case takes reason, state and reference from `data`. In the second the reason is a
    // number, so the message is used and the state falls back to "rejected". The third has neither
    // code nor data and still becomes a CallError.
    const std::vector<Case> cases = {
        {R"({"code":-32602,"message":"invalid params","data":{"reason":"budget exceeded","state":"pending_unknown","request_ref":"r-1","audit":[{"x":1}]}})",
         "corehost: budget exceeded (pending_unknown, ref r-1)", "pending_unknown"},
        {R"({"code":1,"message":"invalid params","data":{"reason":5}})", "corehost: invalid params (rejected)", "rejected"},
        {R"({"message":"plain"})", "corehost: plain (rejected)", "rejected"},
    };
    for (const auto& c : cases) {
        Waiting w;
        w.core.SendRaw(framing::Text(R"({"id":2,"error":)" + c.error + "}"));
        auto r = w.answer.get();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.text);
        // The state is read from the error's detail, so callers need not parse the message text.
        const CallError* ce = AsCallError(r.error());
        ASSERT_NE(ce, nullptr);
        EXPECT_EQ(ce->State, c.state);
    }
}

TEST(Host, UnknownHostRequestsGetAnErrorWithTheirCallback) {
    Waiting w;
    // Ids 7 and 8 are the core's own numbering for its requests, and the host's answers carry them
    // back. The callback from the params is returned inside the error data.
    w.core.SendRaw(framing::Text(R"({"id":7,"method":"product/other@call","params":{"callback":{ "reference" : "r" }}})"));
    auto answer = w.core.Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(json::Write(*answer),
              R"({"id":7,"error":{"code":-32603,"message":"corehost: unexpected host request \"product/other@call\"","data":{"callback":{"reference":"r"},"reason":"corehost: unexpected host request \"product/other@call\""}}})");
    // The method is known here but its params are a list, so there is no callback to return and
    // the answer holds null.
    w.core.SendRaw(framing::Text(R"({"id":8,"method":"product/transport@send","params":[1]})"));
    auto malformed = w.core.Read();
    EXPECT_EQ(json::Write(*malformed),
              R"({"id":8,"error":{"code":-32603,"message":"malformed transport params","data":{"callback":null,"reason":"malformed transport params"}}})");
    // The host's own call 2 is still waiting after both failed requests, and can be answered as
    // usual.
    w.core.Answer(w.request, Json::object());
    EXPECT_EQ(w.Outcome(), "{}");
}

TEST(Host, CoreDyingMidFrameLeavesTheHostUp) {
    Waiting w;
    // The header promises 100 bytes and 8 arrive before the hangup, so the reader is cut off
    // inside a frame. The waiting call must get an error instead of hanging.
    w.core.SendRaw("Content-Length: 100\r\n\r\n{\"id\":2,");
    w.core.Hangup();
    std::string outcome = w.Outcome();
    EXPECT_TRUE(outcome.starts_with("corehost: core process unreachable: ")) << outcome;
    EXPECT_TRUE(w.host->isClosed());
    w.host->Close();
    // A missing status becomes -1, so this also fails if the core has not been reaped by the time
    // Close returns.
    EXPECT_EQ(w.host->exitStatus().value_or(-1), 0) << "the core that ended was killed";
}

TEST(Host, CloseStopsACoreThatWillNotEnd) {
    // A core that never answers "shutdown", and one that answers but keeps running after its
    // input ends: both are killed once the 2 s allowance is over.
    for (bool answers : {false, true}) {
        ScriptedCore core;
        auto h = testing::StartRelay(core);
        ASSERT_TRUE(h);
        // Close blocks while it waits for the shutdown answer, so the core's side is played on
        // another thread.
        std::thread player([&] {
            auto shutdown = core.Read();
            ASSERT_TRUE(shutdown);
            EXPECT_EQ(json::Write(*shutdown), R"({"id":2,"method":"shutdown","params":null})");
            if (answers) core.Answer(*shutdown, Json::object());
        });
        auto t0 = std::chrono::steady_clock::now();
        (*h)->Close();
        auto took = std::chrono::steady_clock::now() - t0;
        player.join();
        // The lower bound shows that the core was given its allowance, with 100 ms of slack; the
        // upper one shows that Close does not go on waiting for a core that stays. The status is
        // 128 + 9 = 137 for SIGKILL.
        EXPECT_GE(took, 1900ms) << answers;
        EXPECT_LT(took, 5s) << answers;
        EXPECT_EQ((*h)->exitStatus(), 128 + SIGKILL) << answers;
    }
}

TEST(Host, RealCoresCloseWithoutAKill) {
    // Two at once, each closed from two threads at once.
    std::vector<std::future<Result<std::shared_ptr<Host>>>> starting;
    // std::launch::async makes the two starts overlap. A deferred start would run inside get(),
    // one after the other.
    for (int i = 0; i < 2; ++i) starting.push_back(std::async(std::launch::async, [] { return StartReal(); }));
    std::vector<std::shared_ptr<Host>> hosts;
    for (auto& s : starting) {
        auto h = s.get();
        ASSERT_TRUE(h) << h.error().message;
        hosts.push_back(*h);
    }
    std::vector<std::thread> closers;
    for (auto& h : hosts)
        for (int k = 0; k < 2; ++k) closers.emplace_back([h] {
            h->Close();
            // Whoever returns, returns after the body ran.
            EXPECT_TRUE(h->exitStatus().has_value());
        });
    for (auto& t : closers) t.join();
    for (auto& h : hosts) {
        // Status 0 shows that the cores ended on their own, even with two callers racing to close
        // them.
        EXPECT_EQ(h->exitStatus(), 0);
        EXPECT_EQ(ErrorText(h->call(Context::WithTimeout(Context::Background(), 5s), "model/catalog", Json::object())),
                  "corehost: core process is closed");
    }
}

// Reads the environment of a running process, so the core must not have been closed yet. Entries
// end with a NUL: for "A=1\0B=2\0" the loop takes "A=1" at 0 and "B=2" at 4, then stops at 8, the
// size, without adding an empty entry.
std::vector<std::string> Environ(pid_t pid) {
    std::string raw = core::testing::ReadFile(("/proc/" + std::to_string(pid) + "/environ").c_str());
    std::vector<std::string> out;
    for (std::size_t at = 0; at < raw.size();) {
        std::size_t end = raw.find('\0', at);
        out.push_back(raw.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

TEST(Host, CoreGetsExactlyItsOwnEnvironment) {
    ::setenv("KYV_HOST_SECRET", "sk-not-for-the-core", 1);
    const std::string home = "HOME=" + std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
    struct Case {
        std::vector<std::string> extra, want;
    };
    // The lists are compared whole, so order counts and the secret set above would show as an
    // extra entry. In the second case the caller's "Kyv_Keyring" is dropped, as it differs from
    // the host's own name only in case, while "KYV_EXTRA" is added at the end.
    const std::vector<Case> cases = {
        {{}, {home, "KYV_KEYRING=filevault-only"}},
        {{"Kyv_Keyring=plain", "KYV_EXTRA=1"}, {home, "KYV_KEYRING=filevault-only", "KYV_EXTRA=1"}},
    };
    for (const auto& c : cases) {
        auto h = StartReal(c.extra);
        ASSERT_TRUE(h) << h.error().message;
        EXPECT_EQ(Environ((*h)->pid()), c.want);
        std::string cmdline = core::testing::ReadFile(("/proc/" + std::to_string((*h)->pid()) + "/cmdline").c_str());
        // The length 9 is needed because the literal starts with a NUL: 1 + 7 for "--stdio" + 1.
        // Without it the string would be empty.
        EXPECT_EQ(cmdline, testing::CorePath() + std::string("\0--stdio\0", 9));
        (*h)->Close();
    }
}

TEST(Host, RunsTheFileItMeasured) {
    // The path is replaced once the file is open: what runs is what was open.
    fs::path dir = fs::temp_directory_path() / ("kyv-exec-" + uuid::NewRandom().substr(0, 8));
    fs::create_directories(dir);
    fs::path core = dir / "kyv-core-todo";
    fs::copy_file(testing::CorePath(), core);
    auto pinned = testing::BuiltPairing().LoadPinned("");
    // `verified` keeps the measured file open and must live until the child has been spawned from
    // its descriptor.
    auto verified = pinned->VerifyBinary(core.string());
    ASSERT_TRUE(verified);
    std::ofstream(dir / "impostor") << "#!/bin/sh\necho impostor\n";
    fs::permissions(dir / "impostor", fs::perms::owner_all);
    // Renaming puts another file at the path and leaves the open one as it was. Writing into the
    // path instead would change the very file that was measured.
    fs::rename(dir / "impostor", core);

    platform::process::Options o;
    o.argv = {core.string(), "--stdio"};
    // The child is run from this descriptor; the path in argv is just the name it is given, and by
    // now leads to the impostor script.
    o.exec_fd = verified->fd();
    o.env = std::vector<std::string>{};
    auto child = platform::process::Child::Spawn(o);
    ASSERT_TRUE(child);
    auto r = (*child)->WriteStdin(framing::Text(json::Write(core::testing::Req(1, "initialize", core::testing::InitParams()))));
    ASSERT_TRUE(r);
    (*child)->CloseStdin();
    // Stdin was closed after the single request, so the core sees the end of its input and exits,
    // which ends this read. Reading before Wait keeps the child from blocking on a full pipe.
    std::string out = (*child)->ReadAllStdout();
    EXPECT_NE(out.find(R"("server_name":"kyv-core-todo")"), std::string::npos) << out;
    EXPECT_EQ((*child)->Wait(), 0);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace kyv::todo::pro::corehost

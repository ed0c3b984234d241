/*
 * Runs a core process for tests and builds the requests sent to it. A reader thread moves frames
 * from the child's output into a queue, and ReadBody, Read and RestOfOutput take them out on the
 * test's thread; the mutex guards the queue, the end flag and the failure text. Send and its
 * overloads write to the child's input directly. The free functions below build parameters from
 * the manifest and fixed values, and a session is normally opened by calling Initialize first and
 * OpenSession after it.
 */
#include "core/testing/core_process.h"

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/framing.h"

namespace kyv::core::testing {

std::string Frame(std::string_view body) { return framing::Text(body); }

Core::Core(const char* which, std::vector<std::string> args, std::vector<std::string> env) {
    // Applies to the whole test process: writing to a core that has already exited then fails with
    // an error instead of killing the test.
    std::signal(SIGPIPE, SIG_IGN);
    platform::process::Options o;
    o.argv = {std::getenv(which)};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = std::move(env);
    auto c = platform::process::Child::Spawn(o);
    EXPECT_TRUE(c) << (c ? "" : c.error().message);
    // After a failed spawn child_ stays null and no reader runs, which the destructor checks for.
    if (!c) return;
    child_ = std::move(*c);
    // Started last, because the thread uses child_ at once.
    reader_ = std::thread([this] { ReadFrames(); });
}

Core::~Core() {
    if (!child_) return;
    // The child must be gone before the join: its exit closes the output, which ends the blocked
    // read in ReadFrames. The join in turn must come before child_ is destroyed, since the reader
    // uses its descriptor.
    if (!child_->TryWait()) child_->Kill();
    child_->Wait();
    reader_.join();
}

void Core::ReadFrames() {
    // The host's reading of the core's output, keeping each header to check it.
    framing::FrameReader reader(child_->stdout_fd(),
                                {.dialect = framing::Dialect::kHost, .buffer = 65536, .keep_header = true});
    for (;;) {
        // The blocking read happens before the lock is taken, so ReadBody can still time out while
        // the core is silent.
        auto f = reader.Next();
        std::lock_guard lk(mu_);
        if (f.outcome == framing::FrameReader::Outcome::kBody) {
            frames_.push_back(f.header + f.body);
        } else {
            // A clean end leaves failure_ empty; only broken framing fills it, and both stop the
            // reader.
            if (f.outcome == framing::FrameReader::Outcome::kFailed) failure_ = f.error;
            ended_ = true;
        }
        cv_.notify_all();
        if (ended_) return;
    }
}

// The write result is dropped; a core that has gone shows up as a missing frame in the reads.
void Core::SendRaw(std::string_view bytes) { (void)child_->WriteStdin(bytes); }
void Core::Send(const Json& body) { Send(std::string_view(json::Write(body))); }
void Core::CloseStdin() { child_->CloseStdin(); }

std::optional<std::string> Core::ReadBody(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    // Frames queued before the output ended are still handed out, one per call. Nothing is
    // returned only when the queue is empty, and a plain timeout is not a test failure here, which
    // ExpectNoFrame depends on.
    if (!cv_.wait_for(lk, timeout, [this] { return !frames_.empty() || ended_; }) || frames_.empty()) {
        EXPECT_EQ(failure_, "") << "the core's output is not frames";
        return std::nullopt;
    }
    std::string frame = std::move(frames_.front());
    frames_.pop_front();
    // The 4 skips the blank line's "\r\n\r\n", so the header compared below includes it and must
    // match byte for byte.
    std::size_t body_at = frame.find("\r\n\r\n") + 4;
    std::string body = frame.substr(body_at);
    EXPECT_EQ(frame.substr(0, body_at), framing::Header(body.size()));
    return body;
}

Json Core::Read(std::chrono::milliseconds timeout) {
    auto b = ReadBody(timeout);
    EXPECT_TRUE(b) << "no frame";
    // EXPECT does not stop the test, so a null value is returned in place of the missing answer.
    if (!b) return Json();
    auto j = json::Parse(*b);
    EXPECT_TRUE(j) << *b;
    return j ? *j : Json();
}

void Core::ExpectNoFrame(std::chrono::milliseconds wait) {
    auto b = ReadBody(wait);
    // The message is evaluated only when the expectation fails, so *b is not read while b is
    // empty. A frame that does arrive is consumed.
    EXPECT_FALSE(b) << *b;
}

int Core::Wait() {
    auto s = child_->WaitFor(20s);
    EXPECT_TRUE(s) << "core did not exit";
    if (!s) return -1;
    // Standard error is collected only after the exit, so err() stays empty until then, and also
    // when the wait times out and -1 is returned.
    char chunk[4096];
    ssize_t r;
    while ((r = ::read(child_->stderr_fd(), chunk, sizeof chunk)) > 0) err_.append(chunk, static_cast<std::size_t>(r));
    EXPECT_EQ(err_.find("ThreadSanitizer"), std::string::npos) << err_;
    return *s;
}

std::multiset<std::string> Core::ThreadNames() {
    std::multiset<std::string> names;
    // Linux lists one directory per thread here, and the kernel cuts each name in comm to 15
    // characters. The multiset keeps threads that share a name.
    for (const auto& t : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", child_->pid()))) {
        std::ifstream f(t.path() / "comm");
        std::string n;
        std::getline(f, n);
        names.insert(n);
    }
    return names;
}

std::string Core::RestOfOutput() {
    std::unique_lock lk(mu_);
    // There is no timeout, so the core must already be on its way out, for instance after
    // CloseStdin.
    cv_.wait(lk, [this] { return ended_; });
    std::string out;
    for (const auto& f : frames_) out += f;
    frames_.clear();
    if (!failure_.empty()) out += "<output that is not a frame: " + failure_ + ">";
    return out;
}

std::string ReadFile(const char* path) {
    std::ifstream f(path, std::ios::binary);
    EXPECT_TRUE(f) << path;
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

Json ReadManifest() {
    auto j = json::Parse(ReadFile(std::getenv("KYV_CORE_MANIFEST")));
    EXPECT_TRUE(j);
    return j ? *j : Json();
}

Json Binding() {
    Json m = ReadManifest()["binding"];
    // The pack record is flattened from two levels of the manifest: its id, version and hash come
    // from the nested "pack", the profile and both contracts from the level above.
    Json pack = Json::object();
    pack["profile"] = m["profile"];
    pack["pack_id"] = m["pack"]["pack_id"];
    pack["version"] = m["pack"]["version"];
    pack["content_sha256"] = m["pack"]["content_sha256"];
    pack["core_contract"] = m["core_contract"];
    pack["tool_contract"] = m["tool_contract"];
    Json b = Json::object();
    b["contract"] = m["contract"];
    b["profile"] = m["profile"];
    b["pack"] = pack;
    return b;
}

Json Req(Json id, std::string method, std::optional<Json> params) {
    Json r = Json::object();
    r["id"] = std::move(id);
    r["method"] = std::move(method);
    // Absent parameters leave the member out altogether instead of writing null.
    if (params) r["params"] = std::move(*params);
    return r;
}

Json InitParams(Json binding) {
    Json p = Json::object();
    p["product_core"] = std::move(binding);
    return p;
}

void Initialize(Core& c) {
    c.Send(Req(1, "initialize", InitParams()));
    Json a = c.Read();
    // ASSERT returns only from this helper; the calling test goes on after a failure.
    ASSERT_TRUE(a.contains("result")) << a.dump();
}

Json Scope(uint64_t epoch, std::string principal) {
    return Json{{"product", "todo"}, {"environment", "production"}, {"principal", principal},
                {"resource", "todo-list"}, {"epoch", epoch}};
}

Json OpenParams(Json scope, std::optional<uint64_t> host_timeout_ms) {
    Json p = Json::object();
    p["scope"] = std::move(scope);
    p["origin"] = "https://api.example.com";
    p["provider"] = {{"protocol", "openai_chat"}, {"model", "m1"}, {"response_mode", "json"}};
    p["authorization"] = "byok";
    if (host_timeout_ms) p["limits"] = {{"host_timeout_ms", *host_timeout_ms}};
    return p;
}

std::string OpenSession(Core& c, Json id, Json scope, std::optional<uint64_t> host_timeout_ms) {
    c.Send(Req(id, "session/open", OpenParams(std::move(scope), host_timeout_ms)));
    // The next frame is taken as the answer without comparing ids, so no other answer may be
    // pending.
    Json a = c.Read();
    EXPECT_TRUE(a.contains("result")) << a.dump();
    return a["result"].value("session_id", "");
}

std::string Reason(const Json& answer) {
    // The marker carries the whole answer, so a failed comparison with an expected reason shows
    // what came instead.
    if (!answer.contains("error")) return "<no error: " + answer.dump() + ">";
    return answer["error"]["data"].value("reason", "");
}

}  // namespace kyv::core::testing

// What a chat turn sends the real core, frame by frame: the host starts the relay core, and the
// test passes each frame on, byte for byte, to a real core of this build and its answers back,
// keeping a copy of both. The real core accepting every frame and answering the turn is half of
// the proof; the frames as they reach it are the other half.
#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/framing.h"
#include "common/uuid.h"
#include "core/testing/core_process.h"
#include "platform/process/process.h"
#include "todo/pro/ai/testing/rig.h"

namespace kyv::todo::pro::ai {
namespace {

namespace fs = std::filesystem;
using testing::Rig;
using namespace std::chrono_literals;

// Frames on their way between the host and a real core, each connection of the relay core one
// real core; the relay finds the listening socket in its home folder, the temporary folder, which
// is pointed here for the tap's life.
class CoreTap {
public:
    struct Frame {
        int core = 0;       // the connection's number, from 1
        bool to_core = false;
        Json body;
    };

    CoreTap() {
        dir_ = (fs::temp_directory_path() / ("kyv-tap-" + uuid::NewRandom().substr(0, 8))).string();
        fs::create_directories(dir_);
        if (const char* t = std::getenv("TMPDIR")) saved_tmp_ = t;
        ::setenv("TMPDIR", dir_.c_str(), 1);
        listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, (dir_ + "/core.sock").c_str(), sizeof addr.sun_path - 1);
        EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(listen_, 4), 0);
        acceptor_ = std::thread([this] { Accept(); });
    }
    ~CoreTap() {
        stop_ = true;
        acceptor_.join();
        for (auto& t : pumps_) t.join();
        ::close(listen_);
        if (saved_tmp_.empty()) ::unsetenv("TMPDIR");
        else ::setenv("TMPDIR", saved_tmp_.c_str(), 1);
        fs::remove_all(dir_);
    }

    std::vector<Frame> Frames() {
        std::lock_guard lk(mu_);
        return frames_;
    }
    // The frames the host sent the real cores, with the method named.
    std::vector<Frame> Requests(std::string_view method) {
        std::vector<Frame> out;
        for (auto& f : Frames())
            if (f.to_core && f.body.value("method", "") == method) out.push_back(f);
        return out;
    }
    // The core's answer to a host request.
    Json AnswerTo(const Frame& request) {
        for (auto& f : Frames())
            if (!f.to_core && f.core == request.core && f.body.contains("id") && f.body["id"] == request.body["id"] &&
                !f.body.contains("method"))
                return f.body;
        return nullptr;
    }

private:
    void Accept() {
        while (!stop_) {
            pollfd p{listen_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int conn = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) continue;
            const int n = ++cores_;
            platform::process::Options o;
            // The core's environment as the host gives it.
            o.argv = {corehost::testing::CorePath(), "--stdio"};
            o.env = std::vector<std::string>{"HOME=" + dir_, "KYV_KEYRING=filevault-only"};
            o.pipe_stderr = false;
            auto child = platform::process::Child::Spawn(o);
            if (!child) {
                ADD_FAILURE() << child.error().message;
                ::close(conn);
                continue;
            }
            std::shared_ptr<platform::process::Child> core(std::move(*child));
            pumps_.emplace_back([this, n, conn, core] {
                // Host to core: frames as written; at their end the core's input closes.
                Pump(n, true, conn, core->stdin_fd(), framing::Dialect::kCore);
                core->CloseStdin();
            });
            pumps_.emplace_back([this, n, conn, core] {
                Pump(n, false, core->stdout_fd(), conn, framing::Dialect::kHost);
                // The core has ended: so does the relay.
                ::shutdown(conn, SHUT_RDWR);
                (void)core->WaitFor(10s);
            });
        }
    }
    void Pump(int n, bool to_core, int from, int to, framing::Dialect dialect) {
        framing::FrameReader reader(from, {.dialect = dialect, .keep_header = true});
        for (;;) {
            auto f = reader.Next();
            if (f.outcome != framing::FrameReader::Outcome::kBody) return;
            auto j = json::Parse(f.body);
            EXPECT_TRUE(j) << f.body;
            {
                std::lock_guard lk(mu_);
                frames_.push_back({n, to_core, j ? *j : Json()});
            }
            std::string bytes = f.header + f.body;
            for (std::string_view rest = bytes; !rest.empty();) {
                ssize_t w = ::send(to, rest.data(), rest.size(), MSG_NOSIGNAL);
                if (w < 0 && errno == ENOTSOCK) w = ::write(to, rest.data(), rest.size());
                if (w <= 0) return;
                rest.remove_prefix(static_cast<std::size_t>(w));
            }
        }
    }

    std::string dir_, saved_tmp_;
    int listen_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> cores_{0};
    std::thread acceptor_;
    std::vector<std::thread> pumps_;
    std::mutex mu_;
    std::vector<Frame> frames_;
};

// The tool declarations as the reviewed golden schemas give them.
Json GoldenTools() {
    std::ifstream in(std::string(std::getenv("KYV_SOURCE_DIR")) + "/todo/pro/ai/testdata/tool_schemas.json");
    std::stringstream s;
    s << in.rdbuf();
    Json tools = Json::array();
    for (const Json& t : Json::parse(s.str()))
        tools.push_back(Json{{"name", t["function"]["name"]},
                             {"description", t["function"]["description"]},
                             {"parameters_schema", t["function"]["parameters"]}});
    return tools;
}

class ChatFramesTest : public pro::testing::ServiceTest {};

TEST_F(ChatFramesTest, ATurnsFramesReachTheRealCoreAsTheHostMeansThem) {
    CoreTap tap;
    Rig r(store_);
    r.launcher = corehost::Launcher(corehost::testing::RelayPairing());
    r.locate = [] { return Result<std::pair<std::string, std::string>>(std::pair{corehost::testing::RelayPath(), std::string()}); };
    r.SignIn();
    // A model whose output is below the cap: the budget carries it.
    r.hosted_svc.SetModels({kyv::testing::FakeHosted::Model("m-small", 2048, true, false)});
    r.hosted_svc.Next("first");
    r.hosted_svc.Next("second");
    uint64_t conv = 0;
    for (const std::string id : {"req-frames-1", "req-frames-2"}) {
        auto sent = r.Call("SendChatRequest", Json::array({conv, "hi", id}));
        ASSERT_TRUE(sent);
        conv = sent->get<uint64_t>();
        for (int i = 0; i < 600 && r.chat.GetChatSubmission(id)->State != "succeeded"; ++i) std::this_thread::sleep_for(50ms);
        ASSERT_EQ(r.chat.GetChatSubmission(id)->State, "succeeded") << r.chat.GetChatSubmission(id)->Error;
    }
    // Both cores have had their frames (the close included) before they are read.
    for (int i = 0; i < 200 && tap.Requests("shutdown").size() < 2; ++i) std::this_thread::sleep_for(50ms);

    const std::string origin = r.acct.svc.url();
    const Json tools = GoldenTools();
    ASSERT_EQ(tools.size(), 7u);
    auto inits = tap.Requests("initialize");
    auto opens = tap.Requests("session/open");
    auto calls = tap.Requests("tool/session");
    ASSERT_EQ(inits.size(), 2u);
    ASSERT_EQ(opens.size(), 4u);
    ASSERT_EQ(calls.size(), 2u);
    uint64_t first_epoch = 0;
    for (int core = 1; core <= 2; ++core) {
        SCOPED_TRACE("core " + std::to_string(core));
        // The binding, from the pairing manifest.
        const auto& init = inits[core - 1];
        EXPECT_EQ(init.core, core);
        EXPECT_EQ(init.body["params"], core::testing::InitParams());
        // echoed with its members sorted.
        EXPECT_EQ(json::Write(tap.AnswerTo(init)["result"]["product_core"]),
                  json::Write(core::testing::Binding(), {.sort_keys = true}));

        // One scope for both sessions: the account, the build's environment, the task list and this
        // call's epoch, the next one for the next turn.
        const Json& chat = opens[2 * (core - 1)].body["params"];
        const Json& suggest = opens[2 * (core - 1) + 1].body["params"];
        ASSERT_TRUE(chat["scope"].contains("epoch"));
        const uint64_t epoch = chat["scope"]["epoch"].get<uint64_t>();
        if (core == 1) first_epoch = epoch;
        EXPECT_EQ(epoch, first_epoch + core - 1);
        const Json scope{{"product", "todo"}, {"environment", r.environment}, {"principal", "ann@example.com"},
                         {"resource", "todo-list"}, {"epoch", epoch}};
        const Json provider{{"protocol", "openai_chat"}, {"model", "m-small"}, {"response_mode", "json"}};
        EXPECT_EQ(chat, (Json{{"scope", scope}, {"origin", origin}, {"provider", provider}, {"authorization", "managed"},
                              {"tools", tools},
                              {"limits", {{"max_tool_rounds", 8}, {"max_auth_refreshes", 1}, {"host_timeout_ms", 300000}}}}));
        EXPECT_EQ(suggest, (Json{{"scope", scope}, {"origin", origin}, {"provider", provider}, {"authorization", "managed"},
                                 {"limits", {{"host_timeout_ms", 300000}}}}));
        const std::string chat_session = tap.AnswerTo(opens[2 * (core - 1)])["result"]["session_id"];
        EXPECT_FALSE(chat_session.empty());
        EXPECT_TRUE(tap.AnswerTo(opens[2 * (core - 1)])["result"]["surface"]["tool_session"].get<bool>());

        // The call: on the chat session, its task context, the overlay and the chat budget.
        const Json& call = calls[core - 1].body["params"];
        EXPECT_EQ(calls[core - 1].core, core);
        EXPECT_EQ(call["session_id"], chat_session);
        EXPECT_EQ(call["scope"], scope);
        EXPECT_EQ(call["source"], "task");
        EXPECT_EQ(call["overlay"], R"({"output_format":"markdown"})");
        EXPECT_EQ(call["budget"], (Json{{"context_tokens", 32768}, {"reserved_output_tokens", 4096},
                                        {"max_output_tokens", 2048}, {"l2_tokens", 24576}}));
        EXPECT_FALSE(call.contains("images"));
        auto content = json::Parse(call["content"].get<std::string>());
        ASSERT_TRUE(content);
        EXPECT_EQ((*content)["user"], "hi");
        EXPECT_EQ((*content)["todos_unfinished"], Json::array());
        EXPECT_EQ(content->contains("conversation"), core == 2);
        // The real core answered it.
        EXPECT_EQ(tap.AnswerTo(calls[core - 1])["result"]["text"], core == 1 ? "first" : "second");
    }
    // The second turn carries the first as its conversation.
    auto second = json::Parse(calls[1].body["params"]["content"].get<std::string>());
    EXPECT_EQ((*second)["conversation"],
              (Json::array({{{"role", "user"}, {"text", "hi"}}, {{"role", "assistant"}, {"text", "first"}}})));
    // Nothing but these went to the cores before they were closed.
    for (const auto& f : tap.Frames()) {
        if (!f.to_core) continue;
        const std::string method = f.body.value("method", "");
        EXPECT_TRUE(method == "initialize" || method == "session/open" || method == "tool/session" ||
                    method == "shutdown" || method.empty())
                << f.body.dump();
    }
}

}  // namespace
}  // namespace kyv::todo::pro::ai

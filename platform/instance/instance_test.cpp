/*
 * Checks hand-over, bad messages and a leftover socket with real locks and sockets in a temporary
 * folder. Both launches run in the test process: flock conflicts between two opens of one file
 * even within a process, so the second Acquire acts as a later launch. Guards are locals of the
 * tests, so they end, with their threads, before TearDown removes the folder.
 */
#include "platform/instance/instance.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "common/crypto.h"

namespace kyv::platform::instance {
namespace {

namespace fs = std::filesystem;

sockaddr_un UnixAddress(const fs::path& p) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string s = p.string();
    std::memcpy(a.sun_path, s.c_str(), s.size() + 1);
    return a;
}

class InstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("kyv-inst-" + RandomHex(8));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(InstanceTest, SecondLaunchHandsOverArgumentsAndFolder) {
    auto first = Acquire(dir_.string(), "com.example.app", {{}, "/"});
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_TRUE(first->guard);
    EXPECT_FALSE(first->handed_over);
    EXPECT_EQ(fs::status(dir_ / "com.example.app.sock").permissions() & fs::perms::all,
              fs::perms::owner_all);  // created under umask 077

    std::promise<Launch> got;
    first->guard->Serve([&](const Launch& l) { got.set_value(l); });
    // Returns only after the handler has run, since "ok" is sent after it, so the future below is
    // already set.
    auto second = Acquire(dir_.string(), "com.example.app", {{"dazivar://login-done", "x y"}, "/tmp/work"});
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_TRUE(second->handed_over);
    EXPECT_FALSE(second->guard);
    Launch l = got.get_future().get();
    EXPECT_EQ(l.args, (std::vector<std::string>{"dazivar://login-done", "x y"}));
    EXPECT_EQ(l.cwd, "/tmp/work");

    // Another id is another instance.
    auto other = Acquire(dir_.string(), "com.example.app.dev", {{}, "/"});
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->guard);
}

TEST_F(InstanceTest, GarbageFromAPeerIsIgnored) {
    auto first = Acquire(dir_.string(), "app", {{}, "/"});
    ASSERT_TRUE(first);
    std::atomic<int> calls{0};
    first->guard->Serve([&](const Launch&) { ++calls; });
    // Three ways to fail Decode: no JSON, an argument that is a number, and a missing cwd.
    for (std::string junk : {"not json", R"({"args":[1],"cwd":"/"})", R"({"args":[]})"}) {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a = UnixAddress(dir_ / "app.sock");
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(write(fd, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
        // Without this the guard would wait for more input until its timeout.
        shutdown(fd, SHUT_WR);
        char buf[8];
        EXPECT_EQ(read(fd, buf, sizeof buf), 0) << junk;  // closed without "ok"
        close(fd);
    }
    auto second = Acquire(dir_.string(), "app", {{"a"}, "/"});
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->handed_over);
    // One call, from the real launch: the junk reached no handler and did not stop the serving
    // thread.
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(InstanceTest, StaleSocketOfAnEndedInstanceIsReplaced) {
    {
        // The guard's end removes its socket file; otherwise the bind below would fail with
        // EADDRINUSE.
        auto first = Acquire(dir_.string(), "app", {{}, "/"});
        ASSERT_TRUE(first && first->guard);
    }
    // A socket file left behind without a lock holder (a crashed instance).
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a = UnixAddress(dir_ / "app.sock");
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // close leaves the bound file on disk, so the path is taken although nobody listens.
    close(fd);
    auto next = Acquire(dir_.string(), "app", {{}, "/"});
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_TRUE(next->guard);
    EXPECT_FALSE(Acquire(dir_.string(), "../x", {{}, "/"}));
}

}  // namespace
}  // namespace kyv::platform::instance

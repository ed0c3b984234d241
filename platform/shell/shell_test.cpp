#include "platform/shell/shell.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/crypto.h"

namespace kyv::platform::shell {
namespace {

namespace fs = std::filesystem;

// The opener is found as the shipped program finds it: on PATH. A stand-in in a temporary bin
// folder and a decoy of the same name in the working folder both report to one FIFO, so the test
// reads which of them ran.
class ShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("kyv-shell-" + RandomHex(8));
        fs::create_directories(dir_ / "bin");
        fs::create_directories(dir_ / "work");
        fifo_ = dir_ / "ran";
        ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
        fd_ = ::open(fifo_.c_str(), O_RDWR | O_CLOEXEC);  // read end that never waits for a writer
        ASSERT_GE(fd_, 0);
        Script(dir_ / "bin" / "xdg-open", "printf '%s\\n' \"opener $#:$1\"");
        Script(dir_ / "work" / "xdg-open", "echo decoy");
        old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        old_cwd_ = fs::current_path();
        fs::current_path(dir_ / "work");
    }
    void TearDown() override {
        fs::current_path(old_cwd_);
        ::setenv("PATH", old_path_.c_str(), 1);
        ::close(fd_);
        fs::remove_all(dir_);
    }
    void Script(const fs::path& p, const std::string& body) {
        std::ofstream(p) << "#!/bin/sh\n" << body << " >> '" << fifo_.string() << "'\n";
        fs::permissions(p, fs::perms::owner_all);
    }
    // The next line one of the scripts wrote.
    std::string NextRun() {
        std::string line;
        char c;
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20000) != 1) return "<nothing ran>";
            if (::read(fd_, &c, 1) != 1 || c == '\n') return line;
            line.push_back(c);
        }
    }

    fs::path dir_, fifo_, old_cwd_;
    std::string old_path_;
    int fd_ = -1;
};

TEST_F(ShellTest, OpenerComesFromAbsolutePathEntriesOnly) {
    // Empty and relative entries stand for the working folder, where the decoy waits.
    ::setenv("PATH", (":.:work:" + (dir_ / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
    ASSERT_TRUE(OpenURL("https://example.com/a?b=1&c=$(id)"));
    EXPECT_EQ(NextRun(), "opener 1:https://example.com/a?b=1&c=$(id)");  // one argument, untouched
    ASSERT_TRUE(OpenPath(dir_.string()));
    EXPECT_EQ(NextRun(), "opener 1:" + dir_.string());

    for (auto bad : {"javascript:alert(1)", "file:///etc/passwd", "-h", "https://x/\n", "https://a b"})
        EXPECT_FALSE(OpenURL(bad)) << bad;
    EXPECT_FALSE(OpenPath("relative"));
    EXPECT_FALSE(OpenPath("--help"));
    EXPECT_FALSE(OpenPath((dir_ / "missing").string()));
}

TEST_F(ShellTest, MissingOpenerIsAClearError) {
    ::setenv("PATH", (":.:" + (dir_ / "work").string() + "-none:/nonexistent").c_str(), 1);
    auto st = OpenURL("https://example.com/");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "open: start process: xdg-open: not found in PATH");
    ::unsetenv("PATH");
    st = OpenURL("https://example.com/");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "open: start process: xdg-open: not found in PATH");
}

}  // namespace
}  // namespace kyv::platform::shell

// Stopping a program started through a wrapper (a keyring session): the stop lasts as long as the
// program takes to end, not only the wrapper, and a program that hangs on its way out is killed.
// A small stand-in program prints a start URL as kyv-todo does and ends on SIGTERM as told.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "common/crypto.h"
#include "todo/app/testing/program.h"

namespace kyv::todo::app::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ProgramStop : public ::testing::Test {
protected:
    void SetUp() override {
        session_ = std::getenv("KYV_KEYRING_SESSION") ? std::getenv("KYV_KEYRING_SESSION") : "";
        if (session_.empty()) GTEST_SKIP() << "needs KYV_KEYRING_SESSION";
        for (const char* tool : {"/usr/bin/dbus-run-session", "/usr/bin/gnome-keyring-daemon", "/usr/bin/setsid"})
            if (!fs::exists(tool)) GTEST_SKIP() << tool << " is not installed";
        root_ = fs::temp_directory_path() / ("kyv-program-stop-" + RandomHex(8));
        fs::create_directories(root_);
        fake_ = root_ / "fake-program";
        std::ofstream(fake_) << R"(#!/bin/sh
case "$FAKE_END" in
  slow) trap 'sleep 2; echo ended > "$HOME/ended"; exit 0' TERM ;;
  hung) trap '' TERM ;;
esac
echo "KYV_UI_URL=http://127.0.0.1:1/?token=t"
while :; do sleep 1; done
)";
        fs::permissions(fake_, fs::perms::owner_all);
    }
    void TearDown() override {
        // What a failed stop left behind.
        for (pid_t g : groups_)
            if (GroupRuns(g)) ::kill(-g, SIGKILL);
        if (!root_.empty()) fs::remove_all(root_);
    }
    std::unique_ptr<Program> Start(const std::string& end) {
        Program::Options o;
        o.bin = fake_.string();
        o.wrapper = {session_};
        o.env = {"PATH=/usr/bin:/bin", "FAKE_END=" + end};
        auto p = Program::Start(root_ / "home", std::move(o));
        EXPECT_TRUE(p) << p.error().message;
        if (!p) return nullptr;
        group_ = (*p)->pid();
        groups_.push_back(group_);
        return std::move(*p);
    }
    std::string session_;
    fs::path root_, fake_;
    pid_t group_ = -1;  // the last one started
    std::vector<pid_t> groups_;
};

TEST_F(ProgramStop, WaitsForAProgramThatTakesTimeToEnd) {
    auto p = Start("slow");
    ASSERT_TRUE(p);
    p->Stop();
    EXPECT_TRUE(fs::exists(root_ / "home" / "ended")) << "the stop returned while the program was still ending";
    EXPECT_FALSE(GroupRuns(group_)) << "a process of the wrapper's group outlasted the stop";
}

TEST_F(ProgramStop, KillsAProgramThatDoesNotEnd) {
    auto p = Start("hung");
    ASSERT_TRUE(p);
    p->Stop(1s);
    EXPECT_FALSE(GroupRuns(group_)) << "the hung program outlasted the stop";
    // Killed at once as well.
    p = Start("hung");
    ASSERT_TRUE(p);
    p->Kill();
    EXPECT_FALSE(GroupRuns(group_)) << "the program outlasted the kill";
}

}  // namespace
}  // namespace kyv::todo::app::testing

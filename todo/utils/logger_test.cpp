/*
 * Runs Logger on a temporary folder with a fake clock and compares the resulting files with exact
 * lines or patterns, then checks the text helpers on their own. In the file tests the logger lives
 * in an inner block, so its file is closed before it is read back. The logger works in local time,
 * so the expected times also depend on the process's TZ setting, which the midnight test changes
 * and then sets to UTC.
 */
#include "todo/utils/logger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <sys/stat.h>

namespace kyv::todo::utils {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as empty text, so a missing log shows up as a failed
// comparison.
std::string ReadFile(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A random name keeps tests and parallel runs out of each other's folders.
        dir_ = fs::temp_directory_path() / ("kyv-logger-" + GenUUID());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(LoggerTest, DailyFilesSwitchAtLocalMidnight) {
    // 2024-03-05 23:59:59.9 in UTC+01:00.
    FakeClock clock(Time::FromCivil({2024, 3, 5, 23, 59, 59, 900000000}, 3600));
    // POSIX zone strings count the offset the other way round: "CET-1" is one hour ahead of UTC,
    // matching the 3600 s given to the clock.
    setenv("TZ", "CET-1", 1);
    tzset();
    std::string logdir = (dir_ / "log" / "server_log").string();
    {
        Logger log(logdir, &clock);
        log.Write(Level::Info, "before midnight", std::source_location::current());
        // 23:59:59.9 plus 200 ms is 00:00:00.1 on the next day, hence the second file and its
        // .100000.
        clock.Advance(std::chrono::milliseconds(200));
        // Already ends in a newline; the pattern below allows exactly one.
        log.Write(Level::Error, "after midnight\n", std::source_location::current());
        // Weeks without a line, then one more: a new file for that date.
        clock.Set(Time::FromCivil({2024, 4, 5, 9, 0, 0, 0}, 3600));
        log.Write(Level::Info, "april", std::source_location::current());
    }
    auto first = ReadFile(fs::path(logdir) / "2024-03-05.log");
    std::regex line(R"(\[INFO\] 2024/03/05 23:59:59\.900000 .*logger_test\.cpp:\d+: before midnight\n)");
    EXPECT_TRUE(std::regex_match(first, line)) << first;
    auto second = ReadFile(fs::path(logdir) / "2024-03-06.log");
    EXPECT_TRUE(std::regex_match(second, std::regex(R"(\[ERROR\] 2024/03/06 00:00:00\.100000 \S+:\d+: after midnight\n)")))
        << second;
    EXPECT_TRUE(fs::exists(fs::path(logdir) / "2024-04-05.log"));
    // The setting belongs to the whole process, and the tests after this one expect UTC times.
    setenv("TZ", "UTC", 1);
    tzset();
}

// A line names its source file from the top of the source tree, never the build machine's path.
TEST_F(LoggerTest, LinesNameTheSourceFileRelativeToTheTree) {
    FakeClock clock(Time::FromCivil({2024, 3, 5, 10, 11, 12, 0}, 0));
    {
        Logger log(dir_.string(), &clock);
        log.Write(Level::Info, "where", std::source_location::current());
    }
    auto text = ReadFile(dir_ / "2024-03-05.log");
    // The path must follow the time directly, so any leading "../" or build folder breaks the
    // match.
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\[INFO\] 2024/03/05 10:11:12\.000000 todo/utils/logger_test\.cpp:\d+: where\n)")))
        << text;
}

TEST_F(LoggerTest, FallsBackToStandardErrorWhenFolderIsAFile) {
    // A plain file where the folder should be makes it impossible to create "log/server_log".
    std::ofstream(dir_ / "log") << "x";
    // The 345 ms must not appear below, as fallback lines carry whole seconds only.
    FakeClock clock(Time::FromCivil({2024, 3, 5, 10, 11, 12, 345000000}, 0));
    std::FILE* err = std::tmpfile();
    {
        Logger log((dir_ / "log" / "server_log").string(), &clock, err);
        log.Write(Level::Error, "one", std::source_location::current());
        log.Write(Level::Info, "two", std::source_location::current());
    }
    // The stream stands at its end after the writes, so it is rewound before reading.
    std::rewind(err);
    char buf[256] = {};
    std::size_t n = std::fread(buf, 1, sizeof buf - 1, err);
    std::fclose(err);
    EXPECT_EQ(std::string(buf, n), "[ERROR] 2024/03/05 10:11:12 one\n[INFO] 2024/03/05 10:11:12 two\n");
}

TEST_F(LoggerTest, FolderAndFileModesHoldUnderAPermissiveUmask) {
    FakeClock clock(Time::FromCivil({2024, 3, 5, 10, 11, 12, 0}, 0));
    // With nothing masked, the modes on disk are exactly those the logger asks for; a wider
    // request would show.
    mode_t old = umask(0);
    {
        Logger log((dir_ / "log" / "server_log").string(), &clock);
        log.Write(Level::Info, "x", std::source_location::current());
    }
    // Put back at once, because the umask applies to the whole process.
    umask(old);
    auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
    // The equivalent of 0755, expected for both folder levels the logger creates.
    const auto dir_mode = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec;
    EXPECT_EQ(mode(dir_ / "log"), dir_mode);
    EXPECT_EQ(mode(dir_ / "log" / "server_log"), dir_mode);
    EXPECT_EQ(mode(dir_ / "log" / "server_log" / "2024-03-05.log"),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

TEST_F(LoggerTest, ConcurrentLinesNeverInterleave) {
    FakeClock clock(Time::FromCivil({2024, 3, 5, 10, 0, 0, 0}, 0));
    std::string logdir = dir_.string();
    {
        Logger log(logdir, &clock);
        std::vector<std::thread> ts;
        for (int t = 0; t < 8; ++t)
            ts.emplace_back([&, t] {
                for (int i = 0; i < 200; ++i)
                    log.Write(t % 2 ? Level::Info : Level::Error, std::string(50, char('a' + t)),
                              std::source_location::current());
            });
        // The threads use the logger by reference, so they are joined before the block ends and
        // destroys it.
        for (auto& th : ts) th.join();
    }
    std::istringstream in(ReadFile(fs::path(logdir) / "2024-03-05.log"));
    std::string l;
    int count = 0;
    // One letter followed by 49 repeats of itself makes the 50 characters of a message, so a line
    // mixed from two threads cannot match.
    std::regex shape(R"(\[(INFO|ERROR)\] \S+ \S+ \S+: ([a-h])\2{49})");
    while (std::getline(in, l)) {
        ++count;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, shape)) << l;
        // Odd writers log Info, even ones Error: the prefix always belongs to its line.
        EXPECT_EQ(m[1] == "INFO", ((m[2].str()[0] - 'a') % 2) == 1);
    }
    // 8 threads with 200 lines each; a lost or split line would change the count.
    EXPECT_EQ(count, 1600);
}

TEST(Sprint, SpacesOnlyBetweenNonTextOperands) {
    // An Error is not text, but its neighbour is, so no space is added before "boom".
    EXPECT_EQ(detail::Sprint("failed to initialize database:", kyv::Error("boom")), "failed to initialize database:boom");
    // Spaces appear only inside the pairs 1, 2 and 3, 4.5; the text "x" suppresses them on both
    // sides.
    EXPECT_EQ(detail::Sprint(1, 2, "x", 3, 4.5), "1 2x3 4.5");
    EXPECT_EQ(detail::Sprint(std::string("a"), std::string_view("b")), "ab");
}

TEST(Records, CrashAndNoticeLines) {
    Time t = Time::FromCivil({2024, 1, 2, 3, 4, 5, 0}, 0);
    EXPECT_EQ(FormatCrashRecord(t, "boom", "#0 main"),
              "2024/01/02 03:04:05 Program crashed with error: boom\nStack Trace:\n#0 main\n");
    EXPECT_EQ(FormatNoticeLine(t, "App starting"), "2024/01/02 03:04:05 App starting\n");
    std::string u = GenUUID();
    EXPECT_EQ(u.size(), 36u);
    // In the 8-4-4-4-12 layout, index 14 is the version digit.
    EXPECT_EQ(u[14], '4');
}

TEST(Records, WarningLines) {
    EXPECT_EQ(FormatWarnLine("sync engine setup failed", {{"error", "disk full: no space"}}),
              "WARN sync engine setup failed error=\"disk full: no space\"\n");
    EXPECT_EQ(FormatWarnLine("Zido HTTP failure", {{"operation", "catalogue"}, {"proxy", false}, {"elapsed_ms", 12}}),
              "WARN Zido HTTP failure operation=catalogue proxy=false elapsed_ms=12\n");
    // One case for each reason to quote: empty, an equals sign, a quote and a control character.
    // The tab is written as an escape, so the record stays on one line.
    EXPECT_EQ(FormatWarnLine("x", {{"a", ""}, {"b", "k=v"}, {"c", "say \"hi\""}, {"d", "tab\there"}}),
              "WARN x a=\"\" b=\"k=v\" c=\"say \\\"hi\\\"\" d=\"tab\\there\"\n");
    EXPECT_EQ(FormatWarnLine("plain", {}), "WARN plain\n");
}

}  // namespace
}  // namespace kyv::todo::utils

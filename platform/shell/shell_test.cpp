#include "platform/shell/shell.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "common/crypto.h"

namespace kyv::shell {
namespace {

namespace fs = std::filesystem;

TEST(Shell, OpensWithArgumentVectorAndRefusesOddTargets) {
    fs::path dir = fs::temp_directory_path() / ("kyv-shell-" + RandomHex(8));
    fs::create_directories(dir);
    fs::path out = dir / "opened";
    fs::path opener = dir / "opener";
    {
        std::ofstream s(opener);
        s << "#!/bin/sh\nprintf '%s\\n' \"$#:$1\" >> '" << out.string() << "'\n";
    }
    fs::permissions(opener, fs::perms::owner_all);
    SetOpener(opener.string());

    ASSERT_TRUE(OpenURL("https://example.com/a?b=1&c=$(id)"));
    ASSERT_TRUE(OpenPath(dir.string()));
    for (auto bad : {"javascript:alert(1)", "file:///etc/passwd", "-h", "https://x/\n", "https://a b"})
        EXPECT_FALSE(OpenURL(bad)) << bad;
    EXPECT_FALSE(OpenPath("relative"));
    EXPECT_FALSE(OpenPath("--help"));
    EXPECT_FALSE(OpenPath((dir / "missing").string()));

    std::string text;
    for (int i = 0; i < 200; ++i) {
        std::ifstream in(out);
        text.assign(std::istreambuf_iterator<char>(in), {});
        if (std::count(text.begin(), text.end(), '\n') == 2) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One argument each, passed through untouched.
    EXPECT_NE(text.find("1:https://example.com/a?b=1&c=$(id)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("1:" + dir.string() + "\n"), std::string::npos) << text;
    SetOpener("xdg-open");
    fs::remove_all(dir);
}

}  // namespace
}  // namespace kyv::shell

// kyv-todo: the desktop application's entry point.
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "common/embed.h"
#include "platform/desktop/window.h"
#include "todo/entry/entry.h"

namespace kyv::embed {
const std::vector<File>& web_dist_files();
}

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    // Sets an environment variable: done here, before any thread can read the environment.
    kyv::platform::desktop::UseProcessorPainting();
    std::vector<std::string> args(argv + 1, argv + argc);
    return kyv::todo::entry::Main(args, kyv::embed::web_dist_files());
}

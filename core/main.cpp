// kyv-core-todo: the assistant core, spoken to over standard input and output.
#include <csignal>
#include <cstdio>
#include <string_view>
#include <unistd.h>

int main(int argc, char** argv) {
    // A closed standard output must surface as a write error, never as death by signal.
    std::signal(SIGPIPE, SIG_IGN);
    if (argc != 2 || std::string_view(argv[1]) != "--stdio") {
        std::fputs("Error: product core requires only --stdio\n", stderr);
        std::fflush(stderr);
        _exit(1);
    }
    // The server loop reads frames until the end of input.
    char buf[65536];
    while (fread(buf, 1, sizeof buf, stdin) > 0) {
    }
    std::fflush(stdout);
    _exit(0);
}

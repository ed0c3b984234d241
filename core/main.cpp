// kyv-core-todo: the assistant core, spoken to over standard input and output.
#include <csignal>
#include <cstdio>

#include <unistd.h>

#include "core/app-server/server.h"

int main(int argc, char** argv) {
    // A closed standard output must surface as a write error, never as death by signal.
    std::signal(SIGPIPE, SIG_IGN);
    int status = kyv::core::app_server::RunStdioCore(argc, argv, kyv::core::app_server::NoProductRunner());
    std::fflush(stdout);
    std::fflush(stderr);
    // Worker threads may still run; ending here keeps them from turning the status into an abort.
    _exit(status);
}

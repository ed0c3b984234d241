// kyv-core-todo: the assistant core, spoken to over standard input and output.
#include <csignal>
#include <cstdio>
#include <utility>

#include <unistd.h>

#include "core/app-server/server.h"
#include "core/runtime/product_call.h"
#include "core/tools/catalog.h"

int main(int argc, char** argv) {
    // A closed standard output must surface as a write error, never as death by signal.
    std::signal(SIGPIPE, SIG_IGN);
    kyv::core::app_server::ProductServices services = kyv::core::runtime::ProductRunner();
    services.build_catalog = kyv::core::tools::BuildCatalog;
    int status = kyv::core::app_server::RunStdioCore(argc, argv, std::move(services));
    std::fflush(stdout);
    std::fflush(stderr);
    // Worker threads may still run; ending here keeps them from turning the status into an abort.
    _exit(status);
}

#pragma once
// The core process: its shared state, the request handler, the server loop that owns standard
// output, and the entry point.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "common/error.h"
#include "core/app-server/catalog.h"
#include "core/app-server/host_rpc.h"
#include "core/app-server/message.h"
#include "core/app-server/pack.h"
#include "core/app-server/session.h"

namespace kyv::core::app_server {

enum class ProductState { kUninitialized, kReady, kRejected, kShutDown };

struct ProductContext {
    std::mutex mu;
    ProductState state = ProductState::kUninitialized;
};

struct CoreState;

// The seam to the product runner and the model catalogue.
struct ProductServices {
    // Runs one "text/complete", "structured/complete" or "tool/session" call on the calling
    // thread; always gives exactly one answer for the request.
    std::function<Response(CoreState&, const Request&)> run_product_call;
    // The catalogue rows, built afresh for every model/catalog.
    std::function<ModelCatalog()> build_catalog;
};

struct CoreState {
    ProductBinding binding;
    // Bit 0 text, bit 1 domain tools.
    uint32_t capability_grants = 3;
    std::shared_ptr<HostRequests> host;
    std::shared_ptr<SessionTable> sessions;
    ProductContext context;
    ProductServices services;
};

Result<std::shared_ptr<CoreState>> BuildCoreState(ProductServices services);

// The answer and whether it is the last one the loop writes.
struct HandlerAnswer {
    Response response;
    bool last = false;
};
// The request's trace moves into the answer (a trace may be megabytes).
HandlerAnswer HandleRequest(CoreState& state, Request& req);

bool IsProductMethod(std::string_view method);

// Serves frames from in_fd and writes every frame to out_fd until the loop ends.
Status ServeStdio(const std::shared_ptr<CoreState>& state, int in_fd, int out_fd);

// The program: checks the arguments, serves standard input and output, writes the one
// "Error: " line on failure and gives the exit status.
int RunStdioCore(int argc, char** argv, ProductServices services);

}  // namespace kyv::core::app_server

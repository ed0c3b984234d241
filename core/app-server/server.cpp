#include "core/app-server/server.h"

#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <variant>

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>

#include "core/app-server/channel.h"
#include "common/framing.h"
#include "common/protocol.h"

namespace kyv::core::app_server {
namespace {

// A frame's body as read: the reader thread reads it while the body is still in its cache, so
// the loop never walks a large body and stays free for answers and host requests.
struct StdinFrame {
    std::expected<Message, std::string> message;
};
struct StdinEnd {};
struct StdinFailed {
    std::string error;
};
struct OutboundNotification {
    Notification notification;
};
struct OutboundHostRequest {
    Request request;
};
struct ProductAnswer {
    Response response;
};
using InboundEvent =
    std::variant<StdinFrame, StdinEnd, StdinFailed, OutboundNotification, OutboundHostRequest, ProductAnswer>;
using LoopSender = Channel<InboundEvent>::Sender;

void NameThread(std::string_view name) {
    // Linux keeps at most 15 characters.
    std::string n(name.substr(0, 15));
    pthread_setname_np(pthread_self(), n.c_str());
}

void ReadFrames(int fd, LoopSender tx) {
    NameThread("stdin-reader");
    framing::FrameReader reader(fd, {.dialect = framing::Dialect::kCore});
    for (;;) {
        auto f = reader.Next();
        switch (f.outcome) {
            case framing::FrameReader::Outcome::kBody:
                if (!tx.Send(StdinFrame{ParseMessage(f.body)})) return;
                break;
            case framing::FrameReader::Outcome::kEnd:
                tx.Send(StdinEnd{});
                return;
            case framing::FrameReader::Outcome::kFailed:
                tx.Send(StdinFailed{std::move(f.error)});
                return;
        }
    }
}

void ForwardNotifications(Channel<Notification>::Receiver rx, LoopSender tx) {
    NameThread("notify-bridge");
    while (auto n = rx.Recv())
        if (!tx.Send(OutboundNotification{std::move(*n)})) return;
}

void ForwardHostRpc(Channel<Request>::Receiver rx, LoopSender tx) {
    NameThread("ide-host-rpc");
    while (auto r = rx.Recv())
        if (!tx.Send(OutboundHostRequest{std::move(*r)})) return;
}

void RunProductContractCall(std::shared_ptr<CoreState> state, Request req, LoopSender tx) {
    NameThread("product-contract");
    Response r = state->services.run_product_call(*state, req);
    tx.Send(ProductAnswer{std::move(r)});
}

// Starts a detached thread; a failure to start is the loop's failure.
template <class F, class... Args>
Status Spawn(F f, Args&&... args) {
    try {
        std::thread(f, std::forward<Args>(args)...).detach();
        return ok();
    } catch (const std::system_error& e) {
        return fail(e.what());
    }
}

}  // namespace

Result<std::shared_ptr<CoreState>> BuildCoreState(ProductServices services) {
    if (!services.run_product_call) return fail("no product runner");
    auto pack = BuiltinPack(PackProfile::kTodo);
    if (!pack) return fail_wrap("build product pack", pack.error());
    auto state = std::make_shared<CoreState>();
    state->binding = ProductBinding{std::string(protocol::kCoreContract), PackProfile::kTodo, pack->manifest};
    auto callbacks = std::make_shared<CallbackRecords>();
    state->host = std::make_shared<HostRequests>(HostRequests{std::make_shared<HostRpc>(), callbacks});
    state->sessions = std::make_shared<SessionTable>(callbacks);
    state->services = std::move(services);
    return state;
}

Status ServeStdio(const std::shared_ptr<CoreState>& state, int in_fd, int out_fd) {
    auto host_rx = state->host->rpc->TakeOutbound();
    auto [loop_tx, loop_rx] = Channel<InboundEvent>::Make();
    auto [notify_tx, notify_rx] = Channel<Notification>::Make();
    // Nothing in this core sends notifications: the bridge sees its channel end at once.
    notify_tx.Reset();

    if (auto s = Spawn(ReadFrames, in_fd, loop_tx); !s) return s;
    if (auto s = Spawn(ForwardNotifications, std::move(notify_rx), loop_tx); !s) return s;
    if (host_rx) {
        if (auto s = Spawn(ForwardHostRpc, std::move(*host_rx), loop_tx); !s) return s;
    }
    // The loop keeps one sending end, which each product call thread copies.
    const LoopSender& product_tx = loop_tx;

    auto write = [&](const std::string& body) -> Status {
        auto s = framing::Write(out_fd, body);
        if (!s) return fail_wrap("write standard output", s.error());
        return ok();
    };
    auto write_response = [&](const Response& r) -> Status {
        ResponseText text = WriteResponseParts(r);
        auto s = framing::Write(out_fd, text.head, text.trace, text.tail);
        if (!s) return fail_wrap("write standard output", s.error());
        return ok();
    };

    while (auto event = loop_rx.Recv()) {
        if (auto* frame = std::get_if<StdinFrame>(&*event)) {
            auto& msg = frame->message;
            if (!msg) {
                if (auto s = write(WriteResponse(ErrorResponse(RequestId(int64_t{0}), msg.error()))); !s) return s;
                continue;
            }
            if (std::holds_alternative<Notification>(*msg)) continue;
            if (auto* resp = std::get_if<Response>(&*msg)) {
                DeliverHostAnswer(*resp, *state->host->rpc, *state->host->callbacks);
                continue;
            }
            auto& req = std::get<Request>(*msg);
            if (IsProductMethod(req.method)) {
                bool ready;
                {
                    std::lock_guard lock(state->context.mu);
                    ready = state->context.state == ProductState::kReady;
                }
                if (ready) {
                    if (auto s = Spawn(RunProductContractCall, state, std::move(req), product_tx); !s) return s;
                    continue;
                }
            }
            HandlerAnswer a = HandleRequest(*state, req);
            if (auto s = write_response(a.response); !s) return s;
            if (a.last) return ok();
        } else if (std::holds_alternative<StdinEnd>(*event)) {
            return ok();
        } else if (auto* failed = std::get_if<StdinFailed>(&*event)) {
            return fail(failed->error);
        } else if (auto* n = std::get_if<OutboundNotification>(&*event)) {
            if (auto s = write(WriteNotification(n->notification)); !s) return s;
        } else if (auto* out = std::get_if<OutboundHostRequest>(&*event)) {
            if (!AdmitHostRequest(out->request, *state->host->rpc, *state->sessions, *state->host->callbacks))
                continue;
            if (auto s = write(WriteRequest(out->request)); !s) return s;
        } else if (auto* answer = std::get_if<ProductAnswer>(&*event)) {
            if (auto s = write(WriteResponse(answer->response)); !s) return s;
        }
    }
    return ok();
}

int RunStdioCore(int argc, char** argv, ProductServices services) {
    auto fatal = [](std::string_view message) {
        std::string line = "Error: ";
        line.append(message).push_back('\n');
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
        return 1;
    };
    if (argc != 2 || std::string_view(argv[1]) != "--stdio") return fatal("product core requires only --stdio");
    // Frames of up to 16 MiB come and go all the time in this short-lived process: keep them on
    // the heap and keep freed memory, instead of mapping fresh pages for every large body.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    // A pipe of 1 MiB carries a large frame in a few reads and writes instead of sixteen or more,
    // each waking the other side. Where the system refuses (not a pipe, or past the user's share of
    // pipe memory) the pipe stays as it is.
    for (int fd : {0, 1}) (void)fcntl(fd, F_SETPIPE_SZ, 1 << 20);
    auto state = BuildCoreState(std::move(services));
    if (!state) return fatal(state.error().message);
    if (auto s = ServeStdio(*state, 0, 1); !s) return fatal(s.error().message);
    std::lock_guard lock((*state)->context.mu);
    if ((*state)->context.state == ProductState::kRejected) return fatal("product core binding rejected");
    return 0;
}

}  // namespace kyv::core::app_server

#include "core/app-server/server.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>

#include "core/app-server/channel.h"
#include "common/framing.h"
#include "common/protocol.h"

namespace kyv::core::app_server {
namespace {

// The frames that one read brought, handed over together so that the loop wakes once for a
// burst of small frames. A large body is parsed by the reader while it is still in its cache, so
// the loop never walks it and stays free for answers and host requests; small bodies travel
// together in one buffer and the loop parses them, so that a frame's memory is made and freed on
// one thread.
struct StdinFrames {
    // Parsed bodies from this size up.
    static constexpr std::size_t kParseOnReader = 64 * 1024;
    struct Frame {
        std::size_t at = 0, size = 0;  // a small body in `bodies`
        std::optional<std::expected<Message, std::string>> parsed;
    };
    std::string bodies;
    std::vector<Frame> frames;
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
    std::variant<StdinFrames, StdinEnd, StdinFailed, OutboundNotification, OutboundHostRequest, ProductAnswer>;
using LoopSender = Channel<InboundEvent>::Sender;

void NameThread(std::string_view name) {
    // Linux keeps at most 15 characters.
    std::string n(name.substr(0, 15));
    pthread_setname_np(pthread_self(), n.c_str());
}

void ReadFrames(int fd, LoopSender tx) {
    NameThread("stdin-reader");
    // The frames of one read go to the loop together, before the next read: the loop wakes once
    // for a burst of small frames, and never waits for a frame the reader already has.
    StdinFrames batch;
    bool loop_gone = false;
    auto hand_over = [&] {
        if (batch.frames.empty() || loop_gone) return;
        loop_gone = !tx.Send(std::move(batch));
        batch = {};
    };
    // A large buffer takes many small frames in one read.
    framing::FrameReader reader(fd, {.dialect = framing::Dialect::kCore, .buffer = 64 * 1024, .before_read = hand_over});
    for (;;) {
        // A small body that was read whole goes straight onto the batch.
        auto f = reader.Next(batch.bodies, StdinFrames::kParseOnReader);
        if (loop_gone) return;
        switch (f.outcome) {
            case framing::FrameReader::Outcome::kBody:
                if (f.appended > 0) {
                    batch.frames.push_back({batch.bodies.size() - f.appended, f.appended, std::nullopt});
                } else if (f.body.size() >= StdinFrames::kParseOnReader) {
                    batch.frames.push_back({0, 0, ParseMessage(f.body)});
                } else {
                    batch.frames.push_back({batch.bodies.size(), f.body.size(), std::nullopt});
                    batch.bodies += f.body;
                }
                break;
            case framing::FrameReader::Outcome::kEnd:
                hand_over();
                tx.Send(StdinEnd{});
                return;
            case framing::FrameReader::Outcome::kFailed:
                hand_over();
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

// Threads for product calls, each call on a "product-contract" thread of its own as soon as it
// arrives. A thread that finished a call waits a while, under another name, for the next one: a
// new thread costs little on a quiet machine but can wait milliseconds to be first scheduled on a
// busy one, and a tool conversation starts calls one after another.
class ProductThreads {
public:
    static constexpr std::chrono::seconds kIdle{30};

    Status Run(std::function<void()> job) {
        {
            std::lock_guard lock(s_->mu);
            // Each queued job has an idle thread of its own to take it.
            if (s_->idle > s_->jobs.size()) {
                s_->jobs.push_back(std::move(job));
                job = nullptr;
            }
        }
        // Woken after the lock is let go, so that the call's thread does not wait for it.
        if (!job) {
            s_->cv.notify_one();
            return ok();
        }
        return Spawn(Work, s_, std::move(job));
    }

private:
    struct Shared {
        std::mutex mu;
        std::condition_variable cv;
        std::deque<std::function<void()>> jobs;
        std::size_t idle = 0;
    };

    static void Work(std::shared_ptr<Shared> s, std::function<void()> job) {
        for (;;) {
            NameThread("product-contract");
            job();
            job = nullptr;
            NameThread("product-idle");
            std::unique_lock lock(s->mu);
            ++s->idle;
            bool got = s->cv.wait_for(lock, kIdle, [&] { return !s->jobs.empty(); });
            --s->idle;
            if (!got) return;
            job = std::move(s->jobs.front());
            s->jobs.pop_front();
        }
    }

    std::shared_ptr<Shared> s_ = std::make_shared<Shared>();
};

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
    // The loop keeps one sending end, which each product call copies.
    const LoopSender& product_tx = loop_tx;
    ProductThreads product_threads;

    // Answers to frames that arrived together leave together; the loop flushes before it waits.
    framing::BufferedWriter output(out_fd);
    auto written = [](Status s) -> Status {
        if (!s) return fail_wrap("write standard output", s.error());
        return ok();
    };
    auto write = [&](const std::string& body) { return written(output.Write(body)); };
    auto write_response = [&](const Response& r) {
        ResponseText text = WriteResponseParts(r);
        return written(output.Write(text.head, text.trace, text.tail));
    };
    auto flushed = [&](Status s) -> Status {
        if (auto f = written(output.Flush()); !f && s) return f;
        return s;
    };

    // One frame from the host: a status to end the loop with, or nothing to go on.
    auto on_frame = [&](std::expected<Message, std::string>& msg) -> std::optional<Status> {
        if (!msg) {
            if (auto s = write(WriteResponse(ErrorResponse(RequestId(int64_t{0}), msg.error()))); !s) return s;
            return std::nullopt;
        }
        if (std::holds_alternative<Notification>(*msg)) return std::nullopt;
        if (auto* resp = std::get_if<Response>(&*msg)) {
            DeliverHostAnswer(std::move(*resp), *state->host->rpc, *state->host->callbacks);
            return std::nullopt;
        }
        auto& req = std::get<Request>(*msg);
        if (IsProductMethod(req.method)) {
            bool ready;
            {
                std::lock_guard lock(state->context.mu);
                ready = state->context.state == ProductState::kReady;
            }
            if (ready) {
                auto call = [state, req = std::move(req), tx = product_tx] {
                    tx.Send(ProductAnswer{state->services.run_product_call(*state, req)});
                };
                if (auto s = product_threads.Run(std::move(call)); !s) return s;
                return std::nullopt;
            }
        }
        HandlerAnswer a = HandleRequest(*state, req);
        if (auto s = write_response(a.response); !s) return s;
        if (a.last) return ok();
        return std::nullopt;
    };

    for (;;) {
        auto event = loop_rx.TryRecv();
        if (!event) {
            if (auto s = written(output.Flush()); !s) return s;
            event = loop_rx.Recv();
            if (!event) break;
        }
        if (auto* batch = std::get_if<StdinFrames>(&*event)) {
            for (auto& f : batch->frames) {
                auto msg = f.parsed ? std::move(*f.parsed)
                                    : ParseMessage(std::string_view(batch->bodies).substr(f.at, f.size));
                if (auto end = on_frame(msg)) return flushed(std::move(*end));
            }
        } else if (std::holds_alternative<StdinEnd>(*event)) {
            return flushed(ok());
        } else if (auto* failed = std::get_if<StdinFailed>(&*event)) {
            return flushed(fail(failed->error));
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
    return flushed(ok());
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

#include "core/app-server/server.h"

#include <atomic>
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
// The reader or a product call's thread could not go on: the loop ends with this.
struct Stop {
    Status status;
};
using InboundEvent = std::variant<StdinFrames, StdinEnd, StdinFailed, OutboundNotification, Stop>;
using LoopSender = Channel<InboundEvent>::Sender;

void NameThread(std::string_view name) {
    // Linux keeps at most 15 characters.
    std::string n(name.substr(0, 15));
    pthread_setname_np(pthread_self(), n.c_str());
}

Status Written(Status s) {
    if (!s) return fail_wrap("write standard output", s.error());
    return ok();
}

// Standard output, written by the loop and by the product calls' threads: each frame whole, in
// the order written. Once the loop has ended nothing more goes out.
class Output {
public:
    explicit Output(int fd) : writer_(fd) {}

    // A frame the loop writes; it goes out at the loop's next flush or with a later frame.
    Status Write(std::string_view head, std::string_view middle = {}, std::string_view tail = {}) {
        std::lock_guard lock(mu_);
        if (closed_) return ok();
        return Written(writer_.Write(head, middle, tail));
    }
    Status Flush() {
        std::lock_guard lock(mu_);
        if (closed_) return ok();
        return Written(writer_.Flush());
    }
    // A frame from a product call's thread, sent at once; false once the loop has ended.
    Result<bool> Send(std::string_view body) {
        std::lock_guard lock(mu_);
        if (closed_) return false;
        KYV_TRY(SendLocked(body));
        return true;
    }
    // A host request from a product call's thread, sent at once when the loop's rules let it go
    // (AdmitHostRequest); under the output's lock, so that no frame the loop writes for a later
    // request (a close, say) comes before it.
    Result<bool> SendHostRequest(const Request& req, CoreState& state) {
        std::lock_guard lock(mu_);
        if (closed_) return false;
        if (!AdmitHostRequest(req, *state.host->rpc, *state.sessions, *state.host->callbacks)) return true;
        KYV_TRY(SendLocked(WriteRequest(req)));
        return true;
    }
    // Flushes what the loop wrote and lets nothing more out.
    Status Close() {
        std::lock_guard lock(mu_);
        if (closed_) return ok();
        closed_ = true;
        return Written(writer_.Flush());
    }

private:
    Status SendLocked(std::string_view body) {
        KYV_TRY(Written(writer_.Write(body)));
        return Written(writer_.Flush());
    }

    std::mutex mu_;
    framing::BufferedWriter writer_;
    bool closed_ = false;
};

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

// What the reader, the loop and the product calls' threads share.
struct Serving {
    Serving(std::shared_ptr<CoreState> s, int out_fd, LoopSender tx)
        : state(std::move(s)), output(out_fd), loop(std::move(tx)) {}
    std::shared_ptr<CoreState> state;
    Output output;
    ProductThreads products;
    LoopSender loop;
    // Frames handed to the loop that it has not finished. While there are none, the reader takes
    // on the frames that write nothing itself (see TakeOn): every frame before them is done, so
    // they keep their order, and each goes to the thread that waits for it in one step.
    std::atomic<std::size_t> queued{0};
    // Set once the loop has ended: the reader takes on nothing more.
    std::atomic<bool> ended{false};
};

bool ProductReady(CoreState& state) {
    std::lock_guard lock(state.context.mu);
    return state.context.state == ProductState::kReady;
}

// Runs a product call on a thread of its own, which writes its answer.
Status StartCall(const std::shared_ptr<Serving>& sv, Request req) {
    return sv->products.Run([sv, req = std::move(req)] {
        auto sent = sv->output.Send(WriteResponse(sv->state->services.run_product_call(*sv->state, req)));
        if (!sent) sv->loop.Send(Stop{fail(sent.error())});
    });
}

// A frame the reader handles itself: an answer to a host request goes to its caller, a product
// call to its thread, a notification nowhere. False leaves it to the loop.
bool TakeOn(const std::shared_ptr<Serving>& sv, std::expected<Message, std::string>& msg) {
    if (!msg) return false;
    if (std::holds_alternative<Notification>(*msg)) return true;
    if (auto* resp = std::get_if<Response>(&*msg)) {
        DeliverHostAnswer(std::move(*resp), *sv->state->host->rpc, *sv->state->host->callbacks);
        return true;
    }
    auto& req = std::get<Request>(*msg);
    if (!IsProductMethod(req.method) || !ProductReady(*sv->state)) return false;
    if (auto s = StartCall(sv, std::move(req)); !s) sv->loop.Send(Stop{std::move(s)});
    return true;
}

void ReadFrames(int fd, std::shared_ptr<Serving> sv) {
    NameThread("stdin-reader");
    // The frames of one read go to the loop together, before the next read: the loop wakes once
    // for a burst of small frames, and never waits for a frame the reader already has.
    StdinFrames batch;
    bool loop_gone = false;
    auto hand_over = [&] {
        if (batch.frames.empty() || loop_gone) return;
        sv->queued.fetch_add(batch.frames.size(), std::memory_order_relaxed);
        loop_gone = !sv->loop.Send(std::move(batch));
        batch = {};
    };
    // A large buffer takes many small frames in one read.
    framing::FrameReader reader(fd, {.dialect = framing::Dialect::kCore, .buffer = 64 * 1024, .before_read = hand_over});
    for (;;) {
        // A small body that was read whole goes straight onto the batch.
        auto f = reader.Next(batch.bodies, StdinFrames::kParseOnReader);
        if (loop_gone || sv->ended.load()) return;
        switch (f.outcome) {
            case framing::FrameReader::Outcome::kBody:
                if (batch.frames.empty() && sv->queued.load(std::memory_order_acquire) == 0) {
                    auto msg = ParseMessage(f.appended > 0 ? std::string_view(batch.bodies) : std::string_view(f.body));
                    batch.bodies.clear();
                    if (!TakeOn(sv, msg)) batch.frames.push_back({0, 0, std::move(msg)});
                } else if (f.appended > 0) {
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
                sv->loop.Send(StdinEnd{});
                return;
            case framing::FrameReader::Outcome::kFailed:
                hand_over();
                sv->loop.Send(StdinFailed{std::move(f.error)});
                return;
        }
    }
}

void ForwardNotifications(Channel<Notification>::Receiver rx, LoopSender tx) {
    NameThread("notify-bridge");
    while (auto n = rx.Recv())
        if (!tx.Send(OutboundNotification{std::move(*n)})) return;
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
    auto sv = std::make_shared<Serving>(state, out_fd, loop_tx);
    // A product call writes its host requests itself, under the loop's rules for them.
    if (host_rx) {
        state->host->rpc->SetWriter([weak = std::weak_ptr<Serving>(sv)](const Request& req) -> bool {
            auto sv = weak.lock();
            if (!sv) return false;
            auto sent = sv->output.SendHostRequest(req, *sv->state);
            if (sent) return *sent;
            sv->loop.Send(Stop{fail(sent.error())});
            return false;
        });
    }

    if (auto s = Spawn(ReadFrames, in_fd, sv); !s) return s;
    if (auto s = Spawn(ForwardNotifications, std::move(notify_rx), loop_tx); !s) return s;

    // Answers to frames that arrived together leave together; the loop flushes before it waits.
    Output& output = sv->output;
    auto write_response = [&](const Response& r) {
        ResponseText text = WriteResponseParts(r);
        return output.Write(text.head, text.trace, text.tail);
    };

    // One frame from the host: a status to end the loop with, or nothing to go on.
    auto on_frame = [&](std::expected<Message, std::string>& msg) -> std::optional<Status> {
        if (!msg) {
            if (auto s = output.Write(WriteResponse(ErrorResponse(RequestId(int64_t{0}), msg.error()))); !s) return s;
            return std::nullopt;
        }
        if (std::holds_alternative<Notification>(*msg)) return std::nullopt;
        if (auto* resp = std::get_if<Response>(&*msg)) {
            DeliverHostAnswer(std::move(*resp), *state->host->rpc, *state->host->callbacks);
            return std::nullopt;
        }
        auto& req = std::get<Request>(*msg);
        if (IsProductMethod(req.method) && ProductReady(*state)) {
            if (auto s = StartCall(sv, std::move(req)); !s) return s;
            return std::nullopt;
        }
        HandlerAnswer a = HandleRequest(*state, req);
        if (auto s = write_response(a.response); !s) return s;
        if (a.last) return ok();
        return std::nullopt;
    };

    auto loop = [&, &rx = loop_rx]() -> Status {
        for (;;) {
            auto event = rx.TryRecv();
            if (!event) {
                if (auto s = output.Flush(); !s) return s;
                event = rx.Recv();
                if (!event) return ok();
            }
            if (auto* batch = std::get_if<StdinFrames>(&*event)) {
                for (auto& f : batch->frames) {
                    auto msg = f.parsed ? std::move(*f.parsed)
                                        : ParseMessage(std::string_view(batch->bodies).substr(f.at, f.size));
                    if (auto end = on_frame(msg)) return std::move(*end);
                }
                sv->queued.fetch_sub(batch->frames.size(), std::memory_order_release);
            } else if (std::holds_alternative<StdinEnd>(*event)) {
                return ok();
            } else if (auto* failed = std::get_if<StdinFailed>(&*event)) {
                return fail(failed->error);
            } else if (auto* stop = std::get_if<Stop>(&*event)) {
                return std::move(stop->status);
            } else if (auto* n = std::get_if<OutboundNotification>(&*event)) {
                if (auto s = output.Write(WriteNotification(n->notification)); !s) return s;
            }
        }
    };
    Status s = loop();
    sv->ended.store(true);
    if (auto f = output.Close(); !f && s) return f;
    return s;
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

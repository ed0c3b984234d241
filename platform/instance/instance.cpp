/*
 * Keeps one process per id running by means of a file lock, and passes later launches to it over a
 * Unix socket. Acquire tries the lock: the winner gets a Guard with a listening socket, the loser
 * calls HandOver, which sends its Launch as JSON and waits for "ok". Serve starts the thread that
 * reads, decodes and answers these messages one after another. The lock decides who owns the
 * socket file, so that file is removed or created only with the lock held.
 */
#include "platform/instance/instance.h"

#include <cerrno>
#include <optional>
#include <thread>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/json.h"

namespace kyv::platform::instance {
namespace {

constexpr std::size_t kMaxMessage = 1u << 20;
constexpr int kIoTimeoutMs = 5000;

std::string Errno(std::string_view what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

bool SameUser(int fd) {
    struct ucred cred{};
    socklen_t len = sizeof cred;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
}

Result<sockaddr_un> Address(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The terminating NUL must fit too, since size() + 1 bytes are copied: with the 108-byte
    // sun_path of Linux, 107 characters pass and 108 fail.
    if (path.size() >= sizeof addr.sun_path) return fail("instance socket path too long: " + path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return addr;
}

// Reads until end of input, the size bound or the timeout.
Result<std::string> ReadAll(int fd, std::size_t max) {
    std::string out;
    // One deadline covers the whole message, so a peer that sends a byte now and then cannot
    // stretch it; each poll gets only what is left.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kIoTimeoutMs);
    char buf[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return fail("timed out");
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return fail("timed out");
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(Errno("read"));
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > max) return fail("message too long");
    }
}

bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a peer that has hung up into an error return; without it SIGPIPE
        // would end the process.
        ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::optional<Launch> Decode(const std::string& text) {
    auto j = json::Parse(text);
    if (!j || !j->is_object()) return std::nullopt;
    const Json* args = json::Member(*j, "args");
    const Json* cwd = json::Member(*j, "cwd");
    if (args == nullptr || !args->is_array() || cwd == nullptr || !cwd->is_string()) return std::nullopt;
    Launch l;
    for (const auto& a : *args) {
        if (!a.is_string()) return std::nullopt;
        l.args.push_back(a.get<std::string>());
    }
    l.cwd = cwd->get<std::string>();
    return l;
}

Status HandOver(const std::string& path, const Launch& self) {
    auto addr = Address(path);
    KYV_TRY(addr);
    // The running instance may hold the lock a moment before it listens.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kIoTimeoutMs);
    int fd = -1;
    for (;;) {
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return fail(Errno("socket"));
        if (connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) break;
        int err = errno;
        close(fd);
        if (std::chrono::steady_clock::now() > deadline) {
            errno = err;
            return fail(Errno("connect to running instance"));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!SameUser(fd)) {
        close(fd);
        return fail("running instance belongs to another user");
    }
    Json msg = {{"args", self.args}, {"cwd", self.cwd}};
    // The message has no length field: closing the write side is what ends the peer's ReadAll,
    // while the read side stays open for the reply.
    bool sent = WriteAll(fd, json::Write(msg)) && shutdown(fd, SHUT_WR) == 0;
    auto reply = sent ? ReadAll(fd, 64) : Result<std::string>(fail("send failed"));
    close(fd);
    if (!reply) return fail_wrap("hand over to running instance", reply.error());
    if (*reply != "ok\n") return fail("hand over to running instance: refused");
    return ok();
}

}  // namespace

Result<Acquired> Acquire(const std::string& dir, const std::string& id, const Launch& self) {
    if (id.empty() || id.find('/') != std::string::npos || id.front() == '.') return fail("invalid instance id: " + id);
    std::string lock_path = dir + "/" + id + ".lock";
    std::string sock_path = dir + "/" + id + ".sock";
    int lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0) return fail(Errno("open " + lock_path));
    if (flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        close(lock_fd);
        if (err != EWOULDBLOCK) {
            errno = err;
            return fail(Errno("lock " + lock_path));
        }
        KYV_TRY(HandOver(sock_path, self));
        return Acquired{nullptr, true};
    }
    // From here the guard owns the descriptors, so each early return below closes them and drops
    // the lock through its destructor.
    std::unique_ptr<Guard> g(new Guard());
    g->lock_fd_ = lock_fd;
    auto addr = Address(sock_path);
    KYV_TRY(addr);
    unlink(sock_path.c_str());  // left by an instance that ended without cleaning up; we hold the lock
    g->listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (g->listen_fd_ < 0) return fail(Errno("socket"));
    // bind creates the socket file with mode 0777 & ~077 = 0700. The umask is process-wide, so it
    // is put back at once.
    mode_t old = umask(077);
    int b = bind(g->listen_fd_, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
    umask(old);
    if (b != 0) return fail(Errno("bind " + sock_path));
    if (listen(g->listen_fd_, 16) != 0) return fail(Errno("listen " + sock_path));
    g->socket_path_ = sock_path;
    if (pipe2(g->wake_, O_CLOEXEC) != 0) return fail(Errno("pipe"));
    return Acquired{std::move(g), false};
}

// Call at most once per guard, since assigning over a running std::thread ends the process.
// Launches that connect before this wait in the listen backlog.
void Guard::Serve(std::function<void(const Launch&)> handler) {
    thread_ = std::thread([this, handler = std::move(handler)] {
        for (;;) {
            pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (p[1].revents != 0) return;
            int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            if (SameUser(fd)) {
                auto text = ReadAll(fd, kMaxMessage);
                std::optional<Launch> launch = text ? Decode(*text) : std::nullopt;
                if (launch) {
                    // The reply follows the handler, so a later launch that gets "ok" knows its
                    // arguments were passed on; a handler slower than the sender's timeout makes
                    // that launch report a failure.
                    handler(*launch);
                    WriteAll(fd, "ok\n");
                }
            }
            close(fd);
        }
    });
}

// Stops the thread first, as it uses the descriptors closed below; a hand-over in progress is
// finished before join returns, so the guard must not be destroyed from the handler. The lock goes
// last: if it were released earlier, a new instance could bind its socket and have it unlinked
// here.
Guard::~Guard() {
    if (wake_[1] >= 0) {
        [[maybe_unused]] auto n = write(wake_[1], "x", 1);
    }
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) {
        unlink(socket_path_.c_str());
        close(listen_fd_);
    }
    for (int fd : wake_)
        if (fd >= 0) close(fd);
    if (lock_fd_ >= 0) close(lock_fd_);
}

}  // namespace kyv::platform::instance

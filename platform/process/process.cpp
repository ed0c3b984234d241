/*
 * Starts programs with posix_spawn, talks to them over pipes and collects their exit status. Spawn
 * hands back a Child owning the parent's pipe ends and, where the kernel has them, a pidfd.
 * Waiting and killing meet at one mutex: the status is stored once, by whichever thread reaps
 * first, and the process id is not signalled after that. Run puts these together for the common
 * case of feeding input and gathering both outputs within a time limit.
 */
#include "platform/process/process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace kyv::platform::process {
namespace {

// Resetting to -1 makes a second close harmless, as when the destructor follows CloseStdin.
void CloseFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Through syscall(2): the C library's own declarations of these are not usable from C++ here.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int PidfdKill(int pidfd) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0)); }

// Follows the shell's convention: exit code 3 gives 3, death by SIGKILL (9) gives 137.
int DecodeStatus(int st) {
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return -1;
}

}  // namespace

Result<std::string> LookPath(std::string_view name) {
    if (name.empty()) return fail("start process: empty program name");
    // A name with a slash is taken as a path without a check; a wrong one fails at the spawn.
    if (name.find('/') != std::string_view::npos) return std::string(name);
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "";
    for (;;) {
        std::size_t colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        // Empty and relative entries are skipped, so the working folder is not searched through
        // PATH.
        if (!dir.empty() && dir.front() == '/') {
            std::string candidate = std::string(dir) + "/" + std::string(name);
            struct stat st{};
            // Folders can pass the X_OK test too, hence the check for a regular file.
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return fail("start process: " + std::string(name) + ": not found in PATH");
}

Result<std::unique_ptr<Child>> Child::Spawn(const Options& opts) {
    if (opts.argv.empty()) return fail("start process: empty argument list");
    // The child opens the file through its copy of the descriptor while it executes it.
    auto exe = opts.exec_fd >= 0 ? Result<std::string>("/proc/self/fd/" + std::to_string(opts.exec_fd))
                                 : LookPath(opts.argv[0]);
    KYV_TRY(exe);
    int pin[2] = {-1, -1}, pout[2] = {-1, -1}, perr[2] = {-1, -1};
    auto close_all = [&] {
        for (int* p : {pin, pout, perr})
            for (int k = 0; k < 2; ++k)
                if (p[k] >= 0) ::close(p[k]);
    };
    // Close-on-exec keeps these descriptors out of children. A child that inherited the write end
    // of its own stdin would not see end of file. The dup2 copies at 0, 1 and 2 stay open across
    // the exec.
    if ((opts.pipe_stdin && pipe2(pin, O_CLOEXEC) != 0) || (opts.pipe_stdout && pipe2(pout, O_CLOEXEC) != 0) ||
        (opts.pipe_stderr && pipe2(perr, O_CLOEXEC) != 0)) {
        // Saved before close_all, whose close calls may change errno.
        int e = errno;
        close_all();
        return fail(std::string("start process: ") + std::strerror(e));
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (opts.pipe_stdin) posix_spawn_file_actions_adddup2(&fa, pin[0], 0);
    if (opts.pipe_stdout) posix_spawn_file_actions_adddup2(&fa, pout[1], 1);
    if (opts.pipe_stderr) posix_spawn_file_actions_adddup2(&fa, perr[1], 2);
    // Runs in the child before the exec, so a relative program path with a slash is resolved
    // against this folder.
    if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with default signal dispositions, whatever we ignore.
    sigset_t def;
    sigemptyset(&def);
    // An ignored signal stays ignored across exec, so SIGPIPE must be named for the child to get
    // its default back.
    sigaddset(&def, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &def);
    sigset_t none;
    sigemptyset(&none);
    // The signal mask is inherited as well; an empty one leaves nothing blocked in the child.
    posix_spawnattr_setsigmask(&attr, &none);
    // Without these flags both sets above would have no effect.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> argv;
    // The pointers borrow from opts, which outlives the spawn call.
    for (const auto& a : opts.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    // A given list replaces the whole environment, even when it is empty; without one the child
    // inherits ours.
    if (opts.env) {
        for (const auto& e : *opts.env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
    }
    pid_t pid = -1;
    int rc = posix_spawn(&pid, exe->c_str(), &fa, &attr, argv.data(), opts.env ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns the error number itself rather than setting errno.
    if (rc != 0) {
        close_all();
        return fail(std::string("start process: ") + std::strerror(rc));
    }
    std::unique_ptr<Child> c(new Child());
    c->pid_ = pid;
    // Not reaped yet, so the id still names our child. Without pidfds (old kernels) waits fall
    // back to the id.
    c->pidfd_ = PidfdOpen(pid);
    // The parent drops its copies of the child's ends. If it kept the write end of stdout, reading
    // would not reach end of file after the child exits.
    if (opts.pipe_stdin) {
        ::close(pin[0]);
        c->in_ = pin[1];
    }
    if (opts.pipe_stdout) {
        ::close(pout[1]);
        c->out_ = pout[0];
    }
    if (opts.pipe_stderr) {
        ::close(perr[1]);
        c->err_ = perr[0];
    }
    return c;
}

// A child still running is killed and reaped, so none outlives its object or stays a zombie. The
// pidfd is closed last because killing and waiting use it.
Child::~Child() {
    CloseFd(in_);
    CloseFd(out_);
    CloseFd(err_);
    if (!TryWait() && pid_ > 0) {
        Kill();
        Wait();
    }
    CloseFd(pidfd_);
}

// Blocks until the pipe has taken everything, advancing past partial writes. A child that closed
// its stdin shows up as an error only while this process ignores SIGPIPE; otherwise the signal
// ends the process.
Status Child::WriteStdin(std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(in_, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(std::string("write: ") + std::strerror(errno));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return ok();
}

void Child::CloseStdin() { CloseFd(in_); }

// Reads until the child's side is closed; a read error also ends it, with what was gathered so
// far. It does not drain stderr, so with both piped a child stuck on a full stderr would keep this
// waiting; Run reads both.
std::string Child::ReadAllStdout() {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(out_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// The caller holds mu_. Once the status is known waitpid is not called again, as the system may
// have given the id to another process.
void Child::ReapLocked() {
    if (status_) return;
    int st = 0;
    pid_t r;
    // WNOHANG returns 0 while the child runs, which leaves the status empty.
    while ((r = waitpid(pid_, &st, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (r == pid_) status_ = DecodeStatus(st);
}

std::optional<int> Child::TryWait() {
    std::lock_guard lk(mu_);
    ReapLocked();
    return status_;
}

std::optional<int> Child::WaitFor(std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Checked before the deadline, so a timeout of 0 still reports a child that has already
        // exited.
        if (auto s = TryWait()) return s;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        if (pidfd_ >= 0) {
            // Readable once the child has exited.
            pollfd p{pidfd_, POLLIN, 0};
            (void)::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)));
        } else {
            // With no descriptor to poll, the exit is noticed by asking again every 2 ms or so.
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(2)));
        }
    }
}

int Child::Wait() {
    for (;;) {
        if (auto s = TryWait()) return *s;
        // Waits for the exit without reaping, so that only ReapLocked reaps, under the lock.
        siginfo_t info{};
        int r = pidfd_ >= 0 ? waitid(P_PIDFD, static_cast<id_t>(pidfd_), &info, WEXITED | WNOWAIT)
                            : waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
        if (r < 0 && errno != EINTR) {
            // Reaped meanwhile by another thread, or never ours.
            std::lock_guard lk(mu_);
            // Another thread may have stored the real status by now; if not, -1 is stored so that
            // later waits return at once.
            ReapLocked();
            if (!status_) status_ = -1;
            return *status_;
        }
    }
}

Status Child::TryKill() {
    std::lock_guard lk(mu_);
    if (status_ || pid_ <= 0) return ok();
    // Until it is reaped, which happens under this lock, the id cannot name another process.
    int r = pidfd_ >= 0 ? PidfdKill(pidfd_) : ::kill(pid_, SIGKILL);
    // ESRCH means the process is already gone, which is as good as killed. Success does not mean
    // it has been reaped; that still takes a wait.
    if (r != 0 && errno != ESRCH) return fail(std::string("kill: ") + std::strerror(errno));
    return ok();
}

Result<RunResult> Run(const Options& opts, std::string_view input, std::chrono::milliseconds timeout) {
    Options o = opts;
    // All three are piped whatever the caller's options say.
    o.pipe_stdin = o.pipe_stdout = o.pipe_stderr = true;
    auto spawned = Child::Spawn(o);
    KYV_TRY(spawned);
    auto& c = **spawned;
    RunResult r;
    int in = c.stdin_fd(), out = c.stdout_fd(), err = c.stderr_fd();
    // A blocking write of a large input could stall while the child is itself stuck on a full
    // stdout, and neither would move again.
    fcntl(in, F_SETFL, fcntl(in, F_GETFL) | O_NONBLOCK);
    std::size_t written = 0;
    if (input.empty()) {
        // With no input the child sees end of file at once.
        c.CloseStdin();
        in = -1;
    }
    auto end = std::chrono::steady_clock::now() + timeout;
    char buf[65536];
    // Goes on until both outputs are closed, not until the child exits, so a grandchild that keeps
    // one open can hold this until the timeout.
    while (out >= 0 || err >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            r.timed_out = true;
            c.Kill();
            break;
        }
        pollfd fds[3];
        int n = 0;
        if (in >= 0) fds[n++] = {in, POLLOUT, 0};
        if (out >= 0) fds[n++] = {out, POLLIN, 0};
        if (err >= 0) fds[n++] = {err, POLLIN, 0};
        // Wakes at least every 100 ms to look at the deadline again.
        int pr = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(std::min<int64_t>(left.count(), 100)));
        if (pr < 0 && errno != EINTR) break;
        for (int k = 0; k < n; ++k) {
            if (fds[k].revents == 0) continue;
            if (fds[k].fd == in) {
                ssize_t w = ::write(in, input.data() + written, input.size() - written);
                if (w > 0) written += static_cast<std::size_t>(w);
                // The child may stop reading early and still succeed, so a broken pipe just ends
                // the input and its exit status decides.
                if (w < 0 && errno != EAGAIN && errno != EINTR) written = input.size();
                if (written >= input.size()) {
                    c.CloseStdin();
                    in = -1;
                }
            } else {
                // A hang-up also lands here: reads return what is left in the pipe, then 0, which
                // retires the descriptor from polling. The Child still owns and closes it.
                ssize_t m = ::read(fds[k].fd, buf, sizeof buf);
                if (m > 0) {
                    (fds[k].fd == out ? r.out : r.err).append(buf, static_cast<std::size_t>(m));
                } else if (m == 0 || (errno != EINTR && errno != EAGAIN)) {
                    (fds[k].fd == out ? out : err) = -1;
                }
            }
        }
    }
    // Input may remain when the outputs close first; closing lets a child that is waiting for more
    // finish.
    c.CloseStdin();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // Closed outputs do not mean it has exited, so it gets the rest of the time before being
    // killed. Output gathered until then is kept in the result.
    auto st = c.WaitFor(std::max(left, std::chrono::milliseconds(0)));
    if (!st) {
        r.timed_out = true;
        c.Kill();
        st = c.Wait();
    }
    r.status = *st;
    return r;
}

}  // namespace kyv::platform::process

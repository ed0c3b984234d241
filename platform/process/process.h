#pragma once
// Child processes started from an argument vector (never a shell string), with pipes.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "common/error.h"

namespace kyv::platform::process {

// The executable a program name stands for: a name with a "/" as it is; a bare name is looked up
// in the absolute folders of PATH only, since an empty or relative entry would run whatever file
// of that name lies in the working folder.
Result<std::string> LookPath(std::string_view name);

struct Options {
    std::vector<std::string> argv;                   // argv[0]: a path, or a name found by LookPath
    // When set, the program run is the file open on this descriptor (argv[0] is then only the
    // name the child sees), so that what was checked through it is what runs.
    int exec_fd = -1;
    std::optional<std::vector<std::string>> env;     // "K=V" entries; nullopt inherits ours
    std::string cwd;                                 // empty: ours
    bool pipe_stdin = true;
    bool pipe_stdout = true;
    bool pipe_stderr = true;                         // false: shares our standard error
};

// Exit status as a shell reports it: the code, or 128 + signal number. Waits, kills and status
// reads may come from different threads at once; the child is reaped once, and a kill never
// reaches another process that got its id afterwards.
class Child {
public:
    static Result<std::unique_ptr<Child>> Spawn(const Options& opts);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    int stdin_fd() const { return in_; }
    int stdout_fd() const { return out_; }
    int stderr_fd() const { return err_; }

    // Writes everything to the child's standard input.
    Status WriteStdin(std::string_view data);
    void CloseStdin();
    // Reads standard output until it closes.
    std::string ReadAllStdout();

    std::optional<int> TryWait();
    // nullopt on timeout.
    std::optional<int> WaitFor(std::chrono::milliseconds timeout);
    int Wait();
    void Kill() { (void)TryKill(); }
    // SIGKILL; fails only when the signal could not be sent to a child still running.
    Status TryKill();

private:
    Child() = default;
    // Reaps the child if it has exited; under mu_.
    void ReapLocked();

    pid_t pid_ = -1;
    int pidfd_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    std::mutex mu_;  // over status_ and reaping
    std::optional<int> status_;
};

struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
    bool timed_out = false;
};

// Feeds input, collects both outputs and waits, killing the child after the timeout.
Result<RunResult> Run(const Options& opts, std::string_view input, std::chrono::milliseconds timeout);

}  // namespace kyv::platform::process

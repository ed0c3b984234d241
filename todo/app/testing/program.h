#pragma once
// The real kyv-todo for process tests: started headless with its home and XDG folders in a
// temporary folder, reached through its bridge the way the page reaches it.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "platform/process/process.h"

namespace kyv::todo::app::testing {

class Program {
public:
    struct Options {
        std::vector<std::string> env;  // extra "K=V" entries (PATH among them)
        std::string cwd;               // empty: the home folder
        std::string bin;               // empty: $KYV_TODO_BIN
    };
    // Starts kyv-todo (`$KYV_TODO_BIN` unless `bin` names another build) with HOME and XDG_*
    // below `home` and waits for its start URL.
    static Result<std::unique_ptr<Program>> Start(const std::filesystem::path& home, Options opts);
    static Result<std::unique_ptr<Program>> Start(const std::filesystem::path& home) { return Start(home, {}); }
    // Ends it as SIGTERM does and waits; the exit status.
    int Stop();
    // Ends it at once, as a crash would: no shutdown hook runs.
    void Kill();
    ~Program();

    // Calls a bound method by qualified name ("taskdeck/controller.Controller.AddTodo"); a failed
    // call gives the error text the page would see.
    Result<Json> Call(std::string_view name, Json args = Json::array());
    // The same by the method's numeric id, as the page calls some methods.
    Result<Json> CallID(std::string_view name, Json args = Json::array());
    // The same for "taskdeck/controller.Controller." + method.
    Result<Json> Controller(std::string_view method, Json args = Json::array());

    int port() const { return port_; }
    pid_t pid() const { return child_ ? child_->pid() : -1; }
    const std::string& token() const { return token_; }

private:
    Program() = default;
    Result<Json> Post(std::string_view what, Json body);
    std::unique_ptr<platform::process::Child> child_;
    int port_ = 0;
    std::string token_;
};

}  // namespace kyv::todo::app::testing

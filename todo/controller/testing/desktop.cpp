/*
 * Stands in for the desktop around the application under test. RunningApp drives the application
 * on a second thread, and DialogFrontend parks that thread in Run until Quit, while one mutex and
 * condition variable carry both the started and the quit signal. RecordingOpener works across
 * processes instead, with a shell script that hands its arguments back through a FIFO.
 */
#include "todo/controller/testing/desktop.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include "todo/utils/logger.h"

namespace kyv::todo::controller::testing {

Status DialogFrontend::Run(const std::string&) {
    std::unique_lock lk(mu_);
    running_ = true;
    cv_.notify_all();
    // quit_ is never cleared, so a Quit that arrives before Run makes this wait return at once
    // instead of being lost.
    cv_.wait(lk, [this] { return quit_; });
    return ok();
}

void DialogFrontend::WaitRunning() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return running_; });
}

void DialogFrontend::Quit() {
    std::lock_guard lk(mu_);
    quit_ = true;
    cv_.notify_all();
}

Result<std::string> DialogFrontend::ChooseFolder(const platform::desktop::FolderDialog&) {
    std::lock_guard lk(mu_);
    return answer;
}

Result<std::string> DialogFrontend::ChooseSaveFile(const platform::desktop::SaveDialog& d) {
    std::lock_guard lk(mu_);
    save_dialogs.push_back(d);
    return answer;
}

bool DialogFrontend::ShowMessage(const std::string& title, const std::string& message) {
    std::lock_guard lk(mu_);
    messages.emplace_back(title, message);
    return window;
}

RunningApp::RunningApp() {
    // Subscribing before the thread starts means events sent during start-up are recorded too.
    app.Subscribe([this](const platform::desktop::Event& e) {
        std::lock_guard lk(mu_);
        events_.push_back(e);
    });
    thread_ = std::thread([this] {
        (void)app.Run(frontend, []() -> Result<std::string> { return std::string("http://127.0.0.1:1/"); });
    });
    frontend.WaitRunning();
}

RunningApp::~RunningApp() {
    // Quit must come before join, or Run would keep the thread blocked; the join must finish
    // before the members that thread uses are destroyed.
    app.Quit();
    thread_.join();
}

std::vector<platform::desktop::Event> RunningApp::events() const {
    std::lock_guard lk(mu_);
    return events_;
}

std::string DailyLog() {
    std::string out;
    std::error_code ec;
    // With the error_code, a missing log folder gives an empty string. Files come in no fixed
    // order.
    for (const auto& e : std::filesystem::directory_iterator(utils::Log().dir(), ec)) {
        std::ifstream in(e.path(), std::ios::binary);
        out.append(std::istreambuf_iterator<char>(in), {});
    }
    return out;
}

RecordingOpener::RecordingOpener(const std::filesystem::path& dir, int exit_status, bool install) {
    std::filesystem::create_directories(dir);
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    if (!install) {
        ::setenv("PATH", dir.c_str(), 1);
        return;
    }
    fifo_ = dir / "calls";
    ::mkfifo(fifo_.c_str(), 0600);
    std::filesystem::path program = dir / "xdg-open";
    std::ofstream s(program);
    // The braces open the FIFO once for the whole group, so the reader sees a single end of file.
    // A call with the one argument "a b" sends the lines "1" and "a b".
    s << "#!/bin/sh\n{ echo $#; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > '" << fifo_.string()
      << "'\nexit " << exit_status << "\n";
    // Closed before use, because the script must be fully written and Linux refuses to execute a
    // file still open for writing.
    s.close();
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    ::setenv("PATH", (dir.string() + ":" + old_path_).c_str(), 1);
}

RecordingOpener::~RecordingOpener() { ::setenv("PATH", old_path_.c_str(), 1); }

std::vector<std::string> RecordingOpener::ReadCall() {
    std::ifstream in(fifo_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace kyv::todo::controller::testing

#pragma once
// Helpers of the desktop feature tests: an application running on a front end whose dialogs
// answer what the test says, the daily log's text, and an opener that reports its arguments.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop/application.h"

namespace kyv::todo::controller::testing {

// A front end without a page: Run blocks until Quit; dialogs answer as set.
class DialogFrontend : public platform::desktop::Frontend {
public:
    Status Run(const std::string&) override;
    void Quit() override;
    void Present() override { ++presented; }
    bool HasWindow() const override { return window; }
    Result<std::string> ChooseFolder(const platform::desktop::FolderDialog&) override;
    Result<std::string> ChooseSaveFile(const platform::desktop::SaveDialog& d) override;
    bool ShowMessage(const std::string& title, const std::string& message) override;
    // Returns once Run has started (the application then forwards to this front end).
    void WaitRunning();

    bool window = true;
    Result<std::string> answer = std::string();  // what every file dialog answers
    std::atomic<int> presented{0};
    std::vector<platform::desktop::SaveDialog> save_dialogs;
    std::vector<std::pair<std::string, std::string>> messages;

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool quit_ = false;
    bool running_ = false;
};

// An application running on a DialogFrontend, with every event it sends recorded.
class RunningApp {
public:
    RunningApp();
    ~RunningApp();
    platform::desktop::Application app;
    DialogFrontend frontend;
    std::vector<platform::desktop::Event> events() const;

private:
    mutable std::mutex mu_;
    std::vector<platform::desktop::Event> events_;
    std::thread thread_;
};

// Everything the daily log holds so far.
std::string DailyLog();

// The desktop's opener (xdg-open) replaced, while this lives, by one first on PATH that writes its
// argument count and arguments, one a line, into a FIFO and ends with `exit_status`; ReadCall
// blocks until it ran once. Without `install` the folder only lacks an opener, and PATH is
// just that folder.
class RecordingOpener {
public:
    explicit RecordingOpener(const std::filesystem::path& dir, int exit_status = 0, bool install = true);
    ~RecordingOpener();
    std::vector<std::string> ReadCall();

private:
    std::filesystem::path fifo_;
    std::string old_path_;
};

}  // namespace kyv::todo::controller::testing

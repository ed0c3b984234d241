#pragma once
// The front end without a display: the start URL goes to standard output and to a private file
// (never to the log), and the application runs until it is told to quit.
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/desktop/application.h"

namespace kyv::platform::desktop {

class HeadlessFrontend : public Frontend {
public:
    // `url_file`: where the start URL is written with mode 0600 (removed again on quit); empty
    // for none.
    explicit HeadlessFrontend(std::string url_file, std::FILE* out = stdout);
    Status Run(const std::string& start_url) override;
    void Quit() override;
    void Present() override {}

private:
    std::string url_file_;
    std::FILE* out_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool quit_ = false;
};

// Prints the start URL that a running headless instance wrote to `url_file`, as that instance
// printed it. False when there is none (that instance shows a window, or is still starting).
bool PrintRunningURL(const std::string& url_file, std::FILE* out = stdout);

// Writes `text` to `path` with mode 0600 through a temporary file renamed into place.
Status WritePrivateFile(const std::string& path, const std::string& text);

}  // namespace kyv::platform::desktop

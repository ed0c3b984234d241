/*
 * Lets tests run a real Service against an HTTP server inside the test process. A test stores a
 * package with SetFile, publishes it with ListFile, queues odd answers with Next, and gives the
 * site's url() to SiteConfig. The server hands each request to Answer, which tells catalogue from
 * file requests by the path, records what came in and takes the next queued answer. Test code and
 * server callbacks share this state under one mutex. WaitFor and Settled then poll the Service
 * until its download has come to rest.
 */
#pragma once
// A fake update site for the updater's tests: the catalogue and the package files on one loopback
// origin, with per-request scripts for the misbehaving answers (cut bodies, stalls, ignored or
// wrong ranges, statuses, redirects).
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/crypto.h"
#include "testing/raw_server.h"
#include "todo/pro/update/update.h"

namespace kyv::todo::pro::update::testing {

// The parts of a request that tests look at afterwards. A header that was not sent and one sent
// empty both read as an empty string.
struct Head {
    std::string path;
    std::string range;  // the Range header's value
    std::string user_agent;
};

// Takes the path from between the first two spaces of the request line, so "GET /files/a HTTP/1.1"
// gives "/files/a". It relies on the head being a well-formed request and does not check that.
inline Head ParseHead(const std::string& head) {
    Head h;
    std::size_t sp = head.find(' ');
    std::size_t sp2 = head.find(' ', sp + 1);
    h.path = head.substr(sp + 1, sp2 - sp - 1);
    auto header = [&](std::string name) {
        // Header names are matched in a lowercase copy because HTTP ignores their case. The value
        // is cut from the original text at the same offsets, so its own case survives.
        std::string lower = head;
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The leading line break makes the name match only at the start of a line, not inside
        // another header's value.
        std::size_t at = lower.find("\r\n" + name + ":");
        if (at == std::string::npos) return std::string();
        // Skips the two line-break bytes, the name and the colon: for "range" the value starts 8
        // bytes after the match.
        std::size_t b = at + 3 + name.size();
        std::size_t e = head.find("\r\n", b);
        std::string v = head.substr(b, e - b);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        return v;
    };
    h.range = header("range");
    h.user_agent = header("user-agent");
    return h;
}

// What one request for a file gets; Serve honours "Range".
enum class Mode { Serve, Cut, IgnoreRange, BadRange, Status, Stall, Redirect, Corrupt };
// The field order matters, because Answer builds a 404 script by position as {Mode::Status, 0, "",
// 404}.
struct Script {
    Mode mode = Mode::Serve;
    std::size_t cut = 0;      // Cut and Stall: body bytes sent before closing or hanging
    std::string text;         // BadRange: the Content-Range; Redirect: the Location
    int status = 0;           // Status
};

// Serves one package file and one catalogue. Set the file before listing it, since the listing is
// built from the file's current name, size and digest.
class UpdateSite {
public:
    UpdateSite()
        : server_([this](int fd, const std::string& head) { Answer(fd, head); }) {}

    std::string url() const { return server_.url(); }
    int port() const { return server_.port(); }

    // The package file served under /files/<name>.
    void SetFile(std::string name, std::string content) {
        std::lock_guard lk(mu_);
        name_ = std::move(name);
        content_ = std::move(content);
    }
    const std::string& content() const { return content_; }
    std::string sha() const { return Sha256Hex(content_); }

    // The catalogue answer: a status and a body (every request), or a queue used first.
    void SetCatalogue(int status, std::string body) {
        std::lock_guard lk(mu_);
        cat_status_ = status;
        cat_body_ = std::move(body);
    }
    void CatalogueOnce(int status, std::string body) {
        std::lock_guard lk(mu_);
        // Queued answers are used up in order, one per catalogue request. Once the queue is empty,
        // the answer from SetCatalogue applies again.
        cat_once_.push_back({status, std::move(body)});
    }
    // A catalogue listing the served file as this installation's package.
    void ListFile(std::string version = "1.5.0", int64_t size = -1) {
        // The body is built now and stored as text, so a later SetFile does not change what the
        // catalogue says.
        SetCatalogue(200, PackageList(version, size));
    }
    // A negative size means the real length of the content. Another value is listed as given,
    // which lets a test announce a size that differs from the file. The file address is relative,
    // so the updater completes it with the origin of its own APIBase.
    std::string PackageList(std::string version = "1.5.0", int64_t size = -1) const {
        Json pkg = {{"channel", "stable"},       {"environment", "sandbox"},       {"bundleId", "com.tarvelo.kyv-todo"},
                    {"buildId", "b1"},           {"versionId", 7},                {"appKey", "kyv-todo"},
                    {"platform", "linux-amd64"}, {"productVersion", version},     {"fileUrl", "/files/" + name_},
                    {"fileSize", size < 0 ? static_cast<int64_t>(content_.size()) : size},
                    {"sha256Hash", sha()},       {"releaseNotes", {"Faster sync"}}};
        return Json{{"data", {{"packages", {pkg}}}}}.dump();
    }

    // Scripts for the next file requests, in order; afterwards files are served.
    void Next(Script s) {
        std::lock_guard lk(mu_);
        // Each file request takes one script, a retry included, so a download that should fail
        // twice needs two of them.
        scripts_.push_back(std::move(s));
    }
    std::vector<Head> FileRequests() const {
        std::lock_guard lk(mu_);
        return files_;
    }
    int CatalogueRequests() const {
        std::lock_guard lk(mu_);
        return catalogues_;
    }
    // Ends stalled answers.
    void Release() {
        std::lock_guard lk(mu_);
        // The flag is not reset, so a Stall script answered later ends as soon as its first bytes
        // are sent.
        released_ = true;
    }

private:
    // Runs for each request with its connection and raw head. State is read and changed under the
    // mutex, which is released before writing so that a slow or stalled answer does not block the
    // test's own calls.
    void Answer(int fd, const std::string& raw) {
        Head h = ParseHead(raw);
        std::unique_lock lk(mu_);
        if (h.path.starts_with("/api/")) {
            ++catalogues_;
            int status = cat_status_;
            std::string body = cat_body_;
            if (!cat_once_.empty()) {
                std::tie(status, body) = cat_once_.front();
                cat_once_.pop_front();
            }
            lk.unlock();
            // A redirect status carries a Location because the updater refuses a redirect only
            // when one is present. The target lies outside "/api/", so a client that followed it
            // would show up in FileRequests().
            std::string extra = status / 100 == 3 ? "Location: /elsewhere\r\n" : "";
            kyv::testing::WriteAll(fd, fmt::format("HTTP/1.1 {} X\r\nContent-Type: application/json\r\nContent-Length: {}\r\n{}"
                                 "Connection: close\r\n\r\n{}",
                                 status, body.size(), extra, body));
            return;
        }
        // Recorded before the script is chosen, so requests that are answered badly are counted as
        // well.
        files_.push_back(h);
        Script s;
        if (!scripts_.empty()) {
            s = scripts_.front();
            scripts_.pop_front();
        }
        std::string content = content_;
        lk.unlock();
        // An unknown path gets 404 only when the request would be served normally. The other modes
        // apply whatever the path is.
        if (h.path != "/files/" + name_ && s.mode == Mode::Serve) s = {Mode::Status, 0, "", 404};

        std::size_t from = 0;
        // Only the start of the range counts: "bytes=400-" gives 400, because the number ends at
        // the dash.
        if (!h.range.empty() && h.range.starts_with("bytes=")) from = std::stoull(h.range.substr(6));
        // A start beyond the end is pulled back to the end, since substr would throw on a larger
        // offset.
        if (from > content.size()) from = content.size();
        // Builds the head for the bytes from start to the end. With 1000 bytes and start 400 it
        // says "bytes 400-999/1000" and a length of 600. A request with a Range header gets 206
        // even when it starts at 0.
        auto ranged = [&](std::size_t start, std::string body_extra = "") {
            std::string head = start > 0 || !h.range.empty()
                                   ? fmt::format("HTTP/1.1 206 Partial\r\nContent-Range: bytes {}-{}/{}\r\n", start,
                                                 content.size() - 1, content.size())
                                   : std::string("HTTP/1.1 200 OK\r\n");
            return head + fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", content.size() - start) +
                   body_extra;
        };
        switch (s.mode) {
            case Mode::Serve: kyv::testing::WriteAll(fd, ranged(from) + content.substr(from)); break;
            case Mode::Corrupt: {
                std::string bad = content;
                // Flipping bits in one byte keeps the length right, so only the digest can reveal
                // the change. A request that starts past the middle does not receive the altered
                // byte.
                bad[bad.size() / 2] ^= 0x5a;
                kyv::testing::WriteAll(fd, ranged(from) + bad.substr(from));
                break;
            }
            // The head still announces the full remaining length, so the client sees the body end
            // too early. With cut 100 and 600 bytes left, it misses 500.
            case Mode::Cut: kyv::testing::WriteAll(fd, ranged(from) + content.substr(from, s.cut)); break;
            case Mode::IgnoreRange:
                // Answers 200 with the whole content although a range was asked for, so a resuming
                // client must not append it to what it already has.
                kyv::testing::WriteAll(fd, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", content.size()) +
                             content);
                break;
            case Mode::BadRange:
                // No length is announced here, so the body ends when the connection closes. The
                // bytes do start at the requested offset; only the stated range comes from the
                // script.
                kyv::testing::WriteAll(fd, fmt::format("HTTP/1.1 206 Partial\r\nContent-Range: {}\r\nConnection: close\r\n\r\n", s.text) +
                             content.substr(from));
                break;
            case Mode::Status:
                kyv::testing::WriteAll(fd, fmt::format("HTTP/1.1 {} X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", s.status));
                break;
            case Mode::Redirect:
                kyv::testing::WriteAll(fd, fmt::format("HTTP/1.1 302 Found\r\nLocation: {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                                     s.text));
                break;
            case Mode::Stall:
                kyv::testing::WriteAll(fd, ranged(from) + content.substr(from, s.cut));
                // Keeps the connection open without sending more, until the test calls Release or
                // the server stops. The check for stopping lets a test end without calling
                // Release.
                for (;;) {
                    {
                        std::lock_guard lk2(mu_);
                        if (released_) break;
                    }
                    if (server_.stopping()) break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                break;
        }
    }

    mutable std::mutex mu_;
    std::string name_ = "kyv-todo-1.5.0.tar.gz", content_;
    // Until a test sets a catalogue, requests for it get 404, which the updater treats as final
    // and does not retry.
    int cat_status_ = 404;
    std::string cat_body_ = "{}";
    std::deque<std::pair<int, std::string>> cat_once_;
    std::deque<Script> scripts_;
    std::vector<Head> files_;
    int catalogues_ = 0;
    bool released_ = false;
    kyv::testing::RawServer server_;  // last: stops before the members its scripts use
};

// A test policy: real rules, short pauses.
inline transferPolicy FastPolicy() {
    transferPolicy p;
    p.retryDelay = std::chrono::milliseconds(5);
    p.catalogueRetryPause = std::chrono::milliseconds(5);
    p.quitDelay = std::chrono::milliseconds(5);
    return p;
}

// The version 1.4.11 is lower than the default listing of 1.5.0. With the environment "sandbox",
// the second origin is not asked and the extra download hosts are not accepted, so lookups stay on
// the given base.
inline Config SiteConfig(const std::string& base, const std::string& cache) {
    Config c;
    c.Version = "1.4.11";
    c.Environment = "sandbox";
    c.APIBase = base;
    c.CacheDir = cache;
    c.Release.Channel = "stable";
    c.Release.Platform = "linux-amd64";
    c.Release.ProductionBase = "https://account.example";
    c.Release.SecondOrigin = "https://updates.example";
    c.Release.InstallerHost = "download.example";
    c.Release.MirrorHost = "mirror.example";
    c.Release.MirrorAssetHosts[0] = "objects.mirror.example";
    c.Release.MirrorAssetHosts[1] = "assets.mirror.example";
    c.Policy = FastPolicy();
    return c;
}

// Polls the state until `done` holds (the download runs on its own task).
inline State WaitFor(Service& s, const std::function<bool(const State&)>& done,
                     std::chrono::seconds limit = std::chrono::seconds(60)) {
    // The steady clock keeps the limit right if the system time changes. When the limit passes,
    // the last state is returned without an error, so the caller must check it.
    auto until = std::chrono::steady_clock::now() + limit;
    State st = s.GetState();
    while (!done(st) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        st = s.GetState();
    }
    return st;
}

// "idle" also counts as settled, so waiting on this before the work has changed the stage returns
// at once.
inline bool Settled(const State& s) {
    return s.Stage != "downloading" && s.Stage != "verifying" && s.Stage != "installing" && s.Stage != "checking";
}

}  // namespace kyv::todo::pro::update::testing

#pragma once
// Hostile and broken peers on raw sockets, for the failure paths of HTTP clients. Each listens on
// 127.0.0.1 with a port the kernel picks and serves every connection on a thread of its own:
//
//   testing::RawServer hang(testing::RawServer::Hang);       // reads the request, never answers
//   testing::RawServer reset(testing::RawServer::Reset);     // reads the request, then resets
//   testing::RawServer cut(testing::RawServer::CutBody(100, "half"));  // Content-Length 100, 4 bytes, close
//   testing::RawServer custom([](int fd, const std::string& head) { ... });  // any script
//   int closed = testing::ClosedPort();                       // a port nothing listens on
//
// `url()` is "http://127.0.0.1:<port>". `Connections()` counts accepted connections;
// `WaitForRequests(n)` waits until n request heads were read (so a test can act while a request
// is known to hang). Destruction closes every connection and joins every thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kyv::testing {

class RawServer {
public:
    // Called with the connected socket and the request head read from it (up to the blank line).
    using Script = std::function<void(int fd, const std::string& head)>;

    explicit RawServer(Script script);
    ~RawServer();
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int Connections() const { return connections_.load(); }
    std::size_t WaitForRequests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    std::vector<std::string> Heads() const;
    // True once the scripts may stop waiting (the server is going away).
    bool stopping() const { return stopping_.load(); }

    // Scripts.
    static void Hang(int fd, const std::string& head);
    static void Reset(int fd, const std::string& head);
    static Script CutBody(std::size_t declared, std::string sent);
    // Writes `raw` as the whole answer, then closes.
    static Script Answer(std::string raw);

private:
    void Loop();
    int listen_fd_ = -1;
    int port_ = 0;
    Script script_;
    std::thread accept_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::thread> workers_;
    std::vector<int> fds_;
    std::vector<std::string> heads_;
};

// Sends all of s, or as much as the peer takes before it goes.
void WriteAll(int fd, const std::string& s);
// Reads one request head (through the blank line) from fd; "" when the peer closed first.
std::string ReadHead(int fd);
// A loopback port with nothing listening on it.
int ClosedPort();

}  // namespace kyv::testing

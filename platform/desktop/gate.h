#pragma once
// The bridge's front door. Any local process may open connections to the port without knowing the
// secret, so a new connection waits here, apart from the ones the server works on, until its first
// request head is whole: it has a short time for that, there are at most so many waiting (a new one
// pushes out the oldest), and the head is only peeked at, so that the server later reads the
// connection from its start. A head the server's library would refuse with an answer of its own is
// answered here instead, with the bridge's headers. The server gets no more connections at a time
// than it has room for: a whole head that finds none is refused here, unless it holds the page's
// secret: such heads wait for room in turn. Connections whose first head holds no secret get only
// part of that room, so that some is always left for the page's.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <sys/socket.h>

#include "common/error.h"
#include "common/mutex.h"

namespace kyv::platform::desktop::detail {

struct GateOptions {
    std::size_t max_waiting = 384;
    std::chrono::milliseconds head_deadline{1000};
    std::size_t max_head = 16 << 10;  // request line and headers, with their line ends
    // Header lines, cookies and query arguments together: each takes room in the server's buffer.
    std::size_t max_fields = 200;
    std::size_t max_handed = 120;  // connections handed off and not yet released
    std::size_t max_public = 120;  // of those, the ones whose first head held no secret
    std::string answer_headers;    // "Name: value\r\n" lines every refusal carries
    // Whether a whole head holds the page's secret.
    std::function<bool(std::string_view head)> holds_secret;
};

// What a connection's first bytes hold.
struct HeadCheck {
    enum class State { kPartial, kWhole, kRefused } state = State::kPartial;
    int status = 0;  // the refusal's status
    std::string_view text;
};

// Reads `bytes` as the start of a request: a request line of method, target and HTTP/1.0 or
// HTTP/1.1, header lines of a token name, a colon and a value without control bytes, each ending in
// CRLF, a numeric Content-Length and no Transfer-Encoding; the head ends with an empty line within
// `max_head` bytes and `max_fields` header lines, cookies and query arguments.
HeadCheck CheckHead(std::string_view bytes, const GateOptions& o);

class Gate {
public:
    // Takes a connection whose first head is whole; called on the gate's thread. True when it took
    // the connection, which then counts as handed off until Released; false when it closed it.
    using HandOff = std::function<bool(int fd, const sockaddr* addr, socklen_t len)>;

    // Takes over `listen_fd`, a non-blocking listening socket.
    Gate(int listen_fd, GateOptions o, HandOff hand_off);
    ~Gate();
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    Status Start();
    // Closes the listening socket and every waiting connection.
    void Stop();
    // The connection handed off as `fd` has ended, before its descriptor is closed; from any
    // thread, also after Stop.
    void Released(int fd);

private:
    using Clock = std::chrono::steady_clock;
    struct Waiting {
        int fd;
        Clock::time_point deadline;
        sockaddr_storage addr;
        socklen_t len;
    };
    void Loop();
    void Accept();
    // Peeks at a waiting connection's bytes and hands it off, sets it to wait for room, refuses or
    // answers it, or leaves it waiting.
    void Inspect(int fd);
    void Close(std::list<Waiting>::iterator it);
    void HandOver(const Waiting& w, bool holds_secret);
    // Hands off the heads that wait for room, oldest first, while there is room.
    void HandReady();
    void PauseAccepting(bool pause);
    void Refuse(std::list<Waiting>::iterator it, const HeadCheck& c);

    int listen_fd_;
    GateOptions opts_;
    HandOff hand_off_;
    int epoll_fd_ = -1;
    int wake_fd_ = -1;
    int room_fd_ = -1;  // readable once a release made room where there was none
    std::thread thread_;
    std::list<Waiting> waiting_;  // oldest first, so also by deadline
    std::unordered_map<int, std::list<Waiting>::iterator> by_fd_;
    std::list<Waiting> ready_;  // whole heads with the secret that wait for room, oldest first
    std::atomic<std::size_t> handed_{0};
    Mutex public_mu_;
    std::unordered_set<int> public_ KYV_GUARDED_BY(public_mu_);  // handed off without the secret
    std::vector<char> peek_;
    std::optional<Clock::time_point> accept_paused_until_;
};

}  // namespace kyv::platform::desktop::detail

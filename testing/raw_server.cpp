/*
 * Runs one thread that accepts connections and another for each connection, which reads the
 * request head, logs it and hands the socket to the script. The worker closes the socket when the
 * script returns, so a script ends its connection by returning. mu_ guards the open sockets,
 * workers and heads that these threads share with the test. Destruction shuts the sockets down to
 * wake blocked calls, then joins the threads.
 */
#include "testing/raw_server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kyv::testing {

namespace {

int Listen(int* port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose; getsockname below reads the choice back.
    a.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

}  // namespace

void WriteAll(int fd, const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
        // MSG_NOSIGNAL makes a write to a closed peer fail instead of raising SIGPIPE, which would
        // end the process.
        ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
    }
}

std::string ReadHead(int fd) {
    std::vector<char> head;
    char c;
    while (head.size() < 65536) {
        // Reads single bytes so that nothing past the blank line is consumed and a script can
        // still read the body.
        ssize_t n = ::recv(fd, &c, 1, 0);
        if (n <= 0) return {};
        head.push_back(c);
        std::size_t k = head.size();
        bool crlf = k >= 4 && head[k - 4] == '\r' && head[k - 3] == '\n' && head[k - 2] == '\r' && head[k - 1] == '\n';
        bool lf = k >= 2 && head[k - 2] == '\n' && head[k - 1] == '\n';
        if (crlf || lf) break;
    }
    return std::string(head.begin(), head.end());
}

int ClosedPort() {
    int port = 0;
    int fd = Listen(&port);
    if (fd >= 0) ::close(fd);
    return port;
}

RawServer::RawServer(Script script) : script_(std::move(script)) {
    listen_fd_ = Listen(&port_);
    accept_ = std::thread([this] { Loop(); });
}

RawServer::~RawServer() {
    // Set before the shutdown, so that Loop() finds it true when accept4 fails and returns.
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    // With the accept thread gone no worker can be added, so the swap below takes them all.
    accept_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lk(mu_);
        for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
        workers.swap(workers_);
    }
    // Joined without holding mu_, since each worker needs it to finish.
    for (auto& t : workers) t.join();
    ::close(listen_fd_);
}

void RawServer::Loop() {
    for (;;) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (stopping_) return;
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        ++connections_;
        std::lock_guard lk(mu_);
        if (stopping_) {
            ::close(fd);
            return;
        }
        fds_.push_back(fd);
        workers_.emplace_back([this, fd] {
            std::string head = ReadHead(fd);
            {
                std::lock_guard lk2(mu_);
                heads_.push_back(head);
            }
            cv_.notify_all();
            if (!head.empty()) script_(fd, head);
            // Removing and closing under one lock keeps the destructor from shutting down a
            // descriptor number already reused for something else.
            std::lock_guard lk2(mu_);
            std::erase(fds_, fd);
            ::close(fd);
        });
    }
}

std::size_t RawServer::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    // After a timeout the count returned is below n.
    cv_.wait_for(lk, timeout, [&] { return heads_.size() >= n; });
    return heads_.size();
}

std::vector<std::string> RawServer::Heads() const {
    std::lock_guard lk(mu_);
    return heads_;
}

void RawServer::Hang(int fd, const std::string&) {
    char b[256];
    while (::recv(fd, b, sizeof b, 0) > 0) {
    }
}

void RawServer::Reset(int fd, const std::string&) {
    // Linger on with zero seconds makes the worker's later close() send a reset instead of an
    // orderly end.
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

RawServer::Script RawServer::CutBody(std::size_t declared, std::string sent) {
    return [declared, sent = std::move(sent)](int fd, const std::string&) {
        WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(declared) +
                         "\r\n\r\n" + sent);
    };
}

RawServer::Script RawServer::Answer(std::string raw) {
    return [raw = std::move(raw)](int fd, const std::string&) { WriteAll(fd, raw); };
}

}  // namespace kyv::testing

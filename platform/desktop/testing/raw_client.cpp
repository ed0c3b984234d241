/*
 * A blocking IPv4 loopback client that sends raw bytes and watches how the server answers or
 * closes. If the constructor cannot connect, the descriptor stays at -1: sends then fail, Ended is
 * true and ReadAnswer comes back empty. ReadAnswer keeps surplus bytes in a buffer for its next
 * call, whereas Take and ClosedWithin discard what they read from the socket, so neither should
 * run before an answer that is still wanted.
 */
#include "platform/desktop/testing/raw_client.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cctype>
#include <charconv>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kyv::platform::desktop::testing {

using Steady = std::chrono::steady_clock;

RawConn::RawConn(int port, const char* source, int receive_buffer) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    int yes = 1;
    // Small pieces leave at once instead of being held back until earlier ones are acknowledged.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    // Must precede connect, because the TCP window scale is settled in the handshake.
    if (receive_buffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (source != nullptr) {
        inet_pton(AF_INET, source, &a.sin_addr);
        // The port is still zero here, so the kernel picks one; the same structure is then
        // refilled as the destination.
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
    }
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

RawConn::~RawConn() {
    if (fd_ >= 0) ::close(fd_);
}

bool RawConn::Send(std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the process.
        ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Returns the bytes the kernel accepted, head included, which may be more than the peer has read.
// With a head of 100 and a total of 100000, the fill is 99900 bytes: a chunk of 65536, then 34364
// if each send is taken whole.
uint64_t RawConn::Flood(std::string_view head, uint64_t total, char fill) {
    if (!Send(head)) return 0;
    uint64_t sent = head.size();
    const std::string chunk(1 << 16, fill);
    while (sent < total) {
        std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(chunk.size(), total - sent));
        ssize_t k = ::send(fd_, chunk.data(), n, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) break;
        sent += static_cast<uint64_t>(k);
    }
    return sent;
}

std::string RawConn::ReadAnswer(std::chrono::milliseconds timeout) {
    auto end = Steady::now() + timeout;
    // Stays npos until the blank line that ends the head has been found.
    std::size_t want = std::string::npos;
    for (;;) {
        if (want == std::string::npos) {
            std::size_t head_end = buffered_.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                std::size_t length = 0;
                std::string lower = buffered_.substr(0, head_end);
                for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                if (std::size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
                    // 17 is the length of the search text, line break included; starting at the
                    // line break keeps longer header names from matching.
                    std::size_t v = lower.find_first_not_of(' ', at + 17);
                    std::from_chars(lower.data() + v, lower.data() + lower.size(), length);
                }
                // A head ending at offset 40 with a length of 5 gives 49. Without a Content-Length
                // the answer ends at the blank line.
                want = head_end + 4 + length;
            }
        }
        if (want != std::string::npos && buffered_.size() >= want) {
            std::string answer = buffered_.substr(0, want);
            buffered_.erase(0, want);
            return answer;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Steady::now());
        pollfd p{fd_, POLLIN, 0};
        // Clamped at zero because a negative timeout would make poll wait forever.
        if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) return {};
        char buf[16384];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return {};
        buffered_.append(buf, static_cast<std::size_t>(n));
    }
}

std::size_t RawConn::Take(std::size_t max) {
    char buf[16384];
    // Reads at most 16384 bytes without waiting; zero may mean no data yet, the end of the stream
    // or an error.
    ssize_t n = ::recv(fd_, buf, std::min(max, sizeof buf), MSG_DONTWAIT);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

bool RawConn::Ended() const {
    if (fd_ < 0) return true;
    pollfd p{fd_, POLLRDHUP, 0};
    // Detects the peer's shutdown without consuming bytes that are still unread.
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

bool RawConn::ClosedWithin(std::chrono::milliseconds timeout) {
    auto end = Steady::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Steady::now());
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) return false;
        char buf[16384];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        // End of stream and errors such as a reset both count as closed; data that arrives first
        // is dropped.
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
    }
}

// "HTTP/1.1 411 Length Required" gives 411; an empty answer, as after a timeout, gives 0.
int StatusOf(std::string_view answer) {
    if (answer.substr(0, 5) != "HTTP/") return 0;
    std::size_t sp = answer.find(' ');
    int status = 0;
    if (sp != std::string_view::npos) std::from_chars(answer.data() + sp + 1, answer.data() + answer.size(), status);
    return status;
}

}  // namespace kyv::platform::desktop::testing

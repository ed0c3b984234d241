#pragma once
// A bare TCP client for tests that send the bridge what no HTTP library would: slow bytes,
// repeated headers, endless lines and bodies.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace kyv::platform::desktop::testing {

class RawConn {
public:
    // Connects to 127.0.0.1:`port`, from `source` (another loopback address) when given, with a
    // receive buffer of `receive_buffer` bytes when not 0 (as a reader that holds answers back).
    RawConn(int port, const char* source = nullptr, int receive_buffer = 0);
    ~RawConn();
    RawConn(RawConn&& o) noexcept { *this = std::move(o); }
    RawConn& operator=(RawConn&& o) noexcept {
        std::swap(fd_, o.fd_);
        std::swap(buffered_, o.buffered_);
        return *this;
    }

    bool connected() const { return fd_ >= 0; }
    // False once the peer has closed or reset the connection.
    bool Send(std::string_view data);
    // Sends `head`, then filler bytes up to `total` in all, until the peer stops taking them;
    // returns how many bytes went out.
    uint64_t Flood(std::string_view head, uint64_t total, char fill);
    // Reads one answer: the headers and the Content-Length body; empty when none came in time.
    std::string ReadAnswer(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Reads at most `max` bytes of what has arrived, without waiting: how many.
    std::size_t Take(std::size_t max);
    // Whether the peer has ended the connection (or none was made), bytes not yet read or not.
    bool Ended() const;
    // Whether the peer closes (or resets) the connection within `timeout`; discards what arrives.
    bool ClosedWithin(std::chrono::milliseconds timeout);

private:
    int fd_ = -1;
    std::string buffered_;
};

// The status code of an answer ReadAnswer returned; 0 when there is none.
int StatusOf(std::string_view answer);

}  // namespace kyv::platform::desktop::testing

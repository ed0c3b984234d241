// A stand-in core for the host's tests: it relays its standard input to a Unix socket that the
// test listens on, and what the test writes back to its standard output, so that the test can
// play any core, including ones the real core never is. It ends when the test closes the socket;
// the end of its input alone does not end it.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

bool WriteAll(int fd, const char* p, ssize_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, static_cast<std::size_t>(n));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= w;
    }
    return true;
}

}  // namespace

int main() {
    // Callers that pass no environment of their own find the socket in the core's home folder.
    std::string path;
    if (const char* p = std::getenv("KYV_RELAY_SOCKET")) path = p;
    else if (const char* home = std::getenv("HOME")) path = std::string(home) + "/core.sock";
    else return 2;
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 2;
    std::thread([s] {
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(0, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || !WriteAll(s, buf, n)) break;
        }
        ::shutdown(s, SHUT_WR);
    }).detach();
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(s, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || !WriteAll(1, buf, n)) break;
    }
    std::_Exit(0);
}

// Stands in for the core in the start-up benchmark: answers the first frame with a fixed frame
// and then waits for the end of its input, so its start is the floor of any program's start.
#include <cstdlib>
#include <string>

#include <unistd.h>

int main() {
    std::string in;
    char buf[4096];
    std::size_t end = std::string::npos, length = 0;
    while (end == std::string::npos || in.size() < end + 4 + length) {
        ssize_t n = ::read(0, buf, sizeof buf);
        if (n <= 0) return 1;
        in.append(buf, static_cast<std::size_t>(n));
        if (end == std::string::npos && (end = in.find("\r\n\r\n")) != std::string::npos)
            length = std::strtoul(in.c_str() + in.find(':') + 1, nullptr, 10);
    }
    static const char kAnswer[] = "Content-Length: 22\r\n\r\n{\"id\":1,\"result\":true}";
    if (::write(1, kAnswer, sizeof kAnswer - 1) < 0) return 1;
    while (::read(0, buf, sizeof buf) > 0) {
    }
    return 0;
}

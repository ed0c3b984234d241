#include "testing/fake_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <sstream>

namespace kyv::testing {

namespace {

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a closed peer into an
// error rather than a SIGPIPE that would end the test process; the rest is then dropped.
void WriteAll(int fd, std::string_view s) {
    while (!s.empty()) {
        ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        s.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Connects to a loopback host:port; -1 for anything else.
int Dial(const std::string& hostport) {
    std::size_t colon = hostport.rfind(':');
    if (colon == std::string::npos) return -1;
    std::string host = hostport.substr(0, colon);
    int port = std::atoi(hostport.c_str() + colon + 1);
    // Both names connect to INADDR_LOOPBACK without a lookup, so a request for another host gets a
    // 502.
    if (host != "127.0.0.1" && host != "localhost") return -1;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Copies bytes both ways until either side closes.
void Splice(int a, int b) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buf[16384];
    for (;;) {
        if (::poll(p, 2, -1) < 0) return;
        for (int i = 0; i < 2; ++i) {
            // Hangups and errors are read too: recv then returns 0 or less and ends the loop,
            // where skipping them would make poll return at once forever.
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            WriteAll(p[1 - i].fd, std::string_view(buf, static_cast<std::size_t>(n)));
        }
    }
}

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

void Proxy(int fd, const std::string& head) {
    std::istringstream in(head);
    std::string method, target, version;
    in >> method >> target >> version;
    if (method == "CONNECT") {
        int up = Dial(target);
        if (up < 0) return WriteAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
        // Sent before splicing, as the client waits for this reply before it uses the tunnel.
        WriteAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
        Splice(fd, up);
        ::close(up);
        return;
    }
    if (!target.starts_with("http://"))
        return WriteAll(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    std::string rest = target.substr(7);
    std::size_t slash = rest.find('/');
    std::string hostport = rest.substr(0, slash);
    std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
    if (hostport.find(':') == std::string::npos) hostport += ":80";
    int up = Dial(hostport);
    if (up < 0) return WriteAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    std::string out = method + " " + path + " " + version + "\r\n";
    std::string line;
    // The >> reads stop before the line end, so without this the loop would take the leftover "\r"
    // for the blank line that ends the headers.
    std::getline(in, line);  // rest of the request line
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) break;
        std::string name = Lower(line.substr(0, line.find(':')));
        // These concern only the client's link to the proxy. The single "Connection: close" added
        // below asks the upstream to close after its answer, which is what ends Splice.
        if (name == "proxy-connection" || name == "connection") continue;
        out += line + "\r\n";
    }
    out += "Connection: close\r\n\r\n";
    WriteAll(up, out);
    // Carries the response back, and any request body still to be read from the client.
    Splice(fd, up);
    ::close(up);
}

}  // namespace

FakeProxy::FakeProxy() : server_(&Proxy) {}

std::vector<ProxyEntry> FakeProxy::Log() const {
    std::vector<ProxyEntry> out;
    for (const auto& h : server_.Heads()) {
        // A connection that left an empty head made no request to report.
        if (h.empty()) continue;
        std::istringstream in(h);
        ProxyEntry e;
        in >> e.method >> e.target;
        e.head = h;
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace kyv::testing

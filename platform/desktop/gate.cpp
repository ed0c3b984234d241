#include "platform/desktop/gate.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <fmt/format.h>

namespace kyv::platform::desktop::detail {
namespace {

bool IsToken(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool IsToken(std::string_view s) { return !s.empty() && std::ranges::all_of(s, [](unsigned char c) { return IsToken(c); }); }

// Visible ASCII or any byte of a multi-byte character.
bool IsVisible(unsigned char c) { return (c > 0x20 && c < 0x7f) || c >= 0x80; }

HeadCheck Refused(int status, std::string_view text) { return {HeadCheck::State::kRefused, status, text}; }

HeadCheck CheckRequestLine(std::string_view line) {
    std::size_t sp1 = line.find(' ');
    std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return Refused(400, "bad request");
    std::string_view method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1),
                     version = line.substr(sp2 + 1);
    if (!IsToken(method) || target.empty() || !std::ranges::all_of(target, [](unsigned char c) { return IsVisible(c); }))
        return Refused(400, "bad request");
    if (version == "HTTP/1.1" || version == "HTTP/1.0") return {};
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (version.size() == 8 && version.starts_with("HTTP/") && digit(version[5]) && version[6] == '.' && digit(version[7]))
        return Refused(505, "HTTP version not supported");
    return Refused(400, "bad request");
}

// How many fields the server's library makes of a text: pieces between separators.
std::size_t Pieces(std::string_view s, std::string_view separators) {
    return 1 + static_cast<std::size_t>(std::ranges::count_if(s, [&](char c) { return separators.find(c) != std::string_view::npos; }));
}

}  // namespace

HeadCheck CheckHead(std::string_view bytes, const GateOptions& o) {
    std::size_t pos = 0, lines = 0, lengths = 0, fields = 0;
    for (;;) {
        std::size_t eol = bytes.find('\n', pos);
        if (eol == std::string_view::npos || eol >= o.max_head) {
            if (bytes.size() >= o.max_head)
                return lines == 0 ? Refused(414, "URI too long") : Refused(431, "request header fields too large");
            // No head holds a NUL byte: no need to wait for the rest.
            if (bytes.find('\0', pos) != std::string_view::npos) return Refused(400, "bad request");
            return {};
        }
        if (eol == pos || bytes[eol - 1] != '\r') return Refused(400, "bad request");  // a bare line feed
        std::string_view line = bytes.substr(pos, eol - 1 - pos);
        pos = eol + 1;
        if (lines++ == 0) {
            if (HeadCheck c = CheckRequestLine(line); c.state == HeadCheck::State::kRefused) return c;
            std::string_view target = line.substr(line.find(' ') + 1);
            target = target.substr(0, target.find(' '));
            if (std::size_t q = target.find('?'); q != std::string_view::npos) fields += Pieces(target.substr(q + 1), "&");
            continue;
        }
        if (line.empty()) return {HeadCheck::State::kWhole, 0, {}};
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) return Refused(400, "bad request");
        std::string_view name = line.substr(0, colon), value = line.substr(colon + 1);
        fields += name.size() == 6 && strncasecmp(name.data(), "Cookie", 6) == 0 ? 1 + Pieces(value, ";,") : 1;
        if (fields > o.max_fields) return Refused(431, "request header fields too large");
        if (!std::ranges::all_of(value, [](unsigned char c) { return c == '\t' || c == ' ' || IsVisible(c); }))
            return Refused(400, "bad request");
        // The body limit holds only for a stated length; a chunked body would be read whole.
        if (name.size() == 17 && strncasecmp(name.data(), "Transfer-Encoding", 17) == 0)
            return Refused(411, "length required");
        if (name.size() == 14 && strncasecmp(name.data(), "Content-Length", 14) == 0) {
            value = value.substr(std::min(value.find_first_not_of(" \t"), value.size()));
            value = value.substr(0, value.find_last_not_of(" \t") + 1);
            if (++lengths > 1 || value.empty() || !std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; }))
                return Refused(400, "bad request");
            if (value.size() > 18) return Refused(413, "request body too large");
        }
    }
}

Gate::Gate(int listen_fd, GateOptions o, HandOff hand_off)
    : listen_fd_(listen_fd), opts_(std::move(o)), hand_off_(std::move(hand_off)), peek_(opts_.max_head + 1) {}

Gate::~Gate() {
    Stop();
    if (room_fd_ >= 0) ::close(room_fd_);
}

Status Gate::Start() {
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    room_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll_fd_ < 0 || wake_fd_ < 0 || room_fd_ < 0) return fail(std::string("epoll: ") + std::strerror(errno));
    // The listening socket stays readable while connections queue: the loop takes a batch at a time.
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listen_fd_;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev) != 0) return fail(std::string("epoll: ") + std::strerror(errno));
    for (int fd : {wake_fd_, room_fd_}) {
        ev.data.fd = fd;
        if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) return fail(std::string("epoll: ") + std::strerror(errno));
    }
    thread_ = std::thread([this] { Loop(); });
    return ok();
}

void Gate::Stop() {
    if (thread_.joinable()) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
        thread_.join();
    }
    while (!waiting_.empty()) Close(waiting_.begin());
    for (const Waiting& w : ready_) ::close(w.fd);
    ready_.clear();
    // The room descriptor stays open while the server may still release connections.
    for (int* fd : {&listen_fd_, &epoll_fd_, &wake_fd_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

void Gate::Released(int fd) {
    {
        std::lock_guard lk(public_mu_);
        public_.erase(fd);
    }
    // Only a release where there was no room wakes the loop: only then may heads wait for it.
    if (handed_.fetch_sub(1) == opts_.max_handed) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(room_fd_, &one, sizeof one);
    }
}

void Gate::Loop() {
    constexpr int kEvents = 256;
    epoll_event events[kEvents];
    for (;;) {
        std::optional<Clock::time_point> wake;
        if (!waiting_.empty()) wake = waiting_.front().deadline;
        if (accept_paused_until_) {
            if (*accept_paused_until_ <= Clock::now()) PauseAccepting(false);
            else wake = std::min(wake.value_or(*accept_paused_until_), *accept_paused_until_);
        }
        int timeout = -1;
        if (wake) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake - Clock::now());
            timeout = static_cast<int>(std::max<int64_t>(left.count(), 0));
        }
        int n = ::epoll_wait(epoll_fd_, events, kEvents, timeout);
        if (n < 0 && errno != EINTR) return;
        bool pending = false;
        // Heads that arrived go first: a burst of new connections must not push them out unread.
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            if (fd == wake_fd_) return;
            if (fd == room_fd_) {
                uint64_t count;
                [[maybe_unused]] ssize_t r = ::read(room_fd_, &count, sizeof count);
                HandReady();
            } else if (fd == listen_fd_) {
                pending = true;
            } else {
                Inspect(fd);
            }
        }
        for (auto now = Clock::now(); !waiting_.empty() && waiting_.front().deadline <= now;) Close(waiting_.begin());
        if (pending) Accept();
    }
}

void Gate::Accept() {
    // A bounded batch, so that the heads of those just taken are read before the next ones come.
    constexpr int kBatch = 64;
    for (int i = 0; i < kBatch; ++i) {
        Waiting w{};
        w.len = sizeof w.addr;
        int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&w.addr), &w.len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno != EMFILE && errno != ENFILE) return;  // none left to take
            // Out of descriptors: the oldest waiting connection makes room, or, with none waiting,
            // the queue waits a moment instead of waking the loop at once again.
            if (waiting_.empty()) return PauseAccepting(true);
            Close(waiting_.begin());
            continue;
        }
        if (waiting_.size() >= opts_.max_waiting) Close(waiting_.begin());
        w.fd = fd;
        w.deadline = Clock::now() + opts_.head_deadline;
        // Edge-triggered: the bytes stay in the socket, so only new ones may wake the loop.
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
        ev.data.fd = fd;
        if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
            ::close(fd);
            continue;
        }
        waiting_.push_back(w);
        by_fd_[fd] = std::prev(waiting_.end());
        Inspect(fd);  // a client that wrote at once is served at once
    }
}

void Gate::PauseAccepting(bool pause) {
    epoll_event ev{};
    ev.events = pause ? 0u : static_cast<uint32_t>(EPOLLIN);
    ev.data.fd = listen_fd_;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, listen_fd_, &ev);
    if (pause) accept_paused_until_ = Clock::now() + std::chrono::milliseconds(100);
    else accept_paused_until_.reset();
}

void Gate::Inspect(int fd) {
    auto found = by_fd_.find(fd);
    if (found == by_fd_.end()) return;
    auto it = found->second;
    ssize_t n = ::recv(fd, peek_.data(), peek_.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) return Close(it);  // closed or failed before sending a head
    HeadCheck c = CheckHead(std::string_view(peek_.data(), static_cast<std::size_t>(n)), opts_);
    if (c.state == HeadCheck::State::kPartial) return;
    if (c.state == HeadCheck::State::kRefused) return Refuse(it, c);
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    by_fd_.erase(found);
    HandReady();
    const bool secret = opts_.holds_secret && opts_.holds_secret(std::string_view(peek_.data(), static_cast<std::size_t>(n)));
    bool room = handed_.load() < opts_.max_handed;
    if (room && !secret) {
        std::lock_guard lk(public_mu_);
        room = public_.size() < opts_.max_public;
    }
    if (room) {
        Waiting w = *it;
        waiting_.erase(it);
        return HandOver(w, secret);
    }
    if (secret) {
        ready_.splice(ready_.end(), waiting_, it);
        return;
    }
    // Refused as the server's library would past its limit, without its fault (see the bridge).
    ::close(it->fd);
    waiting_.erase(it);
}

void Gate::HandOver(const Waiting& w, bool holds_secret) {
    handed_.fetch_add(1);
    if (!holds_secret) {
        std::lock_guard lk(public_mu_);
        public_.insert(w.fd);
    }
    if (!hand_off_(w.fd, reinterpret_cast<const sockaddr*>(&w.addr), w.len)) Released(w.fd);
}

void Gate::HandReady() {
    while (!ready_.empty() && handed_.load() < opts_.max_handed) {
        Waiting w = ready_.front();
        ready_.pop_front();
        HandOver(w, true);
    }
}

void Gate::Refuse(std::list<Waiting>::iterator it, const HeadCheck& c) {
    const char* reason = MHD_get_reason_phrase_for(static_cast<unsigned>(c.status));
    std::string answer = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n{}Connection: close\r\n\r\n{}",
        c.status, reason != nullptr ? reason : "", c.text.size(), opts_.answer_headers, c.text);
    // A fresh socket's buffer takes an answer this small whole.
    [[maybe_unused]] ssize_t sent = ::send(it->fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(it->fd, SHUT_WR);
    // What the client sent is read away first: closing on unread bytes would reset the connection
    // and could take the answer with it.
    char sink[16384];
    for (int i = 0; i < 16 && ::recv(it->fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
    }
    Close(it);
}

void Gate::Close(std::list<Waiting>::iterator it) {
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, it->fd, nullptr);
    ::close(it->fd);
    by_fd_.erase(it->fd);
    waiting_.erase(it);
}

}  // namespace kyv::platform::desktop::detail

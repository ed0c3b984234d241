#pragma once
// A forward HTTP proxy on raw sockets that logs what it was asked: absolute-form requests
// ("GET http://host:port/path HTTP/1.1") are forwarded to their origin with "Connection: close",
// and CONNECT opens a tunnel (for https). Use:
//
//   testing::FakeProxy proxy;
//   ... set the client's proxy to proxy.url() ("http://127.0.0.1:<port>") ...
//   auto log = proxy.Log();   // one entry per proxied connection: {"GET", "http://127.0.0.1:5/x"}
//                             // or {"CONNECT", "127.0.0.1:5"}
//
// Only loopback origins are reached; any other target gets 502.
#include <string>
#include <vector>

#include "testing/raw_server.h"

namespace kyv::testing {

struct ProxyEntry {
    std::string method;
    std::string target;
    std::string head;  // the whole request head as received
};

class FakeProxy {
public:
    FakeProxy();
    int port() const { return server_.port(); }
    std::string url() const { return server_.url(); }
    std::vector<ProxyEntry> Log() const;
    std::size_t WaitForRequests(std::size_t n) { return server_.WaitForRequests(n); }

private:
    RawServer server_;
};

}  // namespace kyv::testing

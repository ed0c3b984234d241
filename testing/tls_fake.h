#pragma once
// A TLS peer with a certificate made when the test runs (EC P-256, self-signed, valid for
// "localhost" and 127.0.0.1), serving scripted answers like FakeService. Use:
//
//   testing::TlsFake tls;                  // https://127.0.0.1:<port>
//   tls.service().Reply("GET", "/x", 200, "{}");   // not reached by a client that refuses the certificate
//   client.SetCAFile(tls.ca_file());       // a client that trusts it reaches the scripts
//
// The certificate and key live in a temporary folder removed on destruction.
#include <memory>
#include <string>
#include <thread>

#include <httplib.h>

#include "testing/fake_service.h"

namespace kyv::testing {

struct CertFiles {
    std::string dir, cert, key;
};
// Writes a fresh self-signed certificate and its key (PEM) into a new temporary folder.
CertFiles MakeSelfSignedCert();

class TlsFake {
public:
    TlsFake();
    ~TlsFake();
    int port() const { return port_; }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
    const std::string& ca_file() const { return files_.cert; }
    // Scripts and the request log (the same interface as the plain fake).
    FakeService& service() { return scripts_; }

private:
    CertFiles files_;
    std::unique_ptr<httplib::SSLServer> server_;
    FakeService scripts_;  // its own listener is unused; only its scripts and log serve here
    std::thread thread_;
    int port_ = 0;
};

}  // namespace kyv::testing

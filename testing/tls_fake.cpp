/*
 * Writes a throwaway certificate and key to disk, then runs an HTTPS server on a loopback port
 * that passes GET, POST, PUT and DELETE requests to the scripted answers. The files must exist
 * before the server is built from them, and the port is bound before listening starts. Teardown
 * goes the other way: stop the server, join its thread, then delete the folder.
 */
#include "testing/tls_fake.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <random>

namespace kyv::testing {

CertFiles MakeSelfSignedCert() {
    CertFiles f;
    std::random_device rd;
    f.dir = (std::filesystem::temp_directory_path() / ("kyv-tls-" + std::to_string(rd()) + std::to_string(rd()))).string();
    std::filesystem::create_directories(f.dir);
    f.cert = f.dir + "/cert.pem";
    f.key = f.dir + "/key.pem";

    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* x = X509_new();
    // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>(rd() & 0x7fffffff));
    // Valid from an hour ago, so a peer whose clock runs slightly behind still accepts it.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 7 * 24 * 3600);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    // Issuer equals subject, and the matching private key signs below, which makes the certificate
    // self-signed.
    X509_set_issuer_name(x, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        X509_add_ext(x, ext, -1);
        X509_EXTENSION_free(ext);
    }
    X509_sign(x, key, EVP_sha256());
    if (FILE* out = std::fopen(f.cert.c_str(), "w")) {
        PEM_write_X509(out, x);
        std::fclose(out);
    }
    if (FILE* out = std::fopen(f.key.c_str(), "w")) {
        PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(out);
    }
    X509_free(x);
    EVP_PKEY_free(key);
    return f;
}

TlsFake::TlsFake() : files_(MakeSelfSignedCert()) {
    server_ = std::make_unique<httplib::SSLServer>(files_.cert.c_str(), files_.key.c_str());
    auto any = [this](const httplib::Request& req, httplib::Response& res) { scripts_.Dispatch(req, res); };
    server_->Get(".*", any);
    server_->Post(".*", any);
    server_->Put(".*", any);
    server_->Delete(".*", any);
    server_->set_tcp_nodelay(true);
    port_ = server_->bind_to_any_port("127.0.0.1");
    ListenOn(*server_, thread_);
}

TlsFake::~TlsFake() {
    server_->stop();
    thread_.join();
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(files_.dir, ec);
}

}  // namespace kyv::testing

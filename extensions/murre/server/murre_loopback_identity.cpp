#include "extensions/murre/server/murre_loopback_identity.hpp"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>

#include "extensions/murre/server/transport/murre_openssl_http_server.hpp"

namespace duckdb {
namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Store = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using StoreContext = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;

Bio MemoryBio(const std::string& bytes) {
    return Bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

}  // namespace

std::string MurreVerifyLoopbackIdentity(const std::string& cert_pem, const std::string& key_pem,
                                        const std::string& client_ca_file) {
    if (cert_pem.empty() || key_pem.empty() || client_ca_file.empty()) return {};
    auto cert_bio = MemoryBio(cert_pem);
    auto key_bio = MemoryBio(key_pem);
    if (!cert_bio || !key_bio) return {};
    Cert cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
    Key key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
    if (!cert || !key || X509_check_private_key(cert.get(), key.get()) != 1) return {};
    if (!MurreCertificateHasClientAuth(cert.get())) return {};
    Store store(X509_STORE_new());
    StoreContext context(X509_STORE_CTX_new());
    if (!store || !context || X509_STORE_load_file(store.get(), client_ca_file.c_str()) != 1) return {};
    if (X509_STORE_CTX_init(context.get(), store.get(), cert.get(), nullptr) != 1) return {};
    X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_SSL_CLIENT);
    if (X509_verify_cert(context.get()) != 1) return {};
    return MurreExtractPeerNodeIdFromCertificate(cert.get());
}

}  // namespace duckdb

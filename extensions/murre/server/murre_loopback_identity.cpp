/*
 * Proves an in-process caller's identity from its PEM certificate and key against a CA file, and
 * returns the node id the certificate carries. The CA file is read first, then a process-wide
 * cache is asked for that exact material, and only a miss or an expired entry leads to the full
 * OpenSSL check. Each failure ends in an empty string, and failures are not cached, so the next
 * request is checked afresh.
 */
#include "extensions/murre/server/murre_loopback_identity.hpp"

#include <openssl/asn1.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include "common/file_read.hpp"
#include "extensions/murre/net/murre_openssl_http_server.hpp"

namespace duckdb {
namespace {

using Clock = std::chrono::system_clock;

// The free function is part of the type, so these pointers carry no deleter state and release
// their OpenSSL object on every early return.
template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Store = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using StoreContext = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;

// Deleter needs a function of one argument, while the stack's free call also wants the function
// that frees its elements.
void FreeInfoStack(STACK_OF(X509_INFO) * infos) {
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
}
using InfoStack = std::unique_ptr<STACK_OF(X509_INFO), Deleter<STACK_OF(X509_INFO), FreeInfoStack>>;

constexpr auto kProvenFor = std::chrono::seconds(60);
constexpr std::uintmax_t kMaxCaFile = 16u << 20;
constexpr size_t kMaxProven = 64;

// The BIO reads the string's memory in place without copying it, so the bytes must outlive it.
Bio MemoryBio(const std::string& bytes) {
    return Bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

// The CA certificates of PEM bytes, as the server's TLS context loads its client CA file.
Store LoadCaStore(const std::string& ca_pem) {
    Store store(X509_STORE_new());
    auto bio = MemoryBio(ca_pem);
    if (!store || !bio) return nullptr;
    // Reads every PEM block in turn, so keys or CRLs may sit among the certificates; only the
    // certificates are added.
    InfoStack infos(PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr));
    if (!infos) return nullptr;
    int added = 0;
    for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
        auto* info = sk_X509_INFO_value(infos.get(), i);
        if (info->x509) {
            // The store takes its own reference, so the stack may free its entries afterwards. One
            // certificate that cannot be added discards the whole store.
            if (X509_STORE_add_cert(store.get(), info->x509) != 1) return nullptr;
            ++added;
        }
    }
    return added ? std::move(store) : nullptr;
}

// The node id, or empty; `valid_until` is when the certificate stops being valid.
std::string Verify(const std::string& cert_pem, const std::string& key_pem, const std::string& ca_pem,
                   Clock::time_point& valid_until) {
    auto cert_bio = MemoryBio(cert_pem);
    auto key_bio = MemoryBio(key_pem);
    if (!cert_bio || !key_bio) return {};
    Cert cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
    Key key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
    // Matching the key to the certificate's public key stands in for the proof of possession that
    // a TLS handshake gives.
    if (!cert || !key || X509_check_private_key(cert.get(), key.get()) != 1) return {};
    // The SSL client purpose set below also accepts a certificate with no extended key usage at
    // all, so clientAuth is asked for separately.
    if (!MurreCertificateHasClientAuth(cert.get())) return {};
    auto store = LoadCaStore(ca_pem);
    StoreContext context(X509_STORE_CTX_new());
    if (!store || !context) return {};
    // No untrusted chain is passed, and only the first certificate of the caller's PEM was read,
    // so any intermediate must come from the CA file.
    if (X509_STORE_CTX_init(context.get(), store.get(), cert.get(), nullptr) != 1) return {};
    X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_SSL_CLIENT);
    if (X509_verify_cert(context.get()) != 1) return {};
    std::tm end{};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &end) != 1) return {};
    // The broken-down time is in UTC, hence timegm; mktime would shift the end by the local time
    // zone.
    valid_until = Clock::from_time_t(timegm(&end));
    return MurreExtractPeerNodeIdFromCertificate(cert.get());
}

// Parsing a key and verifying a chain take milliseconds, many times a small request, and an
// in-process caller presents the same material on every request: a proven identity is kept for
// exactly those certificate, key and CA bytes, for a minute and never past the certificate's end.
struct Proven {
    std::string node_id;
    Clock::time_point until;
};

class ProvenIdentities {
   public:
    std::string Lookup(const std::string& cert_pem, const std::string& key_pem, const std::string& ca_pem) {
        const auto now = Clock::now();
        auto key = std::make_tuple(cert_pem, key_pem, ca_pem);
        {
            // The lock covers only the map, not Verify, so a slow check does not hold up other
            // callers. Two threads may prove the same material at once; the later one just
            // overwrites the entry.
            std::lock_guard guard(lock);
            auto it = proven.find(key);
            if (it != proven.end()) {
                if (now < it->second.until) return it->second.node_id;
                proven.erase(it);
            }
        }
        Clock::time_point valid_until;
        auto node_id = Verify(cert_pem, key_pem, ca_pem, valid_until);
        if (node_id.empty()) return {};
        std::lock_guard guard(lock);
        // A full map is emptied rather than trimmed: with 64 entries the next new one starts over,
        // and the dropped identities are proved again when next presented.
        if (proven.size() >= kMaxProven) proven.clear();
        // The minute counts from before the check began. A certificate with 20 seconds left is
        // kept for those 20 seconds, not 60.
        proven[std::move(key)] = Proven{node_id, std::min(valid_until, now + kProvenFor)};
        return node_id;
    }

   private:
    std::mutex lock;
    std::map<std::tuple<std::string, std::string, std::string>, Proven> proven;
};

}  // namespace

std::string MurreVerifyLoopbackIdentity(const std::string& cert_pem, const std::string& key_pem,
                                        const std::string& client_ca_file) {
    if (cert_pem.empty() || key_pem.empty() || client_ca_file.empty()) return {};
    // Read on every request, so a replaced CA file counts at once.
    auto ca_pem = qm::read_regular_file(client_ca_file, kMaxCaFile);
    if (!ca_pem || ca_pem->empty()) return {};
    // One cache serves the whole process. The CA bytes are part of its key, so a changed CA file
    // misses the old entries.
    static ProvenIdentities identities;
    return identities.Lookup(cert_pem, key_pem, *ca_pem);
}

}  // namespace duckdb

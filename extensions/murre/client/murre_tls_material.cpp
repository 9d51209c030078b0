/*
 * Reads the client's TLS files into memory and works out which node a certificate names.
 * MurreReadTlsOptions fills the paths and bytes that Identity later condenses into part of a
 * session key. On the certificate side, MurreCertificateNodeId looks at the certificate alone,
 * while MurreExtractOwnNodeId also demands the matching private key. MurreOwnNodeIdentityOf
 * combines the two answers and remembers them in a small table under its own mutex.
 */
#include "extensions/murre/client/murre_tls_material.hpp"

#include <mutex>
#include <unordered_map>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "common/hex.hpp"
#include "common/s3/hash.hpp"
#include "duckdb/common/exception.hpp"
#include "duckdb/common/file_system.hpp"

namespace duckdb {
namespace {

std::string ReadTlsFile(FileSystem& fs, const std::string& path) {
    if (path.empty()) return {};
    // Tested before opening, so a directory gets this message whatever the file system would say
    // about reading one.
    if (fs.DirectoryExists(path)) throw InvalidInputException("Murre TLS file '%s' is a directory", path);
    auto handle = fs.OpenFile(path, FileFlags::FILE_FLAGS_READ);
    auto size = handle->GetFileSize();
    // The size is checked before the buffer is allocated, so a huge file costs no memory. Exactly
    // 1048576 bytes still pass.
    if (size > static_cast<int64_t>(MURRE_TLS_FILE_MAX_BYTES)) {
        throw InvalidInputException("Murre TLS file '%s' exceeds %llu bytes", path, MURRE_TLS_FILE_MAX_BYTES);
    }
    std::string bytes(static_cast<size_t>(size), '\0');
    if (size > 0) handle->Read(bytes.data(), static_cast<idx_t>(size));
    return bytes;
}

// Frees an OpenSSL object on each way out of a function. Free is part of the type and must return
// void, which is why BIO_free, returning an int, needs a wrapper.
template <class T, void (*Free)(T*)>
struct Owned {
    T* p;
    explicit Owned(T* p) : p(p) {}
    ~Owned() {
        if (p) Free(p);
    }
};

void FreeBio(BIO* b) {
    BIO_free(b);
}
void FreeNames(GENERAL_NAMES* n) {
    GENERAL_NAMES_free(n);
}

bool AllowsClientAuth(X509* cert) {
    // Without the extension OpenSSL reports all usages as allowed, so its presence is tested
    // first: a certificate has to name client authentication explicitly.
    if (!(X509_get_extension_flags(cert) & EXFLAG_XKUSAGE)) return false;
    return (X509_get_extended_key_usage(cert) & XKU_SSL_CLIENT) != 0;
}

// The first URI among the alternative names wins, wherever it stands; failing that, the first DNS
// name. DNS:a, DNS:b, URI:u gives u, and without the URI it gives a. The text is copied with its
// length before `names` frees it.
std::string FirstName(X509* cert) {
    Owned<GENERAL_NAMES, FreeNames> names(
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
    if (!names.p) return {};
    std::string dns;
    for (int i = 0; i < sk_GENERAL_NAME_num(names.p); ++i) {
        auto* name = sk_GENERAL_NAME_value(names.p, i);
        if (name->type == GEN_URI) {
            auto* s = name->d.uniformResourceIdentifier;
            return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
        }
        if (name->type == GEN_DNS && dns.empty()) {
            auto* s = name->d.dNSName;
            dns.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
        }
    }
    return dns;
}

}  // namespace

std::string MurreClientTlsOptions::Identity() const {
    // Digests of the bytes are included, so a certificate renewed under the same path gives a new
    // identity and with it a new session. The key's bytes enter only as a digest.
    return cert_file + '\n' + key_file + '\n' + client_ca_file + '\n' + qm::s3::sha256_hex(cert_pem) + '\n' +
           qm::s3::sha256_hex(key_pem) + '\n' + qm::s3::sha256_hex(ca_pem);
}

MurreClientTlsOptions MurreReadTlsOptions(ClientContext& context, const std::string& cert_file,
                                          const std::string& key_file, const std::string& client_ca_file) {
    auto& fs = FileSystem::GetFileSystem(context);
    MurreClientTlsOptions tls;
    // An empty path means the file was not given and is kept from being expanded into something
    // else.
    auto resolve = [&](const std::string& path) { return path.empty() ? path : fs.ExpandPath(path); };
    tls.cert_file = resolve(cert_file);
    tls.key_file = resolve(key_file);
    tls.client_ca_file = resolve(client_ca_file);
    tls.cert_pem = ReadTlsFile(fs, tls.cert_file);
    tls.key_pem = ReadTlsFile(fs, tls.key_file);
    tls.ca_pem = ReadTlsFile(fs, tls.client_ca_file);
    return tls;
}

std::string MurreCertificateNodeId(const std::string& cert_pem) {
    if (cert_pem.empty()) return {};
    // The BIO reads straight from the string's memory, so the string has to outlive it.
    Owned<BIO, FreeBio> cert_bio(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
    if (!cert_bio.p) return {};
    Owned<X509, X509_free> cert(PEM_read_bio_X509(cert_bio.p, nullptr, nullptr, nullptr));
    if (!cert.p || !AllowsClientAuth(cert.p)) return {};
    return FirstName(cert.p);
}

std::string MurreExtractOwnNodeId(const std::string& cert_pem, const std::string& key_pem) {
    if (cert_pem.empty() || key_pem.empty()) return {};
    Owned<BIO, FreeBio> cert_bio(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
    Owned<BIO, FreeBio> key_bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
    if (!cert_bio.p || !key_bio.p) return {};
    Owned<X509, X509_free> cert(PEM_read_bio_X509(cert_bio.p, nullptr, nullptr, nullptr));
    Owned<EVP_PKEY, EVP_PKEY_free> key(PEM_read_bio_PrivateKey(key_bio.p, nullptr, nullptr, nullptr));
    if (!cert.p || !key.p) return {};
    // The step that ties the name to the caller: the certificate's public key must belong to this
    // private key.
    if (X509_check_private_key(cert.p, key.p) != 1) return {};
    if (!AllowsClientAuth(cert.p)) return {};
    return FirstName(cert.p);
}

MurreOwnNodeIdentity MurreOwnNodeIdentityOf(const std::string& cert_pem, const std::string& key_pem) {
    static std::mutex lock;
    static std::unordered_map<std::string, MurreOwnNodeIdentity> known;
    // Digests keep the PEM key itself out of the long-lived table.
    auto key = qm::s3::sha256_hex(cert_pem) + ":" + qm::s3::sha256_hex(key_pem);
    {
        std::lock_guard<std::mutex> guard(lock);
        if (auto it = known.find(key); it != known.end()) return it->second;
    }
    // Worked out without the lock, so a slow key does not block other lookups. Two threads may do
    // the same work; emplace then leaves the first entry, which is equal.
    MurreOwnNodeIdentity identity;
    identity.node_id = MurreExtractOwnNodeId(cert_pem, key_pem);
    // A certificate for node-a with a foreign key gives an empty node_id and unproven true. One
    // without client authentication names nobody in either function, so unproven stays false.
    identity.unproven = identity.node_id.empty() && !MurreCertificateNodeId(cert_pem).empty();
    std::lock_guard<std::mutex> guard(lock);
    // A full table is emptied rather than trimmed; a dropped pair is simply worked out again, so
    // the bound costs time, not correctness.
    if (known.size() >= 64) known.clear();
    known.emplace(std::move(key), identity);
    return identity;
}

}  // namespace duckdb

/*
 * Builds a self-signed CA and one node certificate in memory with OpenSSL, then writes the node's
 * key and both certificates as PEM files. NewKey and NewCert produce the shared basics,
 * AddExtension gives each certificate its role, and signing comes last because a signature covers
 * the contents as they stand at that moment. Each OpenSSL result that can fail goes through Check,
 * which throws IOException by way of Fail. The CA's key stays in memory and is freed on return, so
 * nothing more can be signed under that CA afterwards.
 */
#include "extensions/murre/probes/typed/typed_probe_certificates.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <functional>
#include <memory>

#include "duckdb/common/exception.hpp"
#include "extensions/murre/probes/typed/typed_work_dir.hpp"

namespace duckdb {

namespace typed_probe_certificates {

// Lets unique_ptr release an OpenSSL object with its matching free function, also when a failed
// Check throws halfway through.
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Reports the oldest error in the thread's OpenSSL queue, or "no detail" when the queue is empty.
// The rest of the queue is cleared so that a later failure doesn't report a leftover entry.
[[noreturn]] void Fail(const char* step) {
    const auto code = ERR_get_error();
    char text[256] = "no detail";
    if (code) ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    throw IOException("cannot make the probe's certificates (%s): %s", step, text);
}

void Check(bool ok, const char* step) {
    if (!ok) Fail(step);
}

Key NewKey() {
    Key key(EVP_EC_gen("P-256"));
    Check(key != nullptr, "key");
    return key;
}

// The context tells OpenSSL whose keys "hash" and "keyid" refer to. For the self-signed CA, issuer
// and subject are the same certificate.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    Check(extension != nullptr, "extension");
    // X509_add_ext stores its own copy, so the extension is freed here whatever the outcome, and
    // before Check can throw. Position -1 appends.
    const bool added = X509_add_ext(cert, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    Check(added, "extension");
}

// A certificate for `subject_key` named CN=`common_name`, valid from an hour ago for a day.
Cert NewCert(EVP_PKEY* subject_key, const std::string& common_name) {
    Cert cert(X509_new());
    Check(cert != nullptr, "certificate");
    // X.509 versions count from zero: 2 means v3, the version that allows extensions.
    Check(X509_set_version(cert.get(), 2) == 1, "version");
    unsigned char serial[16];
    Check(RAND_bytes(serial, sizeof serial) == 1, "serial");
    // Clearing the top bit keeps the DER integer within 16 bytes: a first byte of 0xff would need
    // a leading zero byte to stay positive, while 0x7f doesn't.
    serial[0] &= 0x7f;
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    Check(number != nullptr && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get())) != nullptr, "serial");
    BN_free(number);
    // The hour of backdating tolerates a peer whose clock runs slightly behind. With the end set
    // 24 hours from now, the whole window spans 25 hours.
    Check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr, "validity");
    Check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600) != nullptr, "validity");
    Check(X509_set_pubkey(cert.get(), subject_key) == 1, "public key");
    auto* name = X509_get_subject_name(cert.get());
    // Length -1 reads up to the terminating zero. OpenSSL limits a CN to 64 characters, so a
    // longer node id fails here.
    Check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0) == 1,
          "subject");
    return cert;
}

std::string Pem(const std::function<int(BIO*)>& write) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    Check(bio != nullptr && write(bio.get()) == 1, "PEM");
    char* data = nullptr;
    // The memory still belongs to the BIO, so the bytes are copied into the string before the BIO
    // is freed on return.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(size));
}

}  // namespace typed_probe_certificates

MurreProbeCertificateFiles MurreWriteProbeCertificates(const std::string& dir, const std::string& node_id) {
    using namespace typed_probe_certificates;
    auto ca_key = NewKey();
    auto ca = NewCert(ca_key.get(), "murre probe throwaway CA");
    Check(X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get())) == 1, "issuer");
    // pathlen:0 lets this CA sign end certificates but no further CA beneath it.
    AddExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    AddExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // Must precede the node's authority key identifier, which is copied from this extension.
    AddExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    Check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "CA signature");

    auto node_key = NewKey();
    auto node = NewCert(node_key.get(), node_id);
    Check(X509_set_issuer_name(node.get(), X509_get_subject_name(ca.get())) == 1, "issuer");
    AddExtension(node.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(node.get(), ca.get(), NID_key_usage, "critical,digitalSignature,keyAgreement");
    AddExtension(node.get(), ca.get(), NID_ext_key_usage, "serverAuth,clientAuth");
    const auto names = "URI:" + node_id + ",DNS:localhost,IP:127.0.0.1";
    AddExtension(node.get(), ca.get(), NID_subject_alt_name, names.c_str());
    AddExtension(node.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
    Check(X509_sign(node.get(), ca_key.get(), EVP_sha256()) > 0, "node signature");

    MurreProbeCertificateFiles files;
    files.ca_file = dir + "/ca.crt";
    files.cert_file = dir + "/" + node_id + ".crt";
    files.key_file = dir + "/" + node_id + ".key";
    // The key is written without a passphrase, hence owner-only mode 0600; the certificates are
    // public and get 0644.
    MurreProbeWriteNewFile(files.key_file, Pem([&](BIO* bio) {
                               return PEM_write_bio_PrivateKey(bio, node_key.get(), nullptr, nullptr, 0, nullptr,
                                                               nullptr);
                           }),
                           0600);
    MurreProbeWriteNewFile(files.cert_file, Pem([&](BIO* bio) { return PEM_write_bio_X509(bio, node.get()); }), 0644);
    MurreProbeWriteNewFile(files.ca_file, Pem([&](BIO* bio) { return PEM_write_bio_X509(bio, ca.get()); }), 0644);
    return files;
}

}  // namespace duckdb

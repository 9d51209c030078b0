/*
 * Fills a curl easy handle with the options of one mutual-TLS POST; running the transfer is left
 * to the caller. Unusable input is refused before any option is set, then the options are set in
 * one pass and the first failing code is returned. Two mechanisms act later, during the transfer:
 * a callback that installs TLS material from a process-wide cache into a new SSL context, and
 * read, seek and pre-request callbacks that share one MurreCurlSendOnceBody to prevent a second
 * send.
 */
#include "murre_curl_http2_post.hpp"

#include "duckdb/common/exception.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace duckdb {

namespace {

// Guards curl_initialized and stays held across curl_global_init, so a second thread waits for the
// first to finish instead of going on with a half-initialized library.
std::mutex curl_init_lock;
bool curl_initialized = false;

}  // namespace

void MurreEnsureCurlInitialized() {
    std::lock_guard<std::mutex> guard(curl_init_lock);
    if (curl_initialized) {
        return;
    }
    auto code = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK) {
        throw IOException("curl_global_init failed: %s", curl_easy_strerror(code));
    }
    curl_initialized = true;
}

bool MurreLinkedCurlSupportsHttp2() {
    static const bool supported = [] {
        // Asks the library linked at run time, whose features can differ from those of the headers
        // compiled against.
        auto* info = curl_version_info(CURLVERSION_NOW);
        return info && (info->features & CURL_VERSION_HTTP2) != 0;
    }();
    return supported;
}

std::string MurreLinkedCurlVersion() {
    auto* info = curl_version_info(CURLVERSION_NOW);
    return info && info->version ? std::string(info->version) : std::string();
}

namespace {

// Sets every option even after a failure and remembers the first failure only.
class OptionSetter {
   public:
    OptionSetter(CURL* handle, std::string& error) : handle(handle), error(error) {}

    // The value travels through C varargs, where nothing converts it: T must be the exact type
    // curl reads for that option, such as long (hence 1L) or curl_off_t for the _LARGE options.
    template <class T>
    void Set(CURLoption option, const char* name, T value) {
        auto code = curl_easy_setopt(handle, option, value);
        if (code != CURLE_OK && first == CURLE_OK) {
            first = code;
            // Text already in the caller's string is kept; the failure then shows only in the
            // returned code.
            if (error.empty()) {
                error = std::string("curl_easy_setopt(") + name + ") failed: " + curl_easy_strerror(code);
            }
        }
    }

    void SetPem(CURLoption blob_option, const char* blob_name, CURLoption file_option, const char* file_name,
                std::string_view pem, const std::string& path) {
        if (pem.empty()) {
            Set(file_option, file_name, path.c_str());
            return;
        }
        // The blob struct is a local and the PEM a borrowed view, so curl is told to make its own
        // copy of the bytes.
        curl_blob blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_COPY};
        Set(blob_option, blob_name, &blob);
    }

    int Result() const { return static_cast<int>(first); }

   private:
    CURL* handle;
    std::string& error;
    CURLcode first = CURLE_OK;
};

// Certificate chain, key and trust store of one client identity, parsed once per process and
// handed to every new TLS context of that identity. Decoding the PEM key and CA bundle costs more
// than the handshake's own cryptography, and libcurl would redo it for every connection.
struct ParsedTlsMaterial {
    X509* leaf = nullptr;
    std::vector<X509*> chain;
    EVP_PKEY* key = nullptr;
    X509_STORE* trust = nullptr;
};

// The struct has no destructor, so a failed parse must come through here. Null members are
// skipped, which lets a half-filled struct be released, and the reset at the end makes a second
// call harmless.
void Free(ParsedTlsMaterial& m) {
    if (m.leaf) X509_free(m.leaf);
    for (auto* c : m.chain) X509_free(c);
    if (m.key) EVP_PKEY_free(m.key);
    if (m.trust) X509_STORE_free(m.trust);
    m = ParsedTlsMaterial();
}

// The BIO reads the caller's bytes in place, so the view must outlive it.
BIO* MemoryBio(std::string_view pem) {
    return BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
}

// Null when any part does not parse, or the key is not the certificate's: then libcurl gets the
// PEM bytes and reports the fault as it always does.
std::unique_ptr<ParsedTlsMaterial> ParseTlsMaterial(std::string_view cert_pem, std::string_view key_pem,
                                                    std::string_view ca_pem) {
    auto m = std::make_unique<ParsedTlsMaterial>();
    bool ok = false;
    BIO* cert_bio = MemoryBio(cert_pem);
    BIO* key_bio = MemoryBio(key_pem);
    BIO* ca_bio = MemoryBio(ca_pem);
    if (cert_bio && key_bio && ca_bio) {
        // The first certificate in the PEM is taken as the client's own; the loop below reads on
        // from there and collects the rest as its chain.
        m->leaf = PEM_read_bio_X509_AUX(cert_bio, nullptr, nullptr, nullptr);
        while (X509* extra = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr)) m->chain.push_back(extra);
        m->key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
        m->trust = X509_STORE_new();
        int trusted = 0;
        if (m->trust) {
            STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(ca_bio, nullptr, nullptr, nullptr);
            for (int i = 0; infos && i < sk_X509_INFO_num(infos); ++i) {
                X509_INFO* info = sk_X509_INFO_value(infos, i);
                // The store takes its own reference to the certificate, so the parsed list can be
                // freed afterwards. At least one certificate must get in for the material to count
                // as usable.
                if (info->x509 && X509_STORE_add_cert(m->trust, info->x509) == 1) ++trusted;
            }
            if (infos) sk_X509_INFO_pop_free(infos, X509_INFO_free);
            // The same verification flags libcurl sets on the store it builds.
            X509_STORE_set_flags(m->trust, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST);
        }
        ok = m->leaf && m->key && trusted > 0 && X509_check_private_key(m->leaf, m->key) == 1;
    }
    if (cert_bio) BIO_free(cert_bio);
    if (key_bio) BIO_free(key_bio);
    if (ca_bio) BIO_free(ca_bio);
    // Reading certificates until none is left ends with an OpenSSL error in this thread's queue
    // even on success. Left there, it could be taken for the failure of a later TLS call.
    ERR_clear_error();
    if (!ok) {
        Free(*m);
        return nullptr;
    }
    return m;
}

constexpr size_t kMaxParsedIdentities = 64;

// Entries live as long as the process (a handle may still point at one), at most 64 identities.
const ParsedTlsMaterial* CachedTlsMaterial(std::string_view cert_pem, std::string_view key_pem,
                                           std::string_view ca_pem) {
    static std::mutex lock;
    // Allocated and not deleted, so no static destructor frees entries at exit while a handle may
    // still point at them.
    static auto* known = new std::unordered_map<std::string, std::unique_ptr<ParsedTlsMaterial>>();
    std::string key;
    key.reserve(cert_pem.size() + key_pem.size() + ca_pem.size() + 24);
    for (auto part : {cert_pem, key_pem, ca_pem}) {
        // Each part is preceded by its length, so different splits of the same bytes stay
        // distinct: "ab" and "c" give "2:ab1:c", "a" and "bc" give "1:a2:bc".
        key.append(std::to_string(part.size())).push_back(':');
        key.append(part);
    }
    // Held during parsing too, so threads that bring the same new identity at once parse it a
    // single time.
    std::lock_guard<std::mutex> guard(lock);
    if (auto it = known->find(key); it != known->end()) return it->second.get();
    // A full cache evicts nothing, since handles hold raw pointers to entries. A further identity
    // gets null, and the caller falls back to giving curl the PEM bytes.
    if (known->size() >= kMaxParsedIdentities) return nullptr;
    auto parsed = ParseTlsMaterial(cert_pem, key_pem, ca_pem);
    if (!parsed) return nullptr;
    return known->emplace(std::move(key), std::move(parsed)).first->second.get();
}

// Runs when libcurl sets up a new TLS context. Every OpenSSL call that installs a part takes its
// own reference, so freeing the context leaves the cached objects alive for the next one. The leaf
// goes first because chain certificates attach to the context's current certificate.
CURLcode InstallTlsMaterial(CURL*, void* ssl_ctx, void* data) {
    auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    auto* m = static_cast<const ParsedTlsMaterial*>(data);
    bool ok = SSL_CTX_use_certificate(ctx, m->leaf) == 1;
    for (size_t i = 0; ok && i < m->chain.size(); ++i) ok = SSL_CTX_add1_chain_cert(ctx, m->chain[i]) == 1;
    ok = ok && SSL_CTX_use_PrivateKey(ctx, m->key) == 1;
    if (ok) SSL_CTX_set1_cert_store(ctx, m->trust);
    if (ok) MurrePreferFastKeyExchange(ctx);
    ERR_clear_error();
    return ok ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

bool HasMaterial(const std::string& path, std::string_view pem) {
    return !path.empty() || !pem.empty();
}

size_t ReadSendOnceBody(char* buffer, size_t size, size_t count, void* user) {
    auto* body = static_cast<MurreCurlSendOnceBody*>(user);
    size_t room;
    if (__builtin_mul_overflow(size, count, &room)) room = SIZE_MAX;
    // A 100000-byte body read through a 65536-byte buffer goes out as 65536, then 34464, then 0,
    // which tells curl that the body has ended.
    const size_t n = std::min(room, body->size - body->taken);
    std::memcpy(buffer, body->data + body->taken, n);
    body->taken += n;
    return n;
}

int StartSendOnceBody(void* user, char*, char*, int, int) {
    // curl calls this once a connection is ready and before it sends the request. The count is not
    // reset here, so a body object serves one transfer; aborting on the second call makes that
    // transfer fail.
    return ++static_cast<MurreCurlSendOnceBody*>(user)->attempts == 1 ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

int SeekSendOnceBody(void* user, curl_off_t offset, int origin) {
    auto* body = static_cast<MurreCurlSendOnceBody*>(user);
    // Back to the start before anything was read sends nothing twice.
    return origin == SEEK_SET && offset == 0 && body->taken == 0 ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

}  // namespace

void MurrePreferFastKeyExchange(SSL_CTX* ctx) {
    // If the list is refused the context keeps its earlier groups, and the connection goes ahead
    // with those.
    if (SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384:P-521") != 1) ERR_clear_error();
}

int MurreConfigureCurlHttp2Post(CURL* handle, const MurreCurlHttp2PostConfig& config, std::string& error) {
    if (!handle) {
        error = "curl_easy_init failed";
        return CURLE_FAILED_INIT;
    }
    if (config.url.rfind("https://", 0) != 0) {
        error = "Murre HTTP/2 transport requires https:// URLs";
        return CURLE_UNSUPPORTED_PROTOCOL;
    }
    if (!HasMaterial(config.cert_file, config.cert_pem) || !HasMaterial(config.key_file, config.key_pem) ||
        !HasMaterial(config.client_ca_file, config.ca_pem)) {
        error = "Murre HTTP/2 transport requires mTLS cert_file, key_file, and client_ca_file";
        return CURLE_SSL_CERTPROBLEM;
    }
    if (!MurreLinkedCurlSupportsHttp2()) {
        error = "linked libcurl does not support HTTP/2";
        return CURLE_UNSUPPORTED_PROTOCOL;
    }
    OptionSetter set(handle, error);
    set.Set(CURLOPT_URL, "CURLOPT_URL", config.url.c_str());
    set.Set(CURLOPT_POST, "CURLOPT_POST", 1L);
    set.Set(CURLOPT_HTTPHEADER, "CURLOPT_HTTPHEADER", config.headers);
    set.Set(CURLOPT_WRITEFUNCTION, "CURLOPT_WRITEFUNCTION", config.write_callback);
    set.Set(CURLOPT_WRITEDATA, "CURLOPT_WRITEDATA", config.write_data);
    if (config.progress_callback) {
        // Progress reporting is off by default in curl, and the callback would not be called
        // without this.
        set.Set(CURLOPT_NOPROGRESS, "CURLOPT_NOPROGRESS", 0L);
        set.Set(CURLOPT_XFERINFOFUNCTION, "CURLOPT_XFERINFOFUNCTION", config.progress_callback);
        set.Set(CURLOPT_XFERINFODATA, "CURLOPT_XFERINFODATA", config.progress_data);
    }
    set.Set(CURLOPT_ERRORBUFFER, "CURLOPT_ERRORBUFFER", config.error_buffer);
    // Keeps libcurl from using signals for its timeouts, which is unsuitable in a process with
    // many threads.
    set.Set(CURLOPT_NOSIGNAL, "CURLOPT_NOSIGNAL", 1L);
    set.Set(CURLOPT_TCP_NODELAY, "CURLOPT_TCP_NODELAY", 1L);
    set.Set(CURLOPT_TCP_KEEPALIVE, "CURLOPT_TCP_KEEPALIVE", 1L);
    set.Set(CURLOPT_TCP_KEEPIDLE, "CURLOPT_TCP_KEEPIDLE", 5L);
    set.Set(CURLOPT_TCP_KEEPINTVL, "CURLOPT_TCP_KEEPINTVL", 2L);
    // Offers HTTP/2 through ALPN but still accepts HTTP/1.1 if the server picks it, so this option
    // alone does not guarantee HTTP/2.
    set.Set(CURLOPT_HTTP_VERSION, "CURLOPT_HTTP_VERSION", static_cast<long>(CURL_HTTP_VERSION_2TLS));
    set.Set(CURLOPT_SSL_ENABLE_ALPN, "CURLOPT_SSL_ENABLE_ALPN", 1L);
    set.Set(CURLOPT_SSL_VERIFYPEER, "CURLOPT_SSL_VERIFYPEER", 1L);
    // The value 2 demands that the certificate names the URL's host; VERIFYPEER above covers only
    // the chain of trust.
    set.Set(CURLOPT_SSL_VERIFYHOST, "CURLOPT_SSL_VERIFYHOST", 2L);
    // One long carries both bounds: TLS 1.2 as the minimum, and the library's default as the
    // maximum.
    set.Set(CURLOPT_SSLVERSION, "CURLOPT_SSLVERSION",
            static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_DEFAULT));
    // curl reads 0 in a special way: its built-in default for the connect timeout, and no limit at
    // all for the total below.
    set.Set(CURLOPT_CONNECTTIMEOUT_MS, "CURLOPT_CONNECTTIMEOUT_MS", static_cast<long>(config.connect_timeout_ms));
    set.Set(CURLOPT_TIMEOUT_MS, "CURLOPT_TIMEOUT_MS", static_cast<long>(config.total_timeout_ms));
    // A handle of its own (no share handle) with all three PEMs gets them parsed once per
    // process; connections that a share handle pools are matched on curl's own TLS settings.
    const ParsedTlsMaterial* parsed = nullptr;
    if (!config.share && !config.cert_pem.empty() && !config.key_pem.empty() && !config.ca_pem.empty()) {
        parsed = CachedTlsMaterial(config.cert_pem, config.key_pem, config.ca_pem);
    }
    if (parsed) {
        // Clears the CA file so that libcurl does not load a default bundle, which
        // InstallTlsMaterial would replace with the cached store anyway.
        set.Set(CURLOPT_CAINFO, "CURLOPT_CAINFO", static_cast<const char*>(nullptr));
        set.Set(CURLOPT_SSL_CTX_FUNCTION, "CURLOPT_SSL_CTX_FUNCTION", InstallTlsMaterial);
        set.Set(CURLOPT_SSL_CTX_DATA, "CURLOPT_SSL_CTX_DATA", const_cast<ParsedTlsMaterial*>(parsed));
    } else {
        set.SetPem(CURLOPT_SSLCERT_BLOB, "CURLOPT_SSLCERT_BLOB", CURLOPT_SSLCERT, "CURLOPT_SSLCERT", config.cert_pem,
                   config.cert_file);
        set.SetPem(CURLOPT_SSLKEY_BLOB, "CURLOPT_SSLKEY_BLOB", CURLOPT_SSLKEY, "CURLOPT_SSLKEY", config.key_pem,
                   config.key_file);
        set.SetPem(CURLOPT_CAINFO_BLOB, "CURLOPT_CAINFO_BLOB", CURLOPT_CAINFO, "CURLOPT_CAINFO", config.ca_pem,
                   config.client_ca_file);
    }
    // Only the given CA may vouch for the server: libcurl would also trust the system's directory.
    set.Set(CURLOPT_CAPATH, "CURLOPT_CAPATH", static_cast<const char*>(nullptr));
    if (config.send_once) {
        set.Set(CURLOPT_READFUNCTION, "CURLOPT_READFUNCTION", ReadSendOnceBody);
        set.Set(CURLOPT_READDATA, "CURLOPT_READDATA", static_cast<void*>(config.send_once));
        set.Set(CURLOPT_SEEKFUNCTION, "CURLOPT_SEEKFUNCTION", SeekSendOnceBody);
        set.Set(CURLOPT_SEEKDATA, "CURLOPT_SEEKDATA", static_cast<void*>(config.send_once));
        set.Set(CURLOPT_PREREQFUNCTION, "CURLOPT_PREREQFUNCTION", StartSendOnceBody);
        set.Set(CURLOPT_PREREQDATA, "CURLOPT_PREREQDATA", static_cast<void*>(config.send_once));
        // The length is declared up front because curl cannot learn it from a read callback.
        set.Set(CURLOPT_POSTFIELDSIZE_LARGE, "CURLOPT_POSTFIELDSIZE_LARGE",
                static_cast<curl_off_t>(config.send_once->size));
    } else {
        set.Set(CURLOPT_POSTFIELDS, "CURLOPT_POSTFIELDS", config.body);
        // The explicit size lets a binary body contain zero bytes; without it curl would measure
        // the body with strlen.
        set.Set(CURLOPT_POSTFIELDSIZE_LARGE, "CURLOPT_POSTFIELDSIZE_LARGE", static_cast<curl_off_t>(config.body_size));
    }
    if (config.multiplex == 1) {
        // Makes a transfer wait for a connection still being set up, to see whether it can be
        // multiplexed, rather than open another one.
        set.Set(CURLOPT_PIPEWAIT, "CURLOPT_PIPEWAIT", 1L);
    } else {
        set.Set(CURLOPT_FORBID_REUSE, "CURLOPT_FORBID_REUSE", 0L);
        set.Set(CURLOPT_FRESH_CONNECT, "CURLOPT_FRESH_CONNECT", config.fresh_connection ? 1L : 0L);
        // One kept connection: the one a fresh transfer replaces closes as that transfer ends.
        set.Set(CURLOPT_MAXCONNECTS, "CURLOPT_MAXCONNECTS", 1L);
    }
    if (config.share) {
        set.Set(CURLOPT_SHARE, "CURLOPT_SHARE", config.share);
    }
    if (config.connect_to) {
        // Redirects only the network connection: the URL's host is still the one sent to the
        // server and checked against its certificate.
        set.Set(CURLOPT_CONNECT_TO, "CURLOPT_CONNECT_TO", config.connect_to);
    }
    return set.Result();
}

}  // namespace duckdb

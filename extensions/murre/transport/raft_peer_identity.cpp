/*
 * Makes a TLS client refuse a server whose own certificate does not yield the expected node id.
 * The install call only leaves a hook with curl; once curl has an SSL_CTX for the transfer, the
 * hook stores the check's pointer in it and sets the verify callback. During the handshake the
 * callback finds the pointer again through the connection's context and writes any refusal text
 * into the check, where the caller can read it.
 */
#include "extensions/murre/transport/raft_peer_identity.hpp"

#include <openssl/ssl.h>

#include "duckdb/common/string_util.hpp"
#include "extensions/murre/net/murre_openssl_http_server.hpp"

namespace duckdb {

std::string MurreRaftPeerCertificateMismatch(X509* leaf, const std::string& expected_node_id) {
    std::string found = MurreExtractPeerNodeIdFromCertificate(leaf);
    // An empty expected id never matches, so a certificate that yields no id cannot pass by
    // comparing empty with empty.
    if (!expected_node_id.empty() && found == expected_node_id) {
        return "";
    }
    return StringUtil::Format("Raft-over-Murre peer certificate node_id '%s' does not match expected '%s'", found,
                              expected_node_id);
}

namespace {

int PeerIdentityIndex() {
    // The static registers one slot per process, on first use; OpenSSL reports failure as -1,
    // which InstallOnContext tests.
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

int VerifyPeerIdentity(int preverified, X509_STORE_CTX* store) {
    // Depth 0 is the peer's own certificate. Issuers above it keep the result already reached, and
    // a failed certificate is never turned into an accepted one.
    if (!preverified || X509_STORE_CTX_get_error_depth(store) != 0) {
        return preverified;
    }
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* check =
        ssl ? static_cast<MurreRaftPeerIdentityCheck*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), PeerIdentityIndex()))
            : nullptr;
    // With no check to compare against, the handshake is refused rather than let through.
    if (!check) {
        X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    std::string mismatch =
        MurreRaftPeerCertificateMismatch(X509_STORE_CTX_get_current_cert(store), check->expected_node_id);
    if (mismatch.empty()) {
        return 1;
    }
    check->failure = std::move(mismatch);
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
}

CURLcode InstallOnContext(CURL*, void* context, void* user) {
    auto* ssl_context = static_cast<SSL_CTX*>(context);
    if (PeerIdentityIndex() < 0 || !SSL_CTX_set_ex_data(ssl_context, PeerIdentityIndex(), user)) {
        return CURLE_SSL_CERTPROBLEM;
    }
    SSL_CTX_set_verify(ssl_context, SSL_VERIFY_PEER, VerifyPeerIdentity);
    return CURLE_OK;
}

}  // namespace

CURLcode MurreInstallRaftPeerIdentityCheck(CURL* handle, MurreRaftPeerIdentityCheck* check) {
    CURLcode code = curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, InstallOnContext);
    if (code == CURLE_OK) {
        code = curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, check);
    }
    return code;
}

}  // namespace duckdb

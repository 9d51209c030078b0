#pragma once
// The peer's own certificate must name the node the client expects. Curl's host-name check
// alone is not enough: it accepts a DNS name or a bare CN that the Murre server never reads as
// the node id (a certificate with URI:r2 and DNS:r1 would pass as r1).
#include <curl/curl.h>
#include <openssl/x509.h>

#include <string>

namespace duckdb {

// Empty when the leaf's node id (as the Murre server reads it) is the expected one; otherwise
// the refusal text.
std::string MurreRaftPeerCertificateMismatch(X509* leaf, const std::string& expected_node_id);

// What one transfer expects of its peer, and why its handshake was refused (empty otherwise).
struct MurreRaftPeerIdentityCheck {
    std::string expected_node_id;
    std::string failure;
};

// Adds the node id comparison to the TLS verification of `handle`, after curl's own checks;
// `check` must outlive the transfer. Returns 0 or the curl code of the failed setting.
CURLcode MurreInstallRaftPeerIdentityCheck(CURL* handle, MurreRaftPeerIdentityCheck* check);

}  // namespace duckdb

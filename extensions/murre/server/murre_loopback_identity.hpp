#pragma once
// Who an in-process caller is. Over a socket the TLS handshake proves the peer holds its key and
// that its certificate chains to the server's CA; the in-process path must prove the same.
#include <string>

namespace duckdb {

// The node id of a PEM certificate that matches the PEM key, verifies against the CA file for
// client authentication and carries clientAuth and a node id; empty otherwise.
std::string MurreVerifyLoopbackIdentity(const std::string& cert_pem, const std::string& key_pem,
                                        const std::string& client_ca_file);

}  // namespace duckdb

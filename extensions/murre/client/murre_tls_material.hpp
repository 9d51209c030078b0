#pragma once
// The client's TLS files, read once through the caller's file system (which confines tenant
// connections) and handed to curl as bytes, so curl never opens a path itself.
#include <string>

#include "duckdb/main/client_context.hpp"

namespace duckdb {

struct MurreClientTlsOptions {
    std::string cert_file;  // resolved paths, as read
    std::string key_file;
    std::string client_ca_file;
    std::string cert_pem;  // their bytes
    std::string key_pem;
    std::string ca_pem;

    // Paths and the SHA-256 of the bytes: what the session key compares.
    std::string Identity() const;
};

constexpr size_t MURRE_TLS_FILE_MAX_BYTES = 1048576;

// Reads the three files (empty names stay empty). Throws the file system's refusal for a path a
// tenant may not open, and InvalidInput for a directory or a file over 1 MiB.
MurreClientTlsOptions MurreReadTlsOptions(ClientContext& context, const std::string& cert_file,
                                          const std::string& key_file, const std::string& client_ca_file);

// The node id (the URI SAN "murre-node://<id>" or "urn:murre:node:<id>") of a PEM certificate,
// only when the PEM key is its private key; else empty. A certificate is public, so naming one
// alone must not present its identity.
std::string MurreExtractOwnNodeId(const std::string& cert_pem, const std::string& key_pem);

// The node id a certificate names, without looking at a key: enough to decide whether a server
// of this process might answer, never a proof of identity.
std::string MurreCertificateNodeId(const std::string& cert_pem);

// What a client presents to a server of this process: its own node id (as MurreExtractOwnNodeId),
// or `unproven` when the certificate names a node its key does not prove. Remembered per pair of
// certificate and key digests, since reading a PEM key costs milliseconds.
struct MurreOwnNodeIdentity {
    std::string node_id;
    bool unproven = false;
};
MurreOwnNodeIdentity MurreOwnNodeIdentityOf(const std::string& cert_pem, const std::string& key_pem);

}  // namespace duckdb

#pragma once
// Throwaway TLS material for a probe's own single-node runtimes, made in process: a P-256 CA and
// one node certificate it signs, written into the probe's working directory, so that a probe
// never reads certificates from wherever the process happens to run.
#include <string>

namespace duckdb {

struct MurreProbeCertificateFiles {
    std::string ca_file;
    std::string cert_file;
    std::string key_file;
};

// "ca.crt", "<node>.crt" and "<node>.key" (0600) in `dir`, which must not hold them yet. The node
// certificate names URI:<node>, DNS:localhost and IP:127.0.0.1 and serves both TLS ends.
// IOException on any failure.
MurreProbeCertificateFiles MurreWriteProbeCertificates(const std::string& dir, const std::string& node_id);

}  // namespace duckdb

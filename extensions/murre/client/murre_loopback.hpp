#pragma once
// The in-process route of a request: a server of this process answers it without TLS when it
// listens on the target. The server installs the route when the extension loads; until then
// every request goes over the network.
#include <string>

namespace duckdb {

class DatabaseInstance;
class MurreUri;

// Answers `body` into `status`, `content_type` and `reply` when a server of `db` listens on
// `target`. The caller proves its identity with its certificate and key, as a handshake would.
using MurreLoopbackHandler = bool (*)(DatabaseInstance& db, const MurreUri& target, const std::string& cert_pem,
                                      const std::string& key_pem, const std::string& body, int& status,
                                      std::string& content_type, std::string& reply);
void MurreSetLoopbackHandler(MurreLoopbackHandler handler);
// False when no handler is installed or no server of `db` listens on `target`.
bool MurreTryLoopbackRequest(DatabaseInstance& db, const MurreUri& target, const std::string& cert_pem,
                             const std::string& key_pem, const std::string& body, int& status,
                             std::string& content_type, std::string& reply);

}  // namespace duckdb

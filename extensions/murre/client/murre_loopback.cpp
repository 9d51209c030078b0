/*
 * Holds one process-wide function pointer that may answer a request inside this process; a false
 * result leaves the request to the network.
 */
#include "extensions/murre/client/murre_loopback.hpp"

#include <atomic>

namespace duckdb {
namespace {

std::atomic<MurreLoopbackHandler> installed{nullptr};

}  // namespace

void MurreSetLoopbackHandler(MurreLoopbackHandler handler) {
    installed.store(handler, std::memory_order_release);
}

bool MurreTryLoopbackRequest(DatabaseInstance& db, const MurreUri& target, const std::string& cert_pem,
                             const std::string& key_pem, const std::string& body, int& status,
                             std::string& content_type, std::string& reply) {
    // Loaded once, so the null test and the call use the same handler even when another thread
    // installs one in between.
    auto handler = installed.load(std::memory_order_acquire);
    return handler && handler(db, target, cert_pem, key_pem, body, status, content_type, reply);
}

}  // namespace duckdb

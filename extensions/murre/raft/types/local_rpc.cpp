/*
 * Keeps the handler given to listen() until stop() drops it, with every access under one mutex,
 * while the client factory answers null whatever the endpoint.
 */
#include "extensions/murre/raft/types/local_rpc.hpp"

namespace duckdb {

void MurreMultiRaftLocalListener::listen(nuraft::ptr<nuraft::msg_handler>& handler) {
    std::lock_guard lk(mu_);
    handler_ = handler;
    listening_ = true;
}

void MurreMultiRaftLocalListener::stop() {
    std::lock_guard lk(mu_);
    listening_ = false;
    handler_.reset();
}

bool MurreMultiRaftLocalListener::listening() const {
    std::lock_guard lk(mu_);
    return listening_;
}

nuraft::ptr<nuraft::msg_handler> MurreMultiRaftLocalListener::handler() const {
    std::lock_guard lk(mu_);
    // Returned as a shared pointer, so the caller's handler stays alive even if stop() runs right
    // after.
    return handler_;
}

nuraft::ptr<nuraft::rpc_client> MurreMultiRaftLocalClientFactory::create_client(const std::string&) {
    return nullptr;
}

}  // namespace duckdb

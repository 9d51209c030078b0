#pragma once
// Where a Raft server keeps its configuration, its server state and its log.
#include <cstdint>

#include "extensions/murre/raft/types/cluster_config.hpp"
#include "extensions/murre/raft/types/log_store.hpp"
#include "extensions/murre/raft/types/ptr.hpp"
#include "extensions/murre/raft/types/srv_state.hpp"

namespace nuraft {

class state_mgr {
   public:
    virtual ~state_mgr() = default;

    virtual ptr<cluster_config> load_config() = 0;
    virtual void save_config(const cluster_config& config) = 0;
    virtual void save_state(const srv_state& state) = 0;
    // Null when no state was ever saved.
    virtual ptr<srv_state> read_state() = 0;
    virtual ptr<log_store> load_log_store() = 0;
    virtual std::int32_t server_id() = 0;
    // The server gives up (a persistence failure); the manager records or reports it.
    virtual void system_exit(int exit_code) = 0;
};

}  // namespace nuraft

#pragma once
// Stand-ins for a group that has no transport: a logger that drops everything, a listener
// that receives nothing and a client factory that reaches nobody.
#include <mutex>

#include "extensions/murre/raft/types/nuraft.hpp"

namespace duckdb {

class MurreMultiRaftNoopLogger : public nuraft::logger {
   public:
    void set_level(int level) override { level_ = level; }
    int get_level() override { return level_; }

   private:
    int level_ = 1;
};

class MurreMultiRaftLocalListener : public nuraft::rpc_listener {
   public:
    void listen(nuraft::ptr<nuraft::msg_handler>& handler) override;
    void stop() override;
    void shutdown() override { stop(); }

    bool listening() const;
    nuraft::ptr<nuraft::msg_handler> handler() const;

   private:
    mutable std::mutex mu_;
    nuraft::ptr<nuraft::msg_handler> handler_;
    bool listening_ = false;
};

class MurreMultiRaftLocalClientFactory : public nuraft::rpc_client_factory {
   public:
    // Null for every endpoint.
    nuraft::ptr<nuraft::rpc_client> create_client(const std::string& endpoint) override;
};

}  // namespace duckdb

#pragma once
// Inbound Raft RPCs. No listener opens a socket: the Murre server receives every message over
// HTTP/2 with mutual TLS, binds a RAFT_RPC_REQUEST here and routes it to the listener registered
// for its group and target raft id, which runs it on that group's Raft server.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "extensions/murre/raft/types/nuraft.hpp"
#include "extensions/murre/runtime/adapter/multi_raft_transport.hpp"
#include "extensions/murre/wire/murre_raft_rpc_messages.hpp"

namespace duckdb {

// "g1#3" for group g1 and raft id 3.
std::string MurreRaftListenerKey(const std::string& group_id, uint64_t raft_id);

class MurreRaftListener final : public nuraft::rpc_listener,
                                public MurreIdleStoppableListener,
                                public std::enable_shared_from_this<MurreRaftListener> {
   public:
    MurreRaftListener(std::string group_id, uint64_t raft_id);
    ~MurreRaftListener() override;

    // Installs the handler and registers; InvalidInputException when the handler is empty or
    // another live listener holds the key. Must be owned by a shared pointer.
    void listen(nuraft::ptr<nuraft::msg_handler>& handler) override;
    // Stops accepting, waits for the requests executing, then unregisters.
    void stop() override;
    void shutdown() override { stop(); }
    // Stops only when no request is executing; false (nothing changed) otherwise.
    bool TryStopIfIdle() override;

    // Always a RAFT_RPC_RESPONSE.
    unique_ptr<MurreMessage> HandleRequest(const RaftRpcRequestMessage& message,
                                           const nuraft::ptr<nuraft::req_msg>& request);

    const std::string& GroupId() const { return group_id_; }
    uint64_t RaftId() const { return raft_id_; }

   private:
    void Unregister();

    std::string group_id_;
    uint64_t raft_id_;
    std::mutex mutex_;
    std::condition_variable drained_;
    nuraft::ptr<nuraft::msg_handler> server_;
    std::atomic<bool> running_{false};
    uint64_t in_flight_ = 0;
    bool accepting_ = false;
};

struct MurreRaftRpcEnvelopeBinding {
    nuraft::ptr<nuraft::req_msg> request;
    std::string reason;  // empty when accepted, else one reason code
    bool join_cluster = false;
};

// Checks and decodes; never throws for a bad message.
MurreRaftRpcEnvelopeBinding BindMurreRaftRpcEnvelope(const RaftRpcRequestMessage& message);
// Routes to the registered listener; always a RAFT_RPC_RESPONSE.
unique_ptr<MurreMessage> HandleMurreRaftRpcRequest(const RaftRpcRequestMessage& message,
                                                   const nuraft::ptr<nuraft::req_msg>& request);

}  // namespace duckdb

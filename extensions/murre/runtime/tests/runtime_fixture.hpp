#pragma once
// A group runtime over the scripted adapter, the kv apply target and the fake log engine and
// transport, with helpers to build proposals.
#include <memory>
#include <string>

#include "extensions/murre/runtime/group_runtime.hpp"
#include "extensions/murre/testing/runtime/fake_log_engine.hpp"
#include "extensions/murre/testing/runtime/fake_transport.hpp"
#include "extensions/murre/testing/runtime/kv_apply_target.hpp"
#include "extensions/murre/testing/runtime/scripted_adapter.hpp"

namespace duckdb::runtime_test {

inline MurreMultiRaftGroupConfig BaseConfig(const std::string& group = "g1") {
    MurreMultiRaftGroupConfig c;
    c.raft_group_id = group;
    c.catalog_group = group;
    c.local_node_id = "n1";
    c.local_raft_id = 1;
    c.local_endpoint = "raft://n1";
    c.apply_target_ref.group_id = group;
    c.coalescing_window_us = 0;
    return c;
}

struct Group {
    std::shared_ptr<MurreScriptedConsensusAdapter> adapter = std::make_shared<MurreScriptedConsensusAdapter>();
    std::shared_ptr<MurreKvApplyTarget> target = std::make_shared<MurreKvApplyTarget>();
    std::shared_ptr<MurreFakeLogEngine> log = std::make_shared<MurreFakeLogEngine>();
    std::shared_ptr<MurreFakeRuntimeTransport> transport = std::make_shared<MurreFakeRuntimeTransport>();
    std::shared_ptr<MurreGroupReadGate> gate = std::make_shared<MurreGroupReadGate>("g1");
    std::shared_ptr<MurreResidentGroupAdmission> residency = std::make_shared<MurreResidentGroupAdmission>();
    std::shared_ptr<MurreNodePendingCounters> pending = std::make_shared<MurreNodePendingCounters>();
    MurreMultiRaftGroupConfig config;
    std::unique_ptr<MurreMultiRaftGroupRuntime> runtime;

    explicit Group(MurreMultiRaftGroupConfig c = BaseConfig()) : config(std::move(c)) {
        config.consensus = adapter;
        config.apply_target = target;
        config.log_engine = log;
        config.transport = transport;
        config.read_gate = gate;
        config.resident_admission = residency;
        config.pending_counters = pending;
        adapter->SetLeader(1, 1);
    }
    MurreMultiRaftGroupRuntime& Make() {
        runtime = std::make_unique<MurreMultiRaftGroupRuntime>(config);
        return *runtime;
    }
    MurreMultiRaftGroupRuntime& Started() {
        Make().Start();
        return *runtime;
    }
};

inline MurreMultiRaftProposalInput Put(const std::string& id, const std::string& key, long value,
                                       const std::string& group = "g1") {
    MurreMultiRaftProposalInput p;
    p.raft_group_id = group;
    p.table_id = "kv";
    p.request_id = id;
    p.payload_type = "kv.command.v1";
    p.payload = "P " + key + " " + std::to_string(value);
    return p;
}

}  // namespace duckdb::runtime_test

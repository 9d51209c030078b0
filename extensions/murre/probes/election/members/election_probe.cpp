/*
 * Runs a real election among three Raft servers inside one process and checks that one log entry
 * reaches all of them. The setup loop builds a state machine, listener and server per member, and
 * the members then elect a leader on their own timers. RunElection polls for that leader, appends
 * the payload through it, and polls the three state machines until they hold it. Any failure
 * travels as an exception, and the members are shut down before it leaves. The SQL body unpacks
 * constant arguments and calls the same function.
 */
#include "extensions/murre/probes/election/members/election_probe.hpp"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "duckdb/common/exception.hpp"
#include "duckdb/execution/expression_executor_state.hpp"
#include "extensions/murre/client/murre_tls_material.hpp"
#include "extensions/murre/probes/election/members/probe_raft_members.hpp"
#include "extensions/murre/probes/probe_args.hpp"
#include "extensions/murre/raft/core/params.hpp"
#include "extensions/murre/raft/core/raft_server.hpp"
#include "extensions/murre/runtime/adapter/task_scheduler.hpp"
#include "extensions/murre/runtime/proposal.hpp"
#include "extensions/murre/seams/murre_body_registry.hpp"
#include "extensions/murre/transport/raft_client_factory.hpp"
#include "extensions/murre/transport/raft_listener.hpp"
#include "extensions/murre/wire/murre_uri.hpp"

namespace duckdb {
namespace {

constexpr const char* kElectionGroup = "murre-election-probe";
// Compared byte for byte with what each state machine stored, so the entry has to carry these 17
// characters bare, with no length prefix or terminator.
constexpr const char* kElectionPayload = "murre-raft-append";

[[noreturn]] void ElectionFailed(const std::string& what) {
    throw InternalException("murre_raft_transport_probe failed: %s", what);
}

// A client that cannot be built (no TLS files) refuses its sends instead of throwing into the
// Raft server's threads.
class ElectionClientFactory final : public nuraft::rpc_client_factory {
   public:
    explicit ElectionClientFactory(std::shared_ptr<MurreRaftClientFactory> inner) : inner_(std::move(inner)) {}
    nuraft::ptr<nuraft::rpc_client> create_client(const std::string& endpoint) override {
        try {
            return inner_->create_client(endpoint);
        } catch (const std::exception& error) {
            return std::make_shared<MurreRejectingRaftClient>(0, error.what());
        }
    }

   private:
    std::shared_ptr<MurreRaftClientFactory> inner_;
};

// The handles start out null and are filled in the order machine, listener, server. A throw during
// setup leaves later members empty, which is why the shutdown and the leader lookup test the
// pointers.
struct ElectionMember {
    nuraft::ptr<MurreProbeStateMachine> machine;
    nuraft::ptr<MurreRaftListener> listener;
    nuraft::ptr<nuraft::raft_server> server;
};

// Listeners first, then the servers, then the shared timer thread; the handles go last.
void MurreProbeShutdownRaftServers(std::vector<ElectionMember>& members, MurreMultiRaftTaskScheduler& scheduler) {
    for (auto& m : members) {
        if (m.listener) m.listener->shutdown();
    }
    for (auto& m : members) {
        if (m.server) m.server->shutdown();
    }
    scheduler.Stop();
    scheduler.Join();
    // The handles are dropped only after Join, so the members still exist while the timer thread
    // finishes.
    for (auto& m : members) {
        m.server.reset();
        m.listener.reset();
    }
}

// An empty string means success, and any other text names the failure. The call blocks in get()
// until the append is decided. The text has to be taken before the result is retired, because
// retiring moves it away; the caller's pointer is null afterwards.
std::string MurreProbeWaitAppendResult(nuraft::ptr<MurreNuRaftAppendResult>& result, bool require_accepted) {
    if (!result) return "append_failed";
    result->get();
    auto text = MurreDescribeRaftAppendResult(result, require_accepted);
    MurreRetireNuRaftAppendResult(std::move(result));
    result = nullptr;
    return text;
}

nuraft::raft_params ElectionParams() {
    auto p = nuraft::standard_raft_params();
    // The 30 ms heartbeat fits three times into the shortest election timeout of 100 ms, so a
    // single late beat does not make a follower start a new election.
    p.election_timeout_lower_bound_ms = 100;
    p.election_timeout_upper_bound_ms = 200;
    p.heartbeat_interval_ms = 30;
    p.rpc_failure_backoff_ms = 50;
    // Zero turns automatic snapshots off, which suits a state machine that cannot produce one.
    p.snapshot_distance = 0;
    p.max_append_size = 100;
    p.reserved_log_items = 100000;
    p.client_req_timeout_ms = 3000;
    p.fresh_log_gap = 200;
    p.stale_log_gap = 2000;
    return p;
}

// Yields the node id that clients should expect from the endpoint. A file that cannot be opened
// does not throw here: the text handed to MurreCertificateNodeId is then empty. No path and an
// empty id both end in "n0".
std::string CertificateNode(const std::string& cert_file) {
    if (cert_file.empty()) return "n0";
    std::ifstream in(cert_file);
    std::stringstream pem;
    pem << in.rdbuf();
    auto node = MurreCertificateNodeId(pem.str());
    return node.empty() ? "n0" : node;
}

bool RunElection(std::vector<ElectionMember>& members) {
    // Returns a borrowed pointer that stays valid because members keeps the servers alive for the
    // whole of RunElection.
    auto leader = [&]() -> nuraft::raft_server* {
        for (auto& m : members) {
            if (m.server && m.server->is_leader()) return m.server.get();
        }
        return nullptr;
    };
    nuraft::raft_server* elected = nullptr;
    // The assignment inside the condition ends the loop at the first leader seen. Otherwise 100
    // polls of 50 ms bound the wait to about 5 seconds.
    for (int poll = 0; poll < 100 && !(elected = leader()); ++poll) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!elected) ElectionFailed("leader");
    std::string outcome = "no_result";
    auto result = elected->append_entries({nuraft::buffer::from_string(kElectionPayload)});
    outcome = result ? MurreProbeWaitAppendResult(result, true) : "append_result_null";
    if (!outcome.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ElectionFailed("append did not commit: " + outcome);
    }
    // A commit needs just two of the three members, so the third may apply the entry later. One
    // pass has to find the payload in all three machines; after about 5 seconds of such passes the
    // probe fails.
    for (int poll = 0; poll < 100; ++poll) {
        bool all = true;
        for (auto& m : members) all = all && m.machine->LastPayload() == kElectionPayload;
        if (all) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ElectionFailed("node did not apply committed payload");
}

void ElectionBody(DataChunk& args, ExpressionState&, Vector& result) {
    if (!args.AllConstant()) throw InvalidInputException("murre_raft_inprocess_election_probe expects a constant URI");
    auto values = murre::ConstantProbeArgs("murre_raft_inprocess_election_probe", args, result);
    if (!values) return;
    std::string tls[3];
    // The TLS paths are taken only when all four arguments are there, from positions 1 to 3. With
    // a URI alone they stay empty and the probe runs without TLS files.
    for (idx_t i = 0; i < 3 && values->size() == 4; ++i) tls[i] = (*values)[i + 1].ToString();
    MurreRaftInProcessElectionProbe((*values)[0].ToString(), tls[0], tls[1], tls[2]);
    // One constant slot answers for all rows of the chunk. The probe's return value is not needed,
    // since failure arrives as an exception.
    result.SetVectorType(VectorType::CONSTANT_VECTOR);
    ConstantVector::GetData<bool>(result)[0] = true;
}

}  // namespace

bool MurreRaftInProcessElectionProbe(const std::string& uri, const std::string& cert_file, const std::string& key_file,
                                     const std::string& client_ca_file) {
    // Parsing comes before any member exists, so a malformed URI throws straight to the caller
    // with nothing to shut down.
    const auto endpoint = MurreUri(uri, true).CanonicalUri();
    // The one endpoint serves every member with the given certificate: each client expects that
    // certificate's node id, while n0-n2 stay the members' names. Raft id 0 lets each request's
    // own destination pick the member.
    const auto serving_node = CertificateNode(cert_file);
    std::vector<MurreProbePeer> peers = {{1, endpoint}, {2, endpoint}, {3, endpoint}};
    auto scheduler = std::make_shared<MurreMultiRaftTaskScheduler>();
    std::vector<ElectionMember> members(3);
    try {
        for (std::int32_t id = 1; id <= 3; ++id) {
            // Raft ids start at 1 and the vector at 0, so id 3 fills members[2].
            auto& m = members[id - 1];
            m.machine = nuraft::cs_new<MurreProbeStateMachine>();
            auto manager = nuraft::cs_new<MurreProbeStateManager>(id, peers);
            auto inner = std::make_shared<MurreRaftClientFactory>(
                kElectionGroup, static_cast<uint64_t>(id),
                std::vector<MurreRaftPeerEndpoint>{{0, serving_node, endpoint}}, cert_file, key_file, client_ca_file);
            m.listener = nuraft::cs_new<MurreRaftListener>(kElectionGroup, static_cast<uint64_t>(id));
            auto ctx = nuraft::cs_new<nuraft::context>(manager, m.machine, m.listener, nullptr,
                                                       nuraft::cs_new<ElectionClientFactory>(inner), scheduler,
                                                       ElectionParams());
            nuraft::init_options options;
            options.test_mode_flag = true;
            // Starting registers the server with its listener.
            m.server = nuraft::cs_new<nuraft::raft_server>(ctx, options);
            // False keeps the initial election timeout, so the members start an election by
            // themselves.
            m.server->start_server(false);
        }
        RunElection(members);
    } catch (...) {
        MurreProbeShutdownRaftServers(members, *scheduler);
        throw;
    }
    MurreProbeShutdownRaftServers(members, *scheduler);
    return true;
}

void MurreInstallElectionProbeBody() {
    murre::RegisterScalarBody("murre_raft_inprocess_election_probe", ElectionBody);
}

}  // namespace duckdb

// The multi-group transport's self-check: heartbeat batch contracts, then group registration.
#include "extensions/murre/transport/multi_raft_transport_probes.hpp"

#include <atomic>

#include "duckdb/common/error_data.hpp"
#include "duckdb/common/exception.hpp"
#include "duckdb/common/string_util.hpp"
#include "duckdb/common/types/data_chunk.hpp"
#include "duckdb/execution/expression_executor_state.hpp"
#include "extensions/murre/seams/murre_body_registry.hpp"
#include "extensions/murre/transport/multi_raft_http_client.hpp"
#include "extensions/murre/transport/raft_byte_budget_probe.hpp"
#include "extensions/murre/transport/raft_transport_counters.hpp"

namespace duckdb {

namespace {

// Offers no lease, so the controls built below are judged on their revocation alone.
MurreFollowerReadLeaseGrant ProbeNoGrant(uint64_t) {
    return MurreFollowerReadLeaseGrant();
}

MurreFollowerReadLeaseRevocation ProbeRevocation(uint64_t, bool) {
    MurreFollowerReadLeaseRevocation revocation;
    revocation.version = 2;
    revocation.generation = 1;
    revocation.term = 3;
    revocation.membership_config_index = 5;
    return revocation;
}

// Checks that a pending revocation makes it into the lease control in two cases: when lease demand
// has already expired but the third argument is true, and when that argument is false but demand
// is still live. Both results must hold a complete revocation.
bool LeaseContractsHold() {
    MurreFollowerReadLeaseHooks hooks;
    const uint64_t old_deadline = MurreFollowerReadLeaseSteadyMicros() - 1;
    hooks.lease_demand_until = std::make_shared<std::atomic<uint64_t>>(old_deadline);
    hooks.revocation_pending = std::make_shared<std::atomic<uint64_t>>(1);
    hooks.grant_provider = ProbeNoGrant;
    hooks.revocation_provider = ProbeRevocation;
    auto forced = MurreBuildFollowerReadLeaseControl(hooks, 2, true, old_deadline);
    if (!MurreFollowerReadLeaseRevocationComplete(forced.revocation)) {
        return false;
    }
    // The hooks hold the demand deadline through a shared pointer, so storing a time 100 ms ahead
    // changes what the next call sees without rebuilding the hooks.
    hooks.lease_demand_until->store(MurreFollowerReadLeaseSteadyMicros() + 100000);
    auto pending = MurreBuildFollowerReadLeaseControl(hooks, 2, false, old_deadline);
    return MurreFollowerReadLeaseRevocationComplete(pending.revocation);
}

// Start and enqueue times are set alike, so the batch window and the timeout both count from
// `micros`.
PendingHeartbeat DeadlineHeartbeat(uint64_t micros, uint64_t timeout_ms, bool flush) {
    PendingHeartbeat heartbeat;
    heartbeat.start_micros = heartbeat.enqueue_micros = micros;
    heartbeat.timeout_ms = timeout_ms;
    heartbeat.carries_revocation = flush;
    return heartbeat;
}

bool DeadlineContractsHold() {
    std::deque<PendingHeartbeat> queue;
    queue.push_back(DeadlineHeartbeat(1000, 0, false));
    // 1000 plus the 20000 microsecond window gives 21000. The zero timeout stands for the default
    // of 1500 ms, which would end far later at 1501000, so the window decides.
    if (MurreHeartbeatQueueDueMicros(queue) != 21000) {
        return false;
    }
    queue.push_back(DeadlineHeartbeat(2000, 5, false));
    // The second heartbeat times out at 2000 + 5 ms = 7000, before the first one's window ends at
    // 21000. An answer of 21000 would mean that only the head of the queue was looked at.
    if (MurreHeartbeatQueueDueMicros(queue) != 7000) {
        return false;
    }
    std::deque<PendingHeartbeat> flushed;
    flushed.push_back(DeadlineHeartbeat(9000, 0, true));
    // A revocation does not wait for the window: the queue is due at its enqueue time of 9000, not
    // at 29000.
    if (MurreHeartbeatQueueDueMicros(flushed) != 9000) {
        return false;
    }
    try {
        // An empty queue has no due time, so the call has to throw; getting past it fails the
        // contract.
        MurreHeartbeatQueueDueMicros(std::deque<PendingHeartbeat>());
    } catch (const std::exception&) {
        return true;
    }
    return false;
}

}  // namespace

// Completes two heartbeats of one lane without any network, where the first handler throws and the
// second counts. It holds only if the throw neither stops the second handler nor leaves an
// in-flight count behind. `malformed` selects the path: an unreadable batch response, or a direct
// failure of each heartbeat.
bool MurreProbeHeartbeatCallbackIsolation(const std::string& lane_key, bool malformed) {
    auto& counters = GetMurreRaftTransportCounters();
    const uint64_t inflight_before = counters.inflight.load();
    const uint64_t heartbeat_inflight_before = counters.heartbeat_inflight.load();
    std::vector<PendingHeartbeat> heartbeats(2);
    for (auto& heartbeat : heartbeats) {
        heartbeat.endpoint = MurreRaftPeerEndpoint{2, "callback-isolation-peer", "murre:127.0.0.1:9"};
        heartbeat.source_raft_id = 1;
        heartbeat.target_raft_id = 2;
        heartbeat.group_id = lane_key;
        heartbeat.request =
            std::make_shared<nuraft::req_msg>(1, nuraft::msg_type::append_entries_request, 1, 2, 0, 0, 0);
        heartbeat.start_micros = heartbeat.enqueue_micros = MurreFollowerReadLeaseSteadyMicros();
        heartbeat.group_live = std::make_shared<std::atomic<bool>>(true);
        // Both reservations are taken before any counter is raised, so the early return below has
        // only reservations to give back and leaves the counters as they were. The inner loop
        // walks the whole vector because the first heartbeat may already hold one when the second
        // is refused.
        heartbeat.reservation = MurreReserveRaftCompletion(lane_key, false);
        if (!heartbeat.reservation || !heartbeat.reservation->held.load()) {
            for (auto& reserved : heartbeats) {
                MurreReleaseRaftCompletionReservation(reserved.reservation);
            }
            return false;
        }
    }
    // Does the counting that goes with a send. Completion takes the in-flight counts down again,
    // so without these increments the comparison with the starting values at the end could not
    // come out equal.
    for (size_t i = 0; i < heartbeats.size(); i++) {
        counters.rpc_sent.fetch_add(1);
        // `fetch_add` returns the old value, so one is added to get the level that includes this
        // heartbeat.
        MurreRaiseRaftCounterMax(counters.max_inflight, counters.inflight.fetch_add(1) + 1);
        counters.heartbeat_sent.fetch_add(1);
        counters.heartbeat_inflight.fetch_add(1);
    }
    struct Scores {
        std::atomic<uint64_t> throwing{0};
        std::atomic<uint64_t> errors{0};
    };
    // The handlers run on another thread and may outlive this call if the wait below times out, so
    // they share ownership of the scores instead of pointing into this stack frame.
    auto scores = std::make_shared<Scores>();
    nuraft::rpc_handler throwing = [scores](nuraft::ptr<nuraft::resp_msg>&, nuraft::ptr<nuraft::rpc_exception>&) {
        scores->throwing.fetch_add(1);
        throw std::runtime_error("injected callback failure");
    };
    nuraft::rpc_handler counting = [scores](nuraft::ptr<nuraft::resp_msg>&, nuraft::ptr<nuraft::rpc_exception>& error) {
        // The weights make the sum tell the cases apart: one call with an error gives 1, one
        // without an error gives 100, and two calls with errors give 2. Only exactly 1 passes.
        scores->errors.fetch_add(error ? 1 : 100);
    };
    heartbeats[0].handler.swap(throwing);
    heartbeats[1].handler.swap(counting);
    if (malformed) {
        // The transport reports success with status 200, so the failure can come only from
        // decoding the body. The empty lane key keeps this made-up batch from being counted as
        // sent.
        MurreRaftHttpResponse response;
        response.ok = true;
        response.http_status = 200;
        response.body = "not-a-raft-batch-response";
        MurreHeartbeatBatching::CompleteHeartbeatBatch(std::move(heartbeats), response, std::string(), 0);
    } else {
        for (auto& heartbeat : heartbeats) {
            MurreHeartbeatBatching::FailPendingHeartbeat(std::move(heartbeat), "injected batch failure");
        }
    }
    // Waits up to 5 seconds on the same lane the reservations were made for. The scores mean
    // something only once it has drained; on a timeout the `&&` chain returns false without
    // reading them.
    const bool drained = MurreRaftCompletionDispatcherInstance().WaitForLaneDrain(lane_key, false, 5000);
    return drained && scores->throwing.load() == 1 && scores->errors.load() == 1 &&
           counters.inflight.load() == inflight_before &&
           counters.heartbeat_inflight.load() == heartbeat_inflight_before;
}

// Stops at the first contract that fails. Each isolation run uses its own lane name, so one cannot
// wait on the other's completions, and an exception counts as a failed contract.
bool MurreMultiRaftHttpTransport::ProbeHeartbeatBatchContractsForTesting() {
    try {
        return LeaseContractsHold() && DeadlineContractsHold() &&
               MurreProbeHeartbeatCallbackIsolation("heartbeat-failure-contract", false) &&
               MurreProbeHeartbeatCallbackIsolation("heartbeat-malformed-response-contract", true);
    } catch (const std::exception&) {
        return false;
    }
}

// Returns "ok", or "fail," and the reason for the first check that fails. The steps build on one
// transport with the groups g1 and g2, so their order matters: later checks rely on the peers,
// clients and listeners left by earlier ones.
std::string ProbeMurreMultiRaftMurreHttpTransport() {
    if (!MurreMultiRaftHttpTransport::ProbeHeartbeatBatchContractsForTesting()) {
        return "fail,batched heartbeat deadline or callback-isolation contract failed";
    }
    // The transport derives from `enable_shared_from_this`, so it has to be owned by a shared
    // pointer before it can hand out references to itself.
    auto transport = std::make_shared<MurreMultiRaftHttpTransport>(1, "/tmp/murre-cert.pem", "/tmp/murre-key.pem",
                                                                   "/tmp/murre-ca.pem", nullptr);
    auto g1 = transport->CreateClientFactory("g1");
    auto g2 = transport->CreateClientFactory("g2");
    // An unknown peer must give a client that exists but is already abandoned, not a null pointer.
    auto before = g1->create_client("n1");
    if (!before || !before->is_abandoned()) {
        return "fail,unknown endpoint before peer registration did not reject";
    }
    MurreMultiRaftPeer peer{"n1", "murre:n1:1234", 2};
    transport->SetGroupPeers("g1", {peer});
    transport->SetGroupPeers("g2", {peer});
    auto c1 = g1->create_client("n1");
    // g1 looks the peer up by node id and g2 by uri; both must find the same peer with raft id 2.
    auto c2 = g2->create_client("murre:n1:1234");
    if (!c1 || !c2 || c1->is_abandoned() || c2->is_abandoned()) {
        return "fail,registered peer did not create live clients";
    }
    if (c1->get_id() != 2 || c2->get_id() != 2) {
        return "fail,registered peer raft_id was not preserved";
    }
    if (transport->SharedHttpClientCount() != 1) {
        return StringUtil::Format("fail,expected one shared HTTP client, got %llu",
                                  static_cast<unsigned long long>(transport->SharedHttpClientCount()));
    }
    if (transport->CachedPeerUri("n1") != "murre:n1:1234") {
        return "fail,initial cached peer URI was not tracked";
    }
    // Holding the old client keeps its address from being reused, so the pointer comparison after
    // the move really tells two clients apart.
    auto first_http = transport->PeerHttpClient("n1");
    auto first_budget = first_http ? first_http->ByteBudget() : nullptr;

    // Only g1 gets the new port while g2 still lists the old one. Clients are kept by node id, so
    // the count must stay at 1 with the new uri in place of the old.
    MurreMultiRaftPeer moved{"n1", "murre:n1:5678", 2};
    transport->SetGroupPeers("g1", {moved});
    auto c3 = g1->create_client("murre:n1:5678");
    if (!c3 || c3->is_abandoned() || transport->SharedHttpClientCount() != 1 ||
        transport->CachedPeerUri("n1") != "murre:n1:5678") {
        return "fail,re-addressed peer did not invalidate stale HTTP client";
    }
    auto second_http = transport->PeerHttpClient("n1");
    // The client must be a new object but the budget the same one. A fresh budget would let a node
    // that changes address start again with its full allowance while requests of the old client
    // still count against the old one.
    if (!second_http || second_http == first_http || second_http->ByteBudget() != first_budget) {
        return "fail,re-addressed peer did not preserve one logical-peer byte budget";
    }

    transport->GetListener("g1");
    transport->GetListener("g2");
    if (!transport->HasListener("g1") || !transport->HasListener("g2")) {
        return "fail,per-group listeners were not created";
    }
    if (transport->ListenerCount() != 2) {
        return "fail,per-group listeners were not registered";
    }
    // Fail-stop must reach three things: c3, which was made earlier, new clients from the factory
    // g1 already holds, and the listener. The count drops from 2 to 1 because g2 is untouched.
    transport->FailStopGroup("g1");
    auto c4 = g1->create_client("murre:n1:5678");
    if (!c3->is_abandoned() || !c4 || !c4->is_abandoned() || transport->ListenerCount() != 1) {
        return "fail,group fail-stop did not revoke existing clients, factories, and listener";
    }
    transport->CloseGroup("g2");
    if (transport->ListenerCount() != 0) {
        return "fail,per-group listeners did not unregister";
    }
    bool refused = false;
    try {
        // Only the uri is filled in, so the peer lacks its identity and `SetGroupPeers` itself
        // must throw.
        MurreMultiRaftPeer incomplete;
        incomplete.uri = "https://n2:1234";
        transport->SetGroupPeers("bad", {incomplete});
    } catch (const std::exception&) {
        refused = true;
    }
    if (!refused) {
        return "fail,incomplete peer identity accepted";
    }
    // Here the identity is complete and only the uri is unusable. Registration is expected to
    // accept it, and the refusal comes later as an abandoned client; a throw here would leave the
    // probe as an exception instead of a "fail," text.
    transport->SetGroupPeers("bad-uri", {MurreMultiRaftPeer{"n3", "not-a-uri", 3}});
    auto bad = transport->CreateClientFactory("bad-uri")->create_client("n3");
    if (!bad || !bad->is_abandoned()) {
        return "fail,invalid peer URI did not return rejecting client";
    }
    return "ok";
}

namespace {

constexpr const char* kBudgetProbe = "murre_raft_transport_byte_budget_probe";

// A constant vector holds one value for all rows. `AddString` copies the text into the result's
// own storage, since the caller's string is gone when the function returns.
void SetTextResult(Vector& result, const std::string& text) {
    result.SetVectorType(VectorType::CONSTANT_VECTOR);
    ConstantVector::GetData<string_t>(result)[0] = StringVector::AddString(result, text);
}

// A failed check is returned as ordinary text; only an exception becomes a query error, with its
// bare message.
void TransportProbeBody(DataChunk&, ExpressionState&, Vector& result) {
    std::string text;
    try {
        text = ProbeMurreMultiRaftMurreHttpTransport();
    } catch (const std::exception& error) {
        throw IOException(ErrorData(error).RawMessage());
    }
    SetTextResult(result, text);
}

std::string BudgetText(Vector& vector) {
    return ConstantVector::IsNull(vector) ? std::string() : ConstantVector::GetData<string_t>(vector)[0].GetString();
}

// NULL reads as 0, which lies below the lower bound of every numeric argument, so the range checks
// refuse it.
uint64_t BudgetNumber(Vector& vector) {
    return ConstantVector::IsNull(vector) ? 0 : ConstantVector::GetData<uint64_t>(vector)[0];
}

void ByteBudgetProbeBody(DataChunk& args, ExpressionState&, Vector& result) {
    // The readers above look only at slot 0 of each vector, which stands for every row only when
    // all arguments are constant.
    if (!args.AllConstant()) {
        throw InvalidInputException("%s expects constant arguments", kBudgetProbe);
    }
    const uint64_t bytes = BudgetNumber(args.data[5]);
    const uint64_t attempts = BudgetNumber(args.data[6]);
    const uint64_t timeout_ms = BudgetNumber(args.data[7]);
    const uint64_t cycles = BudgetNumber(args.data[8]);
    if (bytes < 1 || bytes > 16777216) {
        throw InvalidInputException("%s bulk_body_bytes must be in [1, 16 MiB]", kBudgetProbe);
    }
    if (attempts < 2 || attempts > 4095) {
        throw InvalidInputException("%s bulk_attempts must be in [2, 4095]", kBudgetProbe);
    }
    if (timeout_ms < 1 || timeout_ms > 60000) {
        throw InvalidInputException("%s timeout_ms must be in [1, 60000]", kBudgetProbe);
    }
    if (cycles < 1 || cycles > 64) {
        throw InvalidInputException("%s cycles must be in [1, 64]", kBudgetProbe);
    }
    std::string text;
    try {
        text = ProbeMurreRaftTransportByteBudget(BudgetText(args.data[0]), BudgetText(args.data[1]),
                                                 BudgetText(args.data[2]), BudgetText(args.data[3]),
                                                 BudgetText(args.data[4]), bytes, attempts, timeout_ms, cycles);
    } catch (const InvalidInputException&) {
        // Rethrown as it is so that bad arguments keep their exception type; the broader handler
        // below would turn them into an `IOException`, so this one has to come first.
        throw;
    } catch (const std::exception& error) {
        throw IOException(ErrorData(error).RawMessage());
    }
    SetTextResult(result, text);
}

}  // namespace

void InstallMurreMultiRaftTransportBodies() {
    murre::RegisterScalarBody("murre_multiraft_http_transport_probe", TransportProbeBody);
    murre::RegisterScalarBody(kBudgetProbe, ByteBudgetProbeBody);
}

}  // namespace duckdb

#include "extensions/murre/probes/transport/raft_transport_probes.hpp"

#include <chrono>
#include <thread>

#include "duckdb/common/exception.hpp"
#include "duckdb/common/serializer/memory_stream.hpp"
#include "duckdb/common/types/data_chunk.hpp"
#include "duckdb/execution/expression_executor_state.hpp"
#include "extensions/murre/probes/transport/raft_completion_dispatch_probe.hpp"
#include "extensions/murre/seams/murre_body_registry.hpp"
#include "extensions/murre/transport/multi_raft_transport_probes.hpp"
#include "extensions/murre/transport/raft_client_factory.hpp"
#include "extensions/murre/transport/raft_envelope.hpp"
#include "extensions/murre/transport/raft_transport_counters.hpp"
#include "extensions/murre/transport/raft_transport_status.hpp"
#include "extensions/murre/wire/murre_replicated_entry.hpp"
#include "extensions/murre/wire/murre_uri.hpp"

namespace duckdb {

namespace {

using nuraft::msg_type;

constexpr const char* kAsyncProbe = "murre_raft_async_completion_contract_probe";

[[noreturn]] void AsyncProbeFailed(const std::string& what) {
    throw IOException(std::string(kAsyncProbe) + " failed: " + what);
}

std::string ProbeBytes(const MurreMessage& message) {
    MemoryStream stream(512);
    message.ToMemoryStream(stream);
    return std::string(reinterpret_cast<const char*>(stream.GetData()), stream.GetPosition());
}

nuraft::ptr<nuraft::req_msg> ProbeRequest(uint64_t term, msg_type type) {
    return std::make_shared<nuraft::req_msg>(term, type, 1, 2, 0, 0, 0);
}

// What a handler saw; written under the probe's mutex.
struct Outcome {
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    bool error_only = false;
    uint64_t next_index = 0;
    std::string error;
    void Record(const nuraft::ptr<nuraft::resp_msg>& response, const nuraft::ptr<nuraft::rpc_exception>& failure) {
        std::lock_guard<std::mutex> lock(mutex);
        calls++;
        error_only = !response && failure;
        next_index = response ? response->get_next_idx() : 0;
        error = failure ? failure->what() : "";
        changed.notify_one();
    }
    bool WaitForCall() {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(5), [&] { return calls != 0; });
    }
};

MurreRaftHttpResponse ProbeAnswer(std::string body) {
    MurreRaftHttpResponse response;
    response.ok = true;
    response.http_status = 200;
    response.http_version = CURL_HTTP_VERSION_2_0;
    response.body = std::move(body);
    return response;
}

// Completes `request` of group async-contract-probe (1 to 2) with `response`.
void CompleteProbeRequest(const nuraft::ptr<nuraft::req_msg>& request, const MurreRaftHttpResponse& response,
                          Outcome& outcome, MurreRaftAbiObserver abi = nullptr,
                          MurreRaftRevocationAckCallback ack = nullptr) {
    MurreRaftRequestContext context;
    context.peer = {2, "n0", "murre:127.0.0.1:9"};
    context.request = request;
    context.group_id = "async-contract-probe";
    context.source_raft_id = 1;
    context.target_raft_id = 2;
    context.abi_observer = std::move(abi);
    context.revocation_ack = std::move(ack);
    context.handler = [&outcome](nuraft::ptr<nuraft::resp_msg>& r, nuraft::ptr<nuraft::rpc_exception>& e) {
        outcome.Record(r, e);
    };
    CompleteMurreRaftRequest(context, response);
}

void CheckRevocationAcknowledgements() {
    struct Case {
        const char* group;
        uint64_t target;
        const char* rpc_type;
        int32_t payload_source;
        msg_type payload_type;
        bool ok;
        bool accepted;
        const char* failure;
    };
    const Case cases[] = {
        {"other-group", 1, "append_entries_response", 2, msg_type::append_entries_response, true, false,
         "cross-group revocation acknowledgement was accepted"},
        {"async-contract-probe", 3, "append_entries_response", 2, msg_type::append_entries_response, true, false,
         "wrong-target revocation acknowledgement was accepted"},
        {"async-contract-probe", 1, "request_vote_response", 2, msg_type::append_entries_response, true, false,
         "wrong-RPC revocation acknowledgement was accepted"},
        {"async-contract-probe", 1, "request_vote_response", 2, msg_type::request_vote_response, true, false,
         "request-mismatched revocation acknowledgement was accepted"},
        {"async-contract-probe", 1, "append_entries_response", 3, msg_type::append_entries_response, true, false,
         "wrong-payload revocation acknowledgement was accepted"},
        {"other-group", 1, "append_entries_request", 0, msg_type::append_entries_response, false, false,
         "uncorrelated error response acknowledgement was accepted"},
        {"async-contract-probe", 1, "request_vote_request", 0, msg_type::append_entries_response, false, false,
         "uncorrelated error response acknowledgement was accepted"},
        {"async-contract-probe", 1, "append_entries_request", 0, msg_type::append_entries_response, false, true,
         "correlated error revocation acknowledgement was not accepted"},
    };
    for (const auto& c : cases) {
        std::string payload;
        if (c.ok) {
            auto answer = std::make_shared<nuraft::resp_msg>(7, c.payload_type, c.payload_source, 1, 903, true);
            payload = SerializeMurreRaftResponse(answer);
        }
        RaftRpcResponseMessage reply(c.group, 2, c.target, c.rpc_type, c.ok, payload,
                                     c.ok ? "" : "injected correlated handler failure", 77, {2, 11, 7, 13});
        Outcome outcome;
        bool acknowledged = false;
        CompleteProbeRequest(
            ProbeRequest(7, msg_type::append_entries_request), ProbeAnswer(ProbeBytes(reply)), outcome, nullptr,
            [&acknowledged](uint64_t, const MurreFollowerReadLeaseRevocationAck&) { acknowledged = true; });
        if (outcome.calls != 1 || !outcome.error_only || acknowledged != c.accepted) {
            AsyncProbeFailed(c.failure);
        }
    }
}

void CheckRequestCorrelation() {
    std::vector<uint64_t> next_indexes;
    bool exception_seen = false;
    for (uint64_t pass = 0; pass < 2; pass++) {
        auto answer =
            std::make_shared<nuraft::resp_msg>(2 + pass, msg_type::append_entries_response, 2, 1, 900 + pass, true);
        RaftRpcResponseMessage reply("async-contract-probe", 2, 1, "append_entries_response", true,
                                     SerializeMurreRaftResponse(answer), "", 77 + pass, {});
        Outcome outcome;
        bool abi_seen = false;
        CompleteProbeRequest(
            ProbeRequest(2 + pass, msg_type::append_entries_request), ProbeAnswer(ProbeBytes(reply)), outcome,
            [&abi_seen, pass](uint64_t peer, uint64_t abi) { abi_seen = peer == 2 && abi == pass + 77; });
        if (outcome.calls != 1 || !abi_seen) {
            AsyncProbeFailed("correlated completion or ABI callback missing");
        }
        next_indexes.push_back(outcome.next_index);
        exception_seen = exception_seen || !outcome.error.empty();
    }
    if (next_indexes != std::vector<uint64_t>{900, 901} || exception_seen) {
        AsyncProbeFailed("response correlation mismatch");
    }
}

uint64_t StatusNumber(const std::vector<std::pair<std::string, std::string>>& rows, const std::string& key) {
    for (const auto& row : rows) {
        if (row.first == key) {
            return std::stoull(row.second);
        }
    }
    AsyncProbeFailed("missing byte-budget status key '" + key + "'");
}

}  // namespace

bool ProbeRegisteredMurreRaftListener(const std::string& listen_uri, const std::string& group_id, uint64_t raft_id,
                                      const std::string& cert_file, const std::string& key_file,
                                      const std::string& client_ca_file, const std::string& expected_node_id) {
    const auto id = static_cast<int32_t>(raft_id);
    auto vote = std::make_shared<nuraft::req_msg>(1, msg_type::request_vote_request, id, id, 0, 0, 0);
    RaftRpcRequestMessage message(group_id, raft_id, raft_id, "request_vote_request", SerializeMurreRaftRequest(vote),
                                  false, MurreReplicatedEntryClusterAbiVersion(), {}, {});
    MurreRaftHttpClient client(MurreUri(listen_uri, true).Http(), cert_file, key_file, client_ca_file,
                               expected_node_id);
    auto response = client.PostAndWait(ProbeBytes(message), 500, MurreRaftTrafficClass::data);
    if (!response.ok || response.http_status < 200 || response.http_status > 299) {
        return false;
    }
    try {
        auto reply =
            MurreMessage::FromBytes(reinterpret_cast<const_data_ptr_t>(response.body.data()), response.body.size());
        if (reply->header.type != MessageType::RAFT_RPC_RESPONSE) {
            return false;
        }
        auto& answer = reply->Cast<RaftRpcResponseMessage>();
        return answer.ok && answer.group_id == group_id && answer.source_raft_id == raft_id &&
               answer.target_raft_id == raft_id && !answer.payload.empty() && answer.error.empty() &&
               answer.source_cluster_abi == MurreReplicatedEntryClusterAbiVersion();
    } catch (const std::exception&) {
        return false;
    }
}

std::string ProbeMurreRaftAsyncCompletionContracts(const std::string& cert_file, const std::string& key_file,
                                                   const std::string& client_ca_file) {
    if (cert_file.empty() || key_file.empty() || client_ca_file.empty()) {
        throw InvalidInputException("%s requires cert_file, key_file, and client_ca_file", kAsyncProbe);
    }
    auto& counters = GetMurreRaftTransportCounters();
    const MurreRaftPeerEndpoint unreachable{2, "n0", "murre:127.0.0.1:9"};

    // 1. One send to a peer that never answers ends once, in an error.
    {
        const uint64_t sent = counters.rpc_sent.load();
        const uint64_t enqueued = counters.http_multi_enqueued.load();
        const uint64_t async_enqueued = counters.async_enqueued.load();
        MurreRaftClient client("async-contract-probe", 1, unreachable, cert_file, key_file, client_ca_file, nullptr);
        auto outcome = std::make_shared<Outcome>();
        auto request = ProbeRequest(1, msg_type::request_vote_request);
        nuraft::rpc_handler handler = [outcome](nuraft::ptr<nuraft::resp_msg>& r,
                                                nuraft::ptr<nuraft::rpc_exception>& e) { outcome->Record(r, e); };
        client.send(request, handler, 50);
        if (!outcome->WaitForCall()) {
            AsyncProbeFailed("async send did not complete");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        {
            std::lock_guard<std::mutex> lock(outcome->mutex);
            if (outcome->calls != 1 || !outcome->error_only) {
                AsyncProbeFailed("async failure callback was not exactly-once error");
            }
        }
        if (counters.rpc_sent.load() != sent + 1 || counters.http_multi_enqueued.load() != enqueued + 1 ||
            counters.async_enqueued.load() != async_enqueued + 1) {
            AsyncProbeFailed("async send retried or skipped expected accounting");
        }
    }
    // 2. The last reference to a client may go from inside its own completion.
    {
        auto outcome = std::make_shared<Outcome>();
        auto owner = std::make_shared<std::shared_ptr<MurreRaftClient>>(std::make_shared<MurreRaftClient>(
            "async-self-release-probe", 1, unreachable, cert_file, key_file, client_ca_file, nullptr));
        auto request = ProbeRequest(10, msg_type::request_vote_request);
        nuraft::rpc_handler handler = [outcome, owner](nuraft::ptr<nuraft::resp_msg>& r,
                                                       nuraft::ptr<nuraft::rpc_exception>& e) {
            owner->reset();
            outcome->Record(r, e);
        };
        auto* client = owner->get();
        client->send(request, handler, 50);
        handler = nullptr;
        if (!outcome->WaitForCall() || !outcome->error_only) {
            AsyncProbeFailed("callback-owned client release did not complete cleanly");
        }
    }
    CheckRevocationAcknowledgements();
    CheckRequestCorrelation();
    // 5. A curl time-out reaches the handler as its exception.
    {
        MurreRaftHttpResponse timed_out;
        timed_out.curl_code = 28;
        timed_out.error = "probe curl timeout";
        Outcome outcome;
        CompleteProbeRequest(ProbeRequest(4, msg_type::request_vote_request), timed_out, outcome);
        if (outcome.calls != 1 || !outcome.error_only ||
            outcome.error.find("probe curl timeout") == std::string::npos) {
            AsyncProbeFailed("curl timeout did not complete as rpc_exception");
        }
    }
    // 6. A synchronous post is bounded by its time-out.
    {
        MurreRaftHttpClient client("https://127.0.0.1:9/murre", cert_file, key_file, client_ca_file, "n0");
        auto started = std::chrono::steady_clock::now();
        auto response = client.PostAndWait("sync-bounded-probe", 25, MurreRaftTrafficClass::data);
        if (response.ok || std::chrono::steady_clock::now() - started > std::chrono::seconds(5)) {
            AsyncProbeFailed("sync Post was not bounded");
        }
    }
    MurreRaftHttpClient::ProbeQueuePriorityForTests();
    MurreRaftHttpClient::ProbeByteBudgetForTests();
    MurreRaftHttpClient::ProbeAbandonedCompletionForTests();
    MurreRaftHttpClient::ProbeStoppedEnqueueForTests(cert_file, key_file, client_ca_file);

    const auto rows = MurreRaftTransportStatusRows();
    const std::string prefix = "raft_transport_http_multi_";
    for (const char* key :
         {"request_bytes_current", "request_bytes_max", "control_bytes_current", "control_bytes_max",
          "normal_bytes_current", "normal_bytes_max", "bulk_bytes_current", "bulk_bytes_max", "byte_budget_rejections",
          "control_byte_rejections", "normal_byte_rejections", "bulk_byte_rejections", "byte_accounting_underflows",
          "max_retained_request_bytes_per_peer", "control_byte_reserve_per_peer"}) {
        StatusNumber(rows, prefix + key);
    }
    bool consistent = true;
    for (const char* key : {"request_bytes_current", "control_bytes_current", "normal_bytes_current",
                            "bulk_bytes_current", "byte_accounting_underflows"}) {
        consistent = consistent && StatusNumber(rows, prefix + key) == 0;
    }
    for (const char* key : {"control_byte_rejections", "normal_byte_rejections", "bulk_byte_rejections"}) {
        consistent = consistent && StatusNumber(rows, prefix + key) != 0;
    }
    if (!consistent) {
        AsyncProbeFailed("byte-budget status values are inconsistent");
    }
    if (counters.completion_queue_max_depth.load() == 0) {
        AsyncProbeFailed("completion queue max-depth metric did not advance");
    }
    if (counters.completion_queue_depth.load() != 0) {
        AsyncProbeFailed("completion queue depth did not drain");
    }
    if (counters.http_multi_pending_current.load() != 0) {
        AsyncProbeFailed("HTTP multi pending queue did not drain");
    }
    if (counters.http_multi_pending_max.load() == 0) {
        AsyncProbeFailed("HTTP multi pending max-depth metric did not advance");
    }
    return "ok,async_exactly_once,self_release,request_correlation,curl_timeout,sync_bounded,abandoned,stopped,"
           "no_retry,completion_queue_metrics,http_queue_metrics,request_byte_budget,request_byte_budget_metrics";
}

std::function<void()> MurreRaftCompletionStopHoldTask(std::shared_ptr<MurreRaftCompletionHoldState> state,
                                                      uint64_t hold_ms) {
    return [state = std::move(state), hold_ms] {
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->started = true;
        }
        state->changed.notify_all();
        if (hold_ms > 0) {
            // Saturates rather than wrapping into a negative duration.
            const uint64_t max_ms = static_cast<uint64_t>(INT64_MAX / 1000000);
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min(hold_ms, max_ms)));
        }
    };
}

namespace {

std::string ConstantText(Vector& vector) {
    return ConstantVector::IsNull(vector) ? std::string() : ConstantVector::GetData<string_t>(vector)[0].GetString();
}

void SetProbeResult(Vector& result, bool value) {
    result.SetVectorType(VectorType::CONSTANT_VECTOR);
    ConstantVector::GetData<bool>(result)[0] = value;
}

void RegisteredListenerBody(DataChunk& args, ExpressionState&, Vector& result) {
    if (!args.AllConstant()) {
        throw InvalidInputException("murre_raft_transport_http_registered_probe expects constant URI and group_id");
    }
    const std::string uri = MurreUri(ConstantText(args.data[0]), true).CanonicalUri();
    const std::string group = ConstantText(args.data[1]);
    std::string tls[3];
    for (idx_t i = 0; i < 3 && args.ColumnCount() == 5; i++) {
        tls[i] = ConstantText(args.data[2 + i]);
    }
    bool answered;
    try {
        answered = ProbeRegisteredMurreRaftListener(uri, group, 1, tls[0], tls[1], tls[2], "n0");
    } catch (const std::exception& error) {
        throw IOException(ErrorData(error).RawMessage());
    }
    if (!answered) {
        throw IOException(
            "murre_raft_transport_probe failed: ProbeRegisteredMurreRaftListener(uri.CanonicalUri(), "
            "group_id, 1, cert_file, key_file, client_ca_file, \"n0\")");
    }
    SetProbeResult(result, true);
}

void AsyncContractBody(DataChunk& args, ExpressionState&, Vector& result) {
    if (!args.AllConstant()) {
        throw InvalidInputException("%s expects constant TLS file paths", kAsyncProbe);
    }
    std::string text;
    try {
        text = ProbeMurreRaftAsyncCompletionContracts(ConstantText(args.data[0]), ConstantText(args.data[1]),
                                                      ConstantText(args.data[2]));
    } catch (const InvalidInputException&) {
        throw;
    } catch (const std::exception& error) {
        throw IOException(ErrorData(error).RawMessage());
    }
    result.SetVectorType(VectorType::CONSTANT_VECTOR);
    ConstantVector::GetData<string_t>(result)[0] = StringVector::AddString(result, text);
}

void ReaddressBody(DataChunk&, ExpressionState&, Vector& result) {
    std::string text;
    try {
        text = MurreRaftClientFactoryReaddressProbe();
    } catch (const std::exception& error) {
        throw IOException(ErrorData(error).RawMessage());
    }
    result.SetVectorType(VectorType::CONSTANT_VECTOR);
    ConstantVector::GetData<string_t>(result)[0] = StringVector::AddString(result, text);
}

void CompletionDispatchBody(DataChunk&, ExpressionState&, Vector& result) {
    std::string text;
    try {
        text = ProbeMurreRaftCompletionDispatch();
    } catch (const std::exception& error) {
        throw IOException(ErrorData(error).RawMessage());
    }
    result.SetVectorType(VectorType::CONSTANT_VECTOR);
    ConstantVector::GetData<string_t>(result)[0] = StringVector::AddString(result, text);
}

}  // namespace

void InstallMurreRaftTransportBodies() {
    murre::RegisterScalarBody("murre_raft_transport_http_registered_probe", RegisteredListenerBody);
    murre::RegisterScalarBody("murre_raft_async_completion_contract_probe", AsyncContractBody);
    murre::RegisterScalarBody("murre_raft_client_factory_readdress_probe", ReaddressBody);
    murre::RegisterScalarBody("murre_raft_completion_dispatch_probe", CompletionDispatchBody);
    InstallMurreMultiRaftTransportBodies();
}

}  // namespace duckdb

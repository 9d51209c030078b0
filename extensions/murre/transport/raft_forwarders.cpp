/*
 * Sends a message to another node over a cached HTTP client, waits for the answer, and turns
 * transport, status and decoding failures into rejection texts. Multi-Raft proposals go through a
 * free function with a process-wide client cache, one send and failure counters. Cluster messages
 * go through MurreClusterForwarder, which has its own cache, may send again while a transfer has
 * provably not left, and hands the decoded reply to the caller's decoder. Both get their clients
 * from ForwardClient, which holds the cache lock only for the lookup or construction, not during
 * the transfer.
 */
#include "extensions/murre/transport/raft_forwarders.hpp"

#include <chrono>

#include "duckdb/common/exception.hpp"
#include "extensions/murre/client/murre_client.hpp"
#include "extensions/murre/transport/raft_transport_status.hpp"
#include "extensions/murre/wire/murre_rejection.hpp"
#include "extensions/murre/wire/murre_uri.hpp"
#include "extensions/murre/wire/murre_write_messages.hpp"

namespace duckdb {

namespace {

constexpr uint8_t kRejectNotLeader = 0;
constexpr uint8_t kRejectForwardTransportFailed = 9;
constexpr uint8_t kRejectForwardProtocolFailed = 11;
// An upper bound on sends, the first included; the deadline can end the loop sooner.
constexpr int kForwardAttempts = 3;

std::string ForwardRejection(uint8_t rejection_class, std::vector<MurreRejectionDetail> details) {
    return MurreFormatRejection(rejection_class, details);
}

// Both tests are needed: class 0 is a real class, so the number alone does not show that the text
// held a rejection.
bool HoldsNotLeader(const std::string& text) {
    auto rejection = MurreExtractRejection(text);
    return rejection.present && rejection.rejection_class == kRejectNotLeader;
}

// Sends the bytes from the start of the stream up to its current position, so the stream must
// still stand at the end of what was written; a rewound one would send an empty body. The bytes
// are copied and the position stays put, which lets a retry pass the same stream again.
MurreRaftHttpResponse PostStream(MurreRaftHttpClient& client, MemoryStream& stream, uint64_t timeout_ms) {
    std::string body(reinterpret_cast<const char*>(stream.GetData()), stream.GetPosition());
    return client.PostAsyncAndWait(std::move(body), timeout_ms, MurreRaftTrafficClass::data);
}

// On a hit only the key decides, and the URI, node id and certificate arguments are ignored. A
// caller's key must therefore cover each of them that can vary within its cache. The returned
// reference keeps a client alive for its user even after the cache has replaced it.
std::shared_ptr<MurreRaftHttpClient> ForwardClient(
    std::mutex& mutex, std::unordered_map<std::string, std::shared_ptr<MurreRaftHttpClient>>& cache,
    const std::string& key, const std::string& uri, const std::string& node_id, const std::string& cert_file,
    const std::string& key_file, const std::string& client_ca_file) {
    std::lock_guard<std::mutex> lock(mutex);
    // A reference to the map's own slot, created empty for a new key, so the assignment below is
    // what stores the client.
    auto& client = cache[key];
    // A client that stopped for good is replaced, so one failure does not cut the peer off.
    if (!client || client->Stopped()) {
        // The slot is emptied first, so if construction throws it stays null and the next call
        // builds afresh.
        client.reset();
        client = std::make_shared<MurreRaftHttpClient>(MurreUri(uri, true).Http(), cert_file, key_file, client_ca_file,
                                                       node_id);
    }
    return client;
}

struct ProposalForwardClients {
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<MurreRaftHttpClient>> clients;
};

ProposalForwardClients& ProposalClients() {
    // Allocated once and never deleted, so the cache is not torn down by static destruction at
    // process exit.
    static auto* clients = new ProposalForwardClients();
    return *clients;
}

}  // namespace

// Tells whether a failed transfer may be sent again without the peer seeing it twice. The listed
// codes end before any request bytes go out: refused by the local queue, client stopping, no
// connection, or no TLS session. Everything else, a time-out included, counts as possibly
// delivered.
bool MurreRaftTransferNeverLeft(const MurreRaftHttpResponse& response) {
    if (response.ok) {
        return false;
    }
    switch (response.curl_code) {
        case kMurreRaftHttpQueueFull:
        case kMurreRaftHttpStopping:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_PEER_FAILED_VERIFICATION:
            return true;
        default:
            return false;
    }
}

// Makes a single attempt and reports transport, status and decoding failures in the result, not by
// throwing; a peer without node id or URI does throw. A time-out leaves open whether the leader
// got the proposal.
MurreMultiRaftProposalResult MurreForwardMultiRaftProposalToPeer(
    const MurreMultiRaftPeer& leader, const std::string& local_node_id, const std::string& cert_file,
    const std::string& key_file, const std::string& client_ca_file, const MurreMultiRaftProposalInput& input,
    uint64_t timeout_ms) {
    auto& counters = MurreRaftProposalForwardCounterBlock();
    MurreMultiRaftProposalResult result;
    result.code = MurreMultiRaftProposalCode::group_stopped;  // until the leader answers
    // Filled from the input so that early failure returns still name their group and request; a
    // decoded proposal response overwrites both.
    result.raft_group_id = input.raft_group_id;
    result.request_id = input.request_id;
    counters.requests.fetch_add(1);
    if (leader.node_id.empty() || leader.uri.empty()) {
        throw InvalidInputException("Multi-Raft HTTP/2 peers require both node_id and uri for mTLS identity binding");
    }
    auto& cache = ProposalClients();
    auto client =
        ForwardClient(cache.mutex, cache.clients,
                      leader.node_id + "|" + leader.uri + "|" + cert_file + "|" + key_file + "|" + client_ca_file,
                      leader.uri, leader.node_id, cert_file, key_file, client_ca_file);
    ForwardedMultiRaftProposalRequestMessage message(
        local_node_id, input.command_version, input.tenant_id, input.catalog_id, input.table_id, input.shard_epoch,
        input.bucket_id, input.shard_id, input.raft_group_id, input.request_id, input.request_epoch,
        input.request_sequence, input.payload_type, input.payload);
    MemoryStream stream(512);
    message.ToMemoryStream(stream);
    auto response = PostStream(*client, stream, timeout_ms);

    // ok speaks only for the transfer. An HTTP 503 that arrived whole has ok set and is caught by
    // the status test below.
    if (!response.ok) {
        counters.failures.fetch_add(1);
        result.reason = ForwardRejection(
            kRejectForwardTransportFailed,
            {{"endpoint", MurreUri(leader.uri, true).Http()}, {"reason", MurreRaftHttpFailureText(response)}});
        return result;
    }
    if (response.http_status < 200 || response.http_status > 299) {
        counters.failures.fetch_add(1);
        result.reason =
            ForwardRejection(kRejectForwardProtocolFailed, {{"http_status", std::to_string(response.http_status)}});
        return result;
    }
    unique_ptr<MurreMessage> reply;
    try {
        reply = MurreMessage::FromBytes(reinterpret_cast<const_data_ptr_t>(response.body.data()), response.body.size());
    } catch (const std::exception&) {
        counters.failures.fetch_add(1);
        result.reason = ForwardRejection(kRejectForwardProtocolFailed, {{"reason", "undecodable_response"}});
        return result;
    }
    if (reply->header.type == MessageType::FORWARDED_MULTIRAFT_PROPOSAL_RESPONSE) {
        auto& answer = reply->Cast<ForwardedMultiRaftProposalResponse>();
        result.code = static_cast<MurreMultiRaftProposalCode>(answer.code);
        result.raft_group_id = answer.raft_group_id;
        result.request_id = answer.request_id;
        result.pending_index = answer.pending_index;
        result.applied_index = answer.applied_index;
        result.reason = answer.reason;
        // Codes 0 and 1 are not counted as failures, nor is a not-leader rejection. Code 2 with a
        // class 0 reason leaves the counter alone; code 2 with any other reason raises it.
        if (answer.code > 1 && !HoldsNotLeader(result.reason)) {
            counters.failures.fetch_add(1);
        }
        return result;
    }
    // Any other reply leaves the code at group_stopped and only sets the reason. An error response
    // that says not-leader is not counted as a failure; an unexpected message type is.
    result.reason = MurreDescribeErrorResponse(*reply, "forward_multiraft_proposal");
    if (reply->header.type != MessageType::ERROR_RESPONSE || !HoldsNotLeader(result.reason)) {
        counters.failures.fetch_add(1);
    }
    return result;
}

// The mutex guards the client map. The three paths are set in the constructor and only read
// afterwards, so they need no lock and are not part of the cache key.
struct MurreClusterForwarder::State {
    std::string cert_file;
    std::string key_file;
    std::string client_ca_file;
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<MurreRaftHttpClient>> clients;
};

MurreClusterForwarder::MurreClusterForwarder(std::string cert_file, std::string key_file, std::string client_ca_file)
    : state_(std::make_unique<State>()) {
    state_->cert_file = std::move(cert_file);
    state_->key_file = std::move(key_file);
    state_->client_ca_file = std::move(client_ca_file);
}

// Defined here because destroying the unique_ptr needs the complete State.
MurreClusterForwarder::~MurreClusterForwarder() = default;

// Returns either a rejection text or whatever the decoder makes of the reply. A missing endpoint
// or node id is answered as not-leader before any client is made.
std::string MurreClusterForwarder::ForwardMessageToEndpoint(const std::string& endpoint,
                                                            const std::string& expected_node_id, MemoryStream& request,
                                                            uint64_t timeout_ms, const Decoder& decoder) {
    if (endpoint.empty() || expected_node_id.empty()) {
        return ForwardRejection(kRejectNotLeader, {});
    }
    auto& state = *state_;
    if (state.cert_file.empty() || state.key_file.empty() || state.client_ca_file.empty()) {
        return ForwardRejection(kRejectForwardProtocolFailed, {{"reason", "https_required"}});
    }
    auto client = ForwardClient(state.mutex, state.clients, endpoint + "\n" + expected_node_id, endpoint,
                                expected_node_id, state.cert_file, state.key_file, state.client_ca_file);
    using Clock = std::chrono::steady_clock;
    // One deadline covers all attempts. The cap keeps a huge time-out from wrapping when converted
    // to signed milliseconds: UINT64_MAX would become -1 and put the deadline in the past.
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::min<uint64_t>(timeout_ms, INT32_MAX));
    MurreRaftHttpResponse last;
    bool attempted = false;
    for (int attempt = 0; attempt < kForwardAttempts; attempt++) {
        auto now = Clock::now();
        if (now >= deadline) {
            break;
        }
        // Each attempt gets only what is left: of 1000 ms, a first attempt that fails after 300
        // leaves 700 for the next. The cast rounds down, so 0.4 ms would become 0; the max turns
        // that into 1.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        last = PostStream(*client, request, std::max<int64_t>(left, 1));
        attempted = true;
        // Only an attempt that never left may go again: anything else may have arrived.
        if (!MurreRaftTransferNeverLeft(last)) {
            break;
        }
    }
    // Reached when the deadline had passed before the first send, as with a time-out of 0. If time
    // runs out after a failed attempt, that attempt's own failure is reported at the end instead.
    if (!attempted) {
        return ForwardRejection(
            kRejectForwardTransportFailed,
            {{"endpoint", MurreUri(endpoint, true).Http()}, {"reason", "no attempt within the time-out,curl_code=28"}});
    }
    if (last.ok) {
        if (last.http_status < 200 || last.http_status > 299) {
            return ForwardRejection(kRejectForwardProtocolFailed, {{"http_status", std::to_string(last.http_status)}});
        }
        unique_ptr<MurreMessage> reply;
        try {
            reply = MurreMessage::FromBytes(reinterpret_cast<const_data_ptr_t>(last.body.data()), last.body.size());
        } catch (const std::exception&) {
            return ForwardRejection(kRejectForwardProtocolFailed, {{"reason", "undecodable_response"}});
        }
        // Runs outside the try, so what the decoder throws reaches the caller. The reply is
        // destroyed on return, so the decoder must not keep a reference to it.
        return decoder(*reply);
    }
    return ForwardRejection(kRejectForwardTransportFailed, {{"endpoint", MurreUri(endpoint, true).Http()},
                                                            {"reason", MurreRaftHttpFailureText(last)}});
}

}  // namespace duckdb

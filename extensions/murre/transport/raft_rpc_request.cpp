/*
 * Sends one NuRaft request over HTTP and brings its outcome back to the NuRaft handler.
 * StartMurreRaftRequest reserves a completion place, counts the request, encodes it and posts it;
 * the transfer's callback only passes the response on to a completion task, which runs
 * CompleteMurreRaftRequest. A context shared by these steps carries the request, the handler, the
 * callbacks and the reservation. The in-flight counters raised at the start must be lowered once
 * on whichever path ends the request.
 */
#include "extensions/murre/transport/raft_rpc_request.hpp"

#include <chrono>

#include "duckdb/common/error_data.hpp"
#include "duckdb/common/exception.hpp"
#include "duckdb/common/serializer/memory_stream.hpp"
#include "duckdb/common/string_util.hpp"
#include "extensions/murre/client/murre_client.hpp"
#include "extensions/murre/transport/raft_envelope.hpp"
#include "extensions/murre/transport/raft_traffic_class.hpp"
#include "extensions/murre/transport/raft_transport_counters.hpp"
#include "extensions/murre/transport/raft_transport_last_failure.hpp"
#include "extensions/murre/wire/murre_replicated_entry.hpp"

namespace duckdb {

namespace {

// The steady clock is never set back, so the differences taken from it as latencies cannot come
// out negative.
uint64_t RpcSteadyMicros() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

bool RpcIsHeartbeat(const nuraft::req_msg& request) {
    return request.get_type() == nuraft::msg_type::append_entries_request && request.log_entries().empty();
}

std::string RpcErrorText(const std::exception& error) {
    return ErrorData(error).RawMessage();
}

void CallHandler(nuraft::rpc_handler& handler, nuraft::ptr<nuraft::resp_msg> response,
                 nuraft::ptr<nuraft::rpc_exception> error) {
    // A caller may pass no handler; the outcome is then dropped without an error.
    if (!handler) {
        return;
    }
    auto started = RpcSteadyMicros();
    // An exception from the handler passes through to the caller, and the latency of that call is
    // not recorded.
    handler(response, error);
    MurreRecordRaftCallbackLatency(RpcSteadyMicros() - started);
}

// The exception carries the request, so the receiver can tell which one failed. The request is
// null when StartMurreRaftRequest was given a null one.
void FailToHandler(nuraft::rpc_handler& handler, const std::string& text, const nuraft::ptr<nuraft::req_msg>& request) {
    CallHandler(handler, nullptr, std::make_shared<nuraft::rpc_exception>(text, request));
}

// The request types whose response is the next type number.
bool HasPairedResponse(nuraft::msg_type type) {
    using nuraft::msg_type;
    // Lets the completion find the expected response type by adding one: in NuRaft
    // append_entries_request is 3 and its response 4. Types not listed, responses among them, give
    // false, so the addition is never trusted for them.
    switch (type) {
        case msg_type::request_vote_request:
        case msg_type::append_entries_request:
        case msg_type::add_server_request:
        case msg_type::remove_server_request:
        case msg_type::sync_log_request:
        case msg_type::join_cluster_request:
        case msg_type::leave_cluster_request:
        case msg_type::install_snapshot_request:
        case msg_type::ping_request:
        case msg_type::pre_vote_request:
        case msg_type::other_request:
        case msg_type::priority_change_request:
        case msg_type::reconnect_request:
        case msg_type::custom_notification_request:
            return true;
        default:
            return false;
    }
}

bool RpcIdPositiveAndEqual(int32_t id, uint64_t expected) {
    // NuRaft ids are signed 32-bit numbers, envelope ids unsigned 64-bit ones. The sign is tested
    // before the cast because -1 would become 18446744073709551615; an id of 0 fails even when 0
    // is expected.
    return id >= 1 && static_cast<uint64_t>(id) == expected;
}

}  // namespace

// A default or partly filled grant does not count: the numbers that identify it must be nonzero,
// and the version and the duration must equal the constants exactly.
bool MurreFollowerReadLeaseGrantComplete(const MurreFollowerReadLeaseGrant& grant) {
    return grant.version == MURRE_FOLLOWER_READ_LEASE_VERSION && grant.generation != 0 && grant.term != 0 &&
           grant.committed_index != 0 && grant.issued_at_unix_micros != 0 &&
           grant.duration_micros == MURRE_FOLLOWER_READ_LEASE_DURATION_MICROS;
}

// Lets CompleteMurreRaftRequest tell a real acknowledgement from the empty one that a reply
// carries when it has nothing to acknowledge.
bool MurreFollowerReadLeaseRevocationComplete(const MurreFollowerReadLeaseRevocation& revocation) {
    return revocation.version == MURRE_FOLLOWER_READ_LEASE_VERSION && revocation.generation != 0 &&
           revocation.term != 0 && revocation.membership_config_index != 0;
}

// A heartbeat is an append without entries and is not bulk. This result goes into the envelope;
// the traffic class given to the HTTP client comes from MurreClassifyNuRaftRequest instead.
bool MurreRaftRequestIsBulk(const nuraft::req_msg& request) {
    return (request.get_type() == nuraft::msg_type::append_entries_request && !request.log_entries().empty()) ||
           request.get_type() == nuraft::msg_type::install_snapshot_request;
}

std::string MurreEncodeRaftRpcRequest(const std::string& group_id, uint64_t source_raft_id,
                                      const MurreRaftPeerEndpoint& peer, const nuraft::req_msg& request,
                                      uint64_t& target_raft_id, const MurreFollowerReadLeaseTransportControl& lease) {
    auto copy = std::make_shared<nuraft::req_msg>(request);
    std::string envelope = SerializeMurreRaftRequest(copy);
    // An endpoint raft id of 0 means that the request's own destination is used. The chosen id is
    // handed back to the caller because the completion compares the reply's source with it.
    target_raft_id = peer.raft_id != 0 ? peer.raft_id : static_cast<uint64_t>(static_cast<int64_t>(request.get_dst()));
    RaftRpcRequestMessage message(group_id, source_raft_id, target_raft_id,
                                  MurreNuRaftMessageTypeName(static_cast<int>(request.get_type())), std::move(envelope),
                                  MurreRaftRequestIsBulk(request), MurreReplicatedEntryClusterAbiVersion(), lease.grant,
                                  lease.revocation);
    // Room for the whole message at once: a stream that grows copies large appends again and again.
    MemoryStream stream(message.payload.size() + message.group_id.size() + 512);
    message.ToMemoryStream(stream);
    return std::string(reinterpret_cast<const char*>(stream.GetData()), stream.GetPosition());
}

// Mirrors the counting in StartMurreRaftRequest and must run once per counted request. Whether it
// was a heartbeat is worked out again from the request, so its log entries must not change between
// sending and release. A null request lowers only the general counter.
void MurreReleaseRaftRpcInflight(const nuraft::req_msg* request) {
    auto& counters = GetMurreRaftTransportCounters();
    MurreSubtractRaftCounter(counters.inflight, 1);
    if (request && RpcIsHeartbeat(*request)) {
        MurreSubtractRaftCounter(counters.heartbeat_inflight, 1);
    }
}

void MurreReleaseRaftCompletionReservation(const MurreRaftCompletionHandle& reservation) {
    // This runs on failure paths that still have to call the handler; an exception from here would
    // keep the handler from hearing of the failure.
    try {
        MurreAbandonRaftCompletionReservation(reservation);
    } catch (...) {
    }
}

// For a request that was both reserved and counted. It neither calls the handler nor stores the
// failure text; that is left to the caller.
void MurreFailReservedRaftRpc(const MurreRaftCompletionHandle& reservation, const nuraft::req_msg* request) {
    MurreReleaseRaftCompletionReservation(reservation);
    MurreReleaseRaftRpcInflight(request);
    GetMurreRaftTransportCounters().rpc_failed.fetch_add(1);
}

// The outcome is reported through the handler, not by a return value. When something throws before
// the request is handed over, the handler is called with the error on this thread, before the
// function returns.
void StartMurreRaftRequest(const std::string& group_id, uint64_t source_raft_id, const MurreRaftPeerEndpoint& peer,
                           const std::shared_ptr<MurreRaftHttpClient>& http_client,
                           nuraft::ptr<nuraft::req_msg> request, nuraft::rpc_handler handler, uint64_t timeout_ms,
                           MurreRaftAbiObserver abi_observer, std::shared_ptr<std::atomic<bool>> group_live,
                           const MurreFollowerReadLeaseTransportControl& lease,
                           MurreRaftRevocationAckCallback revocation_ack,
                           MurreRaftResponderStampCallback responder_stamp) {
    auto& counters = GetMurreRaftTransportCounters();
    MurreRaftCompletionHandle reservation;
    // Tells the catch block whether the in-flight counters were raised; lowering them for a
    // request refused earlier would take away another request's count.
    bool counted = false;
    // Shared between the completion task and the fallback of a failed hand-over; one of them runs.
    std::shared_ptr<MurreRaftRequestContext> context;
    try {
        if (!request) {
            throw InvalidInputException("Raft-over-Murre client cannot send a null request");
        }
        if (!http_client) {
            throw InvalidInputException("Raft-over-Murre client is not initialized");
        }
        // An empty group_live means that there is no stop flag to obey, here as in the completion.
        if (group_live && !group_live->load(std::memory_order_acquire)) {
            throw IOException("Raft-over-Murre group is fail-stopped");
        }
        const uint64_t started = RpcSteadyMicros();
        const auto traffic_class = MurreClassifyNuRaftRequest(*request);
        const bool data_lane = traffic_class != MurreRaftTrafficClass::control;
        // Taken before anything is counted, encoded or sent, so a full completion side refuses the
        // request now and not when its reply arrives.
        reservation = MurreReserveRaftCompletion(group_id, data_lane);
        if (!reservation || !reservation->held.load()) {
            // A handle that holds no place is dropped, so the catch block does not try to give one
            // back.
            reservation.reset();
            throw IOException(MurreRaftCompletionOverloadedError(group_id, data_lane));
        }

        counters.rpc_sent.fetch_add(1);
        // fetch_add returns the value before the addition, hence the + 1: going from 4 to 5 in
        // flight offers 5 as the maximum.
        MurreRaiseRaftCounterMax(counters.max_inflight, counters.inflight.fetch_add(1) + 1);
        // From here on the count is lowered by CompleteMurreRaftRequest, by the fail-stop branch
        // of the completion, by on_failed or by the catch block, depending on how the request
        // ends.
        counted = true;
        if (request->get_type() == nuraft::msg_type::append_entries_request) {
            if (request->log_entries().empty()) {
                counters.heartbeat_sent.fetch_add(1);
                counters.heartbeat_inflight.fetch_add(1);
            } else {
                counters.append_sent.fetch_add(1);
            }
        } else if (request->get_type() == nuraft::msg_type::install_snapshot_request) {
            counters.snapshot_sent.fetch_add(1);
        }

        context = std::make_shared<MurreRaftRequestContext>();
        // Writes the target id into the context. If encoding throws, the context does not hold the
        // reservation yet, but the local handle still does.
        std::string body =
            MurreEncodeRaftRpcRequest(group_id, source_raft_id, peer, *request, context->target_raft_id, lease);
        context->peer = peer;
        // The request and the handler are copied, not moved, because the catch block needs both if
        // posting throws. The callbacks and the stop flag are moved, as nothing below reads the
        // local ones.
        context->request = request;
        context->handler = handler;
        context->group_id = group_id;
        context->source_raft_id = source_raft_id;
        context->start_micros = started;
        context->abi_observer = std::move(abi_observer);
        context->group_live = std::move(group_live);
        context->revocation_ack = std::move(revocation_ack);
        context->responder_stamp = std::move(responder_stamp);
        context->reservation = reservation;

        // The client keeps itself alive through the request until its callback has run.
        // The HTTP client's last share may go with a request; it goes on a completion worker,
        // never on the client's own worker thread.
        auto transfer_done = [context, keep = http_client](MurreRaftHttpResponse response) mutable {
            // The transfer's callback builds this task and hands it on; neither the decoding nor
            // the handler runs inside the callback itself.
            auto completion = [context, response = std::move(response), keep = std::move(keep)]() mutable {
                // Dropped as the first act, so the share goes at this point whichever branch
                // follows, and before the handler is called.
                keep.reset();
                // Tested again because the group may have been stopped while the request was under
                // way. The reply is then discarded unread, and the in-flight count is lowered here
                // since CompleteMurreRaftRequest, which does it otherwise, is not reached.
                if (context->group_live && !context->group_live->load(std::memory_order_acquire)) {
                    MurreReleaseRaftRpcInflight(context->request.get());
                    FailToHandler(context->handler, "Raft-over-Murre group fail-stopped before RPC completion",
                                  context->request);
                    return;
                }
                CompleteMurreRaftRequest(*context, response);
            };
            // Captures only the context: the response went into the completion, so the handler
            // gets an error here even if the peer had answered.
            auto on_failed = [context](const std::string& failure) {
                const std::string text =
                    "Raft-over-Murre direct completion dispatch failed without inline fallback: " + failure;
                // The completion place and the counts are given back before the handler runs, so a
                // handler that sends its next request at once does not find this one still
                // counted.
                MurreFailReservedRaftRpc(context->reservation, context->request.get());
                MurreSetRaftTransportLastFailure(text);
                // On the fallback thread, never the HTTP worker: the peer is not left waiting.
                FailToHandler(context->handler, text, context->request);
            };
            MurreDispatchRaftCompletionOrFallback(context->reservation, std::move(completion), std::move(on_failed));
        };
        reservation.reset();  // the context holds it from here
        http_client->PostAsync(std::move(body), timeout_ms, std::move(transfer_done), traffic_class);
    } catch (const std::exception& error) {
        const std::string text = RpcErrorText(error);
        // After the local handle was reset, only the context still knows the reservation; before
        // that, the local one is used. When no place was ever obtained, both are empty and nothing
        // is given back.
        if (!reservation && context) {
            reservation = context->reservation;
        }
        if (reservation) {
            MurreReleaseRaftCompletionReservation(reservation);
        }
        // Also counts requests refused before rpc_sent was raised, so the failures can outnumber
        // the requests sent.
        counters.rpc_failed.fetch_add(1);
        MurreSetRaftTransportLastFailure(text);
        if (counted) {
            MurreReleaseRaftRpcInflight(request.get());
        }
        // An exception from the handler is recorded and goes no further, so the caller does not
        // get a throw for a request already reported as failed.
        try {
            FailToHandler(handler, text, request);
        } catch (const std::exception& handler_error) {
            MurreSetRaftTransportLastFailure("Raft-over-Murre RPC handler failed", handler_error);
        } catch (...) {
            MurreSetRaftTransportLastFailure("Raft-over-Murre RPC handler failed: unknown exception");
        }
    }
}

// Accepts a reply only if the transfer, the envelope and the payload all agree with the request.
// Any mismatch is thrown inside the try block and reaches the handler as an rpc_exception, the
// same way as a failed transfer.
void CompleteMurreRaftRequest(MurreRaftRequestContext& context, const MurreRaftHttpResponse& response) {
    auto& counters = GetMurreRaftTransportCounters();
    // Measured from before the reservation was taken, and recorded for failed requests as well.
    counters.rpc_latency.Record(RpcSteadyMicros() - context.start_micros);
    // Lowered before the reply is examined, so nothing thrown below can leave the count raised,
    // and a handler that sends again does not see this request in it.
    MurreReleaseRaftRpcInflight(context.request.get());

    // When the try block is left, one of the two is set: decoded after a reply that passed every
    // check, failure after an exception.
    nuraft::ptr<nuraft::resp_msg> decoded;
    nuraft::ptr<nuraft::rpc_exception> failure;
    try {
        if (!response.ok) {
            throw IOException("Raft-over-Murre HTTP request to %s failed: %s", context.peer.uri,
                              MurreRaftHttpFailureText(response));
        }
        // A transfer can succeed and still carry an error status, so this is tested apart from
        // response.ok; only 200 to 299 goes on to be decoded.
        if (response.http_status < 200 || response.http_status > 299) {
            throw IOException("Raft-over-Murre HTTP request to %s returned status %d", context.peer.uri,
                              static_cast<int>(response.http_status));
        }
        auto message =
            MurreMessage::FromBytes(reinterpret_cast<const_data_ptr_t>(response.body.data()), response.body.size());
        if (message->header.type == MessageType::ERROR_RESPONSE) {
            // The peer's server refused the message itself; its reason is worth more than the type.
            throw IOException("Raft-over-Murre expected RAFT_RPC_RESPONSE, got ERROR_RESPONSE: %s",
                              MurreDescribeErrorResponse(*message, "raft_rpc"));
        }
        if (message->header.type != MessageType::RAFT_RPC_RESPONSE) {
            throw IOException("Raft-over-Murre expected RAFT_RPC_RESPONSE, got %s",
                              MessageTypeToString(message->header.type));
        }
        auto& reply = message->Cast<RaftRpcResponseMessage>();
        if (!context.request) {
            throw IOException("Raft-over-Murre response cannot be correlated without its request");
        }
        const auto& request = *context.request;
        if (reply.group_id != context.group_id) {
            throw IOException("Raft-over-Murre response group %s did not match request group %s", reply.group_id,
                              context.group_id);
        }
        // Source and target are swapped in a reply: a request from 1 to 2 must come back with
        // source 2 and target 1.
        if (reply.source_raft_id != context.target_raft_id) {
            throw IOException("Raft-over-Murre response source raft_id %llu did not match target raft_id %llu",
                              reply.source_raft_id, context.target_raft_id);
        }
        if (reply.target_raft_id != context.source_raft_id) {
            throw IOException("Raft-over-Murre response target raft_id %llu did not match source raft_id %llu",
                              reply.target_raft_id, context.source_raft_id);
        }
        // The request itself must agree with the ids in the envelope. If the endpoint named raft
        // id 3 while the request was meant for 2, the envelope went out with 3, and the reply is
        // refused here even though it answers that envelope correctly.
        if (!RpcIdPositiveAndEqual(request.get_src(), context.source_raft_id) ||
            !RpcIdPositiveAndEqual(request.get_dst(), context.target_raft_id)) {
            throw IOException("Raft-over-Murre completion request endpoints do not match its transport envelope");
        }
        const std::string request_type = MurreNuRaftMessageTypeName(static_cast<int>(request.get_type()));
        if (reply.ok) {
            decoded = DeserializeMurreRaftResponse(reply.payload);
            // The payload names its own sender and receiver, so it is compared separately: a
            // matching envelope could still carry another node's response.
            if (!decoded || !RpcIdPositiveAndEqual(decoded->get_src(), context.target_raft_id) ||
                !RpcIdPositiveAndEqual(decoded->get_dst(), context.source_raft_id)) {
                throw IOException("Raft-over-Murre response payload endpoints do not match its transport envelope");
            }
            if (reply.rpc_type != MurreNuRaftMessageTypeName(static_cast<int>(decoded->get_type()))) {
                throw IOException("Raft-over-Murre response RPC type does not match its payload");
            }
            // An append_entries_request (3) accepts only type 4. The pairing test comes first, so
            // a request type without a known response is refused whatever the reply holds.
            if (!HasPairedResponse(request.get_type()) ||
                static_cast<int>(decoded->get_type()) != static_cast<int>(request.get_type()) + 1) {
                throw IOException("Raft-over-Murre response RPC type does not match its request");
            }
        } else if (reply.rpc_type != request_type) {
            // A failed reply is not decoded, so only the type name can be compared, and it must be
            // the request's name rather than the response's.
            throw IOException("Raft-over-Murre error response RPC type does not match its request");
        }
        // Called before reply.ok is looked at, so a peer that refused the request still reports
        // its ABI and can acknowledge a revocation. It comes after the identity checks, so a reply
        // that belongs to another request reports nothing.
        if (context.abi_observer) {
            context.abi_observer(reply.source_raft_id, reply.source_cluster_abi);
        }
        if (context.revocation_ack &&
            MurreFollowerReadLeaseRevocationComplete(reply.follower_read_lease_revocation_ack)) {
            context.revocation_ack(reply.source_raft_id, reply.follower_read_lease_revocation_ack);
        }
        if (!reply.ok) {
            throw IOException("Raft-over-Murre request failed: %s", reply.error);
        }
        // Reached only for successful replies; a stamp of 0 means that the responder gave none.
        if (context.responder_stamp && reply.responder_stamp != 0) {
            context.responder_stamp(reply.source_raft_id, reply.responder_stamp);
        }
    } catch (const std::exception& error) {
        const std::string text = RpcErrorText(error);
        MurreSetRaftTransportLastFailure(text);
        // The response may have been decoded before a later check or callback threw. It is cleared
        // so that the handler never receives a response together with an error.
        decoded.reset();
        failure = std::make_shared<nuraft::rpc_exception>(text, context.request);
    }
    // Outside the try block, so an exception from the handler is not taken for a bad reply and
    // cannot lead to a second call.
    CallHandler(context.handler, decoded, failure);
}

}  // namespace duckdb

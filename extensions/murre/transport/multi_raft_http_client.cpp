/*
 * Turns an endpoint string into an RPC client for one peer of a Raft group and carries that
 * client's requests to the HTTP client shared per peer node. The factory matches the endpoint
 * against the peers registered with the transport, resolves the lease hooks for that peer, and
 * falls back to a client that rejects what it is given. On a send, an append first gets lease
 * material built from the hooks; an append without log entries is then queued as a heartbeat,
 * while other requests start directly. Factory and clients hold the transport weakly and lock it
 * only for the length of a call.
 */
#include "extensions/murre/transport/multi_raft_http_client.hpp"

#include <chrono>
#include <unordered_map>

#include "duckdb/common/error_data.hpp"
#include "duckdb/common/exception.hpp"
#include "duckdb/common/string_util.hpp"
#include "extensions/murre/transport/raft_transport_counters.hpp"
#include "extensions/murre/transport/raft_transport_last_failure.hpp"

namespace duckdb {

namespace {

// DuckDB exceptions encode their type and message together in what(), so the text goes through
// ErrorData to get the bare message.
std::string ClientErrorText(const std::exception& error) {
    return ErrorData(error).RawMessage();
}

// One non-zero field among these is enough for the grant to count as filled in, after which the
// builder tests it for completeness.
bool MultiRaftGrantIsZero(const MurreFollowerReadLeaseGrant& grant) {
    return grant.version == 0 && grant.generation == 0 && grant.term == 0 && grant.committed_index == 0 &&
           grant.membership_config_index == 0 && grant.issued_at_unix_micros == 0 && grant.duration_micros == 0;
}

// The id is what get_id() will report. create_client passes 0 where no peer was matched, and also
// in its catch block, where the match is out of scope.
nuraft::ptr<nuraft::rpc_client> MultiRaftRejecting(uint64_t id, std::string reason) {
    return std::make_shared<MurreMultiRaftHttpRejectingClient>(id, std::move(reason));
}

}  // namespace

// The steady clock does not jump when wall time is set, but it has no fixed epoch: a value can be
// compared only with others taken from this host's steady clock, not with the unix time in a
// grant.
uint64_t MurreFollowerReadLeaseSteadyMicros() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Stops at the first application entry. Null entries are skipped, and a batch with no entries or
// only entries of other types gives false.
bool MurreAppendCarriesApplicationEntry(const nuraft::req_msg& request) {
    if (request.get_type() != nuraft::msg_type::append_entries_request) {
        return false;
    }
    for (const auto& entry : request.log_entries()) {
        if (entry && entry->get_val_type() == nuraft::log_val_type::app_log) {
            return true;
        }
    }
    return false;
}

// The type is tested before the hook, so the hook sees append requests alone.
bool MurreAppendAdvancesFollowerLeases(const MurreFollowerReadLeaseHooks& hooks, const nuraft::req_msg& request) {
    if (request.get_type() != nuraft::msg_type::append_entries_request) {
        return false;
    }
    return hooks.append_advances ? hooks.append_advances(request) : MurreAppendCarriesApplicationEntry(request);
}

// Without a recorded demand or a grant provider the result is an empty control and no provider is
// called. Otherwise the path splits on `advances`: an advancing append asks for a revocation
// whenever there is a provider for it, a plain one only while a revocation is pending.
MurreFollowerReadLeaseTransportControl MurreBuildFollowerReadLeaseControl(const MurreFollowerReadLeaseHooks& hooks,
                                                                          uint64_t peer_raft_id, bool advances,
                                                                          uint64_t demand) {
    MurreFollowerReadLeaseTransportControl control;
    try {
        if (!hooks.lease_demand_until || demand == 0 || !hooks.grant_provider) {
            return control;
        }
        const uint64_t now = MurreFollowerReadLeaseSteadyMicros();
        // The demand has lapsed, so it is reset to 0, but only if nobody renewed it meanwhile.
        // With demand 100 and now 150, a successful swap ends a plain heartbeat here. If the swap
        // fails because a renewal stored 900, `found` becomes 900 and the lease is built after
        // all; if another sender already stored 0, `found` is 0, below 150, and the heartbeat
        // again goes without. An advancing append continues in each case.
        if (demand < now) {
            uint64_t found = demand;
            const bool swapped = hooks.lease_demand_until->compare_exchange_strong(found, 0);
            if (!advances && (swapped || found < now)) {
                return control;
            }
        }
        if (advances) {
            control.grant = hooks.grant_provider(peer_raft_id);
            if (hooks.revocation_provider) {
                control.revocation = hooks.revocation_provider(peer_raft_id, true);
            }
            // An incomplete grant is dropped by itself, so a complete revocation still goes out
            // with the append.
            if (!MurreFollowerReadLeaseGrantComplete(control.grant)) {
                control.grant = MurreFollowerReadLeaseGrant();
            }
            if (!MurreFollowerReadLeaseRevocationComplete(control.revocation)) {
                // A grant must never ride an advancing append without the revocation of the old one.
                control = MurreFollowerReadLeaseTransportControl();
            }
            return control;
        }
        // The two parts are independent on a plain append: an incomplete revocation is emptied and
        // the grant is still asked for.
        if (hooks.revocation_pending && hooks.revocation_pending->load(std::memory_order_acquire) != 0 &&
            hooks.revocation_provider) {
            control.revocation = hooks.revocation_provider(peer_raft_id, false);
            if (!MurreFollowerReadLeaseRevocationComplete(control.revocation)) {
                control.revocation = MurreFollowerReadLeaseRevocation();
            }
        }
        control.grant = hooks.grant_provider(peer_raft_id);
        // An all-zero grant is kept as the provider returned it; one that is only partly filled is
        // replaced by an empty one, so a follower is not sent half a grant.
        if (!MultiRaftGrantIsZero(control.grant) && !MurreFollowerReadLeaseGrantComplete(control.grant)) {
            control.grant = MurreFollowerReadLeaseGrant();
        }
    } catch (...) {
        // A provider that throws ends the building; what was built so far rides.
    }
    return control;
}

// The handler runs on the caller's thread before send returns. Nothing is waited for, so the
// timeout is unused.
void MurreMultiRaftHttpRejectingClient::send(nuraft::ptr<nuraft::req_msg>& request, nuraft::rpc_handler& when_done,
                                             uint64_t) {
    MurreFailRaftHandler(when_done, reason_, request);
}

MurreMultiRaftHttpClient::MurreMultiRaftHttpClient(std::string group_id, uint64_t source_raft_id,
                                                   const MurreMultiRaftPeer& peer,
                                                   std::shared_ptr<MurreRaftHttpClient> http_client,
                                                   MurreRaftAbiObserver abi_observer, MurreRaftGroupLiveFlag group_live,
                                                   MurreFollowerReadLeaseHooks hooks,
                                                   std::weak_ptr<MurreMultiRaftHttpTransport> transport)
    : group_id_(std::move(group_id)),
      source_raft_id_(source_raft_id),
      peer_node_id_(peer.node_id),
      peer_uri_(peer.uri),
      peer_raft_id_(peer.raft_id),
      http_client_(std::move(http_client)),
      abi_observer_(std::move(abi_observer)),
      group_live_(std::move(group_live)),
      hooks_(std::move(hooks)),
      transport_(std::move(transport)) {
    // The checks read the members because the parameters have been moved from by now.
    if (group_id_.empty() || !http_client_ || !group_live_) {
        throw InvalidInputException("Multi-Raft HTTP/2 client requires group_id and shared HTTP client");
    }
    if (peer_node_id_.empty() || peer_uri_.empty()) {
        throw InvalidInputException("Multi-Raft HTTP/2 peers require both node_id and uri for mTLS identity binding");
    }
    // create_client has already turned these factories into values for this peer, so the client
    // drops its copies and whatever they capture.
    hooks_.lease_demand_factory = nullptr;
    hooks_.revocation_pending_factory = nullptr;
}

// The acquire load pairs with the release stores the transport makes when it closes a group or is
// destroyed. The flag stays readable after the transport is gone because this client shares
// ownership of it.
bool MurreMultiRaftHttpClient::is_abandoned() const {
    return !group_live_->load(std::memory_order_acquire) || http_client_->Stopped();
}

void MurreMultiRaftHttpClient::send(nuraft::ptr<nuraft::req_msg>& request, nuraft::rpc_handler& when_done,
                                    uint64_t send_timeout_ms) {
    try {
        // The locked pointer keeps the transport alive until send returns. A closed transport is
        // reported through the handler by way of the outer catch.
        auto transport = transport_.lock();
        if (!transport) {
            throw IOException("Multi-Raft HTTP/2 transport is closed");
        }
        const MurreRaftPeerEndpoint endpoint{peer_raft_id_, peer_node_id_, peer_uri_};
        MurreFollowerReadLeaseTransportControl lease;
        // A null request counts as no append and takes the direct path below.
        const bool append = request && request->get_type() == nuraft::msg_type::append_entries_request;
        if (append) {
            // The demand is read once and handed on, so the advance test and the builder decide on
            // the same value. At 0 the advance test is skipped, which spares a hook from examining
            // the batch.
            const uint64_t demand =
                hooks_.lease_demand_until ? hooks_.lease_demand_until->load(std::memory_order_acquire) : 0;
            const bool advances = demand != 0 && MurreAppendAdvancesFollowerLeases(hooks_, *request);
            lease = MurreBuildFollowerReadLeaseControl(hooks_, peer_raft_id_, advances, demand);
        }
        // Only an append with no log entries is a heartbeat. Votes and other request types go out
        // directly even though they may carry no entries either.
        if (!append || !request->log_entries().empty()) {
            StartMurreRaftRequest(group_id_, source_raft_id_, endpoint, http_client_, request, when_done,
                                  send_timeout_ms, abi_observer_, group_live_, lease, hooks_.revocation_ack_handler,
                                  hooks_.responder_stamp);
            return;
        }
        // The enqueue fills in these two as it proceeds, so the catch below can tell how far it
        // got and undo just that much.
        MurreRaftCompletionHandle reservation;
        bool counted = false;
        try {
            transport->EnqueueHeartbeat(group_id_, endpoint, http_client_, request, when_done, send_timeout_ms,
                                        abi_observer_, hooks_.revocation_ack_handler, group_live_, lease, reservation,
                                        counted, hooks_.responder_stamp);
        } catch (const std::exception& error) {
            const std::string text = ClientErrorText(error);
            if (reservation) {
                MurreReleaseRaftCompletionReservation(reservation);
            }
            // The failure is counted and recorded, and the in-flight count given back, before the
            // handler runs, so a handler that sends again or reads the counters finds them
            // settled.
            GetMurreRaftTransportCounters().rpc_failed.fetch_add(1);
            MurreSetRaftTransportLastFailure(text);
            if (counted) {
                MurreReleaseRaftRpcInflight(request.get());
            }
            // An exception from the handler is only recorded. Left to escape, it would reach the
            // outer catch, which would call the handler a second time.
            try {
                MurreFailRaftHandler(when_done, text, request);
            } catch (const std::exception& handler_error) {
                MurreSetRaftTransportLastFailure("Raft-over-Murre heartbeat enqueue callback failed", handler_error);
            } catch (...) {
                MurreSetRaftTransportLastFailure(
                    "Raft-over-Murre heartbeat enqueue callback failed: unknown exception");
            }
        }
    } catch (const std::exception& error) {
        try {
            MurreFailRaftHandler(when_done, ClientErrorText(error), request);
        } catch (const std::exception& handler_error) {
            MurreSetRaftTransportLastFailure("Multi-Raft HTTP/2 client failure callback failed", handler_error);
        } catch (...) {
            MurreSetRaftTransportLastFailure("Multi-Raft HTTP/2 client failure callback failed: unknown exception");
        }
    }
}

nuraft::ptr<nuraft::rpc_client> MurreMultiRaftHttpClientFactory::create_client(const std::string& endpoint) {
    auto transport = transport_.lock();
    if (!transport) {
        return MultiRaftRejecting(0, "Multi-Raft HTTP/2 transport is closed");
    }
    try {
        // Works on a copy: the factories are replaced by per-peer values below, while hooks_ must
        // keep them for the next client.
        MurreFollowerReadLeaseHooks hooks = hooks_;
        std::unordered_map<std::string, MurreMultiRaftPeer> lookup;
        // Each peer is entered under up to three keys, so one with node_id "n2" and raft_id 3 is
        // found by "n2", by its uri or by "3". When two peers share a key, the later one wins.
        for (const auto& peer : transport->PeersForGroup(group_id_)) {
            if (!peer.node_id.empty()) {
                lookup[peer.node_id] = peer;
            }
            if (!peer.uri.empty()) {
                lookup[peer.uri] = peer;
            }
            if (peer.raft_id != 0) {
                lookup[std::to_string(peer.raft_id)] = peer;
            }
        }
        auto match = lookup.find(endpoint);
        if (match == lookup.end()) {
            return MultiRaftRejecting(
                0,
                StringUtil::Format("unknown Multi-Raft HTTP/2 peer endpoint for group '%s': %s", group_id_, endpoint));
        }
        // This refers into `lookup`, which lives until the end of the try block; the client copies
        // the fields it needs.
        const MurreMultiRaftPeer& peer = match->second;
        if (hooks.lease_demand_factory) {
            hooks.lease_demand_until = hooks.lease_demand_factory(peer.raft_id);
            hooks.lease_demand_factory = nullptr;
        }
        if (hooks.revocation_pending_factory) {
            hooks.revocation_pending = hooks.revocation_pending_factory(peer.raft_id);
            hooks.revocation_pending_factory = nullptr;
        }
        // There is no flag for a closed group either, so that case is rejected here too. The
        // client keeps the flag it gets and notices a later close through it.
        auto live = transport->LiveFlag(group_id_);
        if (!live) {
            return MultiRaftRejecting(peer.raft_id, "Multi-Raft HTTP/2 group is fail-stopped");
        }
        // An incomplete peer or a uri that cannot be parsed throws here and ends as a rejecting
        // client.
        auto http_client = transport->GetOrCreatePeerHttpClient(peer);
        return std::make_shared<MurreMultiRaftHttpClient>(group_id_, transport->LocalRaftId(), peer,
                                                          std::move(http_client), transport->PeerClusterAbiObserver(),
                                                          std::move(live), std::move(hooks), transport);
    } catch (const std::exception& error) {
        return MultiRaftRejecting(0, StringUtil::Format("failed to create Multi-Raft HTTP/2 peer client for group '%s' "
                                                        "endpoint '%s': %s",
                                                        group_id_, endpoint, ClientErrorText(error)));
    }
}

void MurreFailRaftHandler(nuraft::rpc_handler& handler, const std::string& text,
                          const nuraft::ptr<nuraft::req_msg>& request) {
    if (!handler) {
        return;
    }
    // The handler takes both arguments by non-const reference, so they need to be named variables.
    // A null response marks the failure.
    nuraft::ptr<nuraft::resp_msg> none;
    auto failure = std::make_shared<nuraft::rpc_exception>(text, request);
    handler(none, failure);
}

}  // namespace duckdb

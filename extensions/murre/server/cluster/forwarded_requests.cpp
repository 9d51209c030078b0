// The four requests a peer forwards to this node: a typed mutation for the group it leads, a
// read index, a multi-Raft proposal and a group-membership change. Each checks the node, the
// peer's verified identity and its membership of the group before it runs.
#include <atomic>

#include "duckdb/common/error_data.hpp"
#include "duckdb/common/string_util.hpp"
#include "duckdb/main/database.hpp"
#include "extensions/murre/server/cluster/cluster_node.hpp"
#include "extensions/murre/server/murre_server_core.hpp"
#include "extensions/murre/wire/murre_rejection.hpp"
#include "extensions/murre/wire/murre_replicated_entry.hpp"

namespace duckdb {
namespace {

// Handles requests that peers forward to this node and turns each result into a reply message. A
// handler goes through its gates in a fixed order: running service, claimed identity, committed
// membership of the verified peer, then the work itself, and the first gate that fails decides the
// reply. Typed mutations also take a slot from an in-flight counter shared by concurrent requests.
// A process-wide probe switch can make one authorized request fail with a chosen rejection class.
constexpr uint8_t kForwardedNotLeader = 0;
constexpr uint8_t kForwardedForwardOverloaded = 1;
constexpr uint8_t kForwardedRequestRejected = 6;
constexpr uint64_t kForwardedDefaultForwardedLimit = 256;
constexpr uint64_t kForwardedMaxForwardTimeoutMs = 60000;

// The numeric values show up in the setter's "previous=" text, so renumbering them changes what
// callers read.
enum ProbeMode : uint8_t { PROBE_OFF = 0, PROBE_TYPED_MUTATION = 1, PROBE_READ_INDEX = 2, PROBE_MEMBERSHIP = 3 };
// One variable serves the whole process, so a single mode is armed at a time and arming a second
// one replaces the first.
std::atomic<uint8_t> forwarded_machine_error_probe{PROBE_OFF};

unique_ptr<MurreMessage> ForwardedRejectionReply(uint8_t rejection_class, std::vector<MurreRejectionDetail> details) {
    return MurreErrorReply(MurreFormatRejection(rejection_class, details));
}

// Fires once per arming: the exchange back to off decides which request takes it.
unique_ptr<MurreMessage> ForwardedProbeRefusal(uint8_t mode, const char* seam, uint8_t rejection_class) {
    auto current = forwarded_machine_error_probe.load();
    // When two requests both load the armed mode, one exchange succeeds and the other request gets
    // nullptr and carries on normally. The strong form matters because there is no retry: a
    // spurious failure would let the request through with the probe still armed.
    if (current != mode || !forwarded_machine_error_probe.compare_exchange_strong(current, PROBE_OFF)) return nullptr;
    return ForwardedRejectionReply(rejection_class, {{"reason", "machine_decoder_probe"}, {"seam", seam}});
}

bool ForwardedParseReadIndexAnswer(const std::string& text, uint64_t& index) {
    return MurreParseReadIndex(text, index);
}

}  // namespace

std::string MurreSetMachineErrorResponseProbeForTesting(const std::string& mode_text) {
    // An unknown text throws before the exchange below, so a mode armed earlier stays armed.
    uint8_t mode;
    if (mode_text == "off") {
        mode = PROBE_OFF;
    } else if (mode_text == "forward_typed_mutation_retryable") {
        mode = PROBE_TYPED_MUTATION;
    } else if (mode_text == "forward_read_index_terminal") {
        mode = PROBE_READ_INDEX;
    } else if (mode_text == "forward_group_membership_terminal") {
        mode = PROBE_MEMBERSHIP;
    } else {
        throw InvalidInputException("unknown machine ErrorResponse probe mode '%s'", mode_text);
    }
    // Swapping in one step returns exactly the mode that was replaced. Arming the read-index mode
    // while the typed-mutation mode is still waiting reports previous=1; previous=0 means that
    // nothing was armed, for instance because the probe has already fired.
    auto previous = forwarded_machine_error_probe.exchange(mode);
    return StringUtil::Format("machine_error_response_probe=%s,previous=%u", mode_text,
                              static_cast<unsigned>(previous));
}

// The texts for the forwarded types match those the handlers below give when the service is
// absent, so a peer reads the same refusal in both cases. Keep the two places in step when
// changing one.
unique_ptr<MurreMessage> MurreRefuseClusterWriteWithoutNode(MessageType type) {
    switch (type) {
        case MessageType::TYPED_MUTATION_REQUEST:
            return MurreErrorReply("Murre cluster node role must be voter or learner");
        case MessageType::FORWARDED_TYPED_MUTATION_REQUEST:
            return MurreErrorReply("Murre forwarded typed mutation requires a running Raft cluster server");
        case MessageType::FORWARDED_READ_INDEX_REQUEST:
            return MurreErrorReply("Murre forwarded read-index requires a running Raft cluster server");
        case MessageType::FORWARDED_MULTIRAFT_PROPOSAL_REQUEST:
            return MurreErrorReply("Murre forwarded multi-Raft proposal requires a running Raft cluster server");
        case MessageType::FORWARDED_GROUP_MEMBERSHIP_REQUEST:
            return MurreErrorReply("Murre forwarded group membership requires a running Raft cluster server");
        default:
            return MurreErrorReply("Unimplemented message type " + MessageTypeToString(type));
    }
}

uint64_t MurreClusterNode::ForwardedTypedMutationMaxInFlight() const {
    // The node holds the database weakly. The locked pointer keeps it alive during the settings
    // lookup, and a database that is already gone yields the default.
    auto db = database.lock();
    if (!db) return kForwardedDefaultForwardedLimit;
    Value value;
    if (!db->TryGetCurrentSetting("murre_forwarded_typed_mutation_max_in_flight", value) || value.IsNull()) {
        return kForwardedDefaultForwardedLimit;
    }
    try {
        // The caller casts the limit to int64_t to compare it with a signed counter. Without this
        // cap a larger setting would turn negative there and refuse every request. A setting of 0
        // is kept and admits none.
        return std::min<uint64_t>(value.GetValue<uint64_t>(), static_cast<uint64_t>(INT64_MAX));
    } catch (std::exception&) {
        // A value that does not convert to an unsigned number, such as -1, falls back to 256
        // instead of failing the request.
        return kForwardedDefaultForwardedLimit;
    }
}

// Runs a mutation for a peer if this node leads the group. Membership is checked before
// leadership, so a peer outside the group gets the group_auth_rejected text and not the leader's
// id. The two payload types with their own branches are settled before admission, so they neither
// take an in-flight slot nor count as overload.
unique_ptr<MurreMessage> MurreClusterNode::HandleForwardedTypedMutation(ForwardedTypedMutationRequestMessage& request) {
    auto* service = raft_service.get();
    if (!cluster_options.enabled || !service) {
        return MurreErrorReply("Murre forwarded typed mutation requires a running Raft cluster server");
    }
    if (Role() != "voter") return MurreErrorReply("Murre forwarded typed mutation requires a voter node");
    if (!service->IsStarted()) return MurreErrorReply("Murre cluster Raft is not started");
    // Both ends are allowed: 1 and 60000 pass, 0 and 60001 are refused.
    if (request.timeout_ms < 1 || request.timeout_ms > kForwardedMaxForwardTimeoutMs) {
        return ForwardedRejectionReply(kForwardedRequestRejected, {{"reason", "forwarded_timeout_ms_out_of_range"}});
    }
    const auto& group = request.raft_group_id;
    // The origin id is what the message claims. An empty return means that the claim was accepted;
    // any other text is the refusal to send.
    auto identity = RequireForwardedPeerIdentity("forward_typed_mutation", group, request.origin_node_id);
    if (!identity.empty()) return MurreErrorReply(identity);
    auto verified = CurrentVerifiedPeerNodeId();
    // Membership is looked up for the verified id and not for the claimed one, which only appears
    // in the rejection text.
    auto member = service->CheckCommittedPeerIdentity(group, verified, 0, 0, false);
    if (!member.authorized) {
        auto text = StringUtil::Format("group_auth_rejected,forward_typed_mutation,%s,%s,node_id=%s", group,
                                       member.reason, request.origin_node_id);
        RecordMtlsAdmissionRejection(text);
        return MurreErrorReply(text);
    }
    // Sitting behind the membership check, the probe can't be used up by an unauthorized peer.
    // Sitting ahead of the leadership check, it also fires on a node that doesn't lead the group.
    if (auto probe = ForwardedProbeRefusal(PROBE_TYPED_MUTATION, "forward_typed_mutation", kForwardedForwardOverloaded))
        return probe;
    // Payload type 22 skips the catalog binding check; for the other types the group must fit the
    // catalog group named in the request.
    if (request.payload_type != 22) {
        auto binding = CatalogGroupBindingRefusal(group, request.catalog_group);
        if (!binding.empty()) return MurreErrorReply(binding);
    }
    if (!service->IsLeader(group)) {
        const auto leader = service->LeaderId(group);
        // The leader's id goes along as a detail when there is one, for example leader_id=2. A
        // negative id is not passed on, and the peer then gets the same rejection class without
        // details.
        if (leader >= 0) return ForwardedRejectionReply(kForwardedNotLeader, {{"leader_id", std::to_string(leader)}});
        return ForwardedRejectionReply(kForwardedNotLeader, {});
    }
    if (request.payload_type == 19) {
        auto result = service->EnsureCatalogGroup(request.payload, request.timeout_ms);
        if (StringUtil::StartsWith(result, "ok")) return make_uniq<SuccessResponse>(result);
        return MurreErrorReply(result);
    }
    // Refused when it comes from a peer, even though this node leads the group.
    if (request.payload_type == 20) {
        return ForwardedRejectionReply(kForwardedRequestRejected, {{"reason", "internal_membership_intent_payload"}});
    }
    // The setting is read anew for each request, so a lowered limit affects later arrivals and
    // leaves running mutations alone.
    const auto limit = static_cast<int64_t>(ForwardedTypedMutationMaxInFlight());
    auto count = forwarded_typed_mutation_in_flight.load();
    while (true) {
        if (std::max<int64_t>(count, 0) >= limit) {
            forwarded_typed_mutation_admission_rejections.fetch_add(1);
            return ForwardedRejectionReply(kForwardedForwardOverloaded, {});
        }
        // A failed exchange reloads count, and the loop tests the limit again, so two requests
        // can't both take the last slot. With limit 256 and count 255, one request moves it to 256
        // and the other sees 256 and is refused. Spurious failures of the weak form just go round
        // once more.
        if (forwarded_typed_mutation_in_flight.compare_exchange_weak(count, count + 1)) break;
    }
    // Gives the slot back on every way out, including an exception. It must be created only after
    // the exchange has succeeded, since a refused request holds no slot and would otherwise push
    // the counter too low.
    struct Release {
        std::atomic<int64_t>& in_flight;
        ~Release() { in_flight.fetch_sub(1); }
    } release{forwarded_typed_mutation_in_flight};
    // A successful exchange leaves count at its old value, so count + 1 is the occupancy including
    // this request.
    const auto admitted = static_cast<uint64_t>(std::max<int64_t>(count + 1, 0));
    auto seen = forwarded_typed_mutation_max_in_flight_observed.load();
    // Raises the recorded peak without ever lowering it. If seen is 5, admitted is 7 and another
    // thread stores 9 in between, the failed exchange reloads 9 and the loop ends.
    while (seen < admitted && !forwarded_typed_mutation_max_in_flight_observed.compare_exchange_weak(seen, admitted)) {
    }
    try {
        auto outcome = ProposeTypedMutationOnLeader(request.catalog_id, request.tenant_id, request.session_id,
                                                    request.payload_type, request.request_id, request.payload, group,
                                                    request.catalog_group, request.timeout_ms);
        // Checked before the generic failure below so that a structured rejection travels
        // unwrapped, without the "proposal failed" prefix in front of it.
        if (MurreExtractRejection(outcome).present) return MurreErrorReply(outcome);
        if (StringUtil::StartsWith(outcome, "ok")) return make_uniq<SuccessResponse>(outcome);
        return MurreErrorReply("Murre forwarded typed mutation Raft proposal failed: " + outcome);
    } catch (std::exception& e) {
        // An error the leader raised for the statement (a duplicate key, a value that does not
        // convert) goes back with its text, which the forwarding node passes to its client.
        return MurreErrorReply("Murre forwarded typed mutation failed on the leader: " + ErrorData(e).RawMessage());
    }
}

// Returns an index that the asking follower can wait for. There is no leadership test here:
// whatever ServeReadIndex answers without the "ok," prefix goes back as the error text.
unique_ptr<MurreMessage> MurreClusterNode::HandleForwardedReadIndex(ForwardedReadIndexRequestMessage& request) {
    auto* service = raft_service.get();
    if (!cluster_options.enabled || !service) {
        return MurreErrorReply("Murre forwarded read-index requires a running Raft cluster server");
    }
    if (Role() != "voter") return MurreErrorReply("Murre forwarded read-index requires a voter node");
    if (!service->IsStarted()) return MurreErrorReply("Murre cluster Raft is not started");
    const auto& group = request.raft_group_id;
    auto identity = RequireForwardedPeerIdentity("forward_read_index", group, request.origin_node_id);
    if (!identity.empty()) return MurreErrorReply(identity);
    auto member = service->CheckCommittedPeerIdentity(group, CurrentVerifiedPeerNodeId(), 0, 0, false);
    if (!member.authorized) {
        auto text = StringUtil::Format("group_auth_rejected,forward_read_index,%s,%s,node_id=%s", group, member.reason,
                                       request.origin_node_id);
        RecordMtlsAdmissionRejection(text);
        return MurreErrorReply(text);
    }
    if (auto probe = ForwardedProbeRefusal(PROBE_READ_INDEX, "forward_read_index", kForwardedRequestRejected))
        return probe;
    // The lease request precedes the read index, and nothing it might return is looked at, so it
    // doesn't decide the reply.
    service->RequestFollowerReadLease(group, request.origin_node_id);
    auto answer = service->ServeReadIndex(group);
    // The comma belongs to the prefix, which is why three characters are cut below: "ok,42" leaves
    // "42" and yields index 42.
    if (!StringUtil::StartsWith(answer, "ok,")) return MurreErrorReply(answer);
    uint64_t index = 0;
    // Digits only: a sign or trailing letters would make a wrong index the follower waits for.
    if (!ForwardedParseReadIndexAnswer(answer.substr(3), index)) {
        return MurreErrorReply("Murre leader read-index returned a malformed index");
    }
    return make_uniq<ForwardedReadIndexResponse>(index);
}

// Decodes a peer's proposal, checks it against its envelope and submits it to the local leader.
// Error replies cover requests stopped before submission; after it, even a failure comes back as a
// structured response with its code and reason.
unique_ptr<MurreMessage> MurreClusterNode::HandleForwardedMultiRaftProposal(
    ForwardedMultiRaftProposalRequestMessage& request) {
    auto* service = raft_service.get();
    if (!cluster_options.enabled || !service || !service->IsStarted()) {
        return MurreErrorReply("Murre forwarded multi-Raft proposal requires a running Raft cluster server");
    }
    const auto& group = request.raft_group_id;
    auto identity = RequireForwardedPeerIdentity("forward_multiraft_proposal", group, request.origin_node_id);
    if (!identity.empty()) return MurreErrorReply(identity);
    auto verified = CurrentVerifiedPeerNodeId();
    auto member = service->CheckCommittedPeerIdentity(group, verified, 0, 0, false);
    if (!member.authorized) {
        auto text = StringUtil::Format("group_auth_rejected,forward_multiraft_proposal,%s,%s,node_id=%s", group,
                                       member.reason, request.origin_node_id);
        RecordMtlsAdmissionRejection(text);
        return MurreErrorReply(text);
    }
    MurreForwardedMultiRaftSubmission input;
    // The submission carries the verified id next to the claimed one, so the submitting code has
    // both.
    input.verified_peer_node_id = verified;
    input.origin_node_id = request.origin_node_id;
    // The envelope fields have to be copied before the match below, which compares the decoded
    // entry with this struct.
    request.CopyProposalFieldsTo(input);
    if (request.payload_type != ForwardedMultiRaftProposalRequestMessage::REPLICATED_ENTRY_PAYLOAD) {
        return MurreErrorReply("forwarded multi-Raft proposal requires a typed replicated-entry payload");
    }
    try {
        input.entry = MurreDecodeReplicatedEntryForProposalCache(request.payload);
        // An entry that decodes to null is refused together with one whose identity differs from
        // the envelope, so the submission gets an entry that agrees with the fields sent beside
        // it.
        if (!input.entry || !MurreReplicatedEntryIdentityMatches(*input.entry, input)) {
            return MurreErrorReply(
                "forwarded multi-Raft proposal envelope does not match its typed replicated-entry "
                "payload");
        }
    } catch (std::exception& e) {
        return MurreErrorReply("forwarded multi-Raft proposal payload decode failed: " + ErrorData(e).RawMessage());
    }
    // The response repeats the group and request id from the result and not from the request,
    // along with the pending and applied indexes.
    auto result = MurreSubmitForwardedMultiRaftProposalToLocalLeader(input);
    return make_uniq<ForwardedMultiRaftProposalResponse>(result.code, result.raft_group_id, result.request_id,
                                                         result.pending_index, result.applied_index, result.reason);
}

// Carries out a membership action for a peer, in one of two forms. Actions starting with
// "orchestrate_" must name the base group and may not set the progress fields; the others act on
// the named group and pass those fields through.
unique_ptr<MurreMessage> MurreClusterNode::HandleForwardedGroupMembership(
    ForwardedGroupMembershipRequestMessage& request) {
    auto* service = raft_service.get();
    if (!cluster_options.enabled || !service || !service->IsStarted()) {
        return MurreErrorReply("Murre forwarded group membership requires a running Raft cluster server");
    }
    const auto& group = request.raft_group_id;
    auto identity = RequireForwardedPeerIdentity("forward_group_membership", group, request.origin_node_id);
    if (!identity.empty()) return MurreErrorReply(identity);
    // A membership change asked of another node, run here as the base group's leader.
    const bool orchestrated = StringUtil::StartsWith(request.action, "orchestrate_");
    const auto base = service->ClusterGroupId();
    // Comes before the membership lookup, so for an orchestrated action the lookup below is always
    // made against the base group.
    if (orchestrated && group != base) return MurreErrorReply("membership_orchestration_requires_base_group");
    auto verified = CurrentVerifiedPeerNodeId();
    auto member = service->CheckCommittedPeerIdentity(group, verified, 0, 0, false);
    // Lets a peer that is not a committed member of this group ask about readiness if it belongs
    // to the base group. A "readiness" request with intent_generation 7 gets this second lookup;
    // with 0 the first refusal stands. If the base lookup fails too, its reason is the one
    // reported.
    if (!member.authorized && request.intent_generation != 0 &&
        (request.action == "readiness" || request.action == "voter_readiness" ||
         request.action == "intent_readiness")) {
        member = service->CheckCommittedPeerIdentity(base, verified, 0, 0, false);
    }
    if (!member.authorized) {
        auto text = StringUtil::Format("group_auth_rejected,forward_group_membership,%s,%s,node_id=%s", group,
                                       member.reason, request.origin_node_id);
        RecordMtlsAdmissionRejection(text);
        return MurreErrorReply(text);
    }
    if (auto probe = ForwardedProbeRefusal(PROBE_MEMBERSHIP, "forward_group_membership", kForwardedRequestRejected))
        return probe;
    std::string result;
    if (orchestrated) {
        // Only orchestrate_add may carry an endpoint. The call below sends zeros for the last
        // three fields, so a request that sets one is refused instead of having its value silently
        // dropped.
        if ((request.action != "orchestrate_add" && !request.endpoint.empty()) || request.required_applied_index != 0 ||
            request.required_snapshot_index != 0 || request.intent_generation != 0) {
            return MurreErrorReply("membership_orchestration_invalid_fields");
        }
        result = service->OrchestrateGroupMembership(base, request.action, request.node_id, request.endpoint,
                                                     request.raft_id, 0, 0, 0);
    } else {
        result = service->OrchestrateGroupMembership(group, request.action, request.node_id, request.endpoint,
                                                     request.raft_id, request.required_applied_index,
                                                     request.required_snapshot_index, request.intent_generation);
    }
    // Success is judged by the "ok" prefix alone, and the full text goes back either way, so the
    // peer sees any details after it.
    if (StringUtil::StartsWith(result, "ok")) return make_uniq<SuccessResponse>(result);
    return MurreErrorReply(result);
}

}  // namespace duckdb

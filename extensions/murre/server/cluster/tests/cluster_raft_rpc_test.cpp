// Raft RPC intake: the dispatcher's preconditions, the envelope and batch refusals, group
// admission, the lease side channel and the responder stamp.
#include "extensions/murre/server/cluster/tests/cluster_test_support.hpp"
#include "extensions/murre/transport/raft_listener.hpp"

namespace murre_cluster_test {
namespace {

// A constant makes the stamp comparable. Both its upper and lower halves are non-zero, so a stamp
// cut to 32 bits on its way would not compare equal.
uint64_t FixedStamp() {
    return 0xABCD000000001234ULL;
}

// Adds a fixed responder stamp to the node fixture. The source is set through a free function and
// not on the node, so replacing the node does not undo it and TearDown has to.
class RaftRpcTest : public ClusterNodeTest {
   protected:
    void SetUp() override {
        ClusterNodeTest::SetUp();
        MurreSetRaftResponderStampSource(&FixedStamp);
    }
    void TearDown() override {
        MurreSetRaftResponderStampSource(nullptr);
        ClusterNodeTest::TearDown();
    }
    // Takes the message by value, so tests can pass a temporary or go on editing their own copy.
    // The default peer n1 holds Raft id 2 in the two-member script, which fits messages sent from
    // 2 to 1.
    unique_ptr<MurreMessage> Rpc(RaftRpcRequestMessage message, const std::string& peer = "n1") {
        return node->DispatchRaftMessage(message, peer);
    }
    // The inner messages are already encoded bytes, which lets a test put in oversized or foreign
    // content.
    unique_ptr<MurreMessage> Batch(std::vector<std::string> inner, const std::string& peer = "n1") {
        RaftRpcBatchRequestMessage batch(std::move(inner));
        return node->DispatchRaftMessage(batch, peer);
    }
};

// The first call has a valid peer and message, so the TLS option alone causes its refusal; the
// second turns TLS on and takes the peer away.
TEST_F(RaftRpcTest, DispatchRequiresMutualTlsAVerifiedPeerAndAService) {
    Make(kTwoMembers, NodeOptions(false));
    EXPECT_EQ(ErrorText(*Rpc(RaftRpc("msg", 2, 1))), "Raft-over-Murre mTLS client certificates are required");
    // A new node with mutual TLS replaces the first one, so the count of 1 below belongs to the
    // empty identity alone.
    TearDown();
    SetUp();
    Make();
    EXPECT_EQ(ErrorText(*Rpc(RaftRpc("msg", 2, 1), "")), "Raft-over-Murre mTLS identity is required");
    EXPECT_EQ(node->MtlsAdmissionRejections(), 1u);
    EXPECT_EQ(node->MtlsAdmissionLastReason(), "Raft-over-Murre mTLS identity is required");
}

// The envelope is checked against its own payload first, and only then is the sender checked
// against the group's members. Each refusal reaches the caller as error text and is recorded in
// the same words.
TEST_F(RaftRpcTest, EnvelopeAndAdmissionRefusalsAreRecorded) {
    Make();
    struct Case {
        // Changes one thing in an otherwise valid append from Raft id 2 to 1, so the refusal has a
        // single cause.
        std::function<void(RaftRpcRequestMessage&)> edit;
        std::string peer;
        std::string expected;
    };
    // Setting source_raft_id to 5 leaves 2 in the payload and fails as an envelope mismatch. To
    // get past that check, the rows with ids 3 to 1 and 2 to 2 build the whole message anew, so
    // payload and envelope agree and the membership check must refuse them. The unedited rows keep
    // source 2, which belongs to n1, and fail because n2 or n0 sends it.
    const Case cases[] = {
        {[](auto& m) { m.source_raft_id = 0; }, "n1",
         "raft_envelope_rejected,msg,source_raft_id_required,source_raft_id=0,target_raft_id=1,rpc_type=append_entries_"
         "request"},
        {[](auto& m) { m.target_raft_id = 0; }, "n1",
         "raft_envelope_rejected,msg,target_raft_id_required,source_raft_id=2,target_raft_id=0,rpc_type=append_entries_"
         "request"},
        {[](auto& m) { m.payload = "junk"; }, "n1",
         "raft_envelope_rejected,msg,payload_invalid,source_raft_id=2,target_raft_id=1,rpc_type=append_entries_"
         "request"},
        {[](auto& m) { m.source_raft_id = 5; }, "n1",
         "raft_envelope_rejected,msg,source_raft_id_mismatch,source_raft_id=5,target_raft_id=1,rpc_type=append_entries_"
         "request"},
        {[](auto& m) { m.target_raft_id = 5; }, "n1",
         "raft_envelope_rejected,msg,target_raft_id_mismatch,source_raft_id=2,target_raft_id=5,rpc_type=append_entries_"
         "request"},
        {[](auto& m) { m.rpc_type = "request_vote_request"; }, "n1",
         "raft_envelope_rejected,msg,rpc_type_mismatch,source_raft_id=2,target_raft_id=1,rpc_type=request_vote_"
         "request"},
        {[](auto& m) { m.bulk_rpc = true; }, "n1",
         "raft_envelope_rejected,msg,bulk_class_mismatch,source_raft_id=2,target_raft_id=1,rpc_type=append_entries_"
         "request"},
        // A peer outside the committed members, and one that writes from another node's id.
        {[](auto& m) { m = RaftRpc("msg", 3, 1); }, "n2",
         "group_auth_rejected,raft_rpc,msg,node_not_committed,node_id=n2,source_raft_id=3,target_raft_id=1"},
        {[](auto&) {}, "n2",
         "group_auth_rejected,raft_rpc,msg,raft_id_node_id_mismatch,node_id=n2,source_raft_id=2,target_raft_id=1"},
        {[](auto& m) { m = RaftRpc("msg", 2, 2); }, "n1",
         "group_auth_rejected,raft_rpc,msg,target_raft_id_mismatch,node_id=n1,source_raft_id=2,target_raft_id=2"},
        {[](auto&) {}, "n0",
         "group_auth_rejected,raft_rpc,msg,raft_id_node_id_mismatch,node_id=n0,source_raft_id=2,target_raft_id=1"},
        {[](auto& m) { m.group_id = "other"; }, "n1",
         "group_auth_rejected,raft_rpc,other,group_not_found,node_id=n1,source_raft_id=2,target_raft_id=1"},
    };
    // All twelve rows share one node, so the expected count rises by one with each.
    uint64_t count = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.expected);
        // Built afresh on each pass, so edits do not add up.
        auto message = RaftRpc("msg", 2, 1);
        c.edit(message);
        EXPECT_EQ(ErrorText(*Rpc(message, c.peer)), c.expected);
        EXPECT_EQ(node->MtlsAdmissionRejections(), ++count);
        EXPECT_EQ(node->MtlsAdmissionLastReason(), c.expected);
    }
}

// A missing listener is a failed RPC and not a refused peer: the reply keeps the normal response
// type, with ok false and an error text, and the rejection count stays 0.
TEST_F(RaftRpcTest, AnAdmittedRpcWithoutListenerIsAFailedResponseWithTheStampAndNotRecorded) {
    Make();
    auto reply = Rpc(RaftRpc("msg", 2, 1));
    // Must hold before the cast, since a refusal would come back as another message type.
    ASSERT_EQ(reply->header.type, MessageType::RAFT_RPC_RESPONSE);
    auto& rpc = reply->Cast<RaftRpcResponseMessage>();
    EXPECT_FALSE(rpc.ok);
    EXPECT_EQ(rpc.error, "Raft-over-Murre listener is not registered");
    EXPECT_EQ(rpc.responder_stamp, FixedStamp());
    EXPECT_EQ(node->MtlsAdmissionRejections(), 0u);
}

// Grants and revocations follow different rules. A grant counts only when the append itself
// succeeded, whereas a revocation is applied even though these RPCs all fail for want of a
// listener.
TEST_F(RaftRpcTest, LeaseGrantsOnlyOnAnOkResponseAndRevocationsOnlyWhenComplete) {
    Make();
    MurreFollowerReadLease grant{2, 9, 3, 100, 0, 1700000000000000, 100000};
    // Set by name, apart from the positional values; the service sees it as echo=77 in the
    // accepted-append test.
    grant.echo_stamp = 77;
    // Without a listener the response is not ok: the grant is ignored.
    auto message = RaftRpc("msg", 2, 1);
    message.follower_read_lease = grant;
    Rpc(message);
    for (auto& line : service->CallLog()) EXPECT_EQ(line.find("ObserveFollowerReadLease"), std::string::npos);
    // A revocation is applied and acknowledged; one with generation 0 is not.
    message = RaftRpc("msg", 2, 1);
    message.follower_read_lease_revocation = {2, 4, 3, 6};
    auto reply = Rpc(message);
    auto& rpc = reply->Cast<RaftRpcResponseMessage>();
    // The acknowledgement repeats the values of the revocation {2, 4, 3, 6}, so the sender can
    // tell which one was applied.
    EXPECT_EQ(rpc.follower_read_lease_revocation_ack.version, 2u);
    EXPECT_EQ(rpc.follower_read_lease_revocation_ack.generation, 4u);
    EXPECT_EQ(rpc.follower_read_lease_revocation_ack.membership_config_index, 6u);
    message = RaftRpc("msg", 2, 1);
    message.follower_read_lease_revocation = {2, 0, 3, 6};
    reply = Rpc(message);
    // Version 0 in the acknowledgement stands for none.
    EXPECT_EQ(reply->Cast<RaftRpcResponseMessage>().follower_read_lease_revocation_ack.version, 0u);
    // With acknowledgements dropped the revocation is still applied, and nothing is acknowledged.
    MurreSetRevocationAckDropSource([] { return true; });
    // Generation 5 instead of 4 makes this a new revocation and not a repeat of the acknowledged
    // one.
    message.follower_read_lease_revocation = {2, 5, 3, 6};
    reply = Rpc(message);
    // Put back here because the fixture's TearDown does not reset this source.
    MurreSetRevocationAckDropSource(nullptr);
    auto& dropped = reply->Cast<RaftRpcResponseMessage>().follower_read_lease_revocation_ack;
    // The fields are unsigned, so a sum of 0 covers all four in one check.
    EXPECT_EQ(dropped.version + dropped.generation + dropped.term + dropped.membership_config_index, 0u);
    size_t revocations = 0;
    // rfind at position 0 is a prefix test, and its result adds 0 or 1. Generations 4 and 5 reach
    // the service and generation 0 does not, which makes 2.
    for (auto& line : service->CallLog()) revocations += line.rfind("RevokeFollowerReadLease", 0) == 0;
    EXPECT_EQ(revocations, 2u);
}

// The group's Raft server: accepts every append.
struct Accepting final : nuraft::msg_handler {
    // The answer travels the other way, so the request's destination becomes its source. It keeps
    // the request's term, gives 11 as the next index and true for accepted.
    nuraft::ptr<nuraft::resp_msg> process_req(nuraft::req_msg& request, const nuraft::req_ext_params&) override {
        return std::make_shared<nuraft::resp_msg>(request.get_term(), nuraft::msg_type::append_entries_response,
                                                  request.get_dst(), request.get_src(), 11, true);
    }
};

// The counterpart of the ignored grant: the same values, but with a listener whose handler accepts
// the append, so the response is ok and the grant goes on to the service.
TEST_F(RaftRpcTest, AGrantOnAnAcceptedAppendReachesTheServiceWithItsEcho) {
    Make();
    // Group msg and Raft id 1 match the target of the RPC. The node is never handed this listener,
    // yet finds it when it dispatches.
    auto listener = std::make_shared<MurreRaftListener>("msg", 1);
    // Held as a pointer to the base type because NuRaft's listen takes a reference to exactly
    // that.
    nuraft::ptr<nuraft::msg_handler> handler = std::make_shared<Accepting>();
    listener->listen(handler);
    auto message = RaftRpc("msg", 2, 1);
    message.follower_read_lease = {2, 9, 3, 100, 0, 1700000000000000, 100000};
    message.follower_read_lease.echo_stamp = 77;
    auto reply = Rpc(message);
    ASSERT_EQ(reply->header.type, MessageType::RAFT_RPC_RESPONSE);
    auto& rpc = reply->Cast<RaftRpcResponseMessage>();
    EXPECT_TRUE(rpc.ok) << rpc.error;
    EXPECT_EQ(rpc.responder_stamp, FixedStamp());
    EXPECT_EQ(service->CallLog().back(), "ObserveFollowerReadLease msg 2 generation=9 echo=77");
    // The response bytes carry the stamp as their own property.
    auto bytes = Encode(*Rpc(RaftRpc("msg", 2, 1)));
    // A round trip through the encoded bytes shows that the stamp is part of the wire form and not
    // only a field in memory.
    auto decoded = MurreMessage::FromBytes(reinterpret_cast<const_data_ptr_t>(bytes.data()), bytes.size());
    EXPECT_EQ(decoded->Cast<RaftRpcResponseMessage>().responder_stamp, FixedStamp());
    listener->stop();
}

// A batch holds 1 to 64 messages and at most 4 MiB of inner bytes; both edges of each limit are
// tried, apart from an empty size.
TEST_F(RaftRpcTest, BatchCountAndSizeLimits) {
    Make();
    auto heartbeat = Encode(RaftRpc("msg", 2, 1));
    // The copies all name the same group, so a batch may repeat a group and still gets one
    // response for each message.
    auto batch_of = [&](size_t n) { return std::vector<std::string>(n, heartbeat); };
    EXPECT_EQ(ErrorText(*Batch({})), "raft_heartbeat_batch_rejected,invalid_group_count=0");
    EXPECT_EQ(ErrorText(*Batch(batch_of(65))), "raft_heartbeat_batch_rejected,invalid_group_count=65");
    for (size_t n : {size_t(1), size_t(64)}) {
        auto reply = Batch(batch_of(n));
        ASSERT_EQ(reply->header.type, MessageType::RAFT_RPC_BATCH_RESPONSE);
        EXPECT_EQ(reply->Cast<RaftRpcBatchResponseMessage>().responses.size(), n);
    }
    // 4 MiB of inner bytes pass the size check (and then fail to decode); one more is refused.
    std::string big(4194304 - heartbeat.size(), 'x');
    // The exception comes from decoding the filler, which happens only after the size check has
    // let the batch through; a size refusal would have been an error reply.
    EXPECT_THROW(Batch({heartbeat, big}), std::exception);
    EXPECT_EQ(ErrorText(*Batch({heartbeat, big + "x"})), "raft_heartbeat_batch_rejected,wire_bytes_exceeded");
    // The three are the counts 0 and 65 and the oversized batch. Neither the answered batches nor
    // the one that threw is recorded.
    EXPECT_EQ(node->MtlsAdmissionRejections(), 3u);
}

// A problem with one group stays in that group's response, and the batch still answers the others
// in request order. Only an inner message of the wrong kind fails the batch as a whole.
TEST_F(RaftRpcTest, ABatchAnswersEachGroupAndRefusesOnlyTheBadOne) {
    Make("group msg\nmember msg n0 1\nmember msg n1 2\nmember g2 n1 2\nmember g2 n0 1\n");
    // The last argument makes this an append that is not a heartbeat, which a batch does not take
    // even from a valid member.
    auto append = RaftRpc("g2", 2, 1, true);
    auto reply = Batch({Encode(RaftRpc("msg", 2, 1)), Encode(append), Encode(RaftRpc("nope", 2, 1))});
    ASSERT_EQ(reply->header.type, MessageType::RAFT_RPC_BATCH_RESPONSE);
    auto& responses = reply->Cast<RaftRpcBatchResponseMessage>().responses;
    ASSERT_EQ(responses.size(), 3u);
    // Collected in response order, so the index ties each error to the request at the same place.
    std::vector<std::string> errors;
    for (auto& bytes : responses) {
        auto inner = MurreMessage::FromBytes(reinterpret_cast<const_data_ptr_t>(bytes.data()), bytes.size());
        ASSERT_EQ(inner->header.type, MessageType::RAFT_RPC_RESPONSE);
        auto& rpc = inner->Cast<RaftRpcResponseMessage>();
        EXPECT_EQ(rpc.responder_stamp, FixedStamp());
        EXPECT_FALSE(rpc.ok);
        errors.push_back(rpc.error);
        if (rpc.group_id == "g2") {
            // The ids are swapped against the request from 2 to 1, for a refused message as well.
            EXPECT_EQ(rpc.source_raft_id, 1u);
            EXPECT_EQ(rpc.target_raft_id, 2u);
        }
    }
    // This one passed admission and fails only because no listener exists; the other two were
    // refused before that.
    EXPECT_EQ(errors[0], "Raft-over-Murre listener is not registered");
    EXPECT_NE(errors[1].find("raft_heartbeat_batch_rejected,g2,non_heartbeat_rpc,rpc_type=append_entries_request"),
              std::string::npos);
    EXPECT_NE(errors[2].find("group_auth_rejected,raft_rpc,nope,group_not_found"), std::string::npos);
    // A message that is no Raft RPC refuses the whole batch.
    EXPECT_EQ(ErrorText(*Batch({Encode(RaftRpc("msg", 2, 1)), Encode(SuccessResponse())})),
              "raft_heartbeat_batch_rejected,invalid_inner_type=SUCCESS_RESPONSE");
}

}  // namespace
}  // namespace murre_cluster_test

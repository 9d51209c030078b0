// The authorization probe's modes against a probe node that enforces Raft-id ownership, its mode
// refusals, and the reply formatter for each reply type.
#include <gtest/gtest.h>

#include "duckdb.hpp"
#include "extensions/murre/probes/membership/auth_request_probe.hpp"
#include "extensions/murre/probes/probe_node/probe_node_tool.hpp"
#include "extensions/murre/transport/tests/raft_transport_test_support.hpp"
#include "extensions/murre/wire/murre_raft_rpc_messages.hpp"
#include "extensions/murre/wire/murre_session_messages.hpp"
#include "extensions/murre/wire/murre_write_messages.hpp"

namespace duckdb {
namespace {

// Returns the message without its exception type, or an empty string when nothing is thrown, so a
// comparison with an expected message also fails when the call wrongly succeeds.
std::string Failure(const std::function<void()>& run) {
    try {
        run();
    } catch (const std::exception& e) {
        return ErrorData(e).RawMessage();
    }
    return "";
}

TEST(MembershipAuthProbe, ModesAgainstAProbeNode) {
    auto nodes = raft_test::CertDir() + "/nodes";
    MurreTlsOptions tls{nodes + "/n0.pem", nodes + "/n0.key", nodes + "/ca.pem", true};
    // Raft id 1 belongs to n1 and id 2 to n0. The server presents the n0 certificate and the
    // request the n1 certificate, so source 1 and target 2 fit both ends.
    const auto owners = MurreParseProbeNodeOwners("n1=1,n0=2");
    // The handler needs the server to learn who is calling, but it is passed to the constructor
    // before the server pointer exists. Until the store below, the peer name is empty, which owns
    // no Raft id. Both this and the owner map are captured by reference and are declared before
    // the server so that they outlive it.
    std::atomic<HttpMurreServer*> self{nullptr};
    auto server = std::make_unique<HttpMurreServer>(
        weak_ptr<DatabaseInstance>(), MurreUri("murre:127.0.0.1:0", true), tls, [&](const std::string& body) {
            auto* serving = self.load();
            return MurreProbeNodeDispatch(owners, serving ? serving->CurrentVerifiedPeerNodeId() : "", body);
        });
    self = server.get();
    MurreMembershipAuthRequest request;
    // The server was asked for port 0, so the system picked one, and the request must use the port
    // it reports.
    request.endpoint = "murre:127.0.0.1:" + std::to_string(server->ListenUri().port);
    request.expected_node_id = "n0";
    request.raft_group_id = "g";
    request.origin_node_id = "n1";
    request.source_raft_id = 1;
    request.target_raft_id = 2;
    request.cert_file = nodes + "/n1.pem";
    request.key_file = nodes + "/n1.key";
    request.client_ca_file = nodes + "/ca.pem";
    // Each mode works on a copy, so the base request stays valid for the next one.
    auto answer = [&](const std::string& mode) {
        auto r = request;
        r.mode = mode;
        return MurreGroupMembershipAuthRequestProbe(r);
    };
    // Matching ids reach the (absent) listener: an answer, not a refusal of the sender.
    auto matching = answer("raft");
    // Calling rfind with position 0 tests for a prefix. Either kind of reply is accepted, and the
    // next check rules out the one error that would mean the sender was refused.
    EXPECT_TRUE(matching.rfind("response,", 0) == 0 || matching.rfind("error,", 0) == 0) << matching;
    EXPECT_EQ(matching.find("does not own"), std::string::npos) << matching;
    // Each of these modes must come back as an error reply. Only the prefix is compared, so the
    // wording of the refusal may change.
    for (const char* mode : {"raft_outer_source_zero", "raft_inner_source_mismatch", "raft_inner_target_mismatch",
                             "raft_outer_join_inner_vote", "raft_bulk_mismatch"}) {
        auto refused = answer(mode);
        EXPECT_EQ(refused.rfind("error,", 0), 0u) << mode << ": " << refused;
    }
    // Another node's Raft id: refused as not owned.
    auto other = request;
    other.mode = "raft";
    // Id 2 belongs to n0 while the certificate still says n1, so the ownership check must refuse
    // the sender by that id.
    other.source_raft_id = 2;
    EXPECT_NE(MurreGroupMembershipAuthRequestProbe(other).find("does not own raft_id 2"), std::string::npos);
    // The probe node serves no forwarded read index: an error answer, not a transport failure.
    EXPECT_EQ(answer("forward_read_index").rfind("error,", 0), 0u);
    // An unknown mode throws instead of returning an error text, so a misspelt mode cannot pass
    // for a refusal by the server.
    EXPECT_EQ(Failure([&] { answer("raft_nope"); }), "unknown Raft membership auth probe mode 'raft_nope'");
    EXPECT_EQ(Failure([&] { answer("bogus"); }), "unknown group membership auth probe mode 'bogus'");
    // Closing comes before waiting, so that the handlers still running can drain before the
    // objects they use are destroyed.
    server->Close();
    server->WaitForHandlers();
}

TEST(MembershipAuthProbe, BuildersAndReplyTexts) {
    MurreMembershipAuthRequest r;
    r.raft_group_id = "g";
    r.origin_node_id = "n1";
    r.source_raft_id = 4;
    r.mode = "forward_group_membership";
    auto& membership = MurreBuildMembershipAuthMessage(r)->Cast<ForwardedGroupMembershipRequestMessage>();
    EXPECT_EQ(std::tie(membership.action, membership.node_id, membership.endpoint, membership.raft_id),
              std::make_tuple(std::string("probe"), std::string("n1"), std::string(""), uint64_t(4)));
    r.mode = "forward_typed_mutation";
    auto typed_message = MurreBuildMembershipAuthMessage(r);
    auto& typed = typed_message->Cast<ForwardedTypedMutationRequestMessage>();
    // The expected values are fixed by the builder for this mode, since the request above sets
    // none of them.
    EXPECT_EQ(std::tie(typed.catalog_id, typed.payload_type, typed.timeout_ms),
              std::make_tuple(std::string("t119_auth"), uint32_t(19), uint64_t(5000)));
    r.mode = "forward_multiraft_proposal";
    auto proposal_message = MurreBuildMembershipAuthMessage(r);
    auto& proposal = proposal_message->Cast<ForwardedMultiRaftProposalRequestMessage>();
    EXPECT_EQ(proposal.payload_type, "murre.replicated_entry.v1");
    EXPECT_EQ(proposal.table_id, "t119_auth.__murre_replicated_entry");
    EXPECT_EQ(proposal.request_id, "t119-auth:typed:1:s1:membership");
    EXPECT_EQ(proposal.raft_group_id, "g");

    SuccessResponse success("meta");
    EXPECT_EQ(MurreProbeFormatMembershipAuthResponse(success), "success,meta");
    // The reply carries code 3 and the reason no. The text keeps these two and leaves out the
    // group, the request id and the indexes.
    ForwardedMultiRaftProposalResponse refused(3, "g", "r", 0, 0, "no");
    EXPECT_EQ(MurreProbeFormatMembershipAuthResponse(refused), "forward_multiraft,3,no");
    ErrorResponse error("denied here");
    auto text = MurreProbeFormatMembershipAuthResponse(error);
    EXPECT_EQ(text.rfind("error,", 0), 0u);
    EXPECT_NE(text.find("denied here"), std::string::npos) << text;
    // A reply type without a format of its own falls back to the name of its message type.
    RaftRpcResponseMessage other;
    EXPECT_EQ(MurreProbeFormatMembershipAuthResponse(other), "response,RAFT_RPC_RESPONSE");
}

}  // namespace
}  // namespace duckdb

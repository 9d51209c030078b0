// The write path of a cluster node over the scripted service: leader proposals, ingress and its
// one retry, appends, and the four forwarded requests. The seams owned elsewhere are test
// installations that record their calls.
#include <barrier>
#include <functional>
#include <future>
#include <thread>

#include "duckdb/common/string_util.hpp"
#include "extensions/murre/apply/dml/sql_group_registry.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_outcome.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_schema.hpp"
#include "extensions/murre/apply/replicated/replicated_request_dedup.hpp"
#include "extensions/murre/server/cluster/tests/cluster_test_support.hpp"
#include "extensions/murre/server/murre_admission_hooks.hpp"
#include "extensions/murre/server/murre_session.hpp"
#include "extensions/murre/wire/murre_rejection.hpp"
#include "extensions/murre/wire/murre_typed_mutation_entries.hpp"
#include "extensions/murre/wire/murre_typed_payloads.hpp"

namespace murre_cluster_writes_test {
using namespace murre_cluster_test;
namespace {

constexpr const char* kCatalog = "11111111-1111-1111-1111-111111111111";
constexpr uint32_t kAppendChunk = 3, kDropTable = 4, kDeleteRows = 12;

// Two voters of the base group and of group g, this node leading both.
std::string Script(const std::string& extra = "", const std::string& g_leader = "1") {
    return std::string(kTwoMembers) + "member g n0 1\nmember g n1 2\nleader g " + g_leader +
           "\napplied g 5\nbind msg\nbind g\n" + extra;
}

std::string Detail(const std::string& text, const std::string& key) {
    return MurreFindRejectionDetail(MurreExtractRejection(text), key);
}

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The seams, recording what they were asked.
struct Seams {
    std::mutex lock;
    std::vector<std::string> calls;
    std::function<void(uint32_t payload_type, const std::string& request_id)> validate;
    bool bind_back = true;

    void Record(const std::string& call) {
        std::lock_guard guard(lock);
        calls.push_back(call);
    }
    size_t Count(const std::string& prefix) {
        std::lock_guard guard(lock);
        return std::count_if(calls.begin(), calls.end(), [&](auto& c) { return StringUtil::StartsWith(c, prefix); });
    }
    void Install() {
        MurreClusterWriteSeams seams;
        seams.bind_internal_connection = [this](const MurreClusterCatalogLease& lease, Connection&) {
            Record("bind " + lease->GroupId());
        };
        seams.bind_connection_to_default = [this](const MurreClusterCatalogLease&, Connection&) {
            Record("unbind");
            return bind_back;
        };
        seams.classify_proposal_lock = [](Connection&, const std::string&, const std::string&, uint32_t type,
                                          const std::string&) {
            return type == kAppendChunk ? MurreTypedMutationProposalLockMode::shared
                                        : MurreTypedMutationProposalLockMode::exclusive;
        };
        seams.validate_pre_proposal = [this](Connection&, const std::string& group, const std::string&,
                                             const std::string& tenant, const std::string& session, uint32_t type,
                                             const std::string& request_id, const std::string&,
                                             MurreTypedMutationProposalLockMode mode, const std::string&) {
            Record(StringUtil::Format("validate %s %s %s %u %s %d", group, tenant, session, type, request_id,
                                      static_cast<int>(mode)));
            if (validate) validate(type, request_id);
        };
        seams.format_apply_response = [](const std::string&, uint32_t, const std::string&, const std::string& outcome,
                                         const std::string& detail) { return "ok,stored," + outcome + "," + detail; };
        MurreInstallClusterWriteSeams(seams);
    }
};

class ClusterWrites : public ClusterNodeTest {
   protected:
    void SetUp() override {
        ClusterNodeTest::SetUp();
        murre_set_catalog_admission_hooks(nullptr, nullptr, nullptr);
        seams.Install();
        session.session_id = "S1";
        session.verified_member_peer = true;
    }
    void TearDown() override {
        ClusterNodeTest::TearDown();
        MurreResetClusterWriteSeamsForTesting();
        murre_set_catalog_admission_hooks(nullptr, nullptr, nullptr);
        MurreSetMachineErrorResponseProbeForTesting("off");
    }
    std::string Propose(uint32_t type = kDropTable, const std::string& request_id = "r1", uint64_t timeout = 0,
                        const std::string& group = "g", const std::string& tenant = "7") {
        return node->ProposeTypedMutationOnLeader(kCatalog, tenant, "S1", type, request_id, Payload(type), group, "",
                                                  timeout);
    }
    static std::string Payload(uint32_t type) {
        return type == kDropTable ? MurreEncodeDropTablePayload("main", "t") : std::string("payload");
    }
    TypedMutationRequestMessage Request(uint32_t type = kDropTable, const std::string& tenant = "7",
                                        const std::string& catalog = kCatalog, const std::string& group = "g") {
        return TypedMutationRequestMessage("S1", type, "r1", Payload(type), catalog, tenant, group, "");
    }
    std::string Handle(TypedMutationRequestMessage request) {
        auto reply = node->HandleTypedMutation(request, session);
        if (reply->header.type == MessageType::SUCCESS_RESPONSE) {
            return "SUCCESS " + reply->Cast<SuccessResponse>().result_metadata;
        }
        return ErrorText(*reply);
    }
    std::vector<std::string> Log(const std::string& prefix) {
        std::vector<std::string> lines;
        for (auto& line : service->CallLog()) {
            if (StringUtil::StartsWith(line, prefix)) lines.push_back(line);
        }
        return lines;
    }
    uint64_t InFlight() { return node->Admission().Snapshot().in_flight; }

    Seams seams;
    MurreSession session;
};

TEST_F(ClusterWrites, ALeaderValidatesOnAPooledBoundConnectionAndAppends) {
    Make(Script("answer AppendReplicatedEntry ok,applied_index=9\n"));
    EXPECT_EQ(Propose(), "ok,applied_index=9");
    EXPECT_EQ(Propose(kDropTable, "r2"), "ok,applied_index=9");
    EXPECT_EQ(node->ValidationConnectionsCreated(), 1u);
    EXPECT_EQ(node->PooledValidationConnections(), 1u);
    EXPECT_EQ(seams.Count("bind g"), 2u);
    EXPECT_EQ(seams.Count("unbind"), 2u);
    EXPECT_EQ(seams.Count("validate g 7 S1 4 r1 1"), 1u);
    EXPECT_EQ(InFlight(), 0u);
    // A connection that cannot return to the default catalog is never reused.
    seams.bind_back = false;
    EXPECT_EQ(Propose(kDropTable, "r3"), "ok,applied_index=9");
    EXPECT_EQ(node->PooledValidationConnections(), 0u);
}

TEST_F(ClusterWrites, RefusalsBeforeTheSubmissionAreOutcomeTexts) {
    Make(Script("answer ApplyQuarantineRefusal local raft group is quarantined: bad\n", "2") + "leader h -1\n");
    auto follower = Propose();
    EXPECT_TRUE(StringUtil::StartsWith(follower, "murre_rejection_v1,not_leader,retry_later")) << follower;
    EXPECT_EQ(Detail(follower, "leader_id"), "2");
    auto unknown = Propose(kDropTable, "r1", 0, "h");
    EXPECT_EQ(MurreExtractRejection(unknown).details.size(), 0u) << unknown;
    EXPECT_EQ(Propose(kDropTable, "r1", 0, ""), "target_group_required");
    EXPECT_EQ(Detail(node->ProposeTypedMutationOnLeader(kCatalog, "7", "S1", 23, "r", "x", "msg", "", 0), "reason"),
              "internal_topic_frontier_payload");
    EXPECT_EQ(Detail(Propose(kDropTable, "r1", 0, "msg"), "reason"), "local raft group is quarantined: bad");
    EXPECT_EQ(seams.Count("validate"), 0u);
    EXPECT_EQ(InFlight(), 0u);
}

TEST_F(ClusterWrites, ASharedProposalValidatedDuringAnExclusiveOneIsValidatedAgain) {
    Make(Script());
    bool nested = false;
    seams.validate = [&](uint32_t type, const std::string&) {
        if (type != kAppendChunk || nested) return;
        nested = true;
        // An exclusive proposal of the same group commits while the shared one was validated.
        std::thread([&] { EXPECT_EQ(Propose(kDropTable, "ddl", 0, "g", "8"), "ok,appended"); }).join();
    };
    EXPECT_EQ(Propose(kAppendChunk, "append"), "ok,appended");
    EXPECT_EQ(seams.Count("validate g 7 S1 3 append 0"), 2u);
    EXPECT_EQ(seams.Count("validate g 8 S1 4 ddl 1"), 1u);
    EXPECT_EQ(Log("AppendReplicatedEntry").size(), 2u);
    EXPECT_EQ(node->ProposalGroupState("g")->exclusive_epoch.load(), 2u);
}

TEST_F(ClusterWrites, AFencedPayloadWaitsForTheApplyToReachTheCommitIndex) {
    Make(Script("commit g 9\n"));
    auto pending = Propose(kDeleteRows, "r1", 200);
    EXPECT_TRUE(StringUtil::StartsWith(pending, "murre_rejection_v1,validation_apply_pending,fail_fast")) << pending;
    EXPECT_EQ(Detail(pending, "group"), "g");
    EXPECT_EQ(Detail(pending, "index"), "9");
    // A payload without the fence goes on; a drain that does not finish refuses first.
    EXPECT_EQ(Propose(kDropTable), "ok,appended");
    EXPECT_EQ(node->LeaderAppliedValidationFenceForTesting(kDropTable, "g", 10), "ok,group=g,commit=9,applied=5");
    Make(Script("answer WaitForProposalCoalescerIdle false\n"));
    auto draining = node->LeaderExclusiveProposalFenceForTesting(13, "g", 10);
    EXPECT_EQ(Detail(draining, "reason"), "target group is still draining earlier proposals") << draining;
    EXPECT_EQ(InFlight(), 0u);
}

TEST_F(ClusterWrites, ARefusalOnACopyBehindItsCommitsIsCheckedAgainOnceItCaughtUp) {
    // Index 9 created the table the write needs; this leader has applied up to 5 when it validates.
    Make(Script("commit g 9\n"));
    int validations = 0;
    seams.validate = [&](uint32_t, const std::string& request_id) {
        ++validations;
        if (service->AppliedIndex("g") >= 9) return;
        if (request_id == "caught_up") service->SetAppliedIndexForTesting("g", 9);
        throw MurreDeterministicApplyException({1, 1, 1, 0, 0}, "typed mutation append target does not exist");
    };
    struct Case {
        uint32_t type;
        std::string request_id, answer;
        int validations;
    };
    // The copy catches up: the write goes in, shared or exclusive. It does not: the refusal stands.
    for (const auto& c : {Case{kDropTable, "stuck", "typed mutation append target does not exist", 1},
                          Case{kAppendChunk, "caught_up", "ok,appended", 2}}) {
        validations = 0;
        std::string answer;
        try {
            answer = Propose(c.type, c.request_id, 200);
        } catch (const std::exception& e) {
            answer = ErrorData(e).RawMessage();
        }
        EXPECT_EQ(answer, c.answer) << c.request_id;
        EXPECT_EQ(validations, c.validations) << c.request_id;
    }
    EXPECT_EQ(Log("WaitForAppliedIndex 9 g").size(), 2u);
    EXPECT_EQ(InFlight(), 0u);
}

TEST_F(ClusterWrites, ADeterministicFailureAnswersTheStoredOutcomeOrANoOpOrPropagates) {
    Make(Script());
    {
        // An earlier attempt of r1 committed.
        Connection connection(*db);
        MurreEnsureReplicatedInternalTables(connection);
        auto entry = MurreDecodeReplicatedEntry(
            MurreEncodeTypedMutationRequest("g", kCatalog, "7", "S1", kDropTable, "r1", Payload(kDropTable), ""));
        MurreStoreReplicatedOkOutcome(connection, entry, 3, 1);
    }
    seams.validate = [](uint32_t, const std::string& request_id) {
        if (request_id == "noop") throw MurreDeterministicApplyException({1, 1, 4, 0, 0}, "already there");
        if (request_id == "other") throw MurreDeterministicApplyException({1, 5, 0, 0, 0}, "unclassified");
        throw MurreDeterministicApplyException({1, 1, 1, 0, 0}, "table t does not exist");
    };
    EXPECT_EQ(Propose(kDropTable, "r1"), "ok,stored,ok,");
    EXPECT_EQ(Propose(kDropTable, "noop"), "ok,precondition_noop");
    EXPECT_EQ(
        Handle(TypedMutationRequestMessage("S1", kDropTable, "other", Payload(kDropTable), kCatalog, "7", "g", "")),
        "unclassified");
    EXPECT_EQ(node->ProposalGroupState("g")->exclusive_epoch.load(), 0u);
    EXPECT_EQ(Log("AppendReplicatedEntry").size(), 0u);
    // The pooled connection served each request in turn; the failed one destroyed it.
    EXPECT_EQ(node->ValidationConnectionsCreated(), 1u);
    EXPECT_EQ(node->PooledValidationConnections(), 0u);
    EXPECT_EQ(InFlight(), 0u);
}

TEST_F(ClusterWrites, TheTimeOutIsTheSettingOrAShorterRequestedOne) {
    Make(Script());
    struct Case {
        const char* setting;
        uint64_t requested;
        const char* appended;
    } cases[] = {{nullptr, 5000, "5000"}, {nullptr, 0, "30000"}, {"50", 0, "100"}, {"50", 60, "60"}};
    for (auto& c : cases) {
        Connection con(*db);
        auto set = c.setting ? std::string("SET GLOBAL murre_typed_mutation_proposal_timeout_ms = ") + c.setting
                             : std::string("RESET GLOBAL murre_typed_mutation_proposal_timeout_ms");
        ASSERT_FALSE(con.Query(set)->HasError());
        ASSERT_EQ(Propose(kDropTable, "r1", c.requested), "ok,appended");
        EXPECT_TRUE(StringUtil::EndsWith(Log("AppendReplicatedEntry").back(), std::string(" ") + c.appended))
            << c.requested << " " << Log("AppendReplicatedEntry").back();
    }
}

TEST_F(ClusterWrites, AtMost32ValidationConnectionsStayPooled) {
    Make(Script());
    constexpr int kRequests = 40;
    std::barrier all_validating(kRequests);
    seams.validate = [&](uint32_t, const std::string&) { all_validating.arrive_and_wait(); };
    std::vector<std::future<std::string>> done;
    for (int i = 0; i < kRequests; ++i) {
        done.push_back(std::async(std::launch::async, [&, i] {
            return Propose(kAppendChunk, "a" + std::to_string(i), 0, "g", std::to_string(i + 1));
        }));
    }
    for (auto& d : done) EXPECT_EQ(d.get(), "ok,appended");
    EXPECT_EQ(node->ValidationConnectionsCreated(), static_cast<uint64_t>(kRequests));
    EXPECT_EQ(node->PooledValidationConnections(), 32u);
    EXPECT_EQ(InFlight(), 0u);
}

TEST_F(ClusterWrites, AGoneDatabaseIsAnIoErrorAndReleasesTheAdmission) {
    Make(Script());
    db.reset();
    try {
        FAIL() << node->ProposeTypedMutationOnLeader(kCatalog, "7", "S1", kDropTable, "r1", "x", "g", "", 0);
    } catch (IOException& e) {
        EXPECT_EQ(ErrorData(e).RawMessage(), "Database was closed");
    }
    EXPECT_EQ(InFlight(), 0u);
}

// Payload of the empty-body proposal seams refuse when nothing is installed.
TEST_F(ClusterWrites, UninstalledSeamsRefuseAndNeverSucceed) {
    Make(Script());
    MurreResetClusterWriteSeamsForTesting();
    EXPECT_EQ(Handle(Request()), "BindInternalConnection is not available in this build");
    EXPECT_EQ(InFlight(), 0u);
    EXPECT_EQ(node->PooledValidationConnections(), 0u);
}

int32_t OwnerSeven(const char*, uint32_t, const char*, const char*, int32_t* owner, char*, uint64_t) {
    *owner = 7;
    return 0;
}
int32_t Planner(const char*, const char*, const char*, int32_t*, char*, uint64_t, char*, uint64_t, char*, uint64_t,
                char*, uint64_t) {
    return 0;
}
void Closed(const char*) {}

TEST_F(ClusterWrites, IngressRefusesInStepOrder) {
    Make(Script());
    const char* trusted = "Trusted cluster catalog operation requires canonical catalog_id and non-zero u32 tenant_id";
    struct Case {
        const char* name;
        TypedMutationRequestMessage request;
        const char* expected;
    } cases[] = {
        {"no group", Request(kDropTable, "7", kCatalog, ""), "Murre typed mutation requires explicit raft_group_id"},
        {"tenant 0", Request(kDropTable, "0"), trusted},
        {"tenant past 32 bits", Request(kDropTable, "4294967296"), trusted},
        {"leading zero", Request(kDropTable, "07"), trusted},
        {"no tenant", Request(kDropTable, ""), trusted},
        {"upper-case catalog", Request(kDropTable, "7", "11111111-1111-1111-1111-11111111111A"), trusted},
        {"membership intent", Request(20), "internal_control_payload"},
        {"residency", Request(21), "internal_control_payload"},
        {"scope binding", Request(22), "internal_control_payload"},
        {"topic frontier", Request(23), "internal_topic_frontier_payload"},
        {"payload type 0 reaches the encoder", Request(0), "unsupported ReplicatedEntry payload_type: 0"},
        {"payload type 17 reaches the encoder", Request(17), "unsupported ReplicatedEntry payload_type: 17"},
    };
    for (auto& c : cases) {
        auto reply = Handle(std::move(c.request));
        EXPECT_TRUE(Has(reply, c.expected)) << c.name << ": " << reply;
    }

    auto other_group = Request();
    other_group.catalog_group = "elsewhere";
    auto refusal = Handle(std::move(other_group));
    EXPECT_EQ(Detail(refusal, "reason"), "catalog_group_binding_mismatch") << refusal;
    EXPECT_EQ(Detail(refusal, "catalog_group"), "elsewhere");
    EXPECT_EQ(Detail(node->CatalogGroupBindingRefusal("", ""), "group"), "<empty>");
    EXPECT_EQ(Detail(node->CatalogGroupBindingRefusal("h", ""), "catalog_group"), "<base>");

    session.verified_member_peer = false;
    session.cluster_token_session = true;
    EXPECT_EQ(Handle(Request(kDropTable, "0")),
              "Cluster-control catalog operation requires canonical catalog_id and non-zero u32 tenant_id");
    session.cluster_token_session = false;
    EXPECT_EQ(Handle(Request(kDropTable, "0")),
              "Generic cluster catalog operation requires canonical catalog_id and non-zero u32 tenant_id");
    murre_set_catalog_admission_hooks(nullptr, &OwnerSeven, nullptr);
    EXPECT_EQ(Handle(Request()), "Catalog capability admission is misconfigured");
    murre_set_catalog_admission_hooks(&Planner, &OwnerSeven, &Closed);
    EXPECT_EQ(Handle(Request(kDropTable, "8")),
              "Catalog capability storage-owner scope does not match request tenant_id");
    EXPECT_EQ(Handle(Request(kDropTable, "7")), "SUCCESS ok,appended");
    EXPECT_EQ(Handle(Request(kDropTable, "")), "SUCCESS ok,appended");
    EXPECT_EQ(seams.Count("validate g 7 S1 4"), 2u);
    EXPECT_EQ(InFlight(), 0u);
}

TEST_F(ClusterWrites, IngressChecksTheNodeFirst) {
    auto options = NodeOptions();
    options.role = "learner";
    Make(Script(), options);
    EXPECT_EQ(Handle(Request()), "Murre cluster learner nodes are read-only");
    options.role = "";
    Make(Script(), options);
    EXPECT_EQ(Handle(Request()), "Murre cluster node role must be voter or learner");
    Make(Script("started false\n"));
    EXPECT_EQ(Handle(Request()), "Murre cluster Raft is not started");
    EXPECT_EQ(ErrorText(*MurreRefuseClusterWriteWithoutNode(MessageType::TYPED_MUTATION_REQUEST)),
              "Murre cluster node role must be voter or learner");
}

TEST_F(ClusterWrites, AFollowerForwardsAgainWhileARetryableRefusalExplainsIt) {
    std::vector<MurreRejectionDetail> none;
    auto not_leader = MurreFormatRejection(0, none);
    std::vector<MurreRejectionDetail> node_wide = {{"admission_lane", "typed_mutation"}};
    std::vector<MurreRejectionDetail> lane = {{"admission_lane", "tenant_catalog_lane"}};
    std::vector<MurreRejectionDetail> unknown = {{"outcome", "unknown"}, {"reason", "proposal_timeout"}};
    std::vector<MurreRejectionDetail> unanswered = {{"reason", "earlier_attempt_unanswered"}};
    struct Case {
        const char* name;
        std::vector<std::string> answers;
        size_t forwards;
        std::string outcome;
    } cases[] = {
        {"not leader, then the new leader", {not_leader, "ok,applied_index=7"}, 2, "SUCCESS ok,applied_index=7"},
        {"node-wide overload", {MurreFormatRejection(2, node_wide), "ok,1"}, 2, "SUCCESS ok,1"},
        {"outcome unknown", {MurreFormatRejection(5, unknown), "ok,2"}, 2, "SUCCESS ok,2"},
        {"lane overload", {MurreFormatRejection(2, lane), "ok,3"}, 1, MurreFormatRejection(2, lane)},
        {"twice retryable", {not_leader, not_leader, "ok,4"}, 3, "SUCCESS ok,4"},
        {"a plain failure", {"raft_not_started"}, 1, "Murre typed mutation Raft proposal failed: raft_not_started"},
        // The first forward may have applied: a leader still starting cannot say it did not.
        {"a lost answer, then a starting leader",
         {MurreFormatRejection(9, none), "raft_not_started"},
         2,
         MurreFormatRejection(9, unanswered)},
        // Nor can a node whose group stopped applying, after an attempt that may have committed.
        {"an unconfirmed outcome, then a quarantined group",
         {MurreFormatRejection(5, unknown), "group is quarantined: committed apply failed at index 14: disk full"},
         2,
         MurreFormatRejection(9, unanswered)},
    };
    for (auto& c : cases) {
        std::string extra;
        for (auto& a : c.answers) extra += "answer ForwardTypedMutationToLeader " + a + "\n";
        Make(Script(extra, "2"));
        EXPECT_EQ(Handle(Request()), c.outcome) << c.name;
        auto forwards = Log("ForwardTypedMutationToLeader");
        EXPECT_EQ(forwards.size(), c.forwards) << c.name;
        // The retry keeps the request id, so a committed first attempt is answered from its outcome.
        for (auto& f : forwards) EXPECT_EQ(f, "ForwardTypedMutationToLeader g r1 5000") << c.name;
    }
}

TEST_F(ClusterWrites, AppendsGetSessionRequestIdsAndProposeNamedGroupsLikeDefaultOnes) {
    Make(Script("", "2"));
    auto append = [&](const std::string& schema, const std::string& table) {
        auto chunk = make_uniq<DataChunkWrapper>();
        chunk->chunk.Initialize(Allocator::DefaultAllocator(), {LogicalType::INTEGER});
        chunk->chunk.SetValue(0, 0, Value::INTEGER(1));
        chunk->chunk.SetCardinality(1);
        AppendRequestMessage request("S1", schema, table, std::move(chunk), "", kCatalog, "7", "g", "");
        auto reply = node->HandleClusterAppend(*db->instance, request, session);
        return reply->header.type == MessageType::SUCCESS_RESPONSE ? "SUCCESS" : ErrorText(*reply);
    };
    auto& registry = MurreMultiRaftSqlGroupRegistry::Instance();
    registry.PublishCommittedRecord(registry.PrepareNamedGroup("7", kCatalog, "main.named", "grp"), 1);
    EXPECT_EQ(append("main", "t"), "Murre cluster append Raft proposal failed: raft_not_started");
    EXPECT_EQ(append("main", "t"), "Murre cluster append Raft proposal failed: raft_not_started");
    EXPECT_EQ(append("", "t"), "Murre cluster append Raft proposal failed: raft_not_started");
    EXPECT_EQ(append("main", "named"), "Murre cluster append Raft proposal failed: raft_not_started");
    EXPECT_EQ(Log("ForwardTypedMutationToLeader"),
              (std::vector<std::string>{"ForwardTypedMutationToLeader g S1:append:main.t:1 5000",
                                        "ForwardTypedMutationToLeader g S1:append:main.t:2 5000",
                                        "ForwardTypedMutationToLeader g S1:append:.t:3 5000",
                                        "ForwardTypedMutationToLeader g S1:append:main.named:4 5000"}));
    auto options = NodeOptions();
    options.role = "learner";
    Make(Script(), options);
    EXPECT_EQ(append("main", "t"), "Murre cluster learner nodes are read-only");
}

class Forwarded : public ClusterWrites {
   protected:
    ForwardedTypedMutationRequestMessage Mutation(uint64_t timeout_ms = 5000, const std::string& origin = "n1",
                                                  uint32_t type = kDropTable, const std::string& group = "g") {
        return ForwardedTypedMutationRequestMessage(origin, kCatalog, "7", "S9", type, "fr", Payload(type), group, "",
                                                    timeout_ms);
    }
    std::string Reply(unique_ptr<MurreMessage> reply) {
        switch (reply->header.type) {
            case MessageType::SUCCESS_RESPONSE:
                return "SUCCESS " + reply->Cast<SuccessResponse>().result_metadata;
            case MessageType::FORWARDED_READ_INDEX_RESPONSE:
                return "read_index=" + std::to_string(reply->Cast<ForwardedReadIndexResponse>().read_index);
            case MessageType::FORWARDED_MULTIRAFT_PROPOSAL_RESPONSE: {
                auto& r = reply->Cast<ForwardedMultiRaftProposalResponse>();
                return StringUtil::Format("code=%d group=%s request=%s pending=%llu applied=%llu reason=%s", r.code,
                                          r.raft_group_id, r.request_id, r.pending_index, r.applied_index, r.reason);
            }
            default:
                return ErrorText(*reply);
        }
    }
    std::string Typed(ForwardedTypedMutationRequestMessage request) {
        return Reply(node->HandleForwardedTypedMutation(request));
    }
    std::string ReadIndex(const std::string& origin = "n1", const std::string& group = "g") {
        ForwardedReadIndexRequestMessage request(origin, group);
        return Reply(node->HandleForwardedReadIndex(request));
    }
    std::string Membership(const std::string& group, const std::string& action, const std::string& endpoint = "",
                           uint64_t intent = 0) {
        ForwardedGroupMembershipRequestMessage request(server->peer, group, action, "n1", endpoint, 2, 0, 0, intent);
        return Reply(node->HandleForwardedGroupMembership(request));
    }
};

TEST_F(Forwarded, ATypedMutationIsRefusedInStepOrder) {
    auto options = NodeOptions();
    options.role = "learner";
    Make(Script(), options);
    EXPECT_EQ(Typed(Mutation()), "Murre forwarded typed mutation requires a voter node");
    EXPECT_EQ(ReadIndex(), "Murre forwarded read-index requires a voter node");
    Make(Script("started false\n"));
    EXPECT_EQ(Typed(Mutation()), "Murre cluster Raft is not started");
    Make(Script());
    server->peer = "n1";
    for (uint64_t timeout : {0, 60001}) {
        EXPECT_EQ(Detail(Typed(Mutation(timeout)), "reason"), "forwarded_timeout_ms_out_of_range") << timeout;
    }
    for (uint64_t timeout : {1, 60000}) EXPECT_EQ(Typed(Mutation(timeout)), "SUCCESS ok,appended") << timeout;
    EXPECT_EQ(Log("AppendReplicatedEntry").back(),
              "AppendReplicatedEntry " +
                  std::to_string(MurreEncodeTypedMutationRequest("g", kCatalog, "7", "S9", kDropTable, "fr",
                                                                 Payload(kDropTable), "")
                                     .size()) +
                  " 30000");
    EXPECT_TRUE(Has(Typed(Mutation(5000, "N1")), "mtls_identity_mismatch,claimed_node_id=N1,verified_node_id=n1"));
    server->peer = "n2";
    EXPECT_EQ(Typed(Mutation(5000, "n2")),
              "group_auth_rejected,forward_typed_mutation,g,node_not_committed,node_id=n2");
    EXPECT_EQ(node->MtlsAdmissionLastReason(),
              "group_auth_rejected,forward_typed_mutation,g,node_not_committed,node_id=n2");
    server->peer = "n1";
    auto other = Mutation();
    other.catalog_group = "elsewhere";
    EXPECT_EQ(Detail(Typed(std::move(other)), "reason"), "catalog_group_binding_mismatch");
    auto binding = Mutation(5000, "n1", 22);
    binding.catalog_group = "elsewhere";
    EXPECT_EQ(Typed(std::move(binding)), "SUCCESS ok,appended");
    EXPECT_EQ(Detail(Typed(Mutation(5000, "n1", 20)), "reason"), "internal_membership_intent_payload");
    auto group_register = Mutation(7000, "n1", 19);
    group_register.payload = "cg";
    EXPECT_EQ(Typed(std::move(group_register)), "raft_not_started");
    EXPECT_EQ(Log("EnsureCatalogGroup").back(), "EnsureCatalogGroup cg 7000");
    Make(Script("", "2") + "leader h -1\nmember h n1 2\nbind h\n");
    server->peer = "n1";
    EXPECT_EQ(Detail(Typed(Mutation()), "leader_id"), "2");
    auto unknown = Typed(Mutation(5000, "n1", kDropTable, "h"));
    EXPECT_TRUE(StringUtil::StartsWith(unknown, "murre_rejection_v1,not_leader,retry_later")) << unknown;
    EXPECT_EQ(MurreExtractRejection(unknown).details.size(), 0u);
}

TEST_F(Forwarded, TheInFlightLimitRefusesWithoutTakingAUnit) {
    Make(Script());
    server->peer = "n1";
    node->AddForwardedTypedMutationInFlightForTesting(255);
    EXPECT_EQ(Typed(Mutation()), "SUCCESS ok,appended");
    EXPECT_EQ(node->ForwardedTypedMutationMaxInFlightObserved(), 256u);
    node->AddForwardedTypedMutationInFlightForTesting(1);
    auto refused = Typed(Mutation());
    EXPECT_EQ(refused, "murre_rejection_v1,forward_overloaded,retry_later");
    EXPECT_EQ(node->ForwardedTypedMutationInFlight(), 256);
    EXPECT_EQ(node->ForwardedTypedMutationAdmissionRejections(), 1u);
    // The setting takes effect at once; a proposal that throws gives its unit back.
    Connection con(*db);
    ASSERT_FALSE(con.Query("SET GLOBAL murre_forwarded_typed_mutation_max_in_flight = 300")->HasError());
    seams.validate = [](uint32_t, const std::string&) { throw InvalidInputException("bad payload"); };
    EXPECT_EQ(Typed(Mutation()), "Murre forwarded typed mutation failed on the leader: bad payload");
    EXPECT_EQ(node->ForwardedTypedMutationInFlight(), 256);
    EXPECT_EQ(node->ForwardedTypedMutationMaxInFlight(), 300u);
    // The operator sees the same counters in the status rows; a counter below zero reads 0.
    auto row = [&](const std::string& key) {
        for (auto& kv : node->RaftInfo(false))
            if (kv.first == key) return kv.second;
        return std::string("<missing>");
    };
    EXPECT_EQ(row("murre_forwarded_typed_mutation_in_flight"), "256");
    EXPECT_EQ(row("murre_forwarded_typed_mutation_max_in_flight"), "300");
    EXPECT_EQ(row("murre_forwarded_typed_mutation_max_in_flight_observed"), "257");
    EXPECT_EQ(row("murre_forwarded_typed_mutation_admission_rejections"), "1");
    EXPECT_EQ(row("murre_typed_mutation_validation_connections_created"),
              std::to_string(node->ValidationConnectionsCreated()));
    EXPECT_EQ(row("murre_typed_mutation_validation_pool_size"), std::to_string(node->PooledValidationConnections()));
    node->AddForwardedTypedMutationInFlightForTesting(-300);
    EXPECT_EQ(row("murre_forwarded_typed_mutation_in_flight"), "0");
}

TEST_F(Forwarded, AReadIndexIsANumberOrRefused) {
    struct Case {
        const char* answer;
        std::string reply;
    } cases[] = {
        {"ok,42", "read_index=42"},
        {"ok, 7", "read_index=7"},
        {"ok,18446744073709551615", "read_index=18446744073709551615"},
        {"ok,-1", "Murre leader read-index returned a malformed index"},
        {"ok,12x", "Murre leader read-index returned a malformed index"},
        {"ok,", "Murre leader read-index returned a malformed index"},
        {"ok,18446744073709551616", "Murre leader read-index returned a malformed index"},
        {"not_leader", "not_leader"},
    };
    for (auto& c : cases) {
        Make(Script(std::string("answer ServeReadIndex ") + c.answer + "\n"));
        server->peer = "n1";
        EXPECT_EQ(ReadIndex(), c.reply) << c.answer;
    }
    EXPECT_EQ(Log("RequestFollowerReadLease").back(), "RequestFollowerReadLease g n1");
    server->peer = "n2";
    EXPECT_EQ(ReadIndex("n2"), "group_auth_rejected,forward_read_index,g,node_not_committed,node_id=n2");
    server->peer = "";
    EXPECT_TRUE(Has(ReadIndex(), "mtls_identity_required"));
}

TEST_F(Forwarded, EachProbeArmingFiresOnceOnItsOwnHandler) {
    Make(Script("answer ServeReadIndex ok,5\nanswer OrchestrateGroupMembership ok,done\n"));
    server->peer = "n1";
    EXPECT_EQ(MurreSetMachineErrorResponseProbeForTesting("forward_read_index_terminal"),
              "machine_error_response_probe=forward_read_index_terminal,previous=0");
    EXPECT_EQ(MurreSetMachineErrorResponseProbeForTesting("forward_read_index_terminal"),
              "machine_error_response_probe=forward_read_index_terminal,previous=2");
    EXPECT_EQ(Typed(Mutation()), "SUCCESS ok,appended");  // another handler's mode
    auto probe = ReadIndex();
    EXPECT_TRUE(StringUtil::StartsWith(probe, "murre_rejection_v1,request_rejected,fail_fast")) << probe;
    EXPECT_EQ(Detail(probe, "reason"), "machine_decoder_probe");
    EXPECT_EQ(Detail(probe, "seam"), "forward_read_index");
    EXPECT_EQ(ReadIndex(), "read_index=5");
    MurreSetMachineErrorResponseProbeForTesting("forward_typed_mutation_retryable");
    auto typed = Typed(Mutation());
    EXPECT_TRUE(StringUtil::StartsWith(typed, "murre_rejection_v1,forward_overloaded,retry_later")) << typed;
    EXPECT_EQ(Typed(Mutation()), "SUCCESS ok,appended");
    MurreSetMachineErrorResponseProbeForTesting("forward_group_membership_terminal");
    EXPECT_EQ(Detail(Membership("g", "add_learner"), "seam"), "forward_group_membership");
    EXPECT_EQ(Membership("g", "add_learner"), "SUCCESS ok,done");
    EXPECT_EQ(MurreSetMachineErrorResponseProbeForTesting("off"), "machine_error_response_probe=off,previous=0");
    EXPECT_THROW(MurreSetMachineErrorResponseProbeForTesting("Off"), InvalidInputException);
}

TEST_F(Forwarded, GroupMembershipChecksTheBaseGroupAndItsFields) {
    Make(Script("answer OrchestrateGroupMembership ok,orchestrated\nmember h n0 1\n"));
    server->peer = "n2";
    // Another group is refused before the peer's membership is asked.
    EXPECT_EQ(Membership("g", "orchestrate_remove"), "membership_orchestration_requires_base_group");
    EXPECT_EQ(Membership("msg", "orchestrate_remove"),
              "group_auth_rejected,forward_group_membership,msg,node_not_committed,node_id=n2");
    server->peer = "n1";
    EXPECT_EQ(Membership("msg", "orchestrate_remove", "murre:localhost:1"), "membership_orchestration_invalid_fields");
    EXPECT_EQ(Membership("msg", "orchestrate_remove"), "SUCCESS ok,orchestrated");
    EXPECT_EQ(Log("OrchestrateGroupMembership").back(), "OrchestrateGroupMembership msg orchestrate_remove n1");
    // A readiness with an intent generation may rest on the base group's membership.
    EXPECT_TRUE(Has(Membership("h", "readiness"), "node_not_committed"));
    EXPECT_EQ(Membership("h", "readiness", "", 5), "SUCCESS ok,orchestrated");
    EXPECT_TRUE(Has(Membership("h", "add_learner", "", 5), "node_not_committed"));
    auto options = NodeOptions();
    options.role = "learner";
    Make(Script("answer OrchestrateGroupMembership failed,scripted\n"), options);
    server->peer = "n1";
    EXPECT_EQ(Membership("g", "add_learner"), "failed,scripted");
}

TEST_F(Forwarded, AMultiRaftProposalMustCarryOneMatchingReplicatedEntry) {
    Make(Script());
    server->peer = "n1";
    auto proposal = [&](const std::string& payload_type, const std::string& request_id = "q1") {
        ForwardedMultiRaftProposalRequestMessage request("n1", 1, "7", kCatalog, "t", 1, 2, "s", "g", request_id, "", 0,
                                                         payload_type, "entry");
        return Reply(node->HandleForwardedMultiRaftProposal(request));
    };
    EXPECT_EQ(proposal("murre.replicated_entry.v2"),
              "forwarded multi-Raft proposal requires a typed replicated-entry payload");
    EXPECT_EQ(proposal("murre.replicated_entry.v1"),
              "forwarded multi-Raft proposal payload decode failed: unsupported ReplicatedEntry envelope_version: 0");
    MurreClusterWriteSeams runtime;
    runtime.decode_for_proposal_cache = [](const std::string& payload) -> std::shared_ptr<const MurreReplicatedEntry> {
        if (payload != "entry") throw InvalidInputException("undecodable");
        auto entry = std::make_shared<MurreReplicatedEntry>();
        entry->request_id = "q1";
        return entry;
    };
    runtime.entry_identity_matches = [](const MurreReplicatedEntry& entry,
                                        const MurreForwardedMultiRaftSubmission& envelope) {
        return entry.request_id == envelope.request_id;
    };
    runtime.submit_forwarded_proposal = [](const MurreForwardedMultiRaftSubmission& input) {
        MurreForwardedMultiRaftResult result;
        result.code = 1;
        result.raft_group_id = input.raft_group_id;
        result.request_id = input.request_id + "/" + input.verified_peer_node_id + "/" + input.origin_node_id;
        result.pending_index = 4;
        result.applied_index = 3;
        result.reason = input.entry ? "with_entry" : "";
        return result;
    };
    MurreInstallClusterWriteSeams(runtime);
    EXPECT_EQ(proposal("murre.replicated_entry.v1", "q2"),
              "forwarded multi-Raft proposal envelope does not match its typed replicated-entry payload");
    EXPECT_EQ(proposal("murre.replicated_entry.v1"),
              "code=1 group=g request=q1/n1/n1 pending=4 applied=3 reason=with_entry");
    auto options = NodeOptions();
    options.role = "learner";
    Make(Script(), options);
    server->peer = "n1";
    EXPECT_EQ(proposal("murre.replicated_entry.v1"),
              "code=1 group=g request=q1/n1/n1 pending=4 applied=3 reason=with_entry");
}

TEST_F(Forwarded, APlainServerRefusesEachKind) {
    struct Case {
        MessageType type;
        const char* text;
    } cases[] = {
        {MessageType::FORWARDED_TYPED_MUTATION_REQUEST,
         "Murre forwarded typed mutation requires a running Raft cluster server"},
        {MessageType::FORWARDED_READ_INDEX_REQUEST,
         "Murre forwarded read-index requires a running Raft cluster server"},
        {MessageType::FORWARDED_MULTIRAFT_PROPOSAL_REQUEST,
         "Murre forwarded multi-Raft proposal requires a running Raft cluster server"},
        {MessageType::FORWARDED_GROUP_MEMBERSHIP_REQUEST,
         "Murre forwarded group membership requires a running Raft cluster server"},
    };
    for (auto& c : cases) EXPECT_EQ(ErrorText(*MurreRefuseClusterWriteWithoutNode(c.type)), c.text);
    MurreClusterOptions plain;
    auto plain_node = std::make_shared<MurreClusterNode>(db->instance, plain);
    auto request = Mutation();
    EXPECT_EQ(ErrorText(*plain_node->HandleForwardedTypedMutation(request)),
              "Murre forwarded typed mutation requires a running Raft cluster server");
}

TEST(ForwardedIdentity, TheEnvelopeMustNameTheEntrysOwnRequest) {
    MurreResetClusterWriteSeamsForTesting();
    MurreReplicatedEntry entry;
    entry.group_id = "g";
    entry.tenant_id = "7";
    entry.catalog_id = "c";
    entry.request_id = "q1";
    auto matching = [] {
        MurreForwardedMultiRaftSubmission e;
        e.command_version = 1;
        e.tenant_id = "7";
        e.catalog_id = "c";
        e.table_id = "any table";
        e.shard_epoch = 1;
        e.shard_id = "g";
        e.raft_group_id = "g";
        e.request_id = "q1";
        return e;
    };
    EXPECT_TRUE(MurreReplicatedEntryIdentityMatches(entry, matching()));
    std::vector<std::function<void(MurreForwardedMultiRaftSubmission&)>> changes = {
        [](auto& e) { e.command_version = 2; }, [](auto& e) { e.tenant_id = "8"; },
        [](auto& e) { e.catalog_id = "C"; },    [](auto& e) { e.shard_epoch = 2; },
        [](auto& e) { e.bucket_id = 1; },       [](auto& e) { e.shard_id = "h"; },
        [](auto& e) { e.raft_group_id = "h"; }, [](auto& e) { e.request_id = "q2"; },
        [](auto& e) { e.request_epoch = "e"; }, [](auto& e) { e.request_sequence = 1; },
    };
    for (size_t i = 0; i < changes.size(); ++i) {
        auto envelope = matching();
        changes[i](envelope);
        EXPECT_FALSE(MurreReplicatedEntryIdentityMatches(entry, envelope)) << i;
    }
    // An ordered entry is version 2 and carries its epoch and sequence.
    entry.request_epoch = "e";
    entry.request_sequence = 9;
    auto ordered = matching();
    ordered.command_version = 2;
    ordered.request_epoch = "e";
    ordered.request_sequence = 9;
    EXPECT_TRUE(MurreReplicatedEntryIdentityMatches(entry, ordered));
}

}  // namespace
}  // namespace murre_cluster_writes_test

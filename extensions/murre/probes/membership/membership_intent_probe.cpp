// A self-contained run of the membership intent lifecycle on a private in-memory database, with
// a staged race between a stale fence refresh and a newer committed generation.
#include <atomic>
#include <thread>

#include "duckdb.hpp"
#include "duckdb/common/error_data.hpp"
#include "extensions/murre/apply/replicated/membership_intent.hpp"

namespace duckdb {
namespace {

// The applies, the fence refreshes and the closing row query share this owner id, so they all look
// at the same durable state.
const char* const kProbeOwner = "membership-probe-group";

// Expectation failures stay InvalidInputException: an internal error would invalidate the caller's database.
[[noreturn]] void FailProbe(const std::string& message) {
    throw InvalidInputException(message);
}

// Generation 1 starts as an add in which n3 joins as a learner with priority 0 beside the voter n1
// with priority 1. The later intents are copies of this one with a few fields changed, so changing
// a value here shifts what they test.
MurreMembershipIntent ProbeBaseIntent() {
    MurreMembershipIntent b;
    b.command = 1;
    b.generation = 1;
    b.operation = "add";
    b.node_id = "n3";
    b.endpoint = "https://127.0.0.1:9103";
    b.raft_id = 3;
    b.desired_peers = {{"n1", "https://127.0.0.1:9101", 1, false, 1}, {"n3", "https://127.0.0.1:9103", 3, true, 0}};
    return b;
}

// DuckDB's Query reports failure in its result instead of throwing, so this turns an error or a
// null result into an exception that names the step.
void ProbeSql(Connection& connection, const std::string& context, const std::string& sql) {
    auto result = connection.Query(sql);
    if (!result || result->HasError()) {
        throw InvalidInputException("%s: %s", context, result ? result->GetError() : std::string("no result"));
    }
}

void ProbeApplyInTransaction(Connection& connection, const MurreMembershipIntent& intent, const char* begin,
                             const char* commit, const char* rollback) {
    ProbeSql(connection, begin, "BEGIN TRANSACTION");
    try {
        auto payload = MurreEncodeMembershipIntentPayload(intent);
        MurreApplyDurableMembershipIntent(connection, kProbeOwner, payload);
        ProbeSql(connection, commit, "COMMIT");
    } catch (...) {
        // The rollback frees the connection for the next BEGIN. The probe goes on using the same
        // connection after each expected refusal, and a transaction left open would make that
        // BEGIN fail.
        ProbeSql(connection, rollback, "ROLLBACK");
        throw;
    }
}

void ProbeApply(Connection& connection, const MurreMembershipIntent& intent) {
    ProbeApplyInTransaction(connection, intent, "membership intent probe begin failed",
                            "membership intent probe commit failed", "membership intent probe rollback failed");
}

void ProbeExpectRefusal(Connection& connection, const MurreMembershipIntent& intent, const std::string& text) {
    try {
        ProbeApply(connection, intent);
    } catch (const std::exception& e) {
        // RawMessage leaves out the exception type prefix, and the match is a substring search, so
        // wording around the expected reason may differ.
        auto message = ErrorData(e).RawMessage();
        if (message.find(text) == std::string::npos) {
            FailProbe("membership intent probe expected '" + text + "', got '" + message + "'");
        }
        return;
    }
    // This must stay outside the try block. Its message contains the expected text, so the handler
    // above would take it for the refusal it was waiting for.
    FailProbe("membership intent probe expected rejection '" + text + "'");
}

}  // namespace

std::string MurreMembershipIntentProtocolProbe() {
    DuckDB db(nullptr);
    Connection connection(db);
    auto fence = std::make_shared<MurreMembershipLifecycleFence>();
    auto b = ProbeBaseIntent();
    if (!MurreMembershipIntentIdentityEqual(
            b, MurreDecodeMembershipIntentPayload(MurreEncodeMembershipIntentPayload(b)))) {
        FailProbe("membership intent probe MMI1 round trip changed the identity");
    }
    // Peer 0 is a voter, so priority 2 breaks the rule named in the refusal. It runs before the
    // first accepted apply, while no generation has been accepted yet.
    auto bad_priority = b;
    bad_priority.desired_peers[0].priority = 2;
    ProbeExpectRefusal(connection, bad_priority, "priority must be 0 for learners and 1 for voters");
    ProbeApply(connection, b);
    // Applying the same begin again must succeed, because a repeated command has to be harmless.
    ProbeApply(connection, b);
    // Generation 1 has begun but not completed, so a begin for generation 2 must be refused.
    auto second = b;
    second.generation = 2;
    ProbeExpectRefusal(connection, second, "another_generation_is_active");
    // The endpoint changes both in the intent and in its n3 peer, so the intent agrees with itself
    // and differs from the begin that was applied earlier.
    auto wrong_complete = b;
    wrong_complete.command = 2;
    wrong_complete.endpoint = "https://127.0.0.1:9199";
    wrong_complete.desired_peers[1].uri = "https://127.0.0.1:9199";
    ProbeExpectRefusal(connection, wrong_complete, "completion_identity_mismatch");
    auto complete = b;
    complete.command = 2;
    ProbeApply(connection, complete);
    ProbeApply(connection, complete);
    // Generation 1 is now complete, so the next one must be 2. Jumping from 1 to 3 is refused even
    // though nothing is active.
    auto third = b;
    third.generation = 3;
    ProbeExpectRefusal(connection, third, "generation_must_follow_durable_predecessor");
    // Promotion turns n3 into a voter, so its priority has to move from 0 to 1 with the learner
    // flag.
    auto p2 = b;
    p2.generation = 2;
    p2.operation = "promote";
    p2.endpoint = "";
    p2.desired_peers[1].learner = false;
    p2.desired_peers[1].priority = 1;
    ProbeApply(connection, p2);
    MurreRefreshMembershipLifecycleFence(connection, kProbeOwner, fence);
    // The expected fence values fit generation * 2 plus 1 while active: generation 2 active gives
    // 5, and 4 once it completes.
    if (!MurreMembershipLifecycleFenceActive(*fence) || fence->Load() != 5) {
        FailProbe("membership intent probe did not publish the active generation");
    }
    auto p2_complete = p2;
    p2_complete.command = 2;
    ProbeApply(connection, p2_complete);
    MurreRefreshMembershipLifecycleFence(connection, kProbeOwner, fence);
    if (MurreMembershipLifecycleFenceActive(*fence) || fence->Load() != 4) {
        FailProbe("membership intent probe did not clear the completed generation");
    }
    // The removal starts from the promoted state, and dropping the last desired peer, n3, leaves
    // n1 alone.
    auto r3 = p2;
    r3.generation = 3;
    r3.operation = "remove";
    r3.node_id = "n3";
    r3.raft_id = 3;
    r3.desired_peers.pop_back();

    // The stale refresh takes the hold with the fence mutex held; the newer one must wait for it.
    MurreArmMembershipFenceRefreshHold();
    std::string a_error;
    std::string b_error;
    std::atomic<bool> committed{false}, refreshed{false}, failed{false};
    std::thread a;
    std::thread b_thread;
    // The hold is released before the joins, since thread a may be parked on it and would never
    // end. The joinable checks let the catch block call this again after a normal call. Leaving
    // with a joinable std::thread would terminate the process.
    auto finish = [&] {
        MurreReleaseMembershipFenceRefreshHold();
        if (a.joinable()) a.join();
        if (b_thread.joinable()) b_thread.join();
    };
    try {
        a = std::thread([&] {
            try {
                // Each thread opens its own connection, because a transaction belongs to one
                // connection and the two threads overlap.
                Connection own(db);
                MurreRefreshMembershipLifecycleFence(own, kProbeOwner, fence);
            } catch (const std::exception& e) {
                a_error = ErrorData(e).RawMessage();
            }
        });
        // The newer generation may start only after the stale refresh is parked at the hold;
        // otherwise the two might simply run one after the other and prove nothing.
        if (!MurreWaitMembershipFenceRefreshHoldReached(5000)) {
            finish();
            FailProbe("membership intent probe did not reach the stale-refresh race seam");
        }
        b_thread = std::thread([&] {
            try {
                Connection own(db);
                ProbeApplyInTransaction(own, r3, "membership intent race begin failed",
                                        "membership intent race commit failed",
                                        "membership intent race rollback failed");
                committed = true;
                MurreRefreshMembershipLifecycleFence(own, kProbeOwner, fence);
                refreshed = true;
            } catch (const std::exception& e) {
                // The text is written before the flag is set, and it is read only after the join,
                // so the plain string needs no lock.
                b_error = ErrorData(e).RawMessage();
                failed = true;
            }
        });
        auto started = std::chrono::steady_clock::now();
        while (!committed && !failed && std::chrono::steady_clock::now() - started < std::chrono::seconds(5)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The commit does not wait for the hold, but the refresh after it should. These 50 ms give
        // a refresh that wrongly gets through time to show itself.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // This is sampled before finish releases the hold. Afterwards the refresh is expected to
        // complete, and an early one could no longer be told apart.
        bool early = refreshed.load();
        finish();
        if (!a_error.empty()) FailProbe(a_error);
        if (failed) FailProbe(b_error);
        if (!committed) FailProbe("membership intent probe did not commit the newer generation");
        // Generation 3 active is 3 * 2 + 1 = 7. A stale refresh that wrote last would leave the
        // value of completed generation 2, which is 4.
        if (early || !refreshed || fence->Load() != 7) {
            FailProbe("membership intent probe allowed a stale refresh to overwrite generation 3");
        }
    } catch (...) {
        finish();
        throw;
    }
    auto r3_complete = r3;
    r3_complete.command = 2;
    ProbeApply(connection, r3_complete);
    MurreRefreshMembershipLifecycleFence(connection, kProbeOwner, fence);
    // With a count of one, min(generation) is that row's generation and bool_or(active) its flag,
    // so one result row checks all three.
    auto rows = connection.Query(
        "SELECT count(*)::UBIGINT, min(generation)::UBIGINT, bool_or(active) FROM "
        "murre_internal.cluster_membership_intent WHERE owner_group_id = '" +
        std::string(kProbeOwner) + "'");
    if (!rows || rows->HasError()) {
        throw InvalidInputException("membership intent probe row-count query failed: %s",
                                    rows ? rows->GetError() : std::string("no result"));
    }
    if (rows->RowCount() != 1 || rows->GetValue(0, 0).GetValue<uint64_t>() != 1 ||
        rows->GetValue(1, 0).GetValue<uint64_t>() != 3 || rows->GetValue(2, 0).GetValue<bool>() ||
        MurreMembershipLifecycleFenceActive(*fence) || fence->Load() != 6) {
        FailProbe("membership intent probe durable state is not one inactive generation-3 row");
    }
    // A fixed text is enough here, because each failed check above throws before this line.
    return "ok,generation=3,rows=1,active=false,race=serialized";
}

}  // namespace duckdb

// The group state machine: committed batches, result windows, quarantine, snapshots and the
// recovery at start.
#include <gtest/gtest.h>

#include "extensions/murre/runtime/adapter/recovery.hpp"
#include "extensions/murre/runtime/adapter/state_machine.hpp"
#include "extensions/murre/runtime/batch_format.hpp"
#include "extensions/murre/runtime/registry.hpp"
#include "extensions/murre/runtime/snapshot_executor.hpp"
#include "extensions/murre/testing/adapter/blob_apply_target.hpp"
#include "extensions/murre/testing/adapter/group_cluster.hpp"

namespace duckdb {
namespace {

// Drives one group's state machine directly, with no Raft server around it: batches are encoded,
// committed at a chosen index, and their outcomes read back through a result cursor. Snapshots are
// cut into objects on one machine and fed to another, or built by hand as envelopes, to show which
// ones install and what a refused or half-done install leaves behind. The recovery cases set up a
// target, a log and a seed as a restart would find them, then compare error, installs and indexes.
// The targets decide whether a command is applied, refused or fails, and that choice drives
// results, digest and quarantine.
MurreMultiRaftProposalInput Prop(const std::string& id, const std::string& payload, const std::string& group = "g1") {
    MurreMultiRaftProposalInput p;
    p.raft_group_id = group;
    p.request_id = id;
    p.payload_type = "blob";
    p.payload = payload;
    return p;
}

// Encodes the proposals as one log entry, so they all share a single log index and a failure in
// one can affect the rest of the batch.
nuraft::ptr<nuraft::buffer> Batch(const std::vector<MurreMultiRaftProposalInput>& ps) {
    return nuraft::buffer::from_string(MurreEncodeMultiRaftProposalBatch(ps));
}

// A target that refuses ids starting with "no" and fails the whole batch on "boom".
class PickyTarget final : public MurreMultiRaftApplyTarget {
   public:
    void Open(const MurreMultiRaftApplyTargetRef&) override {}
    void Close() override {}
    void Apply(MurreMultiRaftAppliedCommand& c) override {
        if (c.request_id.rfind("no", 0) == 0) throw MurreMultiRaftApplyRejected("refused " + c.request_id);
        if (c.request_id == "boom") throw std::runtime_error("disk gone");
        // Reached only when neither branch above threw, so the index and the count cover accepted
        // commands alone. Commands of one batch carry the same log index: after three commands at
        // index 1, applied is 1, not 3.
        applied = c.log_index;
        ++count;
    }
    std::uint64_t AppliedIndex() override { return applied; }
    std::uint64_t applied = 0;
    int count = 0;
};

// One state machine with everything it shares with its group. The log and the machine use the same
// engine, so a quarantine the machine records can be read back there, and the latch and committed
// index are shared pointers that the tests watch from outside.
struct Machine {
    std::shared_ptr<MurreMultiRaftLogEngine> engine = MurreMakeMemoryLogEngine();
    std::shared_ptr<MurreMultiRaftGroupLogStore> log = std::make_shared<MurreMultiRaftGroupLogStore>("g1", engine);
    std::shared_ptr<std::atomic<bool>> latch = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<std::uint64_t>> committed = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<MurreMultiRaftApplyTarget> target;
    std::shared_ptr<MurreMultiRaftSnapshotExecutor> executor;
    std::shared_ptr<MurreMultiRaftStateMachine> sm;
    // Without an executor a snapshot request is answered before create_snapshot returns, which the
    // tests that read the outcome right after the call rely on.
    explicit Machine(std::shared_ptr<MurreMultiRaftApplyTarget> t = std::make_shared<PickyTarget>(),
                     std::shared_ptr<MurreMultiRaftSnapshotExecutor> e = nullptr)
        : target(std::move(t)), executor(std::move(e)) {
        sm = std::make_shared<MurreMultiRaftStateMachine>("g1", "s1", target, log, engine, latch, executor, committed,
                                                          nullptr);
    }
    // Several tests end with the group quarantined. The latch is cleared through the same exchange
    // function the tests use to change it, not by a plain store to the atomic.
    ~Machine() { MurreExchangeApplyQuarantineLatch(*latch, false); }
    // Returns the bytes the machine answers the commit with. For the batch a, no1, c that is "c",
    // the id of the last proposal, even though the middle one was refused.
    std::string Commit(std::uint64_t idx, const std::vector<MurreMultiRaftProposalInput>& ps) {
        auto b = Batch(ps);
        return std::string(sm->commit(idx, *b)->view());
    }
};

TEST(StateMachine, CommitOutcomesWindowAndDigest) {
    Machine m;
    // Opened before the commit, so that the results of index 1 fall into this cursor's window and
    // are kept until it is released.
    const auto cursor = m.sm->OpenResultCursor();
    EXPECT_EQ(m.Commit(1, {Prop("a", "abc"), Prop("no1", ""), Prop("c", "x")}), "c");
    const auto r = m.sm->CollectResults(cursor, {"a", "no1", "c"}, 100);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].code, MurreMultiRaftProposalCode::accepted);
    // A refusal by the target is an outcome of that one proposal: the batch goes on, and "c"
    // behind it is still applied.
    EXPECT_EQ(r[1].code, MurreMultiRaftProposalCode::plan_rejected);
    EXPECT_EQ(r[1].outcome, "precondition_failed");
    EXPECT_EQ(r[1].message, "refused no1");
    EXPECT_EQ(r[2].log_index, 1u);
    m.sm->ReleaseResultCursor(cursor);
    // No other cursor is open, so nothing needs the three results any longer.
    EXPECT_EQ(m.sm->RetainedResults(), 0u);
    EXPECT_EQ(m.sm->AppliedCount(), 2u);  // the empty payload does not count, but is hashed
    std::uint64_t h = MURRE_FNV_OFFSET_BASIS;
    // Recomputes the digest independently: FNV-1a over each payload's length as eight
    // little-endian bytes, then its bytes. "abc" feeds 03, seven zero bytes, then 61 62 63. The
    // length keeps "ab","c" apart from "a","bc" and lets an empty payload change the hash.
    auto mix = [&](const std::string& s) {
        const std::uint64_t n = s.size();
        for (int b = 0; b < 8; ++b) h = (h ^ ((n >> (8 * b)) & 0xff)) * 0x100000001b3ULL;
        for (unsigned char ch : s) h = (h ^ ch) * 0x100000001b3ULL;
    };
    mix("abc");
    // The payload of the refused no1: refusals are hashed too, in commit order, so leaving this
    // step out or moving it would give another digest.
    mix("");
    mix("x");
    EXPECT_EQ(m.sm->AppliedDigest(), h);
    // The shared value is the log index of the batch, not the number of its proposals.
    EXPECT_EQ(m.committed->load(), 1u);
    // Ids out of commit order find only a prefix and wait; duplicates match in order.
    const auto c2 = m.sm->OpenResultCursor();
    m.Commit(2, {Prop("d", "1"), Prop("d", "2")});
    // "e" is never committed, so this call waits out its 50 and returns just the match for "d".
    EXPECT_EQ(m.sm->CollectResults(c2, {"d", "e"}, 50).size(), 1u);
    // The call before did not consume its match: the same cursor finds the first "d" again, then
    // the second one.
    EXPECT_EQ(m.sm->CollectResults(c2, {"d", "d"}, 50).size(), 2u);
    m.sm->ReleaseResultCursor(c2);
}

TEST(StateMachine, OtherGroupsUndecodableEntriesAndApplyFailures) {
    Machine m;
    const auto cursor = m.sm->OpenResultCursor();
    // The batch decodes, but its proposal names group "other" while the machine serves "g1". The
    // caller still gets a result, and the target is never called.
    m.Commit(1, {Prop("x", "1", "other")});
    auto r = m.sm->CollectResults(cursor, {"x"}, 50);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].message, "committed batch targets a different raft group");
    EXPECT_EQ(dynamic_cast<PickyTarget&>(*m.target).count, 0);
    // A failing batch keeps the refusal it already had and quarantines the group.
    m.Commit(2, {Prop("no2", "1"), Prop("boom", "2")});
    r = m.sm->CollectResults(cursor, {"no2", "boom"}, 50);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].outcome, "precondition_failed");
    EXPECT_EQ(r[1].outcome, "apply_outcome_unknown");
    EXPECT_EQ(r[1].message, "apply outcome unknown (group quarantined): committed apply failed at index 2: disk gone");
    // The quarantine shows in two places, the shared latch and the engine's record for the group;
    // both are checked.
    EXPECT_TRUE(m.latch->load());
    EXPECT_TRUE(m.engine->IsGroupQuarantined("g1"));
    // Undecodable bytes: nothing applied, indexes advance, the next batch carries the stored reason.
    m.sm->ReleaseResultCursor(cursor);
    // A fresh machine, since the first is quarantined already and its stored reason would hide the
    // one tested here.
    Machine n;
    auto junk = nuraft::buffer::from_string("MMRB2-injected-malformed-committed-entry");
    // The answer is an empty buffer, not a null pointer; the call on size() depends on that.
    EXPECT_EQ(n.sm->commit(5, *junk)->size(), 0u);
    EXPECT_EQ(n.committed->load(), 5u);
    const auto c = n.sm->OpenResultCursor();
    n.Commit(6, {Prop("y", "1")});
    r = n.sm->CollectResults(c, {"y"}, 50);
    ASSERT_EQ(r.size(), 1u);
    // The batch sits at index 6, yet the message names index 5: it repeats why the group was
    // quarantined, not where this proposal failed.
    EXPECT_EQ(r[0].message, "apply outcome unknown (group quarantined): committed apply decode failed at index 5");
    n.sm->ReleaseResultCursor(c);
}

// The arguments of srv_config are server id, datacenter id, endpoint, aux, learner flag and
// priority. The aux string carries the node id.
nuraft::ptr<nuraft::cluster_config> OneServer() {
    auto c = nuraft::cs_new<nuraft::cluster_config>(1, 0);
    c->get_servers().push_back(nuraft::cs_new<nuraft::srv_config>(1, 0, "mem://n1", "n1", false, 1));
    return c;
}

TEST(StateMachine, SnapshotsAreServedInObjectsAndInstalledWhole) {
    auto source_target = std::make_shared<MurreBlobApplyTarget>();
    Machine src(source_target);
    // 2.5 MiB: 2 * 1048576 + 524288 = 2621440 bytes. With the envelope around it and objects of
    // 1048576 bytes, the transfer takes three objects, ids 0 to 2, the last one partly filled.
    std::string blob(2 * 1048576 + 524288, 'z');
    src.Commit(1, {Prop("a", blob)});
    nuraft::snapshot request(1, 1, OneServer(), 0, nuraft::snapshot::logical_object);
    bool done = false;
    MurreSnapshotDoneFn when_done = [&](bool& ok, nuraft::ptr<std::exception>&) { done = ok; };
    src.sm->create_snapshot(request, when_done);
    ASSERT_TRUE(done);
    auto snap = src.sm->last_snapshot();
    ASSERT_TRUE(snap);
    void* ctx = nullptr;
    std::vector<nuraft::ptr<nuraft::buffer>> objects;
    // Reads as a sending server would, one id after the other. The loop goes one step past the
    // last object on purpose: id 3 must answer a negative value, and that is what ends it.
    for (std::uint64_t id = 0;; ++id) {
        nuraft::ptr<nuraft::buffer> data;
        bool last = false;
        const int n = src.sm->read_logical_snp_obj(*snap, ctx, id, data, last);
        if (n < 0) {
            EXPECT_EQ(id, 3u);
            break;
        }
        EXPECT_EQ(last, id == 2);
        objects.push_back(data);
    }
    ASSERT_EQ(objects.size(), 3u);
    EXPECT_EQ(objects[0]->size(), 1048576u);
    nuraft::ptr<nuraft::buffer> none;
    bool last = false;
    // An offset taken as id * 1048576 would wrap here: 2^50 * 2^20 = 2^70, which is 0 in 64 bits
    // and would look like the first object. The id must be refused instead.
    EXPECT_EQ(src.sm->read_logical_snp_obj(*snap, ctx, 1ull << 50, none, last), -1);

    // Out of order, empty, after the final object: nothing is installed.
    struct Case {
        const char* name;
        // Which objects arrive and which are flagged as the first. Id 2 is also sent as the last
        // object, so the gap and the missing start are refused even though the transfer looks
        // finished.
        std::vector<std::pair<std::uint64_t, bool>> feed;  // object id, first
        bool installs;
    } cases[] = {{"in order", {{0, true}, {1, false}, {2, false}}, true},
                 {"0 then 2", {{0, true}, {2, false}}, false},
                 {"non-first first", {{1, false}, {2, false}}, false},
                 {"first with id 1", {{1, true}}, false}};
    for (const auto& c : cases) {
        auto target = std::make_shared<MurreBlobApplyTarget>();
        Machine dst(target);
        for (auto [id, first] : c.feed) {
            // The id is passed by reference and the machine may change it to ask for the next
            // object, so it gets a copy and the loop keeps its own id for the last-object test.
            std::uint64_t obj = id;
            dst.sm->save_logical_snp_obj(*snap, obj, *objects[std::min<std::uint64_t>(id, 2)], first, id == 2);
        }
        EXPECT_EQ(dst.sm->apply_snapshot(*snap), c.installs) << c.name;
        // A refused transfer must not leave a part of the blob in the target either.
        EXPECT_EQ(target->State() == blob, c.installs) << c.name;
        if (c.installs) {
            // An install brings state, not proposals: it yields no results and feeds nothing to
            // the digest, which stays at its start value although the target now holds the whole
            // blob.
            EXPECT_EQ(dst.sm->RetainedResults(), 0u);
            EXPECT_EQ(dst.sm->AppliedDigest(), MURRE_FNV_OFFSET_BASIS);
            EXPECT_EQ(dst.sm->LastSnapshotIndex(), 1u);
            // Past the log's end: the floor moves all the same.
            EXPECT_EQ(dst.log->start_index(), 2u);
        }
    }
}

TEST(StateMachine, EnvelopesOfAnotherGroupShardOrAnOlderIndexAreRefused) {
    struct Case {
        const char* name;
        std::string envelope;
        // The index the Raft snapshot claims; the envelope carries its own. They differ only in
        // the mismatch case (11 against 10), so each row fails for one reason.
        std::uint64_t index;
    } cases[] = {
        {"no magic", "XXRSM1........", 10},
        {"other group", MurreBuildSnapshotPayload(10, "g2", "s1", "p"), 10},
        {"other shard", MurreBuildSnapshotPayload(10, "g1", "s2", "p"), 10},
        {"index mismatch", MurreBuildSnapshotPayload(11, "g1", "s1", "p"), 10},
        {"trailing byte", MurreBuildSnapshotPayload(10, "g1", "s1", "p") + "!", 10},
        {"older than applied", MurreBuildSnapshotPayload(3, "g1", "s1", "p"), 3},
    };
    for (const auto& c : cases) {
        auto target = std::make_shared<MurreBlobApplyTarget>();
        Machine m(target);
        // Applied state at index 5 makes 10 a newer snapshot and 3 an older one, and "live" shows
        // whether a refused envelope touched the target.
        m.Commit(5, {Prop("a", "live")});
        nuraft::snapshot s(c.index, 1, OneServer(), 0, nuraft::snapshot::logical_object);
        std::uint64_t obj = 0;
        auto data = nuraft::buffer::from_string(c.envelope);
        // First and last at once: the envelope is a transfer of a single object.
        m.sm->save_logical_snp_obj(s, obj, *data, true, true);
        EXPECT_FALSE(m.sm->apply_snapshot(s)) << c.name;
        EXPECT_EQ(target->State(), "live") << c.name;
        // These refusals come before the target writes anything, so its state is still whole and
        // the group is not quarantined.
        EXPECT_FALSE(m.latch->load()) << c.name;
    }
}

TEST(StateMachine, AnInstallThatFailsAfterWritingQuarantinesAndAdoptsNoConfiguration) {
    auto target = std::make_shared<MurreBlobApplyTarget>();
    Machine m(target);
    int adopted = 0;
    m.sm->SetClusterConfigHook([&](const nuraft::ptr<nuraft::cluster_config>&) { ++adopted; });
    nuraft::snapshot s(10, 1, OneServer(), 0, nuraft::snapshot::logical_object);
    auto feed = [&] {
        std::uint64_t obj = 0;
        auto data = nuraft::buffer::from_string(MurreBuildSnapshotPayload(10, "g1", "s1", "state"));
        m.sm->save_logical_snp_obj(s, obj, *data, true, true);
    };
    // Makes the target write and then throw, so the old state is gone and the new one is not
    // vouched for. Unlike a refused envelope, this must quarantine the group.
    target->FailNextInstallAfterWriting();
    feed();
    EXPECT_FALSE(m.sm->apply_snapshot(s));
    // The configuration hook must not run for a failed install, or the group would take up the
    // membership of a snapshot it does not hold.
    EXPECT_EQ(adopted, 0);
    EXPECT_TRUE(m.latch->load());
    EXPECT_EQ(m.engine->GroupQuarantineReason("g1"),
              "snapshot install incomplete at index 10: install failed after writing");
    // Nothing applies on the half-installed state.
    const auto c = m.sm->OpenResultCursor();
    m.Commit(11, {Prop("a", "x")});
    EXPECT_EQ(m.sm->CollectResults(c, {"a"}, 50)[0].outcome, "apply_outcome_unknown");
    m.sm->ReleaseResultCursor(c);
    // Starts another transfer for index 10 and leaves it unapplied. The first object of the
    // snapshot at 12 has to replace those buffered bytes.
    feed();
    nuraft::snapshot again(12, 1, OneServer(), 0, nuraft::snapshot::logical_object);
    std::uint64_t obj = 0;
    auto data = nuraft::buffer::from_string(MurreBuildSnapshotPayload(12, "g1", "s1", "state2"));
    m.sm->save_logical_snp_obj(again, obj, *data, true, true);
    // A complete install overwrites the doubtful state, so it lifts the quarantine and is the
    // first to adopt a configuration. Its index 12 lies above both the failed install at 10 and
    // the batch committed at 11.
    EXPECT_TRUE(m.sm->apply_snapshot(again));
    EXPECT_EQ(adopted, 1);
    EXPECT_FALSE(m.latch->load());
}

TEST(StateMachine, SnapshotCreationRefusalsDeferTheNextAttempt) {
    auto target = std::make_shared<MurreBlobApplyTarget>();
    Machine m(target);
    // How far a refused request pushes the next attempt: the fence becomes the requested index
    // plus 7, so the refusal at 0 sets it to 7.
    m.sm->SnapshotState()->retry_distance.store(7);
    m.Commit(4, {Prop("a", "x")});
    auto ask = [&](std::uint64_t idx) {
        nuraft::snapshot s(idx, 1, OneServer(), 0, nuraft::snapshot::logical_object);
        // Stays "none" if the callback has not run by the time the lambda returns, which tells a
        // missing answer from success (an empty string).
        std::string error = "none";
        MurreSnapshotDoneFn done = [&](bool& ok, nuraft::ptr<std::exception>& e) {
            error = ok ? "" : (e ? e->what() : "no error");
        };
        m.sm->create_snapshot(s, done);
        return error;
    };
    EXPECT_EQ(ask(0), "multi-raft runtime snapshot index is ahead of committed state");
    EXPECT_EQ(m.sm->SnapshotState()->retry_fence.load(), 7u);
    EXPECT_EQ(ask(9), "multi-raft runtime snapshot index is ahead of committed state");
    EXPECT_FALSE(m.sm->chk_create_snapshot());  // committed 4 < 9 + 7
    // The refusal at 9 put the fence at 16, yet this direct request at 4 succeeds: the fence holds
    // back chk_create_snapshot, not create_snapshot. Success then clears it.
    EXPECT_EQ(ask(4), "");
    EXPECT_EQ(m.sm->SnapshotState()->retry_fence.load(), 0u);
    MurreExchangeApplyQuarantineLatch(*m.latch, true);
    EXPECT_FALSE(m.sm->chk_create_snapshot());
    EXPECT_EQ(ask(4), "multi-raft runtime snapshot refuses quarantined apply state");
    MurreExchangeApplyQuarantineLatch(*m.latch, false);
    // The latch is cleared first, so the next refusal can only come from the stop.
    m.sm->StopSnapshots();
    EXPECT_EQ(ask(4), "multi-raft snapshot requested while group is stopping");
}

TEST(Recovery, SeededSnapshotsAndAppliedIndexAtStart) {
    struct Case {
        const char* name;
        // The seed's index and term, the index the target reports before recovery, and how many
        // entries the log holds from slot 1 on. A target at 120 over a seed at 100 needs slots 101
        // to 120: 120 entries pass, 119 do not.
        std::uint64_t index, term, target_applied, log_entries;
        std::string payload;
        std::string error;
        bool installs;
        // From the loader, over a configuration made before the group took any snapshot.
        bool loaded = false;
    } cases[] = {
        {"nothing to do", 0, 0, 0, 0, "", "", false},
        {"index from target, target at 0", 0, 3, 0, 0, "p",
         "multi-raft seeded snapshot recovery requires target, index, and payload", false},
        {"target behind installs", 100, 3, 90, 0, "p", "", true},
        {"target equal does not install", 100, 3, 100, 0, "p", "", false},
        {"target ahead with the log", 100, 3, 120, 120, "p", "", false},
        {"target ahead without the log", 100, 3, 120, 119, "p",
         "multi-raft seeded snapshot is missing retained post-snapshot log entries", false},
        {"term 0", 100, 0, 100, 0, "p",
         "multi-raft seeded snapshot requires a non-empty payload and non-zero index/term", false},
        {"envelope of another group", 100, 3, 100, 0, MurreBuildSnapshotPayload(100, "g9", "s1", "p"),
         "multi-raft runtime snapshot identity mismatch", false},
        {"applied 50, next slot 50", 0, 0, 50, 49, "",
         "durable applied-index recovery is ahead of the retained Raft log", false},
        {"applied 50 with the log", 0, 0, 50, 60, "", "", false},
        {"a snapshot taken since the start", 100, 3, 100, 0, "p", "", false, true},
        {"a loaded envelope", 100, 3, 90, 0, MurreBuildSnapshotPayload(100, "g1", "s1", "p"), "", true, true},
    };
    for (const auto& c : cases) {
        auto target = std::make_shared<MurreBlobApplyTarget>();
        if (c.target_applied) {
            MurreMultiRaftAppliedCommand cmd;
            cmd.log_index = c.target_applied;
            // Applied to the target behind the machine's back, like a durable target reopened
            // after a restart: recovery has to learn the index from the target.
            target->Apply(cmd);
        }
        Machine m(target);
        for (std::uint64_t i = 0; i < c.log_entries; ++i) {
            auto e = nuraft::cs_new<nuraft::log_entry>(1, nuraft::buffer::from_string("e"));
            // Each append takes the next slot, so 49 entries leave 50 as the next free one, and a
            // target that has applied 50 is ahead of the log.
            m.log->append(e);
        }
        MurreMultiRaftGroupConfig config;
        config.raft_group_id = "g1";
        config.apply_target = target;
        if (c.loaded) {
            config.seed_snapshot_loader = [&c](std::uint64_t& index, std::uint64_t& term, std::string& payload) {
                index = c.index;
                term = c.term;
                payload = c.payload;
                return true;
            };
        } else {
            config.seed_snapshot_index = c.index;
            config.seed_snapshot_term = c.term;
            config.seed_snapshot_payload = c.payload;
        }
        MurreMultiRaftStateManager manager(1, "g1", {{"n1", "mem://n1", 1, false, 1}}, m.log, {}, {}, {}, {});
        std::string error;
        try {
            MurreRecoverGroupAtStart(config, *m.sm, manager);
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error) << c.name;
        // The target is written only when it is behind the seed. At 90 against 100 it installs
        // once; at 100 or 120 an install would repeat or undo state it already has.
        EXPECT_EQ(target->Installs(), c.installs ? 1 : 0) << c.name;
        if (error.empty() && !c.payload.empty()) {
            // The seed counts as the last snapshot even when the target did not need it, and the
            // log must start past it: at 101 or later for a seed at 100.
            EXPECT_EQ(m.sm->LastSnapshotIndex(), c.index) << c.name;
            EXPECT_GE(m.log->start_index(), c.index + 1) << c.name;
        }
        if (error.empty()) {
            // The machine resumes from the further of the two: 100 for a target at 90 that
            // installed the seed at 100, 120 for a target already at 120.
            EXPECT_EQ(m.sm->last_commit_index(), std::max(c.target_applied, c.installs ? c.index : 0)) << c.name;
        }
    }
}

}  // namespace
}  // namespace duckdb

namespace duckdb {
namespace {

// A target whose snapshot is prepared under the apply lock and exported later.
class PreparingTarget final : public MurreMultiRaftApplyTarget {
   public:
    // Holds its own copy of the state, so commands applied after the preparation don't change what
    // is exported. It points back to the target for the lock and the release flag, so the target
    // must outlive it.
    struct Prepared final : MurreMultiRaftPreparedSnapshot {
        PreparingTarget* owner;
        std::string state;
        std::string Export() override {
            std::unique_lock lock(owner->mutex);
            // Counted before the wait, so the test can tell that the export has started. The wait
            // gives up the mutex, which lets the test read the count and call Release meanwhile.
            owner->exports++;
            owner->cv.wait(lock, [&] { return owner->release; });
            return state;
        }
    };
    void Open(const MurreMultiRaftApplyTargetRef&) override {}
    void Close() override {}
    void Apply(MurreMultiRaftAppliedCommand& c) override { applied = c.log_index; }
    std::uint64_t AppliedIndex() override { return applied; }
    void InstallSnapshot(std::uint64_t index, const std::string&) override { applied = index; }
    std::unique_ptr<MurreMultiRaftPreparedSnapshot> PrepareSnapshot(std::uint64_t) override {
        auto p = std::make_unique<Prepared>();
        p->owner = this;
        p->state = "prepared";
        return p;
    }
    void Release() {
        std::lock_guard lock(mutex);
        release = true;
        cv.notify_all();
    }
    std::mutex mutex;
    std::condition_variable cv;
    bool release = false;
    int exports = 0;
    std::uint64_t applied = 0;
};

TEST(StateMachine, PreparedSnapshotsExportOnTheExecutorAndAnInstallSupersedesThem) {
    auto executor = std::make_shared<MurreMultiRaftSnapshotExecutor>(1);
    auto target = std::make_shared<PreparingTarget>();
    Machine m(target, executor);
    m.Commit(3, {Prop("a", "x")});
    std::atomic<int> answered{0};
    std::string error = "none";
    std::mutex em;
    // Both the snapshot and the callback are locals of this lambda and are gone when it returns,
    // while the export still runs: the machine has to keep what it needs of them.
    auto ask = [&](std::uint64_t idx) {
        nuraft::snapshot s(idx, 1, OneServer(), 0, nuraft::snapshot::logical_object);
        MurreSnapshotDoneFn done = [&](bool& ok, nuraft::ptr<std::exception>& e) {
            std::lock_guard lock(em);
            error = ok ? "" : (e ? e->what() : "no error");
            // Raised after the error is stored, so whoever sees the new count also sees the text
            // that belongs to it.
            ++answered;
        };
        m.sm->create_snapshot(s, done);
    };
    ask(3);
    // NuRaft's thread is back at once; applying goes on while the export waits.
    EXPECT_EQ(answered.load(), 0);
    m.Commit(4, {Prop("b", "y")});
    ask(2);  // a lower index joins the flight
    // 5 is also above the committed index 4, but the flight is checked first, as the message
    // shows. The requests for 3 and 2 stay unanswered, hence a count of 1.
    ask(5);  // a higher one is refused at once
    EXPECT_EQ(answered.load(), 1);
    EXPECT_EQ(error, "newer multi-raft snapshot requested while an older snapshot is in flight");
    auto exports = [&] {
        std::lock_guard lock(target->mutex);
        return target->exports;
    };
    // Waits until the export is blocked inside the target, so that the install lands in the middle
    // of it and not before it began.
    for (int i = 0; i < 500 && exports() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // An install while the export runs supersedes it.
    nuraft::snapshot installed(6, 1, OneServer(), 0, nuraft::snapshot::logical_object);
    std::thread installer([&] {
        std::uint64_t obj = 0;
        auto data = nuraft::buffer::from_string(MurreBuildSnapshotPayload(6, "g1", "s1", "other"));
        m.sm->save_logical_snp_obj(installed, obj, *data, true, true);
        EXPECT_TRUE(m.sm->apply_snapshot(installed));
    });
    // Joined before the export is released: an install that waited for the running export would
    // hang here.
    installer.join();
    target->Release();
    for (int i = 0; i < 1000 && answered.load() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The refused request for 5, then 3 and the joined 2, which are both answered once the
    // superseded export ends.
    EXPECT_EQ(answered.load(), 3);
    EXPECT_EQ(error, "multi-raft runtime snapshot was superseded during serialization");
    EXPECT_EQ(m.sm->LastSnapshotIndex(), 6u);  // the installed one stays
    executor->Stop();
}

}  // namespace
}  // namespace duckdb

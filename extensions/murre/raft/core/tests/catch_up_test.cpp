// Joining, leadership transfer, snapshots and catch-up on a few servers driven by hand on
// the simulator's loop, plus the pure rules behind them.
#include <gtest/gtest.h>

#include "extensions/murre/raft/core/params.hpp"
#include "extensions/murre/raft/core/raft_server.hpp"
#include "extensions/murre/testing/core/snapshot_machine.hpp"
#include "extensions/murre/testing/sim/network.hpp"
#include "extensions/murre/testing/sim/scheduler.hpp"
#include "extensions/murre/testing/sim/storage.hpp"

using namespace nuraft;
using namespace murre::sim;

namespace {

// Servers are numbered from 1, so arrays have kSlots + 1 places and place 0 stays empty. Loops
// that start at place 0 must allow for a null server there.
constexpr int kSlots = 4;

ptr<srv_config> voter(int id) {
    return cs_new<srv_config>(id, 0, "sim:" + std::to_string(id), "", false, 1);
}

// Servers 1..kSlots on one loop and network; `members` start in the configuration, the
// others with an empty one, as a new machine would, or, the `lone` ones, with a configuration
// of themselves alone as learners.
struct Group {
    // Fields are destroyed in reverse order, so the server and its context go first and the clock
    // and disk they were built on go last. Keep that order when adding a field.
    struct Node {
        std::unique_ptr<SimClock> clock;
        std::unique_ptr<SimDisk> disk;
        ptr<SimScheduler> sched;
        ptr<SimLogStore> log;
        ptr<SimStateMgr> mgr;
        ptr<nuraft::testing::SnapshotMachine> sm;
        ptr<context> ctx;
        ptr<raft_server> server;
    };

    // Builds all kSlots servers but starts none, so a test chooses which ones run and when. Random
    // streams come from fixed seeds plus the server id, which gives each server its own stream and
    // keeps a run repeatable.
    explicit Group(std::vector<int> members, raft_params params = standard_raft_params(), std::vector<int> lone = {})
        : loop(kSlots + 1), net(loop, kSlots, Random::derive(7, "net")) {
        auto conf = cs_new<cluster_config>();
        for (int id : members) conf->get_servers().push_back(voter(id));
        for (int id = 1; id <= kSlots; ++id) {
            Node& n = nodes[id];
            n.clock = std::make_unique<SimClock>(loop, 5000000 + id * 1000, 1700000000000000ULL, 1000000);
            n.disk = std::make_unique<SimDisk>(loop, id, Random::derive(7 + id, "disk"));
            n.sched = cs_new<SimScheduler>(loop, id, *n.clock);
            n.log = cs_new<SimLogStore>(*n.disk);
            const bool member = std::find(members.begin(), members.end(), id) != members.end();
            auto own = cs_new<cluster_config>();
            if (std::find(lone.begin(), lone.end(), id) != lone.end())
                own->get_servers().push_back(cs_new<srv_config>(id, 0, "sim:" + std::to_string(id), "", true, 0));
            // Membership wins: an id listed in both `members` and `lone` gets the shared
            // configuration. `own` is empty unless the id is in `lone`, where it holds that one
            // server as a learner.
            n.mgr = cs_new<SimStateMgr>(*n.disk, id, member ? conf : own, n.log, [](int) {});
            n.sm = cs_new<nuraft::testing::SnapshotMachine>();
            n.ctx = cs_new<context>(n.mgr, n.sm, net.make_listener(id), nullptr, net.make_client_factory(id, *n.clock),
                                    n.sched, params);
            // The aliasing constructor with an empty owner makes a shared pointer that owns
            // nothing. The clock belongs to the Node, which must therefore outlive every use of
            // the context's pointer.
            n.ctx->clock_ = ptr<raft_clock>(ptr<void>(), n.clock.get());
            n.ctx->random_ = cs_new<Random>(Random::derive(7 + id, "node"));
            n.ctx->commit_executor_ = cs_new<SimExecutor>(loop, id);
            n.ctx->rpc_executor_ = cs_new<SimExecutor>(loop, id);
            n.server = cs_new<raft_server>(n.ctx);
            net.set_up(id, true);
        }
    }
    // Servers are shut down before any member is destroyed, while the loop, network and disks they
    // use still exist. The null check is for place 0.
    ~Group() {
        for (auto& n : nodes)
            if (n.server) n.server->shutdown();
    }

    raft_server& s(int id) { return *nodes[id].server; }
    // Time here is the loop's own, not wall-clock time: nothing moves between two calls, so a test
    // can look at several servers in one frozen state. Stepping ends when the loop returns a
    // negative value for the limit.
    void run_for(std::uint64_t us) {
        const std::uint64_t until = loop.now() + us;
        while (loop.step(until) >= 0) {
        }
    }
    void start(std::vector<int> ids) {
        for (int id : ids) s(id).start_server(false);
    }
    // Asks each server for its own view and returns the lowest id that believes it leads, or -1
    // for none. A cut-off old leader may still believe so, which is why tests that isolate a
    // server keep the leader's id in a variable.
    int leader() {
        for (int id = 1; id <= kSlots; ++id)
            if (nodes[id].server && s(id).is_leader()) return id;
        return -1;
    }
    // Results are dropped and the loop is not run, so on return nothing need be committed; callers
    // follow with run_for or waits_for. The payloads start again at "w0" on each call.
    void write(int id, int count) {
        for (int i = 0; i < count; ++i) s(id).append_entries({buffer::from_string("w" + std::to_string(i))});
    }
    // `away` is cut off past the leader's snapshot time-out, and 200 writes go in through `lead`.
    void leave_behind(int lead, int away);
    // The condition is tested before each 10 ms step and once more at the limit, so a limit of
    // 2000000 gives up to 201 tests. A state that comes and goes within one step can be missed.
    bool waits_for(std::function<bool()> done, std::uint64_t limit_us) {
        for (std::uint64_t t = 0; t < limit_us; t += 10000) {
            if (done()) return true;
            run_for(10000);
        }
        return done();
    }
    // Membership as server `id` itself sees it, given as pairs of id and learner flag. The order
    // is the one the server reports, and the comparisons in the tests depend on it.
    std::vector<std::pair<int, bool>> members(int id) {
        std::vector<ptr<srv_config>> all;
        s(id).get_srv_config_all(all);
        std::vector<std::pair<int, bool>> out;
        for (const auto& c : all) out.emplace_back(c->get_id(), c->is_learner());
        return out;
    }

    // The loop is declared first because the network and every node are built on it; it is then
    // also destroyed last.
    Loop loop;
    SimNetwork net;
    Node nodes[kSlots + 1];
};

// Turns a pending result into a code of its own, so that it can be polled from waits_for. A result
// can only arrive while the loop is stepped, so a test must never block on one.
cmd_result_code result_code_now(const ptr<cmd_result<ptr<buffer>>>& r) {
    return r->has_result() ? r->get_result_code() : RESULT_NOT_EXIST_YET;
}

// Each candidate reads as id, priority, learner flag and caught-up flag. Being a caught-up voter
// comes before priority: in the second case server 3 has priority 5 but is not caught up, so 2
// wins with priority 1.
TEST(RaftCoreCatchUp, SuccessorChoice) {
    using C = raft_server::successor_candidate;
    struct Case {
        const char* what;
        std::vector<C> peers;
        int want;
    };
    const Case cases[] = {
        {"highest priority", {{2, 1, false, true}, {3, 5, false, true}}, 3},
        {"not caught up is passed over", {{2, 1, false, true}, {3, 5, false, false}}, 2},
        {"a learner never", {{2, 9, true, true}, {3, 1, false, true}}, 3},
        {"equal priorities: lowest id", {{4, 2, false, true}, {3, 2, false, true}}, 3},
        {"none caught up", {{2, 1, false, false}, {3, 1, true, true}}, -1},
    };
    for (const auto& c : cases) EXPECT_EQ(raft_server::choose_successor(c.peers), c.want) << c.what;
}

// The rule is min(snapshot, last) minus reserved, or 0 when nothing may go. For 1000, 100, 1500
// that is 1000 - 100 = 900. With 5000 reserved an unsigned subtraction would wrap round, so the
// function compares first and returns 0.
TEST(RaftCoreCatchUp, CompactionBounds) {
    struct Case {
        std::uint64_t snapshot, reserved, last, want;
    };
    const Case cases[] = {
        {1000, 0, 1500, 1000},  // everything the snapshot holds
        {1000, 100, 1500, 900}, {1000, 5000, 1500, 0},
        {1000, 1000, 1500, 0},  {1000, 0, 800, 800},  // never past the log's end
    };
    for (const auto& c : cases)
        EXPECT_EQ(raft_server::compaction_point(c.snapshot, c.reserved, c.last), c.want)
            << c.snapshot << " " << c.reserved << " " << c.last;
}

// A new server joins as a learner, is promoted once caught up and then takes over
// leadership; the old leader holds no lease and takes no writes from the start.
TEST(RaftCoreCatchUp, JoinPromoteAndTransfer) {
    Group g({1});
    // Server 2 runs with an empty configuration before it is added, so that it is there to answer
    // the leader's join request.
    g.start({1, 2});
    ASSERT_TRUE(g.waits_for([&] { return g.s(1).is_leader(); }, 2000000));
    g.write(1, 20);
    g.run_for(200000);
    auto add = g.s(1).add_srv(srv_config(2, 0, "sim:2", "", true, 0));
    ASSERT_TRUE(g.waits_for([&] { return result_code_now(add) == OK; }, 2000000));
    // A follower learns of a commit later than the leader makes it, so the add being answered does
    // not yet mean that 2 has the new configuration. Its membership is read only once both commit
    // indexes agree.
    ASSERT_TRUE(g.waits_for([&] { return g.s(2).get_committed_log_idx() == g.s(1).get_committed_log_idx(); }, 2000000));
    EXPECT_EQ(g.members(2), (std::vector<std::pair<int, bool>>{{1, false}, {2, true}}));
    EXPECT_FALSE(g.s(2).is_leader());

    auto promote = g.s(1).flip_learner_flag(2, false);
    ASSERT_TRUE(g.waits_for([&] { return result_code_now(promote) == OK; }, 2000000));
    g.run_for(500000);
    ASSERT_TRUE(g.s(1).is_leader());
    ASSERT_GT(g.s(1).leader_lease_expiry_us(), 0u);

    EXPECT_FALSE(g.s(1).yield_leadership(false, 3)) << "no such voter";
    ASSERT_TRUE(g.s(1).yield_leadership(false, 2));
    // The loop is not stepped between the yield and the next checks, so they see what the call
    // itself did: the lease is gone and writes and membership changes are refused before the
    // successor has even been asked.
    EXPECT_EQ(g.s(1).leader_lease_expiry_us(), 0u);
    EXPECT_EQ(result_code_now(g.s(1).append_entries({buffer::from_string("late")})), NOT_LEADER);
    EXPECT_EQ(result_code_now(g.s(1).remove_srv(2)), NOT_LEADER);
    ASSERT_TRUE(g.waits_for([&] { return g.s(2).is_leader(); }, 1000000));
    EXPECT_FALSE(g.s(1).is_leader());
    EXPECT_GT(g.s(2).get_term(), 1u);
}

TEST(RaftCoreCatchUp, JoinAndLeaveRefusals) {
    Group g({1, 2});
    g.start({1, 2, 3});
    ASSERT_TRUE(g.waits_for([&] { return g.leader() > 0; }, 3000000));
    // Maps 1 to 2 and 2 to 1. It holds because only those two are in the configuration, so server
    // 3 cannot be elected.
    const int lead = g.leader(), other = 3 - lead;
    g.run_for(300000);
    auto conf_with = [&](std::vector<ptr<srv_config>> servers) {
        auto c = cs_new<cluster_config>();
        c->get_servers() = std::move(servers);
        return c;
    };
    // Hands the request straight to the receiver, past the network, so the sender id can be chosen
    // freely and the answer is there at once. Using the leader's current term keeps an old term
    // from being the reason for a refusal.
    auto join = [&](int to, int from, ptr<cluster_config> conf) {
        req_msg req(g.s(lead).get_term(), msg_type::join_cluster_request, from, to, 0, 0, 0);
        req.log_entries().push_back(cs_new<log_entry>(req.get_term(), conf->serialize(), log_val_type::conf));
        return g.s(to).process_req(req, req_ext_params{})->get_result_code();
    };
    auto learner3 = cs_new<srv_config>(3, 0, "sim:3", "", true, 0);
    auto learner1 = cs_new<srv_config>(1, 0, "sim:1", "", true, 0);
    // Taken before the refused joins and compared after them without stepping the loop, so any
    // difference could only come from those requests.
    const std::uint64_t last = g.s(other).get_last_log_idx();
    EXPECT_EQ(join(other, lead, conf_with({voter(1), voter(2), learner3})), SERVER_ALREADY_EXISTS) << "a member";
    EXPECT_EQ(join(3, 1, conf_with({voter(1), voter(2)})), BAD_REQUEST) << "lacks the receiver";
    EXPECT_EQ(join(3, 1, conf_with({voter(1), cs_new<srv_config>(3, 0, "sim:3", "", false, 1)})), BAD_REQUEST)
        << "as a voter";
    EXPECT_EQ(join(3, 1, conf_with({learner1, learner3})), BAD_REQUEST) << "sender is no voter";
    EXPECT_TRUE(g.members(3).empty());
    EXPECT_EQ(g.s(other).get_last_log_idx(), last);

    auto leave = [&](int to, int from, std::uint64_t term) {
        req_msg req(term, msg_type::leave_cluster_request, from, to, 0, 0, 0);
        return g.s(to).process_req(req, req_ext_params{})->get_result_code();
    };
    // Each of the three cases breaks one thing: a current term from a server that does not lead,
    // the true leader with a term one too low, and a request addressed to the leader itself.
    EXPECT_EQ(leave(other, 3, g.s(other).get_term()), BAD_REQUEST) << "not the leader";
    EXPECT_EQ(leave(other, lead, g.s(other).get_term() - 1), BAD_REQUEST) << "an old term";
    EXPECT_EQ(leave(lead, other, g.s(lead).get_term()), BAD_REQUEST) << "to the leader";
    // Gives any delayed effect of the refused requests a second to show, such as a server that
    // left or a new election.
    g.run_for(1000000);
    EXPECT_EQ(g.leader(), lead);
}

// A replica started as its own lone learner is no member yet: the leader's join request sets
// its configuration, so that it knows the leader before the first append. Once joined it is
// a member and cannot be reset by another join.
TEST(RaftCoreCatchUp, ALoneLearnerJoins) {
    Group g({1, 2}, standard_raft_params(), {3});
    g.start({1, 2, 3});
    ASSERT_TRUE(g.waits_for([&] { return g.leader() > 0; }, 3000000));
    ASSERT_NE(g.leader(), 3);
    EXPECT_EQ(g.members(3), (std::vector<std::pair<int, bool>>{{3, true}}));
    const int lead = g.leader();
    auto join = [&](std::vector<ptr<srv_config>> servers) {
        auto conf = cs_new<cluster_config>();
        conf->get_servers() = std::move(servers);
        req_msg req(g.s(lead).get_term(), msg_type::join_cluster_request, lead, 3, 0, 0, 0);
        req.log_entries().push_back(cs_new<log_entry>(req.get_term(), conf->serialize(), log_val_type::conf));
        return g.s(3).process_req(req, req_ext_params{})->get_result_code();
    };
    auto learner3 = cs_new<srv_config>(3, 0, "sim:3", "", true, 0);
    EXPECT_EQ(join({voter(1), voter(2), learner3}), OK);
    EXPECT_EQ(g.members(3), (std::vector<std::pair<int, bool>>{{1, false}, {2, false}, {3, true}}));
    // Carries a configuration without server 2, so that the membership check after it would show
    // the difference if this second join were taken.
    EXPECT_EQ(join({voter(1), learner3}), SERVER_ALREADY_EXISTS) << "joined already";
    EXPECT_EQ(g.members(3), (std::vector<std::pair<int, bool>>{{1, false}, {2, false}, {3, true}}));
}

// The receive side of a snapshot on a follower: objects in order only, and an install
// that fails or would roll back changes nothing.
TEST(RaftCoreCatchUp, SnapshotReceiveOrder) {
    // Server 1 is never started, so every request that 2 handles in this test comes from `send`
    // below.
    Group g({1, 2});
    g.s(2).start_server(true);
    g.run_for(10000);
    auto& sm = *g.nodes[2].sm;
    auto conf = cs_new<cluster_config>();
    conf->get_servers() = {voter(1), voter(2)};
    // A snapshot at 40 of a machine that applied 40 entries: 16 bytes in 4 objects.
    std::string state(16, '\0');
    const std::uint64_t idx = 40, digest = 0x1234;
    // The machine's state is the applied index in the first 8 bytes and the digest in the next 8.
    // Object n carries the 4 bytes from n * 4, so object 2 begins the digest.
    std::memcpy(state.data(), &idx, 8);
    std::memcpy(state.data() + 8, &digest, 8);
    auto snp = cs_new<snapshot>(idx, 3, conf, 16, snapshot::logical_object);
    // The request's last log term and index are copied from the snapshot because the receiver
    // refuses a mismatch. Without explicit data the object's own slice of `state` is sent.
    auto send = [&](ptr<snapshot> s, std::uint64_t obj, bool last, std::string data = "") {
        if (data.empty()) data = state.substr(obj * 4, 4);
        snapshot_sync_req sync(s, obj, buffer::from_string(data), last);
        req_msg req(3, msg_type::install_snapshot_request, 1, 2, s->get_last_log_term(), s->get_last_log_idx(), 40);
        req.log_entries().push_back(cs_new<log_entry>(3, sync.serialize(), log_val_type::snp_sync_req));
        auto r = g.s(2).process_req(req, req_ext_params{});
        return std::make_pair(r->get_accepted(), r->get_result_code());
    };
    auto unchanged = [&] {
        EXPECT_EQ(g.s(2).get_committed_log_idx(), 0u);
        EXPECT_EQ(g.s(2).get_last_snapshot_idx(), 0u);
        EXPECT_EQ(g.nodes[2].log->start_index(), 1u);
    };
    using R = std::pair<bool, cmd_result_code>;
    EXPECT_EQ(send(snp, 1, false), R(false, BAD_REQUEST)) << "does not start at object 0";
    EXPECT_EQ(send(snp, 0, false), R(true, OK));
    EXPECT_EQ(send(snp, 0, false), R(true, OK)) << "a lost answer: acknowledged again, not saved twice";
    // Object 1 is expected after object 0, so 2 is refused, but the refusal keeps what was
    // received so far: object 0 still counts as saved afterwards.
    EXPECT_EQ(send(snp, 2, false), R(false, BAD_REQUEST)) << "skips object 1";
    auto no_me = cs_new<cluster_config>();
    no_me->get_servers() = {voter(1), voter(3)};
    // Index and term equal those of the snapshot being received, and object 0 is saved already, so
    // the answer is the one for a repeated object. The configuration is checked before that point,
    // and one without the receiver passes.
    EXPECT_EQ(send(cs_new<snapshot>(idx, 3, no_me, 16, snapshot::logical_object), 0, false), R(true, OK))
        << "a snapshot made before the receiver was added is taken";
    EXPECT_EQ(send(cs_new<snapshot>(idx, 3, conf, 16, snapshot::raw_binary), 0, false), R(false, BAD_REQUEST));
    unchanged();

    // A failed install: nothing moves, and the next send must start over.
    sm.fail_apply = true;
    for (std::uint64_t o = 0; o < 3; ++o) ASSERT_EQ(send(snp, o, false), R(true, OK));
    // The last object is saved and the receive state cleared before the machine is asked to apply.
    // The failure therefore leaves no expected object behind, which is why object 1 is refused
    // below.
    EXPECT_EQ(send(snp, 3, true), R(false, FAILED));
    unchanged();
    EXPECT_EQ(send(snp, 1, false), R(false, BAD_REQUEST)) << "after a failure only object 0";

    sm.fail_apply = false;
    for (std::uint64_t o = 0; o < 3; ++o) ASSERT_EQ(send(snp, o, false), R(true, OK));
    EXPECT_EQ(send(snp, 3, true), R(true, OK));
    EXPECT_EQ(g.s(2).get_committed_log_idx(), 40u);
    EXPECT_EQ(g.s(2).get_sm_commit_idx(), 40u);
    EXPECT_EQ(g.s(2).get_last_snapshot_idx(), 40u);
    // Compacting up to 40 leaves an empty log whose next entry is 41. The last index and term then
    // have to come from the snapshot, as the two checks below expect.
    EXPECT_EQ(g.nodes[2].log->start_index(), 41u);
    EXPECT_EQ(g.s(2).get_last_log_idx(), 40u);
    EXPECT_EQ(g.s(2).get_last_log_term(), 3u) << "an empty log after a snapshot ends at the snapshot's term";
    EXPECT_EQ(sm.digest(), digest);
    // The snapshot's index is not above the commit index 40, so it is turned down with code OK,
    // which tells the leader that the peer needs no install and can go on from the log.
    EXPECT_EQ(send(snp, 3, true), R(false, OK)) << "after the last, or at the commit index: not applied again";
    EXPECT_EQ(sm.applied_snapshots, 1);
}

// After an install at index i the log keeps what follows i only when its entry at i is the
// snapshot's own; a suffix of another history goes.
TEST(RaftCoreCatchUp, SnapshotInstallKeepsOnlyAMatchingSuffix) {
    struct Case {
        const char* name;
        std::uint64_t term_at_40;
        std::uint64_t next_slot_after;
    };
    // With entries 1 to 45 in the log, a kept suffix leaves 41 to 45 and the next slot at 46. A
    // dropped one leaves nothing after 40, so the next slot is 41.
    const Case cases[] = {{"the entry at the snapshot's index is its own", 3, 46},
                          {"the entry there is of another term", 2, 41}};
    for (const auto& c : cases) {
        Group g({1, 2});
        g.s(2).start_server(true);
        g.run_for(10000);
        // 45 uncommitted entries from node 1, term 1 up to 39, then c.term_at_40.
        req_msg append(3, msg_type::append_entries_request, 1, 2, 0, 0, 0);
        // The request carries commit index 0, so all 45 entries stay uncommitted. Had 40 been
        // committed, the install would be turned down as a roll-back and the suffix rule never
        // reached.
        for (std::uint64_t i = 1; i <= 45; ++i)
            append.log_entries().push_back(cs_new<log_entry>(i < 40 ? 1 : c.term_at_40, buffer::from_string("e")));
        ASSERT_TRUE(g.s(2).process_req(append, req_ext_params{})->get_accepted()) << c.name;
        ASSERT_EQ(g.nodes[2].log->next_slot(), 46u) << c.name;

        auto conf = cs_new<cluster_config>();
        conf->get_servers() = {voter(1), voter(2)};
        std::string state(16, '\0');
        const std::uint64_t idx = 40, digest = 0x1234;
        std::memcpy(state.data(), &idx, 8);
        std::memcpy(state.data() + 8, &digest, 8);
        auto snp = cs_new<snapshot>(idx, 3, conf, 16, snapshot::logical_object);
        // The whole state travels as object 0 and is also marked last, so one request covers both
        // the start and the end of the transfer.
        snapshot_sync_req sync(snp, 0, buffer::from_string(state), true);
        req_msg install(3, msg_type::install_snapshot_request, 1, 2, 3, 40, 40);
        install.log_entries().push_back(cs_new<log_entry>(3, sync.serialize(), log_val_type::snp_sync_req));
        ASSERT_TRUE(g.s(2).process_req(install, req_ext_params{})->get_accepted()) << c.name;
        EXPECT_EQ(g.nodes[2].log->start_index(), 41u) << c.name;
        // In the second case the entry at 40 has term 2 and the snapshot term 3, so the receiver
        // overwrites slot 40, which drops 41 to 45, and then compacts. In the first the terms
        // agree and it only compacts.
        EXPECT_EQ(g.nodes[2].log->next_slot(), c.next_slot_after) << c.name;
        if (c.next_slot_after > 41) {
            EXPECT_EQ(g.nodes[2].log->term_at(41), 3u) << c.name;
        }
    }
}

// A learner that joined, then installed a snapshot made before the leader and the learner
// were added: its configuration now holds neither, and it may not join again. It must still
// take the leader's appends, or it waits forever.
TEST(RaftCoreCatchUp, ServerOutsideItsSnapshotsConfigurationTakesAppends) {
    Group g({1, 2});
    g.s(3).start_server(true);
    g.run_for(10000);
    auto joined = cs_new<cluster_config>();
    joined->get_servers() = {voter(1), voter(2), cs_new<srv_config>(3, 0, "sim:3", "", true, 0)};
    req_msg join(3, msg_type::join_cluster_request, 1, 3, 0, 0, 0);
    join.log_entries().push_back(cs_new<log_entry>(3, joined->serialize(), log_val_type::conf));
    ASSERT_EQ(g.s(3).process_req(join, req_ext_params{})->get_result_code(), OK);

    // Holds neither the sender 1 nor the receiver 3. Installing it replaces the configuration that
    // the join has just set.
    auto before = cs_new<cluster_config>();
    before->get_servers() = {voter(2), voter(4)};
    std::string state(16, '\0');
    const std::uint64_t idx = 40, digest = 0x1234;
    std::memcpy(state.data(), &idx, 8);
    std::memcpy(state.data() + 8, &digest, 8);
    auto snp = cs_new<snapshot>(idx, 3, before, 16, snapshot::logical_object);
    snapshot_sync_req sync(snp, 0, buffer::from_string(state), true);
    req_msg install(3, msg_type::install_snapshot_request, 1, 3, 3, 40, 40);
    install.log_entries().push_back(cs_new<log_entry>(3, sync.serialize(), log_val_type::snp_sync_req));
    ASSERT_TRUE(g.s(3).process_req(install, req_ext_params{})->get_accepted());
    ASSERT_TRUE(g.members(3) == (std::vector<std::pair<int, bool>>{{2, false}, {4, false}}));

    // The entry before the new one is 40, which is no longer in the log, so its term 3 can only be
    // matched through the installed snapshot. The new entry lands at 41 and the next slot becomes
    // 42.
    req_msg append(3, msg_type::append_entries_request, 1, 3, 3, 40, 40);
    append.log_entries().push_back(cs_new<log_entry>(3, buffer::from_string("after")));
    auto r = g.s(3).process_req(append, req_ext_params{});
    EXPECT_TRUE(r->get_accepted()) << "result code " << r->get_result_code();
    EXPECT_EQ(g.nodes[3].log->next_slot(), 42u);
    EXPECT_EQ(g.s(3).process_req(join, req_ext_params{})->get_result_code(), BAD_REQUEST) << "no second join";
}

// Longer than the snapshot time-out: the leader keeps no log for a follower silent that long.
constexpr std::uint64_t kSilentFollowerUs = 3100000;

// The silence comes before the writes. While the follower still counts as recently heard from, the
// leader compacts no further than its matched entry and it would never need a snapshot. The writes
// go in as ten rounds of 20 with time to commit and make snapshots between them.
void Group::leave_behind(int lead, int away) {
    net.set_up(away, false);
    run_for(kSilentFollowerUs);
    for (int k = 0; k < 10; ++k) {
        write(lead, 20);
        run_for(100000);
    }
}

// A distance of 0 turns off the snapshots the server makes by itself. The stale gap of 2000 is far
// above the 200 writes of leave_behind, so a test that wants packs has to lower it.
raft_params snapshot_params(int distance) {
    raft_params p = standard_raft_params();
    p.snapshot_distance = distance;
    p.snapshot_block_size = 1 << 20;
    p.stale_log_gap = 2000;
    p.log_sync_batch_size = 1000;
    p.log_sync_stop_gap = 99999;
    return p;
}

// The log goes only once the state machine reports the snapshot made.
TEST(RaftCoreCatchUp, CompactionWaitsForTheSnapshot) {
    Group g({1}, snapshot_params(10));
    g.nodes[1].sm->hold_done = true;
    g.start({1});
    ASSERT_TRUE(g.waits_for([&] { return g.s(1).is_leader(); }, 2000000));
    g.write(1, 15);
    g.run_for(300000);
    ASSERT_TRUE(g.nodes[1].sm->held);
    EXPECT_EQ(g.nodes[1].log->start_index(), 1u);
    EXPECT_EQ(g.s(1).get_last_snapshot_idx(), 0u);
    // Runs the held completion by hand, which records the snapshot and compacts the log within the
    // call; no loop step is needed before the checks.
    g.nodes[1].sm->held();
    // The index is that of the last applied entry when the snapshot was begun, so it is at least
    // the distance of 10 but may be higher.
    EXPECT_GE(g.s(1).get_last_snapshot_idx(), 10u);
    EXPECT_EQ(g.nodes[1].log->start_index(), g.s(1).get_last_snapshot_idx() + 1);
}

// A follower away while the log was compacted catches up by snapshot; one less far behind
// than the log start by packs.
TEST(RaftCoreCatchUp, LaggingFollowersCatchUp) {
    struct Case {
        const char* what;
        int distance;
        int stale_gap;
        bool by_snapshot;
    };
    for (const Case& c : {Case{"snapshot", 50, 2000, true}, Case{"packs", 0, 20, false}}) {
        raft_params p = snapshot_params(c.distance);
        p.stale_log_gap = c.stale_gap;
        p.log_sync_batch_size = 25;
        Group g({1, 2, 3}, p);
        g.start({1, 2, 3});
        ASSERT_TRUE(g.waits_for([&] { return g.leader() > 0; }, 3000000)) << c.what;
        // Picks a server that is not the leader: 2 when 3 leads, otherwise 3.
        const int lead = g.leader(), away = lead == 3 ? 2 : 3;
        g.run_for(300000);
        g.leave_behind(lead, away);
        ASSERT_TRUE(g.s(lead).is_leader()) << c.what;
        EXPECT_EQ(g.s(lead).get_last_snapshot_idx() > 0, c.by_snapshot) << c.what;
        // Makes sure the follower really is more than 150 applied entries behind, or catching up
        // would show nothing.
        ASSERT_LT(g.s(away).get_sm_commit_idx() + 150, g.s(lead).get_sm_commit_idx()) << c.what;
        g.net.set_up(away, true);
        ASSERT_TRUE(
            g.waits_for([&] { return g.s(away).get_sm_commit_idx() == g.s(lead).get_sm_commit_idx(); }, 3000000))
            << c.what;
        EXPECT_EQ(g.nodes[away].sm->digest(), g.nodes[lead].sm->digest()) << c.what;
        EXPECT_EQ(g.nodes[away].sm->applied_snapshots > 0, c.by_snapshot) << c.what;
        // Together with the check before it, this shows that each case used its own way of
        // catching up and not the other.
        EXPECT_EQ(g.nodes[away].log->packs_applied() > 0, !c.by_snapshot) << c.what;
    }
}

// A follower that needs a snapshot while writes go on installs one and goes on from the log,
// though the leader makes newer snapshots during the transfer: in one object, or in eight that
// take longer to send than the leader takes to make the next snapshot.
TEST(RaftCoreCatchUp, AFollowerInstallsOneSnapshotWhileWritesGoOn) {
    for (const std::size_t object_size : {16, 2}) {
        SCOPED_TRACE(object_size);
        Group g({1, 2, 3}, snapshot_params(20));
        g.start({1, 2, 3});
        ASSERT_TRUE(g.waits_for([&] { return g.leader() > 0; }, 3000000));
        const int lead = g.leader(), away = lead == 3 ? 2 : 3;
        g.nodes[lead].sm->object_size = object_size;  // of a 16-byte snapshot
        // A send keeps the snapshot it began with only while the machine can still read it. A
        // failed read drops the send, and the next one starts at object 0 with the newest
        // snapshot.
        g.nodes[lead].sm->keeps_sends = true;
        g.run_for(300000);
        g.leave_behind(lead, away);
        ASSERT_GT(g.s(lead).get_last_snapshot_idx(), g.s(away).get_sm_commit_idx() + 100);
        // Each round trip to the follower takes longer than the leader takes to make a snapshot.
        for (auto* link : {&g.net.link(lead, away), &g.net.link(away, lead)})
            link->delay_min_us = 3000, link->delay_max_us = 4000;
        g.net.set_up(away, true);
        // Writes 10000 entries in one simulated second. At a distance of 20 a snapshot falls due
        // every two rounds, while a round trip takes at least 6 ms, so eight objects need 48 ms or
        // more, in which some 24 newer snapshots are made.
        for (int ms = 0; ms < 1000; ++ms) {
            g.write(lead, 10);  // a snapshot every two milliseconds
            g.run_for(1000);
        }
        ASSERT_TRUE(g.s(lead).is_leader());
        EXPECT_GT(g.s(lead).get_last_snapshot_idx(), 5000u) << "snapshots went on";
        // A second install would mean the log had been compacted past the follower. The leader
        // holds compaction at the snapshot being sent, and then just below the follower's matched
        // entry.
        EXPECT_EQ(g.nodes[away].sm->applied_snapshots, 1) << "one install, then the log";
        // At 10 entries per millisecond, 150 entries are 15 ms of writes, about two round trips of
        // 6 to 8 ms.
        EXPECT_LT(g.s(lead).get_sm_commit_idx() - g.s(away).get_sm_commit_idx(), 150u)
            << "a few round trips behind while the writes go on";
        ASSERT_TRUE(
            g.waits_for([&] { return g.s(away).get_sm_commit_idx() == g.s(lead).get_sm_commit_idx(); }, 3000000));
        EXPECT_EQ(g.nodes[away].sm->digest(), g.nodes[lead].sm->digest());
    }
}

}  // namespace

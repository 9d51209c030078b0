// One server driven by hand through process_req on the simulator's loop, disk and timers:
// parameter refusals, vote granting, conflict truncation, priority decay, lease quorum and
// giving up on a persistence failure.
#include <gtest/gtest.h>

#include <stdexcept>

#include "extensions/murre/raft/core/params.hpp"
#include "extensions/murre/raft/core/raft_server.hpp"
#include "extensions/murre/testing/core/null_machine.hpp"
#include "extensions/murre/testing/sim/network.hpp"
#include "extensions/murre/testing/sim/scheduler.hpp"
#include "extensions/murre/testing/sim/storage.hpp"

using namespace nuraft;
using namespace murre::sim;

namespace {

using nuraft::testing::NullMachine;

raft_params sound_params() {
    return standard_raft_params();
}

// A log store whose writes fail, for the persistence-failure path.
class FailingLog final : public log_store {
   public:
    std::uint64_t next_slot() const override { return 1; }
    std::uint64_t start_index() const override { return 1; }
    ptr<log_entry> last_entry() const override { return cs_new<log_entry>(0, nullptr); }
    std::uint64_t append(ptr<log_entry>&) override { throw std::runtime_error("disk full"); }
    void write_at(std::uint64_t, ptr<log_entry>&) override { throw std::runtime_error("disk full"); }
    ptr<std::vector<ptr<log_entry>>> log_entries(std::uint64_t, std::uint64_t) override { return nullptr; }
    ptr<log_entry> entry_at(std::uint64_t) override { return nullptr; }
    std::uint64_t term_at(std::uint64_t) override { return 0; }
    ptr<buffer> pack(std::uint64_t, std::int32_t) override { return nullptr; }
    void apply_pack(std::uint64_t, buffer&) override {}
    bool compact(std::uint64_t) override { return false; }
    bool flush() override { return false; }
};

class FailingMgr final : public state_mgr {
   public:
    explicit FailingMgr(ptr<cluster_config> c) : config_(std::move(c)) {}
    ptr<cluster_config> load_config() override { return config_; }
    void save_config(const cluster_config&) override {}
    void save_state(const srv_state&) override {}
    ptr<srv_state> read_state() override { return nullptr; }
    ptr<log_store> load_log_store() override { return log_; }
    std::int32_t server_id() override { return 1; }
    void system_exit(int code) override { exits.push_back(code); }
    ptr<cluster_config> config_;
    ptr<log_store> log_ = cs_new<FailingLog>();
    std::vector<int> exits;
};

// Node 1 of a configuration of one server per priority, the others played by the test.
struct One {
    explicit One(std::vector<int> priorities = {1, 1, 1}, bool learner = false, raft_params params = sound_params())
        : loop(static_cast<int>(priorities.size())),
          clock(loop, 5000000, 1700000000000000ULL, 1000000),
          disk(loop, 1, Random::derive(1, "disk")),
          net(loop, static_cast<int>(priorities.size()), Random::derive(1, "net")) {
        config = cs_new<cluster_config>();
        for (int id = 1; id <= static_cast<int>(priorities.size()); ++id)
            config->get_servers().push_back(
                cs_new<srv_config>(id, 0, "sim:" + std::to_string(id), "", id == 1 && learner, priorities[id - 1]));
        sched = cs_new<SimScheduler>(loop, 1, clock);
        log = cs_new<SimLogStore>(disk);
        mgr = cs_new<SimStateMgr>(disk, 1, config, log, [this](int code) { exits.push_back(code); });
        ctx = cs_new<context>(mgr, machine, net.make_listener(1), nullptr, net.make_client_factory(1, clock), sched,
                              params);
        ctx->clock_ = ptr<raft_clock>(ptr<void>(), &clock);
        ctx->random_ = cs_new<Random>(Random::derive(1, "node"));
        ctx->commit_executor_ = cs_new<SimExecutor>(loop, 1);
        ctx->rpc_executor_ = cs_new<SimExecutor>(loop, 1);
        server = cs_new<raft_server>(ctx);
        net.set_up(1, true);
        server->start_server(false);
    }
    ~One() { server->shutdown(); }

    void run_for(std::uint64_t us) {
        const std::uint64_t until = loop.now() + us;
        while (loop.step(until) >= 0) {
        }
    }
    ptr<resp_msg> vote(std::uint64_t term, std::int32_t from, std::uint64_t last_term, std::uint64_t last_idx,
                       msg_type type = msg_type::request_vote_request) {
        req_msg req(term, type, from, 1, last_term, last_idx, 0);
        return server->process_req(req, req_ext_params{});
    }
    ptr<resp_msg> append(std::uint64_t term, std::uint64_t prev_term, std::uint64_t prev, std::uint64_t commit,
                         std::vector<std::uint64_t> terms, std::int32_t from = 2) {
        req_msg req(term, msg_type::append_entries_request, from, 1, prev_term, prev, commit);
        for (auto t : terms) req.log_entries().push_back(cs_new<log_entry>(t, buffer::from_string("e")));
        return server->process_req(req, req_ext_params{});
    }

    Loop loop;
    SimClock clock;
    SimDisk disk;
    SimNetwork net;
    ptr<cluster_config> config;
    ptr<SimScheduler> sched;
    ptr<SimLogStore> log;
    ptr<SimStateMgr> mgr;
    ptr<NullMachine> machine = cs_new<NullMachine>();
    ptr<context> ctx;
    ptr<raft_server> server;
    std::vector<int> exits;
};

constexpr std::uint64_t kPastRefusal = 250000;  // past the 200 ms refusal window

TEST(RaftCoreParams, SwitchedOffFeaturesAreRefusedByName) {
    struct Case {
        void (*set)(raft_params&);
        const char* message;
    };
    const Case cases[] = {
        {[](raft_params& p) { p.parallel_log_appending = true; },
         "raft_params: parallel log appending is not supported"},
        {[](raft_params& p) { p.auto_forwarding = true; }, "raft_params: auto forwarding is not supported"},
        {[](raft_params& p) { p.use_new_joiner_type = true; }, "raft_params: new joiner type is not supported"},
        {[](raft_params& p) { p.custom_commit_quorum_size = 2; },
         "raft_params: custom commit quorum size is not supported"},
        {[](raft_params& p) { p.max_bytes_in_flight_in_stream = 1; },
         "raft_params: streaming bytes in flight is not supported"},
        {[](raft_params& p) { p.leadership_expiry_ms = -1; }, "raft_params: leadership expiry must not be negative"},
        {[](raft_params& p) { p.max_append_size = 1025; }, "raft_params: max append size must be within 1-1024"},
    };
    for (const auto& c : cases) {
        raft_params p = sound_params();
        c.set(p);
        try {
            raft_server::check_params(p);
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    raft_params parallel = sound_params();
    parallel.parallel_log_appending = true;
    auto ctx = cs_new<context>(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, parallel);
    try {
        raft_server server(ctx);
        ADD_FAILURE() << "constructed with parallel log appending";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "raft_params: parallel log appending is not supported");
    }
    raft_params ok = sound_params();
    ok.auto_forwarding_max_connections = 10;  // meaningless without forwarding, so accepted
    EXPECT_NO_THROW(raft_server::check_params(ok));
}

TEST(RaftCoreVote, GrantingRules) {
    One n;
    // Right after (re)start the node counts as having heard a live leader: refused, term kept.
    auto early = n.vote(5, 2, 0, 0);
    EXPECT_FALSE(early->get_accepted());
    EXPECT_EQ(n.server->get_term(), 0u);
    EXPECT_FALSE(n.vote(5, 2, 0, 0, msg_type::pre_vote_request)->get_accepted());

    // Past the refusal window, with the node's own timers stopped so it does not stand.
    const std::uint64_t until = n.loop.now() + kPastRefusal;
    n.sched->stop();
    while (n.loop.step(until) >= 0) {
    }
    EXPECT_TRUE(n.vote(5, 2, 0, 0, msg_type::pre_vote_request)->get_accepted());
    EXPECT_EQ(n.server->get_term(), 0u) << "a pre-vote changes nothing";

    EXPECT_TRUE(n.vote(5, 2, 0, 0)->get_accepted());
    EXPECT_EQ(n.server->get_term(), 5u);
    auto stored = n.mgr->read_state();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->get_term(), 5u);
    EXPECT_EQ(stored->get_voted_for(), 2) << "the vote is durable before it is answered";

    EXPECT_FALSE(n.vote(5, 3, 0, 0)->get_accepted()) << "one vote per term";
    EXPECT_TRUE(n.vote(5, 2, 0, 0)->get_accepted()) << "the same candidate again";
    EXPECT_FALSE(n.vote(4, 3, 0, 0)->get_accepted()) << "a lower term";
    EXPECT_FALSE(n.vote(6, 7, 0, 0)->get_accepted()) << "outside the configuration";
    EXPECT_EQ(n.server->get_term(), 5u);
}

// Peers 2 and 3 grant every pre-vote and vote; a vote keeps the peer busy `write_us` first,
// as its durable write of term and vote would.
class SlowVoter final : public msg_handler {
   public:
    SlowVoter(Loop& loop, int id, std::uint64_t write_us) : loop_(loop), id_(id), write_us_(write_us) {}
    ptr<resp_msg> process_req(req_msg& req, const req_ext_params&) override {
        msg_type type;
        if (req.get_type() == msg_type::pre_vote_request) {
            type = msg_type::pre_vote_response;
        } else if (req.get_type() == msg_type::request_vote_request) {
            type = msg_type::request_vote_response;
            loop_.block(id_, write_us_);
        } else {
            return nullptr;
        }
        auto resp = cs_new<resp_msg>(req.get_term(), type, id_, req.get_src());
        resp->accept(1);
        return resp;
    }

   private:
    Loop& loop_;
    int id_;
    std::uint64_t write_us_;
};

// Slow durable writes of term and vote: the candidate's own (holding back its vote requests)
// and the voters' (holding back their grants). Either must still end in an election won.
TEST(RaftCoreVote, SlowDurableVoteWritesStillElect) {
    struct Case {
        const char* what;
        std::uint64_t candidate_write_us;
        std::uint64_t voter_write_us;
    };
    const Case cases[] = {
        {"the candidate's write outlasts the timeout drawn before its pre-vote", 300000, 150000},
        {"the voters' writes outlast the shortest election timeout", 0, 250000},
        {"both", 250000, 250000},
    };
    for (const auto& c : cases) {
        for (const bool old_rules : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (old_rules ? ", one-timeout election" : ""));
            One n;
            raft_server::fault_switches f;
            f.one_timeout_election = old_rules;
            n.server->set_fault_switches(f);
            if (c.candidate_write_us) n.disk.set_sync_stall_us("state", c.candidate_write_us, c.candidate_write_us);
            for (int id : {2, 3}) {
                n.net.set_handler(id, cs_new<SlowVoter>(n.loop, id, c.voter_write_us));
                n.net.set_up(id, true);
            }
            // The voters answer no appends, so a leader does not stay one: its first term counts.
            std::uint64_t won_term = 0;
            while (!won_term && n.loop.step(3000000) >= 0)
                if (n.server->is_leader()) won_term = n.server->get_term();
            if (old_rules) {
                EXPECT_EQ(won_term, 0u) << "term " << n.server->get_term();
            } else {
                EXPECT_GE(won_term, 1u);
                EXPECT_LE(won_term, 3u) << "won within a few elections";
            }
        }
    }
}

TEST(RaftCoreVote, LogUpToDateComparesLastTermFirst) {
    One n;
    n.sched->stop();
    // Entries (1,t1) (2,t2) from leader 2 of term 2.
    ASSERT_TRUE(n.append(2, 0, 0, 0, {1, 2})->get_accepted());
    const std::uint64_t until = n.loop.now() + kPastRefusal;
    while (n.loop.step(until) >= 0) {
    }
    EXPECT_FALSE(n.vote(3, 3, 1, 10)->get_accepted()) << "older last term, longer log";
    EXPECT_FALSE(n.vote(4, 3, 2, 1)->get_accepted()) << "same last term, shorter log";
    EXPECT_TRUE(n.vote(5, 3, 2, 2)->get_accepted());
}

TEST(RaftCoreVote, RefusalWindowFollowsLeaderContact) {
    One n;
    n.sched->stop();
    std::uint64_t until = n.loop.now() + kPastRefusal;
    while (n.loop.step(until) >= 0) {
    }
    ASSERT_TRUE(n.append(2, 0, 0, 0, {})->get_accepted());
    until = n.loop.now() + 150000;  // inside the window
    while (n.loop.step(until) >= 0) {
    }
    EXPECT_FALSE(n.vote(3, 3, 0, 0)->get_accepted());
    EXPECT_EQ(n.server->get_term(), 2u) << "refused without raising the term";
    n.server->set_fault_switches({false, true, false});
    EXPECT_TRUE(n.vote(3, 3, 0, 0)->get_accepted()) << "the negative-control switch";
}

TEST(RaftCoreVote, ASoleVoterStandsAtOnceWhileAPairWaitsOutItsTimeout) {
    // Both windows are well inside the 200 ms election lower bound.
    One sole({1});
    sole.run_for(50000);
    EXPECT_TRUE(sole.server->is_leader());
    EXPECT_EQ(sole.server->get_term(), 1u);
    One pair({1, 1});
    pair.run_for(150000);
    EXPECT_FALSE(pair.server->is_leader());
    EXPECT_EQ(pair.server->get_term(), 0u) << "no candidacy before the timeout";
}

TEST(RaftCoreVote, LearnerNeitherVotesNorStands) {
    One n({1, 1, 1}, true);
    n.run_for(3000000);
    EXPECT_EQ(n.server->get_term(), 0u);
    EXPECT_FALSE(n.vote(5, 2, 0, 0)->get_accepted());
}

TEST(RaftCoreAppend, ConflictsTruncateAboveTheCommitIndexOnly) {
    One n;
    n.sched->stop();
    ASSERT_TRUE(n.append(2, 0, 0, 1, {1, 1, 2})->get_accepted());
    EXPECT_EQ(n.server->get_committed_log_idx(), 1u);
    // A new leader of term 3 replaces (3, t2) and beyond.
    auto r = n.append(3, 1, 2, 1, {3, 3});
    ASSERT_TRUE(r->get_accepted());
    EXPECT_EQ(n.log->next_slot(), 5u);
    EXPECT_EQ(n.log->term_at(3), 3u);
    // The answer names durable entries only: nothing is synced before the loop runs.
    EXPECT_LE(r->get_next_idx(), 1u + n.log->last_durable_index());
    n.run_for(100000);
    EXPECT_EQ(n.append(3, 3, 4, 1, {})->get_next_idx(), 5u) << "durable now";

    struct Bad {
        const char* what;
        std::uint64_t term, prev_term, prev, commit;
        std::vector<std::uint64_t> terms;
    };
    const Bad bad[] = {
        {"prev past the end", 3, 3, 9, 1, {3}},
        {"prev term mismatch", 3, 2, 4, 1, {3}},
        {"entry terms going down", 3, 3, 4, 1, {3, 2}},
        {"entry term above the request's", 3, 3, 4, 1, {4}},
        {"conflict below the commit index", 4, 0, 0, 1, {4}},
        {"lower term", 2, 3, 4, 1, {}},
    };
    for (const auto& b : bad) {
        auto resp = n.append(b.term, b.prev_term, b.prev, b.commit, b.terms);
        ASSERT_TRUE(resp) << b.what;
        EXPECT_FALSE(resp->get_accepted()) << b.what;
    }
    EXPECT_EQ(n.log->term_at(1), 1u) << "committed entry intact";
    // Membership gates votes, not replication: a leader whose addition this node has not
    // seen yet is followed, though not at a lower term, and gets no vote.
    EXPECT_TRUE(n.append(4, 3, 4, 0, {}, 7)->get_accepted()) << "sender outside the configuration";
    EXPECT_EQ(n.server->get_leader(), 7);
    EXPECT_FALSE(n.append(3, 3, 4, 0, {}, 7)->get_accepted()) << "a lower term from outside";
    n.run_for(kPastRefusal);
    EXPECT_FALSE(n.vote(9, 7, 3, 4)->get_accepted()) << "a vote for a server outside the configuration";

    // A commit index beyond the entries sent is clamped to them.
    ASSERT_TRUE(n.append(5, 3, 3, 99, {})->get_accepted());
    EXPECT_EQ(n.server->get_committed_log_idx(), 3u);
}

TEST(RaftCorePriority, TargetDecaysToZeroWithoutALeader) {
    // Node 1 has priority 0; the highest is 100 and its holders are unreachable.
    One n({0, 100, 100});
    std::vector<std::int32_t> seen{n.server->get_target_priority()};
    for (int i = 0; i < 400 && seen.back() != 0; ++i) {
        n.run_for(50000);
        if (n.server->get_target_priority() != seen.back()) seen.push_back(n.server->get_target_priority());
    }
    const std::vector<std::int32_t> want = {100, 80, 64, 52, 42, 34, 28, 23, 19, 16, 13,
                                            11,  9,  8,  7,  6,  5,  4,  3,  2,  1,  0};
    EXPECT_EQ(seen, want);
    EXPECT_EQ(n.server->get_term(), 0u) << "pre-votes reach nobody, so no term was raised";
}

TEST(RaftCoreLease, QuorumBaseOverOneToFiveVoters) {
    // Bases of the peers (0: never answered); the leader's own counts as now = 1000.
    struct Case {
        std::vector<std::uint64_t> peers;
        std::uint64_t base;
    };
    const Case cases[] = {
        {{}, 1000},                 // one voter: itself
        {{0}, 0},                   // two voters: the peer must have answered
        {{500}, 500},               //
        {{0, 700}, 700},            // three: the newest peer
        {{300, 700}, 700},          //
        {{300, 700, 0}, 300},       // four: the second newest peer
        {{900, 100, 500, 0}, 500},  // five: the second newest peer
        {{900, 0, 0, 0}, 0},        //
    };
    for (const auto& c : cases) EXPECT_EQ(raft_server::lease_quorum_base(c.peers, 1000), c.base);
}

TEST(RaftCoreResult, TimeoutIsNotFailureAndTheEntryMayStillCommit) {
    One n({1});
    n.disk.set_sync_latency_us(1000, 1000);
    n.run_for(1000000);
    ASSERT_TRUE(n.server->is_leader());
    EXPECT_GT(n.server->leader_lease_expiry_us(), n.clock.monotonic_us()) << "a lone voter holds its own lease";
    auto quick = n.server->append_entries({buffer::from_string("a")});
    n.run_for(100000);
    EXPECT_EQ(quick->get_result_code(), OK);

    // The disk now takes 5 s per sync: the result times out at 3 s, the entry commits later.
    n.disk.set_sync_latency_us(5000000, 5000000);
    auto slow = n.server->append_entries({buffer::from_string("b"), buffer::from_string("c")});
    EXPECT_TRUE(slow->get_accepted());
    const std::uint64_t last = n.log->next_slot() - 1;
    n.run_for(2900000);
    EXPECT_FALSE(slow->has_result());
    EXPECT_LT(n.server->get_committed_log_idx(), last) << "not durable on the leader, so not committed";
    n.run_for(200000);
    EXPECT_EQ(slow->get_result_code(), TIMEOUT);
    n.run_for(3000000);
    EXPECT_EQ(n.server->get_sm_commit_idx(), last);
    EXPECT_EQ(slow->get_result_code(), TIMEOUT) << "completed once";
}

TEST(RaftCoreExit, PersistenceFailureStopsTheServer) {
    auto config = cs_new<cluster_config>();
    config->get_servers().push_back(cs_new<srv_config>(1, "sim:1"));
    auto mgr = cs_new<FailingMgr>(config);
    Loop loop(1);
    SimClock clock(loop, 5000000, 1, 1000000);
    SimNetwork net(loop, 1, Random::derive(1, "net"));
    auto sched = cs_new<SimScheduler>(loop, 1, clock);
    auto ctx = cs_new<context>(mgr, cs_new<NullMachine>(), net.make_listener(1), nullptr,
                               net.make_client_factory(1, clock), sched, sound_params());
    ctx->clock_ = ptr<raft_clock>(ptr<void>(), &clock);
    ctx->random_ = cs_new<Random>(1);
    ctx->commit_executor_ = cs_new<SimExecutor>(loop, 1);
    ctx->rpc_executor_ = cs_new<SimExecutor>(loop, 1);
    auto server = cs_new<raft_server>(ctx);
    server->start_server(false);
    // A single voter elects itself and fails to append its configuration entry.
    while (loop.step(2000000) >= 0) {
    }
    EXPECT_EQ(mgr->exits.size(), 1u);
    EXPECT_TRUE(server->has_exited());
    EXPECT_EQ(server->get_leader(), -1);
    EXPECT_EQ(server->leader_lease_expiry_us(), 0u);
    EXPECT_EQ(server->append_entries({buffer::from_string("x")})->get_result_code(), NOT_LEADER);
    req_msg req(9, msg_type::request_vote_request, 1, 1, 0, 0, 0);
    EXPECT_EQ(server->process_req(req, req_ext_params{}), nullptr);
    server->shutdown();
}

}  // namespace

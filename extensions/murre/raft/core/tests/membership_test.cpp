// Membership changes on a lone voter driven by hand on the simulator's loop: what is
// refused and with which code, one change at a time, and a configuration that takes
// effect on append.
#include <gtest/gtest.h>

#include "extensions/murre/raft/core/params.hpp"
#include "extensions/murre/raft/core/raft_server.hpp"
#include "extensions/murre/testing/core/null_machine.hpp"
#include "extensions/murre/testing/sim/network.hpp"
#include "extensions/murre/testing/sim/scheduler.hpp"
#include "extensions/murre/testing/sim/storage.hpp"

using namespace nuraft;
using namespace murre::sim;

namespace {

// Node 1, the only voter of its configuration, with the simulated disk, clock and timers.
struct Lone {
    Lone()
        : loop(3),
          clock(loop, 5000000, 1700000000000000ULL, 1000000),
          disk(loop, 1, Random::derive(1, "disk")),
          net(loop, 3, Random::derive(1, "net")) {
        config = cs_new<cluster_config>();
        config->get_servers().push_back(cs_new<srv_config>(1, 0, "sim:1", "", false, 1));
        sched = cs_new<SimScheduler>(loop, 1, clock);
        log = cs_new<SimLogStore>(disk);
        mgr = cs_new<SimStateMgr>(disk, 1, config, log, [](int) {});
        ctx = cs_new<context>(mgr, cs_new<nuraft::testing::NullMachine>(), net.make_listener(1), nullptr,
                              net.make_client_factory(1, clock), sched, standard_raft_params());
        ctx->clock_ = ptr<raft_clock>(ptr<void>(), &clock);
        ctx->random_ = cs_new<Random>(Random::derive(1, "node"));
        ctx->commit_executor_ = cs_new<SimExecutor>(loop, 1);
        ctx->rpc_executor_ = cs_new<SimExecutor>(loop, 1);
        server = cs_new<raft_server>(ctx);
        net.set_up(1, true);
    }
    ~Lone() { server->shutdown(); }

    void run_for(std::uint64_t us) {
        const std::uint64_t until = loop.now() + us;
        while (loop.step(until) >= 0) {
        }
    }
    void lead() {
        server->start_server(false);
        run_for(2000000);
        ASSERT_TRUE(server->is_leader());
    }
    std::vector<std::pair<int, bool>> members() {
        std::vector<ptr<srv_config>> all;
        server->get_srv_config_all(all);
        std::vector<std::pair<int, bool>> out;
        for (const auto& s : all) out.emplace_back(s->get_id(), s->is_learner());
        return out;
    }

    Loop loop;
    SimClock clock;
    SimDisk disk;
    SimNetwork net;
    ptr<cluster_config> config;
    ptr<SimScheduler> sched;
    ptr<SimLogStore> log;
    ptr<SimStateMgr> mgr;
    ptr<context> ctx;
    ptr<raft_server> server;
};

srv_config learner(int id, std::string endpoint = "sim:x") {
    return srv_config(id, 0, std::move(endpoint), "", true, 5);
}

cmd_result_code code_now(const ptr<cmd_result<ptr<buffer>>>& r) {
    return r->has_result() ? r->get_result_code() : RESULT_NOT_EXIST_YET;
}

TEST(RaftCoreMembership, RefusalsLeaveTheConfiguration) {
    Lone n;
    n.lead();
    struct Case {
        const char* what;
        ptr<cmd_result<ptr<buffer>>> result;
        cmd_result_code code;
    };
    const Case cases[] = {
        {"a voter", n.server->add_srv(srv_config(2, 0, "sim:2", "", false, 1)), BAD_REQUEST},
        {"id 0", n.server->add_srv(learner(0)), BAD_REQUEST},
        {"no endpoint", n.server->add_srv(learner(2, "")), BAD_REQUEST},
        {"an existing id", n.server->add_srv(learner(1)), SERVER_ALREADY_EXISTS},
        {"removing an unknown id", n.server->remove_srv(9), SERVER_NOT_FOUND},
        {"removing the leader", n.server->remove_srv(1), CANNOT_REMOVE_LEADER},
        {"demoting the leader", n.server->flip_learner_flag(1, true), CANNOT_REMOVE_LEADER},
        {"promoting an unknown id", n.server->flip_learner_flag(9, false), SERVER_NOT_FOUND},
    };
    for (const auto& c : cases) EXPECT_EQ(code_now(c.result), c.code) << c.what;
    EXPECT_EQ(n.members(), (std::vector<std::pair<int, bool>>{{1, false}}));
    EXPECT_EQ(n.server->set_priority(9, 3), raft_server::priority_set_result::ignored);
    EXPECT_EQ(n.server->set_priority(1, -1), raft_server::priority_set_result::ignored);
}

TEST(RaftCoreMembership, OneChangeAtATimeEachOnAppend) {
    Lone n;
    n.lead();
    auto add = n.server->add_srv(learner(2));
    ASSERT_FALSE(add->has_result()) << "waits for its entry to commit";
    // In effect at once, as a learner with priority 0, before it commits.
    std::vector<ptr<srv_config>> all;
    n.server->get_srv_config_all(all);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_TRUE(all[1]->is_learner());
    EXPECT_EQ(all[1]->get_priority(), 0);
    EXPECT_EQ(code_now(n.server->add_srv(learner(3))), CONFIG_CHANGING);
    EXPECT_EQ(code_now(n.server->remove_srv(2)), CONFIG_CHANGING);
    EXPECT_EQ(n.server->set_priority(1, 3), raft_server::priority_set_result::ignored);
    n.run_for(500000);
    EXPECT_EQ(code_now(add), OK);
    EXPECT_TRUE(n.server->is_leader()) << "a learner does not count towards the quorum";

    // Learner 2 never answered: it is not caught up and stays a learner.
    EXPECT_EQ(code_now(n.server->flip_learner_flag(2, false)), BAD_REQUEST);
    EXPECT_EQ(n.server->set_priority(1, 3), raft_server::priority_set_result::set);
    n.run_for(500000);
    auto removal = n.server->remove_srv(2);
    n.run_for(500000);
    EXPECT_EQ(code_now(removal), OK);
    EXPECT_EQ(n.members(), (std::vector<std::pair<int, bool>>{{1, false}}));
    n.server->get_srv_config_all(all);
    EXPECT_EQ(all[0]->get_priority(), 3);
}

TEST(RaftCoreMembership, NoChangeBeforeAnEntryOfTheLeadersTermCommits) {
    Lone n;
    cmd_result_code at_election = OK;
    n.ctx->set_cb_func([&](cb_func::Type t, cb_func::Param*) {
        if (t == cb_func::BecomeLeader) at_election = code_now(n.server->add_srv(learner(2)));
        return cb_func::Ok;
    });
    n.lead();
    EXPECT_EQ(at_election, CONFIG_CHANGING);
    EXPECT_EQ(n.members(), (std::vector<std::pair<int, bool>>{{1, false}}));
}

}  // namespace

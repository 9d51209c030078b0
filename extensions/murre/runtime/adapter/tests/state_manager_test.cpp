// The group's state manager: what it loads at start, what reaches memory only after it was
// persisted, and how a failed save stops the server.
#include <gtest/gtest.h>

#include "extensions/murre/runtime/adapter/state_manager.hpp"

namespace duckdb {
namespace {

// Runs the group's state manager against a store held in memory, whose callbacks can report
// nothing stored, return damaged bytes or fail a save. Building a second manager over the same
// store acts as a restart, so what the first one persisted decides what the second one loads. The
// tests fix the order "persist, then adopt": after a failed save the old value is still the one
// read. They also cover how failures reach the hook and the exit code, and how peers are read from
// a cluster configuration.
MurreMultiRaftPeer Peer(std::uint64_t id, std::string endpoint = "", std::uint32_t priority = 1, bool learner = false) {
    return {"n" + std::to_string(id), endpoint.empty() ? "mem://n" + std::to_string(id) : endpoint, id, learner,
            priority};
}

// Plays the disk for both records. The callbacks capture this object's address, so it must outlive
// the managers made from it.
struct Store {
    std::string config, state;
    // What the load callbacks return: false means nothing was ever stored, which is not the same
    // as a stored but empty record.
    bool has_config = false, has_state = false;
    int config_saves = 0;
    bool fail_state = false;
    MurreStateLoadFn LoadConfig() {
        return [this](std::string& out) {
            out = config;
            return has_config;
        };
    }
    MurreStatePersistFn PersistConfig() {
        return [this](const std::string& b) {
            config = b;
            has_config = true;
            ++config_saves;
        };
    }
    MurreStateLoadFn LoadState() {
        return [this](std::string& out) {
            out = state;
            return has_state;
        };
    }
    MurreStatePersistFn PersistState() {
        return [this](const std::string& b) {
            // Thrown before anything is assigned, so a failed save leaves the earlier bytes in
            // place.
            if (fail_state) throw std::runtime_error("disk full");
            state = b;
            has_state = true;
        };
    }
    // Each call is a start of server 1 over whatever the store holds now. The peers matter only
    // while no configuration is stored.
    std::shared_ptr<MurreMultiRaftStateManager> Make(std::vector<MurreMultiRaftPeer> peers = {Peer(1), Peer(2)}) {
        return std::make_shared<MurreMultiRaftStateManager>(1, "g1", peers, nullptr, LoadConfig(), PersistConfig(),
                                                            LoadState(), PersistState());
    }
};

// An empty string means that nothing was thrown, so one comparison covers both the accepted and
// the refused cases.
std::string ErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST(StateManager, ConstructionRefusals) {
    Store s;
    const std::string peer_text = "multi-raft NuRaft peer requires raft_id, node_id, and endpoint";
    struct Case {
        const char* name;
        std::function<void()> build;
        std::string error;
    } cases[] = {
        {"load without persist",
         [&] { MurreMultiRaftStateManager(1, "g1", {Peer(1)}, nullptr, s.LoadConfig(), {}, {}, {}); },
         "multi-raft state manager requires paired load/persist callbacks"},
        {"state persist without load",
         [&] { MurreMultiRaftStateManager(1, "g1", {Peer(1)}, nullptr, {}, {}, {}, s.PersistState()); },
         "multi-raft state manager requires paired load/persist callbacks"},
        {"second peer without endpoint",
         [&] {
             auto p = Peer(2);
             // Cleared by hand, since Peer fills in a default endpoint when it is given an empty
             // one.
             p.uri.clear();
             MurreMultiRaftStateManager(1, "g1", {Peer(1), p}, nullptr, {}, {}, {}, {});
         },
         peer_text},
        {"raft id 0", [&] { MurreMultiRaftStateManager(1, "g1", {Peer(0)}, nullptr, {}, {}, {}, {}); }, peer_text},
        {"no peers", [&] { MurreMultiRaftStateManager(1, "g1", {}, nullptr, {}, {}, {}, {}); },
         "multi-raft NuRaft group requires at least one server"},
        {"neither pair", [&] { MurreMultiRaftStateManager(1, "g1", {Peer(1)}, nullptr, {}, {}, {}, {}); }, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.build), c.error) << c.name;
}

TEST(StateManager, BootstrapIsPersistedOnceAndAStoredConfigurationWins) {
    Store s;
    auto first = s.Make({Peer(1), Peer(2, "", 0), Peer(3, "", 5, true)});
    // The constructor itself saves the configuration built from the peers, before anyone asks for
    // it.
    EXPECT_EQ(s.config_saves, 1);
    EXPECT_EQ(first->read_state(), nullptr);
    const auto servers = first->load_config()->get_servers();
    ASSERT_EQ(servers.size(), 3u);
    EXPECT_EQ(servers[1]->get_priority(), 0);
    EXPECT_TRUE(servers[2]->is_learner());
    EXPECT_EQ(servers[2]->get_aux(), "n3");
    // Restarted with other peers: the persisted membership wins and nothing is saved again.
    auto second = s.Make({Peer(1), Peer(9)});
    EXPECT_EQ(s.config_saves, 1);
    EXPECT_EQ(second->load_config()->get_servers().size(), 3u);
    // Unreadable bytes must stop the start. Falling back to the given peers would replace the
    // stored membership without notice.
    s.config = "garbage";
    EXPECT_EQ(ErrorOf([&] { s.Make(); }), "multi-raft durable cluster config is empty or malformed");
}

TEST(StateManager, StoredServerStateLengths) {
    nuraft::srv_state state(7, 2);
    const std::string current(state.serialize()->view());
    // The 12-byte form: eight bytes of term, then four bytes for the server voted for, both
    // little-endian and with no version in front.
    std::string legacy(12, '\0');
    legacy[0] = 7;  // term 7, little-endian
    legacy[8] = 2;  // voted for 2
    struct Case {
        // Besides the two accepted forms, lengths just beside 12 and a current record cut to 13
        // bytes: a damaged vote must be refused, not read as some other term.
        std::string bytes;
        bool ok;
    } cases[] = {{current, true},
                 {legacy, true},
                 {std::string(11, '\1'), false},
                 {std::string(13, '\1'), false},
                 {current.substr(0, 13), false},
                 {std::string(1, '\0'), false}};
    for (const auto& c : cases) {
        Store s;
        s.state = c.bytes;
        s.has_state = true;
        const std::string error = ErrorOf([&] {
            auto m = s.Make();
            EXPECT_EQ(m->read_state()->get_term(), 7u);
            EXPECT_EQ(m->read_state()->get_voted_for(), 2);
        });
        EXPECT_EQ(error, c.ok ? "" : "multi-raft durable server state is malformed") << c.bytes.size() << " bytes";
    }
    // An empty stored state is none at all.
    Store none;
    // The loader returns true with zero bytes, and that is reported as malformed; a missing state
    // is signalled by returning false.
    none.has_state = true;
    EXPECT_EQ(ErrorOf([&] { none.Make(); }), "multi-raft durable server state is malformed");
}

TEST(StateManager, AFailedSaveThrowsKeepsTheOldValueAndFailsOnce) {
    Store s;
    auto m = s.Make();
    int hooks = 0;
    m->SetPersistenceFailureHook([&] { ++hooks; });
    // Stored while saving still works, so there is an old value, term 3, to fall back on.
    m->save_state(nuraft::srv_state(3, 1));
    s.fail_state = true;
    // The server must not act on a vote it could not store: the save throws.
    EXPECT_EQ(ErrorOf([&] { m->save_state(nuraft::srv_state(4, 2)); }),
              "multi-raft state manager rejected persisted state for g1: disk full");
    // Memory still holds term 3, not 4: the manager adopts a state only after it was persisted.
    EXPECT_EQ(m->read_state()->get_term(), 3u);
    EXPECT_EQ(m->FailureCode(), 1);
    // The second failed save throws as well, but the hook ran for the first one alone, so its
    // count stays at 1.
    EXPECT_NE(ErrorOf([&] { m->save_state(nuraft::srv_state(5, 2)); }), "");
    EXPECT_EQ(hooks, 1);
    EXPECT_EQ(ErrorOf([&] { MurreThrowIfNuRaftSystemExit(m, "g1"); }), "multi-raft NuRaft system_exit for g1: 1");
    // A configuration without servers is refused the same way.
    EXPECT_NE(ErrorOf([&] { m->save_config(nuraft::cluster_config(5, 4)); }), "");
    EXPECT_EQ(m->load_config()->get_servers().size(), 2u);
}

TEST(StateManager, SystemExitKeepsTheLastCodeAndObserverSeesSavedConfigs) {
    Store s;
    auto m = s.Make();
    std::vector<std::uint64_t> seen;
    // Set after construction, when the bootstrap configuration was already saved, so only the save
    // at index 9 is seen.
    m->SetMembershipObserver([&](const nuraft::ptr<nuraft::cluster_config>& c) { seen.push_back(c->get_log_idx()); });
    auto next = nuraft::cluster_config(9, 0);
    next.get_servers() = m->load_config()->get_servers();
    m->save_config(next);
    EXPECT_EQ(seen, std::vector<std::uint64_t>{9});
    EXPECT_EQ(m->load_config()->get_log_idx(), 9u);
    m->system_exit(7);
    // A later exit code replaces the earlier one.
    m->system_exit(9);
    EXPECT_EQ(m->FailureCode(), 9);
}

TEST(StateManager, PeersFromClusterConfigSkipIncompleteServers) {
    nuraft::cluster_config c;
    c.get_servers().push_back(nuraft::cs_new<nuraft::srv_config>(1, 0, "mem://a", "a", false, 1));
    // No aux and so no node id; the next one has no endpoint. A peer needs both, so 2 and 3 are
    // left out, and 4 becomes the second peer.
    c.get_servers().push_back(nuraft::cs_new<nuraft::srv_config>(2, 0, "mem://b", "", false, 1));
    c.get_servers().push_back(nuraft::cs_new<nuraft::srv_config>(3, 0, "", "c", false, 1));
    c.get_servers().push_back(nuraft::cs_new<nuraft::srv_config>(4, 0, "mem://d", "d", true, -3));
    const auto peers = MurrePeersFromClusterConfig(c);
    ASSERT_EQ(peers.size(), 2u);
    EXPECT_EQ(peers[0].node_id, "a");
    EXPECT_EQ(peers[1].raft_id, 4u);
    EXPECT_TRUE(peers[1].learner);
    // The peer's priority is unsigned: -3 becomes 0, where a plain conversion to 32 bits would
    // give 4294967293 and rank the learner far above everyone else.
    EXPECT_EQ(peers[1].priority, 0u);
}

}  // namespace
}  // namespace duckdb

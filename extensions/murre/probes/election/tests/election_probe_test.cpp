// The election probe's members over one probe-node endpoint in this process, its failure where
// nothing serves, and the members' state manager.
#include <dirent.h>
#include <gtest/gtest.h>

#include "duckdb.hpp"
#include "extensions/murre/probes/election/members/election_probe.hpp"
#include "extensions/murre/probes/election/members/probe_raft_members.hpp"
#include "extensions/murre/probes/probe_node/probe_node_tool.hpp"
#include "extensions/murre/transport/tests/raft_transport_test_support.hpp"

namespace duckdb {
namespace {

// An empty string means that run did not throw. RawMessage gives the bare text without the
// exception type, so tests can compare it exactly.
std::string Failure(const std::function<void()>& run) {
    try {
        run();
    } catch (const std::exception& e) {
        return ErrorData(e).RawMessage();
    }
    return "";
}

// On Linux each entry of /proc/self/task is one thread of this process, and names starting with a
// dot are the directory links. The count is 0 if the directory cannot be opened.
size_t ThreadCount() {
    size_t n = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (auto* entry = readdir(dir)) n += entry->d_name[0] != '.';
        closedir(dir);
    }
    return n;
}

TEST(ElectionProbe, ElectsCommitsAndLeavesNoMemberThreadBehind) {
    auto nodes = raft_test::CertDir() + "/nodes";
    MurreTlsOptions tls{nodes + "/n0.pem", nodes + "/n0.key", nodes + "/ca.pem", true};
    // All three Raft ids belong to n0, the one node that serves here, matching the probe's use of
    // a single endpoint for its members.
    const auto owners = MurreParseProbeNodeOwners("n0=1,n0=2,n0=3");
    // The handler needs the server that is still being constructed, so it goes through this
    // pointer. A request that came before the store would see null and be dispatched with an empty
    // peer id.
    std::atomic<HttpMurreServer*> self{nullptr};
    auto server = std::make_unique<HttpMurreServer>(
        weak_ptr<DatabaseInstance>(), MurreUri("murre:127.0.0.1:0", true), tls, [&](const std::string& body) {
            auto* serving = self.load();
            return MurreProbeNodeDispatch(owners, serving ? serving->CurrentVerifiedPeerNodeId() : "", body);
        });
    self = server.get();
    // The server was asked for port 0, so the port actually bound has to be read back from it.
    const std::string uri = "murre:127.0.0.1:" + std::to_string(server->ListenUri().port);
    // A first run starts the process-wide pieces (completion workers, client pools) that stay.
    ASSERT_EQ(Failure([&] { MurreRaftInProcessElectionProbe(uri, tls.cert_file, tls.key_file, tls.client_ca_file); }),
              "");
    auto before = ThreadCount();
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(Failure([&] { MurreRaftInProcessElectionProbe(uri, tls.cert_file, tls.key_file, tls.client_ca_file); }),
              "");
    // Three seconds is less than the roughly 5 seconds that the leader poll alone may take, so a
    // slow election fails here even when the probe succeeds.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    // Client threads wind down just after the call; give them a moment.
    for (int i = 0; i < 50 && ThreadCount() > before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_LE(ThreadCount(), before);
    server->Close();
    // Handlers use owners and self by reference, so they have to finish before these locals go
    // away.
    server->WaitForHandlers();
}

TEST(ElectionProbe, NothingServingOrNoTlsFailsWithTheLeaderCheck) {
    auto nodes = raft_test::CertDir() + "/nodes";
    // With TLS files the clients are built but find nothing listening; without them the factory
    // hands out rejecting clients. Both cases must end in the same message.
    for (bool with_tls : {true, false}) {
        auto started = std::chrono::steady_clock::now();
        auto failure = Failure([&] {
            if (with_tls) {
                MurreRaftInProcessElectionProbe("murre:127.0.0.1:1", nodes + "/n0.pem", nodes + "/n0.key",
                                                nodes + "/ca.pem");
            } else {
                MurreRaftInProcessElectionProbe("murre:127.0.0.1:1", "", "", "");
            }
        });
        EXPECT_EQ(failure, "murre_raft_transport_probe failed: leader") << with_tls;
        // The leader poll runs its full 100 times 50 ms, about 5 seconds, before giving up. The
        // bound of 4 leaves some slack and shows that the probe did not stop early.
        EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
    }
    // This one fails while the URI is parsed, before any member starts, so its message is not the
    // leader one.
    EXPECT_NE(Failure([] { MurreRaftInProcessElectionProbe("x", "", "", ""); }).find("needs to start with 'murre:'"),
              std::string::npos);
}

TEST(ElectionProbe, StateManagerKeepsDecodedCopies) {
    MurreProbeStateManager manager(2, {{1, "murre:127.0.0.1:1"}, {2, "murre:127.0.0.1:1"}});
    EXPECT_EQ(manager.server_id(), 2);
    EXPECT_EQ(manager.read_state(), nullptr);
    ASSERT_EQ(manager.load_config()->get_servers().size(), 2u);
    EXPECT_EQ(manager.load_config()->get_servers()[1]->get_priority(), 1);
    auto log = manager.load_log_store();
    // An empty log starts at index 1 and its next free slot is also 1.
    EXPECT_EQ(std::make_pair(log->start_index(), log->next_slot()), std::make_pair(uint64_t(1), uint64_t(1)));

    nuraft::srv_state state(7, 3);
    manager.save_state(state);
    auto stored = manager.read_state();
    ASSERT_NE(stored, nullptr);
    // A different address shows that the manager kept a decoded copy, not a reference to this
    // local.
    EXPECT_NE(stored.get(), &state);
    EXPECT_EQ(std::make_pair(stored->get_term(), stored->get_voted_for()), std::make_pair(uint64_t(7), 3));

    nuraft::cluster_config config(5, 4);
    config.get_servers().push_back(nuraft::cs_new<nuraft::srv_config>(9, "murre:127.0.0.1:9"));
    manager.save_config(config);
    EXPECT_EQ(manager.load_config()->get_log_idx(), 5u);
    // The saved configuration replaces the two initial peers as a whole, so id 9 is now at the
    // front.
    EXPECT_EQ(manager.load_config()->get_servers()[0]->get_id(), 9);

    // Only exactly 12 bytes are the legacy form; a short or odd-sized record is refused.
    for (size_t size : {5, 11, 13}) {
        auto bytes = nuraft::buffer::alloc(size);
        EXPECT_THROW(MurreProbeDecodeState(*bytes), std::runtime_error) << size;
    }
    // The legacy form is an 8-byte term followed by a 4-byte vote, 12 bytes together: here term 4
    // and a vote for member 2.
    auto legacy = nuraft::buffer::alloc(12);
    legacy->put(uint64_t(4));
    legacy->put(int32_t(2));
    auto decoded = MurreProbeDecodeState(*legacy);
    EXPECT_EQ(std::make_pair(decoded->get_term(), decoded->get_voted_for()), std::make_pair(uint64_t(4), 2));
}

// The shell has no Raft core: there the probe's body is not available, yet it is gated first.
TEST(ElectionProbe, SqlFrontInAProcessWithTheBody) {
    // The body has to be registered before the database is opened.
    MurreInstallElectionProbeBody();
    setenv("MURRE_ENABLE_TEST_PROBES", "1", 1);
    DuckDB db(nullptr);
    Connection con(db);
    ASSERT_FALSE(con.Query("SET murre_enable_test_probes = true")->HasError());
    // Three differing rows give a column that is not constant. The refusal comes before the values
    // are read as URIs, so 'a' causes no parse error.
    auto varying = con.Query("SELECT murre_raft_inprocess_election_probe(u) FROM (VALUES ('a'), ('b'), ('c')) t(u)");
    ASSERT_TRUE(varying->HasError());
    EXPECT_NE(varying->GetError().find("murre_raft_inprocess_election_probe expects a constant URI"),
              std::string::npos);
}

}  // namespace
}  // namespace duckdb

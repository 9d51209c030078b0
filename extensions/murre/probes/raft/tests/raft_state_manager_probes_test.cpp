// The state manager probes against managers that break one contract each, and stopped at every
// step of their file system.
#include <gtest/gtest.h>

#include "extensions/murre/probes/raft/state_manager_probes.hpp"
#include "extensions/murre/probes/raft/tests/raft_probe_test_support.hpp"
#include "extensions/murre/raft/single/tests/fault_file_system.hpp"

namespace raft_probe_test {
namespace {

using duckdb::FileSystem;
using duckdb::MurreClusterOptions;
using duckdb::MurreDurableStateManager;
using duckdb::MurreRaftPeerEndpoint;

// The base constructors are inherited, so a test builds the manager first and then sets a fault
// field. The faults therefore act on calls made after construction, not on anything the base
// constructor reads.
class BrokenManager : public MurreDurableStateManager {
   public:
    using MurreDurableStateManager::MurreDurableStateManager;
    // Clears the learner flag of server 3 in each configuration that is loaded.
    bool no_learner = false;
    std::string stale_state_dir;  // reads term 1 while a state temp file lies there
    nuraft::ptr<nuraft::cluster_config> load_config() override {
        auto config = MurreDurableStateManager::load_config();
        // A missing configuration, or one without server 3, goes back to the caller unchanged.
        if (no_learner && config && config->get_server(3)) config->get_server(3)->set_learner(false);
        return config;
    }
    nuraft::ptr<nuraft::srv_state> read_state() override {
        // An empty directory name keeps this fault off. The file is looked for on each call, so
        // reads before the temp file appears and after it is gone still give the real state.
        if (!stale_state_dir.empty() && Exists(std::filesystem::path(stale_state_dir) / "raft-state.bin.tmp")) {
            return std::make_shared<nuraft::srv_state>(1, 1);
        }
        return MurreDurableStateManager::read_state();
    }
};

using Opener = duckdb::MurreProbeStateManagerOpener;

TEST(raft_state_manager_probe, PlantedFaultsFailWithTheirContract) {
    struct Row {
        const char* name;
        // Builds the manager that the probe will use, which lets a row plant its fault without any
        // change to the probe.
        Opener open;
        const char* expected;
    };
    const Row rows[] = {
        {"no learner",
         [](FileSystem& fs, const std::vector<MurreRaftPeerEndpoint>& m, const MurreClusterOptions& o) {
             auto mgr = std::make_unique<BrokenManager>(fs, m, o);
             mgr->no_learner = true;
             return mgr;
         },
         "durable Raft state manager probe loaded wrong initial config"},
        {"temporary state file read",
         [](FileSystem& fs, const std::vector<MurreRaftPeerEndpoint>& m, const MurreClusterOptions& o) {
             auto mgr = std::make_unique<BrokenManager>(fs, m, o);
             mgr->stale_state_dir = o.raft_log_dir;
             return mgr;
         },
         "durable Raft state manager probe used stale state temp file"},
        {"damaged state loaded",
         [](FileSystem& fs, const std::vector<MurreRaftPeerEndpoint>& m,
            const MurreClusterOptions& o) -> std::unique_ptr<MurreDurableStateManager> {
             // Construction that throws is taken as the refusal of a damaged state file. Deleting
             // that file and constructing again turns the refusal into a working manager, so the
             // probe meets a successful open where it wants an error.
             try {
                 return std::make_unique<MurreDurableStateManager>(fs, m, o);
             } catch (const std::exception&) {
                 std::filesystem::remove(std::filesystem::path(o.raft_log_dir) / "raft-state.bin");
                 return std::make_unique<MurreDurableStateManager>(fs, m, o);
             }
         },
         "durable Raft state manager probe accepted corrupted state"},
    };
    for (const auto& row : rows) {
        // A new directory for each row keeps what one planted fault wrote away from the next row.
        TempDir tmp("raft-state-probe");
        auto fs = FileSystem::CreateLocal();
        const auto d = (tmp / "s").string();
        EXPECT_EQ(ErrorOf([&] { duckdb::ProbeDurableMurreRaftStateManagerInternal(*fs, d, row.open); }), row.expected)
            << row.name;
        // The same directory is used again with the real manager, so a failed probe may not leave
        // anything that makes the next run fail. The check after it wants the directory itself
        // gone once the probe has passed.
        EXPECT_EQ(duckdb::ProbeDurableMurreRaftStateManager(*fs, d), "ok") << row.name;
        EXPECT_FALSE(Exists(d)) << row.name;
    }
}

TEST(raft_state_manager_probe, EncryptedAnswerAndItsPlantedFault) {
    TempDir tmp("raft-state-probe");
    auto fs = FileSystem::CreateLocal();
    const auto answer = duckdb::ProbeEncryptedDuckDBMurreRaftStateManager(*fs, (tmp / "e").string());
    const std::string head = "ok,backend=duckdb_encrypted,encrypted=true,key_id=sha256:";
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // It is an ASSERT because the substr below relies on the head being there.
    ASSERT_EQ(answer.rfind(head, 0), 0u) << answer;
    // Skips the 64 hex digits of a SHA-256 value, so the rest is compared exactly without fixing
    // the key id.
    EXPECT_EQ(answer.substr(head.size() + 64),
              ",manager_blobs=duckdb,plaintext_config_file=false,plaintext_state_file=false,plaintext_seen=false,"
              "legacy_plaintext_rejected=true");
    EXPECT_FALSE(Exists(tmp / "e"));

    Opener no_learner = [](FileSystem& f, const std::vector<MurreRaftPeerEndpoint>& m, const MurreClusterOptions& o) {
        auto mgr = std::make_unique<BrokenManager>(f, m, o);
        mgr->no_learner = true;
        return mgr;
    };
    // Uses the same path again, which the check above has just found to be removed.
    EXPECT_EQ(ErrorOf([&] {
                  duckdb::ProbeEncryptedDuckDBMurreRaftStateManagerInternal(*fs, (tmp / "e").string(), no_learner);
              }),
              "encrypted DuckDB Raft state manager probe loaded wrong initial config");
}

TEST(raft_state_manager_probe, StoppedAtEveryStepFailsAndARerunPasses) {
    for (bool encrypted : {false, true}) {
        TempDir tmp("raft-state-stop");
        const auto d = (tmp / "s").string();
        auto local = FileSystem::CreateLocal();
        // Takes the file system as a parameter so that the stopped run and the rerun go through
        // the same probe on the same directory.
        auto run = [&](FileSystem& fs) {
            return encrypted ? duckdb::ProbeEncryptedDuckDBMurreRaftStateManager(fs, d)
                             : duckdb::ProbeDurableMurreRaftStateManager(fs, d);
        };
        // The number of steps is not written down anywhere: k grows until a run ends without
        // reaching its stop. A probe with three steps would be stopped for k = 1, 2 and 3 and run
        // through at k = 4, so later changes to the probe are covered without editing the test.
        for (std::uint64_t k = 1;; k++) {
            // Built anew for each k, so that neither the step count nor the stopped state carries
            // over from the last round.
            murre_test::FaultFileSystem faulty(murre_test::FaultPlan{k});
            auto error = ErrorOf([&] { run(faulty); });
            // The stop lay beyond the last step, so this was an undisturbed run: it must succeed,
            // and it ends the loop.
            if (!faulty.Stopped()) {
                EXPECT_EQ(error, "") << encrypted;
                break;
            }
            // An answer in spite of the stop would mean that the probe swallowed a file system
            // failure.
            ASSERT_NE(error, "") << "answered although stopped at step " << k << " encrypted=" << encrypted;
            // Runs on the plain file system over whatever the stopped run left in the directory.
            // Its success shows that the leftovers do no harm, and it comes before the next k
            // tries a later stop in that same directory.
            ASSERT_EQ(ErrorOf([&] { run(*local); }), "") << "rerun after step " << k << " encrypted=" << encrypted;
        }
    }
}

}  // namespace
}  // namespace raft_probe_test

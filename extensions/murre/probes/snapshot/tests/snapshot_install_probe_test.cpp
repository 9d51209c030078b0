// The NuRaft snapshot install probe with one state machine, seed or package install swapped for
// a broken one: the probe must fail with the contract that double breaks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/testing/scoped.hpp"
#include "duckdb.hpp"
#include "extensions/murre/probes/snapshot/install_probe.hpp"
#include "extensions/murre/snapshots/snapshot_manifest.hpp"
#include "extensions/murre/tests/error_of.hpp"

namespace snapshot_probe_test {
namespace {

using namespace duckdb;
using murre_testing::ErrorOf;
using qm::testing::TempDir;

// The size test has to come first: without it size() - tail.size() would wrap around for a text
// shorter than the tail. Such a text answers false, and an empty tail matches every text.
bool EndsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// A state machine whose install answers `answer` without installing anything.
class NoopInstall : public MurreMemoryStateMachine {
   public:
    NoopInstall(DatabaseInstance& db, const std::string& group, FileSystem& fs, const std::string& dir,
                std::shared_ptr<nuraft::log_store> log, bool answer)
        : MurreMemoryStateMachine(db, group, &fs, dir, std::move(log), ""), answer_(answer) {}
    // Skips the base install altogether, so nothing from the snapshot reaches the database. The
    // latch is cleared here because a latch left set has an error of its own in the probe, which
    // would hide the fault this double stands for.
    bool apply_snapshot(nuraft::snapshot&) override {
        install_latch = false;
        return answer_;
    }

   private:
    // True claims an install that did not happen, false reports a refusal; the database stays
    // untouched either way.
    bool answer_;
};

// A state machine that installs but leaves its latch set.
class LatchedInstall : public MurreMemoryStateMachine {
   public:
    LatchedInstall(DatabaseInstance& db, const std::string& group, FileSystem& fs, const std::string& dir,
                   std::shared_ptr<nuraft::log_store> log)
        : MurreMemoryStateMachine(db, group, &fs, dir, std::move(log), "") {}
    // Runs the real install first and sets the latch again afterwards. The installed state and the
    // answer are those of the base class, so the latch is the one thing that tells this machine
    // from a sound one.
    bool apply_snapshot(nuraft::snapshot& s) override {
        const bool ok = MurreMemoryStateMachine::apply_snapshot(s);
        install_latch = true;
        return ok;
    }
};

// Replaces the machine built over the directory whose name ends with `which`.
MurreInstallProbeMachineFactory Replace(const std::string& which, const MurreInstallProbeMachineFactory& make) {
    // Both arguments are captured by copy because the returned factory is called long after this
    // function has returned and its temporaries are gone.
    return [which, make](DatabaseInstance& db, const std::string& group, FileSystem& fs, const std::string& dir,
                         std::shared_ptr<nuraft::log_store> log) {
        // The directory name picks the machine. With which = "target_raft", a path ending in
        // target_raft gets the double, while one ending in corrupt_raft still gets the real
        // machine. The log is moved on one path only, since the first return ends the call.
        if (EndsWith(dir, which)) return make(db, group, fs, dir, std::move(log));
        return MurreInstallProbeRealMachine(db, group, fs, dir, std::move(log));
    };
}

// Each row swaps one seam and leaves the others at their defaults, so the error can be traced to a
// single planted fault. The loop at the end runs the whole probe once per row.
TEST(snapshot_install_probe, PlantedFaultsFailWithTheirContract) {
    struct Row {
        const char* name;
        MurreInstallProbeSeams seams;
        // Searched for anywhere in the error, so it may be just a part of the message, such as one
        // that stops before the group name.
        std::string expected;
    };
    // Two lambdas, one inside the other: the outer one fixes the answer, the inner one has the
    // signature of a machine factory and can be handed to Replace.
    auto noop = [](bool answer) {
        return [answer](DatabaseInstance& db, const std::string& group, FileSystem& fs, const std::string& dir,
                        std::shared_ptr<nuraft::log_store> log) -> std::unique_ptr<MurreMemoryStateMachine> {
            return std::make_unique<NoopInstall>(db, group, fs, dir, std::move(log), answer);
        };
    };
    std::vector<Row> rows;
    {
        MurreInstallProbeSeams seams;
        // Answering true gets past the refusal check that the next row trips, so the missing state
        // is noticed only when the applied index is compared.
        seams.make_machine = Replace("target_raft", noop(true));
        rows.push_back({"install that installs nothing", seams, "DuckDB Raft applied index diverged for group"});
    }
    {
        MurreInstallProbeSeams seams;
        // The same empty install as above, but it admits the failure, so the probe stops at the
        // answer and does not get to compare any state.
        seams.make_machine = Replace("target_raft", noop(false));
        rows.push_back({"install refused", seams, "DuckDB-native NuRaft snapshot probe failed to install snapshot package"});
    }
    {
        MurreInstallProbeSeams seams;
        // The target's machine stays real here, which lets the run get past the good install and
        // on to the corrupt package. Accepting that package is the fault.
        seams.make_machine = Replace("corrupt_raft", noop(true));
        rows.push_back({"corrupt package accepted", seams,
                        "DuckDB snapshot probe accepted unsafe artifact: corrupt NuRaft package"});
    }
    {
        MurreInstallProbeSeams seams;
        seams.make_machine = Replace("target_raft", [](DatabaseInstance& db, const std::string& group, FileSystem& fs,
                                                       const std::string& dir, std::shared_ptr<nuraft::log_store> log)
                                                        -> std::unique_ptr<MurreMemoryStateMachine> {
            return std::make_unique<LatchedInstall>(db, group, fs, dir, std::move(log));
        });
        rows.push_back({"latch left set", seams,
                        "DuckDB-native NuRaft snapshot probe left install latch set after successful install"});
    }
    {
        MurreInstallProbeSeams seams;
        seams.seed = [](DatabaseInstance& db, FileSystem& fs, const std::string& artifact, const std::string& dir,
                        const std::string& g, const std::string& c, const std::string& t, const std::string& key) {
            // Strips the six characters of "wrong-", so a key "wrong-abc" is used as "abc" and the
            // retry succeeds where it must be refused. Keys without the prefix pass through
            // unchanged, which keeps the first seed sound.
            const auto real_key = key.rfind("wrong-", 0) == 0 ? key.substr(6) : key;
            return MurreInstallProbeRealSeed(db, fs, artifact, dir, g, c, t, real_key);
        };
        rows.push_back({"seed takes a wrong key", seams,
                        "DuckDB snapshot probe accepted unsafe artifact: same-snapshot seed retry with wrong key"});
    }
    {
        MurreInstallProbeSeams seams;
        seams.install_package = [](DatabaseInstance& db, FileSystem& fs, const std::string& package,
                                   const std::string& dir, const std::string& group, std::uint64_t index) {
            // The real install runs first, so the extra rows are added on top of its finished
            // result.
            MurreInstallProbeRealPackageInstall(db, fs, package, dir, group, index);
            // A second ledger row for the old request, as a migration run twice would leave.
            Connection connection(db);
            auto legacy = connection.Query(
                "SELECT raft_group_id, request_id FROM murre_internal.multiraft_dml_requests");
            // Query reports a failure in its result and does not throw. A database without the old
            // table, or with an empty one, has no request to duplicate, so the double leaves it as
            // the real install did.
            if (legacy->HasError() || legacy->RowCount() == 0) return;
            // Leaves an existing table as it is, and otherwise creates one so that the insert
            // below has somewhere to go.
            connection.Query(
                "CREATE TABLE IF NOT EXISTS murre_internal.result_cache(group_id VARCHAR, catalog_id VARCHAR, "
                "tenant_id VARCHAR, request_id VARCHAR, entry_hash UBIGINT, applied_index UBIGINT, applied_term "
                "UBIGINT, outcome_code VARCHAR, result_metadata VARCHAR, payload_identity VARCHAR)");
            // One row is added for each old request, with its group and request id kept but
            // catalog and tenant set to 'x', so the request now appears under a second scope as
            // well.
            connection.Query("INSERT INTO murre_internal.result_cache(group_id, catalog_id, tenant_id, request_id, "
                             "entry_hash, applied_index, applied_term, outcome_code, result_metadata, "
                             "payload_identity) SELECT raft_group_id, 'x', 'x', request_id, 0, 7, 1, 'ok', '', "
                             "'migrated-before' FROM murre_internal.multiraft_dml_requests");
        };
        rows.push_back({"ledger migrated twice", seams, "pre-T1.26 snapshot request ledger did not migrate exactly once"});
    }
    {
        // An install that rewrites a file of the verified artifact it was given, manifest and all.
        MurreInstallProbeSeams seams;
        seams.install_artifacts = [](DatabaseInstance& db, FileSystem& fs, const std::string& dir,
                                     const std::string& g, const std::string& c, const std::string& t) {
            auto answer = MurreInstallProbeRealArtifactInstall(db, fs, dir, g, c, t);
            // Adds a single byte after the install has answered, so the install itself is sound
            // and only its source differs. The temporary stream closes at the end of this
            // statement, which puts the byte on disk before the manifest is read and written back.
            std::ofstream(std::filesystem::path(dir) / "load.sql", std::ios::app) << "\n";
            auto manifest = MurreReadSnapshotManifest(fs, dir);
            MurreWriteSnapshotManifest(fs, dir, manifest);
            return answer;
        };
        rows.push_back({"install mutates its source", seams,
                        "DuckDB-native snapshot install mutated its verified source artifact"});
    }
    {
        // An install that leaves its staging copy beside the artifact.
        MurreInstallProbeSeams seams;
        seams.install_artifacts = [](DatabaseInstance& db, FileSystem& fs, const std::string& dir,
                                     const std::string& g, const std::string& c, const std::string& t) {
            auto answer = MurreInstallProbeRealArtifactInstall(db, fs, dir, g, c, t);
            // The suffix is added to the artifact's own path, so the leftover is a sibling of the
            // artifact: for "x/a" it is "x/a.installing.1", not something inside "x/a".
            std::filesystem::create_directory(dir + ".installing.1");
            return answer;
        };
        rows.push_back({"install leaves a staging copy", seams,
                        "DuckDB-native snapshot install leaked a rebased staging artifact"});
    }
    TempDir tmp("snapshot-install-planted");
    int n = 0;
    for (const auto& row : rows) {
        DuckDB caller(nullptr);
        // Every row gets its own directory, run0, run1 and so on, so the files a failed run keeps
        // cannot disturb the next row.
        const auto d = (tmp / ("run" + std::to_string(n++))).string();
        const auto error = ErrorOf([&] {
            ProbeDuckDBNativeNuRaftSnapshotInstall(*caller.instance, FileSystem::GetFileSystem(*caller.instance), d,
                                                   row.seams);
        });
        // A probe that wrongly passes gives an empty error, in which no expected text can be
        // found, so the row fails then too.
        EXPECT_NE(error.find(row.expected), std::string::npos) << row.name << "\n  got: " << error;
        // All rows here expect a failure, and a failed run must leave its directory with the
        // marker file in it.
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(d) / ".murre-probe-scratch")) << row.name;
    }
}

}  // namespace
}  // namespace snapshot_probe_test

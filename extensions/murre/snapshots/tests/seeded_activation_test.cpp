// A single-node activation reads each group's seeded snapshot record through the real reader:
// leftover staging files are swept before the group starts, and a bad record stops the start.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "extensions/murre/raft/single/durable_files.hpp"
#include "extensions/murre/snapshots/seeded_record.hpp"
#include "extensions/murre/snapshots/tests/snapshot_test_util.hpp"

namespace seeded_activation_test {

using namespace duckdb;
using snapshot_test::ScratchDir;

// Runs the harness's activation session as a child process on a log directory prepared by the
// test, and reads from its output and the files left whether the group started. SetUp makes the
// certificates and the directory; a test then plants a file at or beside the group's record path
// and starts a session. This id must stay the one the session activates, because the record's path
// is derived from it and a file planted for another group would prove nothing.
const char* const kGroup = "murre-cluster:n0=1";

// The source tree, as the build tree holding the harness records it.
std::string SourceDirectory() {
    // Climbs from the harness's directory towards the root, where has_relative_path turns false
    // and the search ends with an empty string.
    for (auto at = std::filesystem::path(QM_HARNESS).parent_path(); at.has_relative_path(); at = at.parent_path()) {
        std::ifstream cache(at / "CMakeCache.txt");
        const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
        for (std::string line; std::getline(cache, line);) {
            if (line.rfind(key, 0) == 0) return line.substr(key.size());
        }
    }
    return "";
}

class SeededActivation : public ::testing::Test {
   protected:
    DuckDB db{nullptr};
    // A reference into db, so db has to be declared first.
    FileSystem& fs = FileSystem::GetFileSystem(*db.instance);
    ScratchDir dir;
    std::string log = dir / "raft";

    void SetUp() override {
        const auto certs = dir / "certs";
        const std::string command = "bash " + SourceDirectory() + "/extensions/murre/tests/certs/make-certs.sh '" +
                                    certs + "' > /dev/null 2>&1";
        // A fatal failure in SetUp keeps the test body from running without certificates.
        ASSERT_EQ(std::system(command.c_str()), 0);
        std::filesystem::create_directories(log);
    }

    // The session's output for these commands on standard input.
    std::string Session(const std::string& commands) {
        // The shell's printf turns the backslash-n in the commands into line ends, and timeout
        // ends a session that hangs after 60 seconds. Errors are merged into the output because
        // the tests search for refusals there.
        const std::string command = "printf '" + commands + "' | timeout 60 " + std::string(QM_HARNESS) +
                                    " murre-activation '" + (dir / "n.db") + "' '" + (dir / "certs") + "' '" + log +
                                    "' node_id=n0 peers=n0=murre:localhost:9 2>&1";
        std::string out;
        FILE* pipe = ::popen(command.c_str(), "r");
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
        ::pclose(pipe);
        return out;
    }
};

TEST_F(SeededActivation, AGroupStartsAfterItsLeftoverStagingFilesAreSwept) {
    const auto record = MurreNuRaftSeededSnapshotPath(fs, log, kGroup);
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // session starts.
    std::ofstream(record + ".preparing.3") << "left by a crash";
    const auto out = Session("wait-leader murre-cluster:n0=1 5000\\nquit\\n");
    EXPECT_NE(out.find("activated murre-cluster:n0=1"), std::string::npos) << out;
    EXPECT_NE(out.find("leader murre-cluster:n0=1 1"), std::string::npos) << out;
    EXPECT_FALSE(std::filesystem::exists(record + ".preparing.3"));
    // The sweep must not leave or make a record in place of the file it removed.
    EXPECT_FALSE(std::filesystem::exists(record));
}

TEST_F(SeededActivation, AMalformedRecordStopsTheStart) {
    // The outer frame is valid and the body is just the four-byte tag, so it is the check of the
    // body that refuses it.
    MurreWriteChecksummedDurableRecord(fs, MurreNuRaftSeededSnapshotPath(fs, log, kGroup), "RSSM");
    const auto out = Session("quit\\n");
    EXPECT_NE(out.find("NuRaft seeded snapshot record is malformed"), std::string::npos) << out;
    EXPECT_EQ(out.find("activated"), std::string::npos) << out;
}

}  // namespace seeded_activation_test

// The seeded snapshot record: its path, the reader's refusals, staging and commit, the sweep of
// leftover staging files, the legacy file, and seeding from an artifact directory.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include "common/fnv1a.hpp"
#include "extensions/murre/loader/murre_extension.hpp"
#include "extensions/murre/raft/single/durable_files.hpp"
#include "extensions/murre/snapshots/durable_record.hpp"
#include "extensions/murre/snapshots/seeded_record.hpp"
#include "extensions/murre/snapshots/seeded_record_bodies.hpp"
#include "extensions/murre/snapshots/snapshot_holds.hpp"
#include "extensions/murre/snapshots/snapshot_manifest.hpp"
#include "extensions/murre/snapshots/snapshot_package.hpp"
#include "extensions/murre/snapshots/tests/snapshot_test_util.hpp"
#include "extensions/murre/wire/murre_little_endian.hpp"

namespace seeded_record_test {

using namespace duckdb;
using snapshot_test::Le16;
using snapshot_test::Le64;
using snapshot_test::RefusalOf;
using snapshot_test::ScratchDir;
using snapshot_test::WriteFile;

// Exercises the record that seeds a group's log from a snapshot, mostly by calling the library
// inside the test process. Artifact writes a small snapshot directory, Package turns it into
// package bytes, and Body puts such bytes behind the record's fields, so a test can store a good
// body or one with a single field bent. Read and ReadRefusal show what the reader makes of it.
// Where the outcome depends on a fresh process or on a kill, the test runs its own binary again as
// a child.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
bool Exists(const std::string& path) {
    return std::filesystem::exists(path);
}
std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted to make lists comparable.
    std::sort(out.begin(), out.end());
    return out;
}

// The seeded body around `package`, each field replaceable.
struct Body {
    std::string tag = "RSSM";
    std::uint16_t version = 1;
    std::uint64_t index = 42, term = 3;
    std::optional<std::uint64_t> length;  // the package's own when unset
    std::string package;
    // The layout is a 4-byte tag, a 2-byte version, then index, term and length of 8 bytes each,
    // which makes a header of 30 bytes, followed by the package and an 8-byte checksum.
    std::string Bytes() const {
        std::string out =
            tag + Le16(version) + Le64(index) + Le64(term) + Le64(length ? *length : package.size()) + package;
        // The checksum is taken over the fields as they stand, bent or not, so a body with a wrong
        // field is refused for that field and not for its checksum.
        return out + Le64(qm::fnv1a64(out));
    }
};

class SeededRecord : public ::testing::Test {
   protected:
    DuckDB db{nullptr};
    // This reference and fs point into db, which is why db is declared before them.
    DatabaseInstance& instance = *db.instance;
    FileSystem& fs = FileSystem::GetFileSystem(*db.instance);
    ScratchDir dir;
    // Only a path. Tests that need the directory create it or let the library do so, and some
    // check that a refused call did not.
    std::string log = dir / "log";

    // Builds a snapshot directory whose parts can be varied one at a time, so that two artifacts
    // differ in just the index, the term, the group or the data.
    std::string Artifact(const std::string& name, std::uint64_t index = 42, std::uint64_t term = 3,
                         const std::string& group = "g1", const std::string& data = "p") {
        const auto path = dir / name;
        std::filesystem::create_directories(path);
        WriteFile(path + "/schema.sql", "CREATE SCHEMA murre_internal;\n");
        WriteFile(path + "/load.sql", "");
        // Filler of a fixed size, not real Parquet; these tests do not load it. Changing data from
        // p to q alters every byte of it but not the length.
        WriteFile(path + "/data_000000.parquet", std::string(3000, data[0]));
        MurreSnapshotManifest manifest;
        manifest.group_id = group;
        manifest.catalog_id = "c1";
        manifest.tenant_id = "t1";
        manifest.last_included_index = index;
        manifest.term = term;
        // Written after the files are in place. The checksum is not set here, yet the seeding test
        // reads one back from the stored manifest.
        MurreWriteSnapshotManifest(fs, path, manifest);
        return path;
    }
    // The directory name is made of index and group, as in a42g1, so asking again for the same
    // pair writes the same directory. The term is 3 in each package, and an empty key gives a
    // plain one.
    std::string Package(std::uint64_t index = 42, const std::string& group = "g1", const std::string& key = "") {
        return MurreBuildDuckDBSnapshotPackage(instance, fs,
                                               Artifact("a" + std::to_string(index) + group, index, 3, group), key);
    }
    std::string Record(const std::string& group = "g1") { return MurreNuRaftSeededSnapshotPath(fs, log, group); }
    // Reads for group g1 in the fixture's log directory. False means there is no record to use; a
    // bad record throws, which ReadRefusal turns into text.
    bool Read(std::uint64_t& index, std::uint64_t& term, std::string& payload, bool legacy = false,
              const std::string& key = "") {
        return MurreReadNuRaftSeededSnapshotPayload(instance, fs, log, "g1", key, legacy, index, term, payload);
    }
    // The tests take an empty text to mean that the read was not refused.
    std::string ReadRefusal(const std::string& key = "") {
        return RefusalOf([&] {
            std::uint64_t index, term;
            std::string payload;
            Read(index, term, payload, false, key);
        });
    }
};

TEST_F(SeededRecord, PathAndMalformedBodies) {
    EXPECT_EQ(Record(), log + "/raft-snapshot-group-" + std::to_string(qm::fnv1a64("g1")) + ".bin");
    EXPECT_EQ(RefusalOf([&] { MurreNuRaftSeededSnapshotPath(fs, "", "g1"); }),
              "NuRaft seeded snapshot path requires a log directory and group id");
    EXPECT_EQ(RefusalOf([&] { MurreNuRaftSeededSnapshotPath(fs, log, ""); }),
              "NuRaft seeded snapshot path requires a log directory and group id");

    std::filesystem::create_directories(log);
    std::uint64_t index = 5, term = 5;
    // The outputs start with stale values to show that a missing record clears them and does not
    // just leave them alone.
    std::string payload = "stale";
    EXPECT_FALSE(Read(index, term, payload));
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(term, 0u);
    EXPECT_EQ(payload, "");

    const auto package = Package();
    // It has the same index as the first package, so the group is what the identity check can
    // object to.
    const auto other_group = Package(42, "g2");
    const std::string malformed = "NuRaft seeded snapshot record is malformed";
    struct Case {
        const char* name;
        std::string body;
        std::string text;
    };
    // Starts from a good body and lets the caller bend one field before the length and checksum
    // are worked out.
    auto with = [&](const std::function<void(Body&)>& bend) {
        Body b;
        b.package = package;
        bend(b);
        return b.Bytes();
    };
    const auto whole = with([](Body&) {});
    auto flipped = whole;
    // Offset 40 is ten bytes into the package, after the 30-byte header. The trailing checksum was
    // computed before the flip and no longer fits.
    flipped[40] ^= 0x01;
    // The length field spans offsets 22 to 29, so a cut at 25 falls inside it and a cut at 30
    // leaves a header with nothing behind it. The huge length is the largest 64-bit value: added
    // to the 30 bytes of the header it would wrap round to 29, so a reader that compares such a
    // sum could take it for a short body.
    const std::vector<Case> cases = {
        {"five bytes", "RSSM\x01", malformed},
        {"header cut inside the length", whole.substr(0, 25), malformed},
        {"header only", whole.substr(0, 30), malformed},
        {"other tag", with([](Body& b) { b.tag = "RSSN"; }), malformed},
        {"version 2", with([](Body& b) { b.version = 2; }), malformed},
        {"index 0", with([](Body& b) { b.index = 0; }), malformed},
        {"term 0", with([](Body& b) { b.term = 0; }), malformed},
        {"empty package", with([](Body& b) { b.package.clear(); }), malformed},
        {"length 0 over a package", with([](Body& b) { b.length = 0; }), malformed},
        {"length past the body", with([](Body& b) { b.length = b.package.size() + 1; }), malformed},
        {"huge length", with([](Body& b) { b.length = ~0ull; }), malformed},
        {"one byte appended", whole + "x", malformed},
        {"package byte flipped", flipped, "NuRaft seeded snapshot record checksum mismatch"},
        {"checksum cut", whole.substr(0, whole.size() - 1), malformed},
        {"package of another group", with([&](Body& b) { b.package = other_group; }),
         "NuRaft seeded snapshot identity mismatch for group 'g1'"},
        {"not a package", with([](Body& b) { b.package = "PSDMxx"; }),
         "DuckDB-native NuRaft snapshot package has unsupported version"},
    };
    for (auto& c : cases) {
        // The body goes into a valid outer frame and replaces the one before it, so the text that
        // comes back belongs to this case's body.
        MurreWriteChecksummedDurableRecord(fs, Record(), c.body);
        EXPECT_EQ(ReadRefusal(), c.text) << c.name;
    }
    // The record's own frame is checked first.
    WriteFile(Record(), "GOLM");
    EXPECT_EQ(ReadRefusal(), "durable Raft state record is invalid");

    // The body's index need only be non-zero: the package's index is given back.
    MurreWriteChecksummedDurableRecord(fs, Record(), with([](Body& b) {
                                           b.index = 7;
                                           b.term = 9;
                                       }));
    ASSERT_TRUE(Read(index, term, payload));
    EXPECT_EQ(index, 42u);
    // The term does come from the body: 9 here, although the package was built with 3.
    EXPECT_EQ(term, 9u);
    EXPECT_EQ(payload, package);
}

TEST_F(SeededRecord, PrepareStagesCommitPublishesDropRemoves) {
    const auto package = Package();
    EXPECT_EQ(RefusalOf([&] {
                  MurrePrepareNuRaftSeededSnapshotPayloadPersistence(instance, fs, log, "g1", 0, 3, package, "");
              }),
              "NuRaft snapshot persistence requires a non-zero index/term and non-empty payload");
    EXPECT_EQ(RefusalOf([&] {
                  MurrePrepareNuRaftSeededSnapshotPayloadPersistence(instance, fs, log, "g1", 42, 0, package, "");
              }),
              "NuRaft snapshot persistence requires a non-zero index/term and non-empty payload");
    EXPECT_EQ(
        RefusalOf([&] { MurrePrepareNuRaftSeededSnapshotPayloadPersistence(instance, fs, log, "g1", 42, 3, "", ""); }),
        "NuRaft snapshot persistence requires a non-zero index/term and non-empty payload");
    // The package says g1 at index 42, so a caller who names index 41 or, below, group g2 is
    // contradicted by the content.
    EXPECT_EQ(RefusalOf([&] {
                  MurrePrepareNuRaftSeededSnapshotPayloadPersistence(instance, fs, log, "g1", 41, 3, package, "");
              }),
              "NuRaft snapshot persistence identity mismatch for group 'g1' at index 41");
    EXPECT_EQ(RefusalOf([&] {
                  MurrePrepareNuRaftSeededSnapshotPayloadPersistence(instance, fs, log, "g2", 42, 3, package, "");
              }),
              "NuRaft snapshot persistence identity mismatch for group 'g2' at index 42");
    EXPECT_FALSE(Exists(log)) << "a refused preparation creates nothing";

    // Staged: the reader does not see it; dropped: nothing stays.
    {
        auto staged = MurrePrepareNuRaftSeededSnapshotPayloadPersistence(instance, fs, log, "g1", 42, 3, package, "");
        // The single file is the staged one; the record's own name is not taken until Publish.
        EXPECT_EQ(Names(log).size(), 1u);
        EXPECT_NE(Names(log)[0].find(".preparing."), std::string::npos);
        EXPECT_FALSE(Exists(Record()));
    }
    EXPECT_TRUE(Names(log).empty());

    // Committed: the record is in place and reads back; a second commit does nothing.
    auto first = MurrePrepareNuRaftSeededSnapshotPayloadPersistence(instance, fs, log, "g1", 42, 3, package, "");
    first->Publish();
    first->Publish();
    // Dropping the object after a commit must not take the published record with it, unlike the
    // drop of an uncommitted one above.
    first.reset();
    EXPECT_EQ(Names(log), std::vector<std::string>{std::filesystem::path(Record()).filename().string()});
    std::uint64_t index, term;
    std::string payload;
    ASSERT_TRUE(Read(index, term, payload));
    EXPECT_EQ(index, 42u);
    EXPECT_EQ(term, 3u);
    EXPECT_EQ(payload, package);

    // Two preparations of one group: the last commit wins; a failed one leaves the record.
    const auto later = Package(50);
    auto a = MurrePrepareNuRaftSeededSnapshotPayloadPersistence(instance, fs, log, "g1", 42, 4, package, "");
    auto b = MurrePrepareNuRaftSeededSnapshotPayloadPersistence(instance, fs, log, "g1", 50, 5, later, "");
    // The order of commits decides, not the order of staging or the index. The commit of a comes
    // last, so its record at 42 with term 4 replaces the one at 50 with term 5.
    b->Publish();
    a->Publish();
    ASSERT_TRUE(Read(index, term, payload));
    EXPECT_EQ(term, 4u);

    // A read sweeps a staging file still waiting for its commit, whose commit then fails.
    auto waiting = MurrePrepareNuRaftSeededSnapshotPayloadPersistence(instance, fs, log, "g1", 50, 5, later, "");
    // The staged file has a name of this group, and the reader cannot tell a waiting preparation
    // from one left by a crash. A read must therefore not run between a preparation and its
    // commit.
    ASSERT_TRUE(Read(index, term, payload));
    EXPECT_EQ(RefusalOf([&] { waiting->Publish(); }), "prepared NuRaft snapshot persistence staging file is missing");
    ASSERT_TRUE(Read(index, term, payload));
    EXPECT_EQ(term, 4u);
}

TEST_F(SeededRecord, EncryptedPackagesFollowTheKey) {
    const auto sealed = Package(42, "g1", "k1");
    // Preparing with no key or with the wrong one is refused, so a package that the given key
    // cannot open does not become the group's record.
    EXPECT_NE(RefusalOf([&] {
                  MurrePrepareNuRaftSeededSnapshotPayloadPersistence(instance, fs, log, "g1", 42, 3, sealed, "");
              }),
              "");
    EXPECT_NE(RefusalOf([&] {
                  MurrePrepareNuRaftSeededSnapshotPayloadPersistence(instance, fs, log, "g1", 42, 3, sealed, "k2");
              }),
              "");
    MurrePrepareNuRaftSeededSnapshotPayloadPersistence(instance, fs, log, "g1", 42, 3, sealed, "k1")->Publish();
    std::uint64_t index, term;
    std::string payload;
    ASSERT_TRUE(Read(index, term, payload, false, "k1"));
    // The payload comes back as it was stored, still encrypted; the reader uses the key but does
    // not hand out the decrypted form.
    EXPECT_EQ(payload, sealed);
    // Without the key, or with another, the read is refused instead of returning bytes the caller
    // could not use.
    EXPECT_NE(ReadRefusal(), "");
    EXPECT_NE(ReadRefusal("k2"), "");
    const auto decoded = MurreDecodeSnapshotPackageWithKey(instance, sealed, "k1");
    EXPECT_EQ(decoded.group_id, "g1");
    EXPECT_EQ(decoded.last_included_index, 42u);
    // A plain package needs no key, so the empty one works here and fails for the sealed package
    // in the next check.
    EXPECT_EQ(MurreDecodeSnapshotPackageWithKey(instance, Package(), "").last_included_index, 42u);
    EXPECT_NE(RefusalOf([&] { MurreDecodeSnapshotPackageWithKey(instance, sealed, ""); }), "");
    EXPECT_NE(RefusalOf([&] { MurreDecodeSnapshotPackageWithKey(instance, sealed, "k2"); }), "");
}

TEST_F(SeededRecord, AReadSweepsLeftoverStagingFilesOfItsGroupOnly) {
    std::filesystem::create_directories(log);
    const auto name = std::filesystem::path(Record()).filename().string();
    const auto other = std::filesystem::path(Record("g2")).filename().string();
    // What follows .preparing. need not be a number: the files ending in 7 and in x both go. The
    // directory with a matching name, the file of g2 and the .tmp file have to stay.
    WriteFile(log + "/" + name + ".preparing.7", "left by a crash");
    WriteFile(log + "/" + name + ".preparing.x", "");
    std::filesystem::create_directories(log + "/" + name + ".preparing.dir");
    WriteFile(log + "/" + other + ".preparing.1", "");
    WriteFile(log + "/" + name + ".tmp", "");
    std::uint64_t index, term;
    std::string payload;
    // The sweep takes place even though there is no record to read.
    EXPECT_FALSE(Read(index, term, payload));
    auto expected = std::vector<std::string>{name + ".preparing.dir", name + ".tmp", other + ".preparing.1"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Names(log), expected);
}

TEST_F(SeededRecord, TheLegacyFileIsReadOnlyWhenAllowedAndTheRecordIsAbsent) {
    std::filesystem::create_directories(log);
    Body legacy;
    legacy.package = Package();
    // Term 8 marks the legacy body and term 3 the group's own record, so the term read back tells
    // which file was used.
    legacy.term = 8;
    MurreWriteChecksummedDurableRecord(fs, log + "/raft-snapshot.bin", legacy.Bytes());
    std::uint64_t index, term;
    std::string payload;
    // The legacy file is there, but this read does not allow it, so the result is the same as for
    // no record.
    EXPECT_FALSE(Read(index, term, payload));
    ASSERT_TRUE(Read(index, term, payload, true));
    EXPECT_EQ(term, 8u);
    MurrePrepareNuRaftSeededSnapshotPayloadPersistence(instance, fs, log, "g1", 42, 3, legacy.package, "")->Publish();
    // Legacy reading is still allowed here, yet the group's own record goes first now that it
    // exists.
    ASSERT_TRUE(Read(index, term, payload, true));
    EXPECT_EQ(term, 3u);
}

// Run in a child process of its own (below), where no preparation has happened yet.
TEST_F(SeededRecord, DISABLED_FirstStagingNameInAProcess) {
    auto staged = MurrePrepareNuRaftSeededSnapshotPayloadPersistence(instance, fs, log, "g1", 42, 3, Package(), "");
    // The number at the end grows with each preparation in a process, so 0 holds for the very
    // first. An earlier test in the same process would have used it up.
    EXPECT_EQ(Names(log),
              std::vector<std::string>{std::filesystem::path(Record()).filename().string() + ".preparing.0"});
}

// Run in a child (below): commits a record at 42, then stages one at 50 and waits in the
// persistence hold until it is killed.
TEST_F(SeededRecord, DISABLED_StageAndWaitToBeKilled) {
    // The parent passes its own log directory this way, because the child's fixture has another
    // scratch directory that the parent does not know.
    const std::string target = std::getenv("SEEDED_RECORD_LOG_DIR");
    const auto first = Package();
    // This preparation uses up staging number 0, so the one at 50 gets number 1, the name the
    // parent looks for.
    MurrePrepareNuRaftSeededSnapshotPayloadPersistence(instance, fs, target, "g1", 42, 3, first, "")->Publish();
    const auto later = Package(50);
    // Set after the record at 42 is committed, so that the wait falls on the preparation at 50 and
    // not on the first.
    MurreSetGroupSnapshotMaterializationHoldForTesting("g1", 10000);
    auto staged = MurrePrepareNuRaftSeededSnapshotPayloadPersistence(instance, fs, target, "g1", 50, 4, later, "");
    staged->Publish();
}

TEST_F(SeededRecord, AKillBetweenStagingAndCommitLeavesTheOldRecord) {
    ::setenv("SEEDED_RECORD_LOG_DIR", log.c_str(), 1);
    // This path names the running test binary itself, wherever it was built or started from.
    const auto exe = "/proc/" + std::to_string(::getpid()) + "/exe";
    std::vector<std::string> argv_text = {exe, "--gtest_also_run_disabled_tests",
                                          "--gtest_filter=SeededRecord.DISABLED_StageAndWaitToBeKilled"};
    std::vector<char*> argv;
    // The pointers lead into the strings of argv_text, which must not change until the spawn, and
    // the array has to end in a null pointer.
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    // Passing environ hands down the variable set above, which is how the child learns the
    // directory.
    ASSERT_EQ(::posix_spawn(&child, exe.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    const auto hold_file = log + "/.murre-snapshot-persistence-hold";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The hold file tells that the child has reached its wait. The deadline keeps a child that
    // failed early from blocking the test for good.
    while (!Exists(hold_file) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The loop also ends at the deadline, so the file is looked for once more before the kill.
    ASSERT_TRUE(Exists(hold_file));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Shows that the signal ended the child. Had it exited by itself, the commit might have gone
    // through and the checks below would mean nothing.
    ASSERT_TRUE(WIFSIGNALED(status));
    const auto record = std::filesystem::path(Record()).filename().string();
    EXPECT_TRUE(Exists(log + "/" + record + ".preparing.1")) << "the kill leaves the staged body";
    std::uint64_t index, term;
    std::string payload;
    // One read proves two things: the record at 42 outlived the kill, and the staged body at 50 is
    // swept instead of being taken up.
    ASSERT_TRUE(Read(index, term, payload));
    EXPECT_EQ(index, 42u);
    EXPECT_EQ(term, 3u);
    EXPECT_FALSE(Exists(log + "/" + record + ".preparing.1"));
}

TEST(SeededRecordProcess, TheFirstStagingNameOfAProcessEndsInZero) {
    // The command names the parent by its pid because popen starts a shell, and /proc/self would
    // there name the shell's program instead of this one.
    const std::string command = "/proc/" + std::to_string(::getpid()) +
                                "/exe --gtest_also_run_disabled_tests "
                                "--gtest_filter=SeededRecord.DISABLED_FirstStagingNameInAProcess 2>&1";
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
    EXPECT_EQ(::pclose(pipe), 0) << out;
    // A filter that matches no test can also end with status 0, so the output has to report one
    // test passed.
    EXPECT_NE(out.find("[  PASSED  ] 1 test."), std::string::npos) << out;
}

TEST_F(SeededRecord, SeedingWritesOnceAndRefusesAnotherArtifact) {
    const auto artifact = Artifact("seed");
    const auto manifest = MurreReadSnapshotManifest(fs, artifact);
    // Seeding prints the index and the artifact's checksum, so the expected text is built from the
    // stored manifest.
    const auto expected = "seeded,42," + manifest.artifact_checksum;
    EXPECT_EQ(MurreSeedNuRaftSnapshotMetadata(fs, artifact, log, "g1", "c1", "t1"), expected);
    const auto bytes = ReadFile(Record());
    // Seeding the same artifact again gives the same answer and, as the byte comparison below
    // shows, leaves the record as it was.
    EXPECT_EQ(MurreSeedNuRaftSnapshotMetadata(fs, artifact, log, "g1", "c1", "t1"), expected);
    EXPECT_EQ(MurreSeedNuRaftSnapshotMetadata(instance, fs, artifact, log, "g1", "c1", "t1", "k\n"), expected)
        << "a plain record read with a key passes through the decryption unchanged";
    EXPECT_EQ(ReadFile(Record()), bytes);
    std::uint64_t index, term;
    std::string payload;
    ASSERT_TRUE(Read(index, term, payload));
    EXPECT_EQ(index, 42u);
    EXPECT_EQ(term, 3u);

    // Each artifact tried below differs from the seeded one in a single respect: index 43, term 4,
    // or data made of q instead of p.
    const std::string conflict = "NuRaft snapshot metadata seed target conflicts with verified artifact for group 'g1'";
    EXPECT_EQ(RefusalOf([&] { MurreSeedNuRaftSnapshotMetadata(fs, Artifact("later", 43), log, "g1", "c1", "t1"); }),
              conflict);
    EXPECT_EQ(RefusalOf([&] { MurreSeedNuRaftSnapshotMetadata(fs, Artifact("term", 42, 4), log, "g1", "c1", "t1"); }),
              conflict);
    EXPECT_EQ(RefusalOf([&] {
                  MurreSeedNuRaftSnapshotMetadata(fs, Artifact("data", 42, 3, "g1", "q"), log, "g1", "c1", "t1");
              }),
              conflict);
    // None of the three refusals may have touched the record.
    EXPECT_EQ(ReadFile(Record()), bytes);

    const std::string empty =
        "NuRaft snapshot metadata seed requires non-empty artifact_dir, raft_log_dir, group_id, catalog_id, and "
        "tenant_id";
    EXPECT_EQ(RefusalOf([&] { MurreSeedNuRaftSnapshotMetadata(fs, "", log, "g1", "c1", "t1"); }), empty);
    EXPECT_EQ(RefusalOf([&] { MurreSeedNuRaftSnapshotMetadata(fs, artifact, log, "g1", "c1", ""); }), empty);
    // Line breaks at the end are dropped from a key, so this one is empty. The overload that takes
    // a key refuses that and does not fall back to a plain record.
    EXPECT_EQ(
        RefusalOf([&] { MurreSeedNuRaftSnapshotMetadata(instance, fs, artifact, log, "g1", "c1", "t1", "\r\n"); }),
        "DuckDB Raft log encryption key must not be empty");
    // The artifact's manifest names g1, so it cannot seed a log for g2.
    EXPECT_EQ(RefusalOf([&] { MurreSeedNuRaftSnapshotMetadata(fs, artifact, log, "g2", "c1", "t1"); }),
              "DuckDB snapshot manifest target identity mismatch");
    EXPECT_EQ(
        RefusalOf([&] { MurreSeedNuRaftSnapshotMetadata(fs, Artifact("zero", 0), dir / "l0", "g1", "c1", "t1"); }),
        "NuRaft snapshot metadata seed requires a non-zero snapshot index and term");
    // The refusal comes before the target directory is made.
    EXPECT_FALSE(Exists(dir / "l0"));
}

TEST_F(SeededRecord, KeyedSeedingWritesAnEncryptedRecord) {
    const auto artifact = Artifact("seed");
    // The key loses its trailing line breaks, so the record can be read with plain k1 below.
    const auto text = MurreSeedNuRaftSnapshotMetadata(instance, fs, artifact, log, "g1", "c1", "t1", "k1\r\n");
    EXPECT_EQ(text.rfind("seeded,42,", 0), 0u);
    std::uint64_t index, term;
    std::string payload;
    ASSERT_TRUE(Read(index, term, payload, false, "k1"));
    EXPECT_TRUE(MurreIsEncryptedSnapshotPackage(payload));
    // The existing record is recognised as the same artifact although it is encrypted, so a repeat
    // with the key succeeds.
    EXPECT_EQ(MurreSeedNuRaftSnapshotMetadata(instance, fs, artifact, log, "g1", "c1", "t1", "k1"), text);
    // Without the key the record cannot be compared with the artifact, and seeding refuses instead
    // of replacing it.
    EXPECT_NE(RefusalOf([&] { MurreSeedNuRaftSnapshotMetadata(fs, artifact, log, "g1", "c1", "t1"); }), "");
}

TEST_F(SeededRecord, TheSqlFunctionSeedsPlainWithFiveArgumentsAndKeyedWithSix) {
    InstallMurreSeededSnapshotBodies();
    DuckDB sql_db(nullptr);
    sql_db.LoadStaticExtension<MurreExtension>();
    Connection con(sql_db);
    const auto artifact = Artifact("seed");
    // The key argument is raw SQL with its leading comma, so an empty text gives the call with
    // five arguments. Errors come back as text too, which lets one helper serve both outcomes.
    auto call = [&](const std::string& log_dir, const std::string& key_arg) {
        auto result = con.Query("SELECT murre_duckdb_snapshot_seed_nuraft_metadata('" + artifact + "', '" + log_dir +
                                "', 'g1', 'c1', 't1'" + key_arg + ")");
        return result->HasError() ? result->GetError() : result->GetValue(0, 0).ToString();
    };
    const auto expected = "seeded,42," + MurreReadSnapshotManifest(fs, artifact).artifact_checksum;
    EXPECT_EQ(call(dir / "plain", ""), expected);
    // Both forms print the same line, so the payloads have to be read below to tell the plain
    // record from the encrypted one.
    EXPECT_EQ(call(dir / "sealed", ", 'k1'"), expected);
    std::uint64_t index, term;
    std::string payload;
    ASSERT_TRUE(
        MurreReadNuRaftSeededSnapshotPayload(instance, fs, dir / "plain", "g1", "", false, index, term, payload));
    EXPECT_FALSE(MurreIsEncryptedSnapshotPackage(payload));
    ASSERT_TRUE(
        MurreReadNuRaftSeededSnapshotPayload(instance, fs, dir / "sealed", "g1", "k1", false, index, term, payload));
    EXPECT_TRUE(MurreIsEncryptedSnapshotPackage(payload));
    // An empty sixth argument is an error and not another way to ask for a plain record.
    EXPECT_NE(call(dir / "empty-key", ", ''").find("DuckDB Raft log encryption key must not be empty"),
              std::string::npos);
    EXPECT_NE(call("", "").find("NuRaft snapshot metadata seed requires non-empty artifact_dir"), std::string::npos);
    // A NULL argument makes the result NULL without an error, unlike the empty text just above,
    // which is refused.
    auto null_result = con.Query("SELECT murre_duckdb_snapshot_seed_nuraft_metadata(NULL, 'x', 'g1', 'c1', 't1')");
    ASSERT_FALSE(null_result->HasError()) << null_result->GetError();
    EXPECT_TRUE(null_result->GetValue(0, 0).IsNull());
}

}  // namespace seeded_record_test

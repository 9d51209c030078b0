// The byte formats: the durable record, the manifest, both package layouts, the payload-history
// artifact and the ordered object writer; their vectors, their bad-input tables and seeded
// mutations through decode and unpack.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <fstream>
#include <random>
#include <set>

#include "common/fnv1a.hpp"
#include "extensions/murre/raft/single/tests/fault_file_system.hpp"
#include "extensions/murre/snapshots/artifact_files.hpp"
#include "extensions/murre/snapshots/durable_record.hpp"
#include "extensions/murre/snapshots/package_format.hpp"
#include "extensions/murre/snapshots/package_stream.hpp"
#include "extensions/murre/snapshots/snapshot_manifest.hpp"
#include "extensions/murre/snapshots/snapshot_package.hpp"
#include "extensions/murre/snapshots/tests/snapshot_test_util.hpp"
#include "extensions/murre/wire/murre_little_endian.hpp"

namespace {

using namespace duckdb;
using snapshot_test::Le16;
using snapshot_test::Le32;
using snapshot_test::Le64;
using snapshot_test::RefusalOf;
using snapshot_test::ScratchDir;
using snapshot_test::WriteFile;

// A field is a four-byte length and then the bytes, so Field("g1") is six bytes long and an empty
// string still takes four. Bent cases write Le32 by hand when the claimed length must differ from
// the real one.
std::string Field(const std::string& s) {
    return Le32(static_cast<std::uint32_t>(s.size())) + s;
}
// Appends the eight-byte digest of everything before it. Bent bytes passed through here carry a
// matching trailer, so a refusal has to come from the bent field and not from the checksum.
std::string WithFnv(std::string bytes) {
    return bytes + Le64(qm::fnv1a64(bytes));
}

// A file that can't be opened reads as an empty string, so an expectation of non-empty content
// also proves that the file is there.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A plain package laid out field by field, so that each field can be bent.
struct PlainLayout {
    // Group, catalog, tenant and checksum are each non-empty and the index is not 0, because the
    // decoder refuses index 0 or an empty checksum as missing metadata. The checksum is only text
    // here: the package decoder accepts "abc" without comparing it to the files.
    std::string group = "g1", catalog = "c1", tenant = "t1", checksum = "abc";
    std::uint64_t index = 7;
    // The second file holds three zero bytes, built with a count because a string literal would
    // end at the first zero. Its name has a directory part, so nested names are covered as well.
    std::vector<std::pair<std::string, std::string>> files = {{"a.txt", "hello"}, {"d/b.bin", std::string(3, '\0')}};
    // A negative count means the true number of files. Any other value goes into the count field
    // alone while the entries stay as they are: Bytes(0) claims no files and still carries two.
    std::string Bytes(std::int64_t count = -1) const {
        // The field order is the format: tag, version, three identities, index, artifact checksum,
        // file count. Moving one shifts every later field, and the tests that cut at fixed offsets
        // such as substr(6) rely on the tag and version taking the first six bytes.
        std::string out = "PSDM" + Le16(1) + Field(group) + Field(catalog) + Field(tenant) + Le64(index) +
                          Field(checksum) + Le32(count < 0 ? files.size() : static_cast<std::uint32_t>(count));
        // A name has a 32-bit length, file content a 64-bit one, so the content can't go through
        // Field.
        for (auto& f : files) out += Field(f.first) + Le64(f.second.size()) + f.second;
        return WithFnv(out);
    }
};

// A package decoded the way a writer's verifier sees it: handed over in uneven pieces, announced
// at `size` bytes (its length unless given).
MurreSnapshotPackage VerifyAsWritten(DatabaseInstance* db, const std::string& bytes, const std::string& key,
                                     std::uint64_t size = 0) {
    // The size is given separately so that a test can announce more bytes than it hands over. Zero
    // stands for the real length, so an announced size of 0 can't be tested through this helper.
    MurrePackageStreamVerifier verifier(db, size ? size : bytes.size(), key);
    // The pieces grow as 1, 4, 13, 40 and so on, and substr cuts the last one short. The first
    // cuts fall at offsets 1, 5 and 18, which splits both the four-byte tag and the two-byte
    // version across pieces.
    for (std::size_t at = 0, step = 1; at < bytes.size(); at += step, step = step * 3 + 1) {
        auto chunk = std::make_shared<std::string>(bytes.substr(at, step));
        verifier.Bytes(chunk);
    }
    // Wait ends the hand-over and gives the decoded package. Callers put this whole helper inside
    // RefusalOf, so a refusal counts whether it comes out of Bytes or out of here.
    return verifier.Wait();
}

// The refusals that damaged package bytes may end in. Lookups compare the whole text, so a message
// with anything after "AES-GCM authentication failed" is not found here; the mutation test accepts
// those by their prefix.
const std::set<std::string>& PackageTexts() {
    static const std::set<std::string> texts = {
        "DuckDB-native NuRaft snapshot package is malformed",
        "DuckDB-native NuRaft snapshot package has unsupported version",
        "DuckDB-native NuRaft snapshot package is missing required metadata",
        "DuckDB-native NuRaft snapshot package has invalid file count",
        "DuckDB-native NuRaft snapshot package has invalid file entry",
        "DuckDB-native NuRaft snapshot package checksum is missing",
        "DuckDB-native NuRaft snapshot package checksum mismatch",
        "encrypted DuckDB-native NuRaft snapshot package is malformed",
        "encrypted DuckDB-native NuRaft snapshot package metadata mismatch",
        "encrypted DuckDB-native NuRaft snapshot package has invalid size",
        "encrypted DuckDB-native NuRaft snapshot package checksum mismatch",
        "DuckDB-native NuRaft snapshot package artifact checksum mismatch",
        "DuckDB snapshot manifest target identity mismatch",
        "DuckDB snapshot manifest index mismatch",
        "DuckDB snapshot artifact checksum mismatch",
        "DuckDB snapshot manifest is missing",
        "DuckDB snapshot manifest is malformed",
        "DuckDB snapshot manifest has unsupported format version",
        "DuckDB snapshot manifest is missing required fields",
        "DuckDB snapshot manifest has unsupported mutation ABI version",
        "durable Raft state record is invalid",
        "durable Raft state checksum mismatch",
        "snapshot object key already exists with different content",
        "AES-GCM authentication failed",
    };
    return texts;
}

class Formats : public ::testing::Test {
   protected:
    // A null path opens an in-memory database. It is declared before fs because members are
    // initialised in declaration order and fs is a reference taken from this instance.
    DuckDB db{nullptr};
    FileSystem& fs = FileSystem::GetFileSystem(*db.instance);
    ScratchDir dir;

    // An artifact directory with a nested file and its manifest.
    std::string Artifact(const std::string& name, const std::string& group = "g1") {
        // The result is a directory of five files: four written here and the manifest. Tests count
        // on that number, on the group, catalog and tenant g1, c1 and t1, and on index 42 and term
        // 3.
        const auto path = dir / name;
        std::filesystem::create_directories(path + "/sub");
        WriteFile(path + "/schema.sql", "CREATE SCHEMA murre_internal;\n");
        // An empty file is part of the set so that zero-length entries go through checksum,
        // packing and unpacking.
        WriteFile(path + "/load.sql", "");
        WriteFile(path + "/data_000000.parquet", std::string(3000, 'p'));
        WriteFile(path + "/sub/nested.bin", "nested");
        MurreSnapshotManifest manifest;
        manifest.group_id = group;
        manifest.catalog_id = "c1";
        manifest.tenant_id = "t1";
        manifest.last_included_index = 42;
        manifest.term = 3;
        // The manifest goes last. The checksum is not set above, yet it reads back with 64
        // characters, so it is taken from the directory as it stands at this call; a file added
        // later would no longer match it.
        MurreWriteSnapshotManifest(fs, path, manifest);
        return path;
    }
};

TEST_F(Formats, DurableRecordBytesAndDamage) {
    const auto path = dir / "rec.bin";
    MurreWriteFramedDurableRecord(fs, path, "x");
    const std::string body = std::string("GOLM") + Le16(1) + Le32(1) + "x";
    EXPECT_EQ(ReadFile(path), WithFnv(body));
    // Four bytes of tag, two of version, four of length, one of payload and eight of digest make
    // 19. The empty payload further down gives 18.
    EXPECT_EQ(ReadFile(path).size(), 19u);
    std::string payload = "untouched";
    // An absent file is an answer, not a failure: the read returns false without throwing and
    // leaves the caller's string alone.
    EXPECT_FALSE(MurreReadChecksummedDurableRecord(fs, dir / "absent.bin", payload));
    EXPECT_EQ(payload, "untouched");
    MurreWriteFramedDurableRecord(fs, path, "");
    EXPECT_EQ(ReadFile(path).size(), 18u);
    // An empty record is told apart from an absent one by the return value, since the payload is
    // empty in both cases for a caller that starts with an empty string.
    ASSERT_TRUE(MurreReadChecksummedDurableRecord(fs, path, payload));
    EXPECT_EQ(payload, "");

    const auto good = WithFnv(std::string("GOLM") + Le16(1) + Le32(3) + "abc");
    auto flipped = good;
    // The header takes ten bytes, so offset 11 is the 'b' of "abc". The trailer is left as it was,
    // which makes this the one row of the table that gets as far as the digest.
    flipped[11] ^= 1;
    // The rows with another version, tag or length carry a matching trailer, so only the header
    // can refuse them. The expected record is 10 + 3 + 8 = 21 bytes, and one byte more or less is
    // already an invalid record, not a checksum mismatch.
    struct Case {
        const char* name;
        std::string bytes;
        const char* text;
    } cases[] = {
        {"extra byte", good + "!", "durable Raft state record is invalid"},
        {"version 2", WithFnv(std::string("GOLM") + Le16(2) + Le32(3) + "abc"), "durable Raft state record is invalid"},
        {"other magic", WithFnv(std::string("PSDM") + Le16(1) + Le32(3) + "abc"),
         "durable Raft state record is invalid"},
        {"shorter than a header", "GOLM", "durable Raft state record is invalid"},
        {"truncated checksum", good.substr(0, good.size() - 1), "durable Raft state record is invalid"},
        {"flipped payload", flipped, "durable Raft state checksum mismatch"},
        {"length past the end", WithFnv(std::string("GOLM") + Le16(1) + Le32(0xffffffffu) + "abc"),
         "durable Raft state record is invalid"},
    };
    for (auto& c : cases) {
        WriteFile(path, c.bytes);
        // The reader reports damage by throwing; returning false is kept for a file that isn't
        // there.
        EXPECT_EQ(RefusalOf([&] { MurreReadChecksummedDurableRecord(fs, path, payload); }), c.text) << c.name;
    }
    // The publish step leaves the previous record when a stale temporary is in the way.
    MurreWriteChecksummedDurableRecord(fs, path, "v1");
    // Other bytes now sit under the temporary name. The next write still goes through: the read
    // after it gives "v2", neither the earlier "v1" nor "stale".
    WriteFile(path + ".tmp", "stale");
    MurreWriteChecksummedDurableRecord(fs, path, "v2");
    ASSERT_TRUE(MurreReadChecksummedDurableRecord(fs, path, payload));
    EXPECT_EQ(payload, "v2");
}

TEST_F(Formats, APayloadOf4GiBIsRefusedAndTheRecordOnDiskStays) {
    // 4 GiB of address space that is never touched: the refusal must come before any byte is read.
    constexpr std::size_t kFourGiB = std::size_t{1} << 32;
    // An anonymous private mapping without reserve takes address space but no memory until a page
    // is touched, so the test can present 4 GiB on a small machine.
    void* span = ::mmap(nullptr, kFourGiB, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(span, MAP_FAILED);
    const auto path = dir / "rec.bin";
    const auto fresh = dir / "fresh.bin";
    MurreWriteFramedDurableRecord(fs, path, "kept");
    // A view, because a std::string of this size would copy the whole span and bring the pages
    // into memory.
    const std::string_view huge(static_cast<const char*>(span), kFourGiB);
    EXPECT_EQ(RefusalOf([&] { MurreWriteFramedDurableRecord(fs, path, huge); }),
              "durable Raft state payload exceeds 4 GiB");
    // The same refusal on a path without a record must not create one, which is checked at the end
    // with exists. The first path covers the other half: a record already there keeps its content.
    EXPECT_EQ(RefusalOf([&] { MurreWriteFramedDurableRecord(fs, fresh, huge); }),
              "durable Raft state payload exceeds 4 GiB");
    ::munmap(span, kFourGiB);
    std::string payload;
    ASSERT_TRUE(MurreReadChecksummedDurableRecord(fs, path, payload));
    EXPECT_EQ(payload, "kept");
    EXPECT_FALSE(std::filesystem::exists(fresh));
}

TEST_F(Formats, StateManagerPathsAndSharedTexts) {
    // The file name carries the decimal FNV-1a digest of the group id, not the id itself, so
    // characters that don't belong in a file name can't get into the path by way of the group.
    EXPECT_EQ(MurreMultiRaftStateManagerPath(fs, "/l", "g", "config"),
              "/l/raft-config-group-" + std::to_string(qm::fnv1a64("g")) + ".bin");
    // The blob kind is compared by case: "Config" is refused with the same text that covers a
    // missing argument, although all three arguments are given.
    EXPECT_EQ(RefusalOf([&] { MurreMultiRaftStateManagerPath(fs, "/l", "g", "Config"); }),
              "Multi-Raft state-manager path requires log directory, group id, and blob kind");
    EXPECT_EQ(RefusalOf([&] { MurrePersistMultiRaftStateManagerState(fs, dir / "log", "g", ""); }),
              "Multi-Raft state-manager state payload must not be empty");
    // The directory log/deep does not exist yet, so persisting has to create it together with its
    // parent.
    MurrePersistMultiRaftStateManagerConfig(fs, dir / "log/deep", "g", "cfg");
    std::string payload;
    ASSERT_TRUE(MurreReadMultiRaftStateManagerConfig(fs, dir / "log/deep", "g", payload));
    EXPECT_EQ(payload, "cfg");
    // Only the config was persisted. The state has a file of its own, so its read finds nothing
    // instead of returning the config's bytes.
    EXPECT_FALSE(MurreReadMultiRaftStateManagerState(fs, dir / "log/deep", "g", payload));
    // Line ends at the end of the key are dropped, so a key read from a text file equals the one
    // typed. Spaces stay and belong to the key: " k " and "k" are different keys.
    EXPECT_EQ(MurreNormalizeLogEncryptionKey(" k \r\n\n"), " k ");
    // The emptiness check comes after the trimming, so a key made only of a line end is refused as
    // well.
    EXPECT_EQ(RefusalOf([] { MurreNormalizeLogEncryptionKey("\n"); }),
              "DuckDB Raft log encryption key must not be empty");
    EXPECT_TRUE(MurreIsRemoteObjectStorePath("azure://x"));
    // The scheme is compared by case, so an upper-case S3 counts as a local path.
    EXPECT_FALSE(MurreIsRemoteObjectStorePath("S3://x"));
    EXPECT_FALSE(MurreIsRemoteObjectStorePath("/abs/path"));
    // Tab, line feed and carriage return each become one space, which keeps a status text on a
    // single line and its length unchanged.
    EXPECT_EQ(MurreSanitizeStatusText("a\tb\nc\rd"), "a b c d");
}

TEST_F(Formats, ManifestRoundTripAndRefusals) {
    const auto a = Artifact("a");
    auto manifest = MurreVerifySnapshotManifest(fs, a, "g1", "c1", "t1", 42);
    EXPECT_EQ(manifest.term, 3u);
    EXPECT_EQ(manifest.artifact_checksum.size(), 64u);
    // The identity is the status word, the index and the checksum joined by commas, here "ok,42,"
    // and the 64 characters of the checksum.
    EXPECT_EQ(MurreFormatSnapshotObjectIdentity("ok", manifest), "ok,42," + manifest.artifact_checksum);
    // Both the tenant and the index differ from the manifest. The text names the identity, which
    // fixes the order of the two checks; the next call changes the index alone.
    EXPECT_EQ(RefusalOf([&] { MurreVerifySnapshotManifest(fs, a, "g1", "c1", "t2", 43); }),
              "DuckDB snapshot manifest target identity mismatch");
    EXPECT_EQ(RefusalOf([&] { MurreVerifySnapshotManifest(fs, a, "g1", "c1", "t1", 43); }),
              "DuckDB snapshot manifest index mismatch");

    // Every change of a file, nested or empty, changes the checksum; a nested manifest name counts.
    const auto before = MurreComputeSnapshotArtifactChecksum(fs, a);
    // The changes build on each other and must run in this order: the rename needs the file that
    // the step before it created. Renaming an empty file changes no content at all, so it shows
    // that names enter the checksum too.
    const std::function<void()> changes[] = {
        [&] { WriteFile(a + "/sub/nested.bin", "nestee"); },
        [&] { WriteFile(a + "/empty", ""); },
        [&] { std::filesystem::rename(a + "/empty", a + "/empty2"); },
        [&] { WriteFile(a + "/sub/murre-snapshot-manifest.bin", ""); },
        [&] { std::filesystem::remove(a + "/load.sql"); },
    };
    // Each new checksum must differ from all earlier ones, not just from the last, so a change
    // that led back to an earlier digest would be noticed.
    std::set<std::string> seen = {before};
    for (auto& change : changes) {
        change();
        EXPECT_TRUE(seen.insert(MurreComputeSnapshotArtifactChecksum(fs, a)).second);
    }
    // Identity and index still match here, so the verification gets as far as comparing the files
    // with the stored checksum.
    EXPECT_EQ(RefusalOf([&] { MurreVerifySnapshotManifest(fs, a, "g1", "c1", "t1", 42); }),
              "DuckDB snapshot artifact checksum mismatch");

    const auto file = a + "/murre-snapshot-manifest.bin";
    MurreSnapshotManifest m;
    m.group_id = "g";
    m.catalog_id = "c";
    m.tenant_id = "t";
    m.artifact_checksum = "x";
    const auto good = MurreEncodeSnapshotManifest(m);
    // This manifest differs from the good one in its ABI version only. The next one is copied from
    // it and also loses its tenant, so it has two faults; that the missing field is reported shows
    // which check runs first.
    auto abi2 = m;
    abi2.mutation_abi_version = 2;
    auto no_tenant = abi2;
    no_tenant.tenant_id = "";
    // substr(4) keeps everything after the tag and substr(6) everything after tag and version, so
    // those rows replace just the front of a good manifest. "Five bytes" ends in the middle of the
    // two-byte version.
    struct Case {
        const char* name;
        std::string payload;
        const char* text;
    } cases[] = {
        {"empty payload", "", "DuckDB snapshot manifest is missing"},
        {"five bytes", "MSDM\x01", "DuckDB snapshot manifest is malformed"},
        {"other tag", "OSDM" + good.substr(4), "DuckDB snapshot manifest is malformed"},
        {"version 2", "MSDM" + Le16(2) + good.substr(6), "DuckDB snapshot manifest has unsupported format version"},
        {"truncated", good.substr(0, good.size() - 1), "DuckDB snapshot manifest is malformed"},
        {"trailing byte", good + "!", "DuckDB snapshot manifest is malformed"},
        {"field past the end", "MSDM" + Le16(1) + Le32(0xffffffffu), "DuckDB snapshot manifest is malformed"},
        {"abi 2", MurreEncodeSnapshotManifest(abi2), "DuckDB snapshot manifest has unsupported mutation ABI version"},
        {"empty tenant first", MurreEncodeSnapshotManifest(no_tenant),
         "DuckDB snapshot manifest is missing required fields"},
    };
    for (auto& c : cases) {
        // The payload is wrapped in a durable record with a correct checksum. Written raw, it
        // would be refused by the record reader and the manifest decoder would never see it.
        MurreWriteChecksummedDurableRecord(fs, file, c.payload);
        EXPECT_EQ(RefusalOf([&] { MurreReadSnapshotManifest(fs, a); }), c.text) << c.name;
    }
    std::filesystem::remove(file);
    // A removed manifest and an empty payload give the same text, so a caller can't tell the two
    // apart by it.
    EXPECT_EQ(RefusalOf([&] { MurreReadSnapshotManifest(fs, a); }), "DuckDB snapshot manifest is missing");
    EXPECT_EQ(RefusalOf([&] { MurreComputeSnapshotArtifactChecksum(fs, dir / "none"); }),
              "snapshot artifact directory does not exist");
}

TEST_F(Formats, ArtifactDirectoryHoldsRegularFilesOnly) {
    const auto a = Artifact("links");
    // The link points to a regular file and is still refused, so the check looks at the entry
    // itself and does not follow it. Following it would put a file from outside the directory into
    // the package.
    std::filesystem::create_symlink("/etc/passwd", a + "/passwd");
    EXPECT_EQ(RefusalOf([&] { MurreComputeSnapshotArtifactChecksum(fs, a); }),
              "snapshot artifact directory holds a file that is not a regular file: passwd");
    // Each odd entry is removed before the next is made; otherwise the earlier one could be the
    // cause of the next refusal.
    std::filesystem::remove(a + "/passwd");
    std::filesystem::create_directory_symlink("/etc", a + "/etc");
    // For a linked directory any refusal will do, and the text is left open. RefusalOf gives an
    // empty string when nothing was thrown.
    EXPECT_NE(RefusalOf([&] { MurreComputeSnapshotArtifactChecksum(fs, a); }), "");
    std::filesystem::remove(a + "/etc");
    // Opening a pipe for reading waits until someone opens it for writing. The refusal must come
    // from the kind of the entry before it is opened, or the build would hang here.
    ASSERT_EQ(::mkfifo((a + "/fifo").c_str(), 0600), 0);
    EXPECT_EQ(RefusalOf([&] { MurreBuildDuckDBSnapshotPackage(*db.instance, fs, a, ""); }),
              "snapshot artifact directory holds a file that is not a regular file: fifo");
}

TEST_F(Formats, PlainPackageBadInputTable) {
    PlainLayout base;
    // The unbent layout decodes first, which shows that the refusals in the table below come from
    // the bends.
    auto decoded = MurreDecodeNativeSnapshotPackage(base.Bytes());
    EXPECT_EQ(decoded.group_id, "g1");
    EXPECT_EQ(decoded.last_included_index, 7u);
    ASSERT_EQ(decoded.files.size(), 2u);
    EXPECT_EQ(decoded.files[1].name, "d/b.bin");

    // Bends a copy, so rows don't affect each other, and Bytes computes the trailer after the
    // bend, so it matches the bent content.
    auto with = [&](const std::function<void(PlainLayout&)>& bend) {
        PlainLayout p = base;
        bend(p);
        return p.Bytes();
    };
    // Complete metadata that stops right before the file count. Rows append their own count and
    // entries to it, which lets them claim sizes that no real file list would give.
    const std::string header = "PSDM" + Le16(1) + Field("g") + Field("c") + Field("t") + Le64(1) + Field("x");
    // The size rows sit one past their limits: 65537 bytes of identity, 100001 files, 4097 bytes
    // of name. Huge claims must be refused by comparing them with the bytes left, before anything
    // of that size is allocated. The seven-byte row leaves too little for the eight-byte trailer
    // and is charged to the file entry; an extra byte leaves nine and is reported as a missing
    // checksum.
    struct Case {
        const char* name;
        std::string bytes;
        const char* text;
    } cases[] = {
        {"empty", "", "DuckDB-native NuRaft snapshot package is malformed"},
        {"other tag", "ESDX" + base.Bytes().substr(4), "DuckDB-native NuRaft snapshot package is malformed"},
        {"version 2", "PSDM" + Le16(2) + base.Bytes().substr(6),
         "DuckDB-native NuRaft snapshot package has unsupported version"},
        {"identity claims 4 GiB", "PSDM" + Le16(1) + Le32(0xffffffffu) + "g",
         "DuckDB-native NuRaft snapshot package is malformed"},
        {"identity over 64 KiB", with([](PlainLayout& p) { p.group = std::string(65537, 'g'); }),
         "DuckDB-native NuRaft snapshot package is malformed"},
        {"index 0", with([](PlainLayout& p) { p.index = 0; }),
         "DuckDB-native NuRaft snapshot package is missing required metadata"},
        {"empty checksum", with([](PlainLayout& p) { p.checksum = ""; }),
         "DuckDB-native NuRaft snapshot package is missing required metadata"},
        {"count 0", base.Bytes(0), "DuckDB-native NuRaft snapshot package has invalid file count"},
        {"count 100001", base.Bytes(100001), "DuckDB-native NuRaft snapshot package has invalid file count"},
        {"count 2^32-1", WithFnv(header + Le32(0xffffffffu) + Le32(0)),
         "DuckDB-native NuRaft snapshot package has invalid file count"},
        {"name claims 2^32-1", header + Le32(1) + Le32(0xffffffffu),
         "DuckDB-native NuRaft snapshot package has invalid file entry"},
        {"size claims 2^64-1", WithFnv(header + Le32(1) + Field("a") + Le64(~0ull)),
         "DuckDB-native NuRaft snapshot package has invalid file entry"},
        {"name over 4096", with([](PlainLayout& p) { p.files[0].first = std::string(4097, 'n'); }),
         "DuckDB-native NuRaft snapshot package has invalid file entry"},
        {"empty name", with([](PlainLayout& p) { p.files[0].first = ""; }),
         "DuckDB-native NuRaft snapshot package has invalid file entry"},
        {"leading slash", with([](PlainLayout& p) { p.files[0].first = "/etc/passwd"; }),
         "DuckDB-native NuRaft snapshot package has invalid file entry"},
        {"dot dot", with([](PlainLayout& p) { p.files[0].first = "d/../../x"; }),
         "DuckDB-native NuRaft snapshot package has invalid file entry"},
        {"backslash", with([](PlainLayout& p) { p.files[0].first = "d\\x"; }),
         "DuckDB-native NuRaft snapshot package has invalid file entry"},
        {"bytes end less than 8 before the end", header + Le32(1) + Field("a") + Le64(3) + "abc" + "1234567",
         "DuckDB-native NuRaft snapshot package has invalid file entry"},
        {"extra byte", base.Bytes() + "!", "DuckDB-native NuRaft snapshot package checksum is missing"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(RefusalOf([&] { MurreDecodeNativeSnapshotPackage(c.bytes); }), c.text) << c.name;
    }
    auto last = base.Bytes();
    // Only the stored digest changes. The body parses to its end, so the comparison of digests is
    // the check that is left to fail.
    last.back() ^= 0x40;
    EXPECT_EQ(RefusalOf([&] { MurreDecodeNativeSnapshotPackage(last); }),
              "DuckDB-native NuRaft snapshot package checksum mismatch");
    EXPECT_EQ(MurreDecodeNativeSnapshotPackage(with([](PlainLayout& p) { p.files.resize(1); })).files.size(), 1u);
    // Every prefix is refused with one of the listed texts.
    const auto whole = base.Bytes();
    // Starts with the empty string and stops one byte short of the whole package. A prefix that
    // decoded would give an empty text, which is not in the list, so it would fail here too.
    for (std::size_t n = 0; n < whole.size(); n++) {
        const auto text = RefusalOf([&] { MurreDecodeNativeSnapshotPackage(whole.substr(0, n)); });
        EXPECT_TRUE(PackageTexts().count(text)) << n << ": " << text;
    }
    // Nothing in this lambda should throw: an empty field may be appended, and a nested relative
    // path is accepted. The throw in the conditional turns a rejected path into a text that fails
    // the comparison.
    EXPECT_EQ(RefusalOf([] {
                  std::string out;
                  MurreAppendSnapshotBinaryField(out, std::string());
                  MurreIsSafeSnapshotRelativePath("a/b/c") ? void() : throw std::runtime_error("nested refused");
              }),
              "");
}

TEST_F(Formats, PackagesBuildDecodeAndRefuseOtherKeys) {
    const auto a = Artifact("a");
    auto& instance = *db.instance;
    const auto plain1 = MurreBuildDuckDBSnapshotPackage(instance, fs, a, "");
    // A plain package depends on the directory's content alone, so two builds are equal byte for
    // byte. This is what allows the decrypted package to be compared with the plain one below.
    EXPECT_EQ(plain1, MurreBuildDuckDBSnapshotPackage(instance, fs, a, ""));
    auto package = MurreDecodeNativeSnapshotPackage(plain1);
    ASSERT_EQ(package.files.size(), 5u);
    // Entries are sorted by name: the data file, load.sql, the manifest, schema.sql and then
    // sub/nested.bin. The manifest travels as an ordinary entry, which makes the count five.
    EXPECT_EQ(package.files[0].name, "data_000000.parquet");
    EXPECT_EQ(package.files[2].name, "murre-snapshot-manifest.bin");
    EXPECT_EQ(package.files[4].name, "sub/nested.bin");
    // A plain package passes through unchanged: the key is not used and no database is needed, so
    // a caller can run both kinds through the same call.
    EXPECT_EQ(MurreDecryptNativeSnapshotPackage(nullptr, plain1, "k"), plain1);

    const auto sealed1 = MurreBuildDuckDBSnapshotPackage(instance, fs, a, "k1");
    const auto sealed2 = MurreBuildDuckDBSnapshotPackage(instance, fs, a, "k1");
    EXPECT_NE(sealed1, sealed2);  // a fresh nonce each time
    // The key id depends on the key and not on the nonce, so it can be read without decrypting and
    // tells which key a package needs.
    EXPECT_EQ(MurreReadSnapshotPackageKeyId(sealed1), MurreReadSnapshotPackageKeyId(sealed2));
    EXPECT_EQ(MurreReadSnapshotPackageKeyId(sealed1), MurreSnapshotPackageDigestLabel("k1"));
    EXPECT_NE(MurreReadSnapshotPackageKeyId(MurreBuildDuckDBSnapshotPackage(instance, fs, a, "k2")),
              MurreReadSnapshotPackageKeyId(sealed1));
    EXPECT_EQ(std::string(kMurreSnapshotPackageLabel).size(), 32u);
    EXPECT_EQ(MurreSnapshotPackageDigestLabel(""), "");
    // The layout offsets used below count on this length of 71. If it changed, the rows that cut
    // the sealed header would cut in other places.
    EXPECT_EQ(MurreSnapshotPackageDigestLabel("k1").size(), 71u);
    // The derived key has 32 bytes however short the given key is.
    EXPECT_EQ(MurreDeriveSnapshotPackageKey("k1").size(), 32u);
    EXPECT_EQ(MurreDecryptNativeSnapshotPackage(&instance, sealed1, "k1"), plain1);

    auto tampered = sealed1;
    // The last 24 bytes are the 16-byte tag and the eight-byte trailer, so 40 from the end lies
    // inside the ciphertext.
    tampered[tampered.size() - 40] ^= 1;  // a ciphertext byte, the outer trailer made right again
    tampered = WithFnv(tampered.substr(0, tampered.size() - 8));
    // The sealed header starts with 6 bytes of tag and version, 4 of length and 71 of key id, then
    // 8 of plaintext length at offset 81 and 2 of nonce length at 89. The last two rows replace
    // one of these and leave the outer trailer stale, yet a header text is expected, so the header
    // is judged before the trailer. A different key is also refused by the header, because its key
    // id differs.
    struct Case {
        const char* name;
        std::string bytes;
        const char* key;
        const char* text;
    } cases[] = {
        {"wrong key", sealed1, "k2", "encrypted DuckDB-native NuRaft snapshot package is malformed"},
        {"no key", sealed1, "", "encrypted DuckDB-native NuRaft snapshot package is malformed"},
        {"extra byte", sealed1 + "!", "k1", "encrypted DuckDB-native NuRaft snapshot package has invalid size"},
        {"last byte", sealed1.substr(0, sealed1.size() - 1) + std::string(1, sealed1.back() ^ 1), "k1",
         "encrypted DuckDB-native NuRaft snapshot package checksum mismatch"},
        {"nonce length 11", sealed1.substr(0, 6 + 4 + 71 + 8) + Le16(11) + sealed1.substr(6 + 4 + 71 + 10), "k1",
         "encrypted DuckDB-native NuRaft snapshot package metadata mismatch"},
        {"plaintext length 0", sealed1.substr(0, 6 + 4 + 71) + Le64(0) + sealed1.substr(6 + 4 + 71 + 8), "k1",
         "encrypted DuckDB-native NuRaft snapshot package is malformed"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(RefusalOf([&] { MurreDecryptNativeSnapshotPackage(&instance, c.bytes, c.key); }), c.text) << c.name;
    }
    // Only that it is refused matters here; the exact text for resealed damage is fixed by the
    // test of damaged encrypted files further down.
    EXPECT_NE(RefusalOf([&] { MurreDecryptNativeSnapshotPackage(&instance, tampered, "k1"); }), "");
    // This call has no database parameter, so it can decode plain packages only. The next one
    // shows that a key without a database ends in the same refusal.
    EXPECT_EQ(RefusalOf([&] { MurreDecodeSnapshotPackage(sealed1); }),
              "encrypted DuckDB-native NuRaft snapshot package requires a database encryption utility");
    EXPECT_EQ(RefusalOf([&] { MurreDecryptNativeSnapshotPackage(nullptr, sealed1, "k1"); }),
              "encrypted DuckDB-native NuRaft snapshot package requires a database encryption utility");
    EXPECT_EQ(RefusalOf([] { MurreDeriveSnapshotPackageKey(""); }),
              "encrypted DuckDB-native NuRaft snapshot package requires a non-empty key");

    // A package is unpacked beside its target and verified before it takes the name.
    auto unpacked = MurreUnpackDuckDBSnapshotPackage(instance, fs, sealed1, "k1", dir / "u");
    EXPECT_EQ(unpacked.artifact_checksum, MurreReadSnapshotManifest(fs, dir / "u").artifact_checksum);
    EXPECT_EQ(ReadFile(dir / "u/sub/nested.bin"), "nested");
    // An existing target is refused, even one made from the same package, so an unpack neither
    // overwrites nor merges into a directory.
    EXPECT_EQ(RefusalOf([&] { MurreUnpackDuckDBSnapshotPackage(instance, fs, sealed1, "k1", dir / "u"); }),
              "DuckDB-native NuRaft snapshot unpack target already exists");
    EXPECT_EQ(RefusalOf([&] { MurreUnpackDuckDBSnapshotPackage(instance, fs, sealed1, "k1", ""); }),
              "DuckDB-native NuRaft snapshot unpack requires a non-empty artifact directory");
    // The identity matches and the index does not. The text lists both values on both sides, so
    // the log shows which one differs.
    EXPECT_EQ(RefusalOf([&] { MurreValidateDuckDBSnapshotPackage(instance, plain1, "g1", 43, ""); }),
              "DuckDB-native NuRaft snapshot package metadata mismatch: package group_id='g1' last_included_index=42, "
              "expected group_id='g1' last_included_index=43");
    MurreValidateDuckDBSnapshotPackage(instance, sealed1, "g1", 42, "k1");
    // A leftover of a killed unpack does not block the next one.
    std::filesystem::create_directories(dir / "v.unpacking.1.1/x");
    MurreUnpackDuckDBSnapshotPackage(instance, fs, plain1, "", dir / "v");
    EXPECT_FALSE(std::filesystem::exists(dir / "v.unpacking.1.1"));
}

TEST_F(Formats, UnpackRefusesEntriesThatFitNoDirectory) {
    auto& instance = *db.instance;
    PlainLayout p;
    // A file and a directory of one name.
    p.files = {{"a", "x"}, {"a/b", "y"}};
    EXPECT_EQ(RefusalOf([&] { MurreUnpackDuckDBSnapshotPackage(instance, fs, p.Bytes(), "", dir / "t1"); }),
              "DuckDB-native NuRaft snapshot package has invalid file entry");
    p.files = {{"a/b", "y"}, {"a", "x"}};
    EXPECT_EQ(RefusalOf([&] { MurreUnpackDuckDBSnapshotPackage(instance, fs, p.Bytes(), "", dir / "t2"); }),
              "DuckDB-native NuRaft snapshot package has invalid file entry");
    // Both entries have the same name but different content. The refusal is the one that object
    // writes give for an existing key, so it comes from writing the file and not from reading the
    // entry.
    p.files = {{"a", "x"}, {"a", "z"}};
    EXPECT_EQ(RefusalOf([&] { MurreUnpackDuckDBSnapshotPackage(instance, fs, p.Bytes(), "", dir / "t3"); }),
              "snapshot object key already exists with different content");
    for (auto* name : {"t1", "t2", "t3"}) EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
    // The scratch directory must be completely empty, which covers the working directories as well
    // as the targets. This works because this test makes no artifact of its own.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 0);
}

TEST_F(Formats, SeededMutationsAreRefusedOrDecodeTheSame) {
    auto& instance = *db.instance;
    const auto a = Artifact("a");
    const std::string packages[] = {MurreBuildDuckDBSnapshotPackage(instance, fs, a, ""),
                                    MurreBuildDuckDBSnapshotPackage(instance, fs, a, "k")};
    // The seed is fixed, so the round number printed with a failure leads to the same bytes in the
    // next run.
    std::mt19937_64 random(20261229);
    int decoded_same = 0;
    for (int i = 0; i < 10000; i++) {
        // Even rounds bend the plain package and odd rounds the sealed one; the key below is
        // chosen by the same parity and must stay in step with it.
        const auto& original = packages[i % 2];
        auto bytes = original;
        switch (random() % 4) {
            case 0:
                // The mask runs from 1 to 255 and is never 0, so this changes the byte in each
                // case.
                bytes[random() % bytes.size()] ^= static_cast<char>(1 + random() % 255);
                break;
            case 1:
                // The new length is at most one below the old one, so this cuts off at least one
                // byte.
                bytes.resize(random() % bytes.size());
                break;
            case 2:
                bytes.insert(random() % bytes.size(), 1, static_cast<char>(random()));
                break;
            default: {
                // A length or count field claiming the most.
                const auto at = random() % (bytes.size() - 4);
                bytes.replace(at, 4, Le32(0xffffffffu));
            }
        }
        const auto key = i % 2 ? "k" : "";
        const auto target = dir / ("m" + std::to_string(i));
        const auto text = RefusalOf([&] {
            auto package = MurreUnpackDuckDBSnapshotPackage(instance, fs, bytes, key, target);
            // A package that unpacks must still be the original one. The thrown text is not in the
            // list of refusals, so other content that got through fails the check below.
            if (package.artifact_checksum != MurreReadSnapshotManifest(fs, a).artifact_checksum) {
                throw std::runtime_error("decoded other content");
            }
            decoded_same++;
        });
        if (!text.empty()) {
            // The prefix test is needed because the full message of a failed tag is longer than
            // the listed one.
            EXPECT_TRUE(PackageTexts().count(text) || text.rfind("AES", 0) == 0) << i << ": " << text;
            EXPECT_FALSE(std::filesystem::exists(target)) << i;
        } else {
            // Removes what a successful round unpacked, so the scratch directory doesn't grow over
            // 10000 rounds.
            std::filesystem::remove_all(target);
        }
    }
    // At least one mutation must have been refused; without this, a decoder that ignored the
    // damage would pass the test.
    EXPECT_LT(decoded_same, 10000);
}

TEST_F(Formats, PayloadHistoryArtifact) {
    // Writes the layout by hand so that index and payload count can disagree, which the encoder's
    // own output could not show. The header is 4 + 2 + 8 + 4 = 18 bytes.
    auto encode = [](std::uint64_t index, const std::vector<std::string>& payloads) {
        std::string out = "PNSM" + Le16(1) + Le64(index) + Le32(static_cast<std::uint32_t>(payloads.size()));
        for (auto& p : payloads) out += Field(p);
        return WithFnv(out);
    };
    std::uint64_t index = 99;
    // Old values are put in first to show that decoding replaces the list and does not append to
    // it.
    std::vector<std::string> payloads = {"stale"};
    MurreDecodeSnapshotArtifact(encode(0, {}), index, payloads);
    EXPECT_EQ(index, 0u);
    EXPECT_TRUE(payloads.empty());
    MurreDecodeSnapshotArtifact(MurreEncodeSnapshotArtifact({2, {"a", ""}}), index, payloads);
    EXPECT_EQ(payloads, (std::vector<std::string>{"a", ""}));
    // A payload of exactly the maximum is accepted; the table and the encoder check below add one
    // byte to reach the refusal.
    const std::string big(kMurreSnapshotArtifactMaxPayload, 'b');
    MurreDecodeSnapshotArtifact(encode(1, {big}), index, payloads);
    EXPECT_EQ(payloads[0].size(), big.size());
    const auto two = encode(2, {"x", "y"});
    // In "flipped payload" the 18 header bytes and the five of the first payload are written anew,
    // and substr(23) adds the second payload with the old trailer. In "count 2^32-1" the index
    // doesn't match either, but the text names the payload, so payloads are read before index and
    // count are compared.
    struct Case {
        const char* name;
        std::string bytes;
        const char* text;
    } cases[] = {
        {"short", "PNSM", "Murre snapshot artifact has invalid header"},
        {"version 2", "PNSM" + Le16(2) + two.substr(6), "Murre snapshot artifact has invalid header"},
        {"index 3 of 2", encode(3, {"x", "y"}), "Murre snapshot artifact index does not match payload count"},
        {"16 MiB and one byte", encode(1, {big + "b"}), "Murre snapshot artifact has invalid payload"},
        {"last byte gone", two.substr(0, two.size() - 1), "Murre snapshot artifact has invalid payload"},
        {"last byte gone, no payloads", encode(0, {}).substr(0, 25), "Murre snapshot artifact checksum is missing"},
        {"extra byte", two + "!", "Murre snapshot artifact checksum is missing"},
        {"count 2^32-1", WithFnv("PNSM" + Le16(1) + Le64(1) + Le32(0xffffffffu)),
         "Murre snapshot artifact has invalid payload"},
        {"flipped payload", "PNSM" + Le16(1) + Le64(2) + Le32(2) + Field("z") + two.substr(23),
         "Murre snapshot artifact checksum mismatch"},
    };
    for (auto& c : cases) {
        // Set anew for each row: a refused decode must leave the caller's index as it was. Nothing
        // is promised here about the payload list.
        index = 77;
        EXPECT_EQ(RefusalOf([&] { MurreDecodeSnapshotArtifact(c.bytes, index, payloads); }), c.text) << c.name;
        EXPECT_EQ(index, 77u) << c.name;
    }
    EXPECT_EQ(RefusalOf([&] {
                  MurreEncodeSnapshotArtifact({1, {big + "b"}});
              }),
              "Murre snapshot payload exceeds maximum size");
}

TEST_F(Formats, WholeFilesObjectsAndFileSets) {
    const auto path = dir / "f.bin";
    WriteFile(path, std::string(100, 'x'));
    // Three bytes replace a hundred, and the read gives just those three, so nothing of the longer
    // file is left behind.
    MurreWriteSnapshotArtifactFile(fs, path, "new");
    EXPECT_EQ(ReadFile(path), "new");
    EXPECT_EQ(MurreReadSnapshotObject(fs, path), "new");
    MurreWriteSnapshotObject(fs, dir / "obj/deep/k", "v");
    // Writing the same content under the same key again is accepted, so a repeated upload does no
    // harm. Other content is refused, since a key stands for one content.
    MurreWriteSnapshotObject(fs, dir / "obj/deep/k", "v");
    EXPECT_EQ(RefusalOf([&] { MurreWriteSnapshotObject(fs, dir / "obj/deep/k", "w"); }),
              "snapshot object key already exists with different content");
    EXPECT_FALSE(MurreDuckDBFileSetExists(fs, dir / "db"));
    // The database file itself does not exist. One empty companion file is enough for the set to
    // count as present.
    WriteFile(dir / "db.wal.recovery", "");
    EXPECT_TRUE(MurreDuckDBFileSetExists(fs, dir / "db"));
    // This call changes the disk: the set existed before it and is gone after it.
    MurreSnapshotWalCompanionPaths(fs, dir / "db");
    EXPECT_FALSE(MurreDuckDBFileSetExists(fs, dir / "db"));
}

TEST_F(Formats, ObjectWriterKeepsOrderAndSize) {
    const auto path = dir / "recv.bin";
    // Each object is its number, its bytes and whether it is the last. Numbers start at 0 and go
    // up by one, and the last object must bring the total to exactly the announced size, as "abc"
    // and "de" do for 5.
    struct Case {
        const char* name;
        std::uint64_t size;
        std::vector<std::tuple<std::uint64_t, std::string, bool>> objects;
        const char* text;
    } cases[] = {
        {"in order", 5, {{0, "abc", false}, {1, "de", true}}, ""},
        {"object 1 first",
         5,
         {{1, "abc", false}},
         "DuckDB snapshot package object 1 arrived out of order (expected 0)"},
        {"object 0 twice",
         5,
         {{0, "abc", false}, {0, "abc", false}},
         "DuckDB snapshot package object 0 arrived out of order (expected 1)"},
        {"empty object", 5, {{0, "", false}}, "DuckDB snapshot package object is empty"},
        {"past the size", 5, {{0, "abcdef", false}}, "DuckDB snapshot package object passes the announced size 5"},
        {"size 0", 0, {{0, "a", true}}, "DuckDB snapshot package receive has no announced size"},
        {"short last",
         5,
         {{0, "abc", true}},
         "DuckDB snapshot package last object leaves the package incomplete: 3 of 5 bytes"},
        {"after the last",
         2,
         {{0, "ab", true}, {1, "c", true}},
         "DuckDB snapshot package object arrived after the last object"},
    };
    for (auto& c : cases) {
        // The constructor stands outside RefusalOf, so it must accept even size 0; that refusal is
        // expected from the first Write.
        MurreSnapshotPackageObjectWriter writer(fs, path, c.size);
        const auto text = RefusalOf([&] {
            for (auto& [id, bytes, last] : c.objects) writer.Write(id, bytes, last);
        });
        EXPECT_EQ(text, c.text) << c.name;
        if (!*c.text) {
            EXPECT_EQ(ReadFile(path), "abcde");
        } else if (std::string(c.name) == "after the last") {
            // Both bytes of this package had arrived and the last object was accepted, so the file
            // already had its final name when the extra object came.
            EXPECT_EQ(ReadFile(path), "ab");  // the whole package stays
        } else {
            EXPECT_FALSE(std::filesystem::exists(path)) << c.name;
        }
        // The writer is still alive at this point, so the temporary file must be gone as soon as
        // Write refuses or completes, not first when the writer is destroyed.
        EXPECT_FALSE(std::filesystem::exists(path + ".receiving")) << c.name;
        // The cases share one path, so a file left by one would be taken for the result of the
        // next.
        std::filesystem::remove(path);
    }
    // A size beyond the disk's free space less 1 GiB is refused before a byte is written.
    MurreSnapshotPackageObjectWriter huge(fs, path, 1ull << 60);
    EXPECT_EQ(RefusalOf([&] { huge.Write(0, "a", false); }),
              "DuckDB snapshot package receive would leave less than 1 GiB of free disk space");
}

// Every prefix and every byte flip of the small records: a listed refusal, or (flips only) the same
// content decoded.
TEST_F(Formats, PrefixesAndFlipsOfRecordsAreRefused) {
    MurreSnapshotManifest m;
    m.group_id = "g";
    m.catalog_id = "c";
    m.tenant_id = "t";
    m.last_included_index = 5;
    m.artifact_checksum = "abc";
    const auto manifest = MurreEncodeSnapshotManifest(m);
    const auto artifact = MurreEncodeSnapshotArtifact({2, {"one", "two"}});
    const auto record = MurreEncodeChecksummedDurableRecord("payload");
    const std::set<std::string> manifest_texts = {"DuckDB snapshot manifest is missing",
                                                  "DuckDB snapshot manifest is malformed",
                                                  "DuckDB snapshot manifest has unsupported format version",
                                                  "DuckDB snapshot manifest is missing required fields",
                                                  "DuckDB snapshot manifest has unsupported mutation ABI version"};
    const std::set<std::string> artifact_texts = {
        "Murre snapshot artifact has invalid header", "Murre snapshot artifact has invalid payload",
        "Murre snapshot artifact checksum is missing", "Murre snapshot artifact checksum mismatch",
        "Murre snapshot artifact index does not match payload count"};
    const std::set<std::string> record_texts = {"durable Raft state record is invalid",
                                                "durable Raft state checksum mismatch"};
    std::uint64_t index = 0;
    std::vector<std::string> payloads;
    for (std::size_t n = 0; n < manifest.size(); n++) {
        const auto text = RefusalOf([&] { MurreDecodeSnapshotManifest(manifest.substr(0, n)); });
        // An empty text is not in the list, so a shortened manifest that decoded would fail.
        EXPECT_TRUE(manifest_texts.count(text)) << n << ": " << text;
    }
    for (std::size_t n = 0; n < artifact.size(); n++) {
        EXPECT_TRUE(artifact_texts.count(RefusalOf([&] {
            MurreDecodeSnapshotArtifact(artifact.substr(0, n), index, payloads);
        }))) << n;
    }
    for (std::size_t n = 0; n < record.size(); n++) {
        EXPECT_TRUE(record_texts.count(RefusalOf([&] { MurreDecodeChecksummedDurableRecord(record.substr(0, n)); })))
            << n;
    }
    for (std::size_t i = 0; i < artifact.size(); i++) {
        auto bytes = artifact;
        // The mask is not zero, so each byte really changes.
        bytes[i] ^= 0x5a;
        // The trailer covers the whole artifact, so no flip may decode. The durable record below
        // is held to the same rule.
        EXPECT_TRUE(artifact_texts.count(RefusalOf([&] { MurreDecodeSnapshotArtifact(bytes, index, payloads); }))) << i;
    }
    for (std::size_t i = 0; i < record.size(); i++) {
        auto bytes = record;
        bytes[i] ^= 0x5a;
        EXPECT_TRUE(record_texts.count(RefusalOf([&] { MurreDecodeChecksummedDurableRecord(bytes); }))) << i;
    }
    for (std::size_t i = 0; i < manifest.size(); i++) {
        auto bytes = manifest;
        bytes[i] ^= 0x5a;
        const auto text = RefusalOf([&] { MurreDecodeSnapshotManifest(bytes); });
        // The bare manifest may still decode after a flip: a group of "g" turns into "=", which is
        // a valid one-letter name. Such damage is caught by the checksum of the durable record
        // that the manifest is stored in.
        EXPECT_TRUE(text.empty() || manifest_texts.count(text)) << i << ": " << text;
    }
}

// Decrypted bytes are parsed and written as they stream in, so a ciphertext whose plaintext breaks
// early must still be judged by the outer trailer and then by the tag.
TEST_F(Formats, ADamagedEncryptedPackageFileIsReportedByItsOuterLayoutFirst) {
    auto& instance = *db.instance;
    const auto sealed = MurreBuildDuckDBSnapshotPackage(instance, fs, Artifact("a"), "k1");
    // The header is 105 bytes long: the 81 up to the end of the key id, 8 of plaintext length, two
    // fields of 2 bytes and the 12-byte nonce. Adding to this value gives the ciphertext byte that
    // belongs to a plaintext offset.
    const std::size_t ciphertext = 6 + 4 + 71 + 8 + 2 + 2 + 12;
    const char* const kTagFailure = "AES-GCM authentication failed: the data or its key is wrong";
    auto flip = [&](std::size_t at, bool reseal) {
        auto bytes = sealed;
        bytes[at] ^= 0x21;
        // Resealing drops the old outer trailer and computes a new one, so the damage gets past
        // the outer checksum and only the tag can find it.
        return reseal ? WithFnv(bytes.substr(0, bytes.size() - 8)) : bytes;
    };
    // AES-GCM turns a flipped ciphertext bit into the same flipped plaintext bit. The count row
    // adds 6 + 16 + 6 + 8 + 64 = 100 plaintext bytes, the metadata before the count, and turns 5
    // files into 36. The parser would run out of entries, but the tag failure has to be reported.
    // Offset 400 falls inside the 3000 bytes of the data file.
    struct Case {
        const char* name;
        std::string bytes;
        const char* text;
    } cases[] = {
        {"plain tag byte", flip(ciphertext + 1, false),
         "encrypted DuckDB-native NuRaft snapshot package checksum mismatch"},
        {"plain tag byte, resealed", flip(ciphertext + 1, true), kTagFailure},
        {"first file count byte, resealed", flip(ciphertext + 6 + 4 * 4 + 2 + 2 + 2 + 8 + 64, true), kTagFailure},
        {"a data byte, resealed", flip(ciphertext + 400, true), kTagFailure},
        {"plain trailer, resealed", flip(sealed.size() - 8 - 16 - 3, true), kTagFailure},
        {"tag, resealed", flip(sealed.size() - 8 - 5, true), kTagFailure},
    };
    int n = 0;
    for (auto& c : cases) {
        const auto file = dir / ("bad" + std::to_string(n));
        // The number goes up here, after the file name above has used it, so file and target of
        // one row share it.
        const auto target = dir / ("t" + std::to_string(n++));
        WriteFile(file, c.bytes);
        EXPECT_EQ(RefusalOf([&] { MurreDecodeSnapshotPackageFile(&instance, fs, file, "k1"); }), c.text) << c.name;
        // The decoder that runs beside a writer judges the same bytes the same way.
        EXPECT_EQ(RefusalOf([&] { VerifyAsWritten(&instance, c.bytes, "k1"); }), c.text) << c.name;
        EXPECT_EQ(RefusalOf([&] { MurreUnpackDuckDBSnapshotPackageFile(instance, fs, file, "k1", target); }), c.text)
            << c.name;
        EXPECT_FALSE(std::filesystem::exists(target)) << c.name;
    }
    for (auto& entry : std::filesystem::directory_iterator(dir.path())) {
        EXPECT_EQ(entry.path().string().find(".unpacking."), std::string::npos) << entry.path();
    }
    WriteFile(dir / "good", sealed);
    // The undamaged package goes through the same calls, so the refusals above are due to the
    // flips and not to the way the file is handed over.
    EXPECT_EQ(MurreUnpackDuckDBSnapshotPackageFile(instance, fs, dir / "good", "k1", dir / "ok").last_included_index,
              42u);
    EXPECT_EQ(VerifyAsWritten(&instance, sealed, "k1").artifact_checksum,
              MurreReadSnapshotManifest(fs, dir / "ok").artifact_checksum);
    // Bytes that stop short of the size the writer announced never leave the decoder waiting.
    EXPECT_EQ(RefusalOf([&] { VerifyAsWritten(&instance, sealed.substr(0, sealed.size() - 30), "k1", sealed.size()); }),
              "failed to read snapshot object");
    const auto plain = MurreBuildDuckDBSnapshotPackage(instance, fs, Artifact("p"), "");
    // A plain package needs no database, even when it is decoded in pieces.
    EXPECT_EQ(VerifyAsWritten(nullptr, plain, "").files.size(), 5u);
    EXPECT_EQ(RefusalOf([&] {
                  // The byte right before the eight-byte trailer is the final letter of "nested".
                  // It becomes 'x' while the trailer stays, so the structure is intact and only
                  // the digest differs.
                  VerifyAsWritten(nullptr, plain.substr(0, plain.size() - 9) + "x" + plain.substr(plain.size() - 8),
                                  "");
              }),
              "DuckDB-native NuRaft snapshot package checksum mismatch");
}

// The chains advanced together give what one chain over the same bytes gives, at every length
// and alignment the package pieces take.
TEST(FnvChains, EveryChainEqualsTheSerialDigest) {
    std::mt19937_64 random(7);
    // The shift binds first, so the length is 1048576 + 13 = 1048589, which is no multiple of
    // eight. The loops over whole words therefore leave a rest.
    std::string x(1 << 20 | 13, '\0'), y(x.size(), '\0');
    for (auto& c : x) c = static_cast<char>(random());
    for (auto& c : y) c = static_cast<char>(random());
    for (std::size_t offset : {0, 1, 5}) {
        // The longest length is five short of the buffer, so that it still fits at offset 5.
        // Length 0 must leave the starting values as they are.
        for (std::size_t n :
             {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{4097}, x.size() - 5}) {
            const std::string_view xv(x.data() + offset, n), yv(y.data() + offset, n);
            // Four different starting values: three chains run over the same text, and with equal
            // starts a mix-up between them would not show.
            const std::uint64_t s0 = qm::kFnv1a64OffsetBasis, s1 = 12345, s2 = ~0ULL, s3 = 0;
            std::uint64_t h[4] = {s0, s1, s2, s3};
            // The first chain runs over x and the other three over y. The array goes in with the
            // starting values and comes out with the digests.
            MurreFnv1a64Quad(h, xv.data(), yv.data(), n);
            EXPECT_EQ(h[0], qm::fnv1a64(xv, s0)) << n;
            EXPECT_EQ(h[1], qm::fnv1a64(yv, s1)) << n;
            EXPECT_EQ(h[2], qm::fnv1a64(yv, s2)) << n;
            EXPECT_EQ(h[3], qm::fnv1a64(yv, s3)) << n;
            std::uint64_t a = s0, b = s1;
            MurreFnv1a64Pair(a, xv.data(), b, yv.data(), n);
            EXPECT_EQ(a, qm::fnv1a64(xv, s0)) << n;
            EXPECT_EQ(b, qm::fnv1a64(yv, s1)) << n;
        }
    }
    // The published vectors of FNV-1a 64.
    std::uint64_t v[4] = {qm::kFnv1a64OffsetBasis, qm::kFnv1a64OffsetBasis, 0, 0};
    MurreFnv1a64Quad(v, "a", "foobar", 1);
    EXPECT_EQ(v[0], 0xaf63dc4c8601ec8cULL);
    // The digests are continued from whatever the array holds, so the offset basis has to be put
    // back before a new text is hashed.
    v[0] = v[1] = qm::kFnv1a64OffsetBasis;
    MurreFnv1a64Quad(v, "foobar", "foobar", 6);
    EXPECT_EQ(v[0], 0x85944171f73967e8ULL);
}

TEST_F(Formats, AStopAtEveryStepLeavesNoPackageOrTargetAndTheRetryWorks) {
    auto& instance = *db.instance;
    const auto a = Artifact("a");
    const auto package = dir / "p.pkg";
    // Built with the ordinary file system, so the unpack rounds start from an undamaged package.
    MurreBuildDuckDBSnapshotPackageFile(instance, fs, a, "k", package);
    bool built = false, unpacked = false;
    // A larger k puts the stop later. Build and unpack each go on until a round ends without a
    // refusal, which means that the stop lay past their last step.
    for (std::uint64_t k = 1; k < 500 && !(built && unpacked); k++) {
        if (!built) {
            murre_test::FaultFileSystem faulty({k});
            const auto out = dir / "q.pkg";
            const auto text = RefusalOf([&] { MurreBuildDuckDBSnapshotPackageFile(instance, faulty, a, "k", out); });
            built = text.empty();
            if (!built) {
                // Absent, or whole when only the directory sync after the rename failed.
                if (std::filesystem::exists(out)) {
                    // If the package is there after a refusal it must decode completely with the
                    // ordinary file system: a partly written file under the final name is not
                    // allowed.
                    EXPECT_EQ(MurreDecodeSnapshotPackageFile(&instance, fs, out, "k").last_included_index, 42u) << k;
                    std::filesystem::remove(out);
                }
                // Removed here so that the next build starts without a leftover of the stopped
                // one.
                std::filesystem::remove(out + ".partial");
            }
        }
        if (!unpacked) {
            murre_test::FaultFileSystem faulty({k});
            // Each round has a target of its own, since an unpack refuses one that already exists.
            const auto target = dir / ("t" + std::to_string(k));
            const auto text =
                RefusalOf([&] { MurreUnpackDuckDBSnapshotPackageFile(instance, faulty, package, "k", target); });
            unpacked = text.empty();
            if (!unpacked) {
                // The next unpack clears what the stopped one left beside the target; a target that
                // took its name before the stop is whole.
                if (!std::filesystem::exists(target))
                    MurreUnpackDuckDBSnapshotPackageFile(instance, fs, package, "k", target);
                // Checked for both outcomes, the target finished before the stop and the one from
                // the retry. It throws if identity, index or checksum don't match.
                MurreVerifySnapshotManifest(fs, target, "g1", "c1", "t1", 42);
            }
        }
    }
    // If either is still false, the limit of 500 ended the loop before all steps had been tried,
    // and the limit has to grow with the number of steps.
    EXPECT_TRUE(built && unpacked);
    for (auto& entry : std::filesystem::directory_iterator(dir.path())) {
        EXPECT_EQ(entry.path().string().find(".unpacking."), std::string::npos) << entry.path();
    }
}

}  // namespace

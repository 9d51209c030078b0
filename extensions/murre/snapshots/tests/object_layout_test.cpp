// The object tier's layout: keys, the object manifest codec and its checks, the prefix scope
// rule, the durability frontier listing, and write-once objects that a stop mid-write never
// leaves torn under their key.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "common/fnv1a.hpp"
#include "duckdb.hpp"
#include "extensions/murre/snapshots/artifact_files.hpp"
#include "extensions/murre/snapshots/object_layout.hpp"
#include "extensions/murre/snapshots/tests/snapshot_test_util.hpp"

namespace object_layout_test {

namespace stdfs = std::filesystem;
using snapshot_test::Le32;
using snapshot_test::Le64;
using snapshot_test::RefusalOf;
using snapshot_test::ScratchDir;
using snapshot_test::WriteFile;

// Sixty-four lowercase hex digits, the form a record name must carry: the listing test refuses the
// same length in capitals and a name with only 63 digits.
const std::string kChecksum(64, 'a');

// The values repeat those in Head(), so the encoder's output can be compared byte for byte with a
// hand-built manifest. The ABI version stays at its default, which that comparison pins to 1.
duckdb::MurreSnapshotObjectManifest Manifest() {
    duckdb::MurreSnapshotObjectManifest m;
    m.group_id = "g1";
    m.catalog_id = "c1";
    m.tenant_id = "t1";
    m.last_included_index = 42;
    m.term = 3;
    m.artifact_checksum = kChecksum;
    m.objects = {"murre-snapshot-package.enc"};
    return m;
}

// Gives the refusal text of a decode, or an empty string when the bytes are accepted.
std::string Decoded(const std::string& bytes) {
    return RefusalOf([&] { duckdb::MurreDecodeSnapshotObjectManifest(bytes); });
}

// Replaces the trailing checksum with the right one for the bytes before it.
std::string Sealed(std::string body) {
    // Hand-built manifests need a matching FNV-1a sum, so that a refusal comes from the field
    // under test and not from the checksum.
    return body + Le64(qm::fnv1a64(body));
}

// The length counts bytes and there is no terminator: Field("g1") is 2, 0, 0, 0, 'g', '1'.
std::string Field(const std::string& text) {
    return Le32(static_cast<std::uint32_t>(text.size())) + text;
}

// Everything before the object count.
std::string Head() {
    // The 2 and the 0 are appended as single characters because a zero inside a C string literal
    // would end it. ABI version 1, index 42 and term 3 follow the ids.
    return std::string("OSDM") + '\x02' + '\x00' + Field("g1") + Field("c1") + Field("t1") + Le64(1) + Le64(42) +
           Le64(3) + Field(kChecksum);
}

TEST(ObjectLayout, KeysAndPrefixScope) {
    auto fs = duckdb::FileSystem::CreateLocal();
    EXPECT_EQ(RefusalOf([] { duckdb::MurreSnapshotObjectManifestKey(""); }),
              "DuckDB snapshot object prefix must not be empty");
    // A trailing slash must not change the key, or one snapshot would have two addresses.
    for (auto* prefix : {"r/g1/c1/t1", "r/g1/c1/t1/"}) {
        EXPECT_EQ(duckdb::MurreSnapshotObjectManifestKey(prefix), "r/g1/c1/t1/murre-snapshot-object-manifest.bin");
        EXPECT_EQ(duckdb::MurreSnapshotPackageObjectKey(prefix, kChecksum, "murre-snapshot-package.enc"),
                  "r/g1/c1/t1/objects/" + kChecksum + "/murre-snapshot-package.enc");
    }
    // Unlike the manifest key, the package key accepts an empty prefix, and then starts without a
    // slash.
    EXPECT_EQ(duckdb::MurreSnapshotPackageObjectKey("", "c", "n"), "objects/c/n");
    // Twenty digits hold the largest 64-bit index, so the padded names sort as text in index
    // order.
    EXPECT_EQ(duckdb::MurreSnapshotDurabilityRecordKey(*fs, "r", 42, kChecksum),
              "r/durability/00000000000000000042_" + kChecksum + ".bin");

    struct Case {
        const char* prefix;
        bool accepted;
    };
    // Ids must match whole components from left to right, with others allowed in between. In
    // root/c1/g1/t1 only t1 follows g1, so c1 is not found and the prefix is refused. Backslashes
    // separate as well, and doubled slashes do no harm.
    const Case cases[] = {
        {"root/g1/c1/t1", true},       {"s3://bucket/x/g1/y/c1/t1/z", true},
        {"root\\g1\\c1\\t1", true},    {"root/c1/g1/t1", false},
        {"root/g1/t1/c1", false},      {"root/g1c1t1", false},
        {"root/g1/c1/t1/g1/c1", true}, {"root/g1//c1///t1", true},
    };
    for (auto& c : cases) {
        EXPECT_EQ(RefusalOf([&] { duckdb::MurreRequireSnapshotObjectPrefixScope(c.prefix, "g1", "c1", "t1"); }),
                  c.accepted ? ""
                             : "DuckDB snapshot object prefix must include group_id, catalog_id, and tenant_id as "
                               "ordered path components")
            << c.prefix;
    }
    EXPECT_EQ(RefusalOf([] { duckdb::MurreRequireSnapshotObjectPrefixScope("root", "", "c1", "t1"); }),
              "DuckDB snapshot object prefix scope requires non-empty object_prefix, group_id, catalog_id, and "
              "tenant_id");
    // An id with a separator can never be a component.
    EXPECT_NE(RefusalOf([] { duckdb::MurreRequireSnapshotObjectPrefixScope("r/g/1/c1/t1", "g/1", "c1", "t1"); }), "");
}

TEST(ObjectLayout, ManifestCodecAndChecks) {
    const auto good = duckdb::MurreEncodeSnapshotObjectManifest(Manifest());
    EXPECT_EQ(good, Sealed(Head() + Le32(1) + Field("murre-snapshot-package.enc")));
    auto back = duckdb::MurreDecodeSnapshotObjectManifest(good);
    EXPECT_EQ(back.objects, Manifest().objects);
    EXPECT_EQ(back.term, 3u);
    EXPECT_EQ(duckdb::MurreVerifySnapshotObjectManifest(back, "g1", "c1", "t1"), "murre-snapshot-package.enc");

    const std::string kMalformed = "DuckDB snapshot object manifest is malformed";
    const std::string kCount = "DuckDB snapshot object manifest has invalid file count";
    const std::string kEntry = "DuckDB snapshot object manifest has invalid file entry";
    std::string version3 = good;
    // Byte 4 follows the four tag bytes. The copy is not resealed, yet the expected error names
    // the version, so the version has to be judged before the checksum.
    version3[4] = 3;
    std::string flipped = good;
    // Offset 10 is the 'g' of "g1" (4 tag bytes, 2 more, 4 of length), which becomes 'f'. The
    // lengths still fit, so only the checksum can tell.
    flipped[10] ^= 1;
    struct Case {
        const char* name;
        std::string bytes;
        std::string expected;
    };
    // A count must lie between 1 and 100000, and 2^31 must not slip through as a negative number.
    // The name claiming 2^32-1 bytes has 68 bytes after its length, so the claim must be held
    // against what is left. A lost or extra last byte is malformed, not a mismatch.
    const std::vector<Case> cases = {
        {"five bytes", "OSDM\x02", kMalformed},
        {"another tag", "XSDM" + good.substr(4), kMalformed},
        {"version 3", version3, "DuckDB snapshot object manifest has unsupported format version"},
        {"count 0", Sealed(Head() + Le32(0)), kCount},
        {"count 100001", Sealed(Head() + Le32(100001)), kCount},
        {"count 2^31", Sealed(Head() + Le32(0x80000000u)), kCount},
        {"empty name", Sealed(Head() + Le32(1) + Field("")), kEntry},
        {"dot dot", Sealed(Head() + Le32(1) + Field("../x")), kEntry},
        {"absolute", Sealed(Head() + Le32(1) + Field("/x")), kEntry},
        {"a name claiming 2^32-1 bytes", Sealed(Head() + Le32(1) + Le32(0xffffffffu) + std::string(60, 'x')), kEntry},
        {"checksum cut", good.substr(0, good.size() - 1), kMalformed},
        {"a byte appended", good + "x", kMalformed},
        {"a flipped byte", flipped, "DuckDB snapshot object manifest checksum mismatch"},
        {"empty group",
         Sealed(std::string("OSDM") + '\x02' + '\x00' + Field("") + Field("c1") + Field("t1") + Le64(1) + Le64(42) +
                Le64(3) + Field(kChecksum) + Le32(1) + Field("n")),
         "DuckDB snapshot object manifest is missing required fields"},
        {"ABI 2",
         Sealed(std::string("OSDM") + '\x02' + '\x00' + Field("g1") + Field("c1") + Field("t1") + Le64(2) + Le64(42) +
                Le64(3) + Field(kChecksum) + Le32(1) + Field("n")),
         "DuckDB snapshot object manifest has unsupported mutation ABI version"},
    };
    for (auto& c : cases) EXPECT_EQ(Decoded(c.bytes), c.expected) << c.name;
    // Every prefix is refused.
    for (std::size_t n = 0; n < good.size(); n++) EXPECT_NE(Decoded(good.substr(0, n)), "") << n;
    // 100000 names decode.
    std::string many = Head() + Le32(100000);
    // Exactly the limit, one below the refused 100001. Repeated names pass the decoder; only
    // verification insists on a single known name.
    for (int i = 0; i < 100000; i++) many += Field("n");
    EXPECT_EQ(duckdb::MurreDecodeSnapshotObjectManifest(Sealed(many)).objects.size(), 100000u);

    auto verify = [](duckdb::MurreSnapshotObjectManifest m) {
        return RefusalOf([&] { duckdb::MurreVerifySnapshotObjectManifest(m, "g1", "c1", "t1"); });
    };
    auto m = Manifest();
    m.tenant_id = "t2";
    EXPECT_EQ(verify(m), "DuckDB snapshot object manifest target identity mismatch");
    m = Manifest();
    // Index 0 counts as no snapshot, just as it is refused in a record name below.
    m.last_included_index = 0;
    EXPECT_EQ(verify(m), "DuckDB snapshot object manifest is missing snapshot identity");
    m = Manifest();
    m.objects.push_back("second");
    EXPECT_EQ(verify(m), "DuckDB snapshot object manifest does not address one encrypted package");
    // One entry again, but under another name: the right count alone is not enough.
    m.objects = {"other.enc"};
    EXPECT_EQ(verify(m), "DuckDB snapshot object manifest does not address one encrypted package");
}

TEST(ObjectLayout, DurabilityFrontierListing) {
    ScratchDir t;
    auto fs = duckdb::FileSystem::CreateLocal();
    // A root that does not exist is an empty frontier, not an error.
    EXPECT_TRUE(duckdb::ListDuckDBSnapshotDurabilityRecords(*fs, t / "none").empty());
    // A folder is skipped whatever its name, while a stray file fails the listing.
    stdfs::create_directories(t / "root/durability/any-folder_name");
    const auto name = "00000000000000000042_" + kChecksum + ".bin";
    WriteFile(t / ("root/durability/" + name), "x");
    for (auto prefix : {t / "root", t / "root/"}) {
        auto list = duckdb::ListDuckDBSnapshotDurabilityRecords(*fs, prefix);
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].index, 42u);
        EXPECT_EQ(list[0].artifact_checksum, kChecksum);
        EXPECT_EQ(list[0].path, t / ("root/durability/" + name));
    }
    // In turn: index 0, a checksum in capitals, 21 digits with 63 hex digits so that the total
    // length still matches, 2^64, which overflows the index, and a name of another form.
    const std::string bad[] = {
        std::string(20, '0') + "_" + kChecksum + ".bin",
        "00000000000000000042_" + std::string(64, 'A') + ".bin",
        "000000000000000000042_" + kChecksum.substr(1) + ".bin",
        "18446744073709551616_" + kChecksum + ".bin",
        "stray.txt",
    };
    // One bad name fails the whole listing although the valid record is still there. Each file is
    // removed again so that the next name is judged alone.
    for (auto& b : bad) {
        WriteFile(t / ("root/durability/" + b), "x");
        EXPECT_EQ(RefusalOf([&] { duckdb::ListDuckDBSnapshotDurabilityRecords(*fs, t / "root"); }),
                  "DuckDB snapshot durability frontier listing failed: DuckDB snapshot durability frontier contains "
                  "an invalid record name")
            << b;
        stdfs::remove(t / ("root/durability/" + b));
    }
    // 2^64-1 is the largest index that fits, and it is accepted.
    WriteFile(t / ("root/durability/18446744073709551615_" + kChecksum + ".bin"), "x");
    EXPECT_EQ(duckdb::ListDuckDBSnapshotDurabilityRecords(*fs, t / "root").size(), 2u);
}

TEST(ObjectLayout, AWriterKilledMidObjectLeavesTheKeyFreeForTheWholeObject) {
    ScratchDir t;
    auto fs = duckdb::FileSystem::CreateLocal();
    const auto key = t / "p/objects/c/murre-snapshot-package.enc";
    // 64 MiB, large enough to give the kill a chance to land inside the write.
    const std::string bytes(64 << 20, 'z');
    // A child killed while it writes a large object.
    const pid_t pid = ::fork();
    // The child leaves through _exit, which skips the destructors and exit handlers it inherited
    // from the test process.
    if (pid == 0) {
        auto child_fs = duckdb::FileSystem::CreateLocal();
        duckdb::MurreWriteSnapshotObject(*child_fs, key, bytes);
        ::_exit(0);
    }
    // Waits up to 2000 rounds of 1 ms for a sign that the write has begun. The kill follows even
    // without one, since the checks below hold wherever the child stopped.
    for (int i = 0; i < 2000 && !stdfs::exists(t / "p/objects/c/.murre-partial"); i++) ::usleep(1000);
    ::kill(pid, SIGKILL);
    // Reaping the child first means it can no longer change files during the checks. Its status is
    // ignored, as killed and finished are both fine.
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Whether or not the child got as far as the publish, the key holds nothing torn.
    if (stdfs::exists(key)) {
        EXPECT_EQ(stdfs::file_size(key), bytes.size());
    }
    // Has to succeed on a free key and also on one where the child already published the same
    // bytes.
    duckdb::MurreWriteSnapshotObject(*fs, key, bytes);
    EXPECT_EQ(stdfs::file_size(key), bytes.size());
    // The killed writer's partial file is gone; the listing of the key's directory is the key alone.
    EXPECT_TRUE(stdfs::is_empty(t / "p/objects/c/.murre-partial"));
    EXPECT_EQ(RefusalOf([&] { duckdb::MurreWriteSnapshotObject(*fs, key, "other"); }),
              "snapshot object key already exists with different content");
    EXPECT_EQ(stdfs::file_size(key), bytes.size());
    // A refused write must clear its own partial data too.
    EXPECT_TRUE(stdfs::is_empty(t / "p/objects/c/.murre-partial"));
}

}  // namespace object_layout_test

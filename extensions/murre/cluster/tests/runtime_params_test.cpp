/*
 * Checks how settings become runtime parameters: environment variables with a default and a range,
 * cluster options turned into the parameters of a one-group runtime, and the Raft log encryption
 * key taken from an inline value or a file. The tests call the resolvers directly and start no
 * activation. Refusals are compared by their full text through ErrorOf, where an empty string
 * means that the call went through. Options() supplies a valid three-peer configuration, and the
 * tests change fields of a copy of it to reach one outcome at a time.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <chrono>
#include <fstream>

#include "duckdb.hpp"
#include "extensions/murre/cluster/runtime_params.hpp"
#include "extensions/murre/cluster/tests/activation_fixture.hpp"

namespace duckdb {
namespace {

using activation_test::ErrorOf;

using activation_test::ScopedEnv;
using activation_test::TempDir;

// Reads one variable with default 64 and range 1 to 1024, so that the default, the parse error and
// the range error can be told apart.
TEST(RuntimeParamsEnv, UnsignedVariableTable) {
    const char* name = "MURRE_TEST_UNSIGNED_OPTION";
    struct Case {
        const char* text;
        std::uint64_t value;
        const char* error;
    };
    // Text that is not wholly a number is "invalid", while a number outside the range gets the
    // "between" message; "-1" falls in the second group. 18446744073709551616 is 2^64, one more
    // than 64 bits hold, so it counts as invalid text. Unset and empty both give the default.
    const Case cases[] = {
        {nullptr, 64, ""},
        {"", 64, ""},
        {"12x", 0, "invalid MURRE_TEST_UNSIGNED_OPTION value '12x'"},
        {" 7", 7, ""},
        {"+7", 7, ""},
        {"-1", 0, "MURRE_TEST_UNSIGNED_OPTION must be between 1 and 1024"},
        {"0", 0, "MURRE_TEST_UNSIGNED_OPTION must be between 1 and 1024"},
        {"1024", 1024, ""},
        {"1025", 0, "MURRE_TEST_UNSIGNED_OPTION must be between 1 and 1024"},
        {"18446744073709551616", 0, "invalid MURRE_TEST_UNSIGNED_OPTION value '18446744073709551616'"},
        {"  ", 0, "invalid MURRE_TEST_UNSIGNED_OPTION value '  '"},
    };
    for (const auto& c : cases) {
        // A null text stands for an unset variable. The setting is scoped to one pass of the loop,
        // so cases do not see each other's value.
        ScopedEnv env(name, c.text);
        std::uint64_t got = 0;
        const std::string error = ErrorOf([&] { got = MurreReadEnvUnsignedOption(name, 64, 1, 1024); });
        EXPECT_EQ(error, c.error) << (c.text ? c.text : "(unset)");
        // After a refusal the assignment never happened and got is still 0, so the value is
        // compared for accepted texts alone.
        if (!*c.error) {
            EXPECT_EQ(got, c.value) << (c.text ? c.text : "(unset)");
        }
    }
}

TEST(RuntimeParamsEnv, BatchLimitsAndSnapshotDistance) {
    // Both variables start unset, so that the arguments below decide the result whatever the
    // calling environment holds.
    ScopedEnv batch(MURRE_ENV_SERVE_MAX_BATCH_SIZE, nullptr);
    ScopedEnv inflight(MURRE_ENV_SERVE_MAX_INFLIGHT_BATCHES, nullptr);
    EXPECT_EQ(ErrorOf([] { MurreResolveServeMaxBatchSize(0); }),
              "multi-group runtime max_batch_size must be greater than zero");
    EXPECT_EQ(ErrorOf([] { MurreResolveServeMaxInflightBatches(0); }),
              "multi-group runtime max_inflight_batches must be greater than zero");
    // A configured value is not bounded; the variable is.
    EXPECT_EQ(MurreResolveServeMaxBatchSize(2048), 2048u);
    {
        // The same 2048 was accepted as an argument just above. The refusal here therefore comes
        // from the variable, which is checked even when an argument is given.
        ScopedEnv set(MURRE_ENV_SERVE_MAX_BATCH_SIZE, "2048");
        EXPECT_EQ(ErrorOf([] { MurreResolveServeMaxBatchSize(2048); }),
                  "MURRE_MULTIRAFT_SERVE_MAX_BATCH_SIZE must be between 1 and 1024");
    }
    {
        // 17 is one past the upper bound, and the argument 4 would be fine by itself, so the
        // message can come from the variable alone.
        ScopedEnv set(MURRE_ENV_SERVE_MAX_INFLIGHT_BATCHES, "17");
        EXPECT_EQ(ErrorOf([] { MurreResolveServeMaxInflightBatches(4); }),
                  "MURRE_MULTIRAFT_SERVE_MAX_INFLIGHT_BATCHES must be between 1 and 16");
    }
    // Zero is a valid distance, unlike the batch limits, whose ranges begin at 1.
    ScopedEnv distance(MURRE_ENV_SERVE_SNAPSHOT_DISTANCE, "0");
    EXPECT_EQ(MurreServeSnapshotDistance(), 0u);
    ScopedEnv ceiling(MURRE_ENV_ACTIVE_GROUP_CEILING, nullptr);
    EXPECT_EQ(MurreServeRuntimeActiveGroupCeiling(), 64u);
}

// Setting the count returns what was left of the previous one: 2 are set, one is consumed, and the
// next call returns 1. The first expectation needs the counter to be at 0 on entry, so a test that
// sets failures must also clear them, as this one does.
TEST(RuntimeParamsEnv, InjectedActivationFailuresAreCounted) {
    EXPECT_EQ(MurreSetDynamicGroupActivationFailuresForTesting(2), 0u);
    EXPECT_TRUE(MurreConsumeDynamicGroupActivationFailureForTesting());
    EXPECT_EQ(MurreSetDynamicGroupActivationFailuresForTesting(0), 1u);
    EXPECT_FALSE(MurreConsumeDynamicGroupActivationFailureForTesting());
}

// The peers cover the three ways to give a role: n0 names none, n1 is a learner, n2 is a voter.
// Raft ids are assigned after the peers are parsed, because the builder refuses a peer whose
// raft_id is 0.
MurreClusterOptions Options() {
    MurreClusterOptions o;
    o.enabled = true;
    o.node_id = "n0";
    o.raft_id = 1;
    o.raft_log_dir = "/tmp/r";
    o.peers = ParseMurreClusterPeers("n0=murre:localhost:9,n1:learner=murre:localhost:10,n2:voter=murre:localhost:11");
    AssignDeterministicMurreRaftIds(o);
    return o;
}

TEST(RuntimeParamsBuild, RefusalsInStepOrder) {
    struct Case {
        std::function<void(MurreClusterOptions&)> edit;
        const char* error;
    };
    // Some cases break two things at once to pin the order of the checks. Disabled and without
    // node_id reports disabled; no node_id and no peers reports node_id; no peers and no log
    // directory reports the peers. Moving a check in the builder changes which message wins.
    const Case cases[] = {
        {[](MurreClusterOptions& o) { o.enabled = false, o.node_id.clear(); },
         "cannot build Multi-Raft runtime params for a disabled cluster"},
        {[](MurreClusterOptions& o) { o.node_id.clear(), o.peers.clear(); },
         "cannot build Multi-Raft runtime params without node_id and raft_id"},
        {[](MurreClusterOptions& o) { o.raft_id = 0; },
         "cannot build Multi-Raft runtime params without node_id and raft_id"},
        {[](MurreClusterOptions& o) { o.peers.clear(), o.raft_log_dir.clear(); },
         "cannot build Multi-Raft runtime params without peers"},
        {[](MurreClusterOptions& o) { o.raft_log_dir.clear(); },
         "shared-runtime murre_cluster_serve requires raft_log_dir; an empty directory would make OS processes "
         "share the current working directory log"},
        {[](MurreClusterOptions& o) { o.peers[1].raft_id = 0; },
         "murre_cluster_serve peer cannot be mapped to Multi-Raft without raft_id, node_id, and URI"},
        {[](MurreClusterOptions& o) { o.node_id = "n9"; },
         "cannot build Multi-Raft runtime params because peers do not contain local node_id"},
    };
    for (const auto& c : cases) {
        // Fresh options for each case, so that one edit does not leak into the next.
        auto o = Options();
        c.edit(o);
        EXPECT_EQ(ErrorOf([&] { MurreBuildSingleGroupRuntimeParamsFromClusterOptions(o, "k"); }), c.error);
    }
}

TEST(RuntimeParamsBuild, OneGroupNamedAfterTheClusterWithLearnersAtPriorityZero) {
    auto o = Options();
    o.group_id = "gx";
    o.runtime_tuning = true;
    const auto p = MurreBuildSingleGroupRuntimeParamsFromClusterOptions(o, "key");
    EXPECT_EQ(p.group_count, 1u);
    EXPECT_TRUE(p.single_group_naming);
    EXPECT_TRUE(p.replicated_entry_apply);
    EXPECT_FALSE(p.live_dml_routing);
    EXPECT_TRUE(p.runtime_tuning);
    EXPECT_EQ(p.cluster_group_id, MurreClusterGroupId(o));
    EXPECT_EQ(p.log_encryption_key, "key");
    ASSERT_EQ(p.peers.size(), 3u);
    // The local node n0 is the first peer in Options(), so its URI is the local endpoint.
    EXPECT_EQ(p.local_endpoint, p.peers[0].uri);
    EXPECT_FALSE(p.peers[0].learner);
    EXPECT_EQ(p.peers[0].priority, 1u);
    EXPECT_TRUE(p.peers[1].learner);
    EXPECT_EQ(p.peers[1].priority, 0u);
    EXPECT_FALSE(p.peers[2].learner);

    // This node's own entry without a role takes the node's role.
    o.role = "learner";
    EXPECT_TRUE(MurreBuildSingleGroupRuntimeParamsFromClusterOptions(o, "k").peers[0].learner);
    o.role = "";
    // With no role in the entry or on the node, the peer counts as a voter, as in the first build
    // above.
    EXPECT_FALSE(MurreBuildSingleGroupRuntimeParamsFromClusterOptions(o, "k").peers[0].learner);
}

// Owns a temporary directory and removes it with its content when the test ends. Write returns the
// full path, so a file can be created right inside the case table.
struct KeyFiles {
    std::string dir = TempDir();
    ~KeyFiles() { std::filesystem::remove_all(dir); }
    std::string Write(const std::string& name, const std::string& bytes) {
        const std::string path = dir + "/" + name;
        // The stream is a temporary that closes at the end of this statement, so the bytes are
        // written before the path is returned. Binary mode keeps line endings exactly as given.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
};

// The store name decides first. The encrypted stores need an inline key or a key file, and the
// other names tried here get the default key, label and cluster group id joined by "|", even when
// an inline key is set.
TEST(RuntimeParamsKey, StoresInlineKeysAndFiles) {
    DuckDB db(nullptr);
    auto& fs = db.GetFileSystem();
    KeyFiles files;
    ::mkfifo((files.dir + "/fifo").c_str(), 0600);
    const std::string secret = "s3cr3t-key-material";
    const std::string size_refusal =
        "shared-runtime cluster service Raft log encryption key file must be 1..4096 bytes";
    struct Case {
        std::string store, inline_key, file, expect, error;
    };
    const std::string label = MurreRaftLogDefaultKeyLabel();
    MurreClusterOptions base = Options();
    const std::string default_key = label + "|" + MurreClusterGroupId(base);
    // "DuckDB_Encrypted" gets the default key, so the store name is matched by exact case.
    // Trailing line breaks are cut from the key, but a leading space and an inner newline stay.
    // The size limit counts the file's bytes before that cut: 4095 letters and a newline make 4096
    // and pass, giving a 4095-byte key, while 4097 are refused. A directory, a FIFO and /dev/zero
    // get the size refusal too.
    const std::vector<Case> cases = {
        {"segmented", secret, "", default_key, ""},
        {"", secret, "", default_key, ""},
        {"DuckDB_Encrypted", secret, "", default_key, ""},
        {"duckdb_encrypted", "abc\r\n\r\n", "", "abc", ""},
        {"duckdb_encrypted_shared", "\r\n", "", "",
         "shared-runtime cluster service Raft log encryption key must not be empty"},
        {"duckdb_encrypted", "", "", "",
         "shared-runtime cluster service requires raft_log_encryption_key or raft_log_encryption_key_file for "
         "encrypted Raft log store"},
        {"duckdb_encrypted", "", files.dir + "/missing", "",
         "shared-runtime cluster service Raft log encryption key file does not exist: " + files.dir + "/missing"},
        {"duckdb_encrypted", "", files.Write("empty", ""), "", size_refusal},
        {"duckdb_encrypted", "", files.Write("newline", "\n"), "",
         "shared-runtime cluster service Raft log encryption key file must not be empty"},
        {"duckdb_encrypted", "", files.Write("k4096", std::string(4095, 'k') + "\n"), std::string(4095, 'k'), ""},
        {"duckdb_encrypted", "", files.Write("k4097", std::string(4097, 'k')), "", size_refusal},
        {"duckdb_encrypted", "", files.Write("inner", " a\nb\r\n"), " a\nb", ""},
        {"duckdb_encrypted", "", files.dir, "", size_refusal},
        {"duckdb_encrypted", "", files.dir + "/fifo", "", size_refusal},
        {"duckdb_encrypted", "", "/dev/zero", "", size_refusal},
    };
    for (const auto& c : cases) {
        auto o = base;
        o.raft_log_store = c.store;
        o.raft_log_encryption_key = c.inline_key;
        o.raft_log_encryption_key_file = c.file;
        std::string got;
        const auto started = std::chrono::steady_clock::now();
        const std::string error = ErrorOf([&] { got = MurreResolveSharedRuntimeLogEncryptionKey(fs, o); });
        // Opening a FIFO without a writer can block, and /dev/zero never ends, so the time bound
        // shows that such paths are refused without waiting or reading on.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << c.file;
        EXPECT_EQ(error, c.error) << c.store << " " << c.file;
        EXPECT_EQ(got, c.expect) << c.store << " " << c.file;
        // An error text may end up in logs, so it must not contain the inline key.
        EXPECT_EQ(error.find(secret), std::string::npos);
    }
}

// The label is part of the default key, so another label gives another key for the same cluster.
// The built-in label is pinned by its length before the variable replaces it.
TEST(RuntimeParamsKey, DefaultLabelIsANodeSetting) {
    EXPECT_EQ(MurreRaftLogDefaultKeyLabel().size(), 39u);
    ScopedEnv label(MURRE_ENV_RAFT_LOG_KEY_LABEL, "site-label");
    DuckDB db(nullptr);
    auto o = Options();
    EXPECT_EQ(MurreResolveSharedRuntimeLogEncryptionKey(db.GetFileSystem(), o), "site-label|" + MurreClusterGroupId(o));
}

}  // namespace
}  // namespace duckdb

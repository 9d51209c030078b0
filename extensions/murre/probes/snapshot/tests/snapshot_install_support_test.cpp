// The install probe's helpers on small databases: the entries that seed two tenants, each of
// the eight retention checks failing with its own text, the applied index as text, and the
// leaked-staging check.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/testing/scoped.hpp"
#include "duckdb.hpp"
#include "extensions/murre/meta/meta_state_machine.hpp"
#include "extensions/murre/probes/snapshot/install_probe_support.hpp"
#include "extensions/murre/raft/single/durable_log_record.hpp"
#include "extensions/murre/raft/single/log_key.hpp"
#include "extensions/murre/snapshots/snapshot_sql.hpp"
#include "extensions/murre/tests/error_of.hpp"

namespace snapshot_probe_test {
namespace {

using namespace duckdb;
using murre_testing::ErrorOf;
using qm::testing::TempDir;

// An ASSERT in a helper returns from the helper only. The caller goes on with the failure
// recorded, so later errors in the same test may merely follow from this one. ASSERT also requires
// the function to return void.
void Exec(DatabaseInstance& db, const std::string& sql) {
    Connection connection(db);
    auto result = connection.Query(sql);
    ASSERT_FALSE(result->HasError()) << sql << "\n" << result->GetError();
}

// The column count is passed by the caller and has to agree with the select list, 2 for a
// statement that selects tenant_id and request_id.
std::vector<std::vector<std::string>> Rows(DatabaseInstance& db, const std::string& sql, std::size_t columns) {
    Connection connection(db);
    return MurreQuerySnapshotTextRows(connection, sql, "test query", columns);
}

// Two tenants of one group seeded through the state machine, then the rows an install must keep
// and the unrelated group's rows it must drop, as the probe sets them up before its install.
struct RetainedGroup {
    DuckDB db{nullptr};
    // These values are repeated as literals in the SQL below, so the two must change together. The
    // line feed inside the metadata matters, as one check looks for text cut off there, and "s1"
    // is the ending of the request id 'dml_keep_s1'.
    MurreProbeMultiIdentity identity{"g_keep", "cat_a", "cg_1", "cat_b", "line one\nline two", "s1"};
    // Filled through the context in the constructor, three entries per tenant: schema, table and
    // append, in the order they are committed.
    std::vector<std::string> entries;

    RetainedGroup() {
        // The session name given here becomes the first part of the request ids, as in
        // "sess:7001:schema".
        MurreProbeEntryContext context{"sess", entries, identity.group_id};
        MurreProbeMakeSchemaTableAppendEntries(context, identity.first_catalog_id, "7001", "sa", "ta", 7001, "batch_a");
        MurreProbeMakeSchemaTableAppendEntries(context, identity.second_catalog_id, "8002", "sb", "tb", 8002,
                                               "batch_b");
        // The machine is needed only while the constructor runs. What the tests look at is what
        // its commits have written to db.
        MurreMemoryStateMachine machine(*db.instance, identity.group_id, nullptr);
        // Log indexes start at 1 and the vector at 0, so entries[0] is committed at index 1 and
        // entries[5] at index 6. That is why the group's applied index later reads "6".
        for (std::uint64_t i = 0; i < entries.size(); i++) machine.commit(i + 1, *MurreBufferFromString(entries[i]));
        auto& x = identity;
        // One binding per catalog, two in all. The retention check fails when one is missing and
        // also when a third one turns up, so the number of rows here matters.
        Exec(*db.instance,
             "INSERT INTO murre_internal.catalog_scope_bindings(catalog_id, tenant_id, catalog_group, group_id, "
             "first_applied_index) VALUES ('cat_a', '7001', 'cg_1', 'g_keep', 1), ('cat_b', '8002', 'cg_1', 'g_keep', "
             "1)");
        // Only the second tenant's rows carry the two-line metadata. Building the literal with
        // MurreSqlStringLiteral lets the line feed go into the statement as part of the value.
        Exec(*db.instance, "UPDATE murre_internal.result_cache SET result_metadata = " +
                               MurreSqlStringLiteral(x.result_metadata) + " WHERE tenant_id = '8002'");
        // IF NOT EXISTS makes this work whether or not the commits above have already created the
        // table.
        Exec(*db.instance,
             "CREATE TABLE IF NOT EXISTS murre_internal.multiraft_txn(txn_id VARCHAR, coordinator_group_id VARCHAR, "
             "participant_group_id VARCHAR)");
        Exec(*db.instance,
             "INSERT INTO murre_internal.multiraft_txn(txn_id, coordinator_group_id, participant_group_id) VALUES "
             "('t_keep', 'g_keep', 'g_keep')");
        // The payload identity must not be empty: the check on the group's DML row fails once it
        // is blanked, even though the row itself is still there.
        Exec(*db.instance,
             "INSERT INTO murre_internal.result_cache(group_id, catalog_id, tenant_id, request_id, entry_hash, "
             "applied_index, applied_term, outcome_code, result_metadata, payload_identity) VALUES ('g_keep', 'cat_b', "
             "'8002', 'dml_keep_s1', 0, 1, 1, 'ok', '', '12:APPEND_CHUNK00')");
    }
};

// Pins the shape of the seeded state that the retention test below damages: six entries, and one
// ledger row for each under its own tenant.
TEST(snapshot_install_support, TheSeedEntriesCreateEachTenantsTableUnderItsRequestIds) {
    RetainedGroup group;
    ASSERT_EQ(group.entries.size(), 6u);
    // The LIKE pattern leaves out 'dml_keep_s1', which the fixture puts into the same table by
    // hand and which belongs to no seed entry.
    EXPECT_EQ(Rows(*group.db.instance,
                   "SELECT tenant_id, request_id FROM murre_internal.result_cache WHERE request_id LIKE 'sess:%' "
                   "ORDER BY request_id",
                   2),
              (std::vector<std::vector<std::string>>{{"7001", "sess:7001:append"},
                                                     {"7001", "sess:7001:schema"},
                                                     {"7001", "sess:7001:table"},
                                                     {"8002", "sess:8002:append"},
                                                     {"8002", "sess:8002:schema"},
                                                     {"8002", "sess:8002:table"}}));
    EXPECT_EQ(MurreProbeReadAppliedIndexText(*group.db.instance, "g_keep"), "6");
}

// Every row damages a freshly seeded group in one way and names the exact error. The undamaged row
// comes first and must give no error, since otherwise the failures of the other rows would prove
// nothing.
TEST(snapshot_install_support, EachRetentionCheckFailsWithItsOwnText) {
    const std::string lost = "DuckDB-native NuRaft multi-identity snapshot lost ";
    const std::string kept = "DuckDB-native NuRaft multi-identity snapshot kept ";
    const struct {
        const char* name;
        // Run in order before the check. The row with two statements empties the txn table first
        // and the bindings second, yet expects the bindings error, which pins the order of the
        // checks and not that of the damage.
        std::vector<std::string> damage;
        std::string expected;
    } rows[] = {
        {"kept both identities", {}, ""},
        {"first identity gone",
         {"DELETE FROM murre_internal.catalog_group_identities WHERE tenant_id = '7001'"},
         lost + "retained tenant identity"},
        {"bindings of one catalog gone",
         {"DELETE FROM murre_internal.catalog_scope_bindings WHERE catalog_id = 'cat_a'"},
         lost + "catalog bindings"},
        {"a third binding",
         {"INSERT INTO murre_internal.catalog_scope_bindings(catalog_id, tenant_id, catalog_group, group_id, "
          "first_applied_index) VALUES ('cat_c', '9', 'cg_1', 'g_keep', 1)"},
         lost + "catalog bindings"},
        {"a derived index gone",
         {"DROP INDEX murre_internal.murre_durable_request_ledger_lookup_idx"},
         lost + "derived indexes"},
        {"metadata cut at its line feed",
         {"UPDATE murre_internal.result_cache SET result_metadata = 'line one' WHERE result_metadata LIKE 'line one%'"},
         lost + "multiline result metadata"},
        {"group txn row gone", {"DELETE FROM murre_internal.multiraft_txn"}, lost + "group txn ledger row"},
        {"unrelated txn row kept",
         {"INSERT INTO murre_internal.multiraft_txn(txn_id, coordinator_group_id, participant_group_id) VALUES "
          "('t_drop', 'unrelated_group', 'unrelated_group')"},
         kept + "unrelated txn ledger row"},
        {"group DML row without identity",
         {"UPDATE murre_internal.result_cache SET payload_identity = '' WHERE request_id = 'dml_keep_s1'"},
         lost + "group DML ledger row"},
        {"unrelated DML row kept",
         {"INSERT INTO murre_internal.result_cache(group_id, catalog_id, tenant_id, request_id, entry_hash, "
          "applied_index, applied_term, outcome_code, result_metadata, payload_identity) VALUES ('unrelated_group', "
          "'cat_b', '8002', 'dml_drop_s1', 0, 1, 1, 'ok', '', '12:APPEND_CHUNK00')"},
         kept + "unrelated DML ledger row"},
        {"the first failure in order wins",
         {"DELETE FROM murre_internal.multiraft_txn", "DELETE FROM murre_internal.catalog_scope_bindings"},
         lost + "catalog bindings"},
        {"a missing table names its check",
         {"DROP TABLE murre_internal.multiraft_txn"},
         "DuckDB-native NuRaft multi-identity txn ledger keep check failed: "},
    };
    for (const auto& row : rows) {
        // Built anew for each row, so damage from one row cannot be what makes the next one fail.
        RetainedGroup group;
        for (const auto& sql : row.damage) Exec(*group.db.instance, sql);
        const auto error = ErrorOf([&] { MurreProbeCheckMultiIdentityRetention(group.identity, *group.db.instance); });
        // A text ending in a space is the start of the message.
        if (!row.expected.empty() && row.expected.back() == ' ') {
            // rfind with position 0 can match only at the very start, which makes this a prefix
            // test. What follows the prefix is left open.
            EXPECT_EQ(error.rfind(row.expected, 0), 0u) << row.name << "\n  got: " << error;
        } else {
            // Compared whole, so an error that merely contains the expected text fails the row.
            // For the undamaged row this demands an empty error.
            EXPECT_EQ(error, row.expected) << row.name;
        }
    }
}

// Nothing recorded reads as "0": a missing schema, table or row. A state that cannot be read as
// one number gives a code instead: two rows give "error:duplicate", a missing column or a value of
// -1 gives "error:read". No row expects an exception.
TEST(snapshot_install_support, TheAppliedIndexReadsAsTextAndEveryFailureAsACode) {
    // The column is a signed BIGINT, so that the last row can store -1, a value no applied index
    // may have.
    const std::string table = "CREATE TABLE murre_internal.raft_applied_state(group_id VARCHAR, applied_index BIGINT)";
    const struct {
        const char* name;
        std::vector<std::string> setup;
        // The group is passed as plain text. In the quote row the SQL literal 'o''b' stores o'b,
        // and the lookup for o'b must find it, so the quote has to be treated as data.
        std::string group, expected;
    } rows[] = {
        {"no table", {}, "g", "0"},
        {"no schema's table, another schema's", {"CREATE TABLE raft_applied_state(group_id VARCHAR)"}, "g", "0"},
        {"no row for the group",
         {"CREATE SCHEMA murre_internal", table, "INSERT INTO murre_internal.raft_applied_state VALUES ('h', 9)"},
         "g",
         "0"},
        {"one row",
         {"CREATE SCHEMA murre_internal", table, "INSERT INTO murre_internal.raft_applied_state VALUES ('g', 42)"},
         "g",
         "42"},
        {"a quote in the group",
         {"CREATE SCHEMA murre_internal", table, "INSERT INTO murre_internal.raft_applied_state VALUES ('o''b', 5)"},
         "o'b",
         "5"},
        {"two rows for the group",
         {"CREATE SCHEMA murre_internal", table,
          "INSERT INTO murre_internal.raft_applied_state VALUES ('g', 3), ('g', 4)"},
         "g",
         "error:duplicate"},
        {"no applied index column",
         {"CREATE SCHEMA murre_internal", "CREATE TABLE murre_internal.raft_applied_state(group_id VARCHAR)"},
         "g",
         "error:read"},
        {"an index that is no unsigned number",
         {"CREATE SCHEMA murre_internal", table, "INSERT INTO murre_internal.raft_applied_state VALUES ('g', -1)"},
         "g",
         "error:read"},
    };
    for (const auto& row : rows) {
        // A new database has no murre_internal schema, which is why the setups that need the table
        // create the schema first.
        DuckDB db(nullptr);
        for (const auto& sql : row.setup) Exec(*db.instance, sql);
        std::string text;
        // Catching the error here turns a throw into a failed row that shows its name, and the
        // loop goes on. The text would then stay empty and fail the next check as well.
        EXPECT_EQ(ErrorOf([&] { text = MurreProbeReadAppliedIndexText(*db.instance, row.group); }), "") << row.name;
        EXPECT_EQ(text, row.expected) << row.name;
    }
}

// The match is made at the start of a name, is case-sensitive and counts files and directories
// alike. "x" before the prefix or NURAFT in capitals is no leak, while the bare prefix with
// nothing after it is one.
TEST(snapshot_install_support, TheStagingCheckFailsOnlyForAnEntryStartingWithThePrefix) {
    // The final dot is part of the prefix. An entry named "nuraft-duckdb-snapshot-3.installing"
    // lacks it and so does not count as a leak.
    const std::string prefix = "nuraft-duckdb-snapshot-3.installing.";
    const struct {
        const char* name;
        std::vector<std::string> files, directories;
        bool leaked;
    } rows[] = {
        {"empty", {}, {}, false},
        {"other names only",
         {"nuraft-duckdb-snapshot-3", "nuraft-duckdb-snapshot-3.installing", "x" + prefix + "1",
          "NURAFT-duckdb-snapshot-3.installing.1"},
         {"nuraft-duckdb-snapshot-3.replaced.1"},
         false},
        {"a staging file", {"a", prefix + "7"}, {}, true},
        {"a staging directory", {}, {prefix + "7"}, true},
        {"the prefix itself", {prefix}, {}, true},
    };
    TempDir tmp("snapshot-install-support");
    DuckDB db(nullptr);
    auto& fs = FileSystem::GetFileSystem(*db.instance);
    int n = 0;
    for (const auto& row : rows) {
        // A directory of its own for each row, since a staging entry left by one row would make
        // every later row report a leak.
        const auto dir = tmp / ("d" + std::to_string(n++));
        std::filesystem::create_directories(dir);
        for (const auto& name : row.files) std::ofstream(dir / name) << "x";
        for (const auto& name : row.directories) std::filesystem::create_directory(dir / name);
        const auto error = ErrorOf([&] { MurreProbeRequireNoRebasedStagingArtifact(fs, dir.string(), prefix); });
        // The message is the same for every leak and does not name the entry, so the whole text
        // can be compared.
        EXPECT_EQ(error, row.leaked ? "DuckDB-native snapshot install leaked a rebased staging artifact" : "")
            << row.name;
    }
}

}  // namespace
}  // namespace snapshot_probe_test

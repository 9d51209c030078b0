// The full-row precondition probe on a real runner, on runners broken on purpose, and its SQL
// helpers and commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "duckdb.hpp"
#include "extensions/murre/apply/dml/dml_apply_target_runner.hpp"
#include "extensions/murre/apply/dml/dml_payload.hpp"
#include "extensions/murre/apply/dml/physical_stores.hpp"
#include "extensions/murre/probes/dml/precondition_support.hpp"
#include "extensions/murre/tests/error_of.hpp"

namespace {

using namespace duckdb;
using murre_testing::ErrorOf;

constexpr const char* kOk = "ok,stale_update=1,partial_update=1,stale_delete=1,same_batch=1,final=1:claimed,3:batch-winner";

// Each test gets its own in-memory database. It is opened when the fixture is constructed, which
// is before SetUp sets the variable.
class FullRowPrecondition : public ::testing::Test {
   protected:
    void SetUp() override { setenv("MURRE_ENABLE_TEST_PROBES", "1", 1); }
    DuckDB db{nullptr};
};

// The environment variable alone does not open the probe: without the SET it must fail, and before
// it has created its schema. The two runs afterwards share one database, so the second meets the
// applied index and stored outcomes of the first.
TEST_F(FullRowPrecondition, AnswersOkTwiceAndStaysShutWithoutTheSetting) {
    Connection con(db);
    auto shut = con.Query("SELECT murre_multiraft_fullrow_precondition_probe()");
    ASSERT_TRUE(shut->HasError());
    EXPECT_NE(shut->GetError().find("murre test probes are disabled; SET murre_enable_test_probes=true"),
              std::string::npos);
    auto schemas = con.Query("SELECT count(*) FROM duckdb_schemas() WHERE schema_name = '" +
                             MurreFullRowPreconditionSchema() + "'");
    EXPECT_EQ(schemas->GetValue(0, 0).ToString(), "0");

    ASSERT_FALSE(con.Query("SET murre_enable_test_probes=true")->HasError());
    for (int run = 0; run < 2; ++run) {
        auto r = con.Query("SELECT murre_multiraft_fullrow_precondition_probe()");
        ASSERT_FALSE(r->HasError()) << r->GetError();
        EXPECT_EQ(r->GetValue(0, 0).ToString(), kOk);
    }
}

// Applies batches in reverse order.
class ReversingRunner final : public MurreMultiRaftApplyTarget {
   public:
    // The wrapper holds a reference, so the inner runner must outlive it, and opening and closing
    // stay with whoever created that runner.
    explicit ReversingRunner(MurreMultiRaftApplyTarget& inner) : inner_(inner) {}
    void Open(const MurreMultiRaftApplyTargetRef& ref) override { inner_.Open(ref); }
    void Close() override { inner_.Close(); }
    void Apply(MurreMultiRaftAppliedCommand& c) override { inner_.Apply(c); }
    void ApplyBatch(std::vector<MurreMultiRaftAppliedCommand>& batch) override {
        // The command meant to lose now reaches the inner runner first. Batches of one command are
        // unchanged, so the earlier steps of the scenario still pass.
        std::reverse(batch.begin(), batch.end());
        inner_.ApplyBatch(batch);
        // Restores the caller's order, outcomes included, because the scenario reads batch[0] as
        // the winner and batch[1] as the stale command.
        std::reverse(batch.begin(), batch.end());
    }
    std::uint64_t AppliedIndex() override { return inner_.AppliedIndex(); }

   private:
    MurreMultiRaftApplyTarget& inner_;
};

// Writes the still-matching row of the partial update and reports success.
class PartialRunner final : public MurreMultiRaftApplyTarget {
   public:
    PartialRunner(MurreMultiRaftApplyTarget& inner, Connection& con, std::string schema)
        : inner_(inner), con_(con), schema_(std::move(schema)) {}
    void Open(const MurreMultiRaftApplyTargetRef& ref) override { inner_.Open(ref); }
    void Close() override { inner_.Close(); }
    void Apply(MurreMultiRaftAppliedCommand& c) override { inner_.Apply(c); }
    void ApplyBatch(std::vector<MurreMultiRaftAppliedCommand>& batch) override {
        // A prefix test, because the scenario appends a suffix such as "@7" to the request id when
        // the shard already has applied commands.
        if (batch.size() == 1 && batch[0].request_id.rfind("partial-update", 0) == 0) {
            // Row 2 is the one whose expected old row still matches. The command is not passed on
            // and keeps its initial outcome, ok, with an empty message, so the scenario sees a
            // success where it demands a refusal.
            con_.Query("UPDATE " + schema_ + ".items SET state = 'partial' WHERE id = 2");
            return;
        }
        inner_.ApplyBatch(batch);
    }
    std::uint64_t AppliedIndex() override { return inner_.AppliedIndex(); }

   private:
    MurreMultiRaftApplyTarget& inner_;
    Connection& con_;
    std::string schema_;
};

// Shows that the scenario can fail: each broken runner must produce the text of the step it
// breaks. Both runs use one database, so the second also starts from the positions the first one
// applied.
TEST_F(FullRowPrecondition, BrokenRunnersGiveTheFailureTexts) {
    Connection con(db);
    const auto schema = MurreFullRowPreconditionSchema();
    // Needed before each run, since the first leaves row 1 at 'claimed' and row 2 at 'partial',
    // and the scenario starts from three 'ready' rows.
    auto seed = [&] {
        MurreProbeRunQueryOrThrow(con, "CREATE SCHEMA IF NOT EXISTS " + schema, "create schema");
        MurreProbeRunQueryOrThrow(con, "CREATE OR REPLACE TABLE " + schema + ".items(id BIGINT PRIMARY KEY, state VARCHAR)",
                                  "create table");
        MurreProbeRunQueryOrThrow(con, "INSERT INTO " + schema + ".items VALUES (1, 'ready'), (2, 'ready'), (3, 'ready')",
                                  "seed");
    };
    MurreMultiRaftApplyTargetRef ref;
    ref.group_id = "mmr-precondition-shard";
    ref.database_path = ":memory:";
    // Opens a new runner on the same shard name the commands carry. The caller closes it.
    auto runner = [&] {
        auto r = std::make_unique<MurreDmlApplyTargetRunner>(
            std::make_shared<MurreSharedCatalogApplyTarget>(*db.instance, ""), nullptr);
        r->Open(ref);
        return r;
    };

    seed();
    auto first = runner();
    PartialRunner partial(*first, con, schema);
    // An exact match: nothing follows the comma because the wrapper left the outcome message
    // empty.
    EXPECT_EQ(MurreRunFullRowPreconditionScenario(con, partial, schema), "partial_update_not_failed_closed,");
    first->Close();

    seed();
    auto second = runner();
    ReversingRunner reversing(*second);
    const auto text = MurreRunFullRowPreconditionScenario(con, reversing, schema);
    // Only the prefix is compared, since the message of the second command follows it.
    EXPECT_EQ(text.rfind("same_batch_order_not_enforced,", 0), 0u) << text;
    second->Close();
}

TEST_F(FullRowPrecondition, QueryHelpersAndCommands) {
    Connection con(db);
    // No row and, below, two rows give the same error: the helper accepts exactly one.
    EXPECT_EQ(ErrorOf([&] { MurreProbeQueryFullRow(con, "SELECT 1 WHERE false"); }),
              "full-row precondition probe query returned no row");
    EXPECT_EQ(ErrorOf([&] { MurreProbeQueryFullRow(con, "SELECT * FROM range(2)"); }),
              "full-row precondition probe query returned no row");
    // Just the start is compared, so the test depends on DuckDB's error class and not on its full
    // wording.
    EXPECT_EQ(ErrorOf([&] { MurreProbeQueryFullRow(con, "SELECT nope"); })
                  .rfind("full-row precondition probe query failed: Binder Error", 0),
              0u);
    EXPECT_EQ(MurreProbeQueryFullRow(con, "SELECT 'a' || 1"), "a1");
    EXPECT_EQ(ErrorOf([&] { MurreProbeRunQueryOrThrow(con, "CREATE TABLE (", "create table"); })
                  .rfind("full-row precondition probe create table failed: Parser Error", 0),
              0u);

    // One expected old row against two row ids, and no values: the lengths may differ, and the row
    // ids must then serve as values.
    auto c = MurreProbeMakePreconditionDmlCommand("r", "murre.dml.fullrow.replace.v1", "s.items", "(id)",
                                                  {"(1, 'a')"}, {"(1)", "(2)"}, {});
    EXPECT_EQ(c.group_id + "," + c.shard_id + "," + c.tenant_id + "," + c.catalog_id + "," + c.table_id + "," +
                  c.request_id + "," + c.payload_type,
              "mmr-precondition-g0,mmr-precondition-shard,tenant,catalog,s.items,r,murre.dml.fullrow.replace.v1");
    // Four fields of 1 each add up to 4.
    EXPECT_EQ(c.log_index + c.term + c.applied_index + c.command_version, 4u);
    EXPECT_EQ(c.outcome, MurreMultiRaftApplyOutcome::ok);
    MurreDmlPayload payload;
    ASSERT_TRUE(MurreDecodeDmlPayloadV1(c.payload, payload));
    ASSERT_EQ(payload.rows.size(), 2u);
    // For the second row this joins "(2)", "probe", "r/row/1" and "(2)", so the index in the
    // request id counts from 0 and the value falls back to the row id.
    EXPECT_EQ(payload.rows[1].row_id + payload.rows[1].shard_key + payload.rows[1].request_id + payload.rows[1].value,
              "(2)prober/row/1(2)");
    std::string pk;
    std::vector<std::string> old_rows;
    ASSERT_TRUE(MurreDecodeFullRowPreconditionUpdateValue(payload.update_value, pk, old_rows));
    EXPECT_EQ(pk, "(id)");
    EXPECT_EQ(old_rows, std::vector<std::string>{"(1, 'a')"});

    // With values given, each row takes the value at its own index instead of its row id.
    auto valued = MurreProbeMakePreconditionDmlCommand("r", "t", "s.items", "(id)", {}, {"(1)", "(2)"},
                                                       {"(1, 'x')", "(2, 'y')"});
    ASSERT_TRUE(MurreDecodeDmlPayloadV1(valued.payload, payload));
    EXPECT_EQ(payload.rows[0].value + payload.rows[1].value, "(1, 'x')(2, 'y')");
}

}  // namespace

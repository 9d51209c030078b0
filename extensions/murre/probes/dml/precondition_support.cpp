/*
 * Builds hand-made full-row DML commands and runs them through an apply target, to show that a
 * command whose expected old row no longer matches is refused. The probe seeds three rows, opens a
 * runner on the shard and hands both to the scenario, where each step depends on the rows the
 * earlier steps left behind. A refusal travels back inside the command as an outcome and a
 * message, so the scenario answers with a text naming the first step that went wrong. Exceptions
 * are left for SQL failures and for errors the runner throws.
 */
#include "extensions/murre/probes/dml/precondition_support.hpp"

#include "duckdb/common/exception.hpp"
#include "duckdb/main/database.hpp"
#include "extensions/murre/apply/dml/dml_apply_target_runner.hpp"
#include "extensions/murre/apply/dml/dml_payload.hpp"
#include "extensions/murre/apply/dml/physical_stores.hpp"
#include "extensions/murre/apply/replicated/catalog_scope.hpp"

namespace duckdb {
namespace {

// The count is part of the match. Every refused step of the scenario has exactly one stale row,
// the two-row partial update included, so a message that counts 2 rows would not pass as the
// expected refusal.
constexpr const char* kStaleRowNeedle = "old-row precondition failed: 1 row(s)";

bool CommandRejected(const MurreMultiRaftAppliedCommand& command) {
    return command.outcome != MurreMultiRaftApplyOutcome::ok;
}

// A refusal for another reason, such as an unknown table, must not count as a detected stale row,
// so the message is checked as well as the outcome.
bool CommandRejectedStale(const MurreMultiRaftAppliedCommand& command) {
    return CommandRejected(command) && command.outcome_message.find(kStaleRowNeedle) != std::string::npos;
}

// One command of the scenario. old_rows are the full rows expected before the command, keys become
// the row ids and new_rows the row values. A delete leaves new_rows empty; otherwise it needs an
// entry for each key.
struct PreconditionStep {
    std::string name;
    const char* kind;
    std::vector<std::string> old_rows;
    std::vector<std::string> keys;
    std::vector<std::string> new_rows;
};

}  // namespace

void MurreProbeRunQueryOrThrow(Connection& connection, const std::string& sql, const std::string& step) {
    auto result = connection.Query(sql);
    if (!result) throw InvalidInputException("full-row precondition probe %s failed: %s", step, "no result");
    if (result->HasError()) {
        throw InvalidInputException("full-row precondition probe %s failed: %s", step, result->GetError());
    }
}

std::string MurreProbeQueryFullRow(Connection& connection, const std::string& sql) {
    auto result = connection.Query(sql);
    if (!result) throw InvalidInputException("full-row precondition probe query failed: %s", "no result");
    if (result->HasError()) {
        throw InvalidInputException("full-row precondition probe query failed: %s", result->GetError());
    }
    auto chunk = result->Fetch();
    // A missing chunk, an empty one and one with several rows all end in the same error, so a
    // caller gets a value from a one-row chunk or an exception.
    if (!chunk || chunk->size() != 1) throw InvalidInputException("full-row precondition probe query returned no row");
    return chunk->GetValue(0, 0).ToString();
}

MurreMultiRaftAppliedCommand MurreProbeMakePreconditionDmlCommand(const std::string& request_id,
                                                                  const std::string& payload_type,
                                                                  const std::string& table_id,
                                                                  const std::string& update_text,
                                                                  const std::vector<std::string>& precondition_values,
                                                                  const std::vector<std::string>& row_ids,
                                                                  const std::vector<std::string>& values) {
    MurreDmlPayload payload;
    // Replace and delete commands both carry INSERT here; what tells them apart is payload_type.
    payload.operation = MurreDmlOperation::INSERT;
    // The key column text and the expected old rows travel together in this one string, apart from
    // the rows below. Their number need not equal the number of row ids.
    payload.update_value = MurreEncodeFullRowPreconditionUpdateValue(update_text, precondition_values);
    for (std::size_t i = 0; i < row_ids.size(); ++i) {
        MurreDmlPayloadRow row;
        row.row_id = row_ids[i];
        row.shard_key = "probe";
        row.request_id = request_id + "/row/" + std::to_string(i);
        // With values given, at() throws if there are fewer values than row ids. Without them the
        // key stands in, so a delete of "(1)" carries "(1)" as its value.
        row.value = values.empty() ? row_ids[i] : values.at(i);
        payload.rows.push_back(std::move(row));
    }
    MurreMultiRaftAppliedCommand command;
    command.group_id = "mmr-precondition-g0";
    // This is the name the probe opens its runner with, while group_id above differs from it.
    // Tenant and catalog repeat the words used in MurreFullRowPreconditionSchema, so that commands
    // and seeded table share one scope.
    command.shard_id = "mmr-precondition-shard";
    command.tenant_id = "tenant";
    command.catalog_id = "catalog";
    command.table_id = table_id;
    command.command_version = 1;
    command.request_id = request_id;
    command.log_index = 1;
    command.term = 1;
    command.applied_index = 1;
    command.payload_type = payload_type;
    command.payload = MurreEncodeDmlPayloadV1(payload);
    return command;
}

MurreMultiRaftAppliedCommand MurreProbeApplyDmlCommand(MurreMultiRaftApplyTarget& runner,
                                                       MurreMultiRaftAppliedCommand command) {
    // The runner writes the outcome into the batch element, so the caller must read the returned
    // command and not the one it passed in.
    std::vector<MurreMultiRaftAppliedCommand> batch{std::move(command)};
    runner.ApplyBatch(batch);
    return std::move(batch.front());
}

std::string MurreFullRowPreconditionSchema() {
    return MurreReplicatedPhysicalSchemaNameForScope("catalog", "tenant", "mmr_precondition_probe");
}

std::string MurreRunFullRowPreconditionScenario(Connection& connection, MurreMultiRaftApplyTarget& runner,
                                                const std::string& schema) {
    const std::string table = "mmr_precondition_probe.items";
    // Each command at a log position of its own after the shard's applied index, which survives in
    // the database from an earlier run with the outcome of every request id: the runner skips a
    // position it applied and answers a known request id with its stored outcome. A later run
    // therefore names its requests after the position it starts from.
    const std::uint64_t base = runner.AppliedIndex();
    // From an applied index of 0 the first request is "winner" at position 1; from 7 it is
    // "winner@7" at position 8.
    const std::string run_suffix = base == 0 ? "" : "@" + std::to_string(base);
    std::uint64_t position = base;
    auto make = [&](const PreconditionStep& s) {
        auto command = MurreProbeMakePreconditionDmlCommand(s.name + run_suffix, s.kind, table, "(id)", s.old_rows,
                                                            s.keys, s.new_rows);
        // Replaces the fixed position 1 set by the builder. The counter is captured by reference,
        // so each call takes the next position and commands must be made in the order they are
        // applied.
        command.log_index = command.applied_index = ++position;
        return command;
    };
    const char* replace = MURRE_DML_FULLROW_REPLACE_V1;
    const char* remove = MURRE_DML_FULLROW_DELETE_V1;

    // Moves row 1 from 'ready' to 'claimed'. The next three steps still expect 'ready' there and
    // are stale for that reason.
    auto a = MurreProbeApplyDmlCommand(runner, make({"winner", replace, {"(1, 'ready')"}, {"(1)"}, {"(1, 'claimed')"}}));
    if (CommandRejected(a)) return "winner_rejected," + a.outcome_message;
    auto b = MurreProbeApplyDmlCommand(runner,
                                       make({"stale-update", replace, {"(1, 'ready')"}, {"(1)"}, {"(1, 'stale')"}}));
    if (!CommandRejectedStale(b)) return "stale_update_not_rejected," + b.outcome_message;
    // Row 1 is stale but row 2 still matches. The command has to fail as a whole, leaving row 2 at
    // 'ready'.
    auto c = MurreProbeApplyDmlCommand(runner, make({"partial-update",
                                                     replace,
                                                     {"(1, 'ready')", "(2, 'ready')"},
                                                     {"(1)", "(2)"},
                                                     {"(1, 'partial')", "(2, 'partial')"}}));
    if (!CommandRejectedStale(c)) return "partial_update_not_failed_closed," + c.outcome_message;
    auto d = MurreProbeApplyDmlCommand(runner, make({"stale-delete", remove, {"(1, 'ready')"}, {"(1)"}, {}}));
    if (!CommandRejectedStale(d)) return "stale_delete_not_rejected," + d.outcome_message;
    // Both commands expect row 3 to be 'ready', so the second must see the write of the first
    // inside the same batch. Braced initializers are evaluated left to right, which gives the
    // winner the lower log position.
    std::vector<MurreMultiRaftAppliedCommand> batch{
        make({"same-batch-winner", replace, {"(3, 'ready')"}, {"(3)"}, {"(3, 'batch-winner')"}}),
        make({"same-batch-stale", replace, {"(3, 'ready')"}, {"(3)"}, {"(3, 'batch-stale')"}})};
    runner.ApplyBatch(batch);
    if (CommandRejected(batch[0]) || !CommandRejectedStale(batch[1])) {
        return "same_batch_order_not_enforced," + batch[1].outcome_message;
    }
    // Succeeds only if row 2 is still 'ready', which also shows that the refused partial update
    // left nothing behind.
    auto f = MurreProbeApplyDmlCommand(runner, make({"delete-winner", remove, {"(2, 'ready')"}, {"(2)"}, {}}));
    if (CommandRejected(f)) return "delete_winner_rejected," + f.outcome_message;

    // ORDER BY inside the aggregate fixes the text. Row 2 is deleted by now, so rows 1 and 3
    // remain.
    const auto final_text = MurreProbeQueryFullRow(
        connection, "SELECT string_agg(id::VARCHAR || ':' || state, ',' ORDER BY id) FROM " + schema + ".items");
    if (final_text != "1:claimed,3:batch-winner") return "bad_final_state," + final_text;
    return "ok,stale_update=1,partial_update=1,stale_delete=1,same_batch=1,final=" + final_text;
}

std::string MurreFullRowPreconditionProbe(DatabaseInstance& db) {
    Connection connection(db);
    const auto schema = MurreFullRowPreconditionSchema();
    MurreProbeRunQueryOrThrow(connection, "CREATE SCHEMA IF NOT EXISTS " + schema, "create schema");
    // The table is rebuilt for each run because the scenario needs all three rows at 'ready',
    // whatever an earlier run left.
    MurreProbeRunQueryOrThrow(connection, "DROP TABLE IF EXISTS " + schema + ".items", "drop table");
    MurreProbeRunQueryOrThrow(connection, "CREATE TABLE " + schema + ".items(id BIGINT PRIMARY KEY, state VARCHAR)",
                              "create table");
    MurreProbeRunQueryOrThrow(connection,
                              "INSERT INTO " + schema + ".items VALUES (1, 'ready'), (2, 'ready'), (3, 'ready')",
                              "seed");
    MurreDmlApplyTargetRunner runner(std::make_shared<MurreSharedCatalogApplyTarget>(db, ""), nullptr);
    MurreMultiRaftApplyTargetRef ref;
    ref.group_id = "mmr-precondition-shard";
    ref.database_path = ":memory:";
    runner.Open(ref);
    std::string text;
    // A failed step comes back as ordinary text and reaches the Close below; an exception needs
    // its own Close before it goes on to the caller.
    try {
        text = MurreRunFullRowPreconditionScenario(connection, runner, schema);
    } catch (...) {
        runner.Close();
        throw;
    }
    runner.Close();
    return text;
}

}  // namespace duckdb

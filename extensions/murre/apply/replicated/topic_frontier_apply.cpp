/*
 * Keeps one row per catalog, topic and pipeline in murre_internal.topic_frontiers, whose two
 * numbers may only rise. The apply path validates the incoming frontier, looks its key up, then
 * inserts, raises or leaves the row; the load path asks whether the table exists before it reads
 * and checks a catalog's rows. Both demand the caller's scope and a watermark not below the cold
 * boundary, but the apply refuses a bad row deterministically while the load reports corruption.
 * No transaction is begun here, so the lookup and the write after it rely on the caller's.
 */
#include "extensions/murre/apply/replicated/topic_frontier_apply.hpp"

#include "duckdb/main/connection.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_outcome.hpp"

namespace duckdb {
namespace {

// Cells are read by position: 0 to 2 are the scope texts, 3 and 4 the two numbers. A change to
// this list must be matched in MurreApplyTopicFrontier.
constexpr const char* kFrontierSqlLookupSql =
    "SELECT group_id, tenant_id, catalog_group, cold_boundary, sequence_high_watermark FROM "
    "murre_internal.topic_frontiers WHERE catalog_id = ? AND topic_id = ? AND pipeline = ?";
constexpr const char* kFrontierSqlUpdateSql =
    "UPDATE murre_internal.topic_frontiers SET cold_boundary = ?, sequence_high_watermark = ? WHERE catalog_id = ? "
    "AND topic_id = ? AND pipeline = ?";
constexpr const char* kFrontierSqlInsertSql =
    "INSERT INTO murre_internal.topic_frontiers(catalog_id, topic_id, pipeline, group_id, tenant_id, catalog_group, "
    "cold_boundary, sequence_high_watermark) VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
// duckdb_tables() lists every attached database, so the filter on the current catalog keeps a
// table of the same name elsewhere from being counted.
constexpr const char* kFrontierSqlDiscoverySql =
    "SELECT count(*)::UBIGINT FROM system.main.duckdb_tables() WHERE database_name = system.main.current_catalog() AND "
    "schema_name = "
    "'murre_internal' AND table_name = 'topic_frontiers'";
// The order differs from the lookup's: the numbers are columns 2 and 3, the scope 4 to 6. Sorting
// by topic and pipeline makes the loaded order independent of how rows are stored.
constexpr const char* kFrontierSqlReadSql =
    "SELECT topic_id, pipeline, cold_boundary, sequence_high_watermark, group_id, tenant_id, catalog_group FROM "
    "murre_internal.topic_frontiers WHERE catalog_id = ? ORDER BY topic_id, pipeline";

// A statement that cannot be prepared or run gets this plain type, which keeps it apart from the
// deterministic refusals about stored rows.
[[noreturn]] void FrontierSqlStepFailed(const char* step, const std::string& error) {
    throw InvalidInputException("%s: %s", step, error);
}

std::string FrontierSqlErrorOf(QueryResult* result) {
    return result ? result->GetError() : std::string("no result");
}

// Runs a prepared statement; a failed prepare or run throws under the step's name.
unique_ptr<QueryResult> FrontierSqlRun(Connection& connection, const char* sql, const char* step,
                                       vector<Value> values) {
    auto prepared = connection.Prepare(sql);
    if (!prepared || prepared->HasError()) FrontierSqlStepFailed(step, prepared ? prepared->GetError() : "no result");
    // Passing false asks for a materialized result, so run errors show up in the check below and a
    // later statement on the same connection cannot cut the rows short.
    auto result = prepared->Execute(values, false);
    if (!result || result->HasError()) FrontierSqlStepFailed(step, FrontierSqlErrorOf(result.get()));
    return result;
}

// All refusals raised through here carry the same numbers; only the message tells them apart.
[[noreturn]] void FrontierSqlRefuse(const char* message) {
    throw MurreDeterministicApplyException({1, 1, 1, 0, 0}, message);
}

}  // namespace

void MurreApplyTopicFrontier(Connection& connection, const std::string& group_id, const std::string& catalog_id,
                             const std::string& tenant_id, const std::string& catalog_group,
                             const MurreTopicFrontier& frontier) {
    // Runs before any SQL, so a frontier it throws on leaves the table untouched.
    MurreValidateTopicFrontier(frontier);
    auto found =
        FrontierSqlRun(connection, kFrontierSqlLookupSql, "topic frontier lookup",
                       {Value(catalog_id), Value::UBIGINT(frontier.topic_id), Value::UTINYINT(frontier.pipeline)});
    auto chunk = found->Fetch();
    if (chunk && chunk->size() > 0) {
        // Rows may come in several chunks, so a second chunk means a duplicate key just as a
        // second row in the first one does.
        if (chunk->size() > 1 || found->Fetch()) FrontierSqlRefuse("topic frontier key returned more than one row");
        for (idx_t column = 0; column < 5; ++column) {
            if (chunk->GetValue(column, 0).IsNull())
                FrontierSqlRefuse("topic frontier row contains NULL authoritative state");
        }
        // The lookup key holds no group, tenant or catalog group, so a row of another scope can
        // turn up here; raising it would move that scope's frontier.
        if (StringValue::Get(chunk->GetValue(0, 0)) != group_id ||
            StringValue::Get(chunk->GetValue(1, 0)) != tenant_id ||
            StringValue::Get(chunk->GetValue(2, 0)) != catalog_group) {
            FrontierSqlRefuse("topic frontier row does not match its durable catalog scope");
        }
        const auto cold = chunk->GetValue(3, 0).GetValue<uint64_t>();
        const auto mark = chunk->GetValue(4, 0).GetValue<uint64_t>();
        if (mark < cold) FrontierSqlRefuse("topic frontier row has sequence high watermark below its cold boundary");
        // Returns only when neither number would rise. Stored 10 and 20 against incoming 8 and 25
        // goes on, because the watermark still moves.
        if (cold >= frontier.cold_boundary && mark >= frontier.sequence_high_watermark) return;
        // Each number takes its own maximum: stored 10 and 20 with incoming 15 and 18 becomes 15
        // and 20. If both pairs keep the watermark at or above the boundary, the maxima do too.
        FrontierSqlRun(connection, kFrontierSqlUpdateSql, "topic frontier monotonic update",
                       {Value::UBIGINT(std::max(cold, frontier.cold_boundary)),
                        Value::UBIGINT(std::max(mark, frontier.sequence_high_watermark)), Value(catalog_id),
                        Value::UBIGINT(frontier.topic_id), Value::UTINYINT(frontier.pipeline)});
        return;
    }
    FrontierSqlRun(connection, kFrontierSqlInsertSql, "topic frontier insert",
                   {Value(catalog_id), Value::UBIGINT(frontier.topic_id), Value::UTINYINT(frontier.pipeline),
                    Value(group_id), Value(tenant_id), Value(catalog_group), Value::UBIGINT(frontier.cold_boundary),
                    Value::UBIGINT(frontier.sequence_high_watermark)});
}

std::vector<MurreTopicFrontier> MurreLoadTopicFrontiers(Connection& connection, const std::string& group_id,
                                                        const std::string& catalog_id, const std::string& tenant_id,
                                                        const std::string& catalog_group) {
    auto discovered = connection.Query(kFrontierSqlDiscoverySql);
    if (!discovered || discovered->HasError())
        FrontierSqlStepFailed("topic frontier table discovery", FrontierSqlErrorOf(discovered.get()));
    auto count = discovered->Fetch();
    if (!count || count->size() != 1 || count->GetValue(0, 0).IsNull()) {
        throw MurreTopicFrontierCorruptException("topic frontier table discovery returned malformed state");
    }
    // Leaving here matters because preparing the read below against a missing table would fail.
    if (count->GetValue(0, 0).GetValue<uint64_t>() != 1) return {};
    auto rows = FrontierSqlRun(connection, kFrontierSqlReadSql, "topic frontier read", {Value(catalog_id)});
    std::vector<MurreTopicFrontier> frontiers;
    while (auto chunk = rows->Fetch()) {
        for (idx_t row = 0; row < chunk->size(); ++row) {
            // All seven cells are checked before any is converted, as a NULL can be read neither
            // as a number nor as a string.
            for (idx_t column = 0; column < 7; ++column) {
                if (chunk->GetValue(column, row).IsNull()) {
                    throw MurreTopicFrontierCorruptException("topic frontier row contains NULL authoritative state");
                }
            }
            MurreTopicFrontier frontier;
            frontier.topic_id = chunk->GetValue(0, row).GetValue<uint64_t>();
            const auto pipeline = chunk->GetValue(1, row).GetValue<uint8_t>();
            frontier.pipeline = pipeline;
            frontier.cold_boundary = chunk->GetValue(2, row).GetValue<uint64_t>();
            frontier.sequence_high_watermark = chunk->GetValue(3, row).GetValue<uint64_t>();
            // The query filters by catalog alone, so the rest of the scope is compared here.
            // Pipelines 0, 1 and 2 pass; 3 to 255 fit the type but are refused.
            if (pipeline > 2 || StringValue::Get(chunk->GetValue(4, row)) != group_id ||
                StringValue::Get(chunk->GetValue(5, row)) != tenant_id ||
                StringValue::Get(chunk->GetValue(6, row)) != catalog_group) {
                throw MurreTopicFrontierCorruptException("topic frontier row does not match its durable typed scope");
            }
            if (frontier.sequence_high_watermark < frontier.cold_boundary) {
                throw MurreTopicFrontierCorruptException(
                    "topic frontier row has sequence high watermark below its cold boundary");
            }
            frontiers.push_back(frontier);
        }
    }
    return frontiers;
}

}  // namespace duckdb

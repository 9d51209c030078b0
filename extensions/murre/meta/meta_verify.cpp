/*
 * Compares what a DuckDB database holds with what the caller expects: a group's applied index, its
 * stored applied-state row, and simple totals over one table. Each check reads once, returns
 * nothing on a match and raises an IOException with the found numbers on a mismatch. The checks
 * share no state and can run in any order.
 */
#include "extensions/murre/meta/meta_verify.hpp"

#include "duckdb.hpp"
#include "duckdb/common/error_data.hpp"
#include "duckdb/parser/keyword_helper.hpp"
#include "extensions/murre/apply/replicated/catalog_scope.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_spine.hpp"

namespace duckdb {

void MurreVerifyAppliedIndex(DatabaseInstance& db, const std::string& group_id, std::uint64_t expected_index) {
    Connection connection(db);
    const auto found = MurreReadReplicatedAppliedIndex(connection, group_id);
    // Equality is strict: an index ahead of the expected one fails just like one behind it, so
    // call this when no apply is moving the index.
    if (found != expected_index)
        throw IOException("DuckDB Raft applied index diverged for group %s: %llu/%llu", group_id,
                          static_cast<unsigned long long>(found), static_cast<unsigned long long>(expected_index));
}

void MurreReadRaftAppliedState(DatabaseInstance& db, const std::string& group_id, std::uint64_t expected_index) {
    Connection connection(db);
    // The casts fix the result types for the GetValue<uint64_t> calls below, and group_id is bound
    // as a parameter instead of being spliced into the text.
    auto rows = connection.Query(
        "SELECT applied_index::UBIGINT, applied_term::UBIGINT FROM murre_internal.raft_applied_state WHERE group_id = "
        "?",
        group_id);
    // The type test guards the cast below. The message looks at rows first, because a null result
    // has no error text to ask for.
    if (!rows || rows->HasError() || rows->type != QueryResultType::MATERIALIZED_RESULT)
        throw IOException("DuckDB Raft applied state query failed for group %s: %s", group_id,
                          rows && rows->HasError() ? rows->GetError() : std::string("no result"));
    auto& result = rows->Cast<MaterializedQueryResult>();
    // No row and several rows both fail here, so the reads of row 0 are in range.
    if (result.RowCount() != 1) throw IOException("DuckDB Raft applied state missing for group %s", group_id);
    const auto index = result.GetValue(0, 0).GetValue<uint64_t>();
    const auto term = result.GetValue(1, 0).GetValue<uint64_t>();
    // The term is fixed at 1 and is not a parameter: with index 7 expected, a row holding index 7
    // and term 2 is refused.
    if (index != expected_index || term != 1)
        throw IOException("DuckDB Raft applied state diverged for group %s: index %llu/%llu term %llu/%llu", group_id,
                          static_cast<unsigned long long>(index), static_cast<unsigned long long>(expected_index),
                          static_cast<unsigned long long>(term), 1ULL);
}

void MurreQueryTypedRowStats(DatabaseInstance& db, const std::string& catalog_id, const std::string& tenant_id,
                             const std::string& logical_schema, const std::string& table_name,
                             std::uint64_t expected_count, std::uint64_t expected_sum) {
    Connection connection(db);
    // Both names are quoted: they come from the caller and must name a table, nothing more.
    const auto schema = MurreReplicatedPhysicalSchemaNameForScope(catalog_id, tenant_id, logical_schema);
    // sum over no rows is NULL, so coalesce lets an empty table pass with an expected count and
    // sum of 0.
    const auto sql = "SELECT count(*)::UBIGINT, coalesce(sum(id), 0)::UBIGINT, count(DISTINCT id)::UBIGINT FROM " +
                     KeywordHelper::WriteQuoted(schema, '"') + "." + KeywordHelper::WriteQuoted(table_name, '"');
    auto result = connection.Query(sql);
    if (!result || result->HasError())
        throw IOException("durable Raft replay typed row query failed: %s",
                          result ? result->GetError() : std::string("no result"));
    if (result->RowCount() != 1) throw IOException("durable Raft replay typed row query returned no row");
    const auto count = result->GetValue(0, 0).GetValue<uint64_t>();
    const auto sum = result->GetValue(1, 0).GetValue<uint64_t>();
    const auto distinct = result->GetValue(2, 0).GetValue<uint64_t>();
    // Distinct is held to the expected count to catch repeated ids that the totals miss. Ids 1, 2,
    // 3 give count 3, sum 6, distinct 3; ids 2, 2, 2 give the same count and sum but distinct 1,
    // and fail.
    if (count != expected_count || sum != expected_sum || distinct != expected_count)
        throw IOException("durable Raft replay typed rows diverged: count %llu/%llu sum %llu/%llu distinct %llu",
                          static_cast<unsigned long long>(count), static_cast<unsigned long long>(expected_count),
                          static_cast<unsigned long long>(sum), static_cast<unsigned long long>(expected_sum),
                          static_cast<unsigned long long>(distinct));
}

}  // namespace duckdb

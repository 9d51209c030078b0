/*
 * Runs two scripts of typed mutations through the replicated applier against a live database and
 * checks the resulting tables by SQL. Each step encodes a mutation, decodes it again and applies
 * it, so the wire format is exercised together with the applier. The steps of a script share one
 * connection and one scope of names derived from the seed, and their order matters: the schema
 * comes before its tables and a table before its rows. Apart from one refusal that is expected, a
 * refused step or a wrong count is thrown, so an answer that starts with "ok" means that every
 * check passed.
 */
#include "extensions/murre/probes/boundary/typed_mutation_boundary.hpp"

#include "duckdb/common/exception.hpp"
#include "duckdb/main/connection.hpp"
#include "extensions/murre/apply/replicated/catalog_scope.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_spine.hpp"
#include "extensions/murre/wire/murre_typed_mutation_entries.hpp"
#include "extensions/murre/wire/murre_typed_payloads.hpp"

namespace duckdb {
namespace {

// One call's names and scope.
struct BoundaryMutationScope {
    // The mutations carry the logical name in schema, and the applier maps it to the physical one.
    // The checking queries bypass the applier, so they have to use physical.
    std::string schema, table, group, catalog, tenant, session, physical;

    // Everything derives from the prefixes and c, so the same seed repeats the same names and
    // request ids. With the prefix "mdet", 12 gives mdet_schema_12, g5, catalog_2 and tenant_1.
    // Different prefixes keep the two probes out of each other's tables and sessions.
    BoundaryMutationScope(const std::string& prefix, const std::string& session_prefix, uint64_t c) {
        auto n = std::to_string(c);
        schema = prefix + "_schema_" + n;
        table = prefix + "_table_" + n;
        group = "g" + std::to_string(c % 7);
        catalog = "catalog_" + std::to_string(c % 5);
        tenant = "tenant_" + std::to_string(c % 11);
        session = session_prefix + n;
        physical = MurreReplicatedPhysicalSchemaNameForScope(catalog, tenant, schema);
    }
    // A request id is the session plus a suffix, such as session_5:table. Each mutation of a
    // script needs its own suffix, or it would look like a repeat of an earlier request.
    std::string Request(const char* suffix) const { return session + suffix; }
};

// The applier stores a refusal that every replica reaches alike as the request's outcome instead of
// throwing it; the probe reports such a refusal as its own failure.
MurreReplicatedApplyResult BoundaryApplyOutcome(Connection& con, const std::string& encoded) {
    return MurreApplyReplicatedEntryInTransaction(con, MurreDecodeReplicatedEntry(encoded), 0, 0, false, nullptr);
}

// Used for the steps that must succeed: a stored refusal becomes an exception with the applier's
// message, so no later step runs on a state that lacks this one.
void BoundaryApply(Connection& con, const std::string& encoded) {
    auto result = BoundaryApplyOutcome(con, encoded);
    if (result.outcome != MurreMultiRaftApplyOutcome::ok) {
        throw InvalidInputException("typed mutation boundary apply refused: %s", result.message);
    }
}

using BoundaryRows = std::vector<std::pair<uint64_t, std::string>>;

// Holds rows in the two columns that BoundaryApplyTable creates, id and value; the types must
// match there and here. Initialize reserves DuckDB's standard vector size, far more than the few
// rows that the scripts put in.
struct BoundaryRowChunk {
    DataChunk chunk;
    explicit BoundaryRowChunk(const BoundaryRows& rows) {
        chunk.Initialize(Allocator::DefaultAllocator(), {LogicalType::UBIGINT, LogicalType::VARCHAR});
        for (idx_t r = 0; r < rows.size(); ++r) {
            chunk.SetValue(0, r, Value::UBIGINT(rows[r].first));
            chunk.SetValue(1, r, Value(rows[r].second));
        }
        // Setting values does not change the row count, so without this call the chunk would be
        // read as empty.
        chunk.SetCardinality(rows.size());
    }
};

void BoundaryApplySchema(Connection& con, const BoundaryMutationScope& s) {
    BoundaryApply(con, MurreEncodeReplicatedMutation(s.group, s.catalog, s.tenant, s.session,
                                                     MurreReplicatedPayloadType::CREATE_SCHEMA, s.Request(":schema"),
                                                     MurreEncodeCreateSchemaPayload(s.schema), ""));
}

// The suffix ends up in the request id, so two tables of one script need different ones, as
// ":table" and ":dup_table" show.
void BoundaryApplyTable(Connection& con, const BoundaryMutationScope& s, const std::string& table, const char* suffix) {
    BoundaryApply(con, MurreEncodeReplicatedCreateTableMutation(
                           s.group, s.catalog, s.tenant, s.session, s.Request(suffix), s.schema, table, {"id", "value"},
                           {LogicalType::UBIGINT, LogicalType::VARCHAR}, {"", ""}, {0, 0}, {}));
}

void BoundaryApplyAppend(Connection& con, const BoundaryMutationScope& s, const std::string& table,
                         const BoundaryRows& rows, const char* suffix) {
    BoundaryRowChunk chunk(rows);
    BoundaryApply(con, MurreEncodeReplicatedAppendChunkMutation(s.group, s.catalog, s.tenant, s.session,
                                                                s.Request(suffix), s.schema, table, chunk.chunk, ""));
}

// The single row of `sql`, or the probe's InternalException texts.
std::vector<Value> BoundaryOneRow(unique_ptr<QueryResult> result, const char* failed, const char* not_one_row) {
    // A missing result and a failed query get the same leading text, followed by the query's own
    // error if there is one.
    if (!result || result->HasError()) {
        throw InternalException("%s: %s", failed, result ? result->GetError() : std::string("no result"));
    }
    auto chunk = result->Fetch();
    // The callers send aggregates without GROUP BY, which give one row even for an empty table, so
    // any other size is an internal error.
    if (!chunk || chunk->size() != 1) throw InternalException(not_one_row);
    std::vector<Value> row;
    for (idx_t i = 0; i < chunk->ColumnCount(); ++i) row.push_back(chunk->GetValue(i, 0));
    return row;
}

// In SQL a sum over no rows is NULL. Taking it as 0 lets an empty table fail the caller's
// comparison in the ordinary way.
uint64_t BoundaryCount(const Value& v) {
    return v.IsNull() ? 0 : v.GetValue<uint64_t>();
}

}  // namespace

// Checks a plain append first and then, on a second table, that delete and replace take away one
// copy for each row named and not all equal rows. For 5 the answer is
// ok,3,18,value_5,value_6,value_7,dups=1.
std::string MurreTypedMutationApplyBoundaryProbe(DatabaseInstance& db, uint64_t c) {
    BoundaryMutationScope s("mdet", "session_", c);
    Connection con(db);
    BoundaryApplySchema(con, s);
    // The flag carries the verdict out of the try block. Thrown inside it, the exception for an
    // accepted payload would be caught as if it were the expected refusal.
    bool legacy_accepted = false;
    try {
        // The refusal can come as an outcome other than ok or as an exception, and both leave the
        // flag false. That is why this step calls BoundaryApplyOutcome directly.
        legacy_accepted =
            BoundaryApplyOutcome(
                con, MurreEncodeReplicatedMutation(s.group, s.catalog, s.tenant, s.session,
                                                   MurreReplicatedPayloadType::CREATE_TABLE, s.Request(":legacy_table"),
                                                   s.schema + "|legacy_" + s.table, ""))
                .outcome == MurreMultiRaftApplyOutcome::ok;
    } catch (const Exception&) {
        // The applier refuses a text payload: expected.
    }
    if (legacy_accepted) {
        throw InternalException("typed mutation apply boundary accepted legacy CREATE_TABLE string payload");
    }
    BoundaryApplyTable(con, s, s.table, ":table");
    BoundaryApplyAppend(con, s, s.table,
                        {{c, "value_" + std::to_string(c)},
                         {c + 1, "value_" + std::to_string(c + 1)},
                         {c + 2, "value_" + std::to_string(c + 2)}},
                        ":append_chunk");
    // The ORDER BY inside string_agg fixes the order of the values, which the answer repeats and
    // callers compare as text.
    auto row = BoundaryOneRow(
        con.Query("SELECT count(*)::UBIGINT, sum(id)::UBIGINT, string_agg(value, ',' ORDER BY id) FROM " + s.physical +
                  "." + s.table),
        "typed mutation apply boundary probe query failed",
        "typed mutation apply boundary probe expected one result row");
    // The ids c, c + 1 and c + 2 add up to 3 * c + 3, so 18 for 5. The sum notices wrong ids that
    // the row count would miss.
    if (BoundaryCount(row[0]) != 3 || BoundaryCount(row[1]) != 3 * c + 3) {
        throw InternalException("typed mutation apply boundary probe produced wrong row count or sum");
    }
    auto values = row[2].ToString();

    auto dups = s.table + "_dups";
    BoundaryApplyTable(con, s, dups, ":dup_table");
    // Two equal rows and one that no later step names, which therefore has to survive to the end.
    BoundaryApplyAppend(con, s, dups, {{c + 10, "dup"}, {c + 10, "dup"}, {c + 20, "keep"}}, ":dup_append");
    {
        // One row is named while two equal ones exist, so just one may go. A delete that took
        // every match would leave no "dup" row and fail the count below.
        BoundaryRowChunk one({{c + 10, "dup"}});
        BoundaryApply(con,
                      MurreEncodeReplicatedDeleteRowsMutation(s.group, s.catalog, s.tenant, s.session,
                                                              s.Request(":dup_delete_one"), s.schema, dups, one.chunk));
    }
    BoundaryApplyAppend(con, s, dups, {{c + 30, "replace_dup"}, {c + 30, "replace_dup"}}, ":dup_replace_seed");
    {
        // The same rule for replace: one of the two equal rows gives way to the row at c + 40, and
        // its twin stays.
        BoundaryRowChunk old_rows({{c + 30, "replace_dup"}});
        BoundaryRowChunk new_rows({{c + 40, "replace_new"}});
        BoundaryApply(con, MurreEncodeReplicatedReplaceRowsMutation(s.group, s.catalog, s.tenant, s.session,
                                                                    s.Request(":dup_replace_one"), s.schema, dups,
                                                                    old_rows.chunk, new_rows.chunk));
    }
    auto prepared = con.Prepare(
        "SELECT count(*)::UBIGINT, sum(CASE WHEN id = ? AND value = 'dup' THEN 1 ELSE 0 END)::UBIGINT, "
        "sum(CASE WHEN id = ? AND value = 'replace_dup' THEN 1 ELSE 0 END)::UBIGINT, "
        "sum(CASE WHEN id = ? AND value = 'replace_new' THEN 1 ELSE 0 END)::UBIGINT FROM " +
        s.physical + "." + dups);
    if (prepared->HasError()) {
        throw InternalException("typed mutation duplicate multiset probe query failed: %s", prepared->GetError());
    }
    // The values are bound in the order of the question marks; the table name cannot be a
    // parameter and is therefore part of the text.
    duckdb::vector<Value> parameters = {Value::UBIGINT(c + 10), Value::UBIGINT(c + 30), Value::UBIGINT(c + 40)};
    // The false asks for a materialized result, so the query has run to its end before
    // BoundaryOneRow looks for an error.
    auto check =
        BoundaryOneRow(prepared->Execute(parameters, false), "typed mutation duplicate multiset probe query failed",
                       "typed mutation duplicate multiset probe over-deleted duplicate rows");
    // Five rows were appended, one was deleted and one was swapped, which leaves four. The row
    // "keep" has no count of its own: it is the fourth beside the three that are counted.
    if (BoundaryCount(check[0]) != 4 || BoundaryCount(check[1]) != 1 || BoundaryCount(check[2]) != 1 ||
        BoundaryCount(check[3]) != 1) {
        throw InternalException("typed mutation duplicate multiset probe over-deleted duplicate rows");
    }
    return "ok,3," + std::to_string(3 * c + 3) + "," + values + ",dups=1";
}

// Replaces the whole content of a table and applies the entry twice, as if it had been delivered
// again. For 0, the rows 0, 1 and 2 give way to 100 and 101.
std::string MurreTypedMutationReplaceBoundaryProbe(DatabaseInstance& db, uint64_t c) {
    BoundaryMutationScope s("mreplace", "replace_session_", c);
    Connection con(db);
    BoundaryApplySchema(con, s);
    BoundaryApplyTable(con, s, s.table, ":table");
    BoundaryApplyAppend(con, s, s.table,
                        {{c, "old_" + std::to_string(c)},
                         {c + 1, "old_" + std::to_string(c + 1)},
                         {c + 2, "old_" + std::to_string(c + 2)}},
                        ":append_old");
    BoundaryRowChunk replacement(
        {{c + 100, "new_" + std::to_string(c + 100)}, {c + 101, "new_" + std::to_string(c + 101)}});
    // The entry is encoded once and kept, so both applications carry the same bytes and the same
    // request id.
    auto entry = MurreEncodeReplicatedReplaceTableMutation(
        s.group, s.catalog, s.tenant, s.session, s.Request(":replace_table"), s.schema, s.table, replacement.chunk);
    BoundaryApply(con, entry);
    // BoundaryApply throws on any outcome but ok, so the repeat has to be answered with ok and
    // still leave the table as it was.
    BoundaryApply(con, entry);
    auto row = BoundaryOneRow(con.Query("SELECT count(*)::UBIGINT, count(DISTINCT id)::UBIGINT, sum(id)::UBIGINT, "
                                        "sum(CASE WHEN starts_with(value, 'old_') THEN 1 ELSE 0 END)::UBIGINT, "
                                        "string_agg(value, ',' ORDER BY id) FROM " +
                                        s.physical + "." + s.table),
                              "typed mutation replace boundary probe query failed",
                              "typed mutation replace boundary probe expected one result row");
    // The new ids add up to (c + 100) + (c + 101) = 2 * c + 201. A row count above the distinct
    // count would show doubled rows, and the last count shows old rows that outlived the
    // replacement.
    if (BoundaryCount(row[0]) != 2 || BoundaryCount(row[1]) != 2 || BoundaryCount(row[2]) != 2 * c + 201 ||
        BoundaryCount(row[3]) != 0) {
        throw InternalException("typed mutation replace boundary lost, duplicated, or retained rows");
    }
    return "ok,2," + std::to_string(2 * c + 201) + ",0," + row[4].ToString();
}

}  // namespace duckdb

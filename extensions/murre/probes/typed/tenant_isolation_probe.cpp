/*
 * Shows that two tenants can use the same schema, table and request names in one group and catalog
 * without meeting. The probe applies the same three mutations for each tenant, then reads the rows
 * back through the physical schema names and checks that the bare schema name does not exist. It
 * next counts tenants in the result cache, and finally tries to pass one tenant's physical schema
 * name off as another tenant's logical one. The steps share one connection, and the later checks
 * need the earlier writes.
 */
#include "duckdb/common/error_data.hpp"
#include "duckdb/common/exception.hpp"
#include "duckdb/main/connection.hpp"
#include "extensions/murre/apply/replicated/catalog_scope.hpp"
#include "extensions/murre/probes/typed/typed_probe_support.hpp"
#include "extensions/murre/probes/typed/typed_probes.hpp"
#include "extensions/murre/wire/murre_typed_mutation_entries.hpp"

namespace duckdb {

std::string MurreProbeTypedMutationTenantIsolation(DatabaseInstance& database, uint64_t n,
                                                   const MurreTypedProbeServices& services) {
    const auto text = MurreProbeU64(n);
    const auto schema = "mtenant_schema_" + text, table = "mtenant_table_" + text;
    const auto group = "mtenant_group_" + MurreProbeU64(n % 7), catalog = "mtenant_catalog_" + MurreProbeU64(n % 5);
    const auto session = "mtenant_session_" + text;
    const std::string tenants[] = {"tenant_a_" + text, "tenant_b_" + text};
    // The two ids are n + 1000 and n + 1001, so their sum is 2n + 2001: 2001 for n = 0. Sum and
    // total are both uint64_t and wrap alike.
    const uint64_t expected = 2 * n + 2001;
    auto connection = MurreProbeConnection(database);
    auto& con = *connection;

    for (uint64_t i = 0; i < 2; ++i) {
        const auto& tenant = tenants[i];
        // The order matters: the table needs its schema and the append needs its table. Request
        // ids are the same for both tenants on purpose, since the result cache check below depends
        // on that.
        services.apply(con, MurreEncodeReplicatedMutation(
                                group, catalog, tenant, session, MurreReplicatedPayloadType::CREATE_SCHEMA,
                                session + ":same_schema", MurreEncodeCreateSchemaPayload(schema), ""));
        services.apply(
            con, MurreProbeCreateIdValueTable(group, catalog, tenant, session, session + ":same_table", schema, table));
        auto row = MurreProbeIdValueChunk({{n + 1000 + i, "tenant_value_" + MurreProbeU64(i)}});
        services.apply(con, MurreEncodeReplicatedAppendChunkMutation(
                                group, catalog, tenant, session, session + ":same_append", schema, table, *row, ""));
    }

    uint64_t total = 0;
    for (const auto& tenant : tenants) {
        const char* one_row = "typed mutation tenant isolation expected one row per tenant";
        // The physical name is computed for each tenant, so a row written into the other tenant's
        // schema would show up as a count other than 1.
        auto chunk =
            MurreProbeFirstChunk(con,
                                 "SELECT count(*)::UBIGINT, sum(id)::UBIGINT FROM " +
                                     MurreReplicatedPhysicalSchemaNameForScope(catalog, tenant, schema) + "." + table,
                                 "typed mutation tenant isolation query failed: %s");
        if (MurreProbeOneRowU64(chunk, 0, one_row) != 1) throw InternalException(one_row);
        total += MurreProbeOneRowU64(chunk, 1, one_row);
    }
    if (total != expected) throw InternalException("typed mutation tenant isolation row sums diverged");

    // A count query always yields one row; only the query itself can fail here.
    auto count_query = [&](const std::string& sql, const char* failed) -> uint64_t {
        auto result = con.Query(sql);
        if (!result || result->HasError()) throw InternalException(failed);
        auto chunk = result->Fetch();
        return chunk && chunk->size() > 0 ? chunk->GetValue(0, 0).GetValue<uint64_t>() : 0;
    };
    // The logical name must exist only inside the scoped physical name; a schema with the bare
    // name would be shared by both tenants.
    if (count_query("SELECT count(*)::UBIGINT FROM information_schema.schemata WHERE schema_name = " +
                        MurreProbeSqlLiteral(schema),
                    "typed mutation tenant isolation unscoped schema query failed") != 0) {
        throw InternalException("typed mutation tenant isolation leaked logical schema into unscoped catalog");
    }
    // Both appends used one request id. Two distinct tenants here mean that the second was not
    // taken for a replay of the first.
    if (count_query("SELECT count(DISTINCT tenant_id)::UBIGINT FROM murre_internal.result_cache WHERE group_id = " +
                        MurreProbeSqlLiteral(group) + " AND catalog_id = " + MurreProbeSqlLiteral(catalog) +
                        " AND request_id = " + MurreProbeSqlLiteral(session + ":same_append"),
                    "typed mutation tenant isolation metadata query failed") != 2) {
        throw InternalException("typed mutation tenant isolation did not scope request ids by tenant");
    }

    // Tenant b's finished physical name is submitted as a logical name by tenant a.
    const auto smuggled = MurreReplicatedPhysicalSchemaNameForScope(catalog, tenants[1], schema);
    const auto entry =
        MurreEncodeReplicatedMutation(group, catalog, tenants[0], session, MurreReplicatedPayloadType::CREATE_SCHEMA,
                                      session + ":prefixed_schema", MurreEncodeCreateSchemaPayload(smuggled), "");
    // Refused either by an error or, as replicated apply does with a refusal every replica meets
    // alike, by the request's stored outcome; in neither case may the schema appear.
    bool raised = false, refused = false;
    try {
        services.apply(con, entry);
    } catch (const Exception& e) {
        raised = true;
        // An error with some other text leaves `refused` false, so an unrelated failure does not
        // pass for the expected refusal.
        refused = ErrorData(e).RawMessage().find("physically scoped") != std::string::npos;
    }
    // Without an error, exactly one stored outcome must exist for this tenant and request, not ok
    // and carrying the same text.
    if (!raised) {
        refused = count_query("SELECT count(*)::UBIGINT FROM murre_internal.result_cache WHERE group_id = " +
                                  MurreProbeSqlLiteral(group) + " AND catalog_id = " + MurreProbeSqlLiteral(catalog) +
                                  " AND tenant_id = " + MurreProbeSqlLiteral(tenants[0]) +
                                  " AND request_id = " + MurreProbeSqlLiteral(session + ":prefixed_schema") +
                                  " AND outcome_code <> 'ok' AND contains(result_metadata, 'physically scoped')",
                              "typed mutation tenant isolation metadata query failed") == 1;
    }
    // The name the schema would get if tenant a's prefix were simply put before the submitted one.
    // It must be absent even when the refusal was reported.
    const auto smuggled_as = MurreReplicatedPhysicalSchemaPrefixForScope(catalog, tenants[0]) + smuggled;
    if (!refused || count_query("SELECT count(*)::UBIGINT FROM information_schema.schemata WHERE schema_name = " +
                                    MurreProbeSqlLiteral(smuggled_as),
                                "typed mutation tenant isolation unscoped schema query failed") != 0) {
        throw InternalException("typed mutation tenant isolation accepted pre-prefixed schema smuggling");
    }
    // The total was compared with `expected` above, so both sum fields print the same number: n =
    // 0 gives ok,2,2001,2001.
    return "ok,2," + MurreProbeU64(expected) + "," + MurreProbeU64(expected);
}

}  // namespace duckdb

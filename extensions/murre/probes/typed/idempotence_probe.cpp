/*
 * Checks against a live database that applying typed mutations is idempotent. It encodes a schema,
 * a table and a two-row append, applies them at log indexes 1 to 3, replays them at 4 to 6, then
 * sends conflicting, cross-tenant, stale and repeated-DDL entries up to index 11. Between these
 * stages it reads the physical table, the result cache, the dedup watermark or the group's applied
 * index, and throws InternalException on the first mismatch. The stages build on one another, so
 * the expected counts hold only for this order of entries.
 */
#include "duckdb/common/exception.hpp"
#include "duckdb/main/connection.hpp"
#include "extensions/murre/apply/replicated/catalog_scope.hpp"
#include "extensions/murre/probes/typed/typed_probe_support.hpp"
#include "extensions/murre/probes/typed/typed_probes.hpp"
#include "extensions/murre/wire/murre_typed_mutation_entries.hpp"

namespace duckdb {

using Kind = MurreReplicatedPayloadType;

// Returns a summary line once the checks have passed; a mismatch surfaces as an exception, so
// there is no failing return value. The group's applied index is compared with exact values, 9 and
// later 11, so the group must not already stand at a higher index in this database.
std::string MurreProbeTypedMutationIdempotence(DatabaseInstance& database, uint64_t n,
                                               const MurreTypedProbeServices& services) {
    const auto text = MurreProbeU64(n);
    const auto schema = "midem_schema_" + text, table = "midem_table_" + text;
    // The moduli let different n share a group, catalog or tenant, while session, schema and table
    // carry the whole n. For example n = 12 gives g5, catalog_2 and tenant_1, and n = 5 gives g5
    // again but catalog_0 and tenant_5.
    const auto group = "g" + MurreProbeU64(n % 7), catalog = "catalog_" + MurreProbeU64(n % 5);
    const auto tenant = "tenant_" + MurreProbeU64(n % 11), session = "idempotence_session_" + text;
    const auto append_id = session + ":append_chunk";
    auto connection = MurreProbeConnection(database);
    auto& con = *connection;
    auto apply = [&](const std::string& entry, uint64_t index) { services.apply_at_index(con, entry, index, 1); };

    const auto s = MurreEncodeReplicatedMutation(group, catalog, tenant, session, Kind::CREATE_SCHEMA,
                                                 session + ":schema", MurreEncodeCreateSchemaPayload(schema), "");
    const auto t = MurreProbeCreateIdValueTable(group, catalog, tenant, session, session + ":table", schema, table);
    auto rows = MurreProbeIdValueChunk({{n, "value_" + text}, {n + 1, "value_" + MurreProbeU64(n + 1)}});
    const auto a =
        MurreEncodeReplicatedAppendChunkMutation(group, catalog, tenant, session, append_id, schema, table, *rows, "");
    // Same request identity as the append above but a different row, so two payloads disagree
    // under one id.
    auto other_row = MurreProbeIdValueChunk({{n + 999, "value_" + MurreProbeU64(n + 999)}});
    const auto c1 = MurreEncodeReplicatedAppendChunkMutation(group, catalog, tenant, session, append_id, schema, table,
                                                             *other_row, "");
    // Here the payload is the append's own and the kind differs, so a conflict check that compared
    // payloads alone would miss it.
    const auto c2 = MurreEncodeReplicatedMutation(group, catalog, tenant, session, Kind::DROP_TABLE, append_id,
                                                  MurreDecodeReplicatedEntry(a).payload, "");
    // Tenant and session differ while the request id stays the same; this has to count as a
    // separate request, not as a conflict.
    const auto o =
        MurreEncodeReplicatedMutation(group, catalog, tenant + "_other", session + "_other", Kind::CREATE_SCHEMA,
                                      append_id, MurreEncodeCreateSchemaPayload(schema + "_other_tenant"), "");
    // A new session and request id for a schema that exists by then: request dedup cannot
    // recognise the repeat, so applying the DDL has to tolerate it. The next entry does the same
    // for the table.
    const auto d1 =
        MurreEncodeReplicatedMutation(group, catalog, tenant, session + "_dup_schema", Kind::CREATE_SCHEMA,
                                      session + "_dup_schema:req", MurreEncodeCreateSchemaPayload(schema), "");
    const auto d2 = MurreProbeCreateIdValueTable(group, catalog, tenant, session + "_dup_table",
                                                 session + "_dup_table:req", schema, table);

    apply(s, 1);
    apply(t, 2);
    apply(a, 3);
    // The replays arrive under fresh, higher indexes, so an index comparison cannot filter them
    // out; they have to be recognised by their request identity.
    apply(a, 4);
    apply(t, 5);
    apply(s, 6);

    const auto physical = MurreReplicatedPhysicalSchemaNameForScope(catalog, tenant, schema);
    {
        auto chunk = MurreProbeFirstChunk(
            con,
            "SELECT count(*)::UBIGINT, count(DISTINCT id)::UBIGINT, sum(id)::UBIGINT FROM " + physical + "." + table,
            "typed mutation idempotence boundary query failed: %s");
        const char* one_row = "typed mutation idempotence boundary query expected one result row";
        const auto count = MurreProbeOneRowU64(chunk, 0, one_row);
        const auto distinct = MurreProbeOneRowU64(chunk, 1, one_row);
        const auto sum = MurreProbeOneRowU64(chunk, 2, one_row);
        // For n = 5 the ids are 5 and 6, so count and distinct count are 2 and the sum is 11. An
        // append applied twice would give count 4 with distinct count 2, and a wrong id would show
        // in the sum.
        if (count != 2 || distinct != 2 || sum != 2 * n + 1) {
            throw InternalException("typed mutation idempotence replay duplicated or lost rows");
        }
    }

    // Neither conflict may throw out of apply: each is expected to end as a recorded outcome.
    apply(c1, 7);
    apply(c2, 8);
    {
        const char* not_recorded = "typed mutation idempotence boundary did not durably record identity conflicts";
        auto chunk = MurreProbeFirstChunk(
            con,
            "SELECT count(*)::UBIGINT FROM murre_internal.result_cache WHERE group_id = ? AND catalog_id = ? AND "
            "tenant_id = ? AND request_id = ? AND outcome_code = 'request_identity_conflict'",
            {Value(group), Value(catalog), Value(tenant), Value(append_id)},
            "typed mutation idempotence boundary conflict outcome query failed: %s");
        // Both conflicts carry the same request id, so the second record must not replace the
        // first.
        if (MurreProbeOneRowU64(chunk, 0, not_recorded) != 2) throw InternalException(not_recorded);
    }

    apply(o, 9);
    const auto scope =
        " WHERE group_id = " + MurreProbeSqlLiteral(group) + " AND catalog_id = " + MurreProbeSqlLiteral(catalog);
    {
        // There is no tenant filter, so the count takes in the append of the first tenant and the
        // schema entry of the other. The two conflict records share the request id and would raise
        // the count to 4 if they were not excluded.
        auto chunk = MurreProbeFirstChunk(con,
                                          "SELECT count(*)::UBIGINT FROM murre_internal.result_cache" + scope +
                                              " AND request_id = " + MurreProbeSqlLiteral(append_id) +
                                              " AND outcome_code <> 'request_identity_conflict'",
                                          "typed mutation idempotence boundary cross-tenant query failed: %s");
        // A missing row reads as 0 and so ends in the error below, which reports the count.
        const auto count = chunk && chunk->size() > 0 ? chunk->GetValue(0, 0).GetValue<uint64_t>() : 0;
        if (count != 2) {
            throw InternalException(
                "typed mutation idempotence boundary expected same request id in two tenants, got %llu",
                static_cast<unsigned long long>(count));
        }
    }

    // Index 3 lies behind the group's index of 9, so this is a late redelivery and must not pull
    // the index back.
    apply(a, 3);
    uint64_t index = 0;
    if (!services.applied_index(con, group, index) || index != 9) {
        throw InternalException("typed mutation idempotence boundary stale replay changed applied watermark");
    }

    // The colon in the prefix limits the match to the ids ending in :schema, :table and
    // :append_chunk. The tenant filter is needed as well, because the other tenant used the same
    // append id. The text stops after outcome_code so that each query below can add its own
    // comparison.
    const auto session_records = "SELECT count(*)::UBIGINT FROM murre_internal.result_cache" + scope +
                                 " AND tenant_id = " + MurreProbeSqlLiteral(tenant) + " AND starts_with(request_id, '" +
                                 session + ":') AND outcome_code ";
    {
        auto chunk = MurreProbeFirstChunk(con, session_records + "<> 'request_identity_conflict'",
                                          "typed mutation idempotence boundary dedup query failed: %s");
        const auto count =
            MurreProbeOneRowU64(chunk, 0, "typed mutation idempotence boundary dedup query expected one result row");
        if (count != 3) {
            throw InternalException("typed mutation idempotence boundary expected three dedup records, got %llu",
                                    static_cast<unsigned long long>(count));
        }
    }
    {
        // Three records without a conflict and three with ok together mean that none of them ended
        // in some other outcome.
        auto chunk = MurreProbeFirstChunk(con, session_records + "= 'ok'",
                                          "typed mutation idempotence boundary result-cache query failed: %s");
        const auto count = MurreProbeOneRowU64(
            chunk, 0, "typed mutation idempotence boundary result-cache query expected one result row");
        if (count != 3) {
            throw InternalException("typed mutation idempotence boundary expected three result-cache records, got %llu",
                                    static_cast<unsigned long long>(count));
        }
    }
    {
        auto chunk = MurreProbeFirstChunk(
            con,
            "SELECT count(*)::UBIGINT, max(applied_index)::UBIGINT FROM murre_internal.dedup_watermark" + scope +
                " AND tenant_id = " + MurreProbeSqlLiteral(tenant) + " AND session_id = '" + session + "'",
            "typed mutation idempotence boundary dedup watermark query failed: %s");
        const char* one_row = "typed mutation idempotence boundary dedup watermark query expected one result row";
        const auto count = MurreProbeOneRowU64(chunk, 0, one_row), at = MurreProbeOneRowU64(chunk, 1, one_row);
        // The session's row has to stay at the index of the first append. The replays at 4 to 6
        // and the conflicts at 7 and 8 must not move it, although the group's own index has
        // reached 9.
        if (count != 1 || at != 3) {
            throw InternalException(
                "typed mutation idempotence boundary expected one dedup watermark at index 3, got count=%llu "
                "index=%llu",
                static_cast<unsigned long long>(count), static_cast<unsigned long long>(at));
        }
    }
    {
        const char* missing =
            "typed mutation idempotence boundary watermark index does not distinguish legacy sessions";
        // Reads the index definition as text, because the index name alone does not show that
        // request_epoch stands directly before session_id in it.
        auto chunk = MurreProbeFirstChunk(con,
                                          "SELECT count(*)::UBIGINT FROM duckdb_indexes() WHERE schema_name = "
                                          "'murre_internal' AND index_name = 'murre_dedup_watermark_identity_v2_idx' "
                                          "AND contains(sql, 'request_epoch, session_id')",
                                          "typed mutation idempotence boundary watermark-index query failed: %s");
        if (MurreProbeOneRowU64(chunk, 0, missing) != 1) throw InternalException(missing);
    }

    apply(d1, 10);
    apply(d2, 11);
    {
        const char* not_idempotent = "typed mutation idempotence boundary duplicate table DDL was not idempotent";
        auto chunk =
            MurreProbeFirstChunk(con,
                                 "SELECT outcome_code FROM murre_internal.result_cache" + scope +
                                     " AND tenant_id = " + MurreProbeSqlLiteral(tenant) +
                                     " AND request_id = " + MurreProbeSqlLiteral(session + "_dup_table:req"),
                                 "typed mutation idempotence boundary duplicate table result query failed: %s");
        if (!chunk || chunk->size() != 1 || chunk->GetValue(0, 0).ToString() != "ok") {
            throw InternalException(not_idempotent);
        }
    }
    // An entry that creates nothing new still has to consume its index, so the two repeated DDL
    // entries take the group from 9 to 11.
    if (!services.applied_index(con, group, index) || index != 11) {
        throw InternalException("typed mutation idempotence boundary duplicate table did not advance watermark");
    }
    {
        const char* duplicated =
            "typed mutation idempotence boundary duplicate table created duplicate physical tables";
        auto chunk = MurreProbeFirstChunk(
            con,
            "SELECT count(*)::UBIGINT FROM information_schema.tables WHERE table_schema = " +
                MurreProbeSqlLiteral(physical) + " AND table_name = " + MurreProbeSqlLiteral(table),
            "typed mutation idempotence boundary duplicate table physical lookup failed: %s");
        if (MurreProbeOneRowU64(chunk, 0, duplicated) != 1) throw InternalException(duplicated);
    }
    // The figures repeat what the checks have established; n = 5 gives ok,2,11,3,3,1.
    return "ok,2," + MurreProbeU64(2 * n + 1) + ",3,3,1";
}

}  // namespace duckdb

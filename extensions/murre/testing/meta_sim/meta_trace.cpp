/*
 * Encodes a trace entry into the Raft payloads that create its schema and table and append its
 * row, and registers under each payload's hash what it means. Committed entries arrive as bare
 * bytes, so the nodes and the final check look their meaning up by hash; a payload must therefore
 * be encoded before it can be understood. The run's ledger keeps the hash seen at each index, and
 * the expected rows are built by adding up those meanings.
 */
#include "extensions/murre/testing/meta_sim/meta_trace.hpp"

#include <unordered_map>

#include "common/fnv1a.hpp"
#include "duckdb.hpp"
#include "extensions/murre/apply/replicated/catalog_scope.hpp"
#include "extensions/murre/wire/murre_typed_mutation_entries.hpp"
#include "extensions/murre/wire/murre_typed_payloads.hpp"

namespace murre::sim {

namespace {

// One run number for every node: each node applies into a database of its own.
constexpr const char* kCatalog = "meta_sim_catalog_1";
constexpr const char* kSession = "meta_sim_session_1";

std::unordered_map<std::uint64_t, MetaEntryMeaning>& meanings() {
    static std::unordered_map<std::uint64_t, MetaEntryMeaning> m;
    return m;
}

}  // namespace

std::string MetaTraceEntry::text() const {
    return std::to_string(group) + "|" + std::to_string(tenant) + "|" + std::to_string(table) + "|" + request_id + "|" +
           std::to_string(row_id) + "|" + std::to_string(value);
}

std::uint64_t MetaPayloadHash(const std::string& payload) {
    return qm::fnv1a64(payload);
}

MetaEncoded EncodeMetaTraceEntry(const MetaTraceEntry& e) {
    using duckdb::LogicalType;
    const std::string group = "gsm" + std::to_string(e.group), tenant = "tenant_" + std::to_string(e.tenant);
    const std::string schema = "mtrace_sm_1_g" + std::to_string(e.group) + "_t" + std::to_string(e.tenant);
    const std::string table = "tbl_" + std::to_string(e.table);
    const std::string schema_key = group + "|" + schema, table_key = schema_key + "|" + table;
    MetaEntryMeaning m;
    m.schema_key = schema_key;
    m.table_key = table_key;
    m.stats_key = duckdb::MurreReplicatedPhysicalSchemaNameForScope(kCatalog, tenant, schema) + "." + table;

    MetaEncoded out;
    out.schema_key = schema_key;
    out.table_key = table_key;
    // The request id depends only on the schema key, so creates sent by two leaders are one
    // request.
    out.schema = duckdb::MurreEncodeReplicatedMutation(
        group, kCatalog, tenant, kSession, duckdb::MurreReplicatedPayloadType::CREATE_SCHEMA,
        std::string(kSession) + ":schema:" + schema_key, duckdb::MurreEncodeCreateSchemaPayload(schema), "");
    out.table = duckdb::MurreEncodeReplicatedCreateTableMutation(
        group, kCatalog, tenant, kSession, std::string(kSession) + ":table:" + table_key, schema, table,
        {"id", "value"}, {LogicalType::UBIGINT, LogicalType::VARCHAR}, {}, {}, {});
    duckdb::DataChunk chunk;
    chunk.Initialize(duckdb::Allocator::DefaultAllocator(), {LogicalType::UBIGINT, LogicalType::VARCHAR}, 1);
    chunk.SetValue(0, 0, duckdb::Value::UBIGINT(e.row_id));
    chunk.SetValue(1, 0, duckdb::Value(std::to_string(e.value)));
    chunk.SetCardinality(1);
    out.append = duckdb::MurreEncodeReplicatedAppendChunkMutation(group, kCatalog, tenant, kSession, e.request_id,
                                                                  schema, table, chunk, "");

    // emplace keeps an existing meaning, so encoding the same create again for a later row changes
    // nothing.
    auto& known = meanings();
    m.kind = MetaEntryMeaning::schema;
    known.emplace(MetaPayloadHash(out.schema), m);
    m.kind = MetaEntryMeaning::table;
    known.emplace(MetaPayloadHash(out.table), m);
    m.kind = MetaEntryMeaning::append;
    // Scoped by group: the same request id in two groups counts as two requests.
    m.request_key = group + "|" + e.request_id;
    m.fingerprint = schema + "|" + table + "|" + std::to_string(e.row_id) + "|" + std::to_string(e.value);
    m.value = e.value;
    known.emplace(MetaPayloadHash(out.append), m);
    return out;
}

// The pointer stays valid when more meanings are added, as unordered_map does not move its
// elements on rehash.
const MetaEntryMeaning* FindMetaEntryMeaning(std::uint64_t payload_hash) {
    auto it = meanings().find(payload_hash);
    return it == meanings().end() ? nullptr : &it->second;
}

// Only appends make rows. A repeated request with the same fingerprint adds nothing, so value 50
// sent twice gives 1 row and sum 50; one with a different fingerprint is returned as a conflict.
std::optional<std::string> MetaExpectedRows::add(const MetaEntryMeaning& m) {
    if (m.kind != MetaEntryMeaning::append) return std::nullopt;
    auto [it, fresh] = requests_.try_emplace(m.request_key, m.fingerprint);
    if (!fresh) {
        if (it->second != m.fingerprint) return "request " + m.request_key + " came back with other content";
        return std::nullopt;
    }
    auto& t = tables_[m.stats_key];
    t.rows++;
    t.sum += m.value;
    return std::nullopt;
}

// Recording index 5 in an empty ledger makes 6 slots. The first nonzero hash stays, while a slot
// at 0 can still take one.
void MetaRunLedger::record(std::uint64_t index, std::uint64_t payload_hash) {
    if (committed.size() <= index) committed.resize(index + 1, 0);
    if (committed[index] == 0) committed[index] = payload_hash;
}

MetaRunLedger& CurrentMetaRunLedger() {
    static MetaRunLedger ledger;
    return ledger;
}

// Forgets the indexes of the previous run; registered meanings remain.
void ResetMetaRunLedger() {
    CurrentMetaRunLedger() = MetaRunLedger{};
}

}  // namespace murre::sim

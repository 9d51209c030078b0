/*
 * Keeps an in-memory map from tenant, catalog and table key to a table's grouping, and turns
 * groupings into byte records and back. The Prepare methods check their input and build a grouping
 * without storing it; Lookup sees it once it is handed to PublishCommittedRecord, which stamps the
 * applied index on it. One mutex guards the map, while encoding and decoding are static and touch
 * no shared state. The free functions at the end recognise the grouping options and refuse
 * multi-shard SQL.
 */
#include "extensions/murre/catalog/murre_sql_group_registry.hpp"

#include "duckdb/common/exception.hpp"
#include "duckdb/common/string_util.hpp"
#include "extensions/murre/wire/murre_little_endian.hpp"

namespace duckdb {

namespace {

// A grouping of one table that names no mode yet.
MurreSqlTableGrouping GroupingOf(const std::string& tenant_id, const std::string& catalog_id,
                                 const std::string& table_key) {
    MurreSqlTableGrouping grouping;
    grouping.tenant_id = tenant_id;
    grouping.catalog_id = catalog_id;
    grouping.table_key = table_key;
    return grouping;
}

// Writes the length as eight bytes, then the raw text, so a text may hold any byte without a
// terminator: "abc" takes 8 + 3 = 11 bytes.
void AppendText(std::string& out, const std::string& text) {
    MurreAppendLittleEndian<uint64_t>(out, text.size());
    out += text;
}

}  // namespace

// The static is built on the first call, which C++ makes thread-safe, and all callers in the
// process share it. That is why keys carry tenant and catalog as well as the table.
MurreMultiRaftSqlGroupRegistry& MurreMultiRaftSqlGroupRegistry::Instance() {
    static MurreMultiRaftSqlGroupRegistry registry;
    return registry;
}

bool MurreMultiRaftSqlGroupRegistry::Lookup(const std::string& tenant_id, const std::string& catalog_id,
                                            const std::string& table_key, MurreSqlTableGrouping& out) {
    std::lock_guard<std::mutex> guard(lock);
    auto found = committed.find(Key(tenant_id, catalog_id, table_key));
    if (found != committed.end()) {
        // Copied out under the lock, so the caller's grouping stays valid when a later publish
        // replaces the stored one.
        out = found->second;
        return true;
    }
    out = GroupingOf(tenant_id, catalog_id, table_key);
    return false;
}

MurreSqlTableGrouping MurreMultiRaftSqlGroupRegistry::PrepareNamedGroup(const std::string& tenant_id,
                                                                        const std::string& catalog_id,
                                                                        const std::string& table_key,
                                                                        const std::string& group) {
    if (table_key.empty() || group.empty()) {
        throw InvalidInputException("named group requires a table and a non-empty group name");
    }
    auto grouping = GroupingOf(tenant_id, catalog_id, table_key);
    grouping.mode = MurreSqlGroupMode::NAMED_GROUP;
    grouping.group_name = group;
    return grouping;
}

MurreSqlTableGrouping MurreMultiRaftSqlGroupRegistry::PrepareHashSharded(const std::string& tenant_id,
                                                                         const std::string& catalog_id,
                                                                         const std::string& table_key,
                                                                         const std::string& shard_key,
                                                                         uint32_t initial_groups) {
    if (table_key.empty() || shard_key.empty()) {
        throw InvalidInputException("hash shard requires a table and a non-empty shard key");
    }
    if (initial_groups < 1) throw InvalidInputException("hash shard requires initial_groups >= 1");
    MurreSqlTableGrouping previous;
    // Lookup takes the mutex itself and it is not recursive, so this method must not hold it here.
    bool known = Lookup(tenant_id, catalog_id, table_key, previous);
    auto grouping = GroupingOf(tenant_id, catalog_id, table_key);
    grouping.mode = MurreSqlGroupMode::HASH_SHARDED;
    grouping.shard_key_column = shard_key;
    grouping.initial_groups = initial_groups;
    // Sharding again moves the epoch on: a published epoch of 3 gives 4. An unknown table starts
    // at 1, and so does one published as a named group, whose epoch is 0.
    grouping.shard_epoch = known ? previous.shard_epoch + 1 : 1;
    return grouping;
}

bool MurreMultiRaftSqlGroupRegistry::PublishCommittedRecord(MurreSqlTableGrouping grouping, uint64_t applied_index) {
    std::lock_guard<std::mutex> guard(lock);
    grouping.commit_index = applied_index;
    // The key must copy its three strings before the grouping is moved into the map. A second
    // publish for the same key replaces the first, whatever the two indexes are.
    Key key(grouping.tenant_id, grouping.catalog_id, grouping.table_key);
    committed[key] = std::move(grouping);
    return true;
}

bool MurreMultiRaftSqlGroupRegistry::ProjectionDegraded() {
    // Records are published in process only, so the projection cannot fall behind a durable copy.
    return false;
}

// The field order and widths here must match DecodeRecord step by step. With all five texts empty
// a record is 17 + 1 + 40 + 1 + 16 = 75 bytes.
std::string MurreMultiRaftSqlGroupRegistry::EncodeRecord(const MurreSqlTableGrouping& grouping) {
    std::string out;
    AppendText(out, "MMRSQLGRP");
    out.push_back(1);
    AppendText(out, grouping.tenant_id);
    AppendText(out, grouping.catalog_id);
    AppendText(out, grouping.table_key);
    out.push_back(static_cast<char>(grouping.mode));
    AppendText(out, grouping.group_name);
    AppendText(out, grouping.shard_key_column);
    MurreAppendLittleEndian<uint64_t>(out, grouping.initial_groups);
    MurreAppendLittleEndian<uint64_t>(out, grouping.shard_epoch);
    return out;
}

bool MurreMultiRaftSqlGroupRegistry::DecodeRecord(const std::string& bytes, MurreSqlTableGrouping& out) {
    std::size_t at = 0;
    auto text = [&](std::string& value) {
        if (bytes.size() - at < 8) return false;
        const auto size = MurreReadLittleEndian<uint64_t>(bytes, at);
        at += 8;
        // Compared with the bytes left rather than as at + size, which a huge length could wrap.
        // The subtraction cannot wrap, since at never passes the end.
        if (size > bytes.size() - at) return false;
        value = bytes.substr(at, size);
        at += size;
        return true;
    };
    auto u64 = [&](uint64_t& value) {
        if (bytes.size() - at < 8) return false;
        value = MurreReadLittleEndian<uint64_t>(bytes, at);
        at += 8;
        return true;
    };
    MurreSqlTableGrouping grouping;
    std::string magic;
    // The bounds test comes before the read, so a record cut off after the magic is refused
    // without reading past its end.
    if (!text(magic) || magic != "MMRSQLGRP" || at >= bytes.size() || bytes[at++] != 1) return false;
    if (!text(grouping.tenant_id) || !text(grouping.catalog_id) || !text(grouping.table_key)) return false;
    if (at >= bytes.size()) return false;
    const auto mode = static_cast<uint8_t>(bytes[at++]);
    // Checked before the cast to the enum: 0 to 2 pass, 3 to 255 are refused. A new last mode must
    // move this bound.
    if (mode > static_cast<uint8_t>(MurreSqlGroupMode::HASH_SHARDED)) return false;
    grouping.mode = static_cast<MurreSqlGroupMode>(mode);
    uint64_t initial_groups = 0;
    // The group count travels as 64 bits but is kept in 32, so a larger one is refused rather than
    // truncated.
    if (!text(grouping.group_name) || !text(grouping.shard_key_column) || !u64(initial_groups) ||
        !u64(grouping.shard_epoch) || at != bytes.size() || initial_groups > UINT32_MAX) {
        return false;
    }
    grouping.initial_groups = static_cast<uint32_t>(initial_groups);
    // Assigned last, so a refused record leaves the caller's grouping untouched.
    out = std::move(grouping);
    return true;
}

// Case is ignored but the whole name must match: "MURRE_GROUP" counts, "murre_group_x" does not.
bool MurreIsGroupingOption(const std::string& key) {
    auto lowered = StringUtil::Lower(key);
    return lowered == "murre_group" || lowered == "murre_shard_key" || lowered == "murre_initial_groups";
}

bool MurreMultiRaftSqlMultiShardEnabled() {
    return false;
}

bool MurreMultiRaftDmlLiveExecutionActive() {
    return false;
}

const char* MurreMultiRaftMultiShardBlockedReason() {
    return "Multi-Raft table-sharded / cross-group SQL is not enabled on the public SQL path; use catalog_group for "
           "the GA single-group tenant/catalog path.";
}

// Callers put this ahead of multi-shard work; the Prepare methods do not consult the switch
// themselves.
void MurreRequireMultiShardSqlEnabled(const std::string& context) {
    if (!MurreMultiRaftSqlMultiShardEnabled()) {
        throw InvalidInputException(context + ": " + MurreMultiRaftMultiShardBlockedReason());
    }
}

}  // namespace duckdb

/*
 * Keeps the in-memory view of table groupings in step with committed records, ordered per table by
 * commit index. The Prepare methods build a candidate without installing it; publication installs
 * it once it has an applied index. A failed publication marks the registry degraded, and a full
 * replacement is then accepted only if its rows cover each failed index. Records, commit indexes
 * and the revision share one mutex, while the status flags are atomics. Test hooks that hold or
 * fail publications and the process-wide switch for multi-shard SQL live beside it.
 */
#include "extensions/murre/apply/dml/sql_group_registry.hpp"

#include <stdexcept>

#include "duckdb/common/exception.hpp"
#include "duckdb/common/string_util.hpp"
#include "extensions/murre/wire/murre_little_endian.hpp"

namespace duckdb {

namespace {

// Fills in the identity alone. The other fields keep the struct's defaults, which is the form
// PrepareDefault and a missed Lookup hand out as the default group.
MurreSqlTableGrouping GroupingOf(const std::string& tenant_id, const std::string& catalog_id,
                                 const std::string& table_key) {
    MurreSqlTableGrouping grouping;
    grouping.tenant_id = tenant_id;
    grouping.catalog_id = catalog_id;
    grouping.table_key = table_key;
    return grouping;
}

// Writes an 8-byte little-endian length and then the raw bytes, so "ab" takes 10 bytes and a text
// may contain any byte, NUL included.
void AppendText(std::string& out, const std::string& text) {
    MurreAppendLittleEndian<uint64_t>(out, text.size());
    out += text;
}

// Leaves out the identity and the commit index, because InstallRecordLocked compares only records
// that already share both.
bool SameContent(const MurreSqlTableGrouping& a, const MurreSqlTableGrouping& b) {
    return a.mode == b.mode && a.group_name == b.group_name && a.shard_key == b.shard_key &&
           a.initial_groups == b.initial_groups && a.shard_epoch == b.shard_epoch;
}

std::string KeyOf(const MurreSqlTableGrouping& grouping) {
    return MurreMultiRaftSqlGroupRegistry::Key(grouping.tenant_id, grouping.catalog_id, grouping.table_key);
}

// The publication pause: one state byte and a held slot with its own mutex.
enum class PauseState : uint8_t { disarmed = 0, armed = 1, held = 2, released = 3, stale_dropped = 4, timed_out = 5 };

// Arming leads to armed, the next ordinary publication moves it to held, and the release moves it
// to released. It becomes stale_dropped if the released record turns out to be too old, and
// timed_out if the record could not be copied into the slot.
std::atomic<uint8_t> g_pause_state{0};
std::mutex g_pause_mutex;
// Says whether the record and index below hold anything; all three are read and written under
// g_pause_mutex.
bool g_held_present = false;
MurreSqlTableGrouping g_held_record;
uint64_t g_held_index = 0;
// The number of coming publications that are to fail; each failing one uses up one unit.
std::atomic<uint64_t> g_failure_budget{0};

std::string PauseStateName(uint8_t state) {
    static const char* names[] = {"disarmed", "armed", "held", "released", "stale_publication_dropped", "timed_out"};
    return state <= 5 ? names[state] : "unknown";
}

// The release store pairs with the acquire loads in Publish and in the status getter.
void SetPause(PauseState state) {
    g_pause_state.store(static_cast<uint8_t>(state), std::memory_order_release);
}

std::atomic<bool> g_multi_shard_enabled{false};
// Version 0 means the capability is absent, and the switch above cannot be turned on while it is
// 0.
std::atomic<uint32_t> g_capability_version{0};

}  // namespace

// The switch has no default case; the return after it serves a value cast from outside the enum.
const char* MurreSqlGroupModeName(MurreSqlGroupMode mode) {
    switch (mode) {
        case MurreSqlGroupMode::DEFAULT_GROUP:
            return "default";
        case MurreSqlGroupMode::NAMED_GROUP:
            return "named_group";
        case MurreSqlGroupMode::HASH_SHARDED:
            return "hash_sharded";
    }
    return "unknown";
}

// A function-local static is constructed on first use, and the language makes that safe when
// several threads arrive at once.
MurreMultiRaftSqlGroupRegistry& MurreMultiRaftSqlGroupRegistry::Instance() {
    static MurreMultiRaftSqlGroupRegistry registry;
    return registry;
}

// Tenant and catalog carry their lengths, so a slash or colon inside a name cannot make two scopes
// collide: ("ab", "c", "t") gives "2:ab/1:c/t". The table key comes last and needs no length, and
// an empty one yields the scope prefix that ListForCatalog searches by.
std::string MurreMultiRaftSqlGroupRegistry::Key(const std::string& tenant_id, const std::string& catalog_id,
                                                const std::string& table_key) {
    return std::to_string(tenant_id.size()) + ":" + tenant_id + "/" + std::to_string(catalog_id.size()) + ":" +
           catalog_id + "/" + table_key;
}

// Builds the candidate from its arguments alone, without reading or changing the registry.
MurreSqlTableGrouping MurreMultiRaftSqlGroupRegistry::PrepareNamedGroup(const std::string& tenant_id,
                                                                        const std::string& catalog_id,
                                                                        const std::string& table_key,
                                                                        const std::string& group_name) {
    if (table_key.empty() || group_name.empty()) {
        throw InvalidInputException("named group requires a table and a non-empty group name");
    }
    auto grouping = GroupingOf(tenant_id, catalog_id, table_key);
    grouping.mode = MurreSqlGroupMode::NAMED_GROUP;
    grouping.group_name = group_name;
    return grouping;
}

// The epoch is derived from the installed record, so it moves on only after an earlier change has
// been published.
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
    const bool known = Lookup(tenant_id, catalog_id, table_key, previous);
    auto grouping = GroupingOf(tenant_id, catalog_id, table_key);
    grouping.mode = MurreSqlGroupMode::HASH_SHARDED;
    grouping.shard_key = shard_key;
    grouping.initial_groups = initial_groups;
    // A table already sharded at epoch 3 gets epoch 4; a table that is unknown, default or in a
    // named group starts at 1.
    grouping.shard_epoch = known && previous.mode == MurreSqlGroupMode::HASH_SHARDED ? previous.shard_epoch + 1 : 1;
    return grouping;
}

// Starts from a copy of the installed record, so the shard key is kept while the group count
// changes and the epoch goes up by one.
MurreSqlTableGrouping MurreMultiRaftSqlGroupRegistry::PrepareGroups(const std::string& tenant_id,
                                                                    const std::string& catalog_id,
                                                                    const std::string& table_key,
                                                                    uint32_t initial_groups) {
    if (initial_groups < 1) throw InvalidInputException("SET GROUPS requires initial_groups >= 1");
    MurreSqlTableGrouping current;
    if (!Lookup(tenant_id, catalog_id, table_key, current) || current.mode != MurreSqlGroupMode::HASH_SHARDED) {
        throw InvalidInputException("SET GROUPS requires a table already sharded with SHARD BY");
    }
    current.initial_groups = initial_groups;
    current.shard_epoch += 1;
    // The copy still has the commit index of the installed record, which does not belong to the
    // new candidate; publication sets the real one.
    current.commit_index = 0;
    return current;
}

MurreSqlTableGrouping MurreMultiRaftSqlGroupRegistry::PrepareDefault(const std::string& tenant_id,
                                                                     const std::string& catalog_id,
                                                                     const std::string& table_key) {
    if (table_key.empty()) throw InvalidInputException("default group requires a table");
    return GroupingOf(tenant_id, catalog_id, table_key);
}

// The output is written in both cases. False means no record is installed, which covers a table
// never published and one returned to the default group, and the output is then a default grouping
// with the identity filled in.
bool MurreMultiRaftSqlGroupRegistry::Lookup(const std::string& tenant_id, const std::string& catalog_id,
                                            const std::string& table_key, MurreSqlTableGrouping& out) {
    const auto key = Key(tenant_id, catalog_id, table_key);
    std::lock_guard<std::mutex> guard(lock);
    auto found = records.find(key);
    if (found != records.end()) {
        out = found->second;
        return true;
    }
    out = GroupingOf(tenant_id, catalog_id, table_key);
    return false;
}

// Returns copies taken under the lock, in key order. Tables in the default group do not appear,
// because installing a default grouping erases the record.
std::vector<MurreSqlTableGrouping> MurreMultiRaftSqlGroupRegistry::ListForCatalog(const std::string& tenant_id,
                                                                                  const std::string& catalog_id) {
    // Every key of the catalog starts with its scope prefix and they sort together.
    const auto prefix = Key(tenant_id, catalog_id, "");
    std::vector<MurreSqlTableGrouping> out;
    std::lock_guard<std::mutex> guard(lock);
    for (auto it = records.lower_bound(prefix); it != records.end() && it->first.compare(0, prefix.size(), prefix) == 0;
         ++it) {
        out.push_back(it->second);
    }
    return out;
}

// DecodeRecord reads the fields in exactly this order, so the two change together. The commit
// index is left out, since it is known only once the record is committed.
std::string MurreMultiRaftSqlGroupRegistry::EncodeRecord(const MurreSqlTableGrouping& grouping) {
    std::string out;
    AppendText(out, "MMRSQLGRP");
    // The format byte sits at offset 17, after the 8-byte length and the 9 characters of the tag;
    // the decoder accepts no value but 1.
    out.push_back(1);
    AppendText(out, grouping.tenant_id);
    AppendText(out, grouping.catalog_id);
    AppendText(out, grouping.table_key);
    out.push_back(static_cast<char>(grouping.mode));
    AppendText(out, grouping.group_name);
    AppendText(out, grouping.shard_key);
    MurreAppendLittleEndian<uint64_t>(out, grouping.initial_groups);
    MurreAppendLittleEndian<uint64_t>(out, grouping.shard_epoch);
    return out;
}

// Parses into a local grouping and assigns the output only at the end, so a refused record leaves
// the caller's value as it was. The bytes must be used up exactly: truncated input and trailing
// bytes are both refused.
bool MurreMultiRaftSqlGroupRegistry::DecodeRecord(const std::string& bytes, MurreSqlTableGrouping& out) {
    std::size_t at = 0;
    auto text = [&](std::string& value) {
        if (bytes.size() - at < 8) return false;
        const auto size = MurreReadLittleEndian<uint64_t>(bytes, at);
        at += 8;
        // The size is compared with the bytes left instead of being added to the offset, since a
        // huge size could wrap that sum and pass. The offset never goes beyond the end, so the
        // subtraction cannot wrap either.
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
    // The bound is tested before the byte is read, and the read also steps over it; the order of
    // these conditions matters.
    if (!text(magic) || magic != "MMRSQLGRP" || at >= bytes.size() || bytes[at++] != 1) return false;
    if (!text(grouping.tenant_id) || !text(grouping.catalog_id) || !text(grouping.table_key)) return false;
    if (at >= bytes.size()) return false;
    const auto mode = static_cast<uint8_t>(bytes[at++]);
    uint64_t initial_groups = 0;
    if (!text(grouping.group_name) || !text(grouping.shard_key) || !u64(initial_groups) || !u64(grouping.shard_epoch) ||
        at != bytes.size()) {
        return false;
    }
    // The range checks come before the casts: a group count of 4294967297 would otherwise be cut
    // down to 1.
    if (mode > static_cast<uint8_t>(MurreSqlGroupMode::HASH_SHARDED) || grouping.table_key.empty() ||
        initial_groups > UINT32_MAX) {
        return false;
    }
    grouping.mode = static_cast<MurreSqlGroupMode>(mode);
    grouping.initial_groups = static_cast<uint32_t>(initial_groups);
    // Each mode must carry what it needs: a group name, or a shard key with at least one group. A
    // default record must have all of these fields empty or zero.
    switch (grouping.mode) {
        case MurreSqlGroupMode::NAMED_GROUP:
            if (grouping.group_name.empty()) return false;
            break;
        case MurreSqlGroupMode::HASH_SHARDED:
            if (grouping.shard_key.empty() || grouping.initial_groups == 0) return false;
            break;
        case MurreSqlGroupMode::DEFAULT_GROUP:
            if (!grouping.group_name.empty() || !grouping.shard_key.empty() || grouping.initial_groups != 0 ||
                grouping.shard_epoch != 0) {
                return false;
            }
            break;
    }
    out = std::move(grouping);
    return true;
}

// The caller holds the lock. With index 7 installed, a record at 5 is refused, one at 9 replaces
// it, and another at 7 is accepted only as an exact repeat. For a default grouping, a repeat means
// that no record is installed.
bool MurreMultiRaftSqlGroupRegistry::InstallRecordLocked(const MurreSqlTableGrouping& grouping) {
    const auto key = KeyOf(grouping);
    auto seen = commit_indexes.find(key);
    if (seen != commit_indexes.end()) {
        if (grouping.commit_index < seen->second) return false;
        if (grouping.commit_index == seen->second) {
            auto installed = records.find(key);
            if (grouping.mode == MurreSqlGroupMode::DEFAULT_GROUP) return installed == records.end();
            return installed != records.end() && SameContent(installed->second, grouping);
        }
    }
    // The index is kept for default groupings too, although their record is erased; without it a
    // late, older record could bring the table's former grouping back.
    commit_indexes[key] = grouping.commit_index;
    if (grouping.mode == MurreSqlGroupMode::DEFAULT_GROUP) {
        records.erase(key);
    } else {
        records[key] = grouping;
    }
    return true;
}

// The caller holds the lock. Both maps are rebuilt from the given rows, so a table absent from
// them loses its commit index as well. If a key occurs twice, the later row wins.
void MurreMultiRaftSqlGroupRegistry::ReplaceAllLocked(const std::vector<MurreSqlTableGrouping>& groupings) {
    records.clear();
    commit_indexes.clear();
    for (auto& grouping : groupings) {
        if (grouping.table_key.empty()) continue;
        const auto key = KeyOf(grouping);
        commit_indexes[key] = grouping.commit_index;
        if (grouping.mode == MurreSqlGroupMode::DEFAULT_GROUP) {
            records.erase(key);
        } else {
            records[key] = grouping;
        }
    }
}

// Remembers which table failed and the highest index at which it did, which is what
// ReplaceAllIfRevision must see covered before the registry counts as whole again.
void MurreMultiRaftSqlGroupRegistry::RecordFailure(const std::string& key, uint64_t applied_index,
                                                   const std::string& error) {
    failures.fetch_add(1, std::memory_order_acq_rel);
    try {
        std::lock_guard<std::mutex> guard(lock);
        auto& highest = degraded_keys[key];
        // Failures at 12 and then 9 leave 12, so a row that covers only the later failure is not
        // enough.
        highest = std::max(highest, applied_index);
        last_error = error.empty() ? "unknown SQL-group registry projection failure" : error;
        degraded.store(true, std::memory_order_release);
    } catch (...) {
        // Reached when the bookkeeping itself throws, for instance for lack of memory. The list of
        // failed keys is then incomplete, so replacements are refused. Setting this flag before
        // degraded means that a reader who sees degraded also sees lost.
        lost.store(true, std::memory_order_release);
        degraded.store(true, std::memory_order_release);
    }
}

// Errors raised inside the try become a recorded failure and a false result instead of an
// exception. True also covers a record that was parked by the pause or dropped as stale, so it
// does not prove that the record is now installed.
bool MurreMultiRaftSqlGroupRegistry::Publish(MurreSqlTableGrouping grouping, uint64_t applied_index, bool released) {
    const auto key = KeyOf(grouping);
    try {
        if (applied_index == 0) {
            throw std::runtime_error("SQL-group committed publication requires a nonzero applied index");
        }
        // Only the armed state diverts a record, so one is held and those after it go through.
        // That is how a held record at index 7 can be overtaken by one at 9.
        if (!released && g_pause_state.load(std::memory_order_acquire) == static_cast<uint8_t>(PauseState::armed)) {
            std::lock_guard<std::mutex> guard(g_pause_mutex);
            try {
                g_held_record = grouping;
                g_held_index = applied_index;
                g_held_present = true;
            } catch (...) {
                g_held_present = false;
                SetPause(PauseState::timed_out);
                throw std::runtime_error("SQL-group publication pause could not hold the record");
            }
            // Set while g_pause_mutex is still held, so a release that finds the slot filled also
            // finds the state at held.
            SetPause(PauseState::held);
            return true;
        }
        auto budget = g_failure_budget.load(std::memory_order_acquire);
        // Takes one unit without going below zero. A failed exchange reloads the budget, while a
        // successful one leaves the old, nonzero value, which the next check reads as the order to
        // fail. A budget of 2 fails two publications and lets the third pass.
        while (budget > 0 && !g_failure_budget.compare_exchange_weak(budget, budget - 1)) {
        }
        if (budget > 0) throw std::runtime_error("injected SQL-group registry projection failure");
        grouping.commit_index = applied_index;
        std::lock_guard<std::mutex> guard(lock);
        // An exact repeat counts as installed and raises the revision too. A refused older record
        // leaves the revision alone, and only a released one is reported through the pause state.
        if (InstallRecordLocked(grouping)) {
            revision += 1;
        } else if (g_pause_state.load(std::memory_order_acquire) == static_cast<uint8_t>(PauseState::released)) {
            SetPause(PauseState::stale_dropped);
        }
        return true;
    } catch (std::exception& e) {
        // Leaving the try has already released the registry lock, which RecordFailure takes
        // itself.
        RecordFailure(key, applied_index, e.what());
    } catch (...) {
        RecordFailure(key, applied_index, "");
    }
    return false;
}

bool MurreMultiRaftSqlGroupRegistry::PublishCommittedRecord(MurreSqlTableGrouping grouping, uint64_t applied_index) {
    return Publish(std::move(grouping), applied_index, false);
}

bool MurreMultiRaftSqlGroupRegistry::ProjectionDegraded() const {
    return degraded.load(std::memory_order_acquire);
}

// The counters are atomics and are read without the lock; the error text is a string that
// RecordFailure changes, so it is copied under it.
MurreSqlGroupProjectionStatus MurreMultiRaftSqlGroupRegistry::ProjectionStatus() {
    MurreSqlGroupProjectionStatus status;
    status.failures = failures.load(std::memory_order_acquire);
    status.degraded = degraded.load(std::memory_order_acquire);
    std::lock_guard<std::mutex> guard(lock);
    status.last_error = last_error;
    return status;
}

// Read this before collecting the rows for ReplaceAllIfRevision and pass it on, so that a
// publication landing in between is noticed.
uint64_t MurreMultiRaftSqlGroupRegistry::PublicationRevision() {
    std::lock_guard<std::mutex> guard(lock);
    return revision;
}

// Installs a full set of rows only if nothing was published since the caller read the revision;
// otherwise newer records would be overwritten, and the caller has to collect the rows again. On
// false nothing has changed.
bool MurreMultiRaftSqlGroupRegistry::ReplaceAllIfRevision(std::vector<MurreSqlTableGrouping> groupings,
                                                          uint64_t expected_revision) {
    std::lock_guard<std::mutex> guard(lock);
    if (expected_revision != revision) return false;
    // A failed publication does not raise the revision, so the check above cannot detect it and
    // the rows are compared with the failed keys here.
    if (degraded.load(std::memory_order_acquire)) {
        if (lost.load(std::memory_order_acquire)) return false;
        std::map<std::string, uint64_t> covered;
        for (auto& grouping : groupings) {
            // Default rows count as cover too, so a table that failed while going back to the
            // default group needs its default row in the set.
            if (!grouping.table_key.empty()) covered[KeyOf(grouping)] = grouping.commit_index;
        }
        if (!degraded_keys.empty() && covered.empty()) return false;
        for (auto& degraded_key : degraded_keys) {
            auto found = covered.find(degraded_key.first);
            // A table that failed at index 12 needs a row with commit index 12 or higher; one
            // missing or older row refuses the whole set.
            if (found == covered.end() || found->second < degraded_key.second) return false;
        }
    }
    ReplaceAllLocked(groupings);
    // The registry is whole again, but the failure counter stays as a running total.
    degraded.store(false, std::memory_order_release);
    degraded_keys.clear();
    last_error.clear();
    revision += 1;
    return true;
}

// Clears the registry's own state only; the pause, the failure budget and the multi-shard switch
// are globals and keep their values.
void MurreMultiRaftSqlGroupRegistry::ResetForTesting() {
    std::lock_guard<std::mutex> guard(lock);
    records.clear();
    commit_indexes.clear();
    degraded_keys.clear();
    last_error.clear();
    revision = 0;
    failures.store(0);
    lost.store(false);
    degraded.store(false);
}

// Passes the released flag, so the record goes past the pause and is not held a second time.
bool MurrePublishHeldSqlGroupRecord(MurreSqlTableGrouping grouping, uint64_t applied_index) {
    return MurreMultiRaftSqlGroupRegistry::Instance().Publish(std::move(grouping), applied_index, true);
}

// Reads the digits after the prefix and ignores what follows them, so "ok,applied_index=42,x"
// gives 42. The output is written only on success.
bool MurreTryParseSqlGroupCommitResult(const std::string& text, uint64_t& applied_index) {
    static const std::string prefix = "ok,applied_index=";
    if (text.compare(0, prefix.size(), prefix) != 0) return false;
    uint64_t value = 0;
    size_t digits = 0;
    for (size_t i = prefix.size(); i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
        auto digit = static_cast<uint64_t>(text[i] - '0');
        // Tests for overflow before multiplying: 18446744073709551615 is still accepted and
        // 18446744073709551616 is refused.
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    // Zero is refused like a missing number, since Publish needs a nonzero index.
    if (digits == 0 || value == 0) return false;
    applied_index = value;
    return true;
}

// Returns the budget that was left, so a test can see how many failures were not used up.
uint64_t MurreSetSqlGroupPublicationFailuresForTesting(uint64_t budget) {
    return g_failure_budget.exchange(budget);
}

// Arming empties the slot and waits for the next publication; a record still held from before is
// discarded. Disarming publishes the held record, if there is one, and the returned name shows how
// that ended.
std::string MurreSetSqlGroupPublicationPauseForTesting(bool armed) {
    if (armed) {
        {
            std::lock_guard<std::mutex> guard(g_pause_mutex);
            g_held_present = false;
        }
        SetPause(PauseState::armed);
        return PauseStateName(g_pause_state.load());
    }
    MurreSqlTableGrouping record;
    uint64_t index = 0;
    // The slot is emptied under its mutex, but publishing waits until the mutex is released, so
    // the registry lock is not taken inside it.
    bool present = false;
    {
        std::lock_guard<std::mutex> guard(g_pause_mutex);
        present = g_held_present;
        if (present) {
            record = std::move(g_held_record);
            index = g_held_index;
            g_held_present = false;
        }
    }
    uint8_t expected = static_cast<uint8_t>(PauseState::held);
    // The state moves to released before the record is published, because Publish reports a stale
    // record only from that state. With nothing held, the pause simply ends as disarmed.
    if (!present || !g_pause_state.compare_exchange_strong(expected, static_cast<uint8_t>(PauseState::released))) {
        SetPause(PauseState::disarmed);
        return PauseStateName(g_pause_state.load());
    }
    MurrePublishHeldSqlGroupRecord(std::move(record), index);
    return PauseStateName(g_pause_state.load());
}

std::string MurreSqlGroupPublicationPauseStatusForTesting() {
    return PauseStateName(g_pause_state.load(std::memory_order_acquire));
}

bool MurreMultiRaftSqlMultiShardEnabled() {
    return g_multi_shard_enabled.load(std::memory_order_acquire);
}

// Turning the switch on needs a nonzero capability version, so that has to be set first; turning
// it off works at any time.
void MurreSetMultiRaftSqlMultiShardEnabled(bool enabled) {
    if (enabled && g_capability_version.load(std::memory_order_acquire) == 0) {
        throw std::runtime_error(
            "Probe-only Multi-Raft table-sharded / cross-group SQL cannot be enabled until the internal M7-8 SQL "
            "transaction capability is available.");
    }
    g_multi_shard_enabled.store(enabled, std::memory_order_release);
}

void MurreSetMultiRaftSqlMultiShardCapabilityVersion(uint32_t version) {
    g_capability_version.store(version, std::memory_order_release);
    // Losing the capability turns the switch off as well. Setting a version again later does not
    // turn it back on.
    if (version == 0) g_multi_shard_enabled.store(false, std::memory_order_release);
}

uint32_t MurreMultiRaftSqlMultiShardCapabilityVersion() {
    return g_capability_version.load(std::memory_order_acquire);
}

// Cluster ABI versions 3 and up give capability 1, while 2 and below give 0.
uint32_t MurreMultiRaftSqlCapabilityFromClusterAbi(uint64_t cluster_abi_version) {
    return cluster_abi_version > 2 ? 1 : 0;
}

const char* MurreMultiRaftMultiShardBlockedReason() {
    return "Multi-Raft table-sharded / cross-group SQL is not enabled on the public SQL path; use catalog_group for "
           "the GA single-group tenant/catalog path.";
}

// The guard for statements that need multi-shard SQL: it throws with the caller's context in front
// of the reason, so the user sees which statement was refused.
void MurreRequireMultiShardSqlEnabled(const std::string& context) {
    if (!MurreMultiRaftSqlMultiShardEnabled()) {
        throw InvalidInputException(context + ": " + MurreMultiRaftMultiShardBlockedReason());
    }
}

// The key is lowered first, so "MURRE_GROUP" matches as well.
bool MurreIsGroupingOption(const std::string& key) {
    auto lowered = StringUtil::Lower(key);
    return lowered == "murre_group" || lowered == "murre_shard_key" || lowered == "murre_initial_groups";
}

}  // namespace duckdb

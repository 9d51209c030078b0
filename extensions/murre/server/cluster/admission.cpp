/*
 * Decides whether a typed mutation, a catalog-group metadata lease or a catalog load may start,
 * and counts those in progress. Mutations and leases share admission_lock and the lane and group
 * counts, so a lease takes room that a mutation could have used; catalog loads have a lock and a
 * count of their own. An admitted mutation gives its counts back through its token, a lease
 * through its finish call or the session-wide one, a load through its own finish call. Refusals
 * are returned as formatted text, not thrown.
 */
#include "extensions/murre/server/cluster/admission.hpp"

#include <vector>

#include "extensions/murre/wire/murre_rejection.hpp"

namespace duckdb {
namespace {

constexpr char kSep = '\x1F';
constexpr uint8_t kProposalOverloaded = 2;  // retry_later
constexpr uint8_t kCatalogLoadOverloaded = 4;
constexpr uint8_t kCatalogGroupCommitRejected = 10;
// These two payload types skip the lane and group limits even when a group is given; the total,
// tenant and catalog limits still apply to them.
constexpr uint32_t kAppendChunk = 3;
constexpr uint32_t kReadBarrier = 14;

// Lifts a high-water mark and never lowers it. A failed exchange reloads seen: if the mark is 5,
// value is 7 and another thread stores 9 first, seen becomes 9 and the loop ends with 9 kept.
void Raise(std::atomic<uint64_t>& mark, uint64_t value) {
    auto seen = mark.load(std::memory_order_relaxed);
    while (seen < value && !mark.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

void Add(std::atomic<uint64_t>& counter) {
    counter.fetch_add(1, std::memory_order_relaxed);
}

// Reads an absent key as 0 without inserting it, which operator[] would do; stray zero entries
// would inflate the map sizes that Snapshot reports.
uint64_t Get(const MurreAdmissionCounts& counts, const std::string& key) {
    auto it = counts.find(key);
    return it == counts.end() ? 0 : it->second;
}

// Erases the entry when its count goes from 1 to 0, so the maps hold just the keys in use and
// don't grow with each tenant or catalog ever seen.
void Drop(MurreAdmissionCounts& counts, const std::string& key) {
    auto it = counts.find(key);
    if (it == counts.end()) return;
    if (it->second >= 2) {
        --it->second;
    } else {
        counts.erase(it);
    }
}

std::string Reject(uint8_t rejection_class, std::vector<MurreRejectionDetail> details) {
    return MurreFormatRejection(rejection_class, details);
}

// The separator keeps tenant "a" with catalog "bc" apart from tenant "ab" with catalog "c". That
// holds as long as no part contains the separator itself.
std::string LaneKey(const std::string& group, const std::string& tenant, const std::string& catalog) {
    return group + kSep + tenant + kSep + catalog;
}

// For rejection messages, not for lookups: tenant "a/b" with catalog "c" reads the same as tenant
// "a" with catalog "b/c".
std::string LaneLabel(const std::string& group, const std::string& tenant, const std::string& catalog) {
    return group + "/" + tenant + "/" + catalog;
}

}  // namespace

MurreServerAdmission::MurreServerAdmission(LimitSource limits_p) : limits(std::move(limits_p)) {}

// Called before admission_lock is taken, so the limit source doesn't run under it. Without a
// source the default limits apply. Group and lane limits are raised to at least 1, while the
// others stay as read: a max_total of 0 refuses every typed mutation.
MurreAdmissionLimits MurreServerAdmission::ReadLimits() const {
    MurreAdmissionLimits read = limits ? limits(false) : MurreAdmissionLimits();
    read.max_per_group = std::max<uint64_t>(read.max_per_group, 1);
    read.max_per_lane = std::max<uint64_t>(read.max_per_lane, 1);
    return read;
}

// Needs admission_lock. The count passed in is the lane's value before this entry: 0 means the
// lane becomes active, so the group gains a parallel lane, while 1 just makes the lane 2. Returns
// how many lanes of the group are active.
uint64_t MurreServerAdmission::IncrementTypedMutationLaneLocked(const std::string& group, const std::string& lane,
                                                                uint64_t count) {
    lane_counts[lane] = count + 1;
    if (count == 0) ++group_lane_counts[group];
    return Get(group_lane_counts, group);
}

// Needs admission_lock. Mirrors the increment: the group loses a parallel lane when the lane's
// last entry goes, and a lane that isn't counted changes nothing.
void MurreServerAdmission::DecrementTypedMutationLaneLocked(const std::string& group, const std::string& lane) {
    auto it = lane_counts.find(lane);
    if (it == lane_counts.end()) return;
    if (it->second >= 2) {
        --it->second;
        return;
    }
    lane_counts.erase(it);
    Drop(group_lane_counts, group);
}

// Tests total, tenant, catalog, lane and group in that order, and the first full limit decides the
// rejection text. No count changes until all tests have passed, so a refusal has nothing to undo.
// After true, the caller must pass the token to FinishTypedMutationAdmission.
bool MurreServerAdmission::TryEnterTypedMutationAdmission(const std::string& tenant, const std::string& catalog,
                                                          const std::string& session, const std::string& group,
                                                          uint32_t payload_type,
                                                          MurreTypedMutationAdmissionToken& token,
                                                          std::string& rejection) {
    // Finish a token before reusing it: this reset forgets the counts an admitted one still holds.
    token = MurreTypedMutationAdmissionToken();
    const auto max = ReadLimits();
    std::lock_guard guard(admission_lock);
    const auto tenant_key = tenant;
    const auto catalog_key = tenant + kSep + catalog;
    const auto lane_key = LaneKey(group, tenant, catalog);
    const uint64_t tenant_count = Get(tenant_counts, tenant_key);
    const uint64_t catalog_count = Get(catalog_counts, catalog_key);
    const bool grouped = !group.empty() && payload_type != kAppendChunk && payload_type != kReadBarrier;
    bool reentrant = false;
    uint64_t group_count = 0, lane_count = 0;
    if (grouped) {
        auto owner = lease_owners.find(lane_key);
        // The session's own lease already holds one place in the lane and the group. With
        // max_per_lane at 1 that lease fills the lane: another session is refused because 1 >= 1,
        // while the holder skips both tests and isn't counted a second time.
        reentrant = owner != lease_owners.end() && owner->second == session;
        group_count = Get(group_counts, group);
        lane_count = Get(lane_counts, lane_key);
    }
    auto n = [](uint64_t v) { return std::to_string(v); };
    // The counts are those before this call, hence >=: with a limit of 4, the fourth mutation sees
    // 3 and enters, and the fifth sees 4 and is refused. A refusal here raises just the overall
    // rejection counter; the later ones also raise the counter of their own limit.
    if (typed_mutation_in_flight >= max.max_total) {
        Add(admission_rejections);
        rejection = Reject(kProposalOverloaded, {{"admission_lane", "typed_mutation"},
                                                 {"total_in_flight", n(typed_mutation_in_flight)},
                                                 {"max_total", n(max.max_total)}});
        return false;
    }
    if (tenant_count >= max.max_per_tenant) {
        Add(admission_rejections);
        Add(tenant_rejections);
        rejection = Reject(kProposalOverloaded, {{"admission_lane", "tenant_catalog"},
                                                 {"tenant", tenant},
                                                 {"tenant_in_flight", n(tenant_count)},
                                                 {"max_per_tenant", n(max.max_per_tenant)}});
        return false;
    }
    if (catalog_count >= max.max_per_catalog) {
        Add(admission_rejections);
        Add(catalog_rejections);
        rejection = Reject(kProposalOverloaded, {{"admission_lane", "tenant_catalog"},
                                                 {"catalog", tenant + "/" + catalog},
                                                 {"catalog_in_flight", n(catalog_count)},
                                                 {"max_per_catalog", n(max.max_per_catalog)}});
        return false;
    }
    if (grouped && !reentrant && lane_count >= max.max_per_lane) {
        Add(admission_rejections);
        Add(lane_rejections);
        rejection = Reject(kProposalOverloaded, {{"admission_lane", "tenant_catalog_lane"},
                                                 {"lane", LaneLabel(group, tenant, catalog)},
                                                 {"lane_in_flight", n(lane_count)},
                                                 {"max_per_lane", n(max.max_per_lane)}});
        return false;
    }
    if (grouped && !reentrant && group_count >= max.max_per_group) {
        Add(admission_rejections);
        Add(group_rejections);
        rejection = Reject(kProposalOverloaded, {{"admission_lane", "catalog_group"},
                                                 {"group", group},
                                                 {"group_in_flight", n(group_count)},
                                                 {"max_per_group", n(max.max_per_group)}});
        return false;
    }
    ++typed_mutation_in_flight;
    const uint64_t tenant_now = ++tenant_counts[tenant_key];
    const uint64_t catalog_now = ++catalog_counts[catalog_key];
    // The flags record what was really counted. The finish can't work that out again from the
    // lease table, since the lease may have ended or changed hands in the meantime.
    token.admitted = token.counted_total = token.counted_tenant = token.counted_catalog = true;
    token.tenant_key = tenant_key;
    token.catalog_key = catalog_key;
    token.group_key = group;
    token.lane_key = lane_key;
    if (grouped && !reentrant) {
        group_counts[group] = ++group_count;
        // Passes the old count and leaves the new one in lane_count for the high-water mark below:
        // from 0 the lane is stored as 1 and lane_count becomes 1.
        IncrementTypedMutationLaneLocked(group, lane_key, lane_count++);
        token.counted_group = token.counted_lane = true;
    }
    Raise(max_in_flight_observed, typed_mutation_in_flight);
    Raise(max_tenant_in_flight_observed, tenant_now);
    Raise(max_catalog_in_flight_observed, catalog_now);
    if (grouped) {
        Raise(max_group_in_flight_observed, group_count);
        Raise(max_lane_in_flight_observed, lane_count);
        auto lanes = group_lane_counts.find(group);
        if (lanes != group_lane_counts.end()) Raise(max_group_parallel_lanes_observed, lanes->second);
    }
    return true;
}

// Gives back exactly what the token's flags say was counted. Clearing admitted at the end makes a
// second call with the same token a no-op.
void MurreServerAdmission::FinishTypedMutationAdmission(MurreTypedMutationAdmissionToken& token) {
    if (!token.admitted) return;
    std::lock_guard guard(admission_lock);
    if (token.counted_total && typed_mutation_in_flight > 0) --typed_mutation_in_flight;
    if (token.counted_tenant) Drop(tenant_counts, token.tenant_key);
    if (token.counted_catalog) Drop(catalog_counts, token.catalog_key);
    if (token.counted_group) Drop(group_counts, token.group_key);
    if (token.counted_lane) DecrementTypedMutationLaneLocked(token.group_key, token.lane_key);
    token.admitted = false;
}

// Makes the session the owner of the lane formed by group, tenant and catalog. The lease counts
// once in the lane and the group but not in the total, tenant or catalog counts. A result starting
// with "ok" means the session holds the lease.
std::string MurreServerAdmission::EnterCatalogGroupMetadataLease(const std::string& group, const std::string& session,
                                                                 const std::string& tenant,
                                                                 const std::string& catalog) {
    if (tenant.empty() || catalog.empty()) {
        return Reject(kCatalogGroupCommitRejected, {{"reason", "missing_tenant_catalog_scope"}});
    }
    if (group.empty()) return Reject(kCatalogGroupCommitRejected, {{"reason", "empty_group"}});
    if (session.empty()) return Reject(kCatalogGroupCommitRejected, {{"reason", "empty_session"}});
    const auto max = ReadLimits();
    std::lock_guard guard(admission_lock);
    const auto lane_key = LaneKey(group, tenant, catalog);
    const auto label = LaneLabel(group, tenant, catalog);
    auto owner = lease_owners.find(lane_key);
    if (owner != lease_owners.end()) {
        // Entering again adds no count, so a single finish ends the lease however often the
        // session entered.
        if (owner->second == session) return "ok,reentrant";
        Add(admission_rejections);
        Add(lane_rejections);
        return Reject(kProposalOverloaded, {{"admission_lane", "tenant_catalog_lane"},
                                            {"lane", label},
                                            {"held_by_other_session", "true"},
                                            {"lane_in_flight", "1"},
                                            {"max_per_lane", std::to_string(max.max_per_lane)}});
    }
    const uint64_t g = Get(group_counts, group);
    const uint64_t l = Get(lane_counts, lane_key);
    // Mutations in flight on the lane count here too, even the same session's: with max_per_lane
    // at 1, one of them keeps the lease from being granted.
    if (l >= max.max_per_lane) {
        Add(admission_rejections);
        Add(lane_rejections);
        return Reject(kProposalOverloaded, {{"admission_lane", "tenant_catalog_lane"},
                                            {"lane", label},
                                            {"lane_in_flight", std::to_string(l)},
                                            {"max_per_lane", std::to_string(max.max_per_lane)}});
    }
    if (g >= max.max_per_group) {
        Add(admission_rejections);
        Add(group_rejections);
        return Reject(kProposalOverloaded, {{"admission_lane", "catalog_group"},
                                            {"group", group},
                                            {"group_in_flight", std::to_string(g)},
                                            {"max_per_group", std::to_string(max.max_per_group)}});
    }
    lease_owners[lane_key] = session;
    // Remembers the group so that the session-wide finish can lower its counts without taking the
    // lane key apart.
    lease_groups[lane_key] = group;
    group_counts[group] = g + 1;
    auto lanes = IncrementTypedMutationLaneLocked(group, lane_key, l);
    Raise(max_group_in_flight_observed, g + 1);
    Raise(max_lane_in_flight_observed, l + 1);
    Raise(max_group_parallel_lanes_observed, lanes);
    return "ok";
}

// Can be repeated: with no lease on the lane it answers "ok,no_lease". A lease that another
// session holds is left in place and the call is refused.
std::string MurreServerAdmission::FinishCatalogGroupMetadataLease(const std::string& group, const std::string& session,
                                                                  const std::string& tenant,
                                                                  const std::string& catalog) {
    if (tenant.empty() || catalog.empty()) {
        return Reject(kCatalogGroupCommitRejected, {{"reason", "missing_tenant_catalog_scope"}});
    }
    if (group.empty() || session.empty()) return "ok,no_lease";
    std::lock_guard guard(admission_lock);
    const auto lane_key = LaneKey(group, tenant, catalog);
    auto owner = lease_owners.find(lane_key);
    if (owner == lease_owners.end()) return "ok,no_lease";
    if (owner->second != session) {
        return Reject(kCatalogGroupCommitRejected, {{"reason", "lease_held_by_other_session"}});
    }
    lease_owners.erase(owner);
    lease_groups.erase(lane_key);
    Drop(group_counts, group);
    DecrementTypedMutationLaneLocked(group, lane_key);
    return "ok";
}

// Ends each lease the session still owns, in whatever group, by scanning the whole owner table.
// Mutations in flight are untouched, as their tokens return their own counts.
void MurreServerAdmission::FinishCatalogGroupMetadataLeasesForSession(const std::string& session) {
    if (session.empty()) return;
    std::lock_guard guard(admission_lock);
    for (auto it = lease_owners.begin(); it != lease_owners.end();) {
        if (it->second != session) {
            ++it;
            continue;
        }
        auto group = lease_groups.find(it->first);
        if (group != lease_groups.end()) {
            Drop(group_counts, group->second);
            DecrementTypedMutationLaneLocked(group->second, it->first);
            // Erased after both count updates, because they take the group name by reference from
            // this entry; the owner entry goes last for the same reason, as it supplies the lane
            // key.
            lease_groups.erase(group);
        }
        it = lease_owners.erase(it);
    }
}

// No token is handed out, so the caller must call FinishCatalogLoadAdmission exactly once after
// true and not at all after false; an extra call would free a place another load still uses. With
// a limit of 2, a third load is refused and told in_flight 2.
bool MurreServerAdmission::TryEnterCatalogLoadAdmission(std::string& rejection) {
    const auto max = limits ? limits(true).max_catalog_loads : MurreAdmissionLimits().max_catalog_loads;
    std::lock_guard guard(catalog_load_lock);
    if (catalog_load_active < max) {
        Raise(catalog_load_max_active_observed, ++catalog_load_active);
        return true;
    }
    Add(catalog_load_rejections);
    rejection = Reject(kCatalogLoadOverloaded,
                       {{"in_flight", std::to_string(catalog_load_active)}, {"max_active", std::to_string(max)}});
    return false;
}

void MurreServerAdmission::FinishCatalogLoadAdmission() {
    std::lock_guard guard(catalog_load_lock);
    // The test keeps an unmatched call from taking the count below zero.
    if (catalog_load_active > 0) --catalog_load_active;
}

// Takes the two locks one after the other, never together, so the load count may be from a
// slightly later moment than the rest. The map sizes equal the number of active keys because
// entries are erased at zero.
MurreAdmissionSnapshot MurreServerAdmission::Snapshot() const {
    MurreAdmissionSnapshot snapshot;
    {
        std::lock_guard guard(admission_lock);
        snapshot.in_flight = typed_mutation_in_flight;
        snapshot.tenants = tenant_counts.size();
        snapshot.catalogs = catalog_counts.size();
        snapshot.groups = group_counts.size();
        snapshot.lanes = lane_counts.size();
        // Can differ from in_flight either way: leases count in their group but not in in_flight,
        // and mutations without a group do the reverse.
        for (auto& [group, count] : group_counts) snapshot.group_sum += count;
    }
    std::lock_guard guard(catalog_load_lock);
    snapshot.catalog_load_active = catalog_load_active;
    return snapshot;
}

}  // namespace duckdb

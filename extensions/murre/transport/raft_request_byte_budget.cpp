/*
 * Counts the request bytes in flight towards a peer and refuses a request that would pass a limit.
 * TryReserve takes the limited amounts first and only then raises the class amounts, maxima and
 * transport gauges; Release undoes the amounts and gauges and leaves the maxima. A caller must
 * pair each successful TryReserve with one Release of the same bytes and class. Budgets are handed
 * out by a registry behind a mutex, while the amounts themselves are atomics changed without a
 * lock.
 */
#include "extensions/murre/transport/raft_request_byte_budget.hpp"

#include <mutex>
#include <unordered_map>

#include "extensions/murre/transport/raft_transport_counters.hpp"

namespace duckdb {

namespace {

// Adds `bytes` to `amount` unless that would pass `limit`.
bool BudgetAddWithin(std::atomic<uint64_t>& amount, uint64_t bytes, uint64_t limit) {
    // Tested first so that limit - bytes below cannot wrap around.
    if (bytes > limit) {
        return false;
    }
    // A failed exchange puts the current amount into seen, so the limit is tested again in each
    // round against what other threads have taken meanwhile.
    uint64_t seen = amount.load();
    do {
        // Compares without adding, so the sum cannot overflow. With limit 100 and bytes 30, a seen
        // of 70 is accepted and ends at 100, while 71 is refused.
        if (seen > limit - bytes) {
            return false;
        }
    } while (!amount.compare_exchange_weak(seen, seen + bytes));
    return true;
}

// References to what one class owns in the budget and in the transport counters, so that reserving
// and releasing need no branch per class for them.
struct BudgetClassFields {
    std::atomic<uint64_t>& amount;
    std::atomic<uint64_t>& maximum;
    std::atomic<uint64_t>& gauge;
    std::atomic<uint64_t>& gauge_max;
    std::atomic<uint64_t>& rejections;
};

BudgetClassFields BudgetFieldsOf(MurreRaftRequestByteBudgetState& budget, MurreRaftTrafficClass traffic_class) {
    auto& counters = GetMurreRaftTransportCounters();
    switch (traffic_class) {
        case MurreRaftTrafficClass::control:
            return {budget.control, budget.control_max, counters.http_multi_control_bytes_current,
                    counters.http_multi_control_bytes_max, counters.http_multi_control_byte_rejections};
        case MurreRaftTrafficClass::bulk:
            return {budget.bulk, budget.bulk_max, counters.http_multi_bulk_bytes_current,
                    counters.http_multi_bulk_bytes_max, counters.http_multi_bulk_byte_rejections};
        // Every value other than control and bulk is accounted as data. TryReserve and Release
        // treat the same values as non-control, so the two views agree.
        default:
            return {budget.data, budget.data_max, counters.http_multi_normal_bytes_current,
                    counters.http_multi_normal_bytes_max, counters.http_multi_normal_byte_rejections};
    }
}

}  // namespace

bool MurreRaftRequestByteBudgetState::TryReserve(uint64_t bytes, MurreRaftTrafficClass traffic_class) {
    auto& counters = GetMurreRaftTransportCounters();
    auto fields = BudgetFieldsOf(*this, traffic_class);
    bool reserved;
    // Control traffic is held only to the 64 MiB total and may use all of it; the other classes
    // must also fit into their 56 MiB.
    if (traffic_class == MurreRaftTrafficClass::control) {
        reserved = BudgetAddWithin(total, bytes, kMurreRaftPeerByteBudget);
    } else {
        reserved = BudgetAddWithin(non_control, bytes, kMurreRaftNonControlByteBudget);
        // Both amounts are taken or neither. With control holding 20 MiB and data 40 MiB, a data
        // request of 5 MiB fits the non-control limit (45 of 56) but not the total (65 of 64), so
        // its non-control share is given back.
        if (reserved && !BudgetAddWithin(total, bytes, kMurreRaftPeerByteBudget)) {
            if (!MurreSubtractRaftCounter(non_control, bytes)) {
                counters.http_multi_byte_accounting_underflows.fetch_add(1);
            }
            reserved = false;
        }
    }
    if (!reserved) {
        counters.http_multi_byte_budget_rejections.fetch_add(1);
        fields.rejections.fetch_add(1);
        return false;
    }
    // The class amounts have no limit of their own. They are raised only after the limits were
    // passed, so a refusal has nothing to undo here.
    uint64_t class_amount = fields.amount.fetch_add(bytes) + bytes;
    // The total is read afresh and can include what other threads reserved meanwhile, whereas
    // class_amount is the exact result of this thread's own addition.
    MurreRaiseRaftCounterMax(total_max, total.load());
    MurreRaiseRaftCounterMax(fields.maximum, class_amount);

    uint64_t all = counters.http_multi_request_bytes_current.fetch_add(bytes) + bytes;
    uint64_t gauge = fields.gauge.fetch_add(bytes) + bytes;
    MurreRaiseRaftCounterMax(counters.http_multi_request_bytes_max, all);
    MurreRaiseRaftCounterMax(fields.gauge_max, gauge);
    return true;
}

void MurreRaftRequestByteBudgetState::Release(uint64_t bytes, MurreRaftTrafficClass traffic_class) {
    auto& counters = GetMurreRaftTransportCounters();
    auto fields = BudgetFieldsOf(*this, traffic_class);
    bool short_of_bytes = false;
    if (!MurreSubtractRaftCounter(fields.amount, bytes)) {
        counters.http_multi_byte_accounting_underflows.fetch_add(1);
        short_of_bytes = true;
    }
    // Control traffic never entered non_control in TryReserve, so it must not be taken from it
    // here.
    if (traffic_class != MurreRaftTrafficClass::control && !MurreSubtractRaftCounter(non_control, bytes)) {
        counters.http_multi_byte_accounting_underflows.fetch_add(1);
        short_of_bytes = true;
    }
    if (!MurreSubtractRaftCounter(total, bytes)) {
        counters.http_multi_byte_accounting_underflows.fetch_add(1);
        return;
    }
    // The gauges are shared with the other budgets, so a release that this budget's own amounts
    // did not cover leaves them untouched.
    if (short_of_bytes) {
        return;
    }
    if (!MurreSubtractRaftCounter(fields.gauge, bytes)) {
        counters.http_multi_byte_accounting_underflows.fetch_add(1);
    }
    if (!MurreSubtractRaftCounter(counters.http_multi_request_bytes_current, bytes)) {
        counters.http_multi_byte_accounting_underflows.fetch_add(1);
    }
}

namespace {

struct SharedBudgetRegistry {
    std::mutex mutex;
    std::unordered_map<std::string, std::weak_ptr<MurreRaftRequestByteBudgetState>> budgets;
};

SharedBudgetRegistry& BudgetRegistry() {
    // Allocated once and never destroyed, so code that still runs while the process exits can use
    // it.
    static auto* registry = new SharedBudgetRegistry();
    return *registry;
}

// Each text behind its length, so that no two different tuples share a key.
std::string BudgetKey(const std::string& node_id, const std::string& cert_file, const std::string& key_file,
                      const std::string& client_ca_file) {
    std::string key;
    for (const std::string* text : {&node_id, &cert_file, &key_file, &client_ca_file}) {
        // "ab" and "c" give "2:ab1:c", while "a" and "bc" give "1:a2:bc"; joined without lengths,
        // both would read "abc". An empty text still contributes "0:".
        key += std::to_string(text->size());
        key += ':';
        key += *text;
    }
    return key;
}

}  // namespace

std::shared_ptr<MurreRaftRequestByteBudgetState> MurreSharedRaftByteBudgetForPeer(const std::string& node_id,
                                                                                  const std::string& cert_file,
                                                                                  const std::string& key_file,
                                                                                  const std::string& client_ca_file) {
    std::string key = BudgetKey(node_id, cert_file, key_file, client_ca_file);
    auto& registry = BudgetRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    // Each lookup walks the whole map and drops budgets that nobody holds any more. It must come
    // before the entry reference is taken, since erasing that entry would leave the reference
    // dangling.
    for (auto it = registry.budgets.begin(); it != registry.budgets.end();) {
        it = it->second.expired() ? registry.budgets.erase(it) : std::next(it);
    }
    auto& entry = registry.budgets[key];
    // A new entry and an expired one both yield null here and get a fresh budget. The mutex is
    // held until the entry is set, so two callers with the same key cannot create two budgets.
    if (auto budget = entry.lock()) {
        return budget;
    }
    auto budget = std::make_shared<MurreRaftRequestByteBudgetState>();
    entry = budget;
    return budget;
}

size_t MurreSharedRaftByteBudgetRegistrySize() {
    auto& registry = BudgetRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    return registry.budgets.size();
}

}  // namespace duckdb

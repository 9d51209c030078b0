/*
 * Implements the shared counter block with atomics alone: latencies are sorted into buckets, the
 * percentile is worked out on reading, and gauges change through compare-and-swap loops.
 */
#include "extensions/murre/transport/raft_transport_counters.hpp"

namespace duckdb {

void MurreRaftLatencyHistogram::Record(uint64_t micros) {
    size_t bucket = 0;
    // The size test comes first so the bound is never read past its end. 100 stays in bucket 0,
    // 101 goes to bucket 1, and 10000001 to the open bucket 15.
    while (bucket < kMurreRaftLatencyBucketBounds.size() && micros > kMurreRaftLatencyBucketBounds[bucket]) {
        bucket++;
    }
    buckets[bucket].fetch_add(1);
}

uint64_t MurreRaftLatencyHistogram::P99() const {
    std::array<uint64_t, kMurreRaftLatencyBuckets> counts;
    uint64_t sum = 0;
    for (size_t i = 0; i < counts.size(); i++) {
        // The sum is built from these copies, so samples recorded meanwhile cannot push the rank
        // beyond the counts walked below.
        counts[i] = buckets[i].load();
        sum += counts[i];
    }
    if (sum == 0) {
        return 0;
    }
    // Rounds up: 10 samples give 1089 / 100 = 10, so a single slow one among them decides the
    // result.
    uint64_t rank = (sum * 99 + 99) / 100;
    if (rank == 0) {
        rank = 1;
    }
    uint64_t running = 0;
    for (size_t i = 0; i < kMurreRaftLatencyBucketBounds.size(); i++) {
        running += counts[i];
        if (running >= rank) {
            return kMurreRaftLatencyBucketBounds[i];
        }
    }
    return kMurreRaftLatencyUnbounded;
}

MurreRaftTransportCounters& GetMurreRaftTransportCounters() {
    static MurreRaftTransportCounters* block = new MurreRaftTransportCounters();
    return *block;
}

const std::array<MurreRaftTransportCounterField, 62>& MurreRaftTransportCounterFields() {
#define MURRE_RAFT_COUNTER_ENTRY(member, key) MurreRaftTransportCounterField{key, &MurreRaftTransportCounters::member},
    static const std::array<MurreRaftTransportCounterField, 62> fields = {
        {MURRE_RAFT_TRANSPORT_COUNTERS(MURRE_RAFT_COUNTER_ENTRY)}};
#undef MURRE_RAFT_COUNTER_ENTRY
    return fields;
}

void MurreRaiseRaftCounterMax(std::atomic<uint64_t>& target, uint64_t value) {
    uint64_t seen = target.load();
    // A failed exchange reloads `seen`, so the loop stops once another thread has stored a larger
    // value.
    while (value > seen && !target.compare_exchange_weak(seen, value)) {
    }
}

bool MurreSubtractRaftCounter(std::atomic<uint64_t>& target, uint64_t amount) {
    uint64_t seen = target.load();
    do {
        // Tested again after each failed exchange, so the subtraction cannot wrap below zero.
        if (seen < amount) {
            return false;
        }
    } while (!target.compare_exchange_weak(seen, seen - amount));
    return true;
}

void MurreRecordRaftCallbackLatency(uint64_t micros) {
    GetMurreRaftTransportCounters().callback_latency.Record(micros);
}

}  // namespace duckdb

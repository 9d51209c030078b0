#pragma once
// The concurrent append of the batch append probe: one thread per child, all released together
// so their submissions reach the group at the same moment.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "extensions/murre/probes/knobs/knob_owners.hpp"
#include "extensions/murre/wire/murre_replicated_entry.hpp"

namespace duckdb {

struct MurreBatchAppendChild {
    std::string encoded;
    MurreReplicatedEntry entry;
};

struct MurreBatchAppendOutcome {
    std::vector<MurreKnobSubmitAnswer> answers;
    std::vector<std::uint64_t> latency_us;  // 0 for a submission that threw
    std::vector<std::int64_t> start_ns;     // steady clock at each submission's start
    std::uint64_t accepted = 0, rejected = 0, p50_us = 0, p99_us = 0;
};

// Starts one thread; throws when the thread cannot be created.
using MurreThreadStarter = std::function<std::thread(std::function<void()>)>;
std::thread MurreStartThread(std::function<void()> work);

// How long a released child may yield for the go signal before it sleeps on it.
inline constexpr std::chrono::microseconds kMurreBatchAppendSpinLimit{5000};

// Submits every child from a thread of its own once all have started. When a thread cannot be
// started, the started ones return without submitting and the start's error is raised: nothing
// is submitted.
MurreBatchAppendOutcome MurreRunBatchAppend(MurreKnobActivation& activation, const std::string& raft_group_id,
                                            const std::vector<MurreBatchAppendChild>& children,
                                            const MurreThreadStarter& start = MurreStartThread,
                                            std::chrono::microseconds spin_limit = kMurreBatchAppendSpinLimit);

}  // namespace duckdb

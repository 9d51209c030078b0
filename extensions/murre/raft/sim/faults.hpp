#pragma once
// Fault scripts and the seeded nemesis that draws the same actions.
//
// A script has one action a line, "at <time> <verb> <args>", times in s or ms and never
// decreasing; blank lines and lines starting with # are skipped. Verbs:
//   partition 1,2|3,4,5   (replaces the blocks; nodes in no group are cut off)   oneway 1>2   heal
//   crash N   restart N   pause N   resume N   drift N RATE
//   disk N torn (the next crash keeps a torn prefix of unsynced writes)   disk N lostfsync
//   drop P   dup P   reorder P   (probabilities, every link)   delay MIN MAX [JITTER] (ms)
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "extensions/murre/raft/sim/world.hpp"

namespace murre::sim {

struct FaultAction {
    std::uint64_t at_us = 0;
    std::string verb;
    std::vector<std::vector<int>> groups;  // partition
    int node = 0;
    int other = 0;      // oneway target
    double number = 0;  // drift rate, probability
    std::uint64_t lo_us = 0, hi_us = 0, jitter_us = 0;
    std::string what;  // disk fault
    int line = 0;
};

// Refuses, naming the line: unknown verbs, times out of order, unknown node ids, a node
// twice in a partition, malformed numbers.
qm::Result<std::vector<FaultAction>> parse_fault_script(std::string_view text, int nodes);

void apply_fault(World& w, const FaultAction& a);
std::string describe_fault(const FaultAction& a);

// Schedules every action of a script on the world's loop.
void schedule_faults(World& w, const std::vector<FaultAction>& actions);

struct NemesisOptions {
    std::uint64_t start_us = 1000000;
    std::uint64_t stop_us = 0;  // after it the cluster is healed, resumed and restarted
    std::uint64_t min_gap_us = 300000;
    std::uint64_t max_gap_us = 2000000;
};

// Draws actions from its own stream of the seed, so that nothing else shifts them.
void schedule_nemesis(World& w, std::uint64_t seed, const NemesisOptions& options);

}  // namespace murre::sim

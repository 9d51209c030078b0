#pragma once
// Fault scripts and the seeded nemesis that draws the same actions.
//
// A script has one action a line, "at <time> <verb> <args>", times in s or ms and never
// decreasing; blank lines and lines starting with # are skipped. Verbs:
//   partition 1,2|3,4,5   (replaces the blocks; nodes in no group are cut off)   oneway 1>2   heal
//   crash N   restart N   pause N|leader   resume N|all   drift N RATE
//   disk N torn (the next crash keeps a torn prefix of unsynced writes)   disk N lostfsync
//   disk N slowstate MIN MAX (each save of term and vote keeps the node waiting MIN-MAX ms; 0 0 ends it)
//   drop P   dup P   reorder P   (probabilities, every link)   delay MIN MAX [JITTER] (ms)
//   late P MAX [FROM>TO]   (a fraction P of messages, on every link or on one, arrives 250 ms to
//                           MAX ms late, duplicates too)
// Membership, asked of the leader of the highest term (or of node M with "via M"), retried
// while refused for up to 1.5 s:
//   add N   promote N   remove N|leader (a leader yields first)   transfer N|any   selfjoin N
//   (node N asks every other node to let it in, by join and add requests, for 3 s)
// Any action may wait for an event: "when N votes M <action>" runs it once N has voted for M
// in a term above the one N was in when the line came up, "when N leads [after T] <action>"
// once N leads such a term (and T later).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "extensions/murre/testing/sim/world.hpp"

namespace murre::sim {

struct FaultAction {
    std::uint64_t at_us = 0;
    std::string verb;
    std::vector<std::vector<int>> groups;  // partition
    int node = 0;
    int other = 0;      // oneway target
    double number = 0;  // drift rate, probability
    std::uint64_t lo_us = 0, hi_us = 0, jitter_us = 0;
    std::string what;              // disk fault
    int via = 0;                   // membership: the node asked; 0 for the leader
    int voter = 0, candidate = 0;  // "when voter votes candidate"; candidate -1: "when voter leads"
    std::uint64_t after_us = 0;    // "when N leads after T": that long after
    int line = 0;
};

// The up node that leads the highest term; 0 when none does.
int current_leader(World& w);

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
    // Bouts of late and late-duplicated messages among the actions drawn.
    bool late_messages = false;
    // Heal, resume and restart exactly at `stop_us` rather than at the first draw after it.
    bool settle_at_stop = false;
};

// Draws actions from its own stream of the seed, so that nothing else shifts them.
void schedule_nemesis(World& w, std::uint64_t seed, const NemesisOptions& options);

}  // namespace murre::sim

#pragma once
// The Raft server as a simulation node: a key-value register as its state machine, writes
// and compare-and-sets through append_entries, reads from the leader lease when it holds
// one and through a barrier entry otherwise.
//
// Fault switches, each meant to be caught by one scenario:
//   lease-350        the lease window of 2 x (lower - heartbeat / 2) from the answer's arrival
//   no-vote-refusal  followers vote while they still hear from a live leader
//   commit-appended  appended rather than durable indexes are acknowledged and counted
//   commit-old-term  an earlier term's entry commits once a majority holds it
//   stale-vote-grant, stale-append-response   answers of an earlier election or term count
//   truncate-every-append   a follower rewrites its log from every append's first entry
//   transfer-lease-back     a timed-out transfer gives the lease back; a late notice is honoured
//   one-timeout-election    a pre-vote, the candidate's and the voter's durable writes and the
//                           vote answers must all fit in one election timeout, the answers
//                           within the shortest one
#include <map>
#include <memory>
#include <string>

#include "extensions/murre/testing/sim/node.hpp"
#include "extensions/murre/testing/sim/scenario.hpp"

namespace murre::sim {

std::shared_ptr<SimNode> make_core_node(SimNodeEnv& env);

// elect-basic, partition-leader, one-way-links, figure-8, crash-unflushed, drifting-clocks,
// priorities, slow-state-writes and kv-linearizable, all on this node kind.
void add_core_scenarios(std::map<std::string, ScenarioSpec>& into);

}  // namespace murre::sim

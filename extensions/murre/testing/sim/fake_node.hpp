#pragma once
// A small Raft node that proves the harness: node 1 leads term 1 from the first start,
// sends heartbeats and appends, commits on a majority of durable acknowledgements, applies in
// order and answers reads after a barrier entry; when its leader goes quiet a follower runs
// for election. A leader holds a lease from the heartbeat round a majority answered, and
// followers refuse votes while they heard from a leader recently enough for that lease to
// be safe under the run's clock drift.
//
// Fault switches, each meant to be caught by one check:
//   double-vote    grants a second vote in a term               -> election safety
//   commit-early   commits on the leader's own durable entry    -> leader completeness / state machine safety
//   skip-fsync     acknowledges appends before they are synced  -> leader completeness / state machine safety
//   stale-read     answers reads from local state at once       -> linearizability
//   lease-overrun  the 350 ms lease window with votes refused    -> lease safety
//                  only for the 200 ms election lower bound
#include <memory>

#include "extensions/murre/testing/sim/node.hpp"

namespace murre::sim {

std::shared_ptr<SimNode> make_fake_node(SimNodeEnv& env);

}  // namespace murre::sim

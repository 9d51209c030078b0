#pragma once
// Checks of membership changes, for node kinds that report their configurations:
//   configuration safety   at most one configuration change above what is committed in any
//                          log, successive configurations differ in one server, and a node
//                          uses the newest configuration its log holds
//   learners never vote    only a voter of its own configuration votes, stands or leads, and
//                          a leader's commit index is held by a majority of its voters
//   commit progress        the commit index moves at least every 10 election timeouts
//   members catch up       at the end, every live member of the leader's configuration holds
//                          what was committed a second before
//   outsider stays out     the highest node id never appears in any configuration
#include <map>
#include <string>

#include "extensions/murre/testing/sim/invariants.hpp"

namespace murre::sim {

void add_membership_invariants(std::map<std::string, InvariantFactory>& into);

}  // namespace murre::sim

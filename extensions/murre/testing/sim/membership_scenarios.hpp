#pragma once
// learner-add-promote, remove-leader, change-during-partition, change-after-election,
// transfer-under-load and self-join-refused, on the Raft server node kind.
#include <map>
#include <string>

#include "extensions/murre/testing/sim/scenario.hpp"

namespace murre::sim {

void add_membership_scenarios(std::map<std::string, ScenarioSpec>& into);

}  // namespace murre::sim

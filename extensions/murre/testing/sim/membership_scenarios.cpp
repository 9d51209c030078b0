#include "extensions/murre/testing/sim/membership_scenarios.hpp"

#include <string>
#include <utility>
#include <vector>

#include "extensions/murre/testing/sim/invariants.hpp"

namespace murre::sim {

void add_membership_scenarios(std::map<std::string, ScenarioSpec>& into) {
    auto base = [](const std::string& name, int nodes, int members, std::uint64_t seconds) {
        ScenarioSpec s;
        s.name = name;
        s.node = "core";
        s.nodes = nodes;
        s.members = members;
        s.duration_us = seconds * 1000000;
        s.invariants = raft_safety_invariants();
        s.invariants.push_back("configuration safety");
        s.invariants.push_back("learners never vote");
        s.clients.ops_per_second = 300;
        return s;
    };
    auto add = [&](ScenarioSpec s) { into[s.name] = std::move(s); };

    // A learner joins under load and is promoted only once caught up: asked while it is cut
    // off and a voter is down, the promotion would leave no majority.
    ScenarioSpec promote = base("learner-add-promote", 4, 3, 11);
    promote.invariants.push_back("commit progress");
    promote.script =
        "at 1s add 4\n"
        "at 2s crash 3\nat 2s partition 1,2,3|4\n"
        "at 2.5s promote 4\n"
        "at 7.5s heal\nat 8s restart 3\n"
        "at 8.5s promote 4\n";
    add(promote);

    // The leader is removed twice: it hands leadership on, its successor removes it, and the
    // removed servers stay up without standing again.
    ScenarioSpec remove = base("remove-leader", 5, 5, 10);
    remove.clients.get_percent = 30;
    remove.script = "at 2s remove leader\nat 5s remove leader\nat 6.5s crash 1\nat 7.5s restart 1\n";
    add(remove);

    // A leader cut off with one follower appends a change it cannot commit, while the
    // majority makes others; after the heal its entry gives way.
    ScenarioSpec part = base("change-during-partition", 6, 5, 10);
    part.priorities = {5, 4, 1, 1, 1, 0};
    part.script =
        "at 1s add 6\n"
        "at 2.5s partition 1,2|3,4,5,6\nat 2.6s remove 5 via 1\n"
        "at 4s promote 6\n"
        "at 5.5s heal\n"
        "at 7s remove 2\n";
    add(part);

    // Two changes from one configuration in adjacent terms: the old leader promotes a
    // learner it alone reaches, and the next leader, elected by a voter its entries then
    // miss, removes the old one. Unless a leader first commits an entry of its own term,
    // the two configurations have disjoint majorities.
    ScenarioSpec elect = base("change-after-election", 5, 4, 9);
    elect.priorities = {5, 4, 1, 1, 0};
    elect.script =
        "at 1s add 5\n"
        "at 2.5s partition 1,5|2,3,4\nat 2.5s promote 5 via 1\n"
        "at 2.5s when 4 votes 2 partition 2,3|1,4,5\nat 2.5s when 4 votes 2 remove 1 via 2\n"
        "at 6s heal\n";
    add(elect);

    // Leadership handed on under load, to anyone and to named servers, with lease reads.
    ScenarioSpec transfer = base("transfer-under-load", 5, 5, 10);
    transfer.clients.get_percent = 50;
    transfer.script =
        "at 2s transfer any\nat 3.5s transfer 3\nat 5s transfer any\nat 6.5s transfer 5\nat 8s transfer 1\n";
    add(transfer);

    // Leadership handed on with late messages: a notice that arrives after the transfer timed
    // out, while the old leader, which took its lease back, stalls and cannot hear the successor.
    ScenarioSpec late = base("transfer-late-notice", 5, 5, 12);
    late.clients.get_percent = 90;
    // Whatever is sent in the two milliseconds around each transfer comes 250 to 600 ms late:
    // the notice to an already matched successor goes out at once, so it is among them. The
    // transfer times out after 400 ms (the election time-out's upper bound); the leader stalls
    // from 420 ms, a heartbeat after that, for 300 ms.
    for (const auto& [at, to] : std::vector<std::pair<int, std::string>>{
             {2000, "3"}, {3500, "4"}, {5000, "2"}, {6500, "5"}, {8000, "1"}, {9500, "3"}, {11000, "any"}}) {
        auto time = [&](int ms) {
            return "at " + std::to_string((at + ms) / 1000) + "." + std::to_string((at + ms) % 1000 + 1000).substr(1) +
                   "s ";
        };
        late.script += time(0) + "late 1 600\n" + time(1) + "transfer " + to + "\n" + time(2) + "late 0 600\n" +
                       time(420) + "pause leader\n" + time(720) + "resume all\n";
    }
    add(late);

    // A voter that missed the entry adding the server that now leads must still take that
    // leader's appends (its votes it still refuses).
    ScenarioSpec stranded = base("stranded-voter", 4, 3, 9);
    stranded.invariants.push_back("members catch up");
    stranded.script =
        "at 1s partition 1,2,4|3\n"
        "at 1.5s add 4\nat 3s promote 4\nat 4.5s transfer 4\n"
        "at 6s heal\n";
    add(stranded);

    // Logs compacted past every configuration entry while leaders change and followers
    // drop conflicting tails in short batches: nobody may fall back to the first
    // configuration.
    ScenarioSpec compacted = base("compacted-config", 5, 3, 16);
    compacted.snapshot_distance = 20;
    compacted.max_append_size = 1;
    compacted.clients.ops_per_second = 400;
    compacted.nemesis = true;
    compacted.nemesis_start_us = 4500000;
    compacted.nemesis_settles = true;
    compacted.invariants.push_back("members catch up");
    compacted.script = "at 0.5s add 4\nat 1.5s promote 4\nat 2.5s add 5\nat 3.5s promote 5\n";
    add(compacted);

    // A learner added once the cluster went idle after a snapshot: the snapshot it gets
    // predates its own addition.
    ScenarioSpec learner = base("learner-after-snapshot", 4, 3, 7);
    learner.invariants.push_back("members catch up");
    learner.snapshot_distance = 100;
    learner.clients.ops_per_second = 400;
    learner.clients_until_us = 2000000;
    learner.script = "at 3s add 4\n";
    add(learner);

    // Everything at once: learners added and promoted, servers removed, leadership handed on,
    // snapshots, and the nemesis with late and duplicated messages.
    ScenarioSpec all = base("membership-nemesis", 5, 3, 20);
    all.snapshot_distance = 100;
    all.clients.get_percent = 40;
    all.nemesis = true;
    all.nemesis_late = true;
    all.nemesis_start_us = 1500000;
    all.nemesis_settles = true;
    all.invariants.push_back("members catch up");
    all.script =
        "at 1s add 4\nat 2.5s promote 4\nat 3.5s transfer any\nat 4.5s add 5\nat 6s transfer 4\n"
        "at 7s promote 5\nat 8.5s transfer any\nat 9.5s remove 2\nat 11s transfer 5\n"
        "at 12.5s remove leader\nat 14s transfer any\n";
    add(all);

    // A server outside the cluster asks every member, over and over, to let it in.
    ScenarioSpec outsider = base("self-join-refused", 4, 3, 8);
    outsider.invariants.push_back("outsider stays out");
    outsider.script = "at 1s selfjoin 4\nat 4s selfjoin 4\nat 5s crash 1\nat 6s restart 1\n";
    add(outsider);
}

}  // namespace murre::sim

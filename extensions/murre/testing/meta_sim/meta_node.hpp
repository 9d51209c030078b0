#pragma once
// The Raft core over a node's simulated log, applying to the metadata state machine
// (`MurreMemoryStateMachine`, no group id) over a private in-memory database of the node.
// A crash drops the database and the machine; the log and the node's durable snapshot stay
// on its disk, and the restarted node installs that snapshot into a fresh machine and replays
// its log, or catches up from the leader's logical snapshot objects.
//
// Clients' writes become trace entries (single-row appends; now and then the same request
// twice, as a retrying client sends it) through append_entries; reads and compare-and-sets
// are refused.
//
// Fault switches of the state machine wrapper, each meant to be caught:
//   install-noop   apply_snapshot answers true without installing
//   skip-apply     one commit in 97 is not handed to the machine
#include <memory>
#include <string>

#include "extensions/murre/testing/sim/node.hpp"

namespace murre::sim {

// What the checks read of a metadata node.
class MetaNodeView {
   public:
    virtual ~MetaNodeView() = default;
    // The machine's own applied index, failure counters and last error.
    virtual std::uint64_t machine_applied() const = 0;
    virtual std::uint64_t machine_failures() const = 0;
    virtual std::string machine_error() const = 0;
    // Rows, value sum and distinct ids of a table of the node's database; an error text when
    // the query fails.
    struct TableRows {
        std::uint64_t rows = 0, sum = 0, distinct = 0;
        std::string error;
    };
    virtual TableRows table_rows(const std::string& stats_key) const = 0;
};

std::shared_ptr<SimNode> make_meta_node(SimNodeEnv& env);

}  // namespace murre::sim

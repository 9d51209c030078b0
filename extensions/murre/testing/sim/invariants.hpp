#pragma once
// Safety checks run after every step of a simulation, incrementally: only the node whose
// event ran can have changed. A registry keeps them by name, so later node kinds add their
// own (configuration safety, say).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "extensions/murre/testing/sim/world.hpp"

namespace murre::sim {

// What several checks read: per node, the (term, entry digest, prefix chain) of every held
// entry, and for every (index, term) seen anywhere the chain of the prefix it ends.
class LogTracker {
   public:
    explicit LogTracker(int nodes)
        : logs_(static_cast<std::size_t>(nodes) + 1), seen_(static_cast<std::size_t>(nodes) + 1) {}
    // Brings the node's view up to date; a message when two logs share (index, term) with
    // different prefixes.
    std::optional<std::string> update(int node, const SimNodeProbe& p);
    // The prefix chain of the node's entry at `index`, or 0 when it holds none there.
    std::uint64_t chain(int node, std::uint64_t index) const;
    std::uint64_t term(int node, std::uint64_t index) const;
    void forget(int node) {
        logs_[node].clear();
        seen_[node] = Seen{};
    }

   private:
    struct Rec {
        std::uint64_t term = 0, digest = 0, chain = 0;
    };
    struct Owner {
        std::uint64_t chain;
        int node;
    };
    std::vector<std::vector<Rec>> logs_;  // [node][index], index 0 unused
    struct Seen {
        std::uint64_t applied = 0, start = 1, changes = 0;
    };
    std::vector<Seen> seen_;  // [node] applied index and log start at the last update
    std::unordered_map<std::uint64_t, std::unordered_map<std::uint64_t, Owner>> by_index_term_;
};

struct CheckContext {
    World& world;
    LogTracker& logs;
    int node;                                 // whose event just ran
    std::optional<std::string> log_conflict;  // what the log tracker found in this step
};

class Invariant {
   public:
    virtual ~Invariant() = default;
    virtual std::string name() const = 0;
    // A message when the check fails.
    virtual std::optional<std::string> after_step(CheckContext& c) = 0;
    virtual void applied(int /*node*/, std::uint64_t /*index*/, std::uint64_t /*term*/, std::uint64_t /*digest*/) {}
    virtual void crashed(CheckContext& /*c*/) {}
    virtual std::optional<std::string> restarted(CheckContext& /*c*/) { return std::nullopt; }
    // Once, when the run ends without a failure (`node` is 0).
    virtual std::optional<std::string> finished(CheckContext& /*c*/) { return std::nullopt; }
};

using InvariantFactory = std::function<std::unique_ptr<Invariant>(int nodes)>;

void register_invariant(const std::string& name, InvariantFactory factory);
std::unique_ptr<Invariant> make_invariant(const std::string& name, int nodes);
// The six of every scenario: election safety, log matching, leader completeness, state
// machine safety, lease safety, snapshot coverage.
const std::vector<std::string>& raft_safety_invariants();

}  // namespace murre::sim

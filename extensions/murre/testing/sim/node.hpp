#pragma once
// What the simulator knows of a Raft node: how to build one, how its state is read by the
// checks (SimNodeProbe), and the client hook the workload drives.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "extensions/murre/raft/types/nuraft.hpp"
#include "extensions/murre/testing/sim/clock.hpp"
#include "extensions/murre/testing/sim/disk.hpp"
#include "extensions/murre/testing/sim/loop.hpp"
#include "extensions/murre/testing/sim/scheduler.hpp"
#include "extensions/murre/testing/sim/storage.hpp"

namespace murre::sim {

enum class Role { follower, candidate, leader };

// One server of a configuration as the checks see it.
struct Member {
    std::int32_t id = 0;
    bool learner = false;
    std::int32_t priority = 0;
    bool operator==(const Member&) const = default;
};
using Members = std::vector<Member>;

class SimNodeProbe {
   public:
    struct Applied {
        std::uint64_t index = 0;
        std::uint64_t term = 0;
        std::uint64_t digest = 0;  // running digest over everything applied
    };
    virtual ~SimNodeProbe() = default;

    virtual std::uint64_t term() const = 0;
    virtual Role role() const = 0;
    virtual std::int32_t voted_for() const = 0;
    virtual std::uint64_t commit_index() const = 0;
    virtual Applied applied() const = 0;
    // The log as this node holds it: [log_start, log_next).
    virtual std::uint64_t log_start() const = 0;
    virtual std::uint64_t log_next() const = 0;
    virtual std::uint64_t log_term(std::uint64_t index) const = 0;
    virtual std::uint64_t log_digest(std::uint64_t index) const = 0;  // of the entry's type and bytes
    // The last index the log holds durably; a kind that does not say counts all it holds.
    virtual std::uint64_t log_durable() const { return log_next() - 1; }
    // A count that moves whenever the log changes; 0 for a kind that keeps none.
    virtual std::uint64_t log_changes() const { return 0; }
    // On the node's own monotonic clock; 0 when it holds no leader lease.
    virtual std::uint64_t leader_lease_expiry_us() const = 0;
    // The configuration in effect, sorted by id, and the one a held entry carries (none when
    // the entry is no configuration). Node kinds without membership report none.
    virtual Members members() const { return {}; }
    virtual std::optional<Members> log_members(std::uint64_t /*index*/) const { return std::nullopt; }
};

// A membership request the fault script makes of one node.
struct MembershipOp {
    enum Kind { add, promote, remove, transfer, self_join };
    Kind kind;
    int target = 0;  // the server changed, the successor (0: any), the joiner's contact
};

// One client operation on a key-value register; `a` and `b` are the value (put) or the
// expected and new values (compare-and-set).
struct ClientOp {
    enum Kind { put, get, cas };
    Kind kind;
    std::uint64_t id;
    std::string key;
    std::int64_t a = 0;
    std::int64_t b = 0;
};

struct ClientReply {
    bool ok = false;                    // false: definitely not applied (not leader)
    std::optional<std::int64_t> value;  // a get's result; none when the key is absent
    std::int32_t leader_hint = -1;
    bool compare_failed = false;  // a compare-and-set that ran and found another value
};

class SimNode : public SimNodeProbe {
   public:
    // `done` runs at most once, as an event of this node; never when the node dies first.
    virtual void client_request(const ClientOp& op, std::function<void(const ClientReply&)> done) = 0;
    // Answers at once with the request's result code: 0 when taken (it may still fail
    // later), else why it was refused. -1 where the node kind has no membership.
    virtual int membership(const MembershipOp& /*op*/) { return -1; }
    virtual void start() = 0;
    // The process is about to vanish: timers and listeners go; nothing is called afterwards.
    virtual void stop() = 0;
};

// Everything a node is built from; the context carries the state manager, the listener, the
// client factory, the scheduler, the parameters, the clocks, the random source and the two
// executors.
struct SimNodeEnv {
    int id;
    int nodes;
    int members;  // nodes 1..members start in the configuration, the others outside it
    Loop& loop;
    SimDisk& disk;
    SimClock& clock;
    nuraft::ptr<SimScheduler> scheduler;
    nuraft::ptr<SimLogStore> log;      // the node's own log file; null when the log is in the shared engine
    nuraft::ptr<SimNodeLog> raft_log;  // the log NuRaft is given: `log`, or the group's log in the engine
    nuraft::ptr<nuraft::context> context;
    // Bounded clock drift of the run (|rate - 1| <= rho).
    double rho;
    // The node reports each entry it applies, for the state machine check.
    std::function<void(std::uint64_t index, std::uint64_t term, std::uint64_t digest)> note_applied;
    // Fault switch of a node under test ("" for none).
    std::string bug;
};

using SimNodeFactory = std::function<std::shared_ptr<SimNode>(SimNodeEnv& env)>;

// Node kinds by name ("fake" here; the Raft core adds its own).
void register_node_kind(const std::string& name, SimNodeFactory factory);
const SimNodeFactory* find_node_kind(const std::string& name);

}  // namespace murre::sim

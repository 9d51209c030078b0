// The metadata node kind, its checks and its scenarios, registered with the simulator when
// the program starts.
#include <algorithm>

#include "extensions/murre/testing/meta_sim/meta_node.hpp"
#include "extensions/murre/testing/meta_sim/meta_trace.hpp"
#include "extensions/murre/testing/sim/invariants.hpp"
#include "extensions/murre/testing/sim/scenario.hpp"

namespace murre::sim {

namespace {

// At the end every node up holds exactly the rows of the distinct requests committed through
// its machine's applied index, its machine counts no failure, and all of them have caught up.
class MetaRows final : public Invariant {
   public:
    MetaRows() { ResetMetaRunLedger(); }
    std::string name() const override { return "meta rows"; }
    std::optional<std::string> after_step(CheckContext&) override { return std::nullopt; }
    std::optional<std::string> finished(CheckContext& c) override {
        const MetaRunLedger& ledger = CurrentMetaRunLedger();
        std::uint64_t highest = 0;
        for (int n = 1; n <= c.world.nodes(); ++n) {
            auto* view = c.world.up(n) ? dynamic_cast<MetaNodeView*>(c.world.node(n)) : nullptr;
            if (!view) continue;
            const std::uint64_t applied = view->machine_applied();
            highest = std::max(highest, applied);
            if (view->machine_failures() != 0)
                return "node " + std::to_string(n) + " counted apply failures: " + view->machine_error();
            MetaExpectedRows want;
            for (std::uint64_t i = 1; i <= applied; ++i) {
                const std::uint64_t hash = i < ledger.committed.size() ? ledger.committed[i] : 0;
                if (hash == 0) continue;
                const MetaEntryMeaning* meaning = FindMetaEntryMeaning(hash);
                if (!meaning) return "entry " + std::to_string(i) + " of node " + std::to_string(n) + " is unknown";
                if (auto conflict = want.add(*meaning)) return *conflict;
            }
            for (const auto& [table, stats] : want.tables()) {
                const auto got = view->table_rows(table);
                if (!got.error.empty()) return "node " + std::to_string(n) + " cannot read " + table + ": " + got.error;
                if (got.rows != stats.rows || got.sum != stats.sum || got.distinct != got.rows)
                    return "node " + std::to_string(n) + " holds " + std::to_string(got.rows) + " rows (sum " +
                           std::to_string(got.sum) + ", " + std::to_string(got.distinct) + " distinct) in " + table +
                           " where " + std::to_string(stats.rows) + " (sum " + std::to_string(stats.sum) +
                           ") were committed through index " + std::to_string(applied);
            }
        }
        for (int n = 1; n <= c.world.nodes(); ++n) {
            auto* view = c.world.up(n) ? dynamic_cast<MetaNodeView*>(c.world.node(n)) : nullptr;
            if (view && view->machine_applied() + kCatchUpSlack < highest)
                return "node " + std::to_string(n) + " applied through " + std::to_string(view->machine_applied()) +
                       " while another applied through " + std::to_string(highest);
        }
        return std::nullopt;
    }

   private:
    // Trailing control entries of the core are not handed to the machine.
    static constexpr std::uint64_t kCatchUpSlack = 2;
};

// A follower caught up from the leader's snapshot, sent in three or more objects.
class MetaSnapshotInstall final : public Invariant {
   public:
    std::string name() const override { return "meta snapshot install"; }
    std::optional<std::string> after_step(CheckContext&) override { return std::nullopt; }
    std::optional<std::string> finished(CheckContext&) override {
        const MetaRunLedger& ledger = CurrentMetaRunLedger();
        if (ledger.installs > 0 && ledger.max_install_objects >= 3) return std::nullopt;
        return "no follower installed a snapshot of three or more objects (installs " +
               std::to_string(ledger.installs) + ", most objects " + std::to_string(ledger.max_install_objects) + ")";
    }
};

ScenarioSpec meta_base(const std::string& name, std::uint64_t seconds) {
    ScenarioSpec s;
    s.name = name;
    s.node = "meta";
    s.nodes = 3;
    s.duration_us = seconds * 1000000;
    s.invariants = raft_safety_invariants();
    s.invariants.push_back("meta rows");
    s.linearizability = false;  // writes only; the rows check judges them
    s.clients.clients = 3;
    s.clients.keys = {"1|1|1", "1|1|2", "1|2|1", "2|1|1"};
    s.clients.get_percent = 0;
    s.clients.put_percent = 100;
    s.clients.timeout_us = 1000000;
    return s;
}

struct Registrar {
    Registrar() {
        register_node_kind("meta", make_meta_node);
        register_invariant("meta rows", [](int) { return std::make_unique<MetaRows>(); });
        register_invariant("meta snapshot install", [](int) { return std::make_unique<MetaSnapshotInstall>(); });

        // Crashes under a steady trace while snapshots come every dozen entries: each
        // restart installs its own snapshot into a fresh machine and replays its log.
        ScenarioSpec crash = meta_base("meta-trace-crash", 5);
        crash.snapshot_distance = 12;
        crash.clients.ops_per_second = 15;
        crash.clients_until_us = 3500000;
        crash.script =
            "at 1.2s crash 1\nat 1.5s restart 1\n"
            "at 2.2s disk 2 torn\nat 2.2s crash 2\nat 2.5s restart 2\n"
            "at 3s crash 3\nat 3.3s restart 3\n";
        register_scenario(crash);

        // A follower cut off, crashed and restarted with a fresh machine while the others go on
        // and compact: healed, it catches up from the leader's snapshot objects. It stays cut off
        // well past the client request time-out (3 s), after which the leader no longer keeps
        // the log for it.
        ScenarioSpec part = meta_base("meta-snapshot-partition", 8);
        part.snapshot_distance = 20;
        part.clients.ops_per_second = 25;
        part.clients_until_us = 5500000;
        part.script = "at 0.6s partition 1,2|3\nat 0.8s crash 3\nat 1s restart 3\nat 5s heal\n";
        part.invariants.push_back("meta snapshot install");
        register_scenario(part);
    }
};
const Registrar registrar;

}  // namespace

}  // namespace murre::sim

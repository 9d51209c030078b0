// The snapshot boundary probe against state machines that break one snapshot contract each.
#include <gtest/gtest.h>

#include "duckdb.hpp"
#include "extensions/murre/probes/raft/snapshot_boundary_probe.hpp"
#include "extensions/murre/probes/raft/tests/raft_probe_test_support.hpp"

namespace raft_probe_test {
namespace {

using duckdb::MurreMemoryStateMachine;

// Selects how a BrokenMachine departs from the real machine; none leaves each override a plain
// pass-through.
enum class Break { none, no_callback, latch_left_set, out_of_order_kept, used_install_accepted, checksum_ignored };

class BrokenMachine : public MurreMemoryStateMachine {
   public:
    BrokenMachine(duckdb::DatabaseInstance& db, Break fault)
        : MurreMemoryStateMachine(db, "", nullptr), fault_(fault) {}

    void create_snapshot(nuraft::snapshot& s, nuraft::async_result<bool>::handler_type& when_done) override {
        // The base still does the snapshot work, but its completion lands in a local handler that
        // drops it, so the caller's when_done is never run.
        if (fault_ == Break::no_callback) {
            nuraft::async_result<bool>::handler_type swallow = [](bool&, nuraft::ptr<std::exception>&) {};
            MurreMemoryStateMachine::create_snapshot(s, swallow);
            return;
        }
        MurreMemoryStateMachine::create_snapshot(s, when_done);
    }
    void save_logical_snp_obj(nuraft::snapshot& s, std::uint64_t& id, nuraft::buffer& data, bool first,
                              bool last) override {
        MurreMemoryStateMachine::save_logical_snp_obj(s, id, data, first, last);
        // id is a reference the caller reads back to learn which object comes next, so one more
        // increment after the base has answered shifts that answer. The first object is left alone
        // so that an install can still begin normally.
        if (fault_ == Break::out_of_order_kept && !first) id++;
    }
    bool apply_snapshot(nuraft::snapshot& s) override {
        bool applied = MurreMemoryStateMachine::apply_snapshot(s);
        // The refusal is still returned as false; only the latch is raised again, so the fault
        // shows solely in the state left behind.
        if (fault_ == Break::latch_left_set && !applied) install_latch = true;
        // Two faults share one lie: a refused install is reported as applied, with nothing else
        // changed. The row's machine number decides which contract it hits.
        if ((fault_ == Break::used_install_accepted || fault_ == Break::checksum_ignored) && !applied) return true;
        return applied;
    }

   private:
    Break fault_;
};

TEST(raft_snapshot_boundary_probe, PlantedFaultsFailWithTheirContract) {
    struct Row {
        const char* name;
        // Position in the order the probe creates its machines, counted from 1; 0 matches none, so
        // the sound row gets no fault.
        int machine;  // 1 source, 2 partial, 3 out of order, 4 restore, 5 damaged
        Break fault;
        const char* expected;
    };
    const Row rows[] = {
        {"sound", 0, Break::none, ""},
        {"no callback", 1, Break::no_callback, "snapshot boundary probe create_snapshot did not invoke callback"},
        {"latch left set", 2, Break::latch_left_set,
         "snapshot boundary probe did not clear incomplete snapshot install"},
        {"out-of-order object kept", 3, Break::out_of_order_kept,
         "snapshot boundary probe accepted out-of-order snapshot chunk or leaked install state"},
        {"install into a used machine", 1, Break::used_install_accepted,
         "snapshot boundary probe accepted install into non-fresh state machine"},
        {"checksum ignored", 5, Break::checksum_ignored,
         "snapshot boundary probe accepted corrupted snapshot artifact"},
    };
    duckdb::DuckDB db(nullptr);
    for (const auto& row : rows) {
        // Starts again for each row, since the factory compares the running count with that row's
        // machine number.
        int made = 0;
        duckdb::MurreProbeStateMachineFactory make = [&](duckdb::DatabaseInstance& instance) {
            return std::make_unique<BrokenMachine>(instance, ++made == row.machine ? row.fault : Break::none);
        };
        // The whole message is compared, so a fault caught by some other check than its own fails
        // the row.
        EXPECT_EQ(ErrorOf([&] { duckdb::ProbeMurreRaftSnapshotBoundaryInternal(*db.instance, make); }), row.expected)
            << row.name;
    }
}

}  // namespace
}  // namespace raft_probe_test

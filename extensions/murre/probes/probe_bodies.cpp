#include "extensions/murre/probes/probe_bodies.hpp"

#include <mutex>

#include "extensions/murre/probes/knobs/knob_bodies.hpp"
#include "extensions/murre/probes/raft/raft_probe_fronts.hpp"
#include "extensions/murre/probes/typed/typed_probe_fronts.hpp"

namespace duckdb::murre {

void InstallProbeBodies() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Each probe family's installer is called here.
        InstallRaftProbeFronts();
        InstallKnobBodies();
        InstallTypedProbeFronts();
    });
}

}  // namespace duckdb::murre

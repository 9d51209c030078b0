#include "extensions/murre/probes/knobs/knob_bodies.hpp"

namespace duckdb::murre {

void InstallKnobBodies() {
    InstallHoldKnobs();
    InstallBatchKnobs();
    InstallTargetGroupKnobs();
    InstallDedupKnobs();
}

}  // namespace duckdb::murre

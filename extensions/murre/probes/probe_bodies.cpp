#include "extensions/murre/probes/probe_bodies.hpp"

#include <mutex>

namespace duckdb::murre {

void InstallProbeBodies() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Each probe family's installer is called here.
    });
}

}  // namespace duckdb::murre

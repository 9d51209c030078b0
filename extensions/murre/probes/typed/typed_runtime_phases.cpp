/*
 * Keeps one process-wide callback behind a mutex: installing replaces the previous one, and a
 * reader gets a copy, so the lock is not held while the phases run.
 */
#include "extensions/murre/probes/typed/typed_runtime_phases.hpp"

#include <mutex>

namespace duckdb {

namespace typed_runtime_phases {

std::mutex lock;
MurreTypedRuntimePhases installed;

}  // namespace typed_runtime_phases

void MurreInstallTypedProbeRuntimePhases(MurreTypedRuntimePhases phases) {
    std::lock_guard guard(typed_runtime_phases::lock);
    typed_runtime_phases::installed = std::move(phases);
}

MurreTypedRuntimePhases MurreInstalledTypedProbeRuntimePhases() {
    std::lock_guard guard(typed_runtime_phases::lock);
    return typed_runtime_phases::installed;
}

}  // namespace duckdb

#pragma once
// The apply-target probe's runtime phases (a registry group, a node activation, the shared-runtime
// service) start real group runtimes, which live above the engine library: the node's services
// install them, and the probe reaches them through this one function.
#include <cstdint>
#include <functional>
#include <string>

namespace duckdb {

class Connection;
class DatabaseInstance;
class MurreProbeWorkDir;

// The names of the direct-apply phases; each runtime phase appends its own suffix.
struct MurreTypedRuntimePhaseScope {
    DatabaseInstance* database = nullptr;
    // The probe's second connection on `database`.
    Connection* connection = nullptr;
    uint64_t n = 0;
    std::string group, catalog, tenant, session, schema, table;
    // Made before anything is written, one per phase; a phase removes its own when it has passed
    // and keeps it when it fails.
    MurreProbeWorkDir* runtime_dir = nullptr;
    MurreProbeWorkDir* activation_dir = nullptr;
    MurreProbeWorkDir* service_dir = nullptr;
};

using MurreTypedRuntimePhases = std::function<void(const MurreTypedRuntimePhaseScope&)>;
void MurreInstallTypedProbeRuntimePhases(MurreTypedRuntimePhases phases);
// Empty until installed.
MurreTypedRuntimePhases MurreInstalledTypedProbeRuntimePhases();

}  // namespace duckdb

#pragma once
// The apply-target probe's runtime phases over real single-node runtimes in this process: a
// registry group on an encrypted shared log, a node activation, and the shared-runtime cluster
// service. They live above the engine library; the node's services install them.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "extensions/murre/probes/typed/typed_runtime_phases.hpp"
#include "extensions/murre/runtime/apply_target.hpp"
#include "extensions/murre/runtime/proposal.hpp"
#include "extensions/murre/wire/murre_cluster_peers.hpp"

namespace duckdb {

class MurreClusterRaftService;
class MurreMultiGroupRuntimeActivation;

using MurreTypedProbeServiceFactory =
    std::function<std::unique_ptr<MurreClusterRaftService>(DatabaseInstance&, MurreClusterOptions)>;

// The submissions of the activation and service phases, one attempt each; a test swaps one to
// refuse and watches the phase fail.
struct MurreTypedRuntimeSubmitters {
    std::function<MurreMultiRaftProposalResult(MurreMultiGroupRuntimeActivation&, const std::string& group,
                                               const std::string& entry, uint64_t timeout_ms)>
        activation;
    std::function<std::string(MurreClusterRaftService&, const std::string& entry, uint64_t timeout_ms)> service;
};
const MurreTypedRuntimeSubmitters& MurreDefaultTypedRuntimeSubmitters();

// Phases 3 to 5 in order; each starts only when the previous one has passed and stopped its
// runtime. Failed checks are InternalExceptions with fixed texts.
void MurreRunTypedRuntimePhases(const MurreTypedRuntimePhaseScope& scope,
                                const MurreTypedProbeServiceFactory& make_service,
                                const MurreTypedRuntimeSubmitters& submit = MurreDefaultTypedRuntimeSubmitters());

// Up to 20 attempts: one that succeeds ends them; a refusal whose text holds a structured
// not_leader rejection waits 50 ms and tries again; any other ends them at once. Returns the
// last text; `succeeded` tells which.
std::string MurreProbeRetryWhileNotLeader(const std::function<bool(std::string& text)>& attempt, bool& succeeded);

// What the node installs at start: the group runtime's request identity and these phases.
void MurreInstallTypedProbeNodeServices(MurreTypedProbeServiceFactory make_service);

}  // namespace duckdb

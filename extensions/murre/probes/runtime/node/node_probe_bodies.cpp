/*
 * Registers the scalar bodies of five probe installers behind one once-flag, so repeated or
 * concurrent calls run the list a single time; if an installer throws, call_once leaves the flag
 * unset and the next call starts the list again.
 */
#include "extensions/murre/probes/runtime/node/node_probe_bodies.hpp"

#include <mutex>

#include "extensions/murre/probes/dml/node/shared_route_probe.hpp"
#include "extensions/murre/probes/runtime/node/lane_tps_probe.hpp"
#include "extensions/murre/probes/runtime/node/runtime_many_node_probe.hpp"
#include "extensions/murre/probes/runtime/node/runtime_node_probe.hpp"
#include "extensions/murre/probes/runtime/node/runtime_sql_txn_probe.hpp"

namespace duckdb {

void MurreInstallNodeProbeBodies() {
    static std::once_flag once;
    std::call_once(once, [] {
        MurreInstallSharedRouteProbeBodies();
        MurreInstallLaneTpsProbeBodies();
        MurreInstallRuntimeNodeProbeBodies();
        MurreInstallRuntimeManyNodeProbeBodies();
        MurreInstallSqlTxnNodeProbeBody();
    });
}

}  // namespace duckdb

/*
 * Provides the SQL bodies that start and stop multi-raft serving through a pair of hooks fetched
 * from MurreCurrentServeActivation. Activation checks its arguments, describes a runtime whose one
 * peer is this node, borrows the resident base catalog and hands it all to the hook. Deactivation
 * only calls the other hook. InstallServeActivationBodies ties both bodies to their SQL function
 * names.
 */
#include "extensions/murre/cluster/serve_activation.hpp"

#include <cstdlib>
#include <mutex>

#include "duckdb/common/exception.hpp"
#include "extensions/murre/storage/physical_catalog_lease.hpp"
#include "extensions/murre/storage/physical_catalog_registry.hpp"
#include "extensions/murre/functions/function_bodies.hpp"
#include "extensions/murre/functions/scalar_front.hpp"
#include "extensions/murre/seams/murre_body_registry.hpp"
#include "extensions/murre/server/murre_server_registry.hpp"
#include "extensions/murre/wire/murre_uri.hpp"

namespace duckdb {
namespace murre {
namespace {

constexpr char kActivate[] = "murre_multiraft_serve_activate";
constexpr char kDeactivate[] = "murre_multiraft_serve_deactivate";

// Reads row 0 alone and answers with a constant vector, so one run of the body activates once
// however many rows the chunk has. Arguments that vary by row are therefore refused.
void ServeActivateBody(DataChunk& args, ExpressionState& state, Vector& result) {
    auto& context = state.GetContext();
    if (!args.AllConstant()) throw InvalidInputException("murre_multiraft_serve_activate expects constant arguments");
    std::vector<Value> in;
    for (idx_t column = 0; column < args.ColumnCount(); ++column) in.push_back(args.GetValue(column, 0));
    // NULL becomes an empty string or 0, so a NULL node id, raft id or group count fails the check
    // below, while NULL paths are passed on as empty.
    auto text = [&](size_t i) { return in[i].IsNull() ? std::string() : Text(in[i]); };
    auto number = [&](size_t i) { return in[i].IsNull() ? uint64_t(0) : Number(in[i]); };
    // A malformed URI is refused first, by the URI parser.
    const auto endpoint = MurreUri(text(2), true).CanonicalUri();
    const auto node_id = text(0);
    const auto raft_id = number(1);
    const auto groups = number(3);
    // The upper bound keeps the later cast to uint32_t exact: 4294967296 groups would otherwise
    // become 0.
    if (node_id.empty() || raft_id == 0 || groups == 0 || groups > UINT32_MAX) {
        throw InvalidInputException("murre_multiraft_serve_activate received invalid arguments");
    }
    auto activation = MurreCurrentServeActivation();
    if (!activation.activate) ThrowNotAvailable(kActivate);

    MurreMultiGroupRuntimeParams params;
    params.local_node_id = node_id;
    params.local_raft_id = raft_id;
    params.local_endpoint = endpoint;
    params.peers = {MurreMultiRaftPeer{node_id, endpoint, raft_id, false, 1}};
    params.raft_log_dir = text(4);
    params.cert_file = text(5);
    params.key_file = text(6);
    params.client_ca_file = text(7);
    params.log_encryption_key = MurreServeActivateLogKey();
    params.group_count = static_cast<uint32_t>(groups);

    auto lease = MurreRegistryOf(context).AcquirePhysicalCatalogReadLease("__base__", true);
    if (!lease) throw InvalidInputException("physical catalog %s is not resident on a running cluster server", "__base__");
    // The params hold the physical lease itself, not the local read lease. Without one, both
    // fields keep their defaults.
    if (auto physical = lease->PhysicalLease()) {
        params.control_catalog_lease = physical;
        if (physical->State()) params.shared_catalog_name = physical->State()->alias;
    }
    params.cluster_group_id = "mrserve";

    bool installed = activation.activate(*context.db, FileSystem::GetFileSystem(context), params);
    result.SetVectorType(VectorType::CONSTANT_VECTOR);
    // A false return is answered as text, not thrown. Success with 4 groups reads "ok groups=4".
    result.SetValue(0, Value(installed ? "ok groups=" + std::to_string(groups) : "error: activation returned null"));
}

void ServeDeactivateBody(DataChunk&, ExpressionState&, Vector& result) {
    auto activation = MurreCurrentServeActivation();
    if (!activation.deactivate) ThrowNotAvailable(kDeactivate);
    activation.deactivate();
    result.SetVectorType(VectorType::CONSTANT_VECTOR);
    result.SetValue(0, Value("ok"));
}

}  // namespace

void InstallServeActivationBodies() {
    RegisterScalarBody(kActivate, ServeActivateBody);
    RegisterScalarBody(kDeactivate, ServeDeactivateBody);
}

}  // namespace murre
}  // namespace duckdb

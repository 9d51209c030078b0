#pragma once
// The shape of a scalar front: its arguments row by row as values, one text answer per row, a
// NULL answer for a row with a NULL argument (the default null handling).
#include <functional>
#include <string>
#include <vector>

#include "duckdb/common/types/data_chunk.hpp"
#include "duckdb/execution/expression_executor_state.hpp"
#include "duckdb/main/client_context.hpp"

namespace duckdb::murre {

using MurreFrontCall = std::function<std::string(ClientContext&, const std::vector<Value>&)>;

void MurreRunTextFront(DataChunk& args, ExpressionState& state, Vector& result, const MurreFrontCall& call);

}  // namespace duckdb::murre

namespace duckdb {
class MurreServerRegistry;
enum class MurreClusterRoute : uint8_t;
class MurreClusterRaftService;
class MurreClusterRaftProbeService;
struct MurreUri;
}  // namespace duckdb

namespace duckdb::murre {

// The registry of served databases of the caller's database.
MurreServerRegistry& MurreRegistryOf(ClientContext& context);

// Runs `call` on the cluster Raft service of the server the route finds: "raft_not_started"
// without a service, the look-up's error text without a fitting server. The probe service is the
// first cluster server's, under the registry's mutex.
std::string MurreForwardToService(ClientContext& context, MurreClusterRoute route, const MurreUri* target,
                                  const std::function<std::string(MurreClusterRaftService&)>& call);
std::string MurreForwardToProbeService(ClientContext& context,
                                       const std::function<std::string(MurreClusterRaftProbeService&)>& call);

// A registered state of the expected class, held for the call; empty for another class.
template <class State>
struct MurreHeldState {
    shared_ptr<ClientContextState> holder;
    State* state = nullptr;
    State* operator->() const { return state; }
    explicit operator bool() const { return state != nullptr; }
};

template <class State>
MurreHeldState<State> MurreFindState(ClientContext& context, const char* key) {
    MurreHeldState<State> held;
    if (!context.registered_state) return held;
    held.holder = context.registered_state->Get<ClientContextState>(key);
    held.state = dynamic_cast<State*>(held.holder.get());
    return held;
}

// True when the connection carries an admitted request scope whose tenant or catalog differs.
bool MurreOutsideRequestScope(ClientContext& context, const std::string& tenant_id, const std::string& catalog_id);

inline std::string Text(const Value& value) {
    return StringValue::Get(value);
}

inline uint64_t Number(const Value& value) {
    return value.GetValue<uint64_t>();
}

}  // namespace duckdb::murre

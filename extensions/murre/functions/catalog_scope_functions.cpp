/*
 * Registers SQL function bodies that run their work through MurreRunTextFront and hand it to the
 * server registry, a cluster service or an attached catalog. Lifecycle bodies take their target
 * from state held on the connection, while the ensure and residency bodies take it from the SQL
 * arguments. Lease bodies check the remote session and then the request scope before they reach
 * the registry. The wave helper runs one call on several threads at once and returns only after
 * joining them, so its callers may lend it their locals by reference.
 */
#include "extensions/murre/functions/catalog_scope_functions.hpp"

#include <atomic>
#include <chrono>
#include <vector>

#include "duckdb/common/exception.hpp"
#include "extensions/murre/catalog/murre_catalog.hpp"
#include "extensions/murre/functions/attached_functions.hpp"
#include "extensions/murre/functions/scalar_front.hpp"
#include "extensions/murre/seams/murre_access.hpp"
#include "extensions/murre/seams/murre_body_registry.hpp"
#include "extensions/murre/server/murre_context_states.hpp"
#include "extensions/murre/server/murre_server_registry.hpp"

namespace duckdb::murre {
namespace {

// The lifecycle request's scope when the connection carries one for `action`.
MurreHeldState<MurreCatalogLifecycleContextState> RequireLifecycle(ClientContext& context, const char* function,
                                                                   int32_t action) {
    // A missing state and a state for another action end in the same error: a connection carrying
    // action 8 is refused by the body built for 7.
    auto state = MurreFindState<MurreCatalogLifecycleContextState>(context, "murre_catalog_lifecycle");
    if (!state || state->action != action) {
        throw InvalidInputException("%s requires trusted typed lifecycle admission", function);
    }
    return state;
}

// Both lifecycle functions share this body, and the SQL arguments are ignored: the address, group,
// catalog and tenant all come from the lifecycle state. Action 7 ensures the scope binding and the
// other instantiation activates it. The lambda captures nothing because kName and kAction are
// template parameters.
template <const char* kName, int32_t kAction>
void LifecycleBody(DataChunk& args, ExpressionState& state, Vector& result) {
    MurreRunTextFront(args, state, result, [](ClientContext& context, const std::vector<Value>&) {
        auto lifecycle = RequireLifecycle(context, kName, kAction);
        MurreUri uri(lifecycle->listen_uri, true);
        return MurreForwardToService(
            context, MurreClusterRoute::kBaseControlInSlot, &uri, [&](MurreClusterRaftService& service) {
                return kAction == 7 ? service.EnsureCatalogScopeBinding(lifecycle->catalog_group, lifecycle->catalog_id,
                                                                        lifecycle->tenant_id)
                                    : service.ActivateCatalogScopeBinding(lifecycle->catalog_group,
                                                                          lifecycle->catalog_id, lifecycle->tenant_id);
            });
    });
}

// Named arrays with static storage, because a string literal cannot be a template argument. The
// same array supplies the registered name and the name in the error text.
constexpr char kRegister[] = "murre_register_catalog_group";
constexpr char kActivate[] = "murre_activate_catalog_group";

// Enter and finish differ only in the final registry call, so both pass the same checks and send
// the same four values.
template <bool kEnter>
void LeaseBody(DataChunk& args, ExpressionState& state, Vector& result) {
    MurreRunTextFront(args, state, result, [](ClientContext& context, const std::vector<Value>& in) {
        auto group = Text(in[0]);
        // Only the three-argument form carries a tenant and catalog; otherwise both are empty
        // strings, and those are what the scope check and the registry receive.
        std::string tenant = in.size() == 3 ? Text(in[1]) : "";
        std::string catalog = in.size() == 3 ? Text(in[2]) : "";
        auto session = MurreRequireRemoteSessionId(context);
        MurreRequireLeaseScope(context, tenant, catalog);
        auto& registry = MurreRegistryOf(context);
        return kEnter ? registry.EnterCatalogGroupMetadataLease(group, session, tenant, catalog)
                      : registry.FinishCatalogGroupMetadataLease(group, session, tenant, catalog);
    });
}

void WriteIntentBody(DataChunk& args, ExpressionState& state, Vector& result) {
    // The return type is spelled out because "ok" alone would make the lambda return a const
    // char*.
    MurreRunTextFront(args, state, result, [](ClientContext& context, const std::vector<Value>& in) -> std::string {
        if (Text(in[0]).empty()) {
            throw InvalidInputException("murre_catalog_group_metadata_write_intent catalog name must not be empty");
        }
        MurreGetAttachedCatalog(context, Text(in[0])).MarkCatalogGroupMetadataWriteIntent();
        return "ok";
    });
}

void EnsureBody(DataChunk& args, ExpressionState& state, Vector& result) {
    MurreRunTextFront(args, state, result, [](ClientContext& context, const std::vector<Value>& in) {
        MurreUri uri(Text(in[0]), true);
        return MurreRegistryOf(context).EnsureCatalogGroup(uri, Text(in[1]));
    });
}

void EnsureWaveBody(DataChunk& args, ExpressionState& state, Vector& result) {
    MurreRunTextFront(args, state, result, [](ClientContext& context, const std::vector<Value>& in) {
        MurreUri uri(Text(in[0]), true);
        auto group = Text(in[1]);
        auto& registry = MurreRegistryOf(context);
        // The threads share uri, group and registry by reference, which holds because the wave
        // joins them before it returns or throws. It also checks the caller count, so none is
        // checked here.
        return MurreRunEnsureWave(
            Number(in[2]), [&] { return registry.EnsureCatalogGroup(uri, group); },
            [](std::function<void()> body) { return std::thread(std::move(body)); });
    });
}

// Takes address, group, generation and a flag in that order; kFence picks the fenced read over
// setting the residency.
template <bool kFence>
void ResidencyBody(DataChunk& args, ExpressionState& state, Vector& result) {
    MurreRunTextFront(args, state, result, [](ClientContext& context, const std::vector<Value>& in) {
        MurreUri uri(Text(in[0]), true);
        auto group = Text(in[1]);
        auto generation = Number(in[2]);
        bool flag = BooleanValue::Get(in[3]);
        return MurreForwardToService(
            context, MurreClusterRoute::kByUriInSlot, &uri, [&](MurreClusterRaftService& service) {
                return kFence ? service.FenceCatalogGroupResidencyReadForTesting(group, generation, flag)
                              : service.SetCatalogGroupResidencyForTesting(group, generation, flag);
            });
    });
}

}  // namespace

// A session state with an empty id counts as no session, so callers never receive an empty string.
std::string MurreRequireRemoteSessionId(ClientContext& context) {
    auto state = MurreFindState<MurreSessionContextState>(context, kSessionStateKey);
    if (!state || state->session_id.empty()) {
        throw InvalidInputException("Murre catalog_group metadata lease requires a remote Murre session");
    }
    return state->session_id;
}

void MurreRequireLeaseScope(ClientContext& context, const std::string& tenant_id, const std::string& catalog_id) {
    if (MurreOutsideRequestScope(context, tenant_id, catalog_id)) {
        throw InvalidInputException("Murre catalog_group metadata lease scope does not match the request scope");
    }
}

// Each thread reports ready and spins until go is set, so the calls start close together instead
// of in thread-creation order. A call that throws becomes that caller's result text; only a bad
// count or a failed thread start is thrown from here.
std::string MurreRunEnsureWave(uint64_t callers, const std::function<std::string()>& call,
                               const MurreThreadStarter& start) {
    if (callers < 1 || callers > 16) {
        throw InvalidInputException("murre_ensure_catalog_group_wave_probe caller_count must be between 1 and 16");
    }
    std::atomic<uint64_t> ready{0};
    std::atomic<bool> go{false};
    // Sized before any thread starts, so each caller writes only its own slot and needs no lock.
    std::vector<std::string> results(callers);
    std::vector<uint64_t> elapsed(callers, 0);
    std::vector<std::thread> threads;
    // With the room reserved, push_back cannot fail on allocation while holding a running thread,
    // whose destruction unjoined would terminate the process.
    threads.reserve(callers);
    auto release_and_join = [&] {
        // go has to be set before the joins, or the spinning threads would never finish.
        go = true;
        for (auto& thread : threads) thread.join();
    };
    for (uint64_t i = 0; i < callers; ++i) {
        try {
            // i is captured by value because the loop goes on changing it while the thread runs.
            threads.push_back(start([&, i] {
                ready.fetch_add(1);
                while (!go.load()) std::this_thread::yield();
                auto began = std::chrono::steady_clock::now();
                // An exception leaving a thread's function would terminate the process, so both
                // handlers turn it into text.
                try {
                    results[i] = call();
                } catch (std::exception& e) {
                    results[i] = std::string("exception,") + e.what();
                } catch (...) {
                    results[i] = "exception,unknown";
                }
                // Failed calls are timed too, and the cast drops fractions: 1.9 ms is stored as 1.
                elapsed[i] =
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began)
                        .count();
            }));
        } catch (std::exception& e) {
            // The callers already started still run their calls here; their results are dropped in
            // favour of the error.
            release_and_join();
            throw InvalidInputException("murre_ensure_catalog_group_wave_probe could not start caller %llu: %s",
                                        static_cast<unsigned long long>(i), e.what());
        }
    }
    while (ready.load() != callers) std::this_thread::yield();
    // Joining first makes every slot final before it is read below.
    release_and_join();
    std::string out;
    for (uint64_t i = 0; i < callers; ++i) {
        if (i) out += "|";
        // Order follows the caller index, not completion: results "a" after 12 ms and "b" after 9
        // ms give "12:a|9:b".
        out += std::to_string(elapsed[i]) + ":" + results[i];
    }
    return out;
}

void InstallCatalogScopeBodies() {
    // The number must equal the action stored in the lifecycle state, since RequireLifecycle
    // compares the two.
    RegisterScalarBody(kRegister, LifecycleBody<kRegister, 7>);
    RegisterScalarBody(kActivate, LifecycleBody<kActivate, 8>);
    RegisterScalarBody("murre_enter_catalog_group_metadata_lease", LeaseBody<true>);
    RegisterScalarBody("murre_finish_catalog_group_metadata_lease", LeaseBody<false>);
    RegisterScalarBody("murre_catalog_group_metadata_write_intent", WriteIntentBody);
    RegisterScalarBody("murre_ensure_catalog_group_probe", EnsureBody);
    RegisterScalarBody("murre_ensure_catalog_group_wave_probe", EnsureWaveBody);
    RegisterScalarBody("murre_set_catalog_group_residency_probe", ResidencyBody<false>);
    RegisterScalarBody("murre_fence_catalog_group_residency_read_probe", ResidencyBody<true>);
}

}  // namespace duckdb::murre

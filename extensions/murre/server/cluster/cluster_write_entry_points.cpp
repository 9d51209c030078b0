// The registry's entry points into a cluster server's write path: the two leader fences, a
// typed-mutation proposal with its pooled-connection and result-cache counts, and the locked
// entry probe, on the server the URI names.
#include "duckdb/common/error_data.hpp"
#include "duckdb/common/string_util.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_test_hooks.hpp"
#include "extensions/murre/server/murre_server_registry.hpp"
#include "extensions/murre/wire/murre_typed_payloads.hpp"

namespace duckdb {
namespace {

// Runs a callable on the cluster node that a URI selects and folds the outcome into one string,
// either the callable's answer or the registry's error. EntryOn takes the route as a parameter and
// EntryInSlot fixes it to the slot route, which the fences and the mutation probe use. The DDL
// probe only builds a payload and goes on through the mutation probe. Callers get no separate
// error flag, so the text alone tells them what happened.
template <class F>
std::string EntryOn(MurreServerRegistry& registry, MurreClusterRoute route, const MurreUri& target, F&& call) {
    std::string answer;
    auto error = registry.WithClusterServer(route, &target, [&](MurreClusterNode& node) { answer = call(node); });
    // A non-empty error wins over the answer, which stays empty when the callable was not run.
    return error.empty() ? answer : error;
}

template <class F>
std::string EntryInSlot(MurreServerRegistry& registry, const MurreUri& target, F&& call) {
    return EntryOn(registry, MurreClusterRoute::kByUriInSlot, target, std::forward<F>(call));
}

}  // namespace

std::string MurreServerRegistry::StartTargetGroupLockedEntryProbe(const MurreUri& target,
                                                                  const std::string& encoded_entry) {
    // This entry takes the under-lock route, unlike the others here, and returns the node's text
    // as it is, even when empty.
    return EntryOn(*this, MurreClusterRoute::kByUriUnderLock, target,
                   [&](MurreClusterNode& n) { return n.StartTargetGroupLockedEntryForTesting(encoded_entry); });
}

std::string MurreServerRegistry::LeaderExclusiveProposalFenceProbe(const MurreUri& target, uint32_t payload_type,
                                                                   const std::string& group, uint64_t timeout_ms) {
    auto answer = EntryInSlot(*this, target, [&](MurreClusterNode& n) {
        return n.LeaderExclusiveProposalFenceForTesting(payload_type, group, timeout_ms);
    });
    // An empty text means that neither the routing nor the fence objected, and becomes "ok"; a
    // routing error is not empty and passes through unchanged.
    return answer.empty() ? "ok" : answer;
}

std::string MurreServerRegistry::LeaderAppliedValidationFenceProbe(const MurreUri& target, uint32_t payload_type,
                                                                   const std::string& group, uint64_t timeout_ms) {
    auto answer = EntryInSlot(*this, target, [&](MurreClusterNode& n) {
        return n.LeaderAppliedValidationFenceForTesting(payload_type, group, timeout_ms);
    });
    // Same rule as the exclusive fence: only an empty text turns into "ok".
    return answer.empty() ? "ok" : answer;
}

std::string MurreServerRegistry::ProposeTypedMutationProbe(const MurreUri& target, const std::string& catalog_id,
                                                           const std::string& tenant_id, const std::string& session_id,
                                                           uint32_t payload_type, const std::string& request_id,
                                                           const std::string& payload, const std::string& group,
                                                           const std::string& catalog_group) {
    return EntryInSlot(*this, target, [&](MurreClusterNode& n) -> std::string {
        // Both counters are read before the proposal so that the reply reports growth and not
        // totals: a poll counter going from 5 to 8 gives result_cache_polls=3.
        const auto polls = MurreTypedMutationResultCachePollCountForTesting();
        const auto connections = n.ValidationConnectionsCreated();
        std::string outcome;
        try {
            outcome = n.ProposeOrForwardTypedMutation(catalog_id, tenant_id, session_id, payload_type, request_id,
                                                      payload, group, catalog_group);
        } catch (std::exception& e) {
            // The exception becomes the answer inside the callable, so it does not unwind through
            // WithClusterServer. This form carries no counts.
            return "error," + ErrorData(e).RawMessage();
        }
        return StringUtil::Format("%s,result_cache_polls=%llu,validation_connections=%llu", outcome,
                                  MurreTypedMutationResultCachePollCountForTesting() - polls,
                                  n.ValidationConnectionsCreated() - connections);
    });
}

std::string MurreServerRegistry::ProposeTypedDdlProbe(const MurreUri& target, const std::string& catalog_id,
                                                      const std::string& tenant_id, const std::string& schema,
                                                      const std::string& table, const std::string& request_id,
                                                      const std::string& group, const std::string& catalog_group) {
    // The table always has the columns id BIGINT and value VARCHAR. The first four lists run in
    // parallel with one element per column, so a further column needs an entry in each of them.
    auto payload = MurreEncodeCreateTablePayload(schema, table, {"id", "value"},
                                                 {LogicalType::BIGINT, LogicalType::VARCHAR}, {"", ""}, {0, 0}, {});
    return ProposeTypedMutationProbe(target, catalog_id, tenant_id, "t128-probe-session", 2, request_id, payload, group,
                                     catalog_group);
}

}  // namespace duckdb

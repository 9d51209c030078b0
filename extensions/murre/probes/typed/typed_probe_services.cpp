/*
 * Fills the table of functions through which the probes reach the replicated-apply code. Most
 * slots point straight at an entry point, while a few use an adapter to fit the slot's signature.
 * The request identity is the exception: it is a global function pointer installed separately and
 * looked up at each call, so the table may be built before or after the installation.
 */
#include "extensions/murre/probes/typed/typed_probe_services.hpp"

#include <atomic>

#include "extensions/murre/apply/replicated/replicated_apply_spine.hpp"
#include "extensions/murre/apply/replicated/replicated_entry_apply_target.hpp"
#include "extensions/murre/apply/replicated/transaction_batch_children.hpp"
#include "extensions/murre/apply/replicated/typed_mutation_preproposal.hpp"
#include "extensions/murre/seams/murre_body_registry.hpp"
#include "extensions/murre/wire/murre_typed_mutation_entries.hpp"

namespace duckdb {

namespace typed_probe_services {

// Null until installed. It is atomic because installation and probe calls may happen on different
// threads.
std::atomic<MurreTypedProbeRequestIdentity> installed_identity{nullptr};

// The server's check of a forwarded proposal: the identity as a command of the entry's group.
bool IdentityMatches(const MurreReplicatedEntry& entry, const MurreMultiRaftProposalInput& identity) {
    // Copies the identity field by field, with raft_group_id becoming group_id. A field added to
    // the identity takes part in the comparison only once it is copied here too.
    MurreMultiRaftAppliedCommand command;
    command.command_version = identity.command_version;
    command.tenant_id = identity.tenant_id;
    command.catalog_id = identity.catalog_id;
    command.table_id = identity.table_id;
    command.shard_epoch = identity.shard_epoch;
    command.bucket_id = identity.bucket_id;
    command.shard_id = identity.shard_id;
    command.group_id = identity.raft_group_id;
    command.request_id = identity.request_id;
    command.request_epoch = identity.request_epoch;
    command.request_sequence = identity.request_sequence;
    return MurreReplicatedEntryIdentityMatches(entry, command);
}

MurreTypedProbeServices MakeDefault() {
    MurreTypedProbeServices s;
    s.encode_request = MurreEncodeTypedMutationRequest;
    s.apply = MurreApplyReplicatedEntry;
    s.apply_at_index = MurreApplyReplicatedEntryAtIndex;
    s.apply_with_outcome = [](Connection& connection, const MurreReplicatedEntry& entry, uint64_t index,
                              uint64_t term) {
        // The slot takes four arguments, so the entry point's fifth is fixed to null here.
        return MurreApplyReplicatedEntryAtIndexWithOutcome(connection, entry, index, term, nullptr);
    };
    s.validate = [](Connection& connection, const std::string& group, const std::string& catalog,
                    const std::string& tenant, const std::string& session, uint32_t payload_type,
                    const std::string& request_id, const std::string& payload, const std::string& catalog_group) {
        MurreValidateTypedMutationPreProposal(connection, group, catalog, tenant, session, payload_type, request_id,
                                              payload, catalog_group);
    };
    s.applied_index = MurreTryReadReplicatedAppliedIndex;
    s.request_identity = [](const MurreReplicatedEntry& entry, const std::string& table_id,
                            const std::string& shard_id) {
        // Loaded once into a local, so the pointer tested is the pointer called even if another
        // one is installed meanwhile. The call below relies on ThrowNotAvailable not returning.
        auto identity = installed_identity.load();
        if (!identity) murre::ThrowNotAvailable("the group runtime's request identity");
        return identity(entry, table_id, shard_id);
    };
    s.identity_matches = IdentityMatches;
    s.committed_noop = MurreTypedMutationIsCommittedNoop;
    s.batch_plan = MurreBuildAutomaticTransactionBatchPlan;
    return s;
}

}  // namespace typed_probe_services

// The latest installation wins and also reaches copies of the table made earlier, since their
// lambda reads the same global. Passing null brings back the not-available answer.
void MurreInstallTypedProbeRequestIdentity(MurreTypedProbeRequestIdentity identity) {
    typed_probe_services::installed_identity.store(identity);
}

const MurreTypedProbeServices& MurreDefaultTypedProbeServices() {
    // Built on first use, and C++ guarantees that concurrent first callers see one finished table.
    // It is const, so a test swaps a function in its own copy.
    static const MurreTypedProbeServices services = typed_probe_services::MakeDefault();
    return services;
}

}  // namespace duckdb

// PREPARE and FETCH on a server that is no cluster node: the statement runs on its own
// connection and its result streams out in batches of chunks.
#include <cctype>
#include <optional>

#include "duckdb/common/types/timestamp.hpp"
#include "duckdb/common/types/uuid.hpp"
#include "duckdb/parser/parser.hpp"
#include "duckdb/parser/statement/transaction_statement.hpp"
#include "extensions/murre/apply/replicated/catalog_scope.hpp"
#include "extensions/murre/catalog/murre_attach_options.hpp"
#include "extensions/murre/cluster/cluster_seams.hpp"
#include "extensions/murre/net/http_murre_server.hpp"
#include "extensions/murre/net/murre_request_interrupts.hpp"
#include "extensions/murre/server/cluster/cluster_node.hpp"
#include "extensions/murre/server/murre_admission_hooks.hpp"
#include "extensions/murre/server/murre_auth_statement.hpp"
#include "extensions/murre/server/murre_context_states.hpp"
#include "extensions/murre/server/murre_scope_authorization.hpp"
#include "extensions/murre/server/murre_server_core.hpp"
#include "extensions/murre/server/murre_session_confinement.hpp"
#include "extensions/murre/storage/physical_catalog_lease.hpp"
#include "extensions/murre/wire/murre_chunk_pieces.hpp"

namespace duckdb {
namespace {

// The catalog lifecycle statements: 7 registers a catalog scope, 8 activates it; 0 for any other.
int32_t LifecycleStatementClass(const std::string& sql) {
    std::string text;
    for (char c : sql)
        if (!std::isspace(static_cast<unsigned char>(c))) text += static_cast<char>(std::tolower(c));
    if (!text.empty() && text.back() == ';') text.pop_back();
    if (text == "selectmurre_register_catalog_group()") return 7;
    if (text == "selectmurre_activate_catalog_group()") return 8;
    return 0;
}

// Below 1 would make every batch empty and a result never end.
idx_t FetchBatchChunks(DatabaseInstance& db) {
    Value value;
    if (!db.TryGetCurrentSetting("murre_fetch_batch_chunks", value) || value.IsNull()) return 12;
    auto chunks = value.GetValue<uint64_t>();
    return chunks < 1 ? 1 : chunks;
}

// Takes up to `limit` chunks and `budget` serialized bytes. A chunk that would pass the budget
// waits in `pending` for the next batch; one that fits no batch goes out in pieces. False (chunks
// dropped, error set) when the result fails.
bool FetchBatch(QueryResult& result, idx_t limit, idx_t budget, std::deque<MurrePendingChunk>& pending,
                MurreChunkList& batch, bool& exhausted, ErrorData& error) {
    idx_t used = 0;
    try {
        while (batch.size() < limit) {
            if (!pending.empty()) {
                auto& next = pending.front();
                if (!batch.empty() && used + next.bytes > budget) return true;
                used += next.bytes;
                batch.push_back(std::move(next.chunk));
                pending.pop_front();
                continue;
            }
            if (exhausted) return true;
            auto chunk = result.Fetch();
            if (!chunk && result.HasError()) {
                error = result.GetErrorObject();
                batch.clear();
                return false;
            }
            if (!chunk || chunk->size() == 0) {
                exhausted = true;
                return true;
            }
            const auto bytes = MurreSerializedChunkBytes(*chunk);
            if (bytes > budget) {
                vector<idx_t> sizes;
                auto pieces = MurreSplitChunkToFit(*chunk, bytes, budget, sizes);
                for (idx_t i = 0; i < pieces.size(); ++i) {
                    auto wrapper = make_uniq<DataChunkWrapper>();
                    wrapper->chunk.Move(*pieces[i]);
                    pending.push_back({std::move(wrapper), sizes[i]});
                }
                continue;
            }
            auto wrapper = make_uniq<DataChunkWrapper>();
            wrapper->chunk.Move(*chunk);
            if (!batch.empty() && used + bytes > budget) {
                pending.push_back({std::move(wrapper), bytes});
                return true;
            }
            used += bytes;
            batch.push_back(std::move(wrapper));
        }
    } catch (std::exception& e) {
        error = ErrorData(e);
        batch.clear();
        return false;
    }
    return true;
}

// "SELECT current_catalog" after comments, blanks and one trailing ";", or a catalog listing.
bool AttachIntrospection(const std::string& sql) {
    return MurreClusterNode::IsCatalogIntrospectionQuery(sql) || MurreClusterNode::IsSelectCurrentCatalogQuery(sql);
}

bool ProductExecution(const MurreCatalogCapability& capability) {
    auto c = capability.operation_class;
    return capability.valid && (c == 2 || c == 3 || c == 4 || c == 6) && !capability.execution_target.empty();
}

// The earlier statements of a script run to completion; the last one streams, so the client gets
// the result it will read rather than the first one's.
// Every statement is screened before the first one runs.
unique_ptr<QueryResult> RunStatements(Connection& connection, const std::string& sql, bool stream) {
    auto statements = connection.ExtractStatements(sql);
    if (statements.empty()) return stream ? connection.SendQuery(sql) : connection.Query(sql);
    for (auto& statement : statements) {
        auto refusal = MurreRemoteStatementRefusal(*connection.context, *statement);
        if (!refusal.empty()) throw PermissionException(refusal);
    }
    // The text is parsed once: a single statement streams as it is.
    if (statements.size() == 1) return connection.context->Query(std::move(statements[0]), stream);
    for (idx_t i = 0; i + 1 < statements.size(); ++i) {
        auto result = connection.context->Query(std::move(statements[i]), false);
        if (result->HasError()) return result;
    }
    return connection.context->Query(std::move(statements.back()), stream);
}

unique_ptr<MurreMessage> TransactionSuccess() {
    MurreChunkList rows;
    rows.push_back(make_uniq<DataChunkWrapper>());
    rows.back()->chunk.Initialize(Allocator::DefaultAllocator(), {LogicalType::BOOLEAN});
    rows.back()->chunk.SetValue(0, 0, Value::BOOLEAN(true));
    rows.back()->chunk.SetCardinality(1);
    return make_uniq<PrepareResponseMessage>(vector<LogicalType>{LogicalType::BOOLEAN}, vector<string>{"Success"},
                                             std::move(rows), false, UUID::GenerateRandomUUID());
}

// BEGIN, COMMIT and ROLLBACK run on the session's own connection, where its appends go, so that
// the appends of one client statement apply together. Null for any other statement, unless the
// server rolled back the session's transaction: then every statement is refused until the client
// ends that transaction with ROLLBACK (or COMMIT, which commits nothing), so that nothing it
// meant for the transaction runs outside it.
unique_ptr<MurreMessage> RunSessionTransactionStatement(MurreSession& session, const std::string& sql) {
    vector<unique_ptr<SQLStatement>> statements;
    try {
        Parser parser;
        parser.ParseQuery(sql);
        statements = std::move(parser.statements);
    } catch (std::exception&) {
    }
    const bool transaction_statement =
        statements.size() == 1 && statements[0]->type == StatementType::TRANSACTION_STATEMENT;
    std::lock_guard guard(session.lock);
    if (!session.ended_transaction.empty()) {
        auto type =
            transaction_statement ? statements[0]->Cast<TransactionStatement>().info->type : TransactionType::INVALID;
        auto ended = session.ended_transaction;
        if (type == TransactionType::ROLLBACK) {
            session.ended_transaction.clear();
            return TransactionSuccess();
        }
        if (type == TransactionType::COMMIT) {
            session.ended_transaction.clear();
            return MurreErrorReply(ended + ": nothing was committed");
        }
        return MurreErrorReply(ended + ": run ROLLBACK to go on");
    }
    if (!transaction_statement) return nullptr;
    auto result = session.connection->Query(std::move(statements[0]));
    if (result->HasError()) return make_uniq<ErrorResponse>(result->GetErrorObject());
    return TransactionSuccess();
}

// Interrupts the statement a connection runs for this request once the request's client has gone
// (it reset the stream or closed the connection): nothing could take its answer.
class InterruptWhenClientGoes {
   public:
    explicit InterruptWhenClientGoes(ClientContext& context) : interrupts(MurreCurrentRequestInterrupts()) {
        if (!interrupts) return;
        weak_ptr<ClientContext> weak = context.shared_from_this();
        id = interrupts->Add([weak] {
            if (auto running = weak.lock()) running->Interrupt();
        });
    }
    ~InterruptWhenClientGoes() {
        if (interrupts && id) interrupts->Remove(id);
    }
    // A statement starting clears its connection's interrupt: one that came before is made again.
    bool ClientGone(ClientContext& context) const {
        if (!interrupts || !interrupts->Cancelled()) return false;
        context.Interrupt();
        return true;
    }
    InterruptWhenClientGoes(const InterruptWhenClientGoes&) = delete;
    InterruptWhenClientGoes& operator=(const InterruptWhenClientGoes&) = delete;

   private:
    std::shared_ptr<MurreRequestInterrupts> interrupts;
    uint64_t id = 0;
};

}  // namespace

unique_ptr<MurreMessage> MurreServerCore::HandlePrepare(DatabaseInstance& db, PrepareRequestMessage& request,
                                                        MurreSession& session) {
    // A cluster-token session of a cluster node skips authorization and the catalog hooks.
    std::string statement = request.sql_query;
    const bool cluster_token = cluster && cluster->Options().enabled && session.cluster_token_session;
    MurreCatalogCapability capability;
    // The scope a request names is authorized for every session but a member node's, a cluster
    // token's among them.
    bool asked = false;
    if (!cluster_token || !request.catalog_id.empty() || !request.tenant_id.empty()) {
        auto refusal = MurreAuthorizeRequestScope(db, session, request.catalog_id, request.tenant_id, statement, asked);
        if (!refusal.empty()) return MurreErrorReply(refusal);
    }
    if (!cluster_token) {
        if (!asked) {
            auto outcome = MurreRunSettingFunction(db, "murre_authorization_function",
                                                   {request.header.connection_id, request.sql_query});
            if (outcome.type().id() == LogicalTypeId::VARCHAR && !outcome.IsNull()) {
                statement = outcome.ToString();
            } else if (!(outcome.type().id() == LogicalTypeId::BOOLEAN && !outcome.IsNull() &&
                         outcome.GetValue<bool>())) {
                return MurreErrorReply("Authorization failed");
            }
        }

        auto hooks = MurreReadAdmissionHooks();
        if (!hooks.WellConfigured()) return MurreErrorReply(kMurreAdmissionMisconfigured);
        if (hooks.Complete()) {
            auto refusal = MurrePlanCapability(hooks, session.session_id, request.catalog_id, statement, capability);
            if (refusal.empty() && capability.valid) {
                refusal = MurreAuthorizeOperation(hooks.authorizer, session.session_id, capability.operation_class,
                                                  capability.catalog_uuid, capability.execution_target,
                                                  capability.storage_owner);
            }
            if (!refusal.empty()) return MurreErrorReply(refusal);
            if (capability.valid) statement = capability.sql;
        }
        if (ProductExecution(capability)) {
            if (session.verified_member_peer)
                return MurreErrorReply("Internal cluster operations must not carry a product execution target");
            if (AttachIntrospection(request.sql_query) || AttachIntrospection(statement)) {
                return MurreErrorReply("ATTACH introspection must not carry a product execution target");
            }
            if (request.catalog_group.empty())
                return MurreErrorReply("Product catalog execution requires an explicit catalog_group");
            if (request.raft_group_id.empty())
                return MurreErrorReply("Product catalog execution requires an explicit raft_group_id");
        }
    }
    const bool product_execution = ProductExecution(capability);

    // Catalog registration and activation run through the base control group, in the scope the
    // request names; the statement's functions read that scope from the connection.
    const bool clustered = cluster && cluster->Options().enabled;
    int32_t lifecycle_class = 0;
    if (capability.valid && (capability.operation_class == 7 || capability.operation_class == 8)) {
        lifecycle_class = static_cast<int32_t>(capability.operation_class);
    } else if (!capability.valid) {
        lifecycle_class = LifecycleStatementClass(statement);
    }
    std::string lifecycle_catalog, lifecycle_tenant;
    if (lifecycle_class != 0) {
        const std::string base_group = cluster ? cluster->RaftGroupId() : std::string();
        if (request.catalog_group.empty())
            return MurreErrorReply("Catalog registration and activation require an explicit placement catalog_group");
        if (!request.raft_group_id.empty() && request.raft_group_id != base_group)
            return MurreErrorReply("Catalog registration and activation must execute through the base control group");
        if (capability.valid) {
            if (capability.storage_owner == 0)
                return MurreErrorReply("Catalog registration and activation require authoritative storage-owner scope");
            lifecycle_catalog = capability.catalog_uuid;
            lifecycle_tenant = std::to_string(capability.storage_owner);
            if (!request.tenant_id.empty() && request.tenant_id != lifecycle_tenant)
                return MurreErrorReply(
                    "Catalog capability storage-owner scope does not match PREPARE_REQUEST tenant_id");
        } else {
            if (!MurreIsCanonicalUuid(request.catalog_id))
                return MurreErrorReply(
                    "Catalog registration and activation require canonical PREPARE_REQUEST catalog_id");
            if (!MurreIsCanonicalTenantId(request.tenant_id))
                return MurreErrorReply("Catalog registration and activation require canonical non-zero u32 tenant_id");
            lifecycle_catalog = request.catalog_id;
            lifecycle_tenant = request.tenant_id;
        }
    }

    // A cluster node answers reads only, each after its group's read barrier.
    MurreClusterNode::ClusterRead cluster_read;
    if (clustered) {
        // Registration, activation and system or transaction operations read without a lease.
        const bool system_read =
            lifecycle_class != 0 || (capability.valid && !MurreIsCatalogClass(capability.operation_class));
        MurreClusterNode::ClusterReadRequest read_request;
        read_request.raft_group_id = lifecycle_class ? std::string() : request.raft_group_id;
        read_request.catalog_group = lifecycle_class ? std::string() : request.catalog_group;
        read_request.system_read = system_read;
        read_request.stale_read = request.stale_read;
        read_request.session = &session;
        cluster_read = cluster->AdmitClusterRead(statement, read_request);
        if (!cluster_read.refusal.empty()) return MurreErrorReply(cluster_read.refusal);
    }
    // The leased group's catalog is where the read runs, narrowed to one catalog and tenant: those
    // of the capability (its storage owner is the tenant), else those the request names. A member
    // peer reads it whole; any other request that names neither reads none of its schemas. An open
    // result keeps the lease.
    std::shared_ptr<MurrePhysicalCatalogReadLease> physical_lease;
    std::shared_ptr<const void> read_lease;
    std::string lease_group;
    if (cluster_read.lease) {
        physical_lease = cluster_read.lease->PhysicalLease();
        read_lease = cluster_read.lease;
        lease_group = cluster_read.group;
    } else if (product_execution && !clustered) {
        // Outside cluster mode: under the lease of the process's own group runtimes.
        try {
            physical_lease = MurreClusterNode::AcquireProductCatalogReadLease(cluster.get(), request.raft_group_id);
        } catch (std::exception& e) {
            return MurreErrorReply("Product catalog execution target is unavailable: " + ErrorData(e).RawMessage());
        }
        if (!physical_lease)
            return MurreErrorReply("Product catalog execution target requires a resident addressed Raft group");
        read_lease = physical_lease;
        lease_group = request.raft_group_id;
    }
    std::string scope_catalog, scope_tenant;
    if (read_lease) {
        if (capability.valid && !session.verified_member_peer) {
            if (!MurreIsCatalogClass(capability.operation_class) || capability.catalog_uuid.empty() ||
                capability.storage_owner == 0) {
                return MurreErrorReply("Product catalog read requires canonical catalog and storage-owner scope");
            }
            scope_catalog = capability.catalog_uuid;
            scope_tenant = std::to_string(capability.storage_owner);
            if (!request.tenant_id.empty() && request.tenant_id != scope_tenant)
                return MurreErrorReply(
                    "Catalog capability storage-owner scope does not match PREPARE_REQUEST tenant_id");
        } else if (!request.catalog_id.empty() || !request.tenant_id.empty()) {
            if (!MurreIsCanonicalUuid(request.catalog_id) || !MurreIsCanonicalTenantId(request.tenant_id)) {
                return MurreErrorReply("Catalog-scoped read requires canonical catalog_id and non-zero u32 tenant_id");
            }
            scope_catalog = request.catalog_id;
            scope_tenant = request.tenant_id;
        }
        // A scope named with its catalog group must be durably placed in the leased group.
        if (!scope_catalog.empty() && !request.catalog_group.empty()) {
            std::string reason;
            bool placed = false;
            try {
                Connection check(db);
                ClientConfig::GetConfig(*check.context).enable_progress_bar = false;
                if (cluster_read.lease) {
                    MurreBindLeaseInternalConnection(cluster_read.lease, check);
                } else {
                    physical_lease->BindInternalConnection(check);
                }
                placed = MurreCatalogScopeBindingMatches(check, lease_group, scope_catalog, scope_tenant,
                                                         request.catalog_group, reason);
            } catch (std::exception& e) {
                return make_uniq<ErrorResponse>(ErrorData(e));
            }
            if (!placed) return MurreErrorReply(reason);
        }
    }
    const bool scoped_read = !scope_catalog.empty() && !session.verified_member_peer;
    // A product execution's binding lives as long as its result.
    std::shared_ptr<const void> execution_binding;

    if (auto reply = RunSessionTransactionStatement(session, statement)) return reply;
    {
        std::lock_guard guard(session.lock);
        session.current_query = request.sql_query;
        session.query_state = MurreQueryState::ACTIVE;
        session.query_started_at_us = Timestamp::GetEpochMicroSeconds(Timestamp::GetCurrentTimestamp());
    }
    auto fail = [&](unique_ptr<MurreMessage> response, MurreQueryState state) {
        std::lock_guard guard(session.lock);
        session.query_state = state;
        if (state == MurreQueryState::ERROR) session.current_query.clear();
        return response;
    };

    unique_ptr<Connection> connection;
    unique_ptr<QueryResult> result;
    // Declared after the connection, so that it lets go of the connection's context first.
    std::optional<InterruptWhenClientGoes> client_gone;
    try {
        std::lock_guard guard(session.lock);
        // Inside the session's BEGIN a statement joins that transaction, beside the session's
        // appends. It is read whole, so that the connection is free for the next request.
        if (!session.connection->context->transaction.IsAutoCommit()) {
            InterruptWhenClientGoes session_gone(*session.connection->context);
            if (session_gone.ClientGone(*session.connection->context)) throw InterruptException();
            result = RunStatements(*session.connection, statement, false);
        }
    } catch (std::exception& e) {
        return fail(make_uniq<ErrorResponse>(ErrorData(e)), MurreQueryState::ERROR);
    }
    auto run = [&]() -> unique_ptr<MurreMessage> {
        client_gone.reset();
        connection = make_uniq<Connection>(db);
        auto& context = *connection->context;
        client_gone.emplace(context);
        ClientConfig::GetConfig(context).enable_progress_bar = false;
        // The server's own setting, which the session may not change itself.
        if (clustered || product_execution)
            ClientConfig::GetConfig(context).set_variables["murre_server_catalog_scan"] = Value::BOOLEAN(true);
        MurreConfineSessionConnection(context, session);
        if (lifecycle_class != 0) {
            auto state = make_shared_ptr<MurreCatalogLifecycleContextState>();
            if (auto* server = MurreCurrentHandlerServer()) state->listen_uri = server->ListenUri().CanonicalUri();
            state->catalog_group = request.catalog_group;
            state->catalog_id = lifecycle_catalog;
            state->tenant_id = lifecycle_tenant;
            state->action = lifecycle_class;
            context.registered_state->Insert("murre_catalog_lifecycle", state);
        }
        if (!scope_catalog.empty()) {
            context.registered_state->Insert(
                "murre_catalog_request_scope",
                make_shared_ptr<MurreCatalogRequestScopeContextState>(lease_group, scope_catalog, scope_tenant));
        }
        try {
            if (physical_lease && scoped_read && product_execution) {
                execution_binding =
                    std::make_shared<duckdb::shared_ptr<AttachedDatabase>>(physical_lease->BindUserExecutionConnection(
                        *connection, scope_catalog, static_cast<uint32_t>(std::stoul(scope_tenant)),
                        static_cast<CatalogOperationKind>(capability.operation_class), capability.execution_target));
            } else if (physical_lease && scoped_read) {
                physical_lease->BindUserConnection(*connection, scope_catalog,
                                                   static_cast<uint32_t>(std::stoul(scope_tenant)));
            } else if (physical_lease && session.verified_member_peer) {
                physical_lease->BindInternalConnection(*connection);
            } else if (physical_lease) {
                // Only a member node reads a group's catalog whole; a session without a scope
                // reads none of its schemas.
                physical_lease->BindUnscopedConnection(*connection);
            }
            if (client_gone->ClientGone(context)) throw InterruptException();
            result = RunStatements(*connection, statement, true);
            client_gone->ClientGone(context);
        } catch (std::exception& e) {
            return fail(make_uniq<ErrorResponse>(ErrorData(e)), MurreQueryState::ERROR);
        }
        return nullptr;
    };
    if (!result) {
        if (clustered) MurreEnterThreadServerCatalogScan();
        auto reply = run();
        // A follower lease that lapsed while the read ran: read again behind a fresh barrier.
        if (!reply && clustered) {
            auto again = cluster->RevalidateClusterRead(cluster_read);
            if (again == "retry") {
                result.reset();
                connection.reset();
                reply = run();
            } else if (!again.empty()) {
                reply = fail(MurreErrorReply(again), MurreQueryState::ERROR);
            }
        }
        // A read the leader served itself goes out only behind its fence of the follower leases.
        if (!reply && clustered) {
            auto fence = cluster->FenceClusterReadResponse(cluster_read);
            if (!fence.empty()) reply = fail(MurreErrorReply(fence), MurreQueryState::ERROR);
        }
        if (clustered) MurreExitThreadServerCatalogScan();
        if (reply) return reply;
    }
    if (result->HasError()) return fail(make_uniq<ErrorResponse>(result->GetErrorObject()), MurreQueryState::ERROR);
    if (result->ColumnCount() == 0)
        return fail(MurreErrorReply("Query did not return any columns"), MurreQueryState::CANCELLED);

    auto result_uuid = UUID::GenerateRandomUUID();
    const auto limit = FetchBatchChunks(db);
    auto types = result->types;
    auto names = result->names;
    // The chunks share the message with the result's types and names.
    const auto fields =
        MurreSerializedMessageBytes(PrepareResponseMessage(types, names, MurreChunkList(), true, result_uuid));
    if (fields > kMurreMaxMessageBytes / 2) {
        return fail(
            MurreErrorReply(StringUtil::Format(
                "The result's column types and names take %llu bytes: more than half of the %llu bytes "
                "one Murre message carries",
                static_cast<unsigned long long>(fields), static_cast<unsigned long long>(kMurreMaxMessageBytes))),
            MurreQueryState::ERROR);
    }
    MurreChunkList batch;
    std::deque<MurrePendingChunk> pending;
    bool exhausted = false;
    ErrorData error;
    if (!FetchBatch(*result, limit, kMurreMaxMessageBytes - fields - 64, pending, batch, exhausted, error)) {
        return fail(make_uniq<ErrorResponse>(error), MurreQueryState::ERROR);
    }
    const bool needs_more_fetch = !exhausted || !pending.empty();
    {
        std::lock_guard guard(session.lock);
        if (needs_more_fetch) {
            auto& open = session.open_results[UUID::ToString(result_uuid)];
            open.result.reset();
            open.connection = std::move(connection);
            open.result = std::move(result);
            open.exhausted = exhausted;
            open.pending = std::move(pending);
            open.next_batch = 1;
            open.read_lease = read_lease;
            open.execution_binding = execution_binding;
        } else {
            session.query_state = MurreQueryState::FINISHED;
        }
    }
    return make_uniq<PrepareResponseMessage>(types, names, std::move(batch), needs_more_fetch, result_uuid);
}

unique_ptr<MurreMessage> MurreServerCore::HandleFetch(DatabaseInstance& db, FetchRequestMessage& request,
                                                      MurreSession& session) {
    std::lock_guard guard(session.lock);
    auto it = session.open_results.find(UUID::ToString(request.uuid));
    if (it == session.open_results.end()) return make_uniq<FetchResponseMessage>(MurreChunkList(), optional_idx());
    auto& open = it->second;
    if (open.exhausted && open.pending.empty()) {
        session.open_results.erase(it);
        session.query_state = MurreQueryState::FINISHED;
        return make_uniq<FetchResponseMessage>(MurreChunkList(), optional_idx());
    }
    if (open.result->HasError()) {
        auto error = open.result->GetErrorObject();
        session.open_results.erase(it);
        return make_uniq<ErrorResponse>(error);
    }
    MurreChunkList batch;
    ErrorData error;
    std::optional<InterruptWhenClientGoes> client_gone;
    if (open.connection) client_gone.emplace(*open.connection->context);
    if (!FetchBatch(*open.result, FetchBatchChunks(db), kMurreMaxMessageBytes - kMurreMessageFieldsReserve,
                    open.pending, batch, open.exhausted, error)) {
        session.open_results.erase(it);
        return make_uniq<ErrorResponse>(error);
    }
    const auto index = open.next_batch++;
    if (open.exhausted && batch.empty()) {
        session.open_results.erase(it);
        session.query_state = MurreQueryState::FINISHED;
    }
    return make_uniq<FetchResponseMessage>(std::move(batch), optional_idx(index));
}

}  // namespace duckdb

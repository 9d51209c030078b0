#pragma once
// An attached Murre server's catalog: a local mirror of its schemas, tables and views, with
// reads and DDL sent to the server.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "duckdb/catalog/catalog.hpp"
#include "duckdb/common/types/column/column_data_collection.hpp"
#include "extensions/murre/client/murre_connection.hpp"
#include "extensions/murre/wire/catalog_scope_identity.hpp"

namespace duckdb {

class MurreSchemaSet;
class MurreTransaction;
struct CreateTableInfo;

struct MurreLoadCatalogData {
    unique_ptr<ColumnDataCollection> schemas;  // catalog name, schema name
    unique_ptr<ColumnDataCollection> entries;  // schema name, CREATE TABLE text or view name, "table"/"view"
};

// The first non-NULL, non-empty text of the first column of a server's answer.
std::string MurreFirstText(ColumnDataCollection* rows);

class MurreCatalog : public Catalog {
   public:
    MurreCatalog(AttachedDatabase& db, const MurreUri& uri, ClientContext& context, std::string token,
                 std::string catalog_id, std::string tenant_id, MurreClientTlsOptions tls, bool stale_read,
                 std::string catalog_group);
    ~MurreCatalog() override;

    std::shared_ptr<MurreClientConnection> GetClientConnection();
    // A new session with this catalog's endpoint, token and identity, for one statement.
    std::shared_ptr<MurreClientConnection> OpenPrivateSession(ClientContext& context);
    // A statement's own session after its transaction committed, kept for the next statement;
    // null when none is kept.
    std::shared_ptr<MurreClientConnection> TakeStatementSession(ClientContext& context);
    void KeepStatementSession(ClientContext& context, std::shared_ptr<MurreClientConnection> session);
    std::string GetConnectionId();
    const std::string& ReplicatedGroupId() const { return raft_group_id; }
    const std::string& ReplicatedCatalogId() const { return catalog_id; }
    const std::string& ReplicatedTenantId() const { return tenant_id; }
    const std::string& RemotePhysicalCatalogId() const { return physical_catalog_id; }
    const std::string& CatalogDefaultGroup() const { return catalog_group; }
    bool Clustered() const { return !raft_group_id.empty(); }
    void SetReadConsistencyStale(bool flag) { stale_read = flag; }
    bool ReadConsistencyStale() const { return stale_read; }
    void SetTransactionBatchMode(bool flag) { batch_mode = flag; }
    bool TransactionBatchModeEnabled() const { return batch_mode; }
    void MarkNeedsRefresh() { needs_refresh = true; }
    // The next transaction that buffers its writes takes the catalog group's metadata write
    // lease at its start; each mark is consumed by one transaction.
    void MarkCatalogGroupMetadataWriteIntent() { metadata_write_intent.store(true); }
    bool ConsumeCatalogGroupMetadataWriteIntent() { return metadata_write_intent.exchange(false); }
    // Commits a read barrier in the catalog's Raft group: the applied index it committed at.
    uint64_t DurabilityBarrier(ClientContext& context);
    // Builds the new mirror aside and swaps it in; entries of the old one stay alive for the
    // transactions that looked them up.
    void Refresh(ClientContext& context);

    // The whole result of one SQL text run on the server; catalog-metadata texts are retried.
    unique_ptr<ColumnDataCollection> ExecuteCommandInternal(ClientContext& context, const std::string& sql);
    unique_ptr<ColumnDataCollection> ExecuteCommandInternalOnce(ClientContext& context, const std::string& sql);
    // What murre_raft_status() says: the Raft group id (empty when there is none) and whether the
    // server runs Raft at all. Nothing when the command returned no result.
    struct RaftStatus {
        std::string group_id;
        bool reports_raft = false;
    };
    std::optional<RaftStatus> ReadRaftStatus(ClientContext& context);
    std::string NextTypedMutationRequestId(const std::string& label);
    std::string NextAppendRequestId(const std::string& schema, const std::string& table);
    std::string PhysicalSchemaNameForLogical(const std::string& name) const;

    static MurreCatalog& GetMurreCatalog(ClientContext& context, const Value& catalog_name);
    // After a server restart forgot the session: opens a new one unless another thread already did.
    std::shared_ptr<MurreClientConnection> RenewSession(ClientContext& context, const std::string& stale_id);

    // Catalog
    void Initialize(bool) override {}
    string GetCatalogType() override { return "murre"; }
    optional_ptr<CatalogEntry> CreateSchema(CatalogTransaction transaction, CreateSchemaInfo& info) override;
    optional_ptr<SchemaCatalogEntry> LookupSchema(CatalogTransaction transaction, const EntryLookupInfo& schema_lookup,
                                                  OnEntryNotFound if_not_found) override;
    void ScanSchemas(ClientContext& context, std::function<void(SchemaCatalogEntry&)> callback) override;
    PhysicalOperator& PlanCreateTableAs(ClientContext& context, PhysicalPlanGenerator& planner, LogicalCreateTable& op,
                                        PhysicalOperator& plan) override;
    PhysicalOperator& PlanInsert(ClientContext& context, PhysicalPlanGenerator& planner, LogicalInsert& op,
                                 optional_ptr<PhysicalOperator> plan) override;
    PhysicalOperator& PlanDelete(ClientContext& context, PhysicalPlanGenerator& planner, LogicalDelete& op,
                                 PhysicalOperator& plan) override;
    PhysicalOperator& PlanDelete(ClientContext& context, PhysicalPlanGenerator& planner, LogicalDelete& op) override;
    PhysicalOperator& PlanUpdate(ClientContext& context, PhysicalPlanGenerator& planner, LogicalUpdate& op,
                                 PhysicalOperator& plan) override;
    PhysicalOperator& PlanUpdate(ClientContext& context, PhysicalPlanGenerator& planner, LogicalUpdate& op) override;
    unique_ptr<LogicalOperator> BindCreateIndex(Binder& binder, CreateStatement& stmt, TableCatalogEntry& table,
                                                unique_ptr<LogicalOperator> plan) override;
    DatabaseSize GetDatabaseSize(ClientContext& context) override;
    bool InMemory() override { return false; }
    string GetDBPath() override;
    ErrorData SupportsCreateTable(BoundCreateTableInfo& info) override;
    void DropSchema(ClientContext& context, DropInfo& info) override;
    // Refuses a write to a table whose grouping this server cannot route.
    void EnforceGroupedWriteExecutable(const std::string& schema, const std::string& table,
                                       const char* operation) const;
    // Publishes the grouping of a table being created: the catalog group's, when the table has none.
    void ReplicateGroupingOnCreate(MurreTransaction& transaction, const CreateTableInfo& info) const;

   private:
    std::string LoadRaftGroupId(ClientContext& context, const MurreUri& uri, const std::string& token,
                                const MurreClientTlsOptions& tls);
    void ActivateCatalogGroup(ClientContext& context);
    std::string LoadRemotePhysicalCatalogId(ClientContext& context);
    MurreLoadCatalogData LoadCatalog(ClientContext& context);
    std::shared_ptr<MurreSchemaSet> CurrentSchemas();
    void ReplaceConnection(ClientContext& context, const std::string& stale_id);

    std::mutex replace_lock;
    std::mutex connection_lock;
    std::shared_ptr<MurreClientConnection> connection;
    std::mutex schemas_lock;
    std::shared_ptr<MurreSchemaSet> schemas;
    std::string raft_group_id;
    std::string catalog_id;
    std::string tenant_id;
    std::string physical_catalog_id;
    std::string attachment_instance_id;
    std::mutex request_id_lock;
    uint64_t next_typed_sequence = 1;
    uint64_t next_append_sequence = 1;
    std::atomic<bool> needs_refresh{false};
    std::atomic<bool> metadata_write_intent{false};
    bool batch_mode = false;
    bool stale_read = false;
    std::string catalog_group;
    // For replacing a stale session.
    MurreUri uri;
    std::string token;
    MurreClientTlsOptions tls;
};

bool MurreIsCatalogMetadataQuery(const std::string& sql);
bool MurreIsRetryableCommandError(const std::string& message);
int MurreCommandAttemptLimit(const std::string& message);

// murre_clear_cache: reloads every attached Murre catalog of the calling context.
void ClearMurreCaches(ClientContext& context);

}  // namespace duckdb

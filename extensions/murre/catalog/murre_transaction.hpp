#pragma once
// The local side of a transaction on an attached Murre catalog. Nothing of BEGIN, COMMIT or
// ROLLBACK goes to the server: a plain server runs every request on a connection of its own, and
// a clustered one refuses a remote BEGIN.
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "duckdb/catalog/catalog_transaction.hpp"
#include "duckdb/common/exception.hpp"
#include "duckdb/common/types/data_chunk.hpp"
#include "duckdb/transaction/transaction.hpp"
#include "duckdb/transaction/transaction_manager.hpp"
#include "extensions/murre/apply/dml/sql_group_registry.hpp"

namespace duckdb {

class MurreCatalog;
class MurreMessage;
class MurreSchemaCatalogEntry;

// Whether a write is sent again with its request id: a refusal the server marks retry_later (a
// full admission lane among them: the write waits its turn), or a request that got no answer.
bool MurreIsRetryableTypedMutationError(const std::exception& error);
// Whether the write refused with `error` may have applied all the same.
bool MurreWriteRefusalMayHaveApplied(const std::exception& error);

// Whether a statement's row mutations of this many chunks leave as one batch: more than one,
// and no more than a batch holds.
bool MurreStatementNeedsBatch(idx_t chunk_count);

class MurreTransaction : public Transaction {
   public:
    MurreTransaction(TransactionManager& manager, ClientContext& context, MurreCatalog& catalog, bool explicit_batch);
    ~MurreTransaction() override { FinishCatalogGroupMetadataWriteLeaseNoThrow(); }

    static MurreTransaction& Get(ClientContext& context, Catalog& catalog);
    static MurreTransaction& Get(CatalogTransaction transaction);

    // Runs SQL on the server and drops the result.
    void Query(const std::string& sql);
    // DDL on a server without Raft applies at once, so it cannot join an explicit transaction.
    void RequireDdlAllowed();
    // Whether the server keeps this catalog in a Raft group (typed mutations) or runs SQL.
    bool RemoteRaftStarted();
    const std::string& RemoteRaftGroupId();
    // The outcome text of one typed mutation, its request id made from label and payload.
    std::string ProposeTypedMutation(uint32_t payload_type, const std::string& label, const std::string& payload);
    std::string SendTypedMutation(uint32_t payload_type, const std::string& request_id, const std::string& payload);
    // One APPEND_REQUEST of the rows, retried like a typed mutation.
    void ProposeAppendChunkMutation(const std::string& schema, const std::string& table, DataChunk& chunk);
    // Whether every write waits for COMMIT: an explicit transaction on a clustered server, or batch mode.
    bool BuffersWrites() const;
    // A statement of several row mutations applies whole: in auto-commit they wait for
    // FlushStatementBatch and leave as one TRANSACTION_BATCH. Inside a buffering transaction
    // both do nothing.
    void BeginStatementBatch();
    void FlushStatementBatch();
    // A table created while writes wait for COMMIT: ROLLBACK removes its local entry again.
    void TrackBufferedCreateTable(MurreSchemaCatalogEntry& schema, const std::string& table);
    // The same whether or not writes wait: for a table created inside a statement's own server
    // transaction, which a failed statement rolls back.
    void TrackCreatedTable(MurreSchemaCatalogEntry& schema, const std::string& table);
    // A grouping proposed in the batch, published once the batch's applied index is known.
    void TrackBufferedGroupingPublication(const MurreSqlTableGrouping& grouping);
    // Sends the buffered entries as one TRANSACTION_BATCH; its applied index, 0 when none.
    uint64_t FlushBufferedMutations();
    // An attachment with a catalog group holds the server's metadata write lease from its first
    // write until the transaction ends.
    void EnsureCatalogGroupMetadataWriteLease();
    void FinishCatalogGroupMetadataWriteLeaseNoThrow() noexcept;
    void Commit();
    void Rollback();
    // Keeps a mirror this transaction looked entries up in alive until it ends.
    void Pin(std::shared_ptr<void> mirror);

    MurreCatalog& catalog;

   private:
    bool Buffering(uint32_t payload_type) const;
    std::string LeaseCall(const char* function);
    void SendAppend(const std::string& schema, const std::string& table, DataChunk& chunk,
                    const std::string& request_id, const std::string& group);
    // Appends one encoded replicated entry to what COMMIT sends.
    void Buffer(uint32_t payload_type, const std::string& request_id, std::string payload);
    std::string SendWithRetries(
        const std::function<unique_ptr<MurreMessage>(const std::string& connection_id)>& make_request);

    // Writes wait for COMMIT, so that ROLLBACK undoes them and COMMIT applies them whole.
    bool explicit_batch;
    bool statement_batch = false;
    std::vector<std::string> buffered_entries;
    std::vector<std::pair<MurreSchemaCatalogEntry*, std::string>> created_tables;
    std::vector<MurreSqlTableGrouping> grouping_publications;
    std::string raft_group_id;
    bool lease_held = false;
    std::mutex pins_lock;
    std::vector<std::shared_ptr<void>> pins;
};

class MurreTransactionManager : public TransactionManager {
   public:
    MurreTransactionManager(AttachedDatabase& db, MurreCatalog& catalog);

    Transaction& StartTransaction(ClientContext& context) override;
    ErrorData CommitTransaction(ClientContext& context, Transaction& transaction) override;
    void RollbackTransaction(Transaction& transaction) override;
    // The catalog's tables live on the server's nodes, which keep their own files.
    void Checkpoint(ClientContext&, bool) override { throw NotImplementedException("Checkpoint not implemented yet"); }

   private:
    unique_ptr<MurreTransaction> Remove(Transaction& transaction);

    MurreCatalog& catalog;
    std::mutex transactions_lock;
    std::unordered_map<Transaction*, unique_ptr<MurreTransaction>> transactions;
};

}  // namespace duckdb

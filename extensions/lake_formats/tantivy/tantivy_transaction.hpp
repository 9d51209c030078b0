#pragma once
// The transaction manager of an attached full-text database: the engine's own, which also ends
// each transaction's write into the index, publishing its rows at COMMIT and dropping them at
// ROLLBACK, after a failed statement, or with a session that ends unfinished.
#include <functional>
#include <mutex>

#include "duckdb.hpp"
#include "duckdb/transaction/duck_transaction_manager.hpp"
#include "extensions/lake_formats/tantivy/tantivy_index_write.hpp"

namespace duckdb {

class TantivyTransactionManager final : public DuckTransactionManager {
   public:
    explicit TantivyTransactionManager(AttachedDatabase& db) : DuckTransactionManager(db) {}
    ~TantivyTransactionManager() override;

    ErrorData CommitTransaction(ClientContext& context, Transaction& transaction) override;
    void RollbackTransaction(Transaction& transaction) override;

    // The transaction's write into the index, made by `open` on the first call.
    TantivyIndexWrite& WriteOf(Transaction& transaction, const std::function<unique_ptr<TantivyIndexWrite>()>& open);

   private:
    unique_ptr<TantivyIndexWrite> Take(Transaction& transaction);

    std::mutex lock;
    unordered_map<const Transaction*, unique_ptr<TantivyIndexWrite>> writes;
};

}  // namespace duckdb

#include "extensions/lake_formats/tantivy/tantivy_transaction.hpp"

namespace duckdb {

TantivyTransactionManager::~TantivyTransactionManager() {
    // Transactions still open when the database goes publish nothing.
    std::lock_guard guard(lock);
    writes.clear();
}

TantivyIndexWrite& TantivyTransactionManager::WriteOf(Transaction& transaction,
                                                      const std::function<unique_ptr<TantivyIndexWrite>()>& open) {
    {
        std::lock_guard guard(lock);
        auto it = writes.find(&transaction);
        if (it != writes.end()) return *it->second;
    }
    // Opening waits for the index's writer lock, which other transactions may hold for long.
    auto write = open();
    std::lock_guard guard(lock);
    return *(writes[&transaction] = std::move(write));
}

unique_ptr<TantivyIndexWrite> TantivyTransactionManager::Take(Transaction& transaction) {
    std::lock_guard guard(lock);
    auto it = writes.find(&transaction);
    if (it == writes.end()) return nullptr;
    auto write = std::move(it->second);
    writes.erase(it);
    return write;
}

ErrorData TantivyTransactionManager::CommitTransaction(ClientContext& context, Transaction& transaction) {
    // Dropped, with its rows, on every way out but a published one.
    auto write = Take(transaction);
    auto error = DuckTransactionManager::CommitTransaction(context, transaction);
    if (error.HasError() || !write) return error;
    try {
        write->Publish(context);
    } catch (std::exception& e) {
        return ErrorData(e);
    }
    return ErrorData();
}

void TantivyTransactionManager::RollbackTransaction(Transaction& transaction) {
    auto write = Take(transaction);
    write.reset();
    DuckTransactionManager::RollbackTransaction(transaction);
}

}  // namespace duckdb

#include "extensions/murre/catalog/murre_transaction.hpp"

#include "duckdb/common/exception.hpp"
#include "duckdb/main/client_context.hpp"
#include "extensions/murre/catalog/murre_catalog.hpp"

namespace duckdb {

MurreTransaction::MurreTransaction(TransactionManager& manager, ClientContext& context, MurreCatalog& catalog)
    : Transaction(manager, context), catalog(catalog) {}

MurreTransaction& MurreTransaction::Get(ClientContext& context, Catalog& catalog) {
    return Transaction::Get(context, catalog).Cast<MurreTransaction>();
}

MurreTransaction& MurreTransaction::Get(CatalogTransaction transaction) {
    if (!transaction.transaction) throw InvalidInputException("No transaction!?");
    return transaction.transaction->Cast<MurreTransaction>();
}

void MurreTransaction::Query(const std::string& sql) {
    auto owner = context.lock();
    if (!owner) throw InvalidInputException("No transaction!?");
    catalog.ExecuteCommandInternal(*owner, sql);
}

void MurreTransaction::RequireDdlAllowed() {
    auto owner = context.lock();
    if (!owner || owner->transaction.IsAutoCommit()) return;
    if (!catalog.Clustered()) {
        throw InvalidInputException("Murre DDL on a server without Raft cannot be part of an explicit transaction");
    }
    throw NotImplementedException("Murre DDL inside an explicit transaction is not available in this build");
}

void MurreTransaction::Pin(std::shared_ptr<void> mirror) {
    std::lock_guard<std::mutex> guard(pins_lock);
    for (auto& pin : pins) {
        if (pin == mirror) return;
    }
    pins.push_back(std::move(mirror));
}

MurreTransactionManager::MurreTransactionManager(AttachedDatabase& db, MurreCatalog& catalog)
    : TransactionManager(db), catalog(catalog) {}

Transaction& MurreTransactionManager::StartTransaction(ClientContext& context) {
    auto transaction = make_uniq<MurreTransaction>(*this, context, catalog);
    auto& result = *transaction;
    std::lock_guard<std::mutex> guard(transactions_lock);
    transactions[&result] = std::move(transaction);
    return result;
}

unique_ptr<MurreTransaction> MurreTransactionManager::Remove(Transaction& transaction) {
    std::lock_guard<std::mutex> guard(transactions_lock);
    auto it = transactions.find(&transaction);
    if (it == transactions.end()) return nullptr;
    auto owned = std::move(it->second);
    transactions.erase(it);
    return owned;
}

ErrorData MurreTransactionManager::CommitTransaction(ClientContext&, Transaction& transaction) {
    // Destroyed here, outside the map's lock: the last pin of a retired mirror may go with it.
    auto owned = Remove(transaction);
    return ErrorData();
}

void MurreTransactionManager::RollbackTransaction(Transaction& transaction) {
    auto owned = Remove(transaction);
}

}  // namespace duckdb

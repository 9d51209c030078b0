#include "extensions/murre/apply/replicated/applied_index_memo.hpp"

#include "duckdb.hpp"
#include "duckdb/main/attached_database.hpp"
#include "duckdb/main/client_context_state.hpp"
#include "duckdb/main/database_manager.hpp"
#include "duckdb/transaction/duck_transaction.hpp"
#include "duckdb/transaction/duck_transaction_manager.hpp"

namespace duckdb {
namespace {

struct AppliedIndexMemo : ClientContextState {
    weak_ptr<AttachedDatabase> database;
    std::string group_id;
    uint64_t index = 0;
    // The database's count of writing commits when the index was remembered.
    uint64_t writes = 0;
    bool valid = false;
};

AppliedIndexMemo& Memo(Connection& connection) {
    return *connection.context->registered_state->GetOrCreate<AppliedIndexMemo>("murre_applied_index_memo");
}

// The connection's default database when its storage keeps transactions of its own.
shared_ptr<AttachedDatabase> DuckDefaultDatabase(Connection& connection) {
    auto& context = *connection.context;
    auto database = DatabaseManager::Get(context).GetDatabase(DatabaseManager::GetDefaultDatabase(context));
    if (!database || database->IsSystem() || database->IsTemporary() || !database->GetCatalog().IsDuckCatalog()) {
        return nullptr;
    }
    return database;
}

void Remember(Connection& connection, const shared_ptr<AttachedDatabase>& database, uint64_t expected_writes,
              const std::string& group_id, uint64_t index) {
    auto& memo = Memo(connection);
    memo.valid = false;
    if (!database || DuckTransactionManager::Get(*database).GetWritingCommitCount() != expected_writes) return;
    memo.database = database;
    memo.group_id = group_id;
    memo.index = index;
    memo.writes = expected_writes;
    memo.valid = true;
}

}  // namespace

// Starts and commits of a database draw from one counter, and a writing commit sets its timestamp
// before it adds to the count. With the count read first, a last writing commit older than this
// transaction's start means nothing wrote from its start up to the count; one more write after the
// COMMIT is then this transaction's own.
MurreAppliedIndexCommitWitness::MurreAppliedIndexCommitWitness(Connection& connection) {
    try {
        auto database = DuckDefaultDatabase(connection);
        if (!database) return;
        auto& transaction = DuckTransaction::Get(*connection.context, *database);
        auto& manager = DuckTransactionManager::Get(*database);
        writes_ = manager.GetWritingCommitCount();
        wrote_alone_ = transaction.ChangesMade() && manager.GetLastWritingCommit() < transaction.start_time;
        database_ = database;
    } catch (...) {
        database_.reset();
    }
}

void MurreAppliedIndexCommitWitness::Committed(Connection& connection, const std::string& group_id, uint64_t index) {
    if (!wrote_alone_) {
        MurreForgetAppliedIndex(connection);
        return;
    }
    Remember(connection, database_.lock(), writes_ + 1, group_id, index);
}

MurreAppliedIndexReadWitness::MurreAppliedIndexReadWitness(Connection& connection) {
    try {
        auto database = DuckDefaultDatabase(connection);
        if (!database) return;
        writes_ = DuckTransactionManager::Get(*database).GetWritingCommitCount();
        database_ = database;
    } catch (...) {
        database_.reset();
    }
}

// The read began after the count was taken: with no write since, it read what the count stands for.
void MurreAppliedIndexReadWitness::Read(Connection& connection, const std::string& group_id, uint64_t index) {
    Remember(connection, database_.lock(), writes_, group_id, index);
}

bool MurreRecallAppliedIndex(Connection& connection, const std::string& group_id, uint64_t& index) {
    if (!connection.IsAutoCommit() || connection.HasActiveTransaction()) return false;
    auto& memo = Memo(connection);
    if (!memo.valid || memo.group_id != group_id) return false;
    try {
        auto database = memo.database.lock();
        if (database && database == DuckDefaultDatabase(connection) &&
            DuckTransactionManager::Get(*database).GetWritingCommitCount() == memo.writes) {
            index = memo.index;
            return true;
        }
    } catch (...) {
    }
    memo.valid = false;
    return false;
}

void MurreForgetAppliedIndex(Connection& connection) {
    Memo(connection).valid = false;
}

}  // namespace duckdb

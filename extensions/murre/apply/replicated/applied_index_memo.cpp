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
    // The database's last commit when the index was remembered: this connection's own.
    uint64_t last_commit = 0;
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

void Remember(Connection& connection, const shared_ptr<AttachedDatabase>& database, uint64_t expected_last_commit,
              const std::string& group_id, uint64_t index) {
    auto& memo = Memo(connection);
    memo.valid = false;
    if (!database || DuckTransactionManager::Get(*database).GetLastCommit() != expected_last_commit) return;
    memo.database = database;
    memo.group_id = group_id;
    memo.index = index;
    memo.last_commit = expected_last_commit;
    memo.valid = true;
}

}  // namespace

MurreAppliedIndexCommitWitness::MurreAppliedIndexCommitWitness(Connection& connection) {
    try {
        auto database = DuckDefaultDatabase(connection);
        if (!database) return;
        start_ = DuckTransaction::Get(*connection.context, *database).start_time;
        database_ = database;
    } catch (...) {
        database_.reset();
    }
}

// Starts and commits of a database draw from one counter, each the next value: a last commit
// right after a transaction's start is its own commit, and nothing else began or ended meanwhile.
void MurreAppliedIndexCommitWitness::Committed(Connection& connection, const std::string& group_id, uint64_t index) {
    Remember(connection, database_.lock(), start_ + 1, group_id, index);
}

MurreAppliedIndexReadWitness::MurreAppliedIndexReadWitness(Connection& connection) {
    try {
        auto database = DuckDefaultDatabase(connection);
        if (!database) return;
        last_commit_ = DuckTransactionManager::Get(*database).GetLastCommit();
        database_ = database;
    } catch (...) {
        database_.reset();
    }
}

// The read's start and commit are the two values after the last commit seen before it.
void MurreAppliedIndexReadWitness::Read(Connection& connection, const std::string& group_id, uint64_t index) {
    Remember(connection, database_.lock(), last_commit_ + 2, group_id, index);
}

bool MurreRecallAppliedIndex(Connection& connection, const std::string& group_id, uint64_t& index) {
    if (!connection.IsAutoCommit() || connection.HasActiveTransaction()) return false;
    auto& memo = Memo(connection);
    if (!memo.valid || memo.group_id != group_id) return false;
    try {
        auto database = memo.database.lock();
        if (database && database == DuckDefaultDatabase(connection) &&
            DuckTransactionManager::Get(*database).GetLastCommit() == memo.last_commit) {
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

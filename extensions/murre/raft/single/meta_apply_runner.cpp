/*
 * Applies committed entries of one group to the database over a private connection. A payload is
 * decoded first, then checked against the runner's group and index, and only then handed to the
 * index-gated apply.
 */
#include "extensions/murre/raft/single/meta_apply_runner.hpp"

#include <mutex>
#include <stdexcept>

#include "duckdb.hpp"
#include "extensions/murre/apply/replicated/catalog_scope.hpp"
#include "extensions/murre/apply/replicated/replicated_apply_spine.hpp"
#include "extensions/murre/wire/murre_replicated_entry.hpp"

namespace duckdb {
namespace {

// One connection serves every call, so mutex_ lets a single apply use it at a time.
class GroupEntryRunner final : public MurreMetaEntryRunner {
   public:
    GroupEntryRunner(DatabaseInstance& db, std::string group_id) : connection_(db), group_id_(std::move(group_id)) {
        MurreRestrictConnectionCatalogScan(connection_);
    }

    bool TryApplyEncodedPayloadAtIndex(const std::string& payload, std::uint64_t index, std::uint64_t term) override {
        MurreReplicatedEntry entry;
        // Only a DuckDB exception from decoding becomes false; other exception types propagate.
        // Decoding touches no shared state, so it runs before the lock is taken.
        try {
            entry = MurreDecodeReplicatedEntry(payload);
        } catch (const Exception&) {
            return false;
        }
        std::lock_guard lock(mutex_);
        // Both refusals come before the apply call, so the database is unchanged when they throw.
        if (entry.group_id != group_id_)
            throw std::runtime_error("replicated-entry apply target command does not match opened group");
        if (index == 0) throw std::runtime_error("replicated-entry apply target requires a log/applied index");
        MurreApplyReplicatedEntryAtIndexWithOutcome(connection_, entry, index, term, nullptr);
        return true;
    }

   private:
    std::mutex mutex_;
    Connection connection_;
    std::string group_id_;
};

}  // namespace

std::shared_ptr<MurreMetaEntryRunner> MurreOpenMetaEntryRunner(DatabaseInstance& db, const std::string& group_id) {
    return std::make_shared<GroupEntryRunner>(db, group_id);
}

}  // namespace duckdb

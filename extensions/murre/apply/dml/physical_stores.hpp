/*
 * Declares two interchangeable implementations of one store interface that differ in isolation and
 * locking. The attached one serializes all shards on a single connection and switches databases
 * between calls. The shared one lets shards work in parallel, each on its own connection, and uses
 * a store-wide mutex only for its shard map. In both, a shard must be opened before SQL runs in
 * it.
 */
#pragma once
// The two physical stores: one attached database file per shard on one connection, or every shard
// in one shared catalog with a connection and a lock of its own.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "duckdb.hpp"
#include "extensions/murre/apply/dml/physical_apply_target.hpp"

namespace duckdb {

class MurreAttachedDbApplyTarget : public MurrePhysicalApplyTarget {
   public:
    explicit MurreAttachedDbApplyTarget(DatabaseInstance& db);
    ~MurreAttachedDbApplyTarget() override;

    // Depends only on the id, so the same shard gets the same database name each time it is
    // opened.
    static std::string AliasForShard(const std::string& shard_id);

    void OpenShard(const std::string& shard_id, const std::string& path) override;
    void CloseShard(const std::string& shard_id) override;
    void Apply(const std::string& shard_id, const std::string& sql) override;
    void ApplyTransaction(const std::string& shard_id, const std::vector<std::string>& statements) override;
    MurrePhysicalRows QueryRows(const std::string& shard_id, const std::string& sql) override;
    void Checkpoint(const std::string& shard_id) override;
    MurrePhysicalApplyMetrics Metrics(const std::string& shard_id) const override;
    std::vector<std::string> OpenShards() const override;
    uint64_t NodeFdEstimate() const override;
    std::unique_ptr<MurrePhysicalApplyTransaction> BeginTransaction(const std::string& shard_id) override;
    bool KeepsShardFiles() const override { return true; }

   private:
    class Transaction;
    // The suffix `Locked` marks helpers that expect `mutex_` to be held already; they do not take
    // it themselves.
    void ExecLocked(const std::string& sql, const std::string& label);
    MurrePhysicalApplyMetrics& RequireOpenLocked(const std::string& shard_id, const std::string& label);

    // Guards the connection, its selected database and the shard map together; mutable so that
    // const readers can lock it.
    mutable std::mutex mutex_;
    std::unique_ptr<Connection> connection_;
    std::string default_database_;
    // Keyed by shard id; an entry exists exactly while the shard counts as open.
    std::map<std::string, MurrePhysicalApplyMetrics> shards_;
};

class MurreSharedCatalogApplyTarget : public MurrePhysicalApplyTarget {
   public:
    MurreSharedCatalogApplyTarget(DatabaseInstance& db, const std::string& catalog_name);

    void OpenShard(const std::string& shard_id, const std::string& path) override;
    void CloseShard(const std::string& shard_id) override;
    void Apply(const std::string& shard_id, const std::string& sql) override;
    void ApplyTransaction(const std::string& shard_id, const std::vector<std::string>& statements) override;
    MurrePhysicalRows QueryRows(const std::string& shard_id, const std::string& sql) override;
    void Checkpoint(const std::string& shard_id) override;
    MurrePhysicalApplyMetrics Metrics(const std::string& shard_id) const override;
    std::vector<std::string> OpenShards() const override;
    // Shards here have no files of their own, so they add nothing to the estimate.
    uint64_t NodeFdEstimate() const override { return 0; }
    std::unique_ptr<MurrePhysicalApplyTransaction> BeginTransaction(const std::string& shard_id) override;
    bool KeepsShardFiles() const override { return false; }

    const std::string& CatalogName() const { return catalog_name_; }

    // Everything one shard needs, held by shared pointer so that running calls and transaction
    // handles can outlast its removal from the map.
    struct ShardState {
        MurrePhysicalApplyMetrics record;
        std::unique_ptr<Connection> connection;
        // Held while the connection runs statements and while the record is read or changed, once
        // the state is in the map.
        std::mutex lock;
    };
    static void Exec(Connection& connection, const std::string& sql, const std::string& label);

   private:
    class Transaction;
    std::shared_ptr<ShardState> RequireOpen(const std::string& shard_id, const std::string& label) const;

    DatabaseInstance& db_;
    std::string catalog_name_;
    // Guards `shards_` only. Code that needs a shard's lock takes it after releasing this one.
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<ShardState>> shards_;
};

}  // namespace duckdb

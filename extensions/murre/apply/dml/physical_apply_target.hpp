#pragma once
// The physical stores a DML group applies its SQL to. A shard is named by a shard id and backed by
// a database path; the store opens it, runs statements, whole transactions and queries in it,
// checkpoints it and keeps per-shard metrics.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "duckdb/common/exception.hpp"
#include "extensions/murre/runtime/apply_target.hpp"

namespace duckdb {

using MurrePhysicalRows = std::vector<std::vector<std::string>>;

// A failed statement of a store: the text is the store's prefix, the step label and the database's
// own message; `type` is the database's error class, so callers can tell a refusal of the data
// from a failure of the machine.
class MurrePhysicalApplyError : public std::runtime_error {
   public:
    MurrePhysicalApplyError(const std::string& message, ExceptionType type_in, std::string raw_in)
        : std::runtime_error(message), type(type_in), raw(std::move(raw_in)) {}
    ExceptionType type;
    std::string raw;  // the database's message alone
};

// One explicit transaction on one shard, holding the shard's lock until it ends. Ending without
// `Commit` rolls back.
class MurrePhysicalApplyTransaction {
   public:
    virtual ~MurrePhysicalApplyTransaction() = default;
    virtual void Execute(const std::string& sql) = 0;
    virtual MurrePhysicalRows Query(const std::string& sql) = 0;
    virtual void Commit() = 0;
    virtual void Rollback() = 0;
};

class MurrePhysicalApplyTarget {
   public:
    virtual ~MurrePhysicalApplyTarget() = default;
    virtual void OpenShard(const std::string& shard_id, const std::string& path) = 0;
    virtual void CloseShard(const std::string& shard_id) = 0;
    virtual void Apply(const std::string& shard_id, const std::string& sql) = 0;
    virtual void ApplyTransaction(const std::string& shard_id, const std::vector<std::string>& statements) = 0;
    virtual MurrePhysicalRows QueryRows(const std::string& shard_id, const std::string& sql) = 0;
    virtual void Checkpoint(const std::string& shard_id) = 0;
    virtual MurrePhysicalApplyMetrics Metrics(const std::string& shard_id) const = 0;
    virtual std::vector<std::string> OpenShards() const = 0;
    virtual uint64_t NodeFdEstimate() const = 0;
    // BEGIN on the shard; statements and queries of the handle see each other's effects.
    virtual std::unique_ptr<MurrePhysicalApplyTransaction> BeginTransaction(const std::string& shard_id) = 0;
    // False when every shard lives in one shared catalog rather than in its own file.
    virtual bool KeepsShardFiles() const = 0;
};

}  // namespace duckdb

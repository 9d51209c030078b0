#pragma once
// The children of one TRANSACTION_BATCH applied as a group inside the apply transaction: one
// ledger lookup for all of them, their outcome rows in one statement, and runs of appends into
// one table in one insert. The stored rows are those the child-by-child apply leaves.
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "duckdb/common/types/column/column_data_collection.hpp"
#include "extensions/murre/apply/replicated/replicated_request_dedup.hpp"
#include "extensions/murre/wire/murre_replicated_entry.hpp"

namespace duckdb {

class AppendRequestMessage;
class Connection;

// A merged insert failed: the spine rolls back and applies the batch child by child, which
// raises the refusal or failure of the child that caused it.
class MurreBatchAppendsNeedChildByChild : public std::exception {
   public:
    const char* what() const noexcept override { return "merged batch appends failed; apply child by child"; }
};

// The stored-outcome decision of each child, read in one statement, and the watermarks of the
// ordered children in one more. Exact while no two ordered children share a request epoch (no
// child's watermark advance can then expire a later child or change its scope); otherwise
// `Grouped` is false and each child takes its own lookup at its turn.
class MurreBatchChildDecisions {
   public:
    MurreBatchChildDecisions(Connection& connection, const std::vector<MurreReplicatedEntry>& children);
    bool Grouped() const { return grouped_; }
    // The decision of child `i` as the child's own lookup makes it, refusals included.
    MurreReplicatedDedupDecision Decide(size_t i) const;

    // The watermark row of an ordered child's scope as the batch found it.
    struct Watermark {
        uint64_t rows = 0;
        uint64_t high_water = 0;
    };
    Watermark WatermarkOf(size_t i) const;

   private:
    struct Stored {
        bool any = false;
        bool all_match = true;
        std::string code;
        std::string message;
    };
    Connection& connection_;
    const std::vector<MurreReplicatedEntry>& children_;
    std::vector<Stored> stored_;
    std::vector<Watermark> watermarks_;
    bool grouped_ = false;
};

// The watermark advances of ordered children whose scopes the batch read once: each scope's row
// is inserted or moved forward as the child's own advance would, in at most two statements at
// Flush. A scope read with several rows fails as the child's own advance does.
class MurreBatchOrderedWatermarks {
   public:
    void Add(const MurreReplicatedEntry& child, MurreBatchChildDecisions::Watermark found);
    void Flush(Connection& connection, uint64_t index, uint64_t term);

   private:
    std::vector<const MurreReplicatedEntry*> inserts_;
    std::vector<const MurreReplicatedEntry*> moves_;
};

// The "ok" outcome rows of children, inserted in child order in one statement at Flush.
class MurreBatchOutcomeRows {
   public:
    void Add(const MurreReplicatedEntry& child, uint64_t index, uint64_t term);
    void Flush(Connection& connection);

   private:
    std::vector<vector<Value>> columns_ = std::vector<vector<Value>>(11);
};

// Consecutive appends into one table with one column layout, inserted as one chunk run. A run of
// one child inserts exactly as its own append; a longer run that fails throws
// MurreBatchAppendsNeedChildByChild.
class MurreBatchAppendRun {
   public:
    // False when the child's rows cannot join the run (another target or other column types).
    bool Accepts(const std::string& schema, const std::string& table, const vector<LogicalType>& types) const;
    void Add(Connection& connection, const std::string& schema, std::unique_ptr<AppendRequestMessage> request);
    bool Empty() const { return children_ == 0; }
    void Flush(Connection& connection);

   private:
    std::string schema_;
    std::string table_;
    vector<LogicalType> types_;
    // The first child's rows until a second joins, then all rows gathered.
    std::unique_ptr<AppendRequestMessage> first_;
    std::unique_ptr<ColumnDataCollection> rows_;
    size_t children_ = 0;
};

}  // namespace duckdb

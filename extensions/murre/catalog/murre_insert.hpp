#pragma once
// INSERT into an attached table: every incoming chunk leaves as one append; the source emits the
// count of rows sent.
#include "duckdb/catalog/catalog_entry/table_catalog_entry.hpp"
#include "duckdb/execution/physical_operator.hpp"

namespace duckdb {

class MurreInsert : public PhysicalOperator {
   public:
    MurreInsert(PhysicalPlan& plan, vector<LogicalType> types, TableCatalogEntry& table);

    TableCatalogEntry& table;

    string GetName() const override { return "RPC_INSERT"; }
    InsertionOrderPreservingMap<string> ParamsToString() const override;
    SourceResultType GetData(ExecutionContext& context, DataChunk& chunk, OperatorSourceInput& input) const override;
    bool IsSource() const override { return true; }
    SinkResultType Sink(ExecutionContext& context, DataChunk& chunk, OperatorSinkInput& input) const override;
    unique_ptr<GlobalSinkState> GetGlobalSinkState(ClientContext& context) const override;
    bool IsSink() const override { return true; }
    bool ParallelSink() const override { return false; }
};

// A deep copy with the source's types, sized for all its rows.
unique_ptr<DataChunk> MurreCopyDataChunk(DataChunk& source);

}  // namespace duckdb

#pragma once
// DELETE on an attached table. The server matches rows by their whole old value: a filtered DELETE
// collects every physical column of the matching rows and sends them as DELETE_ROWS mutations of at
// most one chunk each; a DELETE without a condition replaces the table with no rows.
#include "duckdb/catalog/catalog_entry/table_catalog_entry.hpp"
#include "duckdb/execution/physical_operator.hpp"

namespace duckdb {

// The types of the table's physical columns, in table order: how rows travel to the server.
vector<LogicalType> MurrePhysicalColumnTypes(TableCatalogEntry& table);
// What a row-changing operator shows in EXPLAIN: the table's qualified name.
InsertionOrderPreservingMap<string> MurreTableNameParams(TableCatalogEntry& table);
// The single row of a row-changing statement's result: how many rows it changed.
SourceResultType MurreEmitCount(DataChunk& chunk, idx_t count);

class MurreDeleteRows : public PhysicalOperator {
   public:
    MurreDeleteRows(PhysicalPlan& plan, vector<LogicalType> types, TableCatalogEntry& table);
    TableCatalogEntry& table;

    string GetName() const override { return "RPC_DELETE_ROWS"; }
    InsertionOrderPreservingMap<string> ParamsToString() const override;
    SourceResultType GetData(ExecutionContext& context, DataChunk& chunk, OperatorSourceInput& input) const override;
    bool IsSource() const override { return true; }
    SinkResultType Sink(ExecutionContext& context, DataChunk& chunk, OperatorSinkInput& input) const override;
    SinkFinalizeType Finalize(Pipeline& pipeline, Event& event, ClientContext& context,
                              OperatorSinkFinalizeInput& input) const override;
    unique_ptr<GlobalSinkState> GetGlobalSinkState(ClientContext& context) const override;
    bool IsSink() const override { return true; }
    bool ParallelSink() const override { return false; }
};

class MurreDeleteAll : public PhysicalOperator {
   public:
    MurreDeleteAll(PhysicalPlan& plan, vector<LogicalType> types, TableCatalogEntry& table);
    TableCatalogEntry& table;

    string GetName() const override { return "RPC_DELETE_ALL"; }
    InsertionOrderPreservingMap<string> ParamsToString() const override;
    SourceResultType GetData(ExecutionContext& context, DataChunk& chunk, OperatorSourceInput& input) const override;
    bool IsSource() const override { return true; }
    SinkResultType Sink(ExecutionContext& context, DataChunk& chunk, OperatorSinkInput& input) const override;
    SinkFinalizeType Finalize(Pipeline& pipeline, Event& event, ClientContext& context,
                              OperatorSinkFinalizeInput& input) const override;
    unique_ptr<GlobalSinkState> GetGlobalSinkState(ClientContext& context) const override;
    bool IsSink() const override { return true; }
    bool ParallelSink() const override { return false; }
};

}  // namespace duckdb

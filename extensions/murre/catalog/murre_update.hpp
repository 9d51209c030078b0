#pragma once
// UPDATE of an attached table: the old and new rows, whole, leave at finalize as one row-replace
// mutation per chunk; the server matches rows by their full old value.
#include "duckdb/catalog/catalog_entry/table_catalog_entry.hpp"
#include "duckdb/execution/physical_operator.hpp"
#include "duckdb/planner/expression.hpp"

namespace duckdb {

class MurreUpdateRows : public PhysicalOperator {
   public:
    MurreUpdateRows(PhysicalPlan& plan, vector<LogicalType> types, TableCatalogEntry& table,
                    vector<PhysicalIndex> columns, vector<unique_ptr<Expression>> expressions,
                    vector<unique_ptr<Expression>> bound_defaults, vector<idx_t> column_positions);

    TableCatalogEntry& table;
    vector<PhysicalIndex> columns;
    vector<unique_ptr<Expression>> expressions;
    vector<unique_ptr<Expression>> bound_defaults;
    // For each physical column, where the child's chunk carries its current value.
    vector<idx_t> column_positions;

    string GetName() const override { return "RPC_UPDATE_ROWS"; }
    InsertionOrderPreservingMap<string> ParamsToString() const override;
    SourceResultType GetData(ExecutionContext& context, DataChunk& chunk, OperatorSourceInput& input) const override;
    bool IsSource() const override { return true; }
    SinkResultType Sink(ExecutionContext& context, DataChunk& chunk, OperatorSinkInput& input) const override;
    SinkFinalizeType Finalize(Pipeline& pipeline, Event& event, ClientContext& context,
                              OperatorSinkFinalizeInput& input) const override;
    unique_ptr<LocalSinkState> GetLocalSinkState(ExecutionContext& context) const override;
    unique_ptr<GlobalSinkState> GetGlobalSinkState(ClientContext& context) const override;
    bool IsSink() const override { return true; }
    bool ParallelSink() const override { return false; }
};

}  // namespace duckdb

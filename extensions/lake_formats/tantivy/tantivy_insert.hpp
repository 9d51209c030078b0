#pragma once
// INSERT into a full-text catalog table: the statement's rows into the hot writer its transaction
// holds for the index, published when the transaction commits (see tantivy_index_write.hpp).
#include "duckdb.hpp"
#include "duckdb/execution/physical_operator.hpp"
#include "duckdb/execution/physical_plan_generator.hpp"
#include "duckdb/planner/operator/logical_insert.hpp"

namespace duckdb {

class TantivyTableEntry;

class PhysicalTantivyInsert final : public PhysicalOperator {
   public:
    PhysicalTantivyInsert(PhysicalPlan& plan, vector<LogicalType> types, Catalog& catalog, string location,
                          vector<string> names, vector<LogicalType> column_types, vector<string> text_fields,
                          idx_t estimated_cardinality);

    string GetName() const override { return "TANTIVY_INSERT"; }

    unique_ptr<GlobalSourceState> GetGlobalSourceState(ClientContext& context) const override;
    SourceResultType GetData(ExecutionContext& context, DataChunk& chunk, OperatorSourceInput& input) const override;
    bool IsSource() const override { return true; }

    unique_ptr<GlobalSinkState> GetGlobalSinkState(ClientContext& context) const override;
    unique_ptr<LocalSinkState> GetLocalSinkState(ExecutionContext& context) const override;
    SinkResultType Sink(ExecutionContext& context, DataChunk& chunk, OperatorSinkInput& input) const override;
    SinkCombineResultType Combine(ExecutionContext& context, OperatorSinkCombineInput& input) const override;
    SinkFinalizeType Finalize(Pipeline& pipeline, Event& event, ClientContext& context,
                              OperatorSinkFinalizeInput& input) const override;
    bool IsSink() const override { return true; }
    bool ParallelSink() const override { return false; }

   private:
    Catalog& catalog;
    string location;
    vector<string> names;
    vector<LogicalType> column_types;
    vector<string> text_fields;
};

// Whether a table location is an S3 URL rather than a local folder.
bool TantivyIsS3Location(const string& location);

PhysicalOperator& PlanTantivyInsert(PhysicalPlanGenerator& planner, LogicalInsert& op, TantivyTableEntry& table,
                                    PhysicalOperator& child);

}  // namespace duckdb

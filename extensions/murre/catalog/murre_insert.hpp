#pragma once
// INSERT into an attached table, or CREATE TABLE AS one: every incoming chunk leaves as one
// append; the source emits the count of rows sent. In auto-commit on a clustered server the
// chunks of a statement of several leave as one batch, so that it applies whole; past a batch's
// size the rest stream.
#include "duckdb/catalog/catalog_entry/table_catalog_entry.hpp"
#include "duckdb/execution/physical_operator.hpp"
#include "duckdb/planner/parsed_data/bound_create_table_info.hpp"
#include "extensions/murre/wire/murre_chunk_pieces.hpp"

namespace duckdb {

class MurreInsert : public PhysicalOperator {
   public:
    MurreInsert(PhysicalPlan& plan, vector<LogicalType> types, TableCatalogEntry& table);
    // CREATE TABLE AS: the table is created when the statement runs.
    MurreInsert(PhysicalPlan& plan, vector<LogicalType> types, SchemaCatalogEntry& schema,
                unique_ptr<BoundCreateTableInfo> info);

    // Exactly one is set: the table of an INSERT, or the schema a CREATE TABLE AS creates in.
    TableCatalogEntry* table = nullptr;
    SchemaCatalogEntry* schema = nullptr;
    unique_ptr<BoundCreateTableInfo> info;

    string GetName() const override { return table != nullptr ? "RPC_INSERT" : "RPC_CREATE_TABLE_AS"; }
    InsertionOrderPreservingMap<string> ParamsToString() const override;
    SourceResultType GetData(ExecutionContext& context, DataChunk& chunk, OperatorSourceInput& input) const override;
    bool IsSource() const override { return true; }
    SinkResultType Sink(ExecutionContext& context, DataChunk& chunk, OperatorSinkInput& input) const override;
    unique_ptr<GlobalSinkState> GetGlobalSinkState(ClientContext& context) const override;
    SinkFinalizeType Finalize(Pipeline& pipeline, Event& event, ClientContext& context,
                              OperatorSinkFinalizeInput& input) const override;
    bool IsSink() const override { return true; }
    bool ParallelSink() const override { return false; }
};

}  // namespace duckdb

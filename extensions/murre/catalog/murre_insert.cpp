#include "extensions/murre/catalog/murre_insert.hpp"

#include "duckdb/common/exception.hpp"
#include "duckdb/execution/physical_plan_generator.hpp"
#include "duckdb/planner/operator/logical_insert.hpp"
#include "extensions/murre/catalog/murre_catalog.hpp"
#include "extensions/murre/catalog/murre_transaction.hpp"

namespace duckdb {
namespace {

struct MurreInsertGlobalState : public GlobalSinkState {
    idx_t rows_inserted = 0;
};

}  // namespace

unique_ptr<DataChunk> MurreCopyDataChunk(DataChunk& source) {
    auto copy = make_uniq<DataChunk>();
    auto capacity = std::max(source.size(), source.GetCapacity());
    copy->Initialize(Allocator::DefaultAllocator(), source.GetTypes(), capacity == 0 ? STANDARD_VECTOR_SIZE : capacity);
    source.Copy(*copy, 0);
    return copy;
}

MurreInsert::MurreInsert(PhysicalPlan& plan, vector<LogicalType> types, TableCatalogEntry& table)
    : PhysicalOperator(plan, PhysicalOperatorType::EXTENSION, std::move(types), 1), table(table) {}

InsertionOrderPreservingMap<string> MurreInsert::ParamsToString() const {
    InsertionOrderPreservingMap<string> result;
    result["Table Name"] = table.name;
    return result;
}

unique_ptr<GlobalSinkState> MurreInsert::GetGlobalSinkState(ClientContext&) const {
    return make_uniq<MurreInsertGlobalState>();
}

SinkResultType MurreInsert::Sink(ExecutionContext& context, DataChunk& chunk, OperatorSinkInput& input) const {
    auto& state = input.global_state.Cast<MurreInsertGlobalState>();
    if (chunk.size() == 0) return SinkResultType::NEED_MORE_INPUT;
    auto& transaction = MurreTransaction::Get(context.client, table.catalog);
    transaction.ProposeAppendChunkMutation(table.schema.name, table.name, chunk);
    state.rows_inserted += chunk.size();
    return SinkResultType::NEED_MORE_INPUT;
}

SourceResultType MurreInsert::GetData(ExecutionContext&, DataChunk& chunk, OperatorSourceInput&) const {
    auto& state = sink_state->Cast<MurreInsertGlobalState>();
    chunk.SetCardinality(1);
    chunk.SetValue(0, 0, Value::BIGINT(static_cast<int64_t>(state.rows_inserted)));
    return SourceResultType::FINISHED;
}

PhysicalOperator& MurreCatalog::PlanInsert(ClientContext&, PhysicalPlanGenerator& planner, LogicalInsert& op,
                                           optional_ptr<PhysicalOperator> plan) {
    if (op.return_chunk) throw NotImplementedException("RETURNING not yet supported for MURRE_INSERT");
    if (!plan) throw NotImplementedException("INSERT without a source on a murre catalog");
    auto* child = plan.get();
    if (!op.column_index_map.empty()) child = &planner.ResolveDefaultsProjection(op, *child);
    auto& insert = planner.Make<MurreInsert>(op.types, op.table);
    insert.children.push_back(*child);
    return insert;
}

}  // namespace duckdb

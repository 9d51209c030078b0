/*
 * Carries out UPDATE by building complete old and new rows locally and handing them over once the
 * input has ended. PlanUpdate checks that the logical plan has the expected shape and works out
 * where the child's chunk holds each column's current value. The operator it makes is a sink
 * first: Sink adds one pair of row images per input chunk to two collections. Finalize then passes
 * these to the plain-server path or proposes them chunk by chunk, and GetData returns the count.
 * An old row is paired with its new one by position alone, so both collections must grow in step.
 */
#include "extensions/murre/catalog/murre_update.hpp"

#include "duckdb/common/exception.hpp"
#include "duckdb/common/types/column/column_data_collection.hpp"
#include "duckdb/execution/expression_executor.hpp"
#include "duckdb/execution/physical_plan_generator.hpp"
#include "duckdb/planner/expression/bound_reference_expression.hpp"
#include "duckdb/planner/operator/logical_update.hpp"
#include "extensions/murre/catalog/murre_catalog.hpp"
#include "extensions/murre/catalog/murre_delete.hpp"
#include "extensions/murre/catalog/murre_statement_session.hpp"
#include "extensions/murre/catalog/murre_transaction.hpp"
#include "extensions/murre/wire/murre_typed_payloads.hpp"

namespace duckdb {
namespace {

// Both collections have the types of all the physical columns, not just the assigned ones, because
// whole rows are sent. The count stays 0 until Finalize sets it, and GetData reads it afterwards.
struct UpdateRowsGlobalState : public GlobalSinkState {
    explicit UpdateRowsGlobalState(TableCatalogEntry& table)
        : old_rows(Allocator::DefaultAllocator(), MurrePhysicalColumnTypes(table)),
          new_rows(Allocator::DefaultAllocator(), MurrePhysicalColumnTypes(table)) {}
    ColumnDataCollection old_rows;
    ColumnDataCollection new_rows;
    idx_t updated = 0;
};

// Holds the chunks that Sink refills on each call, so their buffers are set up once. update_chunk
// has one column per SET expression, in SET order, while old_chunk and new_chunk have one per
// physical column, in table order.
struct UpdateRowsLocalState : public LocalSinkState {
    UpdateRowsLocalState(ClientContext& context, const MurreUpdateRows& op) : default_executor(context) {
        vector<LogicalType> update_types;
        for (auto& expression : op.expressions) update_types.push_back(expression->return_type);
        update_chunk.Initialize(Allocator::DefaultAllocator(), update_types);
        auto row_types = MurrePhysicalColumnTypes(op.table);
        old_chunk.Initialize(Allocator::DefaultAllocator(), row_types);
        new_chunk.Initialize(Allocator::DefaultAllocator(), row_types);
        // Sink picks a default by the column's physical index, so the expressions must be added in
        // the order of bound_defaults, and that list must follow the physical columns.
        for (auto& expression : op.bound_defaults) default_executor.AddExpression(*expression);
    }
    DataChunk update_chunk;
    DataChunk old_chunk;
    DataChunk new_chunk;
    ExpressionExecutor default_executor;
};

}  // namespace

// The table is held by reference and has to outlive the plan; the vectors are moved in. The
// cardinality estimate handed to the base class is fixed at 1, however many rows get updated.
MurreUpdateRows::MurreUpdateRows(PhysicalPlan& plan, vector<LogicalType> types, TableCatalogEntry& table,
                                 vector<PhysicalIndex> columns, vector<unique_ptr<Expression>> expressions,
                                 vector<unique_ptr<Expression>> bound_defaults, vector<idx_t> column_positions)
    : PhysicalOperator(plan, PhysicalOperatorType::EXTENSION, std::move(types), 1),
      table(table),
      columns(std::move(columns)),
      expressions(std::move(expressions)),
      bound_defaults(std::move(bound_defaults)),
      column_positions(std::move(column_positions)) {}

InsertionOrderPreservingMap<string> MurreUpdateRows::ParamsToString() const {
    return MurreTableNameParams(table);
}

unique_ptr<LocalSinkState> MurreUpdateRows::GetLocalSinkState(ExecutionContext& context) const {
    return make_uniq<UpdateRowsLocalState>(context.client, *this);
}

unique_ptr<GlobalSinkState> MurreUpdateRows::GetGlobalSinkState(ClientContext&) const {
    return make_uniq<UpdateRowsGlobalState>(table);
}

SinkResultType MurreUpdateRows::Sink(ExecutionContext&, DataChunk& chunk, OperatorSinkInput& input) const {
    if (chunk.size() == 0) return SinkResultType::NEED_MORE_INPUT;
    auto& state = input.global_state.Cast<UpdateRowsGlobalState>();
    auto& local = input.local_state.Cast<UpdateRowsLocalState>();
    chunk.Flatten();
    local.update_chunk.Reset();
    local.update_chunk.SetCardinality(chunk);
    // The executor takes its row count from this chunk, so it must be set before a default is
    // evaluated below.
    local.default_executor.SetChunk(chunk);
    for (idx_t i = 0; i < expressions.size(); ++i) {
        auto& expression = *expressions[i];
        // Two forms are accepted. DEFAULT is evaluated here on the client; any computed value,
        // such as v || '!', was worked out by the projection underneath and arrives as a reference
        // to one of the chunk's columns.
        if (expression.type == ExpressionType::VALUE_DEFAULT) {
            local.default_executor.ExecuteExpression(columns[i].index, local.update_chunk.data[i]);
        } else if (expression.type == ExpressionType::BOUND_REF) {
            local.update_chunk.data[i].Reference(chunk.data[expression.Cast<BoundReferenceExpression>().index]);
        } else {
            throw NotImplementedException(
                "Clustered Murre UPDATE only supports bound deterministic update expressions");
        }
    }
    local.old_chunk.Reset();
    local.new_chunk.Reset();
    for (idx_t j = 0; j < column_positions.size(); ++j) {
        // Both images start as references to the same current values, with no copying. The
        // assigned columns are replaced in the new image further down.
        local.old_chunk.data[j].Reference(chunk.data[column_positions[j]]);
        local.new_chunk.data[j].Reference(chunk.data[column_positions[j]]);
    }
    local.old_chunk.SetCardinality(chunk);
    local.new_chunk.SetCardinality(chunk);
    // Must run after the loop that fills both images, or the old value would overwrite the new
    // one. With columns id, v, d and SET v, just data[1] of the new chunk changes; id and d still
    // show the current row.
    for (idx_t i = 0; i < columns.size(); ++i)
        local.new_chunk.data[columns[i].index].Reference(local.update_chunk.data[i]);
    // Append copies the values, so the referencing chunks can be reset on the next call. Both
    // appends take the same number of rows, which keeps the two collections aligned.
    state.old_rows.Append(local.old_chunk);
    state.new_rows.Append(local.new_chunk);
    return SinkResultType::NEED_MORE_INPUT;
}

SinkFinalizeType MurreUpdateRows::Finalize(Pipeline&, Event&, ClientContext& context,
                                           OperatorSinkFinalizeInput& input) const {
    auto& state = input.global_state.Cast<UpdateRowsGlobalState>();
    // An UPDATE that matched nothing ends here, before a transaction is looked up or a message is
    // built, and reports 0.
    if (state.old_rows.Count() == 0) return SinkFinalizeType::READY;
    if (!table.catalog.Cast<MurreCatalog>().Clustered()) {
        state.updated = MurrePlainUpdateRows(context, table, state.old_rows, state.new_rows, columns);
        return SinkFinalizeType::READY;
    }
    auto& transaction = MurreTransaction::Get(context, table.catalog);
    auto label = "dml:update_rows:" + table.schema.name + "." + table.name;
    ColumnDataScanState old_scan, new_scan;
    DataChunk old_chunk, new_chunk;
    state.old_rows.InitializeScan(old_scan);
    state.new_rows.InitializeScan(new_scan);
    state.old_rows.InitializeScanChunk(old_chunk);
    state.new_rows.InitializeScanChunk(new_chunk);
    bool whole = MurreStatementNeedsBatch(state.old_rows.ChunkCount());
    // Opened before the first proposal and flushed after the last, so that the chunks of a larger
    // statement go out together. A statement that needs no batch proposes its mutation directly.
    if (whole) transaction.BeginStatementBatch();
    while (true) {
        bool has_old = state.old_rows.Scan(old_scan, old_chunk);
        bool has_new = state.new_rows.Scan(new_scan, new_chunk);
        // Compared before the end test, so a stream that runs out early on either side is caught
        // too. Going on would pair old rows with the wrong new ones.
        if (has_old != has_new || old_chunk.size() != new_chunk.size()) {
            throw InvalidInputException("Clustered Murre UPDATE old/new row streams diverged");
        }
        if (!has_old) break;
        auto payload = MurreEncodeReplaceRowsPayload(table.schema.name, table.name, old_chunk, new_chunk);
        auto answer =
            transaction.ProposeTypedMutation(uint32_t(MurreReplicatedPayloadType::REPLACE_ROWS), label, payload);
        // An answer that starts with this text adds nothing to the count, so the reported number
        // can be lower than the number of rows sent.
        if (!StringUtil::StartsWith(answer, "ok,precondition_noop")) state.updated += old_chunk.size();
    }
    if (whole) transaction.FlushStatementBatch();
    return SinkFinalizeType::READY;
}

SourceResultType MurreUpdateRows::GetData(ExecutionContext&, DataChunk& chunk, OperatorSourceInput&) const {
    return MurreEmitCount(chunk, sink_state->Cast<UpdateRowsGlobalState>().updated);
}

PhysicalOperator& MurreCatalog::PlanUpdate(ClientContext&, PhysicalPlanGenerator& planner, LogicalUpdate& op) {
    EnforceGroupedWriteExecutable(op.table.schema.name, op.table.name, "UPDATE");
    if (op.return_chunk) {
        throw NotImplementedException("Clustered Murre UPDATE RETURNING is not yet supported by typed row mutations");
    }
    if (op.children.size() != 1 || op.children[0]->type != LogicalOperatorType::LOGICAL_PROJECTION ||
        op.children[0]->children.size() != 1) {
        throw NotImplementedException("Clustered Murre UPDATE only supports single-table deterministic updates");
    }
    auto& projection = *op.children[0];
    auto& table = op.table;
    idx_t p = projection.expressions.size();
    idx_t n = table.GetColumns().PhysicalColumnCount();
    // The projection's last n + 1 expressions are taken to be the n current column values and one
    // trailing expression. The check also keeps the unsigned subtraction below from wrapping. With
    // 5 expressions and 3 columns, the positions are 1, 2 and 3; expression 0 is a SET value and 4
    // is the trailing one.
    if (p < n + 1) {
        throw InvalidInputException("Clustered Murre UPDATE old-row projection is missing bound table columns");
    }
    vector<idx_t> positions;
    idx_t j = 0;
    for (auto& column : table.GetColumns().Physical()) {
        auto position = p - n - 1 + j++;
        if (projection.expressions[position]->return_type != column.Type()) {
            throw InvalidInputException("Clustered Murre UPDATE old-row projection type mismatch for column %s",
                                        column.Name());
        }
        positions.push_back(position);
    }
    auto& child = planner.CreatePlan(projection);
    // The expressions, defaults and positions are moved out of the logical operator, so it must
    // not be read for them after this point.
    auto& update = planner.Make<MurreUpdateRows>(op.types, table, op.columns, std::move(op.expressions),
                                                 std::move(op.bound_defaults), std::move(positions));
    update.children.push_back(child);
    return update;
}

// This overload receives a child that is already planned, without the logical projection from
// which the column positions are derived, so it refuses.
PhysicalOperator& MurreCatalog::PlanUpdate(ClientContext&, PhysicalPlanGenerator&, LogicalUpdate&, PhysicalOperator&) {
    throw NotImplementedException(
        "Clustered Murre UPDATE requires logical planning through the Murre catalog boundary");
}

}  // namespace duckdb

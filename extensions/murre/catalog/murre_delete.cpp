/*
 * Plans and runs DELETE on an attached table with one of two operators. A bare scan without pushed
 * filters goes to MurreDeleteAll, which counts the incoming rows and then empties the table;
 * anything else must be a single target scan, optionally under a filter, and goes to
 * MurreDeleteRows, which buffers whole rows. Both act on the server in Finalize, once the input is
 * drained, and GetData emits the count from the same sink state. A clustered catalog gets typed
 * mutations through the transaction, another one goes through the MurrePlain helpers.
 */
#include "extensions/murre/catalog/murre_delete.hpp"

#include "duckdb/common/exception.hpp"
#include "duckdb/common/types/column/column_data_collection.hpp"
#include "duckdb/execution/column_binding_resolver.hpp"
#include "duckdb/execution/physical_plan_generator.hpp"
#include "duckdb/planner/expression/bound_columnref_expression.hpp"
#include "duckdb/planner/operator/logical_delete.hpp"
#include "duckdb/planner/operator/logical_filter.hpp"
#include "duckdb/planner/operator/logical_get.hpp"
#include "duckdb/planner/operator/logical_projection.hpp"
#include "extensions/murre/catalog/murre_catalog.hpp"
#include "extensions/murre/catalog/murre_scan.hpp"
#include "extensions/murre/catalog/murre_schema_entry.hpp"
#include "extensions/murre/catalog/murre_statement_session.hpp"
#include "extensions/murre/catalog/murre_transaction.hpp"
#include "extensions/murre/wire/murre_typed_payloads.hpp"

namespace duckdb {
namespace {

// The collection takes its types from MurrePhysicalColumnTypes, so chunks reaching Sink must carry
// every physical column in table order; the projection built in PlanDelete supplies that layout.
struct DeleteRowsState : public GlobalSinkState {
    explicit DeleteRowsState(TableCatalogEntry& table)
        : rows(Allocator::DefaultAllocator(), MurrePhysicalColumnTypes(table)) {}
    ColumnDataCollection rows;
    idx_t deleted = 0;
};

struct DeleteAllState : public GlobalSinkState {
    idx_t rows = 0;
};

// Walks down the tree and stops at each scan. The cast yields null for scans of other sources, and
// the match is by the entry's address, so a second scan of the same entry is collected too and the
// caller can refuse it.
void FindTargetScans(LogicalOperator& op, TableCatalogEntry& table, vector<reference<LogicalGet>>& found) {
    if (op.type == LogicalOperatorType::LOGICAL_GET) {
        auto& get = op.Cast<LogicalGet>();
        auto* bind = get.bind_data ? dynamic_cast<MurreScanBindData*>(get.bind_data.get()) : nullptr;
        if (bind && bind->table_entry.get() == &table) found.push_back(get);
        return;
    }
    for (auto& child : op.children) FindTargetScans(*child, table, found);
}

bool HasPushedFilters(LogicalGet& get) {
    auto* bind = get.bind_data ? dynamic_cast<MurreScanBindData*>(get.bind_data.get()) : nullptr;
    return bind && !bind->pushed_filters.empty();
}

// The row id the binder asked for names nothing on the server: the rows travel whole instead.
void DropRowIdColumn(LogicalGet& get) {
    auto& ids = get.GetMutableColumnIds();
    for (idx_t i = 0; i < ids.size(); ++i) {
        if (!ids[i].IsRowIdColumn()) continue;
        // Bindings are positions, so removing an entry from the middle would shift the columns
        // after it. The row id is taken out only when it is last in the column ids and, if the
        // scan projects a subset, last there too: ids [c, rowid] with projection [0, 1] become [c]
        // and [0].
        bool last = i + 1 == ids.size();
        if (!get.projection_ids.empty()) {
            last = last && get.projection_ids.back() == i;
            if (last) get.projection_ids.pop_back();
        }
        if (!last)
            throw NotImplementedException("Clustered Murre filtered DELETE only supports single-table predicates");
        ids.pop_back();
        // A scan reads at least one column; a DELETE without a condition only counts its rows.
        if (ids.empty()) ids.emplace_back(0);
        return;
    }
}

}  // namespace

InsertionOrderPreservingMap<string> MurreTableNameParams(TableCatalogEntry& table) {
    InsertionOrderPreservingMap<string> result;
    result["Table Name"] = table.schema.name + "." + table.name;
    return result;
}

SourceResultType MurreEmitCount(DataChunk& chunk, idx_t count) {
    chunk.SetCardinality(1);
    chunk.SetValue(0, 0, Value::BIGINT(static_cast<int64_t>(count)));
    return SourceResultType::FINISHED;
}

vector<LogicalType> MurrePhysicalColumnTypes(TableCatalogEntry& table) {
    vector<LogicalType> types;
    // Generated columns are not physical and are left out, so positions here can differ from the
    // table's logical column order.
    for (auto& column : table.GetColumns().Physical()) types.push_back(column.Type());
    return types;
}

MurreDeleteRows::MurreDeleteRows(PhysicalPlan& plan, vector<LogicalType> types, TableCatalogEntry& table)
    : PhysicalOperator(plan, PhysicalOperatorType::EXTENSION, std::move(types), 1), table(table) {}

InsertionOrderPreservingMap<string> MurreDeleteRows::ParamsToString() const {
    return MurreTableNameParams(table);
}

unique_ptr<GlobalSinkState> MurreDeleteRows::GetGlobalSinkState(ClientContext&) const {
    return make_uniq<DeleteRowsState>(table);
}

SinkResultType MurreDeleteRows::Sink(ExecutionContext&, DataChunk& chunk, OperatorSinkInput& input) const {
    // ParallelSink is false, so the collection is filled without a lock.
    if (chunk.size() > 0) input.global_state.Cast<DeleteRowsState>().rows.Append(chunk);
    return SinkResultType::NEED_MORE_INPUT;
}

SinkFinalizeType MurreDeleteRows::Finalize(Pipeline&, Event&, ClientContext& context,
                                           OperatorSinkFinalizeInput& input) const {
    auto& state = input.global_state.Cast<DeleteRowsState>();
    if (state.rows.Count() == 0) return SinkFinalizeType::READY;
    if (!table.catalog.Cast<MurreCatalog>().Clustered()) {
        state.deleted = MurrePlainDeleteRows(context, table, state.rows);
        return SinkFinalizeType::READY;
    }
    auto& transaction = MurreTransaction::Get(context, table.catalog);
    auto label = "dml:delete_rows:" + table.schema.name + "." + table.name;
    // The batch choice is made once from the chunk count, so the begin before the first proposal
    // and the flush after the last stay paired.
    bool whole = MurreStatementNeedsBatch(state.rows.ChunkCount());
    if (whole) transaction.BeginStatementBatch();
    for (auto& chunk : state.rows.Chunks()) {
        auto payload = MurreEncodeAppendChunkPayload(table.schema.name, table.name, chunk);
        auto answer =
            transaction.ProposeTypedMutation(uint32_t(MurreReplicatedPayloadType::DELETE_ROWS), label, payload);
        // The answer is judged per chunk, so a chunk counts in full or not at all. With chunks of
        // 2048, 2048 and 904 rows and a no-op answer for the second, the reported count is 2952.
        if (!StringUtil::StartsWith(answer, "ok,precondition_noop")) state.deleted += chunk.size();
    }
    if (whole) transaction.FlushStatementBatch();
    return SinkFinalizeType::READY;
}

SourceResultType MurreDeleteRows::GetData(ExecutionContext&, DataChunk& chunk, OperatorSourceInput&) const {
    return MurreEmitCount(chunk, sink_state->Cast<DeleteRowsState>().deleted);
}

MurreDeleteAll::MurreDeleteAll(PhysicalPlan& plan, vector<LogicalType> types, TableCatalogEntry& table)
    : PhysicalOperator(plan, PhysicalOperatorType::EXTENSION, std::move(types), 1), table(table) {}

InsertionOrderPreservingMap<string> MurreDeleteAll::ParamsToString() const {
    return MurreTableNameParams(table);
}

unique_ptr<GlobalSinkState> MurreDeleteAll::GetGlobalSinkState(ClientContext&) const {
    return make_uniq<DeleteAllState>();
}

SinkResultType MurreDeleteAll::Sink(ExecutionContext&, DataChunk& chunk, OperatorSinkInput& input) const {
    // Only the number of rows is used; their values are dropped. A clustered DELETE reports this
    // count, while Finalize overwrites it with the helper's result on a server without Raft.
    input.global_state.Cast<DeleteAllState>().rows += chunk.size();
    return SinkResultType::NEED_MORE_INPUT;
}

SinkFinalizeType MurreDeleteAll::Finalize(Pipeline&, Event&, ClientContext& context,
                                          OperatorSinkFinalizeInput& input) const {
    if (!table.catalog.Cast<MurreCatalog>().Clustered()) {
        input.global_state.Cast<DeleteAllState>().rows = MurrePlainDeleteAll(context, table);
        return SinkFinalizeType::READY;
    }
    // The chunk has the table's column types but zero rows, so the REPLACE_TABLE mutation built
    // from it puts no rows in place of the old ones.
    DataChunk empty;
    empty.Initialize(Allocator::DefaultAllocator(), MurrePhysicalColumnTypes(table));
    auto payload = MurreEncodeAppendChunkPayload(table.schema.name, table.name, empty);
    MurreTransaction::Get(context, table.catalog)
        .ProposeTypedMutation(uint32_t(MurreReplicatedPayloadType::REPLACE_TABLE),
                              "dml:delete_all:" + table.schema.name + "." + table.name, payload);
    return SinkFinalizeType::READY;
}

SourceResultType MurreDeleteAll::GetData(ExecutionContext&, DataChunk& chunk, OperatorSourceInput&) const {
    return MurreEmitCount(chunk, sink_state->Cast<DeleteAllState>().rows);
}

// Works on the logical plan before the child is planned, because the filtered route has to change
// the scan's columns first. The grouping check and the RETURNING refusal come ahead of those
// changes, so a statement refused there leaves the plan untouched.
PhysicalOperator& MurreCatalog::PlanDelete(ClientContext& context, PhysicalPlanGenerator& planner, LogicalDelete& op) {
    EnforceGroupedWriteExecutable(op.table.schema.name, op.table.name, "DELETE");
    if (op.return_chunk) {
        throw NotImplementedException("Clustered Murre DELETE RETURNING is not yet supported by typed row mutations");
    }
    auto& child = *op.children[0];
    // A scan that took the conditions into its own read deletes only the rows it returns.
    if (child.type == LogicalOperatorType::LOGICAL_GET && !HasPushedFilters(child.Cast<LogicalGet>())) {
        DropRowIdColumn(child.Cast<LogicalGet>());
        return PlanDelete(context, planner, op, planner.CreatePlan(child));
    }
    vector<reference<LogicalGet>> found;
    FindTargetScans(child, op.table, found);
    // Two scans of the target, as in a self-join, leave it open which one yields the rows to
    // delete.
    if (found.size() > 1) throw NotImplementedException("Clustered Murre filtered DELETE found multiple target scans");
    if (found.empty()) {
        throw NotImplementedException("Clustered Murre filtered DELETE could not identify the target table scan");
    }
    auto& get = found[0].get();
    // The new columns must reach the projection: a filter right above the scan passes all of them;
    // anything else that narrows its output is not planned here.
    if (child.type == LogicalOperatorType::LOGICAL_FILTER && child.children[0].get() == &get) {
        child.Cast<LogicalFilter>().projection_map.clear();
    } else if (&child != &get) {
        throw NotImplementedException("Clustered Murre filtered DELETE only supports single-table predicates");
    }
    DropRowIdColumn(get);
    auto& ids = get.GetMutableColumnIds();
    vector<unique_ptr<Expression>> select_list;
    for (auto& column : op.table.GetColumns().Physical()) {
        // Each physical column needs a position in the scan; one not read yet is appended, which
        // keeps the earlier positions valid. For a table (a, b, c) whose scan reads [c], a gets
        // position 1 and b position 2, the ids become [c, a, b], and the select list refers to
        // positions 1, 2, 0, which is table order again.
        auto index = column.Physical().index;
        idx_t position = DConstants::INVALID_INDEX;
        for (idx_t i = 0; i < ids.size(); ++i) {
            if (!ids[i].IsVirtualColumn() && ids[i].GetPrimaryIndex() == index) position = i;
        }
        if (position == DConstants::INVALID_INDEX) {
            position = ids.size();
            ids.emplace_back(index);
        }
        // A scan's bindings are positions in its column ids, also when it projects a subset.
        if (!get.projection_ids.empty() &&
            std::find(get.projection_ids.begin(), get.projection_ids.end(), position) == get.projection_ids.end()) {
            get.projection_ids.push_back(position);
        }
        select_list.push_back(
            make_uniq<BoundColumnRefExpression>(column.Type(), ColumnBinding(get.table_index, position)));
    }
    auto projection = make_uniq<LogicalProjection>(op.table_index, std::move(select_list));
    projection->children.push_back(std::move(op.children[0]));
    // Types are resolved first, then the resolver turns the column bindings into chunk offsets,
    // the form the physical planner needs.
    projection->ResolveOperatorTypes();
    ColumnBindingResolver resolver;
    resolver.VisitOperator(*projection);
    auto& plan = planner.CreatePlan(static_cast<LogicalOperator&>(*projection));
    // The plan refers to the projection, which must outlive it: it becomes the DELETE's child.
    op.children[0] = std::move(projection);
    auto& del = planner.Make<MurreDeleteRows>(op.types, op.table);
    del.children.push_back(plan);
    return del;
}

PhysicalOperator& MurreCatalog::PlanDelete(ClientContext&, PhysicalPlanGenerator& planner, LogicalDelete& op,
                                           PhysicalOperator& plan) {
    if (op.return_chunk) {
        throw NotImplementedException(
            "Clustered Murre DELETE RETURNING is not yet supported by typed table-rewrite mutations");
    }
    // MurreDeleteAll empties the table whatever its child returns, so a child other than a plain
    // scan is refused here. A scan with pushed filters looks the same to this check; the other
    // PlanDelete keeps it out by calling this one only when there are none.
    if (op.children.size() != 1 || op.children[0]->type != LogicalOperatorType::LOGICAL_GET) {
        throw NotImplementedException("Clustered Murre filtered DELETE only supports single-table predicates");
    }
    auto& del = planner.Make<MurreDeleteAll>(op.types, op.table);
    del.children.push_back(plan);
    return del;
}

}  // namespace duckdb

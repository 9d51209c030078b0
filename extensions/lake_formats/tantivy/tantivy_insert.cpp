/*
 * Plans and runs an INSERT as one operator that first takes the rows as a sink and then, as a
 * source, returns how many there were. The global sink state borrows the transaction's index write
 * and marks a statement as begun, each non-empty chunk goes straight to that writer, and Finalize
 * marks the statement as ended. A statement that throws in between never reaches Finalize, and the
 * mark it leaves makes the later commit refuse the whole transaction.
 */
#include "extensions/lake_formats/tantivy/tantivy_insert.hpp"

#include "duckdb/main/client_context.hpp"
#include "duckdb/transaction/transaction.hpp"
#include "extensions/lake_formats/tantivy/tantivy_index_write.hpp"
#include "extensions/lake_formats/tantivy/tantivy_table_entry.hpp"
#include "extensions/lake_formats/tantivy/tantivy_transaction.hpp"
#include "tantivy-client/src/glob.hpp"

namespace duckdb {

namespace {

struct TantivyInsertGlobalState final : public GlobalSinkState {
    // The transaction's, which outlives the statement.
    TantivyIndexWrite* write = nullptr;
    // Rows the writer accepted so far, kept without a lock because ParallelSink() is false.
    uint64_t rows_written = 0;
};

struct TantivyInsertLocalState final : public LocalSinkState {};

struct TantivyInsertSourceState final : public GlobalSourceState {
    // Set once the count row is out, so a further GetData call yields nothing.
    bool done = false;
};

}  // namespace

// `types` describes the operator's result, the count, while `column_types` and `names` describe
// the incoming chunks by position.
PhysicalTantivyInsert::PhysicalTantivyInsert(PhysicalPlan& plan, vector<LogicalType> types, Catalog& catalog,
                                             string location_p, vector<string> names_p,
                                             vector<LogicalType> column_types_p, vector<string> text_fields_p,
                                             idx_t estimated_cardinality)
    : PhysicalOperator(plan, PhysicalOperatorType::EXTENSION, std::move(types), estimated_cardinality),
      catalog(catalog),
      location(std::move(location_p)),
      names(std::move(names_p)),
      column_types(std::move(column_types_p)),
      text_fields(std::move(text_fields_p)) {}

unique_ptr<GlobalSinkState> PhysicalTantivyInsert::GetGlobalSinkState(ClientContext& context) const {
    auto& transaction = Transaction::Get(context, catalog);
    // Null when the catalog's transactions are run by another kind of manager, which has no index
    // write to hand out.
    auto* manager = dynamic_cast<TantivyTransactionManager*>(&transaction.manager);
    if (!manager) throw InvalidInputException("full-text INSERT into '%s' outside a full-text database", location);
    auto g = make_uniq<TantivyInsertGlobalState>();
    g->write = &manager->WriteOf(
        transaction, [&] { return TantivyIndexWrite::Open(context, location, names, column_types, text_fields); });
    // Must precede the first row. If a failed INSERT is followed by another in the same
    // transaction, this call finds the old mark still set and records the failure for good, so the
    // second statement's EndStatement cannot clear it.
    g->write->BeginStatement();
    return g;
}

unique_ptr<LocalSinkState> PhysicalTantivyInsert::GetLocalSinkState(ExecutionContext&) const {
    return make_uniq<TantivyInsertLocalState>();
}

SinkResultType PhysicalTantivyInsert::Sink(ExecutionContext& context, DataChunk& chunk,
                                           OperatorSinkInput& input) const {
    auto& g = input.global_state.Cast<TantivyInsertGlobalState>();
    if (chunk.size() == 0) return SinkResultType::NEED_MORE_INPUT;
    // Write throws when the writer reports an error, so only accepted rows are added: chunks of
    // 2048, 2048 and 904 rows make 5000.
    g.rows_written += g.write->Write(context.client, chunk, column_types, names);
    return SinkResultType::NEED_MORE_INPUT;
}

// Nothing to merge: the local state is empty and Sink writes directly to the shared writer.
SinkCombineResultType PhysicalTantivyInsert::Combine(ExecutionContext&, OperatorSinkCombineInput&) const {
    return SinkCombineResultType::FINISHED;
}

// The rows are published when the transaction commits.
SinkFinalizeType PhysicalTantivyInsert::Finalize(Pipeline&, Event&, ClientContext&,
                                                 OperatorSinkFinalizeInput& input) const {
    input.global_state.Cast<TantivyInsertGlobalState>().write->EndStatement();
    return SinkFinalizeType::READY;
}

unique_ptr<GlobalSourceState> PhysicalTantivyInsert::GetGlobalSourceState(ClientContext&) const {
    return make_uniq<TantivyInsertSourceState>();
}

SourceResultType PhysicalTantivyInsert::GetData(ExecutionContext&, DataChunk& chunk, OperatorSourceInput& input) const {
    auto& state = input.global_state.Cast<TantivyInsertSourceState>();
    if (state.done) return SourceResultType::FINISHED;
    // The source phase reads the count from the sink state of this same operator, so it depends on
    // the sink having run first.
    auto& g = sink_state->Cast<TantivyInsertGlobalState>();
    chunk.SetCardinality(1);
    chunk.SetValue(0, 0, Value::BIGINT(static_cast<int64_t>(g.rows_written)));
    state.done = true;
    return SourceResultType::FINISHED;
}

bool TantivyIsS3Location(const string& location) {
    return StringUtil::StartsWith(location, "s3://");
}

PhysicalOperator& PlanTantivyInsert(PhysicalPlanGenerator& planner, LogicalInsert& op, TantivyTableEntry& table,
                                    PhysicalOperator& child) {
    // A pattern can stand for several indexes, which leaves no single one to write to.
    if (tantivy_client::glob::has_wildcards(table.Location()))
        RefuseOnTantivyTable(table, "INSERT into a location pattern");
    reference<PhysicalOperator> plan = child;
    // The map is filled when the INSERT names its columns. The projection then puts them in table
    // order and adds defaults for the rest, so that chunks line up with the names and types
    // gathered below.
    if (!op.column_index_map.empty()) plan = planner.ResolveDefaultsProjection(op, child);
    vector<string> names;
    vector<LogicalType> types;
    for (auto& col : table.GetColumns().Physical()) {
        names.push_back(col.Name());
        types.push_back(col.Type());
    }
    auto& insert =
        planner.Make<PhysicalTantivyInsert>(op.types, table.ParentCatalog(), table.Location(), std::move(names),
                                            std::move(types), table.TextFields(), op.estimated_cardinality);
    insert.children.push_back(plan.get());
    return insert;
}

}  // namespace duckdb

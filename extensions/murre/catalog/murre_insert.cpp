#include "extensions/murre/catalog/murre_insert.hpp"

#include "duckdb/common/exception.hpp"
#include "duckdb/execution/physical_plan_generator.hpp"
#include "duckdb/planner/operator/logical_create_table.hpp"
#include "duckdb/planner/operator/logical_insert.hpp"
#include "extensions/murre/apply/dml/sql_group_registry.hpp"
#include "extensions/murre/catalog/murre_catalog.hpp"
#include "extensions/murre/catalog/murre_schema_entry.hpp"
#include "extensions/murre/catalog/murre_statement_session.hpp"
#include "extensions/murre/catalog/murre_transaction.hpp"
#include "extensions/murre/wire/murre_chunk_pieces.hpp"

namespace duckdb {
namespace {

constexpr idx_t kMaxBatchChunks = 1024;
// What one buffered append adds to the batch message beside its chunk: the entry's fields, the
// payload's names and framing.
constexpr idx_t kBatchEntryReserve = 4096;

struct MurreInsertGlobalState : public GlobalSinkState {
    optional_ptr<TableCatalogEntry> table;
    idx_t rows_inserted = 0;
    // The statement applies whole: its first chunk waits to see whether more follow, the next
    // ones join one batch until it is full, and the rest then stream in batches of their own.
    bool whole = false;
    unique_ptr<DataChunk> held;
    idx_t held_bytes = 0;
    idx_t batched_chunks = 0;
    // The batch goes as one message: its chunks' bytes, so that it never outgrows one.
    idx_t batched_bytes = 0;
    idx_t batched_rows = 0;
    bool streaming = false;
    idx_t rows_sent = 0;
    // Applied commands once streaming: the first batch, then each streamed one.
    idx_t commands_applied = 0;
    // On a server without Raft: the statement's chunks after the first go through a session of
    // its own, inside one server transaction committed after the last. Dropping the session (a
    // failed statement) rolls that transaction back.
    bool plain_whole = false;
    unique_ptr<MurreStatementSession> statement_session;
};

bool PlainStatement(ClientContext& context, Catalog& catalog) {
    auto& murre = catalog.Cast<MurreCatalog>();
    return !murre.Clustered() && context.transaction.IsAutoCommit() &&
           !MurreTransaction::Get(context, catalog).BuffersWrites();
}

void AppendPlainWhole(ClientContext& context, MurreInsertGlobalState& state, DataChunk& chunk) {
    auto& table = *state.table;
    auto& catalog = table.catalog.Cast<MurreCatalog>();
    // Measured flat, as it is sent: a constant column is one value in `chunk`, not in the copy.
    auto copy = MurreCopyDataChunk(chunk);
    const auto bytes = MurreSerializedChunkBytes(*copy);
    // A first chunk that fits one append waits to see whether more follow.
    if (!state.held && !state.statement_session && bytes <= MurreAppendChunkBudget()) {
        state.held = std::move(copy);
        state.held_bytes = bytes;
        return;
    }
    if (!state.statement_session) {
        state.statement_session = make_uniq<MurreStatementSession>(context, catalog);
        if (state.held)
            state.statement_session->Append(table.schema.name, table.name, std::move(state.held), state.held_bytes);
    }
    state.statement_session->Append(table.schema.name, table.name, std::move(copy), bytes);
}

// Whether the statement's appends would otherwise each apply on their own.
bool AppliesPiecewise(ClientContext& context, Catalog& catalog) {
    auto& murre = catalog.Cast<MurreCatalog>();
    return murre.Clustered() && context.transaction.IsAutoCommit() &&
           !MurreTransaction::Get(context, catalog).BuffersWrites();
}

// Sends the streamed batch; its failure says how far the statement got.
void FlushStreamed(MurreTransaction& transaction, MurreInsertGlobalState& state) {
    if (state.batched_chunks == 0) return;
    try {
        transaction.FlushStatementBatch();
    } catch (std::exception& e) {
        // Each command went with its own request id until the cluster answered or the client's
        // time-out passed; what was applied stays applied, and running the statement again is a
        // new request.
        throw InvalidInputException(
            "Murre INSERT failed: %s; the statement's %llu earlier commands (%llu rows) stay applied, so running it "
            "again inserts those rows again",
            ErrorData(e).RawMessage(), static_cast<unsigned long long>(state.commands_applied),
            static_cast<unsigned long long>(state.rows_sent));
    }
    state.rows_sent += state.batched_rows;
    ++state.commands_applied;
    state.batched_chunks = 0;
    state.batched_bytes = 0;
    state.batched_rows = 0;
}

// Buffers the chunk into the open batch, opening one when there is none.
void AddToBatch(MurreTransaction& transaction, MurreInsertGlobalState& state, DataChunk& chunk, idx_t bytes) {
    auto& table = *state.table;
    if (state.batched_chunks == 0) transaction.BeginStatementBatch();
    transaction.ProposeAppendChunkMutation(table.schema.name, table.name, chunk);
    ++state.batched_chunks;
    state.batched_bytes += bytes;
    state.batched_rows += chunk.size();
}

bool BatchHasRoom(const MurreInsertGlobalState& state, idx_t bytes) {
    return state.batched_chunks < kMaxBatchChunks && state.batched_bytes + bytes <= MurreAppendChunkBudget();
}

// Past the first batch, the chunks go in batches as large as the first: each applies whole, and
// one command carries many chunks.
void Stream(MurreTransaction& transaction, MurreInsertGlobalState& state, DataChunk& chunk, idx_t bytes) {
    if (!BatchHasRoom(state, bytes)) FlushStreamed(transaction, state);
    AddToBatch(transaction, state, chunk, bytes);
}

void AppendWhole(MurreTransaction& transaction, MurreInsertGlobalState& state, DataChunk& chunk) {
    auto& table = *state.table;
    // Measured flat, as it is sent: a constant or sequence column is small in `chunk` only.
    auto copy = MurreCopyDataChunk(chunk);
    const idx_t bytes =
        MurreSerializedChunkBytes(*copy) + kBatchEntryReserve + table.schema.name.size() + table.name.size();
    if (state.streaming) return Stream(transaction, state, chunk, bytes);
    if (!state.held && state.batched_chunks == 0) {
        state.held = std::move(copy);
        state.held_bytes = bytes;
        return;
    }
    if (state.held) {
        AddToBatch(transaction, state, *state.held, state.held_bytes);
        state.held.reset();
    }
    if (BatchHasRoom(state, bytes)) return AddToBatch(transaction, state, chunk, bytes);
    // The first batch applies all or nothing: its failure is the statement's.
    transaction.FlushStatementBatch();
    state.streaming = true;
    state.rows_sent = state.rows_inserted;
    state.commands_applied = 1;
    state.batched_chunks = 0;
    state.batched_bytes = 0;
    state.batched_rows = 0;
    AddToBatch(transaction, state, chunk, bytes);
}

}  // namespace

MurreInsert::MurreInsert(PhysicalPlan& plan, vector<LogicalType> types, TableCatalogEntry& table)
    : PhysicalOperator(plan, PhysicalOperatorType::EXTENSION, std::move(types), 1), table(&table) {}

MurreInsert::MurreInsert(PhysicalPlan& plan, vector<LogicalType> types, SchemaCatalogEntry& schema,
                         unique_ptr<BoundCreateTableInfo> info)
    : PhysicalOperator(plan, PhysicalOperatorType::EXTENSION, std::move(types), 1),
      schema(&schema),
      info(std::move(info)) {}

InsertionOrderPreservingMap<string> MurreInsert::ParamsToString() const {
    InsertionOrderPreservingMap<string> result;
    result["Table Name"] = table ? table->name : info->Base().table;
    return result;
}

unique_ptr<GlobalSinkState> MurreInsert::GetGlobalSinkState(ClientContext& context) const {
    auto state = make_uniq<MurreInsertGlobalState>();
    if (table) {
        state->table = table;
        state->whole = AppliesPiecewise(context, table->catalog);
        state->plain_whole = PlainStatement(context, table->catalog);
        return state;
    }
    auto& murre_schema = schema->Cast<MurreSchemaCatalogEntry>();
    auto& create = info->Base();
    if (create.on_conflict == OnCreateConflict::IGNORE_ON_CONFLICT && murre_schema.GetTableEntry(create.table)) {
        return state;
    }
    auto& catalog = schema->ParentCatalog();
    if (PlainStatement(context, catalog)) {
        // The table is made inside the statement's server transaction: a failed CREATE TABLE AS
        // leaves none behind.
        auto session = make_uniq<MurreStatementSession>(context, catalog.Cast<MurreCatalog>());
        auto created = murre_schema.CreatePlainTable(CatalogTransaction(catalog, context), *info,
                                                     [&](const std::string& sql) { session->Query(sql); });
        if (created) {
            state->table = &created->template Cast<TableCatalogEntry>();
            state->plain_whole = true;
            state->statement_session = std::move(session);
        }
        return state;
    }
    auto created = schema->CreateTable(CatalogTransaction(catalog, context), *info);
    if (created) state->table = &created->template Cast<TableCatalogEntry>();
    if (state->table) {
        state->whole = AppliesPiecewise(context, state->table->catalog);
        state->plain_whole = PlainStatement(context, state->table->catalog);
    }
    return state;
}

SinkResultType MurreInsert::Sink(ExecutionContext& context, DataChunk& chunk, OperatorSinkInput& input) const {
    auto& state = input.global_state.Cast<MurreInsertGlobalState>();
    if (chunk.size() == 0 || !state.table) return SinkResultType::NEED_MORE_INPUT;
    auto& target = *state.table;
    auto& transaction = MurreTransaction::Get(context.client, target.catalog);
    if (state.whole) {
        AppendWhole(transaction, state, chunk);
    } else if (state.plain_whole) {
        AppendPlainWhole(context.client, state, chunk);
    } else {
        transaction.ProposeAppendChunkMutation(target.schema.name, target.name, chunk);
    }
    state.rows_inserted += chunk.size();
    return SinkResultType::NEED_MORE_INPUT;
}

SinkFinalizeType MurreInsert::Finalize(Pipeline&, Event&, ClientContext& context,
                                       OperatorSinkFinalizeInput& input) const {
    auto& state = input.global_state.Cast<MurreInsertGlobalState>();
    if (state.plain_whole && state.table) {
        auto& catalog = state.table->catalog.Cast<MurreCatalog>();
        if (state.held) {
            MurreTransaction::Get(context, catalog)
                .ProposeAppendChunkMutation(state.table->schema.name, state.table->name, *state.held);
            state.held.reset();
        } else if (state.statement_session) {
            state.statement_session->Commit();
            state.statement_session.reset();
        }
        return SinkFinalizeType::READY;
    }
    if (!state.whole || !state.table) return SinkFinalizeType::READY;
    auto& transaction = MurreTransaction::Get(context, state.table->catalog);
    if (state.held) {
        // A statement of one chunk is one append.
        transaction.ProposeAppendChunkMutation(state.table->schema.name, state.table->name, *state.held);
        state.held.reset();
    } else if (!state.streaming) {
        transaction.FlushStatementBatch();
    } else {
        FlushStreamed(transaction, state);
    }
    return SinkFinalizeType::READY;
}

SourceResultType MurreInsert::GetData(ExecutionContext&, DataChunk& chunk, OperatorSourceInput&) const {
    auto& state = sink_state->Cast<MurreInsertGlobalState>();
    chunk.SetCardinality(1);
    chunk.SetValue(0, 0, Value::BIGINT(static_cast<int64_t>(state.rows_inserted)));
    return SourceResultType::FINISHED;
}

PhysicalOperator& MurreCatalog::PlanInsert(ClientContext&, PhysicalPlanGenerator& planner, LogicalInsert& op,
                                           optional_ptr<PhysicalOperator> plan) {
    EnforceGroupedWriteExecutable(op.table.schema.name, op.table.name, "INSERT");
    if (op.return_chunk) throw NotImplementedException("RETURNING not yet supported for MURRE_INSERT");
    if (!plan) throw NotImplementedException("INSERT without a source on a murre catalog");
    auto* child = plan.get();
    if (!op.column_index_map.empty()) child = &planner.ResolveDefaultsProjection(op, *child);
    auto& insert = planner.Make<MurreInsert>(op.types, op.table);
    insert.children.push_back(*child);
    return insert;
}

PhysicalOperator& MurreCatalog::PlanCreateTableAs(ClientContext&, PhysicalPlanGenerator& planner,
                                                  LogicalCreateTable& op, PhysicalOperator& plan) {
    for (auto& option : op.info->Base().options) {
        if (!MurreIsGroupingOption(option.first)) continue;
        throw InvalidInputException(
            "CREATE TABLE AS with Murre grouping option '%s' is not supported: a CTAS cannot honor a group/shard "
            "placement. Create the table with the grouping first (CREATE TABLE ... WITH (%s ...)), then INSERT INTO "
            "it.",
            option.first, option.first);
    }
    auto& insert = planner.Make<MurreInsert>(op.types, op.schema, std::move(op.info));
    insert.children.push_back(plan);
    return insert;
}

}  // namespace duckdb

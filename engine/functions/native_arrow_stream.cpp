// native_arrow_stream(pointer): scans an ArrowArrayStream that native code hands to SQL as a
// POINTER value. The stream stays the caller's: the engine never releases it.
#include "engine/functions/native_arrow_stream.hpp"

#include "duckdb/common/arrow/arrow_wrapper.hpp"
#include "duckdb/common/atomic.hpp"
#include "duckdb/common/error_data.hpp"
#include "duckdb/function/table/arrow.hpp"
#include "duckdb/main/config.hpp"

namespace duckdb {

namespace {

constexpr const char* kPrefix = "native_arrow_stream: ";

// What binding learns and every later step reads. `arrow_table` is built from `schema`, and it
// holds the Arrow type of each column that the scan needs for conversion.
struct NativeArrowStreamBindData : public TableFunctionData {
    // Borrowed from the caller, who must keep the stream alive until the scan is over.
    ArrowArrayStream* stream = nullptr;
    vector<LogicalType> types;
    vector<string> names;
    ArrowSchemaWrapper schema;
    unique_ptr<ArrowTableSchema> arrow_table;
};

// Shared state of one scan: the stream to read from and whether it has ended.
struct NativeArrowStreamGlobalState : public GlobalTableFunctionState {
    ArrowArrayStreamWrapper stream;
    atomic<bool> done{false};

    // Consumers must not call an Arrow stream's get_next concurrently, so a single thread pulls
    // the batches and they keep their order.
    idx_t MaxThreads() const override { return 1; }
};

// The batch being returned, how far it has been returned, and the conversion state of its columns.
struct NativeArrowStreamLocalState : public LocalTableFunctionState {
    explicit NativeArrowStreamLocalState(ClientContext& context) : context(context) {}

    // Shared with the output vectors that reference its buffers.
    shared_ptr<ArrowArrayWrapper> chunk;
    // Rows of `chunk` already returned: a batch longer than one vector spans several scans.
    idx_t chunk_offset = 0;
    // Keyed by output column index, made on first use and kept from one batch to the next.
    unordered_map<idx_t, unique_ptr<ArrowArrayScanState>> array_states;
    ClientContext& context;

    ArrowArrayScanState& GetState(idx_t column) {
        auto it = array_states.find(column);
        if (it == array_states.end()) {
            it = array_states.emplace(column, make_uniq<ArrowArrayScanState>(context)).first;
        }
        return *it->second;
    }

    void ReleaseChunk() {
        // The column states must let go of the old batch: the scan sets a state's owner only when
        // it has none, so a state left as it was would tie new vectors to the old batch. Vectors
        // already returned hold their own references and keep their batch alive.
        for (auto& entry : array_states) entry.second->Reset();
        chunk.reset();
        chunk_offset = 0;
    }
};

// Puts the function's name before an error raised inside the engine's Arrow code. The result is an
// InvalidInputException whatever the original type was.
[[noreturn]] void RethrowWithPrefix(const std::exception& ex) {
    throw InvalidInputException(kPrefix + ErrorData(ex).RawMessage());
}

// Validates the pointer and turns the stream's schema into column types and names. It reads no
// batches, so binding consumes no data.
unique_ptr<FunctionData> NativeArrowStreamBind(ClientContext& context, TableFunctionBindInput& input,
                                               vector<LogicalType>& return_types, vector<string>& names) {
    if (input.inputs.size() != 1) {
        throw InvalidInputException("native_arrow_stream requires exactly one argument (stream pointer)");
    }
    auto& argument = input.inputs[0];
    if (argument.IsNull()) {
        throw InvalidInputException("native_arrow_stream: stream pointer cannot be null");
    }
    // Only native code can make a POINTER value; SQL text cannot name the type, so it cannot
    // turn a number into an address here.
    ArrowArrayStream* stream = nullptr;
    if (argument.type().id() == LogicalTypeId::POINTER) {
        stream = reinterpret_cast<ArrowArrayStream*>(argument.GetPointer());
    }
    // An argument of another type left `stream` null above, so it fails with the same message as a
    // null address.
    if (!stream || !stream->get_schema) {
        throw InvalidInputException("native_arrow_stream: invalid Arrow stream pointer");
    }

    auto data = make_uniq<NativeArrowStreamBindData>();
    data->stream = stream;
    // The schema is written straight into the bind data's wrapper, which releases it even when a
    // later step of binding throws.
    if (stream->get_schema(stream, &data->schema.arrow_schema) != 0) {
        throw InvalidInputException("native_arrow_stream: failed to get schema from Arrow stream");
    }
    data->arrow_table = make_uniq<ArrowTableSchema>();
    try {
        ArrowTableFunction::PopulateArrowTableSchema(DBConfig::GetConfig(context), *data->arrow_table,
                                                     data->schema.arrow_schema);
    } catch (const std::exception& ex) {
        RethrowWithPrefix(ex);
    }
    data->types = data->arrow_table->GetTypes();
    data->names = data->arrow_table->GetNames();
    // A table function has to return at least one column, so an empty schema is refused with a
    // clear message.
    if (data->types.empty()) {
        throw InvalidInputException("native_arrow_stream: the Arrow stream has no columns");
    }
    // The engine takes the result columns from these two outputs. Their order is that of the
    // schema's children, and the scan relies on it.
    return_types = data->types;
    names = data->names;
    return data;
}

unique_ptr<GlobalTableFunctionState> NativeArrowStreamInitGlobal(ClientContext&, TableFunctionInitInput& input) {
    auto& data = input.bind_data->Cast<NativeArrowStreamBindData>();
    auto state = make_uniq<NativeArrowStreamGlobalState>();
    // This copies the struct, not what lies behind it: both copies share the caller's private
    // data, so batches read here are taken from the caller's stream.
    state->stream.arrow_array_stream = *data.stream;
    // Cleared in the copy only. Otherwise the wrapper's destructor would release a stream that
    // still belongs to the caller.
    state->stream.arrow_array_stream.release = nullptr;
    return state;
}

unique_ptr<LocalTableFunctionState> NativeArrowStreamInitLocal(ExecutionContext& context, TableFunctionInitInput&,
                                                               GlobalTableFunctionState*) {
    return make_uniq<NativeArrowStreamLocalState>(context.client);
}

// Reads the next batch into the local state; false at the end of the stream.
bool NextChunk(NativeArrowStreamGlobalState& global, NativeArrowStreamLocalState& local) {
    local.ReleaseChunk();
    // Each batch gets a new wrapper, because output vectors from earlier scans may still share the
    // previous one.
    auto next = make_shared_ptr<ArrowArrayWrapper>();
    auto& stream = global.stream.arrow_array_stream;
    if (!stream.get_next || stream.get_next(&stream, &next->arrow_array) != 0 || !next->arrow_array.release ||
        next->arrow_array.length <= 0) {
        // Remembered so that later scans return at once and do not ask a finished stream for more.
        global.done = true;
        return false;
    }
    local.chunk = std::move(next);
    return true;
}

// Converts `size` rows of one column, starting at `offset` within the batch, by the routine for
// its physical layout.
void ConvertColumn(const ArrowType& arrow_type, Vector& vector, ArrowArray& parent, ArrowArray& array,
                   ArrowArrayScanState& state, idx_t offset, idx_t size) {
    switch (arrow_type.GetPhysicalType()) {
        case ArrowArrayPhysicalType::DICTIONARY_ENCODED:
            ArrowToDuckDBConversion::ColumnArrowToDuckDBDictionary(vector, array, offset, state, size, arrow_type);
            break;
        case ArrowArrayPhysicalType::RUN_END_ENCODED:
            ArrowToDuckDBConversion::ColumnArrowToDuckDBRunEndEncoded(vector, array, offset, state, size, arrow_type);
            break;
        case ArrowArrayPhysicalType::DEFAULT:
            // Plain layouts need their null mask set as a separate step before the values are
            // converted; the dictionary and run-end routines deal with nulls themselves.
            ArrowToDuckDBConversion::SetValidityMask(vector, array, offset, size, parent.offset, -1);
            ArrowToDuckDBConversion::ColumnArrowToDuckDB(vector, array, offset, state, size, arrow_type);
            break;
        // Not reached from the scan, which rejects other layouts beforehand. A layout added here
        // has to be added to that check too.
        default:
            break;
    }
}

// Fills one output vector per call, fetching a new batch only when the current one is used up.
// Returning with no rows tells the engine that the scan is finished.
void NativeArrowStreamScan(ClientContext&, TableFunctionInput& input, DataChunk& output) {
    auto& data = input.bind_data->Cast<NativeArrowStreamBindData>();
    auto& global = input.global_state->Cast<NativeArrowStreamGlobalState>();
    auto& local = input.local_state->Cast<NativeArrowStreamLocalState>();
    if (global.done) return;
    if (!local.chunk || local.chunk_offset >= static_cast<idx_t>(local.chunk->arrow_array.length)) {
        if (!NextChunk(global, local)) return;
    }
    auto& parent = local.chunk->arrow_array;
    auto length = static_cast<idx_t>(parent.length);
    // With a vector size of 2048, a batch of 5000 rows goes out in three calls: 2048, 2048 and 904
    // rows.
    auto size = MinValue<idx_t>(STANDARD_VECTOR_SIZE, length - local.chunk_offset);
    // A missing child array counts as zero children, so the check in the loop throws instead of
    // following a null pointer.
    auto n_children = parent.n_children > 0 && parent.children ? static_cast<idx_t>(parent.n_children) : 0;
    const auto& columns = data.arrow_table->GetColumns();
    output.SetCardinality(size);
    for (idx_t i = 0; i < output.ColumnCount(); i++) {
        if (i >= n_children) {
            throw InvalidInputException("native_arrow_stream: column index %llu exceeds Arrow data column count %llu",
                                        i, n_children);
        }
        // Output column i is Arrow child i, which holds only because projection pushdown is off.
        auto* array = parent.children[i];
        if (!array) throw InvalidInputException("native_arrow_stream: column array %llu is null", i);
        // A shorter column would be read past its end.
        if (array->length < parent.length) {
            throw InvalidInputException("native_arrow_stream: column array %llu has %lld rows, the batch has %lld", i,
                                        static_cast<long long>(array->length), static_cast<long long>(parent.length));
        }
        auto& arrow_type = *columns.at(i);
        auto physical = arrow_type.GetPhysicalType();
        // Checked before converting, since ConvertColumn would leave an unknown layout's output
        // unfilled.
        if (physical != ArrowArrayPhysicalType::DICTIONARY_ENCODED &&
            physical != ArrowArrayPhysicalType::RUN_END_ENCODED && physical != ArrowArrayPhysicalType::DEFAULT) {
            throw InvalidInputException("Only Default Physical Types are currently supported");
        }
        auto& state = local.GetState(i);
        // Output vectors may point straight into the Arrow buffers; this shared owner keeps the
        // batch alive as long as they do.
        if (!state.owned_data) state.owned_data = local.chunk;
        try {
            ConvertColumn(arrow_type, output.data[i], parent, *array, state, local.chunk_offset, size);
        } catch (const std::exception& ex) {
            RethrowWithPrefix(ex);
        }
    }
    // Moved on only after all columns are converted, so that every column of this vector starts at
    // the same row.
    local.chunk_offset += size;
}

double NativeArrowStreamProgress(ClientContext&, const FunctionData*, const GlobalTableFunctionState*) {
    // A negative value means unknown progress: the stream does not say how many rows are still to
    // come.
    return -1;
}

}  // namespace

void NativeArrowStreamFunction::Register(ExtensionLoader& loader) {
    // Any argument list binds, so that a wrong count gets this function's own message.
    TableFunction function("native_arrow_stream", {}, NativeArrowStreamScan, NativeArrowStreamBind,
                           NativeArrowStreamInitGlobal, NativeArrowStreamInitLocal);
    function.varargs = LogicalType::ANY;
    function.table_scan_progress = NativeArrowStreamProgress;
    // With pushdown off, the scan is asked for all columns in schema order, and filters stay with
    // the engine. Turning either on would require the scan to read the column ids or filters from
    // its init input.
    function.projection_pushdown = false;
    function.filter_pushdown = false;
    loader.RegisterFunction(function);
}

}  // namespace duckdb

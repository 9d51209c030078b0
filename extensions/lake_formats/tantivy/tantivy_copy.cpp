// COPY ... TO ... (FORMAT tantivy): the query's rows through one hot writer into an index folder
// or an "s3://" bundle, or with merge_sources a merge of existing indexes into the target.
#include <filesystem>
#include <mutex>

#include "common/string_escape.hpp"
#include "duckdb/common/arrow/arrow_converter.hpp"
#include "duckdb/function/copy_function.hpp"
#include "duckdb/main/extension/extension_loader.hpp"
#include "duckdb/parser/statement/copy_statement.hpp"
#include "duckdb/planner/binder.hpp"
#include "duckdb/planner/expression/bound_cast_expression.hpp"
#include "duckdb/planner/expression/bound_columnref_expression.hpp"
#include "duckdb/planner/expression/bound_constant_expression.hpp"
#include "duckdb/planner/operator/logical_projection.hpp"
#include "extensions/lake_formats/tantivy/tantivy_arrow_stream.hpp"
#include "extensions/lake_formats/tantivy/tantivy_copy.hpp"
#include "extensions/lake_formats/tantivy/tantivy_file_access.hpp"
#include "extensions/lake_formats/tantivy/tantivy_index_write.hpp"
#include "extensions/lake_formats/tantivy/tantivy_s3_settings.hpp"
#include "tantivy-client/src/exports/tantivy.h"
#include "tantivy-client/src/writer_lock.hpp"
#include "yyjson.hpp"

namespace duckdb {

namespace {

// Meant to be called right after the failing library call. The text is copied, so the exception
// does not depend on the library's buffer.
string LastError() {
    const char* e = tantivy_last_error();
    return e ? string(e) : string("unknown error");
}

struct TantivyCopyBindData final : public FunctionData {
    vector<string> names;
    vector<LogicalType> types;
    vector<string> text_fields;
    uint64_t arena_bytes = 50000000;
    // When this is not empty the whole statement is a merge: InitGlobal makes no writer, Sink
    // drops the rows it gets and Finalize does all the work.
    vector<string> merge_sources;

    unique_ptr<FunctionData> Copy() const override { return make_uniq<TantivyCopyBindData>(*this); }
    bool Equals(const FunctionData& other_p) const override {
        auto& o = other_p.Cast<TantivyCopyBindData>();
        return names == o.names && text_fields == o.text_fields && arena_bytes == o.arena_bytes &&
               merge_sources == o.merge_sources;
    }
};

// One state, and so one writer, is shared by all threads of the statement. The lock guards the
// writer and rows_written while rows arrive. The state owns the writer and the Arrow schema until
// the destructor, or Finalize in the writer's case.
struct TantivyCopyGlobalState final : public GlobalFunctionData {
    TantivyHotWriter* writer = nullptr;
    std::mutex lock;
    uint64_t rows_written = 0;
    ArrowSchema schema{};
    bool schema_made = false;
    string upload_target;
    TantivyS3Settings s3;
    string local_path;
    // True only when the folder was absent before the writer was made. It limits the clean-up
    // after a failure to a folder that this statement brought into being, so an index that was
    // there before is kept.
    bool created_local = false;
    // Set once the merge, or the last commit and any upload, has succeeded. Until then the
    // destructor treats the statement as failed.
    bool finished = false;
    // Belongs to the caller and stays null unless GetWrittenStatistics was called.
    CopyFunctionFileStatistics* statistics = nullptr;

    ~TantivyCopyGlobalState() override {
        // A failed statement keeps out what it wrote: the open segment is dropped before the
        // writer goes, so only segments the budget already finished remain.
        if (writer) {
            if (!finished) tantivy_hot_writer_discard(writer);
            tantivy_hot_writer_destroy(writer);
        }
        // An Arrow struct that was already released has a null release callback, so the second
        // test prevents a double release.
        if (schema_made && schema.release) schema.release(&schema);
        // Comes after the writer is destroyed, since the writer works in this folder and holds its
        // lock. The error_code form is used because an exception must not leave a destructor.
        if (!finished && created_local && !local_path.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(local_path, ec);
        }
    }
};

struct TantivyCopyLocalState final : public LocalFunctionData {};

// A JSON string's content: quote, backslash, \n \r \t, other control bytes as \u00xx.
// The configuration's own spelling of control characters: \n, \r and \t, the rest \u00xx.
constexpr qm::string_escape::Style kConfigStyle{"nrt", false, qm::string_escape::Numeric::u4_lower};

// Adds up the regular files below the path. Links are looked at with symlink_status and not
// followed, so they add nothing. A folder that is absent or cannot be opened gives 0 and no
// exception.
uint64_t FolderSize(const string& path) {
    std::error_code ec;
    uint64_t total = 0;
    std::filesystem::recursive_directory_iterator it(path, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        auto st = it->symlink_status(ec);
        if (ec) break;
        if (std::filesystem::is_regular_file(st)) total += it->file_size(ec);
    }
    return total;
}

// Fills the record from the library's statistics text; a text that does not parse is ignored.
void ReadStatistics(const char* text, CopyFunctionFileStatistics& stats, uint64_t* rows) {
    using namespace duckdb_yyjson;
    // Needs text that ends in a zero byte. For example,
    // {"row_count":3,"columns":[{"column":"title","min":"a","max":"z"}]} sets row_count to 3 and
    // stores min "a" and max "z" under the key "title", with the double quotes being part of the
    // key.
    yyjson_doc* doc = yyjson_read(text, strlen(text), 0);
    if (!doc) return;
    yyjson_val* root = yyjson_doc_get_root(doc);
    yyjson_val* count = yyjson_obj_get(root, "row_count");
    // A count that is missing or not an unsigned integer leaves the caller's numbers as they are.
    if (count && yyjson_is_uint(count)) {
        stats.row_count = yyjson_get_uint(count);
        if (rows) *rows = stats.row_count;
    }
    yyjson_val* columns = yyjson_obj_get(root, "columns");
    size_t i, n;
    yyjson_val* col;
    yyjson_arr_foreach(columns, i, n, col) {
        yyjson_val* name = yyjson_obj_get(col, "column");
        if (!name || !yyjson_is_str(name)) continue;
        // A column with neither a min nor a max string gets no entry at all, rather than an empty
        // one.
        case_insensitive_map_t<Value> values;
        for (const char* key : {"min", "max"}) {
            yyjson_val* v = yyjson_obj_get(col, key);
            // Copied by length and not up to the first zero byte, so a value that contains one is
            // kept whole. The copy is also what allows the document to be freed at the end.
            if (v && yyjson_is_str(v)) values[key] = Value(string(yyjson_get_str(v), yyjson_get_len(v)));
        }
        if (!values.empty())
            stats.column_statistics["\"" + string(yyjson_get_str(name), yyjson_get_len(name)) + "\""] = values;
    }
    yyjson_doc_free(doc);
}

// Turns the options into bind data, matching their names without case, and checks the text fields
// against the query's columns so that a wrong name fails before any writer is opened.
unique_ptr<FunctionData> Bind(ClientContext& context, CopyFunctionBindInput& input, const vector<string>& names,
                              const vector<LogicalType>& types) {
    auto data = make_uniq<TantivyCopyBindData>();
    data->names = names;
    data->types = types;
    for (const auto& [key, values] : input.info.options) {
        auto k = StringUtil::Lower(key);
        if (k == "text_fields" && !values.empty()) {
            // The fields come as one string: 'title, body,' gives "title" and "body", because
            // blanks are trimmed and empty pieces are dropped.
            for (auto& piece : StringUtil::Split(values[0].ToString(), ',')) {
                StringUtil::Trim(piece);
                if (!piece.empty()) data->text_fields.push_back(piece);
            }
        } else if (k == "arena_bytes" && !values.empty()) {
            data->arena_bytes = values[0].GetValue<uint64_t>();
        } else if (k == "merge_sources") {
            for (const auto& v : values) {
                // Both a list value and plain values are accepted, and they end up in one flat
                // list in the order given.
                if (v.type().id() == LogicalTypeId::LIST) {
                    for (const auto& e : ListValue::GetChildren(v)) data->merge_sources.push_back(e.ToString());
                } else {
                    data->merge_sources.push_back(v.ToString());
                }
            }
            // An empty list would index the placeholder query's row instead of merging.
            if (data->merge_sources.empty()) throw BinderException("merge_sources names no index to merge");
        }
    }
    // Collects all the names without a matching column first, so that the error can show them
    // together with the columns there are.
    vector<string> unmatched;
    for (const auto& f : data->text_fields) {
        bool found = false;
        for (const auto& n : names) found |= StringUtil::CIEquals(n, f);
        if (!found) unmatched.push_back(f);
    }
    if (!unmatched.empty())
        throw BinderException("Invalid text_fields: [%s]. Available columns: [%s]", StringUtil::Join(unmatched, ", "),
                              StringUtil::Join(names, ", "));
    // Asked here with the path as written and again in InitGlobal with the resolved one, because a
    // prepared statement may run long after it was bound.
    TantivyRefuseWhileOwnWriteOpen(context, input.info.file_path,
                                   data->merge_sources.empty() ? "COPY into" : "A merge into", true);
    return data;
}

unique_ptr<LocalFunctionData> InitLocal(ExecutionContext&, FunctionData&) {
    return make_uniq<TantivyCopyLocalState>();
}

// Prepares the target: a merge only notes its path, an S3 target gets a writer in memory, and a
// folder gets a writer that works in place. When a step throws, the state's destructor cleans up
// what was made so far.
unique_ptr<GlobalFunctionData> InitGlobal(ClientContext& context, FunctionData& bind_p, const string& target) {
    auto& bind = bind_p.Cast<TantivyCopyBindData>();
    auto g = make_uniq<TantivyCopyGlobalState>();
    auto path = TantivyLocalIndexPath(context, target);
    g->s3 = BuildTantivyS3Settings(context, path);
    TantivyRefuseWhileOwnWriteOpen(context, path, bind.merge_sources.empty() ? "COPY into" : "A merge into", false);
    if (!bind.merge_sources.empty()) {
        // created_local stays false on this path, so the destructor removes nothing when a merge
        // fails.
        g->local_path = path;
        return g;
    }
    auto props = context.GetClientProperties();
    ArrowConverter::ToArrowSchema(&g->schema, bind.types, bind.names, props);
    // Set right after the schema is filled, so that the destructor releases it if creating the
    // writer throws.
    g->schema_made = true;
    auto config = TantivyWriterConfig(bind.arena_bytes, bind.text_fields);
    tantivy_client::ScopedFileAccess scope(TantivyFileAccess(context));
    if (StringUtil::StartsWith(path, "s3://")) {
        g->upload_target = path;
        // Nothing is sent to S3 while rows arrive; the upload happens in Finalize, after the last
        // commit.
        g->writer = tantivy_hot_writer_create_ram(&g->schema, config.c_str());
    } else {
        g->local_path = path;
        std::error_code ec;
        // Must be asked before the writer is created, because creating it can make the folder and
        // the answer would be lost.
        g->created_local = !std::filesystem::exists(path, ec);
        // The writer holds the folder's writer lock from here to its end, against every writer.
        tantivy_client::ScopedStopFlag stop(&context.interrupted);
        g->writer = tantivy_hot_writer_create(path.c_str(), &g->schema, config.c_str());
        // A cancelled statement can also end with a null writer. Testing the flag first reports it
        // as an interrupt and not as an I/O error.
        if (!g->writer && context.interrupted) throw InterruptException();
    }
    if (!g->writer) throw IOException("tantivy_hot_writer_create failed: %s", LastError());
    return g;
}

// Only remembers the record; Finalize fills it in, so the record has to live until then.
void GetWrittenStatistics(ClientContext&, FunctionData&, GlobalFunctionData& g_p, CopyFunctionFileStatistics& stats) {
    g_p.Cast<TantivyCopyGlobalState>().statistics = &stats;
}

void Sink(ExecutionContext& context, FunctionData& bind_p, GlobalFunctionData& g_p, LocalFunctionData&,
          DataChunk& input) {
    auto& bind = bind_p.Cast<TantivyCopyBindData>();
    auto& g = g_p.Cast<TantivyCopyGlobalState>();
    // In a merge there is no writer, and the placeholder query's row ends here.
    if (!g.writer || input.size() == 0) return;
    auto props = context.client.GetClientProperties();
    // The chunk is converted to Arrow before the lock is taken, so threads do that work side by
    // side and wait for each other only to write and commit.
    auto stream = SingleBatchStream(input, bind.types, bind.names, props);
    std::lock_guard<std::mutex> guard(g.lock);
    auto n = tantivy_hot_writer_write(g.writer, &stream);
    // Released before the result is tested, so that a failed write does not leak the batch. The
    // callback is null if the library has already released the stream.
    if (stream.release) stream.release(&stream);
    if (n < 0) throw IOException("tantivy_hot_writer_write failed: %s", LastError());
    g.rows_written += static_cast<uint64_t>(n);
    // The writer says when its budget calls for a commit. Segments committed here stay in an index
    // that existed before, even if the statement fails later.
    if (tantivy_hot_writer_should_commit(g.writer) == 1 && tantivy_hot_writer_commit(g.writer, nullptr) != 0)
        throw IOException("tantivy_hot_writer_commit failed: %s", LastError());
}

// Nothing is left to combine, as each thread writes straight into the shared writer and its local
// state is empty.
void Combine(ExecutionContext&, FunctionData&, GlobalFunctionData&, LocalFunctionData&) {}

// Completes the statement in one of two ways: a merge runs here from start to end, while a write
// commits its remaining rows, uploads them for an S3 target and closes the writer. Statistics come
// last, once the index itself is complete.
void Finalize(ClientContext& context, FunctionData& bind_p, GlobalFunctionData& g_p) {
    auto& bind = bind_p.Cast<TantivyCopyBindData>();
    auto& g = g_p.Cast<TantivyCopyGlobalState>();
    tantivy_client::ScopedFileAccess scope(TantivyFileAccess(context));
    auto* record = g.s3.GetRecord();
    if (!bind.merge_sources.empty()) {
        vector<string> paths;
        for (const auto& s : bind.merge_sources) paths.push_back(TantivyLocalIndexPath(context, s));
        // These pointers refer to the strings in paths, so paths must be complete before this list
        // is built and must not change until the merge returns.
        vector<const char*> sources;
        for (const auto& s : paths) sources.push_back(s.c_str());
        char* json = nullptr;
        auto count = static_cast<int32_t>(sources.size());
        tantivy_client::ScopedStopFlag stop(&context.interrupted);
        int32_t rc = StringUtil::StartsWith(g.local_path, "s3://")
                         ? tantivy_merge_indices_s3(sources.data(), count, g.local_path.c_str(), &json, record)
                         : tantivy_merge_indices(sources.data(), count, g.local_path.c_str(), &json);
        if (rc != 0) {
            // The text has to be freed by hand on each way out, and the throws below would skip
            // the call further down.
            if (json) tantivy_free_string(json);
            if (context.interrupted) throw InterruptException();
            throw IOException("tantivy_merge_indices failed: %s", LastError());
        }
        g.finished = true;
        if (g.statistics && json) {
            ReadStatistics(json, *g.statistics, &g.rows_written);
            g.statistics->footer_size_bytes = Value::UBIGINT(0);
            if (!StringUtil::StartsWith(g.local_path, "s3://"))
                g.statistics->file_size_bytes = FolderSize(g.local_path);
        }
        if (json) tantivy_free_string(json);
        return;
    }
    // Writes the rows that came in since the last commit made by Sink, and must come before the
    // upload so that they are part of it. If this or the upload throws, finished is still false
    // and the destructor discards the writer.
    if (tantivy_hot_writer_commit(g.writer, nullptr) != 0)
        throw IOException("tantivy_hot_writer_commit (finalize) failed: %s", LastError());
    if (!g.upload_target.empty() &&
        tantivy_hot_writer_upload_s3_with_config(g.writer, g.upload_target.c_str(), record) != 0)
        throw IOException("tantivy S3 upload failed: %s", LastError());
    // The writer is closed before the index is measured and read back. Clearing the pointer keeps
    // the destructor from destroying it a second time.
    tantivy_hot_writer_destroy(g.writer);
    g.writer = nullptr;
    g.finished = true;
    if (g.statistics) {
        g.statistics->row_count = g.rows_written;
        g.statistics->footer_size_bytes = Value::UBIGINT(0);
        g.statistics->file_size_bytes = g.local_path.empty() ? 0 : FolderSize(g.local_path);
        // The call below is used for a local folder as well as for S3, so it gets whichever target
        // is set. If it fails, the record merely lacks the column values; the statement has
        // succeeded by now and does not throw.
        const string& at = g.local_path.empty() ? g.upload_target : g.local_path;
        char* json = nullptr;
        if (tantivy_get_column_stats_s3(at.c_str(), &json, record) == 0 && json) {
            ReadStatistics(json, *g.statistics, nullptr);
            tantivy_free_string(json);
        }
    }
}

}  // namespace

// Builds the writer's settings as JSON text. A budget of 50000000 with the fields title and body
// gives
// {"arena_bytes":50000000,"commit_threshold_docs":0,"commit_threshold_secs":0,"text_fields":["title","body"]}.
// Field names are escaped, so a quote or a line break in one still leaves valid JSON.
string TantivyWriterConfig(uint64_t arena_bytes, const vector<string>& text_fields) {
    string config = "{\"arena_bytes\":" + std::to_string(arena_bytes) +
                    ",\"commit_threshold_docs\":0,\"commit_threshold_secs\":0,\"text_fields\":[";
    for (idx_t i = 0; i < text_fields.size(); ++i)
        config += (i ? "," : "") + qm::string_escape::quoted(text_fields[i], kConfigStyle);
    config += "]}";
    return config;
}

namespace {

// With both rotation hooks answering false, the statement stays with the one target it opened and
// does not go on to further files.
bool RotateFiles(FunctionData&, const optional_idx&) {
    return false;
}
bool RotateNextFile(GlobalFunctionData&, FunctionData&, const optional_idx&) {
    return false;
}

}  // namespace

namespace {

// The copy format the statement is bound to once its planning is decided: the same writer
// without the planning step.
constexpr const char* kWriterFormat = "tantivy_writer";

// An option written without a value counts as true, so RETURN_STATS means the same as RETURN_STATS
// true. Other values go through a cast to BOOLEAN, so the text 'false' works too.
bool OptionIsTrue(const vector<Value>& values) {
    return values.empty() || BooleanValue::Get(values[0].DefaultCastAs(LogicalType::BOOLEAN));
}

// A COPY counts the rows its query gave, which for a merge is the one row of a placeholder query.
// A merge is bound to report its statistics instead, and their row count is shown as the statement's
// count (with the target as its file list when RETURN_FILES asks for one).
BoundStatement PlanCopy(Binder& binder, CopyStatement& stmt) {
    auto& info = *stmt.info;
    // Without this change the Bind calls below would find the format "tantivy" again and come back
    // into this function without end.
    info.format = kWriterFormat;
    bool merge = false, stats = false, files = false;
    for (const auto& [key, values] : info.options) {
        auto k = StringUtil::Lower(key);
        merge |= k == "merge_sources";
        if (k == "return_stats") stats = OptionIsTrue(values);
        if (k == "return_files") files = OptionIsTrue(values);
    }
    // A plain write already counts its rows correctly, and a caller who asked for statistics gets
    // them as they are. Only a merge without RETURN_STATS needs the projection below.
    if (!merge || stats) return binder.Bind(static_cast<SQLStatement&>(stmt));
    // RETURN_FILES is taken out so that the bound plan has the statistics columns alone; the file
    // list is put back by the projection. erase returns the next element, which keeps the loop
    // valid.
    for (auto it = info.options.begin(); it != info.options.end();) {
        it = StringUtil::CIEquals(it->first, "return_files") ? info.options.erase(it) : std::next(it);
    }
    info.options["return_stats"] = {Value::BOOLEAN(true)};
    const string target = info.file_path;  // the statement's info moves into the plan
    auto bound = binder.Bind(static_cast<SQLStatement&>(stmt));

    // Read while the plan is still in place, since it is moved under the projection below and the
    // column reference needs the bindings of its output.
    auto bindings = bound.plan->GetColumnBindings();
    constexpr idx_t kCountColumn = 1;  // filename, count, file_size_bytes, ...
    vector<unique_ptr<Expression>> columns;
    auto count = make_uniq<BoundColumnRefExpression>("count", bound.types[kCountColumn], bindings[kCountColumn]);
    // The cast gives the count the BIGINT type that COPY normally reports.
    columns.push_back(BoundCastExpression::AddCastToType(binder.context, std::move(count), LogicalType::BIGINT));
    bound.names = {"Count"};
    bound.types = {LogicalType::BIGINT};
    if (files) {
        // A merge writes a single index, so the file list is a constant holding just the target: a
        // merge into /data/all shows [/data/all].
        columns.push_back(make_uniq<BoundConstantExpression>(Value::LIST(LogicalType::VARCHAR, {Value(target)})));
        bound.names.push_back("Files");
        bound.types.push_back(LogicalType::LIST(LogicalType::VARCHAR));
    }
    auto projection = make_uniq<LogicalProjection>(binder.GenerateTableIndex(), std::move(columns));
    projection->children.push_back(std::move(bound.plan));
    bound.plan = std::move(projection);
    // Tells the client how to read the result: a lone count is a number of changed rows, but with
    // the file list beside it the result has to be fetched like a query's.
    binder.GetStatementProperties().return_type =
        files ? StatementReturnType::QUERY_RESULT : StatementReturnType::CHANGED_ROWS;
    return bound;
}

}  // namespace

void RegisterTantivyCopyFunction(ExtensionLoader& loader) {
    CopyFunction function(kWriterFormat);
    function.copy_to_bind = Bind;
    function.copy_to_initialize_local = InitLocal;
    function.copy_to_initialize_global = InitGlobal;
    function.copy_to_get_written_statistics = GetWrittenStatistics;
    function.copy_to_sink = Sink;
    function.copy_to_combine = Combine;
    function.copy_to_finalize = Finalize;
    function.rotate_files = RotateFiles;
    function.rotate_next_file = RotateNextFile;
    loader.RegisterFunction(function);
    // The same function is registered again under the public name. The plan step may be set only
    // now: had the writer format carried it too, PlanCopy would call itself through the binder.
    function.name = "tantivy";
    function.plan = PlanCopy;
    loader.RegisterFunction(function);
}

}  // namespace duckdb

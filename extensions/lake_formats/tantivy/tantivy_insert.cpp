#include "extensions/lake_formats/tantivy/tantivy_insert.hpp"

#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "duckdb/common/arrow/arrow_converter.hpp"
#include "duckdb/main/client_context.hpp"
#include "extensions/lake_formats/tantivy/tantivy_arrow_stream.hpp"
#include "extensions/lake_formats/tantivy/tantivy_copy.hpp"
#include "extensions/lake_formats/tantivy/tantivy_file_access.hpp"
#include "extensions/lake_formats/tantivy/tantivy_s3_settings.hpp"
#include "extensions/lake_formats/tantivy/tantivy_table_entry.hpp"
#include "extensions/lake_formats/tantivy/tantivy_writer_lock.hpp"
#include "tantivy-client/src/exports/ffi_guard.hpp"
#include "tantivy-client/src/exports/tantivy.h"
#include "tantivy-client/src/glob.hpp"
#include "tantivy-client/src/merge/bundle_transfer.hpp"
#include "tantivy-client/src/merge/merge_s3.hpp"
#include "tantivy-client/src/writer_lock.hpp"

namespace duckdb {

namespace {

constexpr uint64_t kArenaBytes = 50000000;

string LastError() {
    const char* e = tantivy_last_error();
    return e ? string(e) : string("unknown error");
}

// The writer takes plain Arrow types only, whatever the connection asks its results to be.
ClientProperties WriterProperties(ClientContext& context) {
    ClientProperties props;
    props.time_zone = context.GetClientProperties().time_zone;
    props.client_context = &context;
    return props;
}

// Removes staged copies of bundles. Freeing a large copy takes a while, so the statement does
// not wait for it; the process does, before it exits.
class StagingRemover {
   public:
    static void Remove(string path) {
        static const auto state = std::make_shared<State>();  // outlives a removal still running at exit
        static const Drain drain{state};
        {
            std::lock_guard guard(state->lock);
            ++state->pending;
        }
        std::thread([state = state, path = std::move(path)] {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
            std::lock_guard guard(state->lock);
            if (--state->pending == 0) state->idle.notify_all();
        }).detach();
    }

   private:
    struct State {
        std::mutex lock;
        std::condition_variable idle;
        int pending = 0;
    };
    struct Drain {
        std::shared_ptr<State> state;
        ~Drain() {
            std::unique_lock guard(state->lock);
            state->idle.wait_for(guard, std::chrono::seconds(30), [&] { return state->pending == 0; });
        }
    };
};

// A private folder under the temporary folder, removed with its contents.
struct StagingFolder {
    string path;
    ~StagingFolder() {
        if (!path.empty()) StagingRemover::Remove(std::move(path));
    }
};

struct TantivyInsertGlobalState final : public GlobalSinkState {
    std::optional<TantivyWriterLock> lock;
    StagingFolder staging;
    std::unique_ptr<tantivy_client::merge::BundleDownload> copy;  // into the staging folder
    TantivyHotWriter* writer = nullptr;
    std::mutex writer_lock;
    uint64_t rows_written = 0;
    string upload_target;
    std::optional<std::string> etag;  // the bundle's as read
    TantivyS3Settings s3;
    bool finished = false;

    ~TantivyInsertGlobalState() override {
        // A failed statement leaves out the rows of its open segment.
        if (writer) {
            if (!finished) tantivy_hot_writer_discard(writer);
            tantivy_hot_writer_destroy(writer);
        }
        lock.reset();
    }
};

struct TantivyInsertLocalState final : public LocalSinkState {};

struct TantivyInsertSourceState final : public GlobalSourceState {
    bool done = false;
};

}  // namespace

PhysicalTantivyInsert::PhysicalTantivyInsert(PhysicalPlan& plan, vector<LogicalType> types, string location_p,
                                             vector<string> names_p, vector<LogicalType> column_types_p,
                                             vector<string> text_fields_p, idx_t estimated_cardinality)
    : PhysicalOperator(plan, PhysicalOperatorType::EXTENSION, std::move(types), estimated_cardinality),
      location(std::move(location_p)),
      names(std::move(names_p)),
      column_types(std::move(column_types_p)),
      text_fields(std::move(text_fields_p)) {}

unique_ptr<GlobalSinkState> PhysicalTantivyInsert::GetGlobalSinkState(ClientContext& context) const {
    auto g = make_uniq<TantivyInsertGlobalState>();
    g->s3 = BuildTantivyS3Settings(context, location);
    auto props = WriterProperties(context);
    ArrowSchema schema{};
    ArrowConverter::ToArrowSchema(&schema, column_types, names, props);
    auto config = TantivyWriterConfig(kArenaBytes, text_fields);
    tantivy_client::ScopedFileAccess scope(TantivyFileAccess(context));
    string index_dir = location;
    try {
        if (TantivyIsS3Location(location)) {
            g->lock.emplace(context, location);
            auto s3_config = tantivy_client::exports::s3_config_from_record(g->s3.GetRecord());
            if (!s3_config) throw IOException("%s", s3_config.error());
            auto base = std::filesystem::temp_directory_path().string() + "/qm-tantivy-insert-XXXXXX";
            // The staging folder is subject to the connection's file rules like any other path.
            if (auto ok = TantivyFileAccess(context)->check(base); !ok)
                throw PermissionException("cannot stage the INSERT: %s", ok.error().message);
            vector<char> name(base.begin(), base.end());
            name.push_back('\0');
            if (!::mkdtemp(name.data())) throw IOException("cannot create a staging folder: %s", strerror(errno));
            g->staging.path = name.data();
            index_dir = g->staging.path + "/index";
            std::filesystem::create_directory(index_dir);
            // The copy is read under the ETag the upload is conditional on, so that a bundle
            // replaced in between fails the copy rather than being extended unseen. A bundle
            // that is not there must not pass for an empty index, or the upload would replace
            // documents it never read. The index opens from its meta.json while the other
            // members still arrive.
            auto copy =
                tantivy_client::merge::BundleDownload::start(location, *s3_config ? &**s3_config : nullptr, index_dir);
            if (!copy) {
                if (copy.error().not_found) throw IOException("full-text index at '%s' not found", location);
                throw IOException("%s", copy.error().text);
            }
            g->copy = std::move(*copy);
            g->etag = g->copy->etag();
            g->upload_target = location;
        } else {
            std::error_code ec;
            if (!std::filesystem::exists(std::filesystem::path(location) / "meta.json", ec))
                throw IOException("full-text index at '%s' not found", location);
        }
        // A local folder writer takes the folder's writer lock itself, against every writer.
        tantivy_client::ScopedStopFlag stop(&context.interrupted);
        g->writer = tantivy_hot_writer_create(index_dir.c_str(), &schema, config.c_str());
        if (!g->writer && context.interrupted) throw InterruptException();
        if (!g->writer) throw IOException("tantivy_hot_writer_create failed: %s", LastError());
    } catch (...) {
        if (schema.release) schema.release(&schema);
        throw;
    }
    if (schema.release) schema.release(&schema);
    return g;
}

unique_ptr<LocalSinkState> PhysicalTantivyInsert::GetLocalSinkState(ExecutionContext&) const {
    return make_uniq<TantivyInsertLocalState>();
}

SinkResultType PhysicalTantivyInsert::Sink(ExecutionContext& context, DataChunk& chunk,
                                           OperatorSinkInput& input) const {
    auto& g = input.global_state.Cast<TantivyInsertGlobalState>();
    if (chunk.size() == 0) return SinkResultType::NEED_MORE_INPUT;
    auto props = WriterProperties(context.client);
    auto stream = SingleBatchStream(chunk, column_types, names, props);
    std::lock_guard guard(g.writer_lock);
    auto n = tantivy_hot_writer_write(g.writer, &stream);
    if (stream.release) stream.release(&stream);
    if (n < 0) throw IOException("tantivy_hot_writer_write failed: %s", LastError());
    g.rows_written += static_cast<uint64_t>(n);
    return SinkResultType::NEED_MORE_INPUT;
}

SinkCombineResultType PhysicalTantivyInsert::Combine(ExecutionContext&, OperatorSinkCombineInput&) const {
    return SinkCombineResultType::FINISHED;
}

SinkFinalizeType PhysicalTantivyInsert::Finalize(Pipeline&, Event&, ClientContext& context,
                                                 OperatorSinkFinalizeInput& input) const {
    auto& g = input.global_state.Cast<TantivyInsertGlobalState>();
    if (!g.writer) return SinkFinalizeType::READY;
    tantivy_client::ScopedFileAccess scope(TantivyFileAccess(context));
    std::lock_guard guard(g.writer_lock);
    if (tantivy_hot_writer_commit(g.writer, nullptr) != 0)
        throw IOException("tantivy_hot_writer_commit (INSERT finalize) failed: %s", LastError());
    g.finished = true;
    tantivy_hot_writer_destroy(g.writer);
    g.writer = nullptr;
    // The writer's upload would carry only its own segments: the whole staged index goes up.
    if (!g.upload_target.empty()) {
        if (auto copied = g.copy->finish(); !copied) throw IOException("%s", copied.error());
        auto config = tantivy_client::exports::s3_config_from_record(g.s3.GetRecord());
        if (!config) throw IOException("tantivy_hot_writer_upload_s3 (INSERT) failed: %s", config.error());
        // Only over the bundle as read: another writer's upload since then would be lost under this one.
        bool changed = false;
        auto up = tantivy_client::merge::upload_index_folder(
            g.staging.path + "/index", g.upload_target, *config ? &**config : nullptr, g.etag, &changed, g.copy.get());
        if (changed)
            throw IOException("tantivy_hot_writer_upload_s3 (INSERT) failed: %s: object changed during INSERT",
                              location);
        if (!up) throw IOException("tantivy_hot_writer_upload_s3 (INSERT) failed: %s", up.error());
    }
    tantivy_cache_drop(location.c_str());
    return SinkFinalizeType::READY;
}

unique_ptr<GlobalSourceState> PhysicalTantivyInsert::GetGlobalSourceState(ClientContext&) const {
    return make_uniq<TantivyInsertSourceState>();
}

SourceResultType PhysicalTantivyInsert::GetData(ExecutionContext&, DataChunk& chunk, OperatorSourceInput& input) const {
    auto& state = input.global_state.Cast<TantivyInsertSourceState>();
    if (state.done) return SourceResultType::FINISHED;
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
    if (tantivy_client::glob::has_wildcards(table.Location()))
        RefuseOnTantivyTable(table, "INSERT into a location pattern");
    reference<PhysicalOperator> plan = child;
    if (!op.column_index_map.empty()) plan = planner.ResolveDefaultsProjection(op, child);
    vector<string> names;
    vector<LogicalType> types;
    for (auto& col : table.GetColumns().Physical()) {
        names.push_back(col.Name());
        types.push_back(col.Type());
    }
    auto& insert = planner.Make<PhysicalTantivyInsert>(op.types, table.Location(), std::move(names), std::move(types),
                                                       table.TextFields(), op.estimated_cardinality);
    insert.children.push_back(plan.get());
    return insert;
}

}  // namespace duckdb

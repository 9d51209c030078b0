#include "extensions/lake_formats/tantivy/tantivy_index_write.hpp"

#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include "duckdb/common/arrow/arrow_converter.hpp"
#include "duckdb/main/client_context.hpp"
#include "extensions/lake_formats/tantivy/tantivy_arrow_stream.hpp"
#include "extensions/lake_formats/tantivy/tantivy_copy.hpp"
#include "extensions/lake_formats/tantivy/tantivy_file_access.hpp"
#include "extensions/lake_formats/tantivy/tantivy_insert.hpp"
#include "extensions/lake_formats/tantivy/tantivy_writer_lock.hpp"
#include "tantivy-client/src/exports/ffi_guard.hpp"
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

// The locations open transactions hold, each with the connection that holds it.
struct HeldLocations {
    std::mutex lock;
    std::map<string, const ClientContext*> holders;
};

HeldLocations& Held() {
    static HeldLocations held;
    return held;
}

string HeldKey(const string& location) {
    if (TantivyIsS3Location(location)) return location;
    std::error_code ec;
    auto path = std::filesystem::weakly_canonical(std::filesystem::absolute(location, ec), ec);
    return ec ? location : path.string();
}

}  // namespace

// A private folder under the temporary folder, removed with its contents.
struct TantivyStagingFolder {
    string path;
    ~TantivyStagingFolder() {
        if (!path.empty()) StagingRemover::Remove(std::move(path));
    }
};

TantivyIndexWrite::TantivyIndexWrite(string location_p) : location(std::move(location_p)) {}

unique_ptr<TantivyIndexWrite> TantivyIndexWrite::Open(ClientContext& context, const string& location,
                                                      const vector<string>& names, const vector<LogicalType>& types,
                                                      const vector<string>& text_fields) {
    unique_ptr<TantivyIndexWrite> w(new TantivyIndexWrite(location));
    w->s3 = BuildTantivyS3Settings(context, location);
    auto props = WriterProperties(context);
    ArrowSchema schema{};
    ArrowConverter::ToArrowSchema(&schema, types, names, props);
    auto config = TantivyWriterConfig(kArenaBytes, text_fields);
    tantivy_client::ScopedFileAccess scope(TantivyFileAccess(context));
    string index_dir = location;
    try {
        if (TantivyIsS3Location(location)) {
            w->lock = make_uniq<TantivyWriterLock>(context, location);
            auto s3_config = tantivy_client::exports::s3_config_from_record(w->s3.GetRecord());
            if (!s3_config) throw IOException("%s", s3_config.error());
            auto base = std::filesystem::temp_directory_path().string() + "/qm-tantivy-insert-XXXXXX";
            // The staging folder is subject to the connection's file rules like any other path.
            if (auto ok = TantivyFileAccess(context)->check(base); !ok)
                throw PermissionException("cannot stage the INSERT: %s", ok.error().message);
            vector<char> name(base.begin(), base.end());
            name.push_back('\0');
            if (!::mkdtemp(name.data())) throw IOException("cannot create a staging folder: %s", strerror(errno));
            w->staging = make_uniq<TantivyStagingFolder>();
            w->staging->path = name.data();
            index_dir = w->staging->path + "/index";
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
            w->copy = std::move(*copy);
            w->etag = w->copy->etag();
            w->upload_target = location;
        } else {
            std::error_code ec;
            if (!std::filesystem::exists(std::filesystem::path(location) / "meta.json", ec))
                throw IOException("full-text index at '%s' not found", location);
        }
        // A local folder writer takes the folder's writer lock itself, against every writer.
        tantivy_client::ScopedStopFlag stop(&context.interrupted);
        w->writer = tantivy_hot_writer_create(index_dir.c_str(), &schema, config.c_str());
        if (!w->writer && context.interrupted) throw InterruptException();
        if (!w->writer) throw IOException("tantivy_hot_writer_create failed: %s", LastError());
    } catch (...) {
        if (schema.release) schema.release(&schema);
        throw;
    }
    if (schema.release) schema.release(&schema);
    w->held_key = HeldKey(location);
    auto& held = Held();
    std::lock_guard guard(held.lock);
    held.holders[w->held_key] = &context;
    return w;
}

TantivyIndexWrite::~TantivyIndexWrite() {
    // Unpublished rows go with their segment files; a writer that is destroyed commits what it
    // still holds, so nothing may be left in it.
    if (writer) {
        tantivy_hot_writer_discard(writer);
        tantivy_hot_writer_destroy(writer);
    }
    if (!held_key.empty()) {
        auto& held = Held();
        std::lock_guard guard(held.lock);
        held.holders.erase(held_key);
    }
    copy.reset();
    staging.reset();
    lock.reset();
}

void TantivyIndexWrite::BeginStatement() {
    std::lock_guard guard(writer_lock);
    statement_failed |= in_statement;
    in_statement = true;
}

void TantivyIndexWrite::EndStatement() {
    std::lock_guard guard(writer_lock);
    in_statement = false;
}

uint64_t TantivyIndexWrite::Write(ClientContext& context, DataChunk& chunk, const vector<LogicalType>& types,
                                  const vector<string>& names) {
    auto props = WriterProperties(context);
    auto stream = SingleBatchStream(chunk, types, names, props);
    std::lock_guard guard(writer_lock);
    auto n = tantivy_hot_writer_write(writer, &stream);
    if (stream.release) stream.release(&stream);
    if (n < 0) throw IOException("tantivy_hot_writer_write failed: %s", LastError());
    return static_cast<uint64_t>(n);
}

void TantivyIndexWrite::Publish(ClientContext& context) {
    std::lock_guard guard(writer_lock);
    if (in_statement || statement_failed)
        throw TransactionException(
            "an INSERT into the full-text index at '%s' did not finish in this transaction, so none of the "
            "transaction's rows are published",
            location);
    tantivy_client::ScopedFileAccess scope(TantivyFileAccess(context));
    if (tantivy_hot_writer_commit(writer, nullptr) != 0)
        throw IOException("tantivy_hot_writer_commit (INSERT finalize) failed: %s", LastError());
    tantivy_hot_writer_destroy(writer);
    writer = nullptr;
    // The writer's upload would carry only its own segments: the whole staged index goes up.
    if (!upload_target.empty()) {
        if (auto copied = copy->finish(); !copied) throw IOException("%s", copied.error());
        auto config = tantivy_client::exports::s3_config_from_record(s3.GetRecord());
        if (!config) throw IOException("tantivy_hot_writer_upload_s3 (INSERT) failed: %s", config.error());
        // Only over the bundle as read: another writer's upload since then would be lost under this one.
        bool changed = false;
        auto up = tantivy_client::merge::upload_index_folder(staging->path + "/index", upload_target,
                                                             *config ? &**config : nullptr, etag, &changed, copy.get());
        if (changed)
            throw IOException("tantivy_hot_writer_upload_s3 (INSERT) failed: %s: object changed during INSERT",
                              location);
        if (!up) throw IOException("tantivy_hot_writer_upload_s3 (INSERT) failed: %s", up.error());
    }
    tantivy_cache_drop(location.c_str());
}

void TantivyRefuseWhileOwnWriteOpen(ClientContext& context, const string& location, const string& what, bool binding) {
    auto key = HeldKey(location);
    {
        auto& held = Held();
        std::lock_guard guard(held.lock);
        auto it = held.holders.find(key);
        if (it == held.holders.end() || it->second != &context) return;
    }
    auto text = StringUtil::Format(
        "%s the full-text index at '%s' cannot run while this transaction holds INSERTed rows of it that are not "
        "committed: COMMIT or ROLLBACK first",
        what, location);
    if (binding) throw BinderException(text);
    throw InvalidInputException(text);
}

}  // namespace duckdb

// Exports of the hot writer. Every body runs under the guard; a handle takes one call at a time.
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include "tantivy-client/src/exports/ffi_guard.hpp"
#include "tantivy-client/src/hot_writer/arrow_export.hpp"
#include "tantivy-client/src/hot_writer/arrow_import.hpp"
#include "tantivy-client/src/hot_writer/hot_writer.hpp"
#include "tantivy-client/src/hot_writer/s3_upload.hpp"

using tantivy_client::error::ClientError;
namespace hw = tantivy_client::hot_writer;
namespace ex = tantivy_client::exports;

// The handle given to callers. It owns the writer, and busy is true while a call is using that
// writer; the flag is atomic because calls may arrive from different threads.
struct TantivyHotWriter {
    std::unique_ptr<hw::HotWriter> writer;
    std::atomic<bool> busy{false};
};

namespace {

ClientError lib(const tantivy_client::fts::LibError& e) {
    return ClientError::tantivy(e);
}

// Holds a handle for one call; a second call meanwhile is refused.
class Hold {
   public:
    // exchange stores true and returns the old value, so held_ is true only for the call that
    // found the flag false. Acquire pairs with the release in the destructor, making the previous
    // holder's changes to the writer visible here. w must not be null, which the exports check
    // first.
    explicit Hold(TantivyHotWriter* w) : w_(w), held_(!w->busy.exchange(true, std::memory_order_acquire)) {}
    ~Hold() {
        // A refused call must leave the flag alone, or it would open the handle while the first
        // call still runs.
        if (held_) w_->busy.store(false, std::memory_order_release);
    }
    bool held() const { return held_; }

   private:
    TantivyHotWriter* w_;
    bool held_;
};

// A null config_json means the defaults of HotWriterConfig, and these go through validate() as
// well. Bad UTF-8, bad JSON and a refused setting come back as the Message, Json and Tantivy kinds
// in turn.
ex::Outcome<hw::HotWriterConfig> read_config(const char* config_json) {
    hw::HotWriterConfig c;
    if (config_json) {
        auto text = ex::read_text(config_json);
        if (!text) return std::unexpected(ClientError::message(text.error()));
        auto parsed = hw::HotWriterConfig::from_json(*text);
        if (!parsed) return std::unexpected(ClientError::json(parsed.error()));
        c = std::move(*parsed);
    }
    if (auto v = c.validate(); !v) return std::unexpected(lib(v.error()));
    return c;
}

// The schema is only read and not released here, so it stays the caller's to release.
ex::Outcome<std::vector<hw::ArrowField>> read_schema(const ArrowSchema* schema) {
    if (!schema) return std::unexpected(ClientError::message("schema_ptr is null"));
    auto fields = hw::import_schema(*schema);
    if (!fields) return std::unexpected(ClientError::arrow(fields.error()));
    return std::move(*fields);
}

// Releases a taken-over stream once, whatever the outcome.
struct StreamOwner {
    ArrowArrayStream s{};
    ~StreamOwner() {
        // A null release marks an Arrow structure as already released, so an empty or spent stream
        // is skipped.
        if (s.release) s.release(&s);
    }
};

struct SchemaOwner {
    ArrowSchema s{};
    ~SchemaOwner() {
        if (s.release) s.release(&s);
    }
};

// Pulls batches until the stream ends and returns the rows written: batches of 100 and 50 rows
// give 150. An error ends the loop at once and replaces the count, while batches already passed to
// the writer are not taken back here.
ex::Outcome<std::int64_t> write_stream(hw::HotWriter& w, StreamOwner& own) {
    if (!own.s.release) return std::unexpected(ClientError::arrow("input stream is already released"));
    if (!own.s.get_schema || !own.s.get_next)
        return std::unexpected(ClientError::arrow("input stream lacks its callbacks"));
    SchemaOwner schema;
    if (int code = own.s.get_schema(&own.s, &schema.s); code != 0)
        return std::unexpected(
            ClientError::arrow("Cannot get schema from input stream. Error code: " + std::to_string(code)));
    auto fields = hw::import_schema(schema.s);
    if (!fields) return std::unexpected(ClientError::arrow(fields.error()));
    std::int64_t total = 0;
    while (true) {
        ArrowArray array{};
        if (int code = own.s.get_next(&own.s, &array); code != 0) {
            // The stream owns this text, so it is copied into the error before StreamOwner
            // releases the stream on return. A stream may give no text, and then the code is
            // reported.
            const char* why = own.s.get_last_error ? own.s.get_last_error(&own.s) : nullptr;
            return std::unexpected(ClientError::arrow(
                why ? std::string(why) : "input stream failed with error code " + std::to_string(code)));
        }
        // Success with a released array is how an Arrow stream signals its end; a batch of zero
        // rows does not stop the loop.
        if (!array.release) break;
        auto batch = hw::import_batch(*fields, array);
        if (!batch) return std::unexpected(ClientError::arrow(batch.error()));
        if (auto r = w.write(batch->view()); !r) return std::unexpected(lib(r.error()));
        total += batch->num_rows();
    }
    return total;
}

}  // namespace

extern "C" {

TantivyHotWriter* tantivy_hot_writer_create(const char* index_dir, const ArrowSchema* schema, const char* config_json) {
    return ex::guarded<TantivyHotWriter*>(nullptr, [&]() -> ex::Outcome<TantivyHotWriter*> {
        auto path = ex::read_text(index_dir);
        if (!path) return std::unexpected(ClientError::message(path.error()));
        auto fields = read_schema(schema);
        if (!fields) return std::unexpected(fields.error());
        auto config = read_config(config_json);
        if (!config) return std::unexpected(config.error());
        auto w = hw::HotWriter::create(*path, *fields, std::move(*config), nullptr);
        if (!w) return std::unexpected(lib(w.error()));
        // The unique_ptr owns the handle until release() passes it to the caller, who ends it with
        // tantivy_hot_writer_destroy.
        auto h = std::make_unique<TantivyHotWriter>();
        h->writer = std::move(*w);
        return h.release();
    });
}

TantivyHotWriter* tantivy_hot_writer_create_ram(const ArrowSchema* schema, const char* config_json) {
    return ex::guarded<TantivyHotWriter*>(nullptr, [&]() -> ex::Outcome<TantivyHotWriter*> {
        auto fields = read_schema(schema);
        if (!fields) return std::unexpected(fields.error());
        auto config = read_config(config_json);
        if (!config) return std::unexpected(config.error());
        auto w = hw::HotWriter::create_ram(*fields, std::move(*config));
        if (!w) return std::unexpected(lib(w.error()));
        auto h = std::make_unique<TantivyHotWriter>();
        h->writer = std::move(*w);
        return h.release();
    });
}

int64_t tantivy_hot_writer_write(TantivyHotWriter* writer, ArrowArrayStream* stream) {
    return ex::guarded<std::int64_t>(-1, [&]() -> ex::Outcome<std::int64_t> {
        if (!writer) return std::unexpected(ClientError::message("writer is null"));
        if (!stream) return std::unexpected(ClientError::message("stream is null"));
        StreamOwner own;
        // Takes the stream over by a plain struct copy and zeroes the caller's struct, so release
        // runs only from own. This comes before the busy check: a call refused as busy still uses
        // up the stream, whereas one with a null writer leaves it untouched.
        own.s = *stream;
        std::memset(stream, 0, sizeof(*stream));
        Hold hold(writer);
        if (!hold.held()) return std::unexpected(ClientError::message("writer is busy"));
        return write_stream(*writer->writer, own);
    });
}

// Answers 1 or 0, and -1 for a null writer. A busy handle or an exception counts as 0, and no
// message is kept in any of these cases.
int32_t tantivy_hot_writer_should_commit(TantivyHotWriter* writer) {
    ex::clear_last_error();
    if (!writer) return -1;
    try {
        Hold hold(writer);
        if (!hold.held()) return 0;
        return writer->writer->should_commit() ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

int32_t tantivy_hot_writer_commit(TantivyHotWriter* writer, char** out_json) {
    return ex::guarded<std::int32_t>(-1, [&]() -> ex::Outcome<std::int32_t> {
        if (!writer) return std::unexpected(ClientError::message("writer is null"));
        Hold hold(writer);
        if (!hold.held()) return std::unexpected(ClientError::message("writer is busy"));
        auto s = writer->writer->commit();
        if (!s) return std::unexpected(lib(s.error()));
        // The summary is optional, and *out_json is assigned only on success. Two segments holding
        // 5 documents give {"doc_count":5,"segment_count":2}; the caller frees the text with
        // tantivy_free_string.
        if (out_json) {
            auto text = "{\"doc_count\":" + std::to_string(s->doc_count) +
                        ",\"segment_count\":" + std::to_string(s->segment_count) + "}";
            char* c = ex::to_c_string(text);
            if (!c) return std::unexpected(ClientError::message("out of memory"));
            *out_json = c;
        }
        return 0;
    });
}

int32_t tantivy_hot_writer_get_schema(TantivyHotWriter* writer, ArrowSchema* out_schema) {
    return ex::guarded<std::int32_t>(-1, [&]() -> ex::Outcome<std::int32_t> {
        if (!writer) return std::unexpected(ClientError::message("writer is null"));
        if (!out_schema) return std::unexpected(ClientError::message("out_schema is null"));
        Hold hold(writer);
        if (!hold.held()) return std::unexpected(ClientError::message("writer is busy"));
        hw::export_schema(writer->writer->schema(), out_schema);
        return 0;
    });
}

int32_t tantivy_hot_writer_upload_s3_with_config(TantivyHotWriter* writer, const char* s3_url,
                                                 const TantivyS3Config* config) {
    return ex::guarded<std::int32_t>(-1, [&]() -> ex::Outcome<std::int32_t> {
        if (!writer) return std::unexpected(ClientError::message("writer is null"));
        // Arguments are read before the handle is taken, so a bad URL is reported even while the
        // writer is busy.
        auto url = ex::read_text(s3_url);
        if (!url) return std::unexpected(ClientError::message(url.error()));
        auto settings = ex::s3_config_from_record(config);
        if (!settings) return std::unexpected(ClientError::message(settings.error()));
        // Held through the whole upload: until it ends, a write or commit is refused as busy and
        // should_commit answers 0.
        Hold hold(writer);
        if (!hold.held()) return std::unexpected(ClientError::message("writer is busy"));
        auto bundle = writer->writer->collect_index_files();
        if (!bundle) return std::unexpected(ClientError::io(bundle.error().message));
        // The first * opens the expected, the second the optional. Without credentials the pointer
        // is null; otherwise it points into settings, which outlives the call.
        auto up = hw::upload_bundle(*url, *bundle, *settings ? &**settings : nullptr);
        if (!up) return std::unexpected(up.error());
        return 0;
    });
}

int32_t tantivy_hot_writer_upload_s3(TantivyHotWriter* writer, const char* s3_url) {
    return tantivy_hot_writer_upload_s3_with_config(writer, s3_url, nullptr);
}

int64_t tantivy_hot_writer_discard(TantivyHotWriter* writer) {
    return ex::guarded<std::int64_t>(-1, [&]() -> ex::Outcome<std::int64_t> {
        if (!writer) return std::unexpected(ClientError::message("writer is null"));
        Hold hold(writer);
        if (!hold.held()) return std::unexpected(ClientError::message("writer is busy"));
        return static_cast<std::int64_t>(writer->writer->discard());
    });
}

// A null handle is ignored. The busy flag is taken and never given back, since the handle is
// deleted, and no call may use it afterwards. The result of the final commit is dropped, so a
// caller who needs to know whether it worked calls tantivy_hot_writer_commit first.
void tantivy_hot_writer_destroy(TantivyHotWriter* writer) {
    ex::guarded_void([&] {
        if (!writer) return;
        // A call still running on another thread finishes first.
        while (writer->busy.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
        (void)writer->writer->commit();
        delete writer;
    });
}

}  // extern "C"

/*
 * Converts a chunk to Arrow up front and keeps schema and batch in a heap holder that the stream
 * carries as private data. The callbacks move each out to the reader, and the release callback
 * frees whatever was not taken, then the holder.
 */
#include "extensions/lake_formats/tantivy/tantivy_arrow_stream.hpp"

namespace duckdb {

namespace {

struct SingleBatchHolder {
    ArrowSchema schema{};
    ArrowArray array{};
    bool array_taken = false;
};

int GetSchema(ArrowArrayStream* s, ArrowSchema* out) {
    auto* h = static_cast<SingleBatchHolder*>(s->private_data);
    if (!h) return -1;
    *out = h->schema;
    // A null release marks the schema as moved: the reader now frees it, and Release skips it.
    h->schema.release = nullptr;
    return 0;
}

int GetNext(ArrowArrayStream* s, ArrowArray* out) {
    auto* h = static_cast<SingleBatchHolder*>(s->private_data);
    if (h && !h->array_taken) {
        *out = h->array;
        h->array.release = nullptr;
        h->array_taken = true;
        return 0;
    }
    *out = ArrowArray{};
    return 0;
}

const char* GetLastError(ArrowArrayStream*) {
    return nullptr;
}

void Release(ArrowArrayStream* s) {
    if (auto* h = static_cast<SingleBatchHolder*>(s->private_data)) {
        if (h->schema.release) h->schema.release(&h->schema);
        if (h->array.release) h->array.release(&h->array);
        delete h;
        s->private_data = nullptr;
    }
    s->release = nullptr;
}

}  // namespace

ArrowArrayStream SingleBatchStream(DataChunk& chunk, const vector<LogicalType>& types, const vector<string>& names,
                                   ClientProperties& props) {
    auto holder = make_uniq<SingleBatchHolder>();
    ArrowConverter::ToArrowArray(chunk, &holder->array, props, {});
    ArrowConverter::ToArrowSchema(&holder->schema, types, names, props);
    ArrowArrayStream stream{};
    stream.get_schema = GetSchema;
    stream.get_next = GetNext;
    stream.get_last_error = GetLastError;
    stream.release = Release;
    // Ownership of the holder passes to the stream here; Release deletes it.
    stream.private_data = holder.release();
    return stream;
}

}  // namespace duckdb

/*
 * Copies slices of a Corpus into heap-allocated batches and exposes them through the Arrow C data
 * interface. make_batches cuts a row range and has fill_batch build each slice; prebuilt_stream
 * then takes the vector over and hands out one batch per get_next call, so building can be kept
 * out of a timed run. Ownership travels with the release callbacks: a top-level struct owns its
 * heap object through private_data, and a null release marks a struct already handed over or
 * freed. make_schema and fill_batch must agree on column order and types.
 */
#pragma once
// The corpus as Arrow C record batches (id UInt64, body Utf8, ts Timestamp(ns), tag Utf8) and a
// stream over them, for the library's hot writer.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/fulltext_ingest/corpus.hpp"
#include "tantivy-client/src/exports/tantivy.h"

namespace fulltext_bench {

inline void make_schema(ArrowSchema* out) {
    struct Owned {
        ArrowSchema children[4];
        ArrowSchema* ptrs[4];
    };
    auto* o = new Owned{};
    const char* formats[] = {"L", "u", "tsn:", "u"};
    const char* names[] = {"id", "body", "ts", "tag"};
    for (int i = 0; i < 4; ++i) {
        o->children[i] = ArrowSchema{};
        o->children[i].format = formats[i];
        o->children[i].name = names[i];
        o->children[i].flags = ARROW_FLAG_NULLABLE;
        // The children live inside Owned, so this callback just marks the child as released; the
        // parent's callback frees the memory of the four together.
        o->children[i].release = [](ArrowSchema* s) { s->release = nullptr; };
        o->ptrs[i] = &o->children[i];
    }
    *out = ArrowSchema{};
    // Arrow passes a record batch as a struct whose children are the columns.
    out->format = "+s";
    out->name = "";
    out->n_children = 4;
    out->children = o->ptrs;
    out->private_data = o;
    out->release = [](ArrowSchema* s) {
        // The struct s belongs to the caller and lies outside Owned, so it can still be written
        // after the delete.
        delete static_cast<Owned*>(s->private_data);
        s->release = nullptr;
    };
}

// One batch of rows [first, first + n), owning its buffers.
struct Batch {
    std::vector<std::uint64_t> ids;
    std::vector<std::int64_t> ts;
    // Each holds n + 1 entries, and row i spans offsets[i] to offsets[i + 1]: bodies "ab" and
    // "cde" give 0, 2, 5. Being 32-bit, they limit the characters of one batch to under 2 GiB.
    std::vector<std::int32_t> body_offsets, tag_offsets;
    std::string body_chars, tag_chars;
    // Slot 0 of a column is its validity bitmap; it stays null, which in Arrow means that the
    // column has no nulls.
    const void* bufs[4][3] = {};
    ArrowArray children[4];
    ArrowArray* child_ptrs[4];
    const void* top_bufs[1] = {nullptr};
};

// The range must lie within the corpus. Whatever out held is overwritten without being released.
inline void fill_batch(const Corpus& c, std::size_t first, std::size_t n, ArrowArray* out) {
    auto* b = new Batch();
    b->ids.assign(c.ids.begin() + static_cast<std::ptrdiff_t>(first),
                  c.ids.begin() + static_cast<std::ptrdiff_t>(first + n));
    b->ts.assign(c.ts.begin() + static_cast<std::ptrdiff_t>(first),
                 c.ts.begin() + static_cast<std::ptrdiff_t>(first + n));
    b->body_offsets.push_back(0);
    b->tag_offsets.push_back(0);
    for (std::size_t i = first; i < first + n; ++i) {
        b->body_chars += c.bodies[i];
        b->body_offsets.push_back(static_cast<std::int32_t>(b->body_chars.size()));
        b->tag_chars += c.tags[i];
        b->tag_offsets.push_back(static_cast<std::int32_t>(b->tag_chars.size()));
    }
    // The addresses are taken after the last append, since a growing vector or string moves its
    // buffer.
    b->bufs[0][1] = b->ids.data();
    b->bufs[1][1] = b->body_offsets.data();
    b->bufs[1][2] = b->body_chars.data();
    b->bufs[2][1] = b->ts.data();
    b->bufs[3][1] = b->tag_offsets.data();
    b->bufs[3][2] = b->tag_chars.data();
    // Fixed-width columns have a bitmap and values; text columns have a bitmap, offsets and
    // characters.
    const std::int64_t nbuf[] = {2, 3, 2, 3};
    for (int i = 0; i < 4; ++i) {
        b->children[i] = ArrowArray{};
        b->children[i].length = static_cast<std::int64_t>(n);
        b->children[i].n_buffers = nbuf[i];
        b->children[i].buffers = b->bufs[i];
        b->children[i].release = [](ArrowArray* a) { a->release = nullptr; };
        b->child_ptrs[i] = &b->children[i];
    }
    *out = ArrowArray{};
    out->length = static_cast<std::int64_t>(n);
    out->n_buffers = 1;
    out->buffers = b->top_bufs;
    out->n_children = 4;
    out->children = b->child_ptrs;
    out->private_data = b;
    out->release = [](ArrowArray* a) {
        delete static_cast<Batch*>(a->private_data);
        a->release = nullptr;
    };
}

// Batches built ahead, handed out in order by a stream.
struct PrebuiltStream {
    std::vector<ArrowArray> batches;
    std::size_t next = 0;
    // Releases just the batches that were not handed out, as get_next clears the release of those
    // it gave away.
    ~PrebuiltStream() {
        for (auto& b : batches)
            if (b.release) b.release(&b);
    }
};

// The last batch takes the remainder: 20,000 rows by 8,192 give 8,192, 8,192 and 3,616. An empty
// range gives no batches, and batch must be above zero for the loop to advance.
inline std::vector<ArrowArray> make_batches(const Corpus& c, std::size_t first, std::size_t last, std::size_t batch) {
    std::vector<ArrowArray> out;
    for (std::size_t at = first; at < last; at += batch) {
        // Growth of this vector may move the ArrowArray structs; that is harmless because their
        // pointers lead into the heap-allocated Batch and not into the structs themselves.
        out.emplace_back();
        fill_batch(c, at, std::min(batch, last - at), &out.back());
    }
    return out;
}

inline ArrowArrayStream prebuilt_stream(std::vector<ArrowArray> batches) {
    ArrowArrayStream s{};
    auto* p = new PrebuiltStream();
    p->batches = std::move(batches);
    s.private_data = p;
    s.get_schema = [](ArrowArrayStream*, ArrowSchema* out) {
        make_schema(out);
        return 0;
    };
    s.get_next = [](ArrowArrayStream* st, ArrowArray* out) {
        auto* ps = static_cast<PrebuiltStream*>(st->private_data);
        // The end of the stream is a success code with an array whose release is null, not an
        // error.
        if (ps->next >= ps->batches.size()) {
            *out = ArrowArray{};
            return 0;
        }
        *out = ps->batches[ps->next];
        // The consumer now owns the batch; clearing our copy's release keeps the destructor from
        // freeing it twice.
        ps->batches[ps->next++].release = nullptr;
        return 0;
    };
    s.get_last_error = [](ArrowArrayStream*) -> const char* { return nullptr; };
    s.release = [](ArrowArrayStream* st) {
        delete static_cast<PrebuiltStream*>(st->private_data);
        st->release = nullptr;
    };
    return s;
}

}  // namespace fulltext_bench

/*
 * Joins segments by merging their sorted term streams on the calling thread while a second thread
 * gathers norms, fast columns and stored blocks. Both threads share one file writer but write to
 * different files, and the schema, the segments and the base numbers are just read. Document d of
 * segment s becomes bases[s] + d in every part of the output. The last piece of the term
 * dictionary is written after the second thread has been joined, and the files are closed after
 * that.
 */
#include "tantivy-client/fts/segment_merger.hpp"

#include <algorithm>
#include <queue>
#include <thread>

#include "tantivy-client/fts/varint.hpp"

namespace tantivy_client::fts {

namespace {

// Postings, positions and the term dictionary go to the output as they pass this size.
constexpr std::size_t kFlushBytes = 4u << 20;

// Needs one base per segment. The result is the tail of the term dictionary, still unwritten: the
// caller has to write it after the pieces that went out during the merge.
LibResult<Bytes> merge_postings(const Schema& schema, const std::vector<std::shared_ptr<SegmentReader>>& segments,
                                const std::vector<std::uint32_t>& bases, SegmentFileWriter& out) {
    Bytes idx, pos;
    // Bytes already sent to each file. Offsets from append_postings count from the start of the
    // buffer, so with 4,200,000 bytes flushed a term at buffer offset 10 gets the file offset
    // 4,200,010.
    std::uint64_t idx_base = 0, pos_base = 0;
    auto flush = [&](std::size_t above) -> LibResult<void> {
        if (idx.size() > above) {
            if (auto w = out.write(SegmentFileWriter::Idx, {idx}); !w) return w;
            idx_base += idx.size();
            idx.clear();
        }
        if (pos.size() > above) {
            if (auto w = out.write(SegmentFileWriter::Pos, {pos}); !w) return w;
            pos_base += pos.size();
            pos.clear();
        }
        return {};
    };
    std::vector<SegmentReader::TermCursor> cursors;
    for (const auto& s : segments) cursors.emplace_back(*s);
    // Smallest term first; equal terms in segment order.
    auto later = [&](std::size_t a, std::size_t b) {
        // The priority queue keeps its greatest element on top, so the comparison is reversed to
        // bring the smallest term there.
        const auto& ta = cursors[a].term();
        const auto& tb = cursors[b].term();
        return ta != tb ? ta > tb : a > b;
    };
    // The heap holds segment indexes and compares the terms their cursors stand on now. A cursor
    // may therefore move only while its index is out of the heap, or the heap order breaks.
    std::priority_queue<std::size_t, std::vector<std::size_t>, decltype(later)> heads(later);
    // An exhausted cursor is not pushed again, which is how the main loop ends.
    auto advance = [&](std::size_t s) -> LibResult<void> {
        auto more = cursors[s].next();
        if (!more) return std::unexpected(more.error());
        if (*more) heads.push(s);
        return {};
    };
    for (std::size_t s = 0; s < cursors.size(); ++s)
        if (auto r = advance(s); !r) return std::unexpected(r.error());
    TermDictionaryWriter dict;
    std::vector<std::uint32_t> docs, freqs, positions;
    while (!heads.empty()) {
        // Copied, because the cursor that supplies it moves on inside the inner loop.
        const std::string term = cursors[heads.top()].term();
        docs.clear();
        freqs.clear();
        positions.clear();
        // Collects one term from all segments that hold it. Lower segments come out first and
        // bases grow with the segment index, so the gathered documents follow segment order.
        while (!heads.empty() && cursors[heads.top()].term() == term) {
            auto s = heads.top();
            heads.pop();
            // The postings must be read before advance(s), which moves the cursor and its info()
            // to the next term.
            if (auto r = segments[s]->append_postings_to(cursors[s].info(), bases[s], docs, freqs, positions); !r)
                return std::unexpected(r.error());
            if (auto r = advance(s); !r) return std::unexpected(r.error());
        }
        auto field = get_field(term);
        if (field >= schema.fields.size())
            return std::unexpected(LibError{LibError::Kind::Data, "term of an unknown field"});
        auto record = schema.fields[field].record();
        // A field whose postings lack frequencies cannot gain them from another segment.
        if (record != IndexRecord::Basic && freqs.size() != docs.size()) record = IndexRecord::Basic;
        if (record == IndexRecord::WithFreqsAndPositions) {
            // Positions are kept only if there is exactly one per counted occurrence: frequencies
            // 2 and 3 need 5 positions, and with 4 the term falls back to frequencies alone.
            std::uint64_t want = 0;
            for (auto f : freqs) want += f;
            if (want != positions.size()) record = IndexRecord::WithFreqs;
        }
        auto info = append_postings(idx, pos, record, docs, freqs, positions);
        info.postings_offset += idx_base;
        info.positions_offset += pos_base;
        dict.add(term, info);
        if (auto w = flush(kFlushBytes); !w) return std::unexpected(w.error());
        // Finished dictionary bytes leave early, so memory does not grow with the number of terms.
        if (dict.pending() > kFlushBytes) {
            auto written = dict.take();
            if (auto w = out.write(SegmentFileWriter::Term, {written}); !w) return std::unexpected(w.error());
        }
    }
    if (auto w = flush(0); !w) return std::unexpected(w.error());
    return dict.finish();
}

}  // namespace

LibResult<std::uint32_t> merge_segments(const Schema& schema,
                                        const std::vector<std::shared_ptr<SegmentReader>>& segments,
                                        const Directory& out, const std::string& segment_id,
                                        std::uint32_t store_block_size) {
    std::vector<std::uint32_t> bases;
    // Segments of 100, 50 and 30 documents get the bases 0, 100 and 150. The sum is 64 bits wide,
    // so the limit below is tested on the true total before a narrowed base is used.
    std::uint64_t total = 0;
    for (const auto& s : segments) {
        bases.push_back(static_cast<std::uint32_t>(total));
        total += s->num_docs();
    }
    if (total > 0x7fffffff)
        return invalid_argument("merged segment would hold " + std::to_string(total) + " documents");
    const auto num_docs = static_cast<std::uint32_t>(total);
    const auto& fields = schema.fields;

    (void)store_block_size;  // stored blocks are copied as they are
    auto out_files = SegmentFileWriter::create(out, segment_id);
    if (!out_files) return std::unexpected(out_files.error());
    auto& files = *out_files;
    // Norms, fast columns and the store are gathered on a thread of their own while the
    // postings are merged here, each written to its own file.
    LibResult<void> side_result;
    std::jthread side([&] {
        side_result = [&]() -> LibResult<void> {
            std::vector<std::uint64_t> tokens(fields.size(), 0);
            std::vector<std::vector<std::uint8_t>> norms(fields.size());
            for (std::uint32_t f = 0; f < fields.size(); ++f) {
                if (fields[f].has_fieldnorms()) norms[f].reserve(num_docs);
                for (const auto& s : segments) {
                    tokens[f] += s->total_tokens(f);
                    if (!fields[f].has_fieldnorms()) continue;
                    // Appended in segment order, so the index in norms[f] is the new document
                    // number; a document without a norm still takes a place, as 0.
                    for (std::uint32_t d = 0; d < s->num_docs(); ++d)
                        norms[f].push_back(s->fieldnorm(f, d).value_or(0));
                }
            }
            if (auto w =
                    files.write(SegmentFileWriter::Fieldnorm, {encode_fieldnorms(schema, tokens, norms, num_docs)});
                !w)
                return w;
            norms.clear();

            std::vector<std::uint32_t> fast_fields;
            for (std::uint32_t f = 0; f < fields.size(); ++f)
                if (fields[f].fast) fast_fields.push_back(f);
            Bytes fast;
            // The column count leads the file and goes out with the first column. Without fast
            // columns, the write after the loop sends the count alone.
            put_varint(fast, fast_fields.size());
            for (auto f : fast_fields) {
                FastColumnData col;
                col.kind = fields[f].type == FieldType::Text   ? FastColumnData::Kind::Text
                           : fields[f].type == FieldType::Json ? FastColumnData::Kind::JsonPresence
                                                               : FastColumnData::Kind::Number;
                // Mostly a value per document: room for them at once instead of doubling.
                col.docs.reserve(num_docs);
                col.values.reserve(num_docs);
                if (col.kind == FastColumnData::Kind::Text) {
                    // The sources' dictionaries as one, the values as ordinals into it.
                    col.ordinals = true;
                    for (const auto& s : segments)
                        if (const auto* words = s->fast_dictionary(f))
                            col.words.insert(col.words.end(), words->begin(), words->end());
                    // The words {a, c} and {b, c} become {a, b, c}. The list must be complete
                    // before the columns are appended, as their ordinals point into it.
                    std::sort(col.words.begin(), col.words.end());
                    col.words.erase(std::unique(col.words.begin(), col.words.end()), col.words.end());
                }
                for (std::size_t s = 0; s < segments.size(); ++s) segments[s]->append_fast_column_to(f, bases[s], col);
                write_fast_column(fast, f, col, num_docs);
                if (auto w = files.write(SegmentFileWriter::Fast, {fast}); !w) return w;
                fast.clear();
            }
            if (auto w = files.write(SegmentFileWriter::Fast, {fast}); !w) return w;

            std::vector<const DocStoreReader*> stores;
            for (const auto& s : segments) stores.push_back(&s->store());
            return DocStoreWriter::concatenate(stores, [&](const OwnedBytes& b) {
                return files.write(SegmentFileWriter::Store, {{b.data(), b.size()}});
            });
        }();
    });
    auto term = merge_postings(schema, segments, bases, files);
    // side_result is written by the other thread, so it may be read only after this join, also
    // when the postings have failed.
    side.join();
    if (!term) return std::unexpected(term.error());
    if (!side_result) return std::unexpected(side_result.error());
    if (auto w = files.write(SegmentFileWriter::Term, {*term}); !w) return std::unexpected(w.error());
    if (auto w = files.close_all(); !w) return std::unexpected(w.error());
    return num_docs;
}

}  // namespace tantivy_client::fts

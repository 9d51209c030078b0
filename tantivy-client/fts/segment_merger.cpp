#include "tantivy-client/fts/segment_merger.hpp"

#include <queue>
#include <thread>

#include "tantivy-client/fts/varint.hpp"

namespace tantivy_client::fts {

namespace {

LibResult<Bytes> merge_postings(const Schema& schema, const std::vector<std::shared_ptr<SegmentReader>>& segments,
                                const std::vector<std::uint32_t>& bases, Bytes& idx, Bytes& pos) {
    std::vector<std::vector<std::pair<std::string, TermInfo>>> terms;
    for (const auto& s : segments) {
        auto t = s->terms();
        if (!t) return std::unexpected(t.error());
        terms.push_back(std::move(*t));
    }
    // Smallest term first; equal terms in segment order.
    using Head = std::pair<std::size_t, std::size_t>;  // segment, term index
    auto later = [&](const Head& a, const Head& b) {
        const auto& ta = terms[a.first][a.second].first;
        const auto& tb = terms[b.first][b.second].first;
        return ta != tb ? ta > tb : a.first > b.first;
    };
    std::priority_queue<Head, std::vector<Head>, decltype(later)> heads(later);
    for (std::size_t s = 0; s < terms.size(); ++s)
        if (!terms[s].empty()) heads.push({s, 0});
    TermDictionaryWriter dict;
    std::vector<std::uint32_t> docs, freqs, positions;
    while (!heads.empty()) {
        const std::string term = terms[heads.top().first][heads.top().second].first;
        docs.clear();
        freqs.clear();
        positions.clear();
        while (!heads.empty() && terms[heads.top().first][heads.top().second].first == term) {
            auto [s, i] = heads.top();
            heads.pop();
            if (!segments[s]->append_postings_to(terms[s][i].second, bases[s], docs, freqs, positions))
                return std::unexpected(LibError{LibError::Kind::Data, "bad postings"});
            if (i + 1 < terms[s].size()) heads.push({s, i + 1});
        }
        auto field = get_field(term);
        if (field >= schema.fields.size())
            return std::unexpected(LibError{LibError::Kind::Data, "term of an unknown field"});
        auto record = schema.fields[field].record();
        // A field whose postings lack frequencies cannot gain them from another segment.
        if (record != IndexRecord::Basic && freqs.size() != docs.size()) record = IndexRecord::Basic;
        if (record == IndexRecord::WithFreqsAndPositions) {
            std::uint64_t want = 0;
            for (auto f : freqs) want += f;
            if (want != positions.size()) record = IndexRecord::WithFreqs;
        }
        dict.add(term, append_postings(idx, pos, record, docs, freqs, positions));
    }
    return dict.finish();
}

}  // namespace

LibResult<std::uint32_t> merge_segments(const Schema& schema,
                                        const std::vector<std::shared_ptr<SegmentReader>>& segments,
                                        const Directory& out, const std::string& segment_id,
                                        std::uint32_t store_block_size) {
    std::vector<std::uint32_t> bases;
    std::uint64_t total = 0;
    for (const auto& s : segments) {
        bases.push_back(static_cast<std::uint32_t>(total));
        total += s->num_docs();
    }
    if (total > 0x7fffffff)
        return invalid_argument("merged segment would hold " + std::to_string(total) + " documents");
    const auto num_docs = static_cast<std::uint32_t>(total);
    const auto& fields = schema.fields;

    struct {
        Bytes term, idx, pos, fieldnorm, fast, store;
    } files;
    // Norms, fast columns and the store are gathered on a thread of their own while the
    // postings are merged here; neither side writes what the other reads.
    std::jthread side([&] {
        std::vector<std::uint64_t> tokens(fields.size(), 0);
        std::vector<std::vector<std::uint8_t>> norms(fields.size());
        for (std::uint32_t f = 0; f < fields.size(); ++f) {
            if (fields[f].has_fieldnorms()) norms[f].reserve(num_docs);
            for (const auto& s : segments) {
                tokens[f] += s->total_tokens(f);
                if (!fields[f].has_fieldnorms()) continue;
                for (std::uint32_t d = 0; d < s->num_docs(); ++d) norms[f].push_back(s->fieldnorm(f, d).value_or(0));
            }
        }
        files.fieldnorm = encode_fieldnorms(schema, tokens, norms, num_docs);

        std::vector<std::uint32_t> fast_fields;
        for (std::uint32_t f = 0; f < fields.size(); ++f)
            if (fields[f].fast) fast_fields.push_back(f);
        put_varint(files.fast, fast_fields.size());
        for (auto f : fast_fields) {
            FastColumnData col;
            col.kind = fields[f].type == FieldType::Text   ? FastColumnData::Kind::Text
                       : fields[f].type == FieldType::Json ? FastColumnData::Kind::JsonPresence
                                                           : FastColumnData::Kind::Number;
            for (std::size_t s = 0; s < segments.size(); ++s) segments[s]->append_fast_column_to(f, bases[s], col);
            write_fast_column(files.fast, f, col, num_docs);
        }

        DocStoreWriter store(store_block_size);
        for (const auto& s : segments) store.append_store(s->store());
        files.store = store.finish();
    });
    auto term = merge_postings(schema, segments, bases, files.idx, files.pos);
    side.join();
    if (!term) return std::unexpected(term.error());
    files.term = std::move(*term);
    if (auto w = write_segment_files(
            out, segment_id, {{files.term}, {files.idx}, {files.pos}, {files.fieldnorm}, {files.fast}, {files.store}});
        !w)
        return std::unexpected(w.error());
    return num_docs;
}

}  // namespace tantivy_client::fts

/*
 * Turns the matches of a query into Arrow batches, one per call to next, and hands them to C
 * consumers. A search with a limit and no residual test ranks once and then serves batches from
 * that list; other streams walk the segments in order, filling hits_ piece by piece. Both ways go
 * through append into the same builder and use pos_ as their place in the current list. The
 * exported callbacks turn errors and exceptions into error codes with a stored text.
 */
#include "tantivy-client/src/stream/result_stream.hpp"

#include <cerrno>
#include <exception>

namespace tantivy_client::stream {

fts::LibResult<std::unique_ptr<ResultStream>> ResultStream::create(std::shared_ptr<const reader::Searcher> searcher,
                                                                   query::QueryPtr query, StreamOptions options) {
    // The schema has to be built before searcher and options are moved from.
    auto schema = arrow_builder::arrow_schema(searcher->schema(), options.projection, options.search);
    if (!schema) return std::unexpected(schema.error());
    return std::unique_ptr<ResultStream>(
        new ResultStream(std::move(searcher), std::move(query), std::move(options), std::move(*schema)));
}

// The initializers read the members, not the parameters, which are already moved from; this
// depends on the order in which the class declares them.
ResultStream::ResultStream(std::shared_ptr<const reader::Searcher> searcher, query::QueryPtr query,
                           StreamOptions options, arrow_builder::OutputSchema schema)
    : searcher_(std::move(searcher)),
      query_(std::move(query)),
      options_(std::move(options)),
      schema_(std::move(schema)),
      builder_(schema_),
      values_(searcher_->schema(), schema_.fields()),
      scoring_(schema_.has_score() || (options_.search && options_.limit)),
      end_segment_(static_cast<std::uint32_t>(searcher_->segments().size())) {}

// Call it before the first next: it moves the segment range but leaves hits, matches and ranking
// as they are. The scan uses the range, for ord 2 just [2, 3); the ranked way uses only_segment_.
void ResultStream::restrict_to_segment(std::uint32_t ord) {
    only_segment_ = ord;
    segment_ = ord;
    end_segment_ = ord + 1;
}

fts::LibResult<void> ResultStream::append(const fts::SegmentReader& seg, std::uint32_t doc, float score) {
    if (options_.count_only) {
        builder_.append_nulls(1);
        return {};
    }
    if (auto r = values_.read(seg, doc, row_); !r) return std::unexpected(r.error());
    builder_.append(row_, score);
    return {};
}

fts::LibResult<bool> ResultStream::next_ranked(ArrowArray* out) {
    // Ranking happens on the first call; later calls go on at pos_. A limit of 5,000 with enough
    // matches gives batches of 2,048, 2,048 and 904 rows.
    if (!ranked_) {
        auto best = query::top_k(*query_, *searcher_, *options_.limit, only_segment_);
        if (!best) return std::unexpected(best.error());
        ranked_ = std::move(*best);
    }
    const auto& segs = searcher_->segments();
    while (pos_ < ranked_->size() && builder_.rows() < kBatchRows) {
        const auto& d = (*ranked_)[pos_++];
        if (auto r = append(*segs[d.segment], d.doc, d.score); !r) return std::unexpected(r.error());
    }
    if (builder_.rows() == 0) return false;
    handed_out_ += builder_.rows();
    builder_.finish(out);
    return true;
}

fts::LibResult<bool> ResultStream::next(ArrowArray* out) {
    if (options_.limit && handed_out_ >= *options_.limit) return false;
    if (options_.search && options_.limit && !options_.residual) return next_ranked(out);
    const auto& segs = searcher_->segments();
    // With a limit of 3,000 and a full first batch, the second has room for 952 rows. The check
    // above keeps the subtraction from wrapping.
    const std::uint64_t room =
        options_.limit ? std::min<std::uint64_t>(kBatchRows, *options_.limit - handed_out_) : kBatchRows;
    for (;;) {
        if (!hits_ || pos_ >= hits_->docs.size()) {
            if (matches_) {
                auto more = matches_->next(*hits_, kBatchRows);
                if (!more) return std::unexpected(more.error());
                pos_ = 0;
                if (*more) continue;
                // The end of the matches has to leave hits_ without documents, as a later call
                // starts at pos_ 0 and would read them again.
                matches_.reset();
            }
            if (builder_.rows() > 0) break;  // a batch stays within its segment
            // hits_ is unset until the first segment is opened, so that one is not skipped.
            if (hits_) ++segment_;
            if (segment_ >= end_segment_) return false;
            auto m = query::SegmentMatches::open(*query_, *searcher_, *segs[segment_], scoring_);
            if (!m) return std::unexpected(m.error());
            matches_ = std::move(*m);
            hits_.emplace();
            pos_ = 0;
            continue;
        }
        const auto& seg = *segs[segment_];
        while (pos_ < hits_->docs.size() && builder_.rows() < room) {
            const std::size_t i = pos_++;
            const std::uint32_t doc = hits_->docs[i];
            if (options_.residual) {
                auto keep = options_.residual(seg, doc);
                if (!keep) return std::unexpected(keep.error());
                // A rejected document takes no room, so the limit counts rows that passed.
                if (!*keep) continue;
            }
            if (auto r = append(seg, doc, scoring_ ? hits_->scores[i] : 0.0f); !r) return std::unexpected(r.error());
        }
        if (builder_.rows() >= room) break;
    }
    handed_out_ += builder_.rows();
    builder_.finish(out);
    return true;
}

namespace {

struct ExportedStream {
    std::unique_ptr<ResultStream> stream;
    std::string error;
};

int get_schema(ArrowArrayStream* s, ArrowSchema* out) {
    auto* e = static_cast<ExportedStream*>(s->private_data);
    // An exception must not cross the C interface, so it becomes a code and a text.
    try {
        arrow_builder::export_schema(e->stream->schema(), out);
        return 0;
    } catch (const std::exception& x) {
        e->error = x.what();
    } catch (...) {
        e->error = "unknown panic";
    }
    return ENOMEM;
}

int get_next(ArrowArrayStream* s, ArrowArray* out) {
    auto* e = static_cast<ExportedStream*>(s->private_data);
    try {
        auto r = e->stream->next(out);
        if (!r) {
            e->error = r.error().to_string();
            return EIO;
        }
        if (!*r) *out = ArrowArray{};  // released: the end of the stream
        return 0;
    } catch (const std::exception& x) {
        e->error = std::string("internal panic: ") + x.what();
    } catch (...) {
        e->error = "internal panic: unknown panic";
    }
    return EIO;
}

// The pointer belongs to the stream: it is good until a later failure replaces the text or the
// stream is released.
const char* get_last_error(ArrowArrayStream* s) {
    auto* e = static_cast<ExportedStream*>(s->private_data);
    return e->error.empty() ? nullptr : e->error.c_str();
}

void release(ArrowArrayStream* s) {
    if (!s || !s->release) return;
    delete static_cast<ExportedStream*>(s->private_data);
    // A null release marks the stream as released, and a second call then returns at once.
    s->release = nullptr;
}

}  // namespace

// Whatever out held is overwritten without being released. The stream belongs to out from here on
// and is deleted by release.
void export_stream(std::unique_ptr<ResultStream> stream, ArrowArrayStream* out) {
    *out = ArrowArrayStream{};
    out->get_schema = get_schema;
    out->get_next = get_next;
    out->get_last_error = get_last_error;
    out->release = release;
    out->private_data = new ExportedStream{std::move(stream), {}};
}

}  // namespace tantivy_client::stream

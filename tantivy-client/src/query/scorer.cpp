/*
 * Turns a query tree into a tree of scorers for one segment: iterators that stand on a document,
 * move forward with `seek` and give that document's score. `make_scorer` picks the scorer for a
 * query kind, and `boolean_scorer` calls it again for the clauses and joins the results. The
 * scorers share one `ScoreCtx`, which carries the segment, the memory budget, whether scores are
 * wanted, and the error. A scorer that fails stores its error there and then looks finished, so
 * reaching `kEnd` means "no more documents" only while `ctx.error` is unset.
 */
#include "tantivy-client/src/query/scorer.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <unordered_map>

#include "tantivy-client/fts/bitpack.hpp"
#include "tantivy-client/fts/fieldnorm.hpp"
#include "tantivy-client/src/query/phrase_match.hpp"

namespace tantivy_client::query {

using fts::LibError;

// Works out the length part of the formula once per norm code, so that scoring a document is a
// lookup by its code. A field exactly `avg` tokens long gives `kBm25K1`, a longer one gives more
// and so a lower score. `avg` is a divisor and must not be zero.
Bm25::Bm25(const fts::SegmentReader& seg, std::uint32_t field, double weight, double avg, std::size_t postings)
    : weight_(weight), norms_(seg.fieldnorms(field)), num_docs_(seg.num_docs()) {
    for (unsigned code = 0; code < 256; ++code)
        by_code_[code] =
            kBm25K1 *
            (1.0 - kBm25B + kBm25B * static_cast<double>(fts::fieldnorm_tokens(static_cast<std::uint8_t>(code))) / avg);
    by_code_[256] = kBm25K1;  // a document without a norm counts as of average length
    // Filling the table takes `kTableFreqs * 257` evaluations, which a short postings list would
    // not earn back. A row is a frequency and a column a norm code: frequency 2 with code 10 is at
    // 2 * 257 + 10 = 524.
    if (postings < kTableFrom) return;
    table_.resize(kTableFreqs * 257);
    for (std::uint32_t tf = 0; tf < kTableFreqs; ++tf)
        for (unsigned k = 0; k < 257; ++k) table_[tf * 257 + k] = formula(tf, by_code_[k]);
}

namespace {

LibError damaged_postings() {
    return LibError{LibError::Kind::Data, "bad postings"};
}

// A scorer whose fixed size and buffers count against the query's bound.
class Charged : public Scorer {
   protected:
    explicit Charged(ScoreCtx& ctx) : ctx_(ctx), held_(ctx.budget()) {}
    // False, the scorer ended and the refusal kept, when the bound does not allow `bytes`.
    bool hold(std::uint64_t bytes) {
        // `bytes` is the scorer's whole size and replaces the figure held before, so callers pass
        // the full sum each time and not the increase.
        if (auto r = held_.set(bytes); !r) {
            ctx_.fail(r.error());
            doc_ = kEnd;
            return false;
        }
        return true;
    }
    // Returns `kEnd` so that a seek can report a failure and finish in one return statement.
    std::uint32_t end(LibError e) {
        ctx_.fail(std::move(e));
        return doc_ = kEnd;
    }
    // Kept by reference, so the context has to outlive the scorers built from it.
    ScoreCtx& ctx_;
    Held held_;
};

class EmptyScorer final : public Scorer {
   public:
    std::uint32_t seek(std::uint32_t) override { return kEnd; }
    float score() override { return 0.f; }
    std::uint64_t cost() const override { return 0; }
};

// Documents of one term, read straight from its postings, with a BM25 score. `score` may be called
// only when the context is scoring, because `bm25_` is left empty otherwise.
class TermDocs final : public Charged {
   public:
    TermDocs(ScoreCtx& ctx, fts::TermInfo info, const std::string& term, float boost)
        : Charged(ctx), cost_(info.doc_freq) {
        if (!hold(sizeof(*this))) return;
        // `info` is this scorer's own copy, so its flags can be narrowed to what is needed:
        // positions are not used here, and frequencies only matter for scores.
        info.has_positions = false;
        info.has_freqs &= ctx.scoring;
        auto c = ctx.seg.postings_cursor(info);
        if (!c) {
            end(c.error());
            return;
        }
        cur_ = std::move(*c);
        if (ctx.scoring) {
            const auto field = fts::get_field(term);
            // The idf comes from counts taken over the searcher and not from this segment's
            // `info.doc_freq`, so a term weighs the same in whichever segment it is scored.
            const double idf = bm25_idf(ctx.searcher.num_docs(), ctx.query.doc_freq(ctx.searcher, term));
            bm25_.emplace(ctx.seg, field, boost * idf, ctx.searcher.average_field_tokens(field), info.doc_freq);
            if (!hold(sizeof(*this) + bm25_->table_bytes())) return;
        }
        // Calls `to` directly, since `seek` returns early when its target is not beyond `doc_` and
        // so cannot be relied on for the first positioning.
        to(0);
    }
    // Seeking never moves back: standing on document 7, `seek(5)` answers 7 and leaves the cursor
    // alone.
    std::uint32_t seek(std::uint32_t t) override { return t <= doc_ ? doc_ : to(t); }
    float score() override {
        const auto tf = cur_.freq();
        // A document listed for a term holds it at least once, so a zero frequency can only come
        // from bad data.
        if (tf == 0) return end(damaged_postings()), 0.f;
        return (*bm25_)(tf, doc_);
    }
    std::uint64_t cost() const override { return cost_; }

   private:
    std::uint32_t to(std::uint32_t t) {
        // The cursor returns false both at the end of the list and on bad data; `damaged` tells
        // them apart, so a broken list is not taken for a short one.
        if (cur_.seek(t)) return doc_ = cur_.doc();
        return cur_.damaged() ? end(damaged_postings()) : doc_ = kEnd;
    }
    fts::PostingsCursor cur_;
    std::optional<Bm25> bm25_;
    std::uint64_t cost_;
};

// Documents 0 to `n` - 1 with one constant score. An empty segment starts out at `kEnd`.
class AllDocs final : public Scorer {
   public:
    AllDocs(std::uint32_t n, float score) : n_(n), score_(score) { doc_ = n ? 0 : kEnd; }
    std::uint32_t seek(std::uint32_t t) override { return t <= doc_ ? doc_ : doc_ = t < n_ ? t : kEnd; }
    float score() override { return score_; }
    std::uint64_t cost() const override { return n_; }

   private:
    std::uint32_t n_;
    float score_;
};

// A set of documents as a bit each, for queries over many terms: what it holds depends on the
// segment's documents, not on the terms' postings.
class BitSetDocs final : public Charged {
   public:
    BitSetDocs(ScoreCtx& ctx, float score) : Charged(ctx), score_(score) {
        const std::uint32_t n = ctx.seg.num_docs();
        // The bits are charged before they are allocated. The count rounds up to whole words: 130
        // documents need (130 + 63) / 64 = 3 words, or 24 bytes.
        if (!hold(sizeof(*this) + (std::uint64_t{n} + 63) / 64 * 8)) return;
        bits_.assign((std::size_t{n} + 63) / 64, 0);
    }
    // Looks at the shared context, so an error left by another scorer also counts. After a refused
    // charge `bits_` is empty, so this has to be checked before calling `set`.
    bool ok() const { return !ctx_.error; }
    // `d` must be below the segment's document count, as there is no bounds check. Document 70 is
    // bit 6 of word 1.
    void set(std::uint32_t d) { bits_[d / 64] |= std::uint64_t{1} << (d % 64); }
    // Positions on the first document once filled.
    void start() {
        if (ok()) to(0);
    }
    std::uint32_t seek(std::uint32_t t) override { return t <= doc_ ? doc_ : to(t); }
    float score() override { return score_; }
    std::uint64_t cost() const override { return count_; }
    // Takes the number of postings set, in which a document shared by two terms counts twice. It
    // is therefore an upper bound on the documents, good enough for ordering clauses.
    void set_cost(std::uint64_t c) { count_ = c; }

   private:
    std::uint32_t to(std::uint32_t t) {
        std::size_t w = t / 64;
        if (w >= bits_.size()) return doc_ = kEnd;
        // Clears the bits below `t` in its first word; later words are taken whole. With documents
        // 3 and 75 set, seeking 70 looks at word 1 without bits 0 to 5, finds bit 11 and returns
        // 64 + 11 = 75.
        std::uint64_t word = bits_[w] & (~std::uint64_t{0} << (t % 64));
        while (!word) {
            if (++w >= bits_.size()) return doc_ = kEnd;
            word = bits_[w];
        }
        return doc_ = static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(word)));
    }
    std::vector<std::uint64_t> bits_;
    float score_;
    std::uint64_t count_ = 0;
};

// Sets the documents of one term's postings; false when they are damaged.
bool set_docs(BitSetDocs& set, fts::PostingsCursor& c, std::uint64_t& count) {
    // Each step asks for the document after the last one found. `count` is added to and not reset,
    // so one counter can run over many terms.
    for (std::uint32_t d = 0; c.seek(d); d = c.doc() + 1) {
        set.set(c.doc());
        ++count;
        // The next target would be `kEnd` itself, which is the end mark and not a document.
        if (c.doc() == Scorer::kEnd - 1) break;
    }
    return !c.damaged();
}

// What to do with a term: pass over it, add its documents, or end the walk. `Stop` is right only
// when no later term can match, which callers derive from the dictionary's sorted order.
enum class Take { Skip, Take, Stop };

// The documents of the field's terms from `from` (value bytes) on, as `keep` decides per term
// value. The dictionary and the postings are read once, a run of consecutive terms at a time,
// without keeping them: a range can span most of a segment's terms.
template <class Keep>
std::unique_ptr<Scorer> docs_of_terms(ScoreCtx& ctx, std::uint32_t field, std::string_view from, float score,
                                      Keep keep) {
    auto set = std::make_unique<BitSetDocs>(ctx, score);
    if (!set->ok()) return set;
    // Terms start with their field's prefix, so the walk begins at prefix plus `from` and is over
    // at the first term with another prefix.
    const std::string prefix = reader::field_prefix(field);
    fts::SegmentReader::TermCursor terms(ctx.seg, prefix + std::string(from), true);
    // Runs of postings read at once: up to 1 MiB, less under a low bound.
    const std::uint64_t kRunBytes = std::clamp<std::uint64_t>(ctx.budget()->limit() / 8, 4096, 1u << 20);
    // Limits the list of term entries when postings are so small that the byte limit would let a
    // run grow very long.
    constexpr std::size_t kRunTerms = 4096;
    std::vector<fts::TermInfo> run;
    std::uint64_t count = 0;
    // A charge of its own for the raw postings of the current run, next to the one the bit set
    // holds for its bits.
    Held read(ctx.budget());
    auto flush = [&]() -> bool {
        if (run.empty()) return true;
        const std::uint64_t a = run.front().postings_offset, b = run.back().postings_end;
        // The difference is taken only when `b` is above `a`; unsigned subtraction would otherwise
        // wrap to a huge charge.
        if (auto r = read.set(b > a ? b - a : 0); !r) return ctx.fail(r.error()), false;
        auto bytes = ctx.seg.read_postings_once(a, b);
        if (!bytes) return ctx.fail(bytes.error()), false;
        for (const auto& info : run) {
            // This wraps if the entry starts before the run; the first test below rejects that
            // case before the value is used.
            const auto from_at = info.postings_offset - a;
            // An entry that claims to end past the bytes actually read is cut to them.
            const auto to_at = std::min<std::uint64_t>(info.postings_end, a + bytes->size()) - a;
            // Allows at most eight documents per byte of postings: an entry of 2 bytes claiming 17
            // documents is refused, as 17 is more than 16.
            if (info.postings_offset < a || to_at < from_at || info.doc_freq > (to_at - from_at) * 8)
                return ctx.fail(damaged_postings()), false;
            fts::PostingsCursor c(bytes->slice(static_cast<std::size_t>(from_at), static_cast<std::size_t>(to_at)),
                                  info.doc_freq, false, ctx.seg.num_docs());
            if (!set_docs(*set, c, count)) return ctx.fail(damaged_postings()), false;
        }
        run.clear();
        (void)read.set(0);
        return true;
    };
    for (;;) {
        auto more = terms.next();
        if (!more) {
            ctx.fail(more.error());
            return set;
        }
        if (!*more || !terms.term().starts_with(prefix)) break;
        // Drops the four bytes of the field prefix, so that `keep` compares value bytes only.
        const auto take = keep(std::string_view(terms.term()).substr(4));
        if (take == Take::Stop) break;
        if (take == Take::Skip || terms.info().doc_freq == 0) continue;
        const auto& info = terms.info();
        // A run is closed when the next postings start before the last ones end, when the span
        // would pass the byte limit, or when it has enough terms. The span includes postings of
        // skipped terms in between. A single term larger than the limit still goes in, as a run of
        // its own, because an empty run is not tested.
        if (!run.empty() && (info.postings_offset < run.back().postings_end ||
                             info.postings_end - run.front().postings_offset > kRunBytes || run.size() >= kRunTerms))
            if (!flush()) return set;
        run.push_back(info);
    }
    // The last run has not been read yet, and the set may only be positioned once its bits are
    // complete.
    if (!flush()) return set;
    set->set_cost(count);
    set->start();
    return set;
}

// Compares the bounds as byte strings, with bytes unsigned and a shorter string before its
// extensions, so "ab" is below "abc". A missing bound leaves that side open.
bool in_range(const RangeQuery& q, std::string_view v) {
    if (q.lower && (q.lower->inclusive ? v < q.lower->value : v <= q.lower->value)) return false;
    if (q.upper && (q.upper->inclusive ? v > q.upper->value : v >= q.upper->value)) return false;
    return true;
}

// A fast column's documents with a value in any of some inclusive ranges of sortable values, a
// window of the column at a time: one pass over the column, each value tested against them all.
class FastRangeDocs final : public Charged {
   public:
    FastRangeDocs(ScoreCtx& ctx, std::uint32_t field, std::vector<fts::ValueRanges::Range> ranges, float score)
        : Charged(ctx), field_(field), score_(score), n_(ctx.seg.num_docs()) {
        // The unpacked ranges are charged first; once the packed form exists, the charge below
        // replaces this one.
        if (!hold(sizeof(*this) + ranges.capacity() * sizeof(ranges[0]))) return;
        packed_ = ctx.seg.fast_ranges(field, std::move(ranges));
        if (packed_.empty()) return;
        if (hold(sizeof(*this) + packed_.bytes())) to(0);
    }
    std::uint32_t seek(std::uint32_t t) override { return t <= doc_ ? doc_ : to(t); }
    float score() override { return score_; }
    std::uint64_t cost() const override { return n_; }

   private:
    static constexpr std::uint32_t kWindow = 16384;
    std::uint32_t to(std::uint32_t t) {
        // Uses up the matches of the current window before testing another. This needs `docs_` in
        // ascending order, as `at_` only moves forward.
        for (;;) {
            while (at_ < docs_.size() && docs_[at_] < t) ++at_;
            if (at_ < docs_.size()) return doc_ = docs_[at_];
            // A far seek skips the windows in between without reading them: with `next_` at 16384
            // and `t` at 50000, the next window starts at 50000.
            const std::uint32_t from = std::max(next_, t);
            if (from >= n_) return doc_ = kEnd;
            // Adding the smaller of the window and what is left keeps the sum at or below `n_`, so
            // it cannot overflow near the top of the 32-bit range.
            const std::uint32_t to = from + std::min(kWindow, n_ - from);
            docs_.clear();
            at_ = 0;
            ctx_.seg.fast_docs_in(field_, packed_, from, to, docs_);
            next_ = to;
            // The matches are charged after the fill, when their capacity is known. A refusal has
            // already set `doc_` to `kEnd`.
            if (!hold(sizeof(*this) + packed_.bytes() + docs_.capacity() * sizeof(std::uint32_t))) return kEnd;
        }
    }
    std::uint32_t field_;
    fts::ValueRanges packed_;
    float score_;
    std::uint32_t n_, next_ = 0;
    std::vector<std::uint32_t> docs_;
    std::size_t at_ = 0;
};

// Documents with a value of the field: from its fast column, or else its stored records, where a
// null JSON value counts as absent.
class ExistsDocs final : public Charged {
   public:
    ExistsDocs(ScoreCtx& ctx, std::uint32_t field, float score)
        : Charged(ctx), field_(field), score_(score), n_(ctx.seg.num_docs()) {
        const auto& f = ctx.searcher.schema().fields.at(field);
        fast_ = f.fast && f.type != fts::FieldType::Json;
        if (hold(sizeof(*this))) to(0);
    }
    std::uint32_t seek(std::uint32_t t) override { return t <= doc_ ? doc_ : to(t); }
    float score() override { return score_; }
    // Reports the whole segment, since the documents with a value are not counted beforehand. A
    // conjunction will then rather be led by a narrower clause and only probe this one.
    std::uint64_t cost() const override { return n_; }

   private:
    std::uint32_t to(std::uint32_t t) {
        // A plain scan from `t`. Without a usable fast column it loads one stored record per
        // document, so sparse fields are slow to seek through.
        for (std::uint32_t d = t; d < n_; ++d) {
            if (fast_) {
                if (ctx_.seg.fast_number(field_, d)) return doc_ = d;
                continue;
            }
            auto rec = ctx_.seg.store().get(d);
            if (!rec) return end(rec.error());
            for (const auto& v : *rec)
                if (v.field == field_ && !std::holds_alternative<std::monostate>(v.value.v)) return doc_ = d;
        }
        return doc_ = kEnd;
    }
    std::uint32_t field_;
    float score_;
    std::uint32_t n_;
    bool fast_ = false;
};

// Documents holding every word of the phrase in its order: the distinct terms' documents are
// intersected, rarest first, a block at a time; a document holding a term fewer times than the
// phrase does is passed over unread, and positions are read only for the others.
class PhraseDocs final : public Charged {
   public:
    PhraseDocs(ScoreCtx& ctx, const PhraseQuery& q, std::vector<std::string_view> distinct,
               std::vector<std::uint32_t> slot, const std::vector<fts::TermInfo>& infos, float boost)
        : Charged(ctx), boost_(boost), field_(fts::get_field(q.terms[0])) {
        const std::size_t u = distinct.size(), n = q.terms.size();
        // Has to come before the charge, because `fixed_bytes` is computed from the capacity of
        // `terms_`.
        terms_.resize(u);
        if (!hold(fixed_bytes())) return;
        positions_.resize(u);
        // Counts how often the phrase uses each distinct term. For "to be or not to be" the slots
        // are 0 1 2 3 0 1, so "to" and "be" need 2 and the other two need 1.
        for (std::size_t k = 0; k < n; ++k) ++terms_[slot[k]].need;
        for (std::size_t k = 0; k < u; ++k) {
            auto info = infos[k];
            // The document cursor is opened without positions; the unchanged `infos[k]` serves for
            // the position cursor further down.
            info.has_positions = false;
            auto c = ctx.seg.postings_cursor(info);
            if (!c) {
                end(c.error());
                return;
            }
            auto& t = terms_[k];
            t.docs = std::move(*c);
            t.df = info.doc_freq;
            // The sum of the term's frequencies is the number of its positions, which opening the
            // position cursor requires.
            auto total = t.docs.freq_total();
            if (!total) {
                end(damaged_postings());
                return;
            }
            auto p = ctx.seg.positions(infos[k], *total);
            if (!p) {
                end(p.error());
                return;
            }
            t.positions = std::move(*p);
            order_.push_back(k);
        }
        // The rarest term goes first because its gaps are the widest, so the others are asked
        // about fewer documents.
        std::stable_sort(order_.begin(), order_.end(), [&](auto a, auto b) { return terms_[a].df < terms_[b].df; });
        // Offsets count from the first word. Given positions 3, 4, 6 they become 0, 1, 3, which
        // keeps the gap; without a full list of positions the words are taken as adjacent: 0, 1,
        // 2.
        std::vector<std::int64_t> offsets(n);
        for (std::size_t k = 0; k < n; ++k)
            offsets[k] = q.positions.size() == n
                             ? static_cast<std::int64_t>(q.positions[k]) - static_cast<std::int64_t>(q.positions[0])
                             : static_cast<std::int64_t>(k);
        matcher_.emplace(slot, offsets);
        if (ctx.scoring) {
            std::vector<double> idfs(u);
            for (std::size_t k = 0; k < u; ++k)
                idfs[k] = bm25_idf(ctx.searcher.num_docs(), ctx.query.doc_freq(ctx.searcher, std::string(distinct[k])));
            // Sums over the words and not the distinct terms, so a repeated word adds its idf each
            // time: "a b a" gives twice the idf of "a" plus that of "b".
            for (std::size_t k = 0; k < n; ++k) idf_ += idfs[slot[k]];
            avg_ = ctx.searcher.average_field_tokens(field_);
        }
        doc_ = 0;
        to(0);
    }
    std::uint32_t seek(std::uint32_t t) override { return t <= doc_ ? doc_ : to(t); }
    // Scores the phrase like a single term whose frequency is the number of matches. `freq_` was
    // left by `to` for the current document, so this is valid only while standing on one. A
    // document without a norm counts as of average length.
    float score() override {
        auto code = ctx_.seg.fieldnorm(field_, doc_);
        const double len = code ? static_cast<double>(fts::fieldnorm_tokens(*code)) : avg_;
        const double norm = kBm25K1 * (1.0 - kBm25B + kBm25B * len / avg_);
        return static_cast<float>(boost_ * idf_ * freq_ * (kBm25K1 + 1) / (freq_ + norm));
    }
    // The phrase cannot match more documents than its rarest term has.
    std::uint64_t cost() const override { return order_.empty() ? 0 : terms_[order_[0]].df; }

   private:
    struct Term {
        fts::PostingsCursor docs;
        fts::PositionCursor positions;
        std::uint32_t need = 0;  // the phrase's words of the term
        std::uint64_t df = 0;
    };
    // Its cursors, each position cursor with a block of decoded values.
    std::uint64_t fixed_bytes() const {
        return sizeof(*this) + terms_.capacity() * (sizeof(Term) + sizeof(std::vector<std::uint32_t>) +
                                                    fts::kPackBlock * sizeof(std::uint64_t));
    }
    // The next document at or after `t` all of whose terms' cursors stand on it.
    std::uint32_t align(std::uint32_t t) {
        // When a cursor lands beyond `d`, that document becomes the new target and the round
        // starts over from the rarest term. If the first stands on 10 and the second answers 14,
        // the first is asked for 14 next. The target only grows, so the loop ends.
        for (std::uint32_t d = t;;) {
            bool all = true;
            for (auto k : order_) {
                auto& c = terms_[k].docs;
                if (!c.seek(d)) return c.damaged() ? end(damaged_postings()) : kEnd;
                if (c.doc() != d) {
                    d = c.doc();
                    all = false;
                    break;
                }
            }
            if (all) return d;
        }
    }
    std::uint32_t to(std::uint32_t t) {
        for (;;) {
            const std::uint32_t d = align(t);
            if (d == kEnd) return doc_ = kEnd;
            bool enough = true;
            for (auto& term : terms_) {
                const auto f = term.docs.freq();
                if (f == 0) return end(damaged_postings());
                // A document with fewer occurrences of a term than the phrase has words for it
                // cannot match, and its positions need not be decoded.
                enough &= f >= term.need;
            }
            if (enough) {
                std::uint64_t bytes = fixed_bytes();
                for (std::size_t k = 0; k < terms_.size(); ++k) {
                    auto& term = terms_[k];
                    // The number of positions belonging to the term's earlier documents, which is
                    // where this document's values start in the position stream.
                    auto from = term.docs.positions_before();
                    if (!from) return end(damaged_postings());
                    if (!term.positions.read(*from, term.docs.freq(), positions_[k]))
                        return end(LibError{LibError::Kind::Data, "bad positions"});
                    bytes += positions_[k].capacity() * sizeof(std::uint32_t);
                }
                freq_ = matcher_->count(positions_);
                // Charged after the matching, since the buffers of positions and matcher may have
                // grown for this document.
                if (!hold(bytes + matcher_->held_bytes())) return kEnd;
                // Zero means that the document has all the words but not in the phrase's order, so
                // the search goes on behind it.
                if (freq_) return doc_ = d;
            }
            // Stepping on would make the target `kEnd`, which is no document number.
            if (d == kEnd - 1) return doc_ = kEnd;
            t = d + 1;
        }
    }
    std::vector<Term> terms_;
    std::vector<std::size_t> order_;  // rarest first
    std::vector<std::vector<std::uint32_t>> positions_;
    std::optional<PhraseMatcher> matcher_;
    std::uint32_t freq_ = 0;
    double idf_ = 0, avg_ = 1;
    float boost_;
    std::uint32_t field_;
};

// Documents every clause matches, sought from the clause of fewest documents; the score is the
// clauses' added in clause order.
class ConjunctionDocs final : public Charged {
   public:
    ConjunctionDocs(ScoreCtx& ctx, std::vector<std::unique_ptr<Scorer>> kids) : Charged(ctx), kids_(std::move(kids)) {
        if (!hold(sizeof(*this) + kids_.size() * 2 * sizeof(void*))) return;
        // Plain pointers to the scorers that `kids_` owns, in a second order: `by_cost_` is for
        // seeking, `kids_` for scoring.
        for (auto& k : kids_) by_cost_.push_back(k.get());
        std::stable_sort(by_cost_.begin(), by_cost_.end(), [](auto* a, auto* b) { return a->cost() < b->cost(); });
        to(0);
    }
    std::uint32_t seek(std::uint32_t t) override { return t <= doc_ ? doc_ : to(t); }
    float score() override {
        // Floating point sums depend on their order, so adding in clause order keeps the score
        // independent of how the costs happen to sort. There must be at least one clause.
        float s = kids_[0]->score();
        for (std::size_t i = 1; i < kids_.size(); ++i) s += kids_[i]->score();
        return s;
    }
    std::uint64_t cost() const override { return by_cost_.empty() ? 0 : by_cost_[0]->cost(); }

   private:
    std::uint32_t to(std::uint32_t t) {
        for (std::uint32_t d = t;;) {
            // The cheapest clause proposes a document and the others confirm it. If it proposes 5
            // and another answers 9, it is asked for 9 next; a document stands when the inner loop
            // runs through without a break.
            d = by_cost_[0]->seek(d);
            if (d == kEnd) return doc_ = kEnd;
            std::size_t i = 1;
            for (; i < by_cost_.size(); ++i) {
                const auto o = by_cost_[i]->seek(d);
                if (o == kEnd) return doc_ = kEnd;
                if (o > d) {
                    d = o;
                    break;
                }
            }
            if (i == by_cost_.size()) return doc_ = d;
        }
    }
    std::vector<std::unique_ptr<Scorer>> kids_;  // clause order
    std::vector<Scorer*> by_cost_;
};

// Documents any clause matches, the clauses kept in a heap by their documents; the score is the
// matching clauses' added in clause order.
class UnionDocs final : public Charged {
   public:
    UnionDocs(ScoreCtx& ctx, std::vector<std::unique_ptr<Scorer>> kids) : Charged(ctx), kids_(std::move(kids)) {
        if (!hold(sizeof(*this) + kids_.size() * (sizeof(void*) + 2 * sizeof(std::uint32_t)))) return;
        for (std::uint32_t i = 0; i < kids_.size(); ++i) {
            cost_ += kids_[i]->cost();
            // Only clauses that still have a document enter the heap, so its entries can be
            // compared without a test for the end.
            if (kids_[i]->doc() != kEnd) heap_.push_back(i);
        }
        // Builds the heap from the last parent up to the root; with 5 clauses that is index 1,
        // then 0.
        for (std::size_t i = heap_.size() / 2; i-- > 0;) sift(i);
        doc_ = heap_.empty() ? kEnd : top();
    }
    std::uint32_t seek(std::uint32_t t) override {
        if (t <= doc_) return doc_;
        // Moves only clauses that lie before `t`; those at or beyond it stay where they are. A
        // finished clause gives its place to the last entry, which then sinks to its own level.
        while (!heap_.empty() && top() < t) {
            if (kids_[heap_[0]]->seek(t) == kEnd) {
                heap_[0] = heap_.back();
                heap_.pop_back();
            }
            if (!heap_.empty()) sift(0);
        }
        return doc_ = heap_.empty() ? kEnd : top();
    }
    float score() override {
        // The clauses on the document are the heap's top and those below it on the same document.
        matching_.clear();
        // Walks down from the root and turns back at an entry on another document: in a heap its
        // children cannot be on an earlier one. For documents 4, 4, 9, 4 it collects entries 0, 1
        // and 3 and rejects 2. The scorer must not have ended, or nothing would be collected.
        stack_.assign(1, 0);
        while (!stack_.empty()) {
            const auto i = stack_.back();
            stack_.pop_back();
            if (i >= heap_.size() || kids_[heap_[i]]->doc() != doc_) continue;
            matching_.push_back(heap_[i]);
            stack_.push_back(2 * i + 1);
            stack_.push_back(2 * i + 2);
        }
        // Heap order changes with every seek; sorting the clause numbers restores clause order, so
        // the sum is added up the same way each time.
        std::sort(matching_.begin(), matching_.end());
        float s = kids_[matching_[0]]->score();
        for (std::size_t i = 1; i < matching_.size(); ++i) s += kids_[matching_[i]]->score();
        return s;
    }
    std::uint64_t cost() const override { return cost_; }

   private:
    std::uint32_t top() const { return kids_[heap_[0]]->doc(); }
    // Sinks the entry at `i`: the child with the smaller document moves up until neither is before
    // the item, which is then put in the free place. Both subtrees must already be heaps.
    void sift(std::size_t i) {
        const std::size_t n = heap_.size();
        const auto item = heap_[i];
        const auto d = kids_[item]->doc();
        for (;;) {
            std::size_t c = 2 * i + 1;
            if (c >= n) break;
            if (c + 1 < n && kids_[heap_[c + 1]]->doc() < kids_[heap_[c]]->doc()) ++c;
            if (kids_[heap_[c]]->doc() >= d) break;
            heap_[i] = heap_[c];
            i = c;
        }
        heap_[i] = item;
    }
    std::vector<std::unique_ptr<Scorer>> kids_;  // clause order
    std::vector<std::uint32_t> heap_;
    std::vector<std::uint32_t> matching_;
    std::vector<std::size_t> stack_;
    std::uint64_t cost_ = 0;
};

// Documents of `base_` that `excluded_` does not have. Scores and cost are those of `base_`.
class ExcludeDocs final : public Scorer {
   public:
    ExcludeDocs(std::unique_ptr<Scorer> base, std::unique_ptr<Scorer> excluded)
        : base_(std::move(base)), excluded_(std::move(excluded)) {
        doc_ = 0;
        to(0);
    }
    std::uint32_t seek(std::uint32_t t) override { return t <= doc_ ? doc_ : to(t); }
    float score() override { return base_->score(); }
    std::uint64_t cost() const override { return base_->cost(); }

   private:
    std::uint32_t to(std::uint32_t t) {
        for (std::uint32_t d = base_->seek(t);; d = base_->seek(d + 1)) {
            // Both sides are sought in ascending order, and a document is kept when the excluded
            // side does not land on it. With base 2, 5, 8 and 5 excluded, `seek(3)` meets 5, drops
            // it and returns 8. The end is tested first, so the excluded side is not asked for
            // `kEnd`.
            if (d == kEnd || excluded_->seek(d) != d) return doc_ = d;
        }
    }
    std::unique_ptr<Scorer> base_, excluded_;
};

// The required clauses' documents; optional clauses add their scores where they match.
class OptionalDocs final : public Scorer {
   public:
    OptionalDocs(std::unique_ptr<Scorer> required, std::unique_ptr<Scorer> optional)
        : required_(std::move(required)), optional_(std::move(optional)) {
        doc_ = required_->doc();
    }
    std::uint32_t seek(std::uint32_t t) override { return doc_ = required_->seek(t); }
    float score() override {
        float s = required_->score();
        // The optional side is moved only when a score is asked for, so it may lag behind. If it
        // is already past this document, it answers with its later one and adds nothing.
        if (optional_->seek(doc_) == doc_) s += optional_->score();
        return s;
    }
    std::uint64_t cost() const override { return required_->cost(); }

   private:
    std::unique_ptr<Scorer> required_, optional_;
};

// Multiplies the score of another scorer and leaves its documents as they are.
class BoostedDocs final : public Scorer {
   public:
    BoostedDocs(std::unique_ptr<Scorer> inner, float boost) : inner_(std::move(inner)), boost_(boost) {
        doc_ = inner_->doc();
    }
    std::uint32_t seek(std::uint32_t t) override { return doc_ = inner_->seek(t); }
    float score() override { return inner_->score() * boost_; }
    std::uint64_t cost() const override { return inner_->cost(); }

   private:
    std::unique_ptr<Scorer> inner_;
    float boost_;
};

// Joins clauses as AND or OR. A single clause is returned as it is, without a wrapper; `kids` must
// not be empty.
std::unique_ptr<Scorer> combine(ScoreCtx& ctx, std::vector<std::unique_ptr<Scorer>> kids, bool all) {
    if (kids.size() == 1) return std::move(kids[0]);
    if (all) return std::make_unique<ConjunctionDocs>(ctx, std::move(kids));
    return std::make_unique<UnionDocs>(ctx, std::move(kids));
}

std::unique_ptr<Scorer> boolean_scorer(ScoreCtx& ctx, const BooleanQuery& q, float boost) {
    std::vector<std::unique_ptr<Scorer>> must, should, must_not;
    // Unscored, alternative ranges on one fast column (an IN list, equalities or'ed) are one pass
    // over the column rather than one per range.
    std::map<std::uint32_t, std::vector<fts::ValueRanges::Range>> fast_alternatives;
    for (const auto& [occur, sub] : q.clauses) {
        if (occur == Occur::Should && !ctx.scoring)
            if (const auto* range = std::get_if<RangeQuery>(&sub->q))
                if (const auto b = fast_bounds(ctx.searcher.schema(), *range)) {
                    fast_alternatives[range->field].push_back(*b);
                    continue;
                }
        auto s = make_scorer(*sub, ctx);
        (occur == Occur::Must ? must : occur == Occur::Should ? should : must_not).push_back(std::move(s));
    }
    for (auto& [field, ranges] : fast_alternatives)
        should.push_back(std::make_unique<FastRangeDocs>(ctx, field, std::move(ranges), 0.f));
    std::unique_ptr<Scorer> out;
    if (!must.empty()) {
        out = combine(ctx, std::move(must), true);
        // Next to a required clause the optional ones cannot change which documents match, only
        // their scores, so without scoring they are left out.
        if (!should.empty() && ctx.scoring)
            out = std::make_unique<OptionalDocs>(std::move(out), combine(ctx, std::move(should), false));
    } else if (!should.empty()) {
        out = combine(ctx, std::move(should), false);
    } else if (!must_not.empty()) {
        // With nothing but exclusions there is no set to subtract from, so they are taken from all
        // documents, at score 0.
        out = std::make_unique<AllDocs>(ctx.seg.num_docs(), 0.f);
    } else {
        return std::make_unique<EmptyScorer>();
    }
    if (!must_not.empty())
        out = std::make_unique<ExcludeDocs>(std::move(out), combine(ctx, std::move(must_not), false));
    // The boost covers the whole group, on top of those its clauses already applied. At 1, or
    // without scoring, the extra layer would do nothing.
    if (ctx.scoring && boost != 1.0f) out = std::make_unique<BoostedDocs>(std::move(out), boost);
    return out;
}

std::unique_ptr<Scorer> term_scorer(ScoreCtx& ctx, const std::string& term, float boost) {
    auto info = ctx.seg.find_term(term);
    // The lookup has three outcomes: it failed, which is an error; the term is absent, which is an
    // empty result; or it was found.
    if (!info) {
        ctx.fail(info.error());
        return std::make_unique<EmptyScorer>();
    }
    if (!*info || (*info)->doc_freq == 0) return std::make_unique<EmptyScorer>();
    return std::make_unique<TermDocs>(ctx, **info, term, boost);
}

std::unique_ptr<Scorer> phrase_scorer(ScoreCtx& ctx, const PhraseQuery& q, float boost) {
    if (q.terms.empty()) return std::make_unique<EmptyScorer>();
    // One word needs no positions, so it also works on a field indexed without them.
    if (q.terms.size() == 1) return term_scorer(ctx, q.terms[0], boost);
    std::vector<std::uint32_t> slot(q.terms.size());  // each word's distinct term
    std::vector<std::string_view> distinct;
    {
        // The views point into the strings of `q.terms`, which therefore must stay unchanged while
        // they are in use.
        std::unordered_map<std::string_view, std::uint32_t> seen;
        for (std::size_t k = 0; k < q.terms.size(); ++k) {
            auto [it, fresh] = seen.emplace(q.terms[k], static_cast<std::uint32_t>(distinct.size()));
            if (fresh) distinct.push_back(q.terms[k]);
            slot[k] = it->second;
        }
    }
    // Every term is looked up before an absent one ends the search, so that a dictionary that
    // cannot be read is an error, not a term the statistics counted as absent.
    std::vector<fts::TermInfo> infos;
    bool absent = false;
    for (auto t : distinct) {
        auto found = ctx.seg.find_term(t);
        if (!found) {
            ctx.fail(found.error());
            return std::make_unique<EmptyScorer>();
        }
        if (!*found || (*found)->doc_freq == 0) absent = true;
        // An absent term gets an empty placeholder, so that `infos` keeps the same indexes as
        // `distinct`.
        infos.push_back(found->value_or(fts::TermInfo{}));
    }
    // Comes before the check for positions, so a phrase with an absent term matches nothing and is
    // not an error, even on a field without positions.
    if (absent) return std::make_unique<EmptyScorer>();
    for (const auto& info : infos)
        if (!info.has_positions) {
            ctx.fail(LibError::invalid_argument("phrase query on a field indexed without positions"));
            return std::make_unique<EmptyScorer>();
        }
    return std::make_unique<PhraseDocs>(ctx, q, std::move(distinct), std::move(slot), infos, boost);
}

// Reads the first 8 bytes as a big-endian number, so that numbers compare as the bytes do. Shorter
// input is filled with zeros on the right: bytes 01 02 become 0x0102000000000000.
std::uint64_t sortable_value(std::string_view s) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | (i < s.size() ? static_cast<std::uint8_t>(s[i]) : 0);
    return v;
}

}  // namespace

std::optional<std::pair<std::uint64_t, std::uint64_t>> fast_bounds(const fts::Schema& schema, const RangeQuery& q) {
    // Dates are indexed to the second, so only the fast column (kept exactly) answers them.
    const auto& f = schema.fields.at(q.field);
    if (!f.fast || f.type == fts::FieldType::Text || f.type == fts::FieldType::Json) return std::nullopt;
    std::uint64_t lo = q.lower ? sortable_value(q.lower->value) : 0,
                  hi = q.upper ? sortable_value(q.upper->value) : UINT64_MAX;
    // A lower bound above the upper one stands for a range without values, unlike `nullopt`, which
    // means that the fast column cannot answer this query.
    const std::pair<std::uint64_t, std::uint64_t> none{1, 0};
    // Exclusive bounds become inclusive by a step of one: sortable values between 5 and 9, both
    // excluded, become 6 to 8. Between 5 and 6 this gives 6 to 5, again an empty range. At the
    // ends of the 64-bit range the step would wrap, so those cases return early.
    if (q.lower && !q.lower->inclusive) {
        if (lo == UINT64_MAX) return none;
        ++lo;
    }
    if (q.upper && !q.upper->inclusive) {
        if (hi == 0) return none;
        --hi;
    }
    return std::pair{lo, hi};
}

std::unique_ptr<Scorer> make_scorer(const Query& q, ScoreCtx& ctx) {
    const float boost = q.boost;
    return std::visit(
        [&](const auto& x) -> std::unique_ptr<Scorer> {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, TermQuery>) {
                return term_scorer(ctx, x.term, boost);
            } else if constexpr (std::is_same_v<T, PhraseQuery>) {
                return phrase_scorer(ctx, x, boost);
            } else if constexpr (std::is_same_v<T, TermSetQuery>) {
                auto set = std::make_unique<BitSetDocs>(ctx, boost);
                std::uint64_t count = 0;
                for (const auto& t : x.terms) {
                    // Checked for each term, so a refused charge or damage found in the previous
                    // term stops the loop before more bits are set.
                    if (!set->ok()) return set;
                    auto info = ctx.seg.find_term(t);
                    if (!info) return ctx.fail(info.error()), std::unique_ptr<Scorer>(std::move(set));
                    if (!*info) continue;
                    auto i = **info;
                    // Only document numbers go into the set, and its score is constant, so neither
                    // frequencies nor positions are asked for.
                    i.has_positions = i.has_freqs = false;
                    auto c = ctx.seg.postings_cursor(i);
                    if (!c) return ctx.fail(c.error()), std::unique_ptr<Scorer>(std::move(set));
                    if (!set_docs(*set, *c, count)) ctx.fail(damaged_postings());
                }
                set->set_cost(count);
                set->start();
                return set;
            } else if constexpr (std::is_same_v<T, PrefixQuery>) {
                // The walk starts at the prefix itself. Terms that share it are neighbours in
                // sorted order, so the first one without it ends the search.
                return docs_of_terms(ctx, x.field, x.prefix, boost, [&](std::string_view v) {
                    return v.starts_with(x.prefix) ? Take::Take : Take::Stop;
                });
            } else if constexpr (std::is_same_v<T, RangeQuery>) {
                if (auto b = fast_bounds(ctx.searcher.schema(), x)) {
                    if (b->first > b->second) return std::make_unique<EmptyScorer>();
                    return std::make_unique<FastRangeDocs>(ctx, x.field, std::vector{*b}, boost);
                }
                // Without a fast column the field's terms are walked from the lower bound, or from
                // its first term when that side is open.
                return docs_of_terms(ctx, x.field, x.lower ? x.lower->value : std::string(), boost,
                                     [&](std::string_view v) {
                                         // Beyond the upper bound no later term can match. `Skip`
                                         // remains for an excluded lower bound: for {a TO c} the
                                         // walk skips "a", takes "b" and stops at "c".
                                         if (x.upper && (x.upper->inclusive ? v > x.upper->value : v >= x.upper->value))
                                             return Take::Stop;
                                         return in_range(x, v) ? Take::Take : Take::Skip;
                                     });
            } else if constexpr (std::is_same_v<T, ExistsQuery>) {
                return std::make_unique<ExistsDocs>(ctx, x.field, boost);
            } else if constexpr (std::is_same_v<T, AllQuery>) {
                return std::make_unique<AllDocs>(ctx.seg.num_docs(), boost);
            } else if constexpr (std::is_same_v<T, EmptyQuery>) {
                return std::make_unique<EmptyScorer>();
            } else {
                return boolean_scorer(ctx, x, boost);
            }
        },
        q.q);
}

}  // namespace tantivy_client::query

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "tantivy-client/fts/bitpack.hpp"
#include "tantivy-client/fts/ram_directory.hpp"
#include "tantivy-client/fts/segment_format.hpp"
#include "tantivy-client/fts/segment_writer.hpp"
#include "tantivy-client/fts/tests/columns.hpp"

using namespace tantivy_client;
using namespace tantivy_client::fts;
using namespace fts_test;

namespace {

const std::string kSegmentId = "00112233445566778899aabbccddeeff";
constexpr std::uint32_t kDocs = 5000;  // two whole scan blocks and a part

FieldEntry number(std::string name) {
    FieldEntry f;
    f.name = std::move(name);
    f.type = FieldType::U64;
    f.indexed = f.fieldnorms = f.fast = true;
    return f;
}

// Fields: 0 body text; 1 n, a value for every document (a multiple of 1000 plus 7, shuffled);
// 2 m, absent from every third document; 3 k, three times the document, ascending.
std::shared_ptr<const SegmentReader> columns_segment(RamDirectory& dir) {
    auto s = std::make_shared<Schema>();
    FieldEntry body;
    body.name = "body";
    body.type = FieldType::Text;
    body.text_indexing = TextIndexing{"default", IndexRecord::WithFreqsAndPositions, true};
    s->fields = {body, number("n"), number("m"), number("k")};
    static TokenizerRegistry reg;
    auto w = ColumnarSegmentWriter::create(100'000'000, s, reg, reg, 16384);
    EXPECT_TRUE(w);
    std::mt19937_64 rng(11);
    std::vector<std::optional<std::string>> texts;
    std::vector<std::optional<std::uint64_t>> n, m, k;
    for (std::uint32_t d = 0; d < kDocs; ++d) {
        std::string t = "w";
        for (unsigned k = 0, r = static_cast<unsigned>(rng() % 5); k < r; ++k) t += " common";
        texts.push_back(t);
        n.push_back(7 + 1000 * (rng() % 3000));
        m.push_back(d % 3 == 0 ? std::nullopt : std::optional<std::uint64_t>(rng() % 100));
        k.push_back(3 * d);
    }
    std::vector<Column> cols = {utf8(texts), u64s(n), u64s(m), u64s(k)};
    RecordBatchView v;
    for (auto& c : cols) v.columns.push_back(c.view);
    v.num_rows = kDocs;
    EXPECT_TRUE((*w)->write_batch(v, {{0, 0, ColumnKind::TextTokenized},
                                      {1, 1, ColumnKind::U64},
                                      {2, 2, ColumnKind::U64},
                                      {3, 3, ColumnKind::U64}}));
    EXPECT_TRUE((*w)->finish(dir, kSegmentId));
    auto r = SegmentReader::open(dir, kSegmentId);
    EXPECT_TRUE(r) << r.error().to_string();
    return *r;
}

}  // namespace

// Decoding any stretch of a run at once gives the values one at a time does, for every width,
// with the run's end inside the last word and the next word.
TEST(Bitpack, RangesDecodeLikeSingleValues) {
    std::mt19937_64 rng(3);
    for (unsigned width = 0; width <= 64; ++width) {
        const std::uint64_t mask = width == 64 ? ~0ull : (1ull << width) - 1;
        std::vector<std::uint64_t> values(300);
        for (auto& x : values) x = rng() & mask;
        Bytes packed;
        pack_bits(packed, values.data(), values.size(), static_cast<std::uint8_t>(width));
        for (std::size_t first : {0, 1, 7, 150, 290, 299}) {
            std::vector<std::uint64_t> got(values.size() - first);
            unpack_range(packed.data(), packed.size(), first, got.size(), static_cast<std::uint8_t>(width), got.data());
            for (std::size_t i = 0; i < got.size(); ++i)
                ASSERT_EQ(got[i], values[first + i]) << "width " << width << " first " << first << " i " << i;
        }
    }
}

// A postings block decodes alike whether the bytes after it allow word loads or not.
TEST(Bitpack, BlocksDecodeAtEveryWidth) {
    std::mt19937_64 rng(5);
    for (unsigned width = 0; width <= 64; ++width) {
        const std::uint64_t mask = width == 64 ? ~0ull : (1ull << width) - 1;
        std::vector<std::uint64_t> values(kPackBlock);
        for (auto& x : values) x = rng() & mask;
        Bytes packed;
        pack_bits(packed, values.data(), values.size(), static_cast<std::uint8_t>(width));
        const std::size_t exact = packed.size();
        packed.resize(exact + 8, 0xff);
        for (std::size_t bytes : {exact, exact + 8}) {
            std::uint32_t got[kPackBlock];
            unpack_block_u32(packed.data(), bytes, static_cast<std::uint8_t>(width), got);
            for (std::size_t i = 0; i < kPackBlock; ++i)
                ASSERT_EQ(got[i], static_cast<std::uint32_t>(values[i])) << "width " << width << " bytes " << bytes;
        }
    }
}

// Bulk reads of fast columns equal reading document by document, for a column with a value in
// every document and one with gaps, over runs crossing blocks, scattered documents and documents
// in rank order.
TEST(SegmentColumns, BulkFastReadsEqualSingleReads) {
    RamDirectory dir;
    auto seg = columns_segment(dir);
    ASSERT_TRUE(seg);
    std::vector<std::vector<std::uint32_t>> doc_sets = {{0}, {kDocs - 1}, {0, 7, 2}, {5, 3, 4}, {1, 2, 3, 10, 4000}};
    for (std::uint32_t from : {0u, 2047u, 4095u}) {
        doc_sets.emplace_back();
        for (std::uint32_t d = from; d < std::min(kDocs, from + 2048); ++d) doc_sets.back().push_back(d);
    }
    for (std::uint32_t field : {1u, 2u})
        for (const auto& docs : doc_sets) {
            std::vector<std::uint64_t> values(docs.size());
            std::vector<std::uint8_t> present(docs.size());
            ASSERT_TRUE(seg->fast_first_values(field, docs.data(), docs.size(), values.data(), present.data()));
            for (std::size_t i = 0; i < docs.size(); ++i) {
                auto want = seg->fast_number(field, docs[i]);
                ASSERT_EQ(present[i] != 0, want.has_value()) << field << " doc " << docs[i];
                if (want) {
                    ASSERT_EQ(values[i], *want) << field << " doc " << docs[i];
                }
            }
        }
    std::uint64_t v = 0;
    std::uint8_t p = 0;
    const std::uint32_t doc = 0;
    EXPECT_FALSE(seg->fast_first_values(0, &doc, 1, &v, &p));  // no fast column
}

// Counting and listing a range, whole or a window of documents at a time, agree with testing
// each document, for bounds between the column's steps, on them, outside the values and empty,
// and on an ascending column for ranges that hold blocks of documents whole, in part or not at all.
TEST(SegmentColumns, RangesCountWhatTheyList) {
    RamDirectory dir;
    auto seg = columns_segment(dir);
    ASSERT_TRUE(seg);
    struct Case {
        std::uint32_t field;
        std::uint64_t lo, hi;
    } cases[] = {{1, 0, UINT64_MAX},
                 {1, 7, 7},
                 {1, 8, 1006},
                 {1, 1007, 500'007},
                 {1, 500'008, 500'006},
                 {1, 0, 6},
                 {1, 3'000'000, UINT64_MAX},
                 {2, 10, 19},
                 {2, 0, UINT64_MAX},
                 {2, 100, 200},
                 {3, 0, 3 * 2047},
                 {3, 3000, 12'000},
                 {3, 3 * 2048, 3 * 4095 + 1},
                 {3, 20'000, UINT64_MAX}};
    for (const auto& c : cases) {
        std::vector<std::uint32_t> want;
        for (std::uint32_t d = 0; d < kDocs; ++d)
            if (auto x = seg->fast_number(c.field, d); x && *x >= c.lo && *x <= c.hi) want.push_back(d);
        EXPECT_EQ(seg->fast_docs_between(c.field, c.lo, c.hi), want) << c.field << " " << c.lo << " " << c.hi;
        EXPECT_EQ(seg->fast_count_between(c.field, c.lo, c.hi), want.size()) << c.field << " " << c.lo;
        // Listed in windows that start and end inside the column's blocks.
        std::vector<std::uint32_t> windowed;
        for (std::uint32_t from = 0; from < kDocs; from += 1000)
            seg->fast_docs_between(c.field, c.lo, c.hi, from, from + 1000, windowed);
        EXPECT_EQ(windowed, want) << c.field << " " << c.lo << " " << c.hi;
    }
}

// Membership and the block tests agree with the ranges as given, for single values at both ends
// of the number line, runs of neighbours, duplicates, overlaps and empty ranges, probed at every
// bound and beside it.
TEST(ValueRanges, AnswerAsTheRangesGiven) {
    using Ranges = std::vector<ValueRanges::Range>;
    Ranges many, spread;  // within a bit each over their span, and too far apart for that
    for (std::uint64_t i = 0; i < 300; ++i) many.push_back({i * i, i * i});
    for (std::uint64_t i = 0; i < 300; ++i) spread.push_back({(i * 7) << 40, (i * 7) << 40});
    const Ranges cases[] = {
        {{0, 0}, {UINT64_MAX, UINT64_MAX}},
        {{0, 0}, {1, 1}, {2, 2}, {4, 4}, {2, 2}},
        {{5, 5}},
        {{3, 9}, {9, 20}, {40, 40}, {7, 6}, {UINT64_MAX - 1, UINT64_MAX}},
        {{7, 6}},
        many,
        spread,
    };
    for (std::size_t c = 0; c < std::size(cases); ++c) {
        const auto& ranges = cases[c];
        const ValueRanges set(ranges);
        auto holds = [&](std::uint64_t v) {
            return std::any_of(ranges.begin(), ranges.end(), [v](auto r) { return r.first <= v && v <= r.second; });
        };
        std::vector<std::uint64_t> probes = {0, 1, 2, 3, UINT64_MAX, UINT64_MAX - 1};
        for (auto [lo, hi] : ranges)
            for (auto v : {lo - 1, lo, lo + 1, hi - 1, hi, hi + 1}) probes.push_back(v);
        for (auto v : probes) {
            ASSERT_EQ(set.contains(v), holds(v)) << "case " << c << " value " << v;
            if (set.dense()) {
                ASSERT_EQ(set.contains_dense(v), holds(v)) << "case " << c << " value " << v;
            } else if (set.points()) {
                ASSERT_EQ(set.contains_point(v), holds(v)) << "case " << c << " value " << v;
            }
        }
        for (auto lo : probes)
            for (auto hi : {lo, lo + 2, lo + 40})
                if (lo <= hi) {
                    bool some = false, every = true;
                    for (std::uint64_t v = lo;; ++v) {
                        some |= holds(v);
                        every &= holds(v);
                        if (v == hi) break;
                    }
                    ASSERT_EQ(set.meets(lo, hi), some) << "case " << c << " [" << lo << ", " << hi << "]";
                    // Over neighbouring ranges, kept apart, it may answer no where every value is in.
                    if (set.covers(lo, hi) || set.size() == 1) {
                        ASSERT_EQ(set.covers(lo, hi), every) << "case " << c << " [" << lo << ", " << hi << "]";
                    }
                }
    }
    EXPECT_TRUE(ValueRanges(many).dense());
    EXPECT_TRUE(ValueRanges(spread).points() && !ValueRanges(spread).dense());
    EXPECT_TRUE(ValueRanges({{7, 6}}).empty());
}

// A document is listed by a set of ranges exactly when one of its values lies in one of them,
// whatever the set's form: single values (with duplicates, neighbours, values between the
// column's steps and past its ends), ranges overlapping or apart, a mix of both, and none; on a
// shuffled column, one with gaps, and an ascending one whose blocks the set skips, holds whole
// or in part. Listed whole or a window at a time.
TEST(SegmentColumns, RangeSetsListWhatEachValueHolds) {
    RamDirectory dir;
    auto seg = columns_segment(dir);
    ASSERT_TRUE(seg);
    using Ranges = std::vector<ValueRanges::Range>;
    auto points = [](std::initializer_list<std::uint64_t> v) {
        Ranges r;
        for (auto x : v) r.push_back({x, x});
        return r;
    };
    Ranges many;  // every third step of n's values, shuffled, and misses between them
    for (std::uint64_t i = 0; i < 3000; i += 3) many.push_back({7 + 1000 * i, 7 + 1000 * i});
    for (std::uint64_t i = 0; i < 500; ++i) many.push_back({8 + 1000 * i, 8 + 1000 * i});
    std::shuffle(many.begin(), many.end(), std::mt19937(2));
    struct Case {
        std::uint32_t field;
        Ranges ranges;
    } cases[] = {
        {1, points({7, 2007, 2007, 1'000'007, 5, 8, 2'999'007, 3'000'007})},
        {1, many},
        {1, {{0, 6}, {1007, 1007}, {500'000, 600'000}, {550'000, 700'007}, {9, 8}}},
        {1, {{3'000'000, UINT64_MAX}, {0, 6}}},
        {1, {}},
        {2, points({0, 1, 2, 50, 99, 100})},
        {2, {{10, 19}, {15, 30}, {60, 60}, {0, 0}}},
        {3, points({0, 3, 6, 3 * 2048, 3 * 4999, 3 * 4999 + 1, 3 * 5000})},
        {3, {{0, 3 * 2047}, {3 * 2048 + 1, 3 * 2048 + 1}, {3 * 4095, UINT64_MAX}}},
        {3, {{3 * 100, 3 * 3000}, {3 * 2500, 3 * 4000}}},
    };
    for (std::size_t c = 0; c < std::size(cases); ++c) {
        const auto& [field, ranges] = cases[c];
        std::vector<std::uint32_t> want;
        for (std::uint32_t d = 0; d < kDocs; ++d)
            for (auto v : seg->fast_numbers(field, d))
                if (std::any_of(ranges.begin(), ranges.end(), [v](auto r) { return r.first <= v && v <= r.second; })) {
                    want.push_back(d);
                    break;
                }
        const auto packed = seg->fast_ranges(field, ranges);
        std::vector<std::uint32_t> whole, windowed;
        seg->fast_docs_in(field, packed, 0, UINT32_MAX, whole);
        for (std::uint32_t from = 0; from < kDocs; from += 1000)
            seg->fast_docs_in(field, packed, from, from + 1000, windowed);
        EXPECT_EQ(whole, want) << "case " << c;
        EXPECT_EQ(windowed, want) << "case " << c;
    }
    EXPECT_TRUE(seg->fast_ranges(0, points({1})).empty());  // no fast column
}

TEST(SegmentColumns, DocsAndFreqsMatchThePostings) {
    RamDirectory dir;
    auto seg = columns_segment(dir);
    ASSERT_TRUE(seg);
    std::vector<std::uint32_t> docs = {9}, freqs = {9};  // replaced, not appended to
    for (const char* word : {"common", "w"}) {
        std::string term(4, '\0');
        auto info = seg->term_info(term + word);
        ASSERT_TRUE(info);
        auto p = seg->postings(*info);
        ASSERT_TRUE(p);
        ASSERT_TRUE(seg->read_docs_and_freqs(*info, docs, freqs));
        EXPECT_EQ(docs, p->docs) << word;
        EXPECT_EQ(freqs, p->freqs) << word;
        info->has_freqs = false;
        ASSERT_TRUE(seg->read_docs_and_freqs(*info, docs, freqs));
        EXPECT_TRUE(freqs.empty());
        info->postings_offset += 1'000'000;  // past the file
        EXPECT_FALSE(seg->read_docs_and_freqs(*info, docs, freqs)) << word;
    }
}

// A damaged column whose document starts point past its values reads only the values there.
TEST(SegmentColumns, StartsPastTheValuesReadNothingBeyond) {
    RamDirectory dir;
    auto seg = columns_segment(dir);
    ASSERT_TRUE(seg);
    // Document 0 claims values 0..kDocs+40, the column holds kDocs; document 1 starts past its end.
    std::vector<std::uint64_t> starts(kDocs + 1, kDocs), values(kDocs);
    for (std::uint32_t i = 0; i < kDocs; ++i) values[i] = 300 + i;
    starts[0] = 0;
    starts[1] = kDocs + 40;
    Bytes fast;
    put_varint(fast, 1);
    put_u32_le(fast, 1);
    fast.push_back(0);
    pack_column(fast, starts);
    pack_column(fast, values);
    ASSERT_TRUE(dir.atomic_write(kSegmentId + ".fast", fast));
    auto r = SegmentReader::open(dir, kSegmentId);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ((*r)->fast_numbers(1, 0).size(), kDocs);
    EXPECT_EQ((*r)->fast_numbers(1, 1), std::vector<std::uint64_t>{});
    EXPECT_FALSE((*r)->fast_number(1, 1));
    std::uint32_t docs[] = {0, 1, 2};
    std::uint64_t got[3];
    std::uint8_t present[3];
    ASSERT_TRUE((*r)->fast_first_values(1, docs, 3, got, present));
    EXPECT_EQ(present[0], 1);
    EXPECT_EQ(got[0], 300u);
    EXPECT_EQ(present[1], 0);
    EXPECT_EQ(present[2], 0);
}

// A cursor over packed postings finds what a search of the decoded list finds, for lists ending
// in a whole block, in a part of one and in no block at all, and gives each document's
// frequency; cut short or with a broken block it stops as damaged, never reading past them.
TEST(SegmentColumns, PostingsCursorSeeksAsTheDecodedList) {
    std::mt19937 rng(5);
    for (std::uint32_t n : {1u, 127u, 128u, 129u, 300u, 1024u, 5000u}) {
        std::vector<std::uint32_t> docs, freqs, positions;
        for (std::uint32_t d = 0; docs.size() < n; ++d)
            if (rng() % 3 == 0) {
                docs.push_back(d);
                freqs.push_back(1 + rng() % 9);
            }
        Bytes idx, pos;
        auto info = append_postings(idx, pos, IndexRecord::WithFreqs, docs, freqs, positions);
        const std::uint32_t num_docs = docs.back() + 1;
        // Read through, and with the skips of its blocks, seeking short and long strides.
        auto skips = postings_skips(OwnedBytes(idx), n, num_docs);
        ASSERT_TRUE(skips);
        for (bool skipping : {false, true})
            for (std::uint32_t stride : {7u, 400u}) {
                PostingsCursor all(OwnedBytes(idx), n, true, num_docs, skipping ? skips : nullptr);
                for (std::uint32_t target = 0; target <= num_docs; target += 1 + rng() % stride) {
                    auto at = std::lower_bound(docs.begin(), docs.end(), target) - docs.begin();
                    ASSERT_EQ(all.seek(target), at < static_cast<std::ptrdiff_t>(n)) << n << " " << target;
                    if (at == static_cast<std::ptrdiff_t>(n)) break;
                    ASSERT_EQ(all.doc(), docs[at]) << n << " " << target;
                    ASSERT_EQ(all.freq(), freqs[at]) << n << " " << target;
                }
                EXPECT_FALSE(all.damaged());
            }
        // Skips past the last document end the cursor.
        PostingsCursor past(OwnedBytes(idx), n, true, num_docs, skips);
        EXPECT_FALSE(past.seek(num_docs));
        EXPECT_FALSE(past.seek(0));
        EXPECT_FALSE(past.damaged());
        PostingsCursor no_freqs(OwnedBytes(idx), n, false, num_docs);
        ASSERT_TRUE(no_freqs.seek(docs.back()));
        EXPECT_EQ(no_freqs.freq(), 1u);
        // Documents past the segment's count are damage.
        PostingsCursor beyond(OwnedBytes(idx), n, true, docs.back());
        EXPECT_FALSE(beyond.seek(docs.back()));
        EXPECT_TRUE(beyond.damaged());
        for (std::size_t cut : {std::size_t{0}, std::size_t{1}, idx.size() / 2, idx.size() - 1}) {
            PostingsCursor c(OwnedBytes(Bytes(idx.begin(), idx.begin() + cut)), n, true, num_docs);
            bool ok = c.seek(docs.back());
            std::uint32_t f = ok ? c.freq() : 0;
            EXPECT_TRUE(!ok || f == 0 || (c.doc() == docs.back() && f == freqs.back())) << n << " cut " << cut;
            if (!ok || f == 0) {
                EXPECT_TRUE(c.damaged()) << n << " cut " << cut;
            }
        }
        if (n >= 128) {
            Bytes wide = idx;
            wide[info.postings_offset] = 65;  // a width no block has
            PostingsCursor c(OwnedBytes(wide), n, true, num_docs);
            EXPECT_FALSE(c.seek(0));
            EXPECT_TRUE(c.damaged());
        }
    }
}

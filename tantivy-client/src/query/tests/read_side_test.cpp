/*
 * Tests the read path at two levels: first through the C++ types, then through the exported C
 * functions. The first half builds a searcher from lists of documents, turns a query or a filter
 * plan into a result stream, and compares batch lengths and ids with fixed expectations. The
 * second half writes an index folder to a temporary directory and reads it back through C calls
 * that return a status and fill Arrow structs. Both halves pull batches until the stream ends and
 * release each batch before asking for the next, because one ArrowArray variable is reused
 * throughout.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstring>
#include <filesystem>

#include "common/testing/scoped.hpp"
#include "tantivy-client/src/arrow_builder/arrow_builder.hpp"
#include "tantivy-client/src/exports/tantivy.h"
#include "tantivy-client/src/filter/filter.hpp"
#include "tantivy-client/src/open_file_cache.hpp"
#include "tantivy-client/src/query/query_parser.hpp"
#include "tantivy-client/src/query/tests/index_fixture.hpp"
#include "tantivy-client/src/stream/result_stream.hpp"

using namespace query_test;
using tantivy_client::arrow_builder::arrow_schema;
using tantivy_client::stream::ResultStream;
using tantivy_client::stream::StreamOptions;

namespace {

// Ids run from `from` to `from + n - 1`, and the body repeats the id, so numbered(10, 3) yields
// "doc 10", "doc 11" and "doc 12". The word "doc" therefore matches all of them, while a number
// picks out one. The attrs cell is left absent.
std::vector<Doc> numbered(std::uint64_t from, std::size_t n) {
    std::vector<Doc> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back({from + i, "doc " + std::to_string(from + i), "t", std::nullopt});
    return out;
}

// What a stream handed out: the batch lengths and, when the first column is the id, the ids.
struct Drained {
    std::vector<std::int64_t> lengths;
    std::vector<std::uint64_t> ids;
    std::vector<ArrowArray> kept;  // released by the caller when asked to keep batches
};

// Pulls until the stream reports an error or its end; an error is recorded as a test failure and
// the batches read so far are still returned. With `ids` left true, the first projected column
// must be the 64-bit id, since its buffer is read without checking the type.
Drained drain(ResultStream& s, bool ids = true) {
    Drained d;
    ArrowArray a{};
    for (;;) {
        auto r = s.next(&a);
        EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
        if (!r || !*r) break;
        d.lengths.push_back(a.length);
        if (ids && a.n_children > 0) {
            // Buffer 0 of a primitive Arrow column is the validity bitmap and buffer 1 holds the
            // values. The values are copied into `ids` here because releasing the batch below ends
            // the life of its buffers.
            const auto* v = static_cast<const std::uint64_t*>(a.children[0]->buffers[1]);
            d.ids.insert(d.ids.end(), v, v + a.length);
        }
        a.release(&a);
    }
    return d;
}

// Takes the searcher and options by value, so a test can keep its own copies, change an option and
// scan again. Without a query argument every document matches.
std::unique_ptr<ResultStream> scan(std::shared_ptr<const reader::Searcher> s, StreamOptions o,
                                   QueryPtr q = make(AllQuery{})) {
    auto r = ResultStream::create(std::move(s), std::move(q), std::move(o));
    EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
    return std::move(*r);
}

// Puts the id in column 0, which is where drain looks for it. A limit of nullopt means no limit,
// which differs from a limit of 0.
StreamOptions ids_only(std::optional<std::uint64_t> limit = std::nullopt) {
    StreamOptions o;
    o.projection = std::vector<std::string>{"id"};
    o.limit = limit;
    return o;
}

}  // namespace

// Pins how a projection becomes columns: the requested order is kept and a repeated name is
// repeated in the output. `_score` exists only for a search; in a plain scan it is dropped
// silently, so asking for it alone gives zero columns and no error, while an unknown name is an
// error.
TEST(ArrowSchema, Cases) {
    auto s = schema();
    struct Case {
        // nullopt selects the full schema, and a search then appends `_score` at the end. A vector
        // selects exactly the names it lists.
        std::optional<std::vector<std::string>> projection;
        bool search;
        std::string want;  // name:format,... or the error
    } cases[] = {
        {std::nullopt, false, "id:L body:u tag:u attrs:u"},
        {std::nullopt, true, "id:L body:u tag:u attrs:u _score:f"},
        {std::vector<std::string>{"tag", "_score", "id"}, true, "tag:u _score:f id:L"},
        {std::vector<std::string>{"tag", "_score", "id", "id"}, false, "tag:u id:L id:L"},
        {std::vector<std::string>{"_score"}, false, ""},
        {std::vector<std::string>{"nope"}, false, "An invalid argument was passed: 'unknown column 'nope''"},
    };
    for (const auto& c : cases) {
        auto r = arrow_schema(*s, c.projection, c.search);
        // Flattens the result into one string so that names, formats and order are compared
        // together. The formats are Arrow's codes: L for uint64, u for UTF-8 text with 32-bit
        // offsets, f for 32-bit float.
        std::string got;
        if (!r)
            got = r.error().to_string();
        else
            for (const auto& col : r->columns) got += (got.empty() ? "" : " ") + col.name + ":" + col.format;
        EXPECT_EQ(got, c.want);
    }
    auto full = *arrow_schema(*s, std::nullopt, true);
    ArrowSchema out{};
    arrow_builder::export_schema(full, &out);
    // Four index columns plus the score, which is why the score is child 4 below. The check is
    // fatal because those children are indexed next.
    ASSERT_EQ(out.n_children, 5);
    // Arrow describes a record batch as a struct, written "+s", whose children are the columns.
    EXPECT_STREQ(out.format, "+s");
    EXPECT_EQ(out.children[0]->flags, ARROW_FLAG_NULLABLE);
    EXPECT_EQ(out.children[4]->flags, 0);  // the score is never null
    out.release(&out);
}

// Pins where batches are cut: at 2048 rows, at the end of a segment and at the limit, whichever
// comes first.
TEST(ResultStream, BatchShapes) {
    auto one = build({numbered(0, 5000)});
    // 5000 rows split as 2048 + 2048 + 904.
    EXPECT_EQ(drain(*scan(one, ids_only())).lengths, (std::vector<std::int64_t>{2048, 2048, 904}));
    EXPECT_EQ(drain(*scan(one, ids_only(3000))).lengths, (std::vector<std::int64_t>{2048, 952}));
    // A limit of 0 ends the stream at once; no empty batch is handed out.
    EXPECT_TRUE(drain(*scan(one, ids_only(0))).lengths.empty());

    auto two = build({numbered(0, 70), numbered(70, 30)});
    auto d = drain(*scan(two, ids_only()));
    EXPECT_EQ(d.lengths, (std::vector<std::int64_t>{70, 30}));  // a batch stays in its segment
    EXPECT_EQ(d.ids.front(), 0u);
    EXPECT_EQ(d.ids.back(), 99u);
    // The limit counts across segments: the first gives its 70 rows, leaving 10 of the 80 for the
    // second.
    EXPECT_EQ(drain(*scan(two, ids_only(80))).lengths, (std::vector<std::int64_t>{70, 10}));
    auto second = scan(two, ids_only());
    // Segments are numbered from 0, so this keeps the 30 documents starting at id 70. The
    // restriction is set before the first batch is pulled.
    second->restrict_to_segment(1);
    d = drain(*second);
    EXPECT_EQ(d.lengths, (std::vector<std::int64_t>{30}));
    EXPECT_EQ(d.ids.front(), 70u);

    StreamOptions empty;  // no columns: only row counts
    // An empty vector is not the same as nullopt: it asks for no columns, whereas nullopt asks for
    // all of them. The batches still carry their lengths.
    empty.projection = std::vector<std::string>{};
    EXPECT_EQ(drain(*scan(two, empty)).lengths, (std::vector<std::int64_t>{70, 30}));
    StreamOptions counting;
    counting.count_only = true;
    auto c = scan(two, counting);
    ArrowArray a{};
    ASSERT_TRUE(*c->next(&a));
    // Counting keeps the shape of the full schema, but body comes back null in all 70 rows of the
    // first segment, so a consumer gets the row count without the text.
    EXPECT_EQ(a.n_children, 4);
    EXPECT_EQ(a.children[1]->null_count, 70);
    a.release(&a);
}

// Reads the exported buffers by hand to pin the memory layout a consumer depends on: validity
// bits, offsets and characters.
TEST(ResultStream, ConvertsEveryColumnAndJsonNullsToNull) {
    auto s = build({kFive});
    StreamOptions o;
    o.projection = std::vector<std::string>{"id", "tag", "attrs"};
    auto st = scan(s, o);
    ArrowArray a{};
    ASSERT_TRUE(*st->next(&a));
    ASSERT_EQ(a.length, 5);
    const auto* ids = static_cast<const std::uint64_t*>(a.children[0]->buffers[1]);
    EXPECT_EQ(ids[4], 5u);
    EXPECT_EQ(a.children[0]->buffers[0], nullptr);  // no nulls, no validity buffer
    const ArrowArray& tag = *a.children[1];
    const auto* off = static_cast<const std::int32_t*>(tag.buffers[1]);
    const char* chars = static_cast<const char*>(tag.buffers[2]);
    // Row r of a text column spans offsets r to r + 1, so this is the fourth row.
    EXPECT_EQ(std::string(chars + off[3], chars + off[4]), "c");
    const ArrowArray& attrs = *a.children[2];
    EXPECT_EQ(attrs.null_count, 3);  // absent, "{}" and ""
    const auto* valid = static_cast<const std::uint8_t*>(attrs.buffers[0]);
    // Arrow stores validity with the lowest bit first, so 0b01001 marks rows 0 and 3 as present
    // and rows 1, 2 and 4 as null, matching the null count of 3. The mask keeps the five bits that
    // belong to rows and ignores the rest of the byte.
    EXPECT_EQ(valid[0] & 0x1f, 0b01001);
    off = static_cast<const std::int32_t*>(attrs.buffers[1]);
    chars = static_cast<const char*>(attrs.buffers[2]);
    EXPECT_EQ(std::string(chars + off[0], chars + off[1]), R"({"color":"red","n":3})");
    EXPECT_EQ(off[1], off[2]);  // a null cell holds no characters
    a.release(&a);
}

// A search with a limit returns documents ranked by score, so its order must equal that of top_k
// for the same query. Without a limit the ranking is dropped and rows come in index order.
TEST(ResultStream, LimitedSearchGivesTheBestDocuments) {
    auto s = build({kFive, {{6, "dog dog dog", "z", std::nullopt}}});
    auto q = *parse_query("fox dog", s->schema());
    StreamOptions o;
    // The id goes first because drain reads column 0 as ids.
    o.projection = std::vector<std::string>{"id", "_score"};
    o.search = true;
    o.limit = 3;
    auto d = drain(*scan(s, o, q));
    EXPECT_EQ(d.ids, ids_of(*s, *top_k(*q, *s, 3)));
    o.limit.reset();  // unlimited: index order
    // Id 5 is missing because it does not match the query; id 6 comes last because it sits in the
    // second segment.
    EXPECT_EQ(drain(*scan(s, o, q)).ids, (std::vector<std::uint64_t>{1, 2, 3, 4, 6}));
}

// Checks the reader of filter JSON by itself, with no index involved. Numbers must be written as
// integers: 5.0 is refused as a limit even though its value is whole. Trailing text after the
// closing brace and repeated keys are errors too.
TEST(FilterJson, ReadingErrors) {
    struct Case {
        const char* text;
        const char* want;  // a part of the message
    } cases[] = {
        {R"({})", "missing field `filters`"},
        {R"({"filters":null})", "expected a sequence"},
        {R"({"filters":[],"filters":[]})", "duplicate field `filters`"},
        {R"({"filters":[],"limit":-1})", "expected u64"},
        {R"({"filters":[],"limit":5.0})", "expected u64"},
        {R"({"filters":[]} x)", "parse error"},
        {R"({"filters":[{"field":"id"}]})", "missing field `type`"},
        {R"({"filters":[{"type":"equal"}]})", "missing field `field`"},
        {R"({"filters":[{"field":"id","type":"regex"}]})",
         "unknown variant `regex`, expected one of `equal`, `not_equal`"},
        {R"([[],1,true,4])", "invalid length 4"},
    };
    for (const auto& c : cases) {
        auto r = filter::FilterDescriptor::from_json(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_NE(r.error().message.find(c.want), std::string::npos) << c.text << " -> " << r.error().message;
        EXPECT_TRUE(r.error().message.starts_with("invalid filter JSON: ")) << r.error().message;
    }
    // The brackets are never closed, so the nesting check has to fire while reading, before the
    // end of the input is reached.
    std::string deep = R"({"filters":[)";
    for (int i = 0; i < 130; ++i) deep += "[";
    EXPECT_NE(filter::FilterDescriptor::from_json(deep).error().message.find("recursion limit"), std::string::npos);
    // A descriptor may also be an array whose positions stand for the fields, here the filters and
    // then the limit. A filter type may likewise be written as an object with a null value, and
    // `exists` reads as IsNotNull.
    auto ok = filter::FilterDescriptor::from_json(R"([[{"field":"id","type":{"exists":null}}],7])");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->limit, 7u);
    EXPECT_EQ(ok->filters.at(0).type, filter::FilterType::IsNotNull);
}

// Every entry is answered exactly, also where the index holds no exact term: equality on
// tokenized text, null tests and JSON paths.
TEST(FilterPlan, AnswersEveryEntryExactly) {
    // Id 6 lives in its own segment and has a body that differs from "a dog" only in case.
    // Equality on body must leave it out, while a term match on "dog" must find it.
    auto s = build({kFive, {{6, "A Dog", "a", R"({"color":"red","n":10})"}}});
    // Some pairs worth knowing: an empty filter list matches everything, but an empty `in` or `or`
    // matches nothing. Equality on body compares the whole text, so "dog" finds no document. With
    // the JSON path `n`, values compare as numbers, so 10 passes "greater than 5", which a
    // comparison as text would reject. An `or` entry names a field, yet its nested entries decide
    // the result. 18446744073709551616 is one more than a u64 can hold.
    struct Case {
        std::string filters;
        std::vector<std::uint64_t> want;  // or empty with an error
        std::string error = {};
    } cases[] = {
        {R"([])", {1, 2, 3, 4, 5, 6}},
        {R"([{"field":"id","type":"greater_than","value":1},{"field":"id","type":"less_than_or_equal","value":4}])",
         {2, 3, 4}},
        {R"([{"field":"id","type":"greater_than","value":5},{"field":"id","type":"greater_than","value":3}])",
         {4, 5, 6}},
        {R"([{"field":"id","type":"in","values":[2,6,9]}])", {2, 6}},
        {R"([{"field":"id","type":"in","values":[]}])", {}},
        {R"([{"field":"tag","type":"not_equal","value":"a"}])", {2, 4, 5}},
        {R"([{"field":"body","type":"equal","value":"a dog"}])", {3}},
        {R"([{"field":"body","type":"equal","value":"dog"}])", {}},
        {R"([{"field":"body","type":"greater_than_or_equal","value":"n"}])", {1, 4, 5}},
        {R"([{"field":"body","type":"like_term","value":"dog"}])", {2, 3, 4, 6}},
        {R"([{"field":"body","type":"like_all_terms","value":"quick  dog"}])", {4}},
        {R"([{"field":"tag","type":"like_prefix","value":"b"}])", {2, 5}},
        {R"([{"field":"attrs","type":"is_null"}])", {2, 3, 5}},
        {R"([{"field":"attrs","type":"exists"}])", {1, 4, 6}},
        {R"([{"field":"attrs","type":"equal","value":"red","json_path":["color"]}])", {1, 6}},
        {R"([{"field":"attrs","type":"greater_than","value":5,"json_path":["n"]}])", {6}},
        {R"([{"field":"id","type":"or","filters":[{"field":"body","type":"equal","value":"a dog"},
             {"field":"tag","type":"equal","value":"c"}]}])",
         {3, 4}},
        {R"([{"field":"id","type":"or","filters":[]}])", {}},
        {R"([{"field":"id","type":"equal","value":5.0}])", {}, "expected u64, got 5.0"},
        {R"([{"field":"id","type":"equal","value":18446744073709551616}])", {}, "expected u64"},
        {R"([{"field":"id","type":"equal"}])", {}, "Equal filter on 'id' missing 'value'"},
        {R"([{"field":"nope","type":"exists"}])", {}, "unknown field 'nope'"},
        {R"([{"field":"id","type":"in"}])", {}, "IN filter on 'id' missing 'values'"},
        {R"([{"field":"id","type":"or"}])", {}, "OR filter missing 'filters' array"},
        {R"([{"field":"body","type":"like_prefix","value":3}])", {}, "like_prefix value must be a string"},
    };
    for (const auto& c : cases) {
        const std::string text = R"({"filters":)" + c.filters + "}";
        auto plan = filter::build_plan_from_json(s, text);
        // An empty `error` means the plan must succeed, which lets a case with an empty `want`
        // stand for a valid filter that matches nothing.
        if (!c.error.empty()) {
            ASSERT_FALSE(plan) << text;
            EXPECT_NE(plan.error().message.find(c.error), std::string::npos) << plan.error().message;
            continue;
        }
        ASSERT_TRUE(plan) << text << ": " << plan.error().to_string();
        StreamOptions o = ids_only();
        // A plan has two halves, and both must reach the stream: the query selects candidates and
        // the residual is applied on top. Passing the query alone could let through rows that the
        // residual would remove. Only the id is projected, so filters on body, tag or attrs must
        // work without their column being in the output.
        o.residual = plan->residual;
        EXPECT_EQ(drain(*scan(s, o, plan->query)).ids, c.want) << text;
    }
}

// Runs the C functions over three segments of 5, 3 and 2 documents, then goes through their error
// messages.
TEST(ReadExports, SchemasCountsAndStreams) {
    qm::testing::TempDir tmp{"read-exports"};
    const std::string root = (tmp.path() / "i").string();
    write_folder(root, {kFive, numbered(10, 3), numbered(20, 2)});
    const char* p = root.c_str();

    ArrowSchema schema{};
    ASSERT_EQ(tantivy_get_search_schema(p, &schema), 0);
    // The search schema adds the score to the four index columns.
    EXPECT_EQ(schema.n_children, 5);
    EXPECT_STREQ(schema.children[4]->name, "_score");
    schema.release(&schema);
    EXPECT_EQ(tantivy_segment_count(p), 3);
    // The count ignores the descriptor's limit: all 10 documents are counted although the limit is
    // 1.
    EXPECT_EQ(tantivy_count(p, R"({"filters":[],"limit":1})"), 10);
    EXPECT_EQ(tantivy_count(p, R"({"filters":[{"field":"body","type":"equal","value":"a dog"}]})"), 1);

    ArrowArrayStream st{};
    ASSERT_EQ(tantivy_scan_start(p, R"({"filters":[{"field":"id","type":"greater_than","value":3}],"limit":4})",
                                 R"(["id"])", &st),
              0)
        << tantivy_last_error();
    std::vector<std::uint64_t> ids;
    ArrowArray a{};
    // In the Arrow stream protocol the end is a successful call that leaves `release` null, so
    // both conditions are needed: the first stops on an error, the second at the end.
    while (st.get_next(&st, &a) == 0 && a.release) {
        const auto* v = static_cast<const std::uint64_t*>(a.children[0]->buffers[1]);
        ids.insert(ids.end(), v, v + a.length);
        a.release(&a);
    }
    st.release(&st);
    // Ids 4 and 5 come from the first segment and 10 and 11 from the second, where the limit of 4
    // stops the scan.
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{4, 5, 10, 11}));

    ASSERT_EQ(tantivy_search_start(p, "doc 11", R"(["id","_score"])", 2, &st), 0) << tantivy_last_error();
    ASSERT_EQ(st.get_next(&st, &a), 0);
    ASSERT_EQ(a.length, 2);
    // Several bodies contain "doc", but only id 11 contains both words, so it ranks first.
    EXPECT_EQ(static_cast<const std::uint64_t*>(a.children[0]->buffers[1])[0], 11u);
    a.release(&a);
    st.release(&st);

    // A null projection asks for all columns including the score, and a limit of -1 means no
    // limit. Segment 2 holds ids 20 and 21, both of which match.
    ASSERT_EQ(tantivy_search_segment_start(p, 2, "doc", nullptr, -1, &st), 0) << tantivy_last_error();
    ASSERT_EQ(st.get_next(&st, &a), 0);
    EXPECT_EQ(a.length, 2);
    EXPECT_EQ(a.n_children, 5);
    a.release(&a);
    // Releasing a stream before its end is allowed; no further batch is pulled here. The same
    // struct is then free to be filled by another start call.
    st.release(&st);

    const std::string missing = (tmp.path() / "missing").string();
    // The bad path sits between two good ones, so the error must name index 1 rather than the
    // first or last entry.
    const char* paths[] = {p, missing.c_str(), p};
    // `want` is the start of the message, so it also pins the step named in front, such as "scan
    // start" or "path resolution". Some cases pass two bad arguments to fix the order of checks: a
    // null out stream is reported before a null path, and a negative count before a null array.
    // UINT64_MAX must show up in full, so the segment number may not be narrowed on the way.
    struct Case {
        std::function<std::int64_t()> call;
        std::string want;
    } cases[] = {
        {[&] { return tantivy_scan_start(nullptr, "{}", nullptr, nullptr); }, "out_stream is null"},
        {[&] { return tantivy_scan_start(nullptr, "{}", nullptr, &st); }, "null pointer"},
        {[&] { return tantivy_scan_start(p, R"({"filters":[]})", "[1", &st); }, "json: "},
        {[&] { return tantivy_scan_start(p, R"({"filters":[]})", R"(["nope"])", &st); },
         "scan start: An invalid argument was passed: 'unknown column 'nope''"},
        {[&] { return tantivy_scan_start(p, "{}", nullptr, &st); },
         "scan start: An invalid argument was passed: 'invalid filter JSON: missing field `filters`'"},
        {[&] { return tantivy_scan_segment_start(p, 3, R"({"filters":[]})", nullptr, &st); },
         "tantivy: An invalid argument was passed: 'segment_ord 3 out of range (index has 3 segments)'"},
        {[&] { return tantivy_scan_segment_start(p, UINT64_MAX, R"({"filters":[]})", nullptr, &st); },
         "tantivy: An invalid argument was passed: 'segment_ord 18446744073709551615 out of range (index has 3 "
         "segments)'"},
        {[&] { return tantivy_search_segment_start(p, 0, "body:(", nullptr, -1, &st); },
         "filter: An invalid argument was passed: 'query parse error"},
        {[&] { return tantivy_search_start(p, "body:(", nullptr, -1, &st); },
         "search start: An invalid argument was passed: 'query parse error"},
        {[&] { return tantivy_get_schema(p, nullptr); }, "out_schema is null"},
        {[&] { return tantivy_open_batch(nullptr, -1); }, "path_count must be >= 0, got -1"},
        {[&] { return tantivy_open_batch(nullptr, 1); }, "paths array is null"},
        {[&] { return tantivy_open_batch(paths, 3); }, "open failed for path[1] = " + missing + ": "},
        {[&] { return tantivy_count((tmp.path() / "x*").c_str(), R"({"filters":[]})"); },
         "path resolution: An invalid argument was passed: 'no indexes found matching"},
        {[&] { return tantivy_warmup((tmp.path() / "x*").c_str()); }, "path resolution: "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.call(), -1) << c.want;
        // Read directly after the failing call, before another exported call can replace the
        // message.
        const char* e = tantivy_last_error();
        ASSERT_NE(e, nullptr) << c.want;
        EXPECT_TRUE(std::string(e).starts_with(c.want)) << e;
    }
    // With a count of 0 the array is not needed, so null is accepted here, unlike the case above
    // with a count of 1.
    EXPECT_EQ(tantivy_open_batch(nullptr, 0), 0);
    EXPECT_EQ(tantivy_open_batch(paths, 1), 0);
    EXPECT_EQ(tantivy_warmup(p), 0);
}

// An index of more segment files than the process may hold open reads whole: files are opened
// as reads reach them, and only as many are kept open as the cache of open files holds.
TEST(ReadExports, ManySegmentsReadUnderALowOpenFileLimit) {
    // The index is written under the normal limit; only the reads run under the lowered one. From
    // there until the limit is restored the checks are EXPECT, because a fatal ASSERT would return
    // early and leave the whole process with the low limit.
    qm::testing::TempDir tmp{"many-segments"};
    const std::string root = (tmp.path() / "i").string();
    const std::size_t room = tantivy_client::OpenFileCache::global().capacity();
    std::size_t open_now = 0;
    // The kernel lists this process's open descriptors here, one entry each. The count includes
    // the one the listing itself uses.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++open_now;
    // Leaves room for what is already open, a full cache and 48 more descriptors for files held
    // outside it.
    const std::size_t limit = open_now + room + 48;
    // With 10 descriptors open and a cache of 100, the limit is 158 and there are 158 / 4 + 8 = 47
    // segments. At four files each that makes 188, above the limit; the added 8 more than covers
    // the rounding of the division.
    const std::size_t segments = limit / 4 + 8;  // four files a segment kept open would pass the limit
    std::vector<std::vector<Doc>> docs;
    for (std::size_t i = 0; i < segments; ++i) docs.push_back(numbered(2 * i, 2));
    write_folder(root, docs);
    // Empties the caches so that the reads below have to open the files again under the low limit.
    tantivy_cache_clear();

    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit lowered = before;
    // Only the soft limit changes. The hard limit stays as it was, so an unprivileged process can
    // raise the soft one back afterwards.
    lowered.rlim_cur = limit;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const char* p = root.c_str();
    EXPECT_EQ(tantivy_segment_count(p), static_cast<std::int64_t>(segments));
    EXPECT_EQ(tantivy_count(p, R"({"filters":[]})"), static_cast<std::int64_t>(2 * segments)) << tantivy_last_error();
    // Every stored body, then a ranked search over every segment.
    std::uint64_t rows = 0, scored = 0;
    ArrowArrayStream st{};
    ArrowArray a{};
    EXPECT_EQ(tantivy_scan_start(p, R"({"filters":[]})", R"(["body"])", &st), 0) << tantivy_last_error();
    // If the start call failed, `release` is still null and the loop is skipped instead of calling
    // through a null pointer.
    while (st.release && st.get_next(&st, &a) == 0 && a.release) {
        rows += static_cast<std::uint64_t>(a.length);
        a.release(&a);
    }
    if (st.release) st.release(&st);
    EXPECT_EQ(tantivy_search_start(p, "doc", R"(["id"])", -1, &st), 0) << tantivy_last_error();
    while (st.release && st.get_next(&st, &a) == 0 && a.release) {
        scored += static_cast<std::uint64_t>(a.length);
        a.release(&a);
    }
    if (st.release) st.release(&st);
    // Checked after every segment has been read, so files must have been closed along the way to
    // stay within the capacity.
    EXPECT_LE(tantivy_client::OpenFileCache::global().open_count(), room);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
    EXPECT_EQ(rows, 2 * segments);
    EXPECT_EQ(scored, 2 * segments);
    tantivy_cache_clear();
}

namespace {

// Every batch of a stream, or the stream's error.
struct Read {
    std::vector<std::string> texts;  // of the last column, "NULL" for a null
    std::string error;
};

// Reads the last column as text with 32-bit offsets, so a projection must end with a text column.
// The stream is released here, and the caller must not release it again.
Read read_stream(ArrowArrayStream& st) {
    Read out;
    ArrowArray a{};
    while (true) {
        if (st.get_next(&st, &a) != 0) {
            // The message belongs to the stream, so it is copied into a string before the stream
            // is released.
            out.error = st.get_last_error(&st);
            break;
        }
        if (!a.release) break;
        const auto& c = *a.children[a.n_children - 1];
        const auto* offsets = static_cast<const std::int32_t*>(c.buffers[1]);
        for (std::int64_t r = 0; r < c.length; ++r) {
            // A missing bitmap means that no value is null. Otherwise row r is bit r % 8 of byte r
            // / 8, so row 10 is bit 2 of byte 1.
            const bool valid = !c.buffers[0] || (static_cast<const std::uint8_t*>(c.buffers[0])[r / 8] >> (r % 8)) & 1;
            out.texts.push_back(valid ? std::string(static_cast<const char*>(c.buffers[2]) + offsets[r],
                                                    static_cast<std::size_t>(offsets[r + 1] - offsets[r]))
                                      : "NULL");
        }
        a.release(&a);
    }
    st.release(&st);
    return out;
}

}  // namespace

// An index another program wrote with text that is not UTF-8: what is read as text is checked
// first. A stored value that is not UTF-8 is the read's error, a fast column's word reads as no
// value, and statistics pass such words over.
TEST(ReadExports, TextThatIsNotUtf8IsNeverHandedOn) {
    qm::testing::TempDir tmp{"read-utf8"};
    const std::string root = (tmp.path() / "i").string();
    // The second document carries the malformed body and tag; its neighbours are well formed, so
    // the test shows what happens to rows around a bad one. "common " is 7 bytes long, hence index
    // 7 in the expected message, and "document 1" counts from 0.
    write_folder(root, {{{1, "common pad0", "b", R"({"k":"v"})"},
                         {2, "common \xff\xfe pad1", "\xc3", R"({"k":"\xed\xa0\x80"})"},
                         {3, "common pad2", "z", std::nullopt}}});
    const char* p = root.c_str();
    const char* all = R"({"filters":[]})";
    struct Case {
        const char* projection;
        std::vector<std::string> texts;
        std::string error;
    } cases[] = {
        {R"(["id","tag"])", {"b", "NULL", "z"}, ""},
        // The batch fails whole.
        {R"(["tag","id","body"])",
         {},
         "stored text of field 'body' in document 1 is not UTF-8: invalid utf-8 sequence of 1 bytes from index 7"},
        // A JSON cell that is not UTF-8 is no object, stored as none.
        {R"(["attrs"])", {R"({"k":"v"})", "NULL", "NULL"}, ""},
    };
    for (const auto& c : cases) {
        ArrowArrayStream st{};
        ASSERT_EQ(tantivy_scan_start(p, all, c.projection, &st), 0) << tantivy_last_error();
        auto got = read_stream(st);
        EXPECT_EQ(got.texts, c.texts) << c.projection;
        EXPECT_NE(got.error.find(c.error), std::string::npos) << c.projection << ": " << got.error;
        // Searching for an empty string succeeds in any text, so the check above proves nothing
        // when no error is expected. This one makes sure that an error appears exactly when the
        // case names one.
        EXPECT_EQ(got.error.empty(), c.error.empty()) << c.projection << ": " << got.error;
    }
    ArrowArrayStream st{};
    ASSERT_EQ(tantivy_search_start(p, "common", R"(["id","body"])", 10, &st), 0) << tantivy_last_error();
    // The ranked search reads stored bodies too and must report the same failure as the scan.
    EXPECT_NE(read_stream(st).error.find("stored text of field 'body'"), std::string::npos);
    // Counting succeeds on the same index because it hands out no text.
    EXPECT_EQ(tantivy_count(p, all), 3);
    char* stats = nullptr;
    ASSERT_EQ(tantivy_get_column_stats(p, &stats), 0) << tantivy_last_error();
    // The byte 0xc3 sorts after "z", so the maximum would differ if the malformed tag took part.
    EXPECT_NE(std::string(stats).find(R"({"column":"tag","min":"b","max":"z"})"), std::string::npos) << stats;
    // The statistics string is handed over to the caller, who gives it back through this function.
    tantivy_free_string(stats);
}

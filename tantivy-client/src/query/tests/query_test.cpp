#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>

#include "common/testing/scoped.hpp"
#include "tantivy-client/fts/fieldnorm.hpp"
#include "tantivy-client/src/filter/filter.hpp"
#include "tantivy-client/src/query/phrase_match.hpp"
#include "tantivy-client/src/query/query_parser.hpp"
#include "tantivy-client/src/query/tests/index_fixture.hpp"
#include "tantivy-client/src/reader/doc_values.hpp"

using namespace tantivy_client;
using namespace tantivy_client::fts;
using namespace tantivy_client::query;
using namespace fts_test;

using namespace query_test;

TEST(QueryParser, Cases) {
    auto s = schema();
    struct Case {
        const char* text;
        const char* printed;  // empty: the text is refused with this fragment in `error`
        const char* error = "";
    };
    const Case cases[] = {
        {"fox", "(body:fox tag:fox)"},  // every indexed text field, raw ones untokenized
        {"Fox dog", "((body:fox tag:Fox) (body:dog tag:dog))"},
        {"+body:fox -body:dog", "(+body:fox -body:dog)"},
        {"body:fox AND body:dog OR body:cat", "((+body:fox +body:dog) body:cat)"},
        {"id:-1", "", "not a valid value for field 'id'"},  // a negative value, not a negated clause
        {"((fox^1e30)^1e30)^0", "(body:fox tag:fox)^0"},
        {"NOT body:fox", "(-body:fox)"},
        {"body:\"quick fox\"", "body:\"quick fox\""},
        {"body:(quick OR dog)^2", "(body:quick body:dog)^2"},
        {"id:[2 TO 4}", "id:[2 TO 4}"},
        {"id:{* TO 3]", "id:{* TO 3]"},
        {"tag:a", "tag:a"},
        {"tag:\"x y\"", "tag:x y"},
        {"id:7", "id:7"},
        {"attrs.color:red", "(attrs:\0"},
        {"", "", "empty query"},
        {"   ", "", "empty query"},
        {"\"open", "", "unbalanced quote"},
        {"(fox", "", "unbalanced parenthesis"},
        {"fox)", "", "unexpected ')'"},
        {"id:[1 TO 2", "", "unbalanced range"},
        {"nope:fox", "", "unknown field 'nope'"},
        {"AND", "", "operator without a term"},
        {"fox OR", "", "OR without a right-hand side"},
        {"+", "", "operator without a term"},
        {"/a.*/", "", "regular expressions"},
        {"fo*", "", "wildcard"},
        {"fox~2", "", "fuzzy"},
        {"id:abc", "", "not a valid value for field 'id'"},
        {"id:5.0", "", "not a valid value"},
        {"id:18446744073709551616", "", "not a valid value"},
        {"fox^x", "", "boost"},
        {"body:", "", "expected a value"},
    };
    for (const auto& c : cases) {
        auto q = parse_query(c.text, *s);
        if (*c.printed == '\0' || std::string(c.printed).empty()) {
            ASSERT_FALSE(q) << c.text;
            EXPECT_NE(q.error().message.find("query parse error: "), std::string::npos) << q.error().message;
            EXPECT_NE(q.error().message.find(c.error), std::string::npos) << c.text << ": " << q.error().message;
        } else {
            ASSERT_TRUE(q) << c.text << ": " << q.error().message;
            EXPECT_TRUE(describe(**q, *s).starts_with(c.printed)) << c.text << " -> " << describe(**q, *s);
        }
    }
}

// Mixed operators against an oracle over every subset of four words, one document each: the
// document's id is the subset's bit mask.
TEST(QueryParser, MixedOperatorsMatchAnOracle) {
    const char* words[] = {"ant", "bee", "cat", "dog"};
    std::vector<Doc> docs;
    for (std::uint64_t m = 0; m < 16; ++m) {
        std::string body = "zz";
        for (int w = 0; w < 4; ++w)
            if (m & (1u << w)) body += std::string(" ") + words[w];
        docs.push_back({m, body, "t", std::nullopt});
    }
    auto s = build({docs});
    struct Case {
        const char* query;  // a b c d stand for the four words
        bool (*want)(bool a, bool b, bool c, bool d);
    };
    const Case cases[] = {
        {"a AND b OR c", [](bool a, bool b, bool c, bool) { return (a && b) || c; }},
        {"a OR b AND c", [](bool a, bool b, bool c, bool) { return a || (b && c); }},
        {"a b AND c", [](bool a, bool b, bool c, bool) { return a || (b && c); }},
        {"a AND b OR c AND d", [](bool a, bool b, bool c, bool d) { return (a && b) || (c && d); }},
        {"a AND b AND c OR d", [](bool a, bool b, bool c, bool d) { return (a && b && c) || d; }},
        {"a AND NOT b OR c", [](bool a, bool b, bool c, bool) { return (a && !b) || c; }},
        {"NOT a AND b OR c", [](bool a, bool b, bool c, bool) { return (!a && b) || c; }},
        {"-a AND -b OR c", [](bool a, bool b, bool c, bool) { return (!a && !b) || c; }},
        {"a AND -b OR c AND +d", [](bool a, bool b, bool c, bool d) { return (a && !b) || (c && d); }},
        {"(a OR b) AND c", [](bool a, bool b, bool c, bool) { return (a || b) && c; }},
        {"a AND (b OR c) OR d", [](bool a, bool b, bool c, bool d) { return (a && (b || c)) || d; }},
        {"a OR b -c", [](bool a, bool b, bool c, bool) { return (a || b) && !c; }},
        {"+a b", [](bool a, bool, bool, bool) { return a; }},
        {"+a -b c", [](bool a, bool b, bool, bool) { return a && !b; }},
        {"+a OR b AND c", [](bool a, bool, bool, bool) { return a; }},
        {"a AND b", [](bool a, bool b, bool, bool) { return a && b; }},
        {"NOT a", [](bool a, bool, bool, bool) { return !a; }},
    };
    for (const auto& c : cases) {
        std::string text;
        for (const char* p = c.query; *p; ++p)
            text += (*p >= 'a' && *p <= 'd' && (p == c.query || !std::isalpha(p[-1])) && !std::isalpha(p[1]))
                        ? std::string(words[*p - 'a'])
                        : std::string(1, *p);
        auto q = parse_query(text, s->schema());
        ASSERT_TRUE(q) << text << ": " << q.error().message;
        auto h = execute(**q, *s, *s->segments()[0], false);
        ASSERT_TRUE(h) << text;
        std::vector<std::uint64_t> got, want;
        for (auto d : h->docs) got.push_back(s->segments()[0]->fast_numbers(0, d).at(0));
        for (std::uint64_t m = 0; m < 16; ++m)
            if (c.want(m & 1, m & 2, m & 4, m & 8)) want.push_back(m);
        EXPECT_EQ(got, want) << text;
    }
}

// A token too long to be indexed keeps its place in a phrase, as it does in the document.
TEST(Queries, PhraseAcrossATokenTooLongToIndex) {
    const std::string huge(300, 'x');
    auto s = build({{{1, "alpha " + huge + " beta", "t", std::nullopt}, {2, "alpha beta", "t", std::nullopt}}});
    for (auto [text, want] : {std::pair{"\"alpha " + huge + " beta\"", std::vector<std::uint64_t>{1}},
                              std::pair{std::string("\"alpha beta\""), std::vector<std::uint64_t>{2}}}) {
        auto q = parse_query("body:" + text, s->schema());
        ASSERT_TRUE(q) << q.error().message;
        auto h = execute(**q, *s, *s->segments()[0], false);
        ASSERT_TRUE(h);
        std::vector<std::uint64_t> ids;
        for (auto d : h->docs) ids.push_back(s->segments()[0]->fast_numbers(0, d).at(0));
        EXPECT_EQ(ids, want) << text.substr(0, 20);
    }
}

// Phrases over words of unequal frequency, in documents long enough that a term's positions
// span many packed blocks and over lists long enough that seeks pass blocks over, match the
// documents a plain scan finds.
TEST(Queries, PhrasesMatchAScanOfTheDocuments) {
    const char* words[] = {"a", "b", "c", "d"};
    std::mt19937 rng(7);
    std::vector<std::vector<std::string>> texts;
    std::vector<std::vector<Doc>> segs(2);
    for (std::uint64_t id = 0; id < 6000; ++id) {
        const std::size_t len = id % 500 == 0 ? 400 : rng() % 12;
        std::vector<std::string> tokens;
        std::string body;
        for (std::size_t i = 0; i < len; ++i) {
            const auto r = rng() % 16;
            // "e" only in one document of 300, so that a phrase with it seeks past whole blocks.
            tokens.push_back(id % 300 == 7 && i == 1 ? "e" : words[r < 8 ? 0 : r < 12 ? 1 : r < 15 ? 2 : 3]);
            body += (i ? " " : "") + tokens.back();
        }
        texts.push_back(tokens);
        segs[id % 2].push_back({id, body, "t", std::nullopt});
    }
    auto s = build(segs);
    for (std::string phrase : {"a b", "d a", "b a c", "a a", "c d b", "a a a", "e a", "a e b"}) {
        std::vector<std::string> want_words;
        for (std::size_t i = 0; i < phrase.size(); i += 2) want_words.push_back(phrase.substr(i, 1));
        std::set<std::uint64_t> want;
        for (std::uint64_t id = 0; id < texts.size(); ++id) {
            const auto& t = texts[id];
            for (std::size_t i = 0; i + want_words.size() <= t.size(); ++i)
                if (std::equal(want_words.begin(), want_words.end(), t.begin() + static_cast<std::ptrdiff_t>(i)))
                    want.insert(id);
        }
        auto q = parse_query("body:\"" + phrase + "\"", s->schema());
        ASSERT_TRUE(q) << q.error().message;
        std::set<std::uint64_t> got;
        for (const auto& seg : s->segments()) {
            auto h = execute(**q, *s, *seg, true);
            ASSERT_TRUE(h) << h.error().message;
            for (std::size_t i = 0; i < h->docs.size(); ++i) {
                ASSERT_GT(h->scores[i], 0.0f);
                got.insert(seg->fast_numbers(0, h->docs[i]).at(0));
            }
        }
        EXPECT_EQ(got, want) << phrase;
        EXPECT_FALSE(want.empty()) << phrase;
    }
}

std::string repeat(const std::string& word, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? " " : "") + word;
    return out;
}

// The phrase matcher against trying every place: texts of two or three words with runs and
// repeats, phrases with repeated words, gaps (tokens too long to index), words out of order and
// two words at one place.
TEST(PhraseMatcher, CountsThePlacesATryAtEachFinds) {
    std::mt19937 rng(5);
    for (int round = 0; round < 3000; ++round) {
        const std::uint32_t alphabet = 1 + rng() % 3, len = rng() % (round % 2 ? 40 : 300);
        std::vector<std::vector<std::uint32_t>> positions(alphabet);
        std::vector<int> text;
        for (std::uint32_t p = 0; p < len; ++p) {
            const int t = static_cast<int>(rng() % (alphabet + 1)) - 1;  // -1: another word
            text.push_back(t);
            if (t >= 0) positions[static_cast<std::size_t>(t)].push_back(p);
        }
        const std::size_t words = 1 + rng() % 12;
        std::vector<std::uint32_t> slots;
        std::vector<std::int64_t> offsets;
        std::int64_t at = 0;
        for (std::size_t k = 0; k < words; ++k) {
            slots.push_back(rng() % alphabet);
            offsets.push_back(at);
            const auto step = rng() % 10;
            at += step == 0 ? 0 : step == 1 ? 2 : 1;  // now and then two words at one place, or a gap
        }
        if (words > 1 && rng() % 6 == 0) std::swap(offsets[0], offsets[words - 1]);
        std::uint32_t want = 0;
        for (std::int64_t start = -64; start < 400; ++start) {
            bool ok = true;
            for (std::size_t k = 0; k < words && ok; ++k) {
                const std::int64_t p = start + offsets[k] - offsets[0];
                ok = p >= 0 && p < static_cast<std::int64_t>(len) && text[static_cast<std::size_t>(p)] == int(slots[k]);
            }
            want += ok;
        }
        PhraseMatcher m(slots, offsets);
        ASSERT_EQ(m.count(positions), want) << "round " << round;
    }
}

// A phrase's words count as clauses, so that no quotes make a query of unbounded cost.
TEST(QueryParser, ClauseCountIsLimited) {
    auto s = schema();
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {repeat("fox", 1024), true},
        {repeat("fox", 1025), false},
        {"\"" + repeat("fox", 1024) + "\"", true},
        {"\"" + repeat("fox", 1025) + "\"", false},
        {"body:\"" + repeat("fox", 1025) + "\"", false},
        {"quick \"" + repeat("fox", 1023) + "\"", true},
        {"quick \"" + repeat("fox", 1024) + "\"", false},
        {"attrs.color:\"" + repeat("red", 1025) + "\"", false},
    };
    for (const auto& c : cases) {
        auto q = parse_query(c.text, *s);
        EXPECT_EQ(q.has_value(), c.ok) << c.text.substr(0, 30) << " (" << c.text.size() << " bytes)";
        if (!q) {
            EXPECT_NE(q.error().message.find("more than 1024 clauses"), std::string::npos) << q.error().message;
        }
    }
}

// A phrase repeating one word reads that word once and its positions only for documents holding
// it often enough: under a bound far below the word's postings, it answers.
TEST(Queries, RepeatedPhraseWordsAnswerUnderALowMemoryBound) {
    std::vector<Doc> docs;
    for (std::uint64_t id = 0; id < 3000; ++id) docs.push_back({id, repeat("w", int(id % 7) + 1) + " end", "t", {}});
    auto s = build({docs});
    auto ids = [&](const std::string& text) -> std::size_t {
        auto q = parse_query("body:\"" + text + "\"", s->schema());
        EXPECT_TRUE(q) << q.error().message;
        auto top = top_k(**q, *s, 10000);
        EXPECT_TRUE(top) << top.error().message;
        return top ? top->size() : 0;
    };
    qm::testing::ScopedEnv limit("TANTIVY_QUERY_MEMORY_BYTES", "64KiB");
    EXPECT_EQ(ids(repeat("w", 6)), 856u);  // the documents of six or seven
    EXPECT_EQ(ids(repeat("w", 8)), 0u);
    EXPECT_EQ(ids("w end"), 3000u);
    EXPECT_EQ(ids("w w w w w w w end"), 428u);
}

// The bound counts what a query holds at once: every kind streams its postings, so searches over
// every document answer under a bound far below their terms' postings (160,000 of them here, and
// for the 200 one-value ranges of an IN filter a full segment each by an estimate), while a
// ranking asked to keep more hits than the bound holds stops with its error.
TEST(Queries, TheMemoryBoundCountsWhatIsHeldAtOnce) {
    std::vector<Doc> docs;
    for (std::uint64_t id = 0; id < 20000; ++id)
        docs.push_back({id, "a b c d w" + std::to_string(id % 7), "t" + std::to_string(id % 3), {}});
    auto s = build({docs, docs});
    std::string in;
    for (int i = 0; i < 200; ++i) in += (i ? "," : "") + std::to_string(i * 37);
    auto plan = filter::build_plan_from_json(s, R"({"filters":[{"field":"id","type":"in","values":[)" + in + "]}]}");
    ASSERT_TRUE(plan) << plan.error().message;
    qm::testing::ScopedEnv limit("TANTIVY_QUERY_MEMORY_BYTES", "256KiB");
    struct Case {
        const char* text;
        std::uint64_t count;
    } cases[] = {
        {"a b c d", 40000},          {"a AND b AND c AND d", 40000},        {"a AND (w1 OR tag:t2)", 2 * 8571},
        {"body:\"a b c d\"", 40000}, {"a -w3", 40000 - 2 * 2857},           {"id:[100 TO 19999]", 2 * 19900},
        {"body:[a TO c]", 40000},    {"tag:[t1 TO t2]", 2 * (6667 + 6666)}, {"*", 40000},
    };
    for (const auto& c : cases) {
        auto q = parse_query(c.text, s->schema());
        ASSERT_TRUE(q) << c.text;
        auto top = top_k(**q, *s, 10);
        ASSERT_TRUE(top) << c.text << ": " << top.error().message;
        EXPECT_EQ(top->size(), 10u) << c.text;
        auto n = count(**q, *s);
        ASSERT_TRUE(n) << c.text << ": " << n.error().message;
        EXPECT_EQ(*n, c.count) << c.text;
    }
    auto ids = count(*plan->query, *s);
    ASSERT_TRUE(ids) << ids.error().message;
    EXPECT_EQ(*ids, 400u);
    auto all = parse_query("a", s->schema());
    auto refused = top_k(**all, *s, 100000);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("more than its limit of 256 KiB (TANTIVY_QUERY_MEMORY_BYTES)"),
              std::string::npos)
        << refused.error().message;
    qm::testing::ScopedEnv lifted("TANTIVY_QUERY_MEMORY_BYTES", "64MiB");
    EXPECT_EQ(top_k(**all, *s, 100000)->size(), 40000u);
}

TEST(QueryParser, DepthIsLimitedAndNoTextFieldsIsReported) {
    auto s = schema();
    std::string deep(10000, '(');
    deep += "fox" + std::string(10000, ')');
    auto q = parse_query(deep, *s);
    ASSERT_FALSE(q);
    EXPECT_NE(q.error().message.find("nested deeper"), std::string::npos);
    std::string ok(50, '(');
    EXPECT_TRUE(parse_query(ok + "fox" + std::string(50, ')'), *s));

    Schema numbers;
    numbers.fields.push_back(s->fields[0]);
    auto none = parse_query("fox", numbers);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "no indexed text fields found for default search");
}

// BM25 worked out by hand for "fox" and "quick" over the five documents.
TEST(Bm25, MatchesHandComputedScores) {
    auto s = build({kFive});
    // Token counts 3, 8, 2, 5, 2: average 4. "fox" is in 2 documents, "quick" in 2.
    const double idf = std::log(1 + (5 - 2 + 0.5) / (2 + 0.5));
    auto bm = [&](double tf, double len) { return idf * tf * 2.2 / (tf + 1.2 * (0.25 + 0.75 * len / 4.0)); };
    auto q = parse_query("fox quick", s->schema());
    ASSERT_TRUE(q);
    auto top = top_k(**q, *s, 10);
    ASSERT_TRUE(top);
    ASSERT_EQ(top->size(), 3u);
    std::vector<std::pair<std::uint64_t, double>> expect = {{1, bm(1, 3) + bm(1, 3)}, {2, bm(3, 8)}, {4, bm(2, 5)}};
    std::sort(expect.begin(), expect.end(), [](auto& a, auto& b) { return a.second > b.second; });
    auto ids = ids_of(*s, *top);
    for (std::size_t i = 0; i < expect.size(); ++i) {
        EXPECT_EQ(ids[i], expect[i].first);
        EXPECT_NEAR((*top)[i].score, expect[i].second, 1e-5);
    }
    // A phrase scores with its frequency and the sum of its terms' idf.
    auto phrase = parse_query("\"quick fox\"", s->schema());
    auto ph = top_k(**phrase, *s, 10);
    ASSERT_EQ(ph->size(), 1u);
    EXPECT_NEAR((*ph)[0].score, 2 * idf * 2.2 / (1 + 1.2 * (0.25 + 0.75 * 3 / 4.0)), 1e-5);
}

// Long postings lists, whose common frequencies are scored from a table, give the formula's
// floats exactly, per segment and in the ranking, for a word over two default fields.
TEST(Bm25, LongPostingsScoreAsTheFormula) {
    std::vector<std::vector<Doc>> segs(2);
    std::vector<std::uint32_t> alpha_tf, beta_tf, tokens;
    std::uint64_t total = 0;
    for (std::uint32_t d = 0; d < 10000; ++d) {
        const std::uint32_t a = 1 + d % 9, b = d % 4 == 0 ? 1 + d % 3 : 0, x = d % 13;
        std::string body;
        for (std::uint32_t k = 0; k < a; ++k) body += "alpha ";
        for (std::uint32_t k = 0; k < b; ++k) body += "beta ";
        for (std::uint32_t k = 0; k < x; ++k) body += "x ";
        segs[d / 5000].push_back({d, body, "t", std::nullopt});
        alpha_tf.push_back(a);
        beta_tf.push_back(b);
        tokens.push_back(a + b + x);
        total += a + b + x;
    }
    auto s = build(segs);
    const double avg = static_cast<double>(total) / 10000;
    auto bm = [&](std::uint32_t tf, std::uint64_t df, std::uint32_t len) {
        const double norm = static_cast<double>(fieldnorm_tokens(fieldnorm_code(len)));
        return static_cast<float>(bm25_idf(10000, df) * tf * (kBm25K1 + 1) /
                                  (tf + kBm25K1 * (1.0 - kBm25B + kBm25B * norm / avg)));
    };
    std::vector<ScoredDoc> want;
    for (std::uint32_t d = 0; d < 10000; ++d) {
        float score = bm(alpha_tf[d], 10000, tokens[d]);
        if (beta_tf[d]) score += bm(beta_tf[d], 2500, tokens[d]);
        want.push_back({score, d / 5000, d % 5000});
    }
    auto q = parse_query("alpha beta", s->schema());
    ASSERT_TRUE(q);
    for (std::uint32_t seg = 0; seg < 2; ++seg) {
        auto h = execute(**q, *s, *s->segments()[seg], true);
        ASSERT_TRUE(h);
        ASSERT_EQ(h->docs.size(), 5000u);
        for (std::size_t i = 0; i < 5000; ++i) ASSERT_EQ(h->scores[i], want[seg * 5000 + i].score) << seg << " " << i;
    }
    std::stable_sort(want.begin(), want.end(), [](auto& a, auto& b) { return a.score > b.score; });
    auto top = top_k(**q, *s, 25);
    ASSERT_TRUE(top);
    ASSERT_EQ(top->size(), 25u);
    for (std::size_t i = 0; i < 25; ++i) {
        EXPECT_EQ((*top)[i].score, want[i].score) << i;
        EXPECT_EQ((*top)[i].segment, want[i].segment) << i;
        EXPECT_EQ((*top)[i].doc, want[i].doc) << i;
    }
}

TEST(Queries, MatchTheDocumentsTheyName) {
    auto s = build({kFive});
    struct Case {
        const char* query;
        std::vector<std::uint64_t> ids;  // in document order
    };
    const Case cases[] = {
        {"dog", {2, 3, 4}},       {"dog -quick", {2, 3}},
        {"+dog +quick", {4}},     {"dog AND NOT fox", {3, 4}},
        {"-dog", {1, 5}},         {"\"lazy dog\"", {2}},
        {"\"dog lazy\"", {}},     {"id:[2 TO 4]", {2, 3, 4}},
        {"id:{2 TO 4}", {3}},     {"id:[4 TO *]", {4, 5}},
        {"tag:b", {2, 5}},        {"tag:[b TO c]", {2, 4, 5}},
        {"attrs.color:red", {1}}, {"attrs.n:3", {1}},
        {"*", {1, 2, 3, 4, 5}},   {"body:(fox OR brown) AND tag:a", {1}},
    };
    for (const auto& c : cases) {
        auto q = parse_query(c.query, s->schema());
        ASSERT_TRUE(q) << c.query << ": " << q.error().message;
        auto h = execute(**q, *s, *s->segments()[0], false);
        ASSERT_TRUE(h);
        std::vector<std::uint64_t> ids;
        for (auto d : h->docs) ids.push_back(s->segments()[0]->fast_numbers(0, d).at(0));
        EXPECT_EQ(ids, c.ids) << c.query;
    }
    EXPECT_EQ(*count(*make(ExistsQuery{3}), *s), 2u);  // "{}" and "" hold no object
    EXPECT_EQ(*count(*make(PrefixQuery{2, "b"}), *s), 2u);
}

// Alternatives on a fast number column (an IN list, equalities or'ed, ranges) are matched in one
// pass over the column: without scores they match what the alternatives do one by one, also
// beside other kinds of clause and inside a conjunction, and the values they hold count against
// the bound.
TEST(Queries, FastAlternativesMatchWhatEachOneDoes) {
    std::vector<Doc> a, b;
    for (std::uint64_t i = 0; i < 8000; ++i)
        (i % 2 ? a : b).push_back({(i * 7919) % 8000, "w" + std::to_string(i % 9), "t" + std::to_string(i % 5), {}});
    auto s = build({a, b});
    auto id = [](std::uint64_t lo, std::uint64_t hi) {
        return make(RangeQuery{0, RangeQuery::Bound{be64(lo), true}, RangeQuery::Bound{be64(hi), true}});
    };
    auto any = [](std::vector<QueryPtr> alternatives) {
        BooleanQuery q;
        for (auto& x : alternatives) q.clauses.emplace_back(Occur::Should, std::move(x));
        return make(std::move(q));
    };
    std::vector<QueryPtr> listed;  // shuffled ids, some twice, some past the last
    for (std::uint64_t i = 0; i < 600; ++i) listed.push_back(id((i * 4099) % 8200, (i * 4099) % 8200));
    for (std::size_t i = 0; i < 50; ++i) listed.push_back(listed[i * 7]);
    auto with = [&](std::vector<QueryPtr> more) {
        more.insert(more.end(), listed.begin(), listed.end());
        return more;
    };
    BooleanQuery both;
    both.clauses.emplace_back(Occur::Must, any(listed));
    both.clauses.emplace_back(Occur::Must, parse_query("tag:t1", s->schema()).value());
    const QueryPtr cases[] = {
        any(listed),
        any(with({id(100, 300), id(250, 400), id(7990, UINT64_MAX), id(9, 8)})),
        any(with({parse_query("w3", s->schema()).value(), parse_query("tag:t2", s->schema()).value()})),
        make(std::move(both)),
        any({id(5, 5), id(6, 6)}),
    };
    for (std::size_t c = 0; c < std::size(cases); ++c)
        for (std::uint32_t seg = 0; seg < 2; ++seg) {
            // Scored, each alternative is a scorer of its own: the oracle.
            auto want = execute(*cases[c], *s, *s->segments()[seg], true);
            auto got = execute(*cases[c], *s, *s->segments()[seg], false);
            ASSERT_TRUE(want && got) << c;
            EXPECT_EQ(got->docs, want->docs) << "case " << c << " segment " << seg;
            EXPECT_FALSE(got->docs.empty()) << c;
        }
    std::vector<QueryPtr> huge;
    for (std::uint64_t i = 0; i < 100'000; ++i) huge.push_back(id(3 * i, 3 * i));
    const auto all = any(std::move(huge));
    EXPECT_EQ(*count(*all, *s), 2667u);
    qm::testing::ScopedEnv limit("TANTIVY_QUERY_MEMORY_BYTES", "1MiB");
    auto refused = count(*all, *s);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("(TANTIVY_QUERY_MEMORY_BYTES)"), std::string::npos)
        << refused.error().message;
    EXPECT_EQ(*count(*any(listed), *s), 500u);  // of the 600 ids listed, those below 8000
}

namespace {

// Top-k of each query equals the full sort of every segment's hits by score (ties keep segment
// and document order), with the same scores.
template <typename Searcher>
void expect_top_k_is_a_full_sort(const Searcher& s, std::initializer_list<const char*> texts,
                                 std::initializer_list<std::uint64_t> limits) {
    for (const char* text : texts) {
        auto q = parse_query(text, s.schema());
        ASSERT_TRUE(q) << text;
        std::vector<ScoredDoc> all;
        for (std::uint32_t i = 0; i < s.segments().size(); ++i) {
            auto h = execute(**q, s, *s.segments()[i], true);
            for (std::size_t k = 0; k < h->docs.size(); ++k) all.push_back({h->scores[k], i, h->docs[k]});
        }
        std::stable_sort(all.begin(), all.end(), [](auto& a, auto& b) { return a.score > b.score; });
        for (std::uint64_t limit : limits) {
            auto top = top_k(**q, s, limit);
            ASSERT_TRUE(top);
            ASSERT_EQ(top->size(), std::min<std::size_t>(limit, all.size())) << text;
            for (std::size_t i = 0; i < top->size(); ++i) {
                ASSERT_EQ((*top)[i].segment, all[i].segment) << text << " " << limit << " " << i;
                ASSERT_EQ((*top)[i].doc, all[i].doc) << text << " " << limit << " " << i;
                ASSERT_EQ((*top)[i].score, all[i].score) << text << " " << limit << " " << i;
            }
        }
    }
}

}  // namespace

// Top-k over several segments equals a full sort by score, then segment and document, with the
// same scores, for disjunctions, conjunctions, boosts, exclusions, raw-field terms and absent words. Word
// frequencies are skewed, as in real text, so that many documents tie.
TEST(TopK, EqualsAFullSortAcrossSegments) {
    std::mt19937 rng(7);
    const char* words[] = {"alpha", "alpha", "alpha", "alpha", "alpha", "alpha",
                           "beta",  "beta",  "gamma", "delta", "eps"};
    std::vector<std::vector<Doc>> segs(3);
    std::uint64_t id = 0;
    for (auto& seg : segs)
        for (int i = 0; i < 400; ++i) {
            std::string body;
            for (int k = 0, n = 1 + static_cast<int>(rng() % 6); k < n; ++k)
                body += std::string(words[rng() % std::size(words)]) + " ";
            seg.push_back({id++, body, "t", std::nullopt});
        }
    auto s = build(segs);
    expect_top_k_is_a_full_sort(
        *s,
        {"alpha beta^2 -eps", "alpha beta", "alpha eps delta", "(gamma^0.5 alpha beta)^3", "alpha", "eps alpha eps",
         "tag:t alpha", "missing alpha", "alpha AND beta", "+alpha +gamma", "(alpha AND beta^3)^2", "alpha AND missing",
         "eps AND delta AND alpha", "tag:t AND beta", "alpha AND (beta OR gamma^2)", "alpha AND beta -eps"},
        {0, 1, 10, 77, 100000});
}

// Long postings, where ranking skips documents that cannot be kept and ranks segments on
// several threads, and conjunctions of them: skewed word frequencies, repeated words, lengths from 1 to 30 words (so
// many documents tie), a word found in one segment only, and boosts.
TEST(TopK, PrunedRankingEqualsAFullSort) {
    std::mt19937 rng(11);
    std::vector<std::vector<Doc>> segs(3);
    std::uint64_t id = 0;
    for (std::size_t k = 0; k < segs.size(); ++k)
        for (int i = 0; i < 14000 + 3000 * static_cast<int>(k); ++i) {
            std::string body;
            for (int t = 0, n = 1 + static_cast<int>(rng() % 30); t < n; ++t) {
                const unsigned r = rng() % 1000;
                body += r < 300 ? "w0 " : r < 500 ? "w1 " : "w" + std::to_string(2 + r % 250) + " ";
            }
            if (k == 1 && i % 97 == 0) body += "solo";
            segs[k].push_back({id++, body, "t", std::nullopt});
        }
    auto s = build(segs);
    // Two hundred words at once: most of them soon bring no documents and are looked up.
    std::string many;
    for (int w = 2; w < 202; ++w) many += "w" + std::to_string(w) + (w % 7 ? " " : "^2 ");
    expect_top_k_is_a_full_sort(*s,
                                {"w0", "w0 w7", "w1 w30 w200", "w0^3 w2", "(w0 w9)^0.5", "w0 solo", "solo",
                                 "w3 missing", "w0 w1 w2 w3 w4", "w120 w121", "w0 AND w1", "w0 AND solo",
                                 "w7 AND w0 AND w1", "(w0 AND w9^2)^0.5", "solo AND missing", many.c_str()},
                                {1, 10, 100, 5000});
}

TEST(DocValues, FastAndStoredValuesAndJsonText) {
    auto s = build({kFive});
    reader::DocValueReader r(s->schema(), {0, 1, 2, 3});
    std::vector<JsonValue> row;
    ASSERT_TRUE(r.read(*s->segments()[0], 0, row));
    EXPECT_EQ(std::get<std::uint64_t>(row[0].v), 1u);
    EXPECT_EQ(std::get<std::string>(row[1].v), "the quick fox");
    EXPECT_EQ(std::get<std::string>(row[2].v), "a");
    EXPECT_EQ(reader::json_text(row[3]), R"({"color":"red","n":3})");
    for (std::uint32_t d : {1u, 2u, 4u}) {  // absent, "{}" and "" read as no value
        ASSERT_TRUE(r.read(*s->segments()[0], d, row));
        EXPECT_TRUE(std::holds_alternative<std::monostate>(row[3].v)) << d;
    }
    JsonValue f{JsonObject{{"a", JsonValue{2.0}}, {"b", JsonValue{0.1}}, {"c", JsonValue{std::string("q\"\n")}}}};
    EXPECT_EQ(reader::json_text(f), R"({"a":2.0,"b":0.1,"c":"q\"\n"})");
}

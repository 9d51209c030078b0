// read_tantivy and tantivy_search through the engine: every filter compared with the same filter
// on the table the index was written from, ranking, chains of indexes and errors.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "common/testing/scoped.hpp"
#include "duckdb.hpp"
#include "tantivy-client/fts/segment_file.hpp"
#include "tantivy-client/fts/varint.hpp"

namespace {

// Rows with NULLs, tokenized and raw text, JSON and timestamps below the millisecond.
constexpr const char* kRows = R"(
  SELECT i::BIGINT AS id,
         CASE WHEN i % 7 = 3 THEN NULL WHEN i % 5 = 0 THEN 'Fastest Search engine ' || i
              ELSE 'fast search ' || i END AS body,
         CASE WHEN i % 4 = 0 THEN NULL ELSE 'Tag' || (i % 3) END AS tag,
         CASE WHEN i % 3 = 0 THEN NULL ELSE {'k': i, 'f': 1.0::DOUBLE, 's': 'x' || (i % 2)} END AS attrs,
         TIMESTAMP_NS '2024-01-01' + INTERVAL (i * 1500) MICROSECOND AS ts,
         (i % 2 = 0) AS flag, i / 4.0 AS score
  FROM range(300) r(i))";

class TantivyScan : public ::testing::Test {
   protected:
    qm::testing::TempDir dir{"tantivy-scan"};
    duckdb::DuckDB db{nullptr};
    duckdb::Connection con{db};

    std::string index() const { return (dir.path() / "i").string(); }
    void SetUp() override {
        run("CREATE TABLE t AS " + std::string(kRows));
        // Two COPYs: an index of two segments.
        run("COPY (SELECT * FROM t WHERE id < 150) TO '" + index() + "' (FORMAT tantivy, text_fields 'body')");
        run("COPY (SELECT * FROM t WHERE id >= 150) TO '" + index() + "' (FORMAT tantivy, text_fields 'body')");
        run("CREATE VIEW v AS SELECT * FROM read_tantivy('" + index() + "')");
    }
    void run(const std::string& sql) {
        auto r = con.Query(sql);
        ASSERT_FALSE(r->HasError()) << sql << ": " << r->GetError();
    }
    duckdb::Value one(const std::string& sql) {
        auto r = con.Query(sql);
        EXPECT_FALSE(r->HasError()) << sql << ": " << r->GetError();
        return r->HasError() ? duckdb::Value() : r->GetValue(0, 0);
    }
    std::string error(const std::string& sql) {
        auto r = con.Query(sql);
        EXPECT_TRUE(r->HasError()) << sql;
        return r->HasError() ? r->GetError() : "";
    }
};

TEST_F(TantivyScan, EveryFilterMatchesTheEngine) {
    // The struct column reads back as JSON text, so the comparison leaves it out.
    run("CREATE TABLE tj AS SELECT * EXCLUDE (attrs) FROM t");
    run("CREATE VIEW vj AS SELECT * EXCLUDE (attrs) FROM v");
    // An IN list the engine keeps in its plan beside the scan: ids of both segments out of order,
    // some twice, some absent.
    std::string listed = "id IN (";
    for (int i = 0; i < 120; ++i) listed += (i ? ", " : "") + std::to_string((i * 173) % 331);
    listed += ", 17, 290)";
    const std::string filters[] = {
        "id = 7",
        "id BETWEEN 10 AND 12",
        "id IN (1, 5, 299, 1000)",
        listed,
        listed + " AND tag = 'Tag2'",
        "id = 3 OR id = 170 OR id = 299 OR id = 301 OR id = 3",
        "ts IN ('2024-01-01 00:00:00.0015', '2024-01-01 00:00:00.003', '2024-01-01 00:00:00.0031', "
        "'2024-01-01 00:00:00.3', '2024-01-01 00:00:00.4485', '2023-12-31', '2024-01-01 00:00:00.0000015')",
        // The index leaves doubles to the engine: the comparison is the scan's to apply, the list
        // the plan's.
        "score IN (0.25, 2.5, 10.0, 10.25, 50.0, 74.75, 3.0, 100.0) AND score > 10.0",
        "id > 290 OR id < 3",
        "body IS NULL",
        "body IS NOT NULL AND id < 20",
        "body = 'fast search 8'",
        "body = 'fast search'",
        "body = 'Fast Search 8'",
        "body LIKE '%Fast%Search%'",
        "body LIKE 'Fastest%'",
        "body LIKE 'fast%'",
        "contains(body, 'search 1')",
        "tag = 'Tag1'",
        "tag LIKE 'Tag%'",
        "tag LIKE 'Ta_1'",
        "tag > 'Tag1'",
        "tag IS NULL",
        "tag IS NOT NULL",
        "ts > '2024-01-01 00:00:00.0015'",
        "ts = TIMESTAMP_NS '2024-01-01 00:00:00.0015'",
        "ts BETWEEN '2024-01-01 00:00:00.1' AND '2024-01-01 00:00:00.2'",
        "flag AND id < 10",
        "NOT flag AND id < 10",
        "score > 10.25",
        "score = 0.25",
        "score = 74.75",  // only the last chunk of the last segment keeps a row
        "id = 7 OR body LIKE '%engine 25%'",
        "id = 7 OR lower(tag) = 'tag2'",
        "(id + 1) % 50 = 0",
    };
    for (const auto& f : filters) {
        std::string a = "SELECT * FROM vj WHERE " + f, b = "SELECT * FROM tj WHERE " + f;
        auto diff = one("SELECT (SELECT count(*) FROM (" + a + " EXCEPT ALL " + b + ")) + (SELECT count(*) FROM (" + b +
                        " EXCEPT ALL " + a + "))");
        EXPECT_EQ(diff, duckdb::Value::BIGINT(0)) << f;
    }
    EXPECT_EQ(one("SELECT count(*) FROM v"), duckdb::Value::BIGINT(300));
    EXPECT_EQ(one("SELECT attrs FROM v WHERE id = 7"), duckdb::Value(R"({"f":1.0,"k":7,"s":"x1"})"));
    EXPECT_EQ(one("SELECT count(*) FROM v WHERE attrs IS NULL"), duckdb::Value::BIGINT(100));
    EXPECT_EQ(one("SELECT count(*) FROM v WHERE attrs->>'s' = 'x1' AND id < 10"), duckdb::Value::BIGINT(3));
}

// Filters the engine derives while it runs (from a top-N, from a join) reach the scan as well.
TEST_F(TantivyScan, FiltersDerivedAtRunTime) {
    EXPECT_EQ(one("SELECT list(id ORDER BY id) FROM (SELECT id FROM v ORDER BY id DESC LIMIT 3)"),
              one("SELECT list(id ORDER BY id) FROM (SELECT id FROM t ORDER BY id DESC LIMIT 3)"));
    EXPECT_EQ(one("SELECT list(v.id ORDER BY v.id) FROM v JOIN (SELECT * FROM t WHERE id % 97 = 1) x ON v.id = x.id"),
              one("SELECT list(id ORDER BY id) FROM t WHERE id % 97 = 1"));
    EXPECT_EQ(one("SELECT count(*) FROM tantivy_search('" + index() + "', 'engine') WHERE id < 100 AND tag = 'Tag1'"),
              one("SELECT count(*) FROM t WHERE body LIKE '%engine%' AND id < 100 AND tag = 'Tag1'"));
}

TEST_F(TantivyScan, LimitsAndProjections) {
    EXPECT_EQ(one("SELECT count(*) FROM read_tantivy('" + index() + "', 10)"), duckdb::Value::BIGINT(10));
    EXPECT_EQ(one("SELECT max(id) FROM read_tantivy('" + index() + "', 160)"), duckdb::Value::BIGINT(159));
    EXPECT_EQ(one("SELECT count(*) FROM read_tantivy('" + index() + "', 0)"), duckdb::Value::BIGINT(0));
    EXPECT_EQ(one("SELECT count(*) FROM read_tantivy('" + index() + "', NULL)"), duckdb::Value::BIGINT(300));
    // The limit counts the documents the filter keeps when the index answers it exactly.
    EXPECT_EQ(one("SELECT list(id) FROM read_tantivy('" + index() + "', 2) WHERE id > 100"),
              duckdb::Value(duckdb::Value::LIST({duckdb::Value::BIGINT(101), duckdb::Value::BIGINT(102)})));
    EXPECT_NE(
        error("SELECT * FROM read_tantivy('" + index() + "', 2) WHERE body LIKE '%x%'").find("cannot be combined"),
        std::string::npos);
    EXPECT_NE(error("SELECT * FROM read_tantivy('" + index() + "', -1)").find("must not be negative"),
              std::string::npos);
    EXPECT_EQ(one("SELECT sum(id) FROM read_tantivy('" + index() + "', 9223372036854775807)"),
              duckdb::Value::HUGEINT(44850));
    EXPECT_EQ(one("SELECT string_agg(column_name, ',') FROM (DESCRIBE SELECT * FROM v)"),
              duckdb::Value("id,body,tag,attrs,ts,flag,score"));
}

// Aggregates over fast columns equal the engine's on the source rows: a segment longer than one
// scan unit, a text column of few values with NULLs (read as dictionary vectors) and one of a
// value per row (read as strings).
TEST_F(TantivyScan, AggregatesOverFastColumnsMatchTheEngine) {
    const auto big = (dir.path() / "big").string();
    run("CREATE TABLE b AS SELECT i::BIGINT AS id, CASE WHEN i % 9 = 0 THEN NULL ELSE 'g' || (i % 4) END AS tag, "
        "'u' || i AS u FROM range(70000) r(i)");
    run("COPY b TO '" + big + "' (FORMAT tantivy)");
    const std::string agg = "SELECT tag, count(*), count(DISTINCT u), sum(id), min(u) FROM ";
    const std::string index_side = agg + "read_tantivy('" + big + "') GROUP BY tag",
                      table_side = agg + "b GROUP BY tag";
    EXPECT_EQ(one("SELECT count(*) FROM (" + index_side + " EXCEPT ALL " + table_side + ")"), duckdb::Value::BIGINT(0));
    EXPECT_EQ(one("SELECT count(*) FROM (" + table_side + " EXCEPT ALL " + index_side + ")"), duckdb::Value::BIGINT(0));
    EXPECT_EQ(one("SELECT count(DISTINCT tag) FROM read_tantivy('" + big + "') WHERE tag <> 'g1'"),
              duckdb::Value::BIGINT(3));
}

TEST_F(TantivyScan, SearchRanksAcrossSegmentsAndIndexes) {
    const std::string i = index();
    // With a limit: the best documents over both segments, descending score, document order on ties.
    auto top = one("SELECT list(id) FROM tantivy_search('" + i + "', 'engine tag:Tag1', 5)");
    auto full = one("SELECT list(id) FROM (SELECT id FROM tantivy_search('" + i +
                    "', 'engine tag:Tag1') ORDER BY _score DESC, id LIMIT 5)");
    EXPECT_EQ(top, full);
    EXPECT_EQ(one("SELECT count(*) FROM tantivy_search('" + i + "', 'engine', 0)"), duckdb::Value::BIGINT(0));
    EXPECT_EQ(one("SELECT count(*) FROM tantivy_search('" + i + "', 'engine')"),
              one("SELECT count(*) FROM t WHERE body LIKE '%engine%'"));
    EXPECT_EQ(one("SELECT count(*) FROM tantivy_search('" + i + "', 'id:[10 TO 20} AND NOT flag:true')"),
              duckdb::Value::BIGINT(5));

    // A chain of two indexes by glob: one snapshot, so scores agree with one index of both.
    run("COPY (SELECT * FROM t WHERE id < 200) TO '" + (dir.path() / "c1").string() +
        "' (FORMAT tantivy, text_fields 'body')");
    run("COPY (SELECT * FROM t WHERE id >= 200) TO '" + (dir.path() / "c2").string() +
        "' (FORMAT tantivy, text_fields 'body')");
    auto chained =
        one("SELECT list(id) FROM tantivy_search('" + (dir.path() / "c*").string() + "', 'engine tag:Tag1', 5)");
    EXPECT_EQ(chained, top);
    EXPECT_EQ(one("SELECT count(*) FROM read_tantivy('" + (dir.path() / "c*").string() + "')"),
              duckdb::Value::BIGINT(300));
}

TEST_F(TantivyScan, ErrorTexts) {
    const std::string i = index();
    struct Case {
        std::string sql, fragment;
    } cases[] = {
        {"SELECT * FROM tantivy_search('" + i + "', 'body:(')", "query parse error"},
        {"SELECT * FROM tantivy_search('" + i + "', '')", "query parse error: empty query"},
        {"SELECT * FROM tantivy_search('" + i + "', 'nope:x')", "unknown field 'nope'"},
        {"SELECT * FROM tantivy_search('" + i + "', '/a.*/')", "regular expressions"},
        {"SELECT * FROM read_tantivy('" + (dir.path() / "missing").string() + "')", "index path does not exist"},
        {"SELECT * FROM read_tantivy('" + (dir.path() / "zz*").string() + "')", "no indexes found matching"},
    };
    for (const auto& c : cases) {
        auto e = error(c.sql);
        EXPECT_NE(e.find(c.fragment), std::string::npos) << c.sql << ": " << e;
        EXPECT_EQ(one("SELECT 42"), duckdb::Value::INTEGER(42));  // the connection goes on
    }
    // Indexes of different schemas in one chain.
    run("COPY (SELECT 1::BIGINT AS other) TO '" + (dir.path() / "x2").string() + "' (FORMAT tantivy)");
    run("COPY (SELECT 1::BIGINT AS id) TO '" + (dir.path() / "x1").string() + "' (FORMAT tantivy)");
    EXPECT_NE(error("SELECT * FROM read_tantivy('" + (dir.path() / "x*").string() + "')")
                  .find("schema mismatch between indexes"),
              std::string::npos);
}

// A glob's segments are read only once the scan reaches them: damage there must still fail every
// statement that reads them, and never shorten the result.
TEST_F(TantivyScan, DamagedSegmentsOfAGlobFailTheScanThatReachesThem) {
    namespace fs = std::filesystem;
    for (const char* name : {"d1", "d2"})
        run("COPY (SELECT * FROM t WHERE id % 2 = " + std::string(name[1] == '1' ? "0" : "1") + ") TO '" +
            (dir.path() / name).string() + "' (FORMAT tantivy, text_fields 'body')");
    const fs::path d2 = dir.path() / "d2";
    const std::string glob = (dir.path() / "d*").string();
    auto file_of = [&](const std::string& ext) {
        for (const auto& e : fs::directory_iterator(d2))
            if (e.path().extension() == ext) return e.path();
        return fs::path();
    };
    auto slurp = [](const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    auto spill = [](const fs::path& p, const std::string& s) {
        std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
    };
    struct Case {
        const char* what;
        fs::path file;
        std::function<std::string(std::string)> damage;  // empty text: the file is removed
    } cases[] = {
        {"truncated store", file_of(".store"), [](std::string s) { return s.substr(0, s.size() / 2); }},
        {"missing fast file", file_of(".fast"), [](std::string) { return std::string(); }},
        // Not read as a file of the older kinds, whose footers carry no chunk checksums.
        {"fast body and footer marker", file_of(".fast"),
         [](std::string s) {
             s[s.size() / 4] ^= 0x04;
             s.back() = '1';
             return s;
         }},
        {"metadata counts other documents", d2 / "meta.json",
         [](std::string s) { return s.replace(s.find("\"max_doc\": 150"), 14, "\"max_doc\": 149"); }},
    };
    for (const auto& c : cases) {
        const std::string original = slurp(c.file);
        const std::string damaged = c.damage(original);
        if (damaged.empty())
            fs::remove(c.file);
        else
            spill(c.file, damaged);
        run("SELECT tantivy_cache_clear()");
        for (const char* sql :
             {"SELECT count(*) FROM read_tantivy('%s')", "SELECT sum(id), max(body) FROM read_tantivy('%s')",
              "SELECT count(*) FROM tantivy_search('%s', 'engine')"}) {
            const std::string q = duckdb::StringUtil::Format(sql, glob);
            EXPECT_NE(error(q).find("tantivy scan start failed"), std::string::npos) << c.what << ": " << q;
        }
        spill(c.file, original);
        run("SELECT tantivy_cache_clear()");
        EXPECT_EQ(one("SELECT count(*) FROM read_tantivy('" + glob + "')"), duckdb::Value::BIGINT(300)) << c.what;
    }
}

// A glob read in part leaves indexes whose segments a later statement opens, possibly on another
// connection once the first is gone, under that connection's own access rules.
TEST_F(TantivyScan, SegmentsLeftUnreadAreOpenedByTheNextReader) {
    for (int k = 0; k < 8; ++k)
        run("COPY (SELECT * FROM t WHERE id % 8 = " + std::to_string(k) + ") TO '" +
            (dir.path() / "g" / ("i" + std::to_string(k))).string() + "' (FORMAT tantivy, text_fields 'body')");
    const std::string glob = (dir.path() / "g" / "i*").string();
    {
        duckdb::Connection first(db);
        auto r = first.Query("SELECT * FROM read_tantivy('" + glob + "') LIMIT 1");
        ASSERT_FALSE(r->HasError()) << r->GetError();
    }
    duckdb::Connection next(db);
    auto r = next.Query("SELECT count(*), sum(id) FROM read_tantivy('" + glob + "')");
    ASSERT_FALSE(r->HasError()) << r->GetError();
    EXPECT_EQ(r->GetValue(0, 0), duckdb::Value::BIGINT(300));
    EXPECT_EQ(r->GetValue(1, 0), duckdb::Value::HUGEINT(300 * 299 / 2));

    // A reader under access rules opens them through its own rules.
    run("SELECT tantivy_cache_clear()");
    run("SELECT * FROM read_tantivy('" + glob + "') LIMIT 1");
    duckdb::Connection locked(db);
    locked.Query("SET allowed_directories=['" + (dir.path() / "g").string() + "']");
    locked.Query("SET enable_external_access=false");
    auto allowed = locked.Query("SELECT count(*) FROM read_tantivy('" + glob + "')");
    ASSERT_FALSE(allowed->HasError()) << allowed->GetError();
    EXPECT_EQ(allowed->GetValue(0, 0), duckdb::Value::BIGINT(300));
}

// A rewrite usually removes the old folder first, so the drop may name a location that is gone.
TEST_F(TantivyScan, RewrittenIndexReadsAnewOnceDropped) {
    const auto loc = (dir.path() / "re" / "idx").string();
    const auto copy = [&](int rows) {
        run("COPY (SELECT range AS id FROM range(" + std::to_string(rows) + ")) TO '" + loc + "' (FORMAT tantivy)");
    };
    copy(3);
    EXPECT_EQ(one("SELECT count(*) FROM read_tantivy('" + loc + "')"), duckdb::Value::BIGINT(3));
    int rows = 3;
    for (bool drop_first : {false, true}) {
        if (drop_first) run("SELECT tantivy_cache_drop('" + loc + "')");
        std::filesystem::remove_all(dir.path() / "re");
        if (!drop_first) run("SELECT tantivy_cache_drop('" + loc + "/')");
        copy(++rows);
        EXPECT_EQ(one("SELECT count(*) FROM read_tantivy('" + loc + "')"), duckdb::Value::BIGINT(rows)) << drop_first;
    }
}

// Streams of one index read from several threads while the open-index cache is emptied.
TEST_F(TantivyScan, ConcurrentReadsWhileTheCacheIsCleared) {
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            duckdb::Connection c(db);
            for (int k = 0; k < 15; ++k) {
                auto r = c.Query("SELECT count(*), sum(id) FROM read_tantivy('" + index() + "') WHERE id >= 0");
                if (r->HasError() || r->GetValue(0, 0) != duckdb::Value::BIGINT(300)) ++bad;
                c.Query("SELECT tantivy_cache_clear()");
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace

namespace {

// Replaces every `from` in the body of a segment file with `to` (as long), and writes its chunked
// footer anew: the file then reads as written so by another program. How many were replaced.
int rewrite_segment_file(const std::filesystem::path& p, const std::string& from, const std::string& to) {
    std::ifstream in(p, std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), {}};
    in.close();
    const auto* tail = reinterpret_cast<const std::uint8_t*>(bytes.data()) + bytes.size() - 28;
    const auto body = tantivy_client::fts::get_u64_le(tail);
    const auto chunk = tantivy_client::fts::get_u32_le(tail + 8);
    bytes.resize(body);
    int n = 0;
    for (auto at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + to.size()), ++n)
        bytes.replace(at, from.size(), to);
    tantivy_client::fts::ChunkedChecksum sums(chunk);
    sums.update(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    const auto footer = sums.footer();
    bytes.append(footer.begin(), footer.end());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    return n;
}

}  // namespace

// Stored text that is not UTF-8, in an index folder altered after it was written: every read that
// would hand it on as text fails with an error the connection survives, or gives NULL for a fast
// column's word; the rest of the index reads as before.
TEST_F(TantivyScan, StoredTextThatIsNotUtf8EndsInAnError) {
    namespace fs = std::filesystem;
    // Few tags read as a dictionary of the column, many one word at a time.
    for (int tags : {3, 5000}) {
        const fs::path idx = dir.path() / ("u" + std::to_string(tags));
        run("COPY (SELECT range AS id, CASE WHEN range = 7 THEN 'common QZXQ pad1' ELSE 'common pad ' || range END AS "
            "body, CASE WHEN range = 7 THEN 'QZXQ' ELSE 't' || (range % " +
            std::to_string(tags) + ") END AS tag FROM range(6000)) TO '" + idx.string() +
            "' (FORMAT tantivy, text_fields 'body')");
        int store = 0, fast = 0;
        for (const auto& e : fs::directory_iterator(idx)) {
            if (e.path().extension() == ".store") store += rewrite_segment_file(e.path(), "QZXQ", "\xff\xfe\xc3(");
            if (e.path().extension() == ".fast") fast += rewrite_segment_file(e.path(), "QZXQ", "\xed\xa0\x80!");
        }
        ASSERT_GT(store, 0);
        ASSERT_GT(fast, 0);
        run("SELECT tantivy_cache_clear()");
        const std::string i = idx.string();
        for (const std::string sql : {"SELECT id, body FROM read_tantivy('" + i + "')",
                                      "SELECT max(upper(body)) FROM read_tantivy('" + i + "')",
                                      "SELECT id, body FROM tantivy_search('" + i + "', 'common')",
                                      "SELECT id, body FROM tantivy_search('" + i + "', 'common', 7000)"}) {
            const auto e = error(sql);
            EXPECT_NE(e.find("stored text of field 'body' in document 7 is not UTF-8: invalid utf-8 sequence of 1 "
                             "bytes from index 7"),
                      std::string::npos)
                << sql << ": " << e;
            EXPECT_EQ(e.find("INTERNAL"), std::string::npos) << e;
        }
        EXPECT_EQ(one("SELECT count(*) FROM read_tantivy('" + i + "') WHERE tag IS NULL"), duckdb::Value::BIGINT(1));
        EXPECT_EQ(one("SELECT id FROM read_tantivy('" + i + "') WHERE tag IS NULL"), duckdb::Value::UBIGINT(7));
        EXPECT_EQ(one("SELECT count(*) FROM tantivy_search('" + i + "', 'common')"), duckdb::Value::BIGINT(6000));
        EXPECT_EQ(one("SELECT body FROM read_tantivy('" + i + "') WHERE id = 8"), duckdb::Value("common pad 8"));
    }
}

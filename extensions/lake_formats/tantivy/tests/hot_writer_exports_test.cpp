// The hot writer's exports fed by the engine's own Arrow export.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/testing/scoped.hpp"
#include "duckdb.hpp"
#include "duckdb/common/arrow/result_arrow_wrapper.hpp"
#include "tantivy-client/fts/folder_directory.hpp"
#include "tantivy-client/fts/index_meta.hpp"
#include "tantivy-client/fts/segment_format.hpp"
#include "tantivy-client/src/exports/tantivy.h"

namespace {

// Gives each test an in-memory database of its own and the helpers that turn SQL into the Arrow
// structs the C exports take. The helpers use EXPECT, so a failed query is reported without ending
// the test.
class HotWriterExports : public ::testing::Test {
   protected:
    // Declared before the connection, which is built from it and, since members are destroyed in
    // reverse order, goes first.
    duckdb::DuckDB db{nullptr};
    duckdb::Connection con{db};

    // A stream over the query's result, released by whoever takes it.
    ArrowArrayStream stream(const std::string& sql, duckdb::idx_t batch = 2048) {
        auto result = con.Query(sql);
        EXPECT_FALSE(result->HasError()) << result->GetError();
        // Nothing deletes the wrapper here: the returned struct is a copy of its `stream` member,
        // and that stream's release callback frees the wrapper. A stream nobody releases leaks the
        // whole result.
        auto* wrapper = new duckdb::ResultArrowArrayStreamWrapper(std::move(result), batch);
        return wrapper->stream;
    }
    // The schema of the query's result, owned by the caller.
    ArrowSchema schema(const std::string& sql) {
        // LIMIT 0 keeps the names and types without producing rows. It is appended as text, so
        // `sql` must not end in a semicolon or a LIMIT of its own.
        auto s = stream(sql + " LIMIT 0");
        ArrowSchema out{};
        EXPECT_EQ(s.get_schema(&s, &out), 0);
        // An Arrow schema obtained from a stream has a lifetime of its own, so `out` stays valid
        // after this release.
        s.release(&s);
        return out;
    }
    TantivyHotWriter* create(const std::string& dir, const std::string& sql, const char* config) {
        auto s = schema(sql);
        auto* w = tantivy_hot_writer_create(dir.c_str(), &s, config);
        // Creation only borrows the schema, so it is released here whether or not a writer came
        // back. The caller checks for null and can still read the creation's error, as this
        // release is not one of the library's calls.
        s.release(&s);
        return w;
    }
    // Maps "no error" (null) to an empty string so that results compare as strings; a test that
    // must tell the two apart calls tantivy_last_error itself.
    std::string last_error() {
        const char* e = tantivy_last_error();
        return e ? e : "";
    }
};

// With both thresholds at zero the writer does not ask for a commit, even after 5000 rows, so the
// tests decide when to commit.
const char* kConfig =
    R"({"text_fields":["body"],"arena_bytes":20000000,"commit_threshold_docs":0,"commit_threshold_secs":0})";

// Collects one field's stored values, segment by segment in the meta file's order and then by
// document number. `field` is the column's position in the query, from 0. An entry's index equals
// the row number only when one segment holds the rows in order and every document has one value
// for the field, so callers check the size first.
std::vector<tantivy_client::fts::JsonValue> stored_values(const std::string& dir, std::uint32_t field) {
    auto folder = tantivy_client::fts::FolderDirectory::open(dir, tantivy_client::posix_file_access());
    EXPECT_TRUE(folder);
    auto meta = tantivy_client::fts::read_index_meta(**folder);
    std::vector<tantivy_client::fts::JsonValue> out;
    for (const auto& seg : meta->segments) {
        auto r = tantivy_client::fts::SegmentReader::open(**folder, tantivy_client::fts::simple_id(seg.id));
        EXPECT_TRUE(r);
        for (std::uint32_t d = 0; d < (*r)->num_docs(); ++d) {
            auto doc = (*r)->store().get(d);
            EXPECT_TRUE(doc);
            for (const auto& v : *doc)
                if (v.field == field) out.push_back(v.value);
        }
    }
    return out;
}

}  // namespace

// Follows rows through the whole path: create, write, commit, schema, destroy, and then the files
// on disk. The query has one column for each conversion under test, and its 5000 rows exceed the
// 2048-row batch, so the stream delivers several arrays that must still end in one segment.
TEST_F(HotWriterExports, WritesEngineBatchesAndCommits) {
    qm::testing::TempDir tmp("hw-exports");
    auto dir = (tmp / "idx").string();
    const std::string sql =
        "SELECT range::INTEGER AS id, 'doc ' || range AS body, TIMESTAMP '2024-01-01' + INTERVAL (range) MILLISECOND "
        "AS ts, "
        "{'a': range, 'b': 'x'} AS attrs, range % 2 = 0 AS even FROM range(5000)";
    auto* w = create(dir, sql, kConfig);
    ASSERT_NE(w, nullptr) << last_error();
    auto s = stream(sql);
    EXPECT_EQ(tantivy_hot_writer_write(w, &s), 5000);
    // The writer received a pointer to this struct and cleared its release callback, so the test
    // must not release the stream again.
    EXPECT_EQ(s.release, nullptr);  // taken over
    EXPECT_EQ(tantivy_hot_writer_should_commit(w), 0);
    char* summary = nullptr;
    ASSERT_EQ(tantivy_hot_writer_commit(w, &summary), 0) << last_error();
    EXPECT_STREQ(summary, R"({"doc_count":5000,"segment_count":1})");
    // The summary is allocated by the library and has to go back through its own free function.
    tantivy_free_string(summary);
    ArrowSchema out{};
    ASSERT_EQ(tantivy_hot_writer_get_schema(w, &out), 0);
    ASSERT_EQ(out.n_children, 5);
    EXPECT_STREQ(out.children[0]->format, "l");  // INTEGER normalised to Int64
    EXPECT_STREQ(out.children[2]->format, "tsn:");
    EXPECT_STREQ(out.children[3]->format, "u");  // the struct is a JSON field
    // A scan's schema: the index's names, every column nullable, no metadata at either level.
    EXPECT_EQ(out.metadata, nullptr);
    const char* names[] = {"id", "body", "ts", "attrs", "even"};
    for (int i = 0; i < 5; ++i) {
        EXPECT_STREQ(out.children[i]->name, names[i]);
        // Equality, not a bit test: nullable must be the only flag set.
        EXPECT_EQ(out.children[i]->flags, ARROW_FLAG_NULLABLE);
        EXPECT_EQ(out.children[i]->metadata, nullptr);
    }
    out.release(&out);
    tantivy_hot_writer_destroy(w);

    auto meta = nlohmann::json::parse(std::ifstream(tmp / "idx" / "meta.json"));
    EXPECT_EQ(meta["opstamp"], 0);
    EXPECT_EQ(meta["segments"][0]["max_doc"], 5000);
    // Milliseconds reach the store as nanoseconds; the struct as a JSON object.
    auto ts = stored_values(dir, 2);
    ASSERT_EQ(ts.size(), 5000u);
    // Row 7 is 7 ms after midnight: 2024-01-01 UTC is 1704067200 s, or that number times 10^9 in
    // nanoseconds, plus 7 * 1,000,000.
    EXPECT_EQ(std::get<std::int64_t>(ts[7].v), 1704067200'000'000'000 + 7'000'000);
    auto attrs = stored_values(dir, 3);
    ASSERT_EQ(attrs.size(), 5000u);
    const auto& o = std::get<tantivy_client::fts::JsonObject>(attrs[7].v);
    ASSERT_EQ(o.size(), 2u);
    // The object is a list of pairs, so this checks that the struct's field order is kept as well
    // as its names.
    EXPECT_EQ(o[0].first, "a");
    EXPECT_EQ(o[1].first, "b");
}

// A refused creation returns null and leaves its reason as the last error. The table covers an
// unsupported column type, an arena one byte under the minimum, a config without `text_fields` and
// a config that is not UTF-8.
TEST_F(HotWriterExports, CreationRefusals) {
    qm::testing::TempDir tmp("hw-refusals");
    struct Case {
        std::string sql;
        const char* config;
        // Compared in full, so any change to the library's wording has to be made here too.
        std::string error;
    } cases[] = {
        {"SELECT 1.5::DECIMAL(18,3) AS d", nullptr,
         "tantivy: An invalid argument was passed: 'unsupported Arrow type for tantivy hot writer: Decimal128(18, 3) "
         "(field 'd')'"},
        {"SELECT 1 AS a",
         R"({"text_fields":[],"arena_bytes":14999999,"commit_threshold_docs":0,"commit_threshold_secs":0})",
         "tantivy: An invalid argument was passed: 'arena_bytes (14999999) must be >= 15000000 (tantivy minimum)'"},
        {"SELECT 1 AS a", R"({"arena_bytes":15000000,"commit_threshold_docs":0,"commit_threshold_secs":0})",
         "json: missing field `text_fields`"},
        {"SELECT 1 AS a", "\xFF", "invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(create((tmp / "x").string(), c.sql, c.config), nullptr);
        EXPECT_EQ(last_error(), c.error);
    }
    EXPECT_EQ(tantivy_hot_writer_create("/tmp/x", nullptr, nullptr), nullptr);
    EXPECT_EQ(last_error(), "schema_ptr is null");
    EXPECT_EQ(tantivy_hot_writer_create_ram(nullptr, nullptr), nullptr);
    EXPECT_EQ(last_error(), "schema_ptr is null");
    // An existing index refuses a column of another type.
    auto* w = create((tmp / "i").string(), "SELECT 1::UBIGINT AS n", nullptr);
    ASSERT_NE(w, nullptr) << last_error();
    // The first writer must go before the folder is opened again, since a local folder's writer
    // holds the folder's lock. Nothing was written or committed: creation alone records the type
    // of `n` that the next call conflicts with.
    tantivy_hot_writer_destroy(w);
    EXPECT_EQ(create((tmp / "i").string(), "SELECT 'x' AS n", nullptr), nullptr);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the rest of the message is left open.
    EXPECT_EQ(last_error().rfind("tantivy: An invalid argument was passed: 'Type mismatch for field 'n'", 0), 0u)
        << last_error();
    // A success clears the last error.
    w = create((tmp / "i").string(), "SELECT 2::UINTEGER AS n", nullptr);
    // A 32-bit unsigned column fits the field made from a 64-bit unsigned one, so this is no type
    // mismatch.
    ASSERT_NE(w, nullptr);
    // Asked directly because last_error() would turn null into an empty string and hide the
    // difference.
    EXPECT_EQ(tantivy_last_error(), nullptr);
    tantivy_hot_writer_destroy(w);
}

// Sends one in-memory writer a series of null, released and failing streams, then an empty one.
// The same handle is used throughout, so each step also shows that the failure before it left the
// writer usable.
TEST_F(HotWriterExports, StreamFaults) {
    auto s0 = schema("SELECT 1 AS a");
    auto* w = tantivy_hot_writer_create_ram(&s0, nullptr);
    s0.release(&s0);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(tantivy_hot_writer_write(nullptr, nullptr), -1);
    EXPECT_EQ(last_error(), "writer is null");
    EXPECT_EQ(tantivy_hot_writer_write(w, nullptr), -1);
    EXPECT_EQ(last_error(), "stream is null");
    // A zeroed struct has a null release callback, which is how Arrow marks a stream as released.
    ArrowArrayStream released{};
    EXPECT_EQ(tantivy_hot_writer_write(w, &released), -1);
    EXPECT_EQ(last_error(), "arrow: input stream is already released");

    // Script and record of a hand-made stream: a non-zero `schema_code` fails get_schema,
    // `next_fails` fails get_next, `text` is the message offered (null for none), and `released`
    // is set by the release callback.
    struct Fake {
        int schema_code = 0;
        bool next_fails = false;
        const char* text = nullptr;
        bool released = false;
    };
    // The stream holds a pointer to the Fake, which must therefore outlive it. The callbacks
    // capture nothing, as they have to convert to C function pointers, and reach their state
    // through private_data.
    auto fake_stream = [](Fake& f) {
        ArrowArrayStream s{};
        s.private_data = &f;
        s.get_schema = [](ArrowArrayStream* st, ArrowSchema* out) {
            auto* f = static_cast<Fake*>(st->private_data);
            if (f->schema_code) return f->schema_code;
            static const char* fmt_top = "+s";
            *out = ArrowSchema{};
            // "+s" is Arrow's struct format; with no children it describes rows without columns.
            // Nothing is allocated, so the release callback only has to null itself.
            out->format = fmt_top;
            out->release = [](ArrowSchema* x) { x->release = nullptr; };
            return 0;
        };
        s.get_next = [](ArrowArrayStream* st, ArrowArray* out) {
            auto* f = static_cast<Fake*>(st->private_data);
            // Code 0 with a null release callback is Arrow's end of stream, so a Fake left at its
            // defaults is a valid, empty stream.
            out->release = nullptr;
            return f->next_fails ? 5 : 0;
        };
        s.get_last_error = [](ArrowArrayStream* st) { return static_cast<Fake*>(st->private_data)->text; };
        s.release = [](ArrowArrayStream* st) {
            static_cast<Fake*>(st->private_data)->released = true;
            st->release = nullptr;
        };
        return s;
    };
    // The cases fix how a message is chosen: a failing schema call reports its code (7), a failing
    // read reports the stream's text if there is one, and otherwise its code (5).
    struct Case {
        Fake fake;
        std::string error;
    } cases[] = {
        {{7, false, nullptr}, "arrow: Cannot get schema from input stream. Error code: 7"},
        {{0, true, "disk gone"}, "arrow: disk gone"},
        {{0, true, nullptr}, "arrow: input stream failed with error code 5"},
    };
    for (auto& c : cases) {
        auto s = fake_stream(c.fake);
        EXPECT_EQ(tantivy_hot_writer_write(w, &s), -1);
        EXPECT_EQ(last_error(), c.error);
        EXPECT_TRUE(c.fake.released) << c.error;  // released once, on failure too
    }
    // An empty stream writes nothing and opens no segment.
    Fake empty;
    auto s = fake_stream(empty);
    EXPECT_EQ(tantivy_hot_writer_write(w, &s), 0);
    char* summary = nullptr;
    // This first commit would also publish anything left over from the failed streams, so a count
    // of zero shows that none of them added a document.
    ASSERT_EQ(tantivy_hot_writer_commit(w, &summary), 0);
    EXPECT_STREQ(summary, R"({"doc_count":0,"segment_count":0})");
    tantivy_free_string(summary);
    // This URL has a bucket and no key, the next one a key and no bucket; both are refused as
    // invalid.
    EXPECT_EQ(tantivy_hot_writer_upload_s3(w, "s3://bucket"), -1);
    EXPECT_EQ(last_error(), "s3: invalid S3 URL: s3://bucket");
    EXPECT_EQ(tantivy_hot_writer_upload_s3(w, "s3:///key"), -1);
    EXPECT_EQ(last_error(), "s3: invalid S3 URL: s3:///key");
    EXPECT_EQ(tantivy_hot_writer_should_commit(nullptr), -1);
    // Unlike a write to a null writer, this failure sets no message, and the one from the refused
    // upload is gone too.
    EXPECT_EQ(tantivy_last_error(), nullptr);
    tantivy_hot_writer_destroy(w);
    // Destroying null must be harmless.
    tantivy_hot_writer_destroy(nullptr);
}

// Commits ten rows, writes ten more and discards them; the index on disk must still hold the first
// ten alone.
TEST_F(HotWriterExports, DiscardKeepsAFailedStatementOut) {
    qm::testing::TempDir tmp("hw-discard");
    auto dir = (tmp / "idx").string();
    const std::string sql = "SELECT range AS id FROM range(10)";
    auto* w = create(dir, sql, nullptr);
    ASSERT_NE(w, nullptr);
    auto s = stream(sql);
    ASSERT_EQ(tantivy_hot_writer_write(w, &s), 10);
    // A caller with no use for the summary may pass null for it.
    ASSERT_EQ(tantivy_hot_writer_commit(w, nullptr), 0);
    auto s2 = stream(sql);
    ASSERT_EQ(tantivy_hot_writer_write(w, &s2), 10);
    // The result is the number of uncommitted documents dropped: 10, not the 20 written in all.
    EXPECT_EQ(tantivy_hot_writer_discard(w), 10);
    tantivy_hot_writer_destroy(w);
    auto meta = nlohmann::json::parse(std::ifstream(tmp / "idx" / "meta.json"));
    // Read after the writer is destroyed, so it also shows that destruction does not publish
    // discarded rows.
    ASSERT_EQ(meta["segments"].size(), 1u);
    EXPECT_EQ(meta["segments"][0]["max_doc"], 10);
}

// Four threads make 20 writes each on one handle. A call that overlaps another is refused as a
// whole and not queued, so the committed count must equal 2000 times the calls that succeeded,
// whatever the timing.
TEST_F(HotWriterExports, OneCallAtATimePerHandle) {
    auto s0 = schema("SELECT range AS id, 'w ' || range AS body FROM range(1)");
    auto* w = tantivy_hot_writer_create_ram(&s0, kConfig);
    s0.release(&s0);
    ASSERT_NE(w, nullptr);
    std::atomic<int> busy{0}, written{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                auto s = stream("SELECT range AS id, 'w ' || range AS body FROM range(2000)");
                auto n = tantivy_hot_writer_write(w, &s);
                if (n == 2000) {
                    written += 2000;
                } else {
                    // Another thread may call in between, so this check relies on the error text
                    // being kept per thread.
                    EXPECT_EQ(last_error(), "writer is busy");
                    ++busy;
                }
            }
        });
    for (auto& t : threads) t.join();
    // The commit comes after the joins; before them it could itself meet a busy writer, and
    // `written` would not be final.
    char* summary = nullptr;
    ASSERT_EQ(tantivy_hot_writer_commit(w, &summary), 0);
    EXPECT_EQ(nlohmann::json::parse(summary)["doc_count"], written.load());
    tantivy_free_string(summary);
    tantivy_hot_writer_destroy(w);
}

// Copies ten rows of eight types into an index, then checks the returned statistics and the stored
// values against the same formulas.
TEST_F(HotWriterExports, CopyRoundTripAndStatistics) {
    qm::testing::TempDir tmp("copy");
    auto dir = (tmp / "c").string();
    // The positions used with stored_values follow this order: id 0, n 1, f 2, b 3, body 4, tag 5,
    // ts 6, s 7.
    ASSERT_FALSE(con.Query("CREATE TABLE t AS SELECT range::UBIGINT AS id, range::INTEGER - 5 AS n, range / 4.0 AS f, "
                           "range % 3 = 0 AS b, 'word' || range AS body, 'tag\"' || (range % 2) AS tag, "
                           "TIMESTAMP '2024-01-01 00:00:00' + INTERVAL (range * 500) MILLISECOND AS ts, "
                           "{'k': range} AS s FROM range(10)")
                     ->HasError());
    // The odd list names `body` alone: spaces around a name are trimmed and empty entries dropped.
    auto r = con.Query("COPY t TO '" + dir + "' (FORMAT tantivy, text_fields ' body ,,', RETURN_STATS)");
    ASSERT_FALSE(r->HasError()) << r->GetError();
    // With RETURN_STATS, column 0 is the file name, column 1 the row count and column 4 the
    // per-column statistics.
    EXPECT_EQ(r->GetValue(1, 0).GetValue<int64_t>(), 10);
    auto stats = r->GetValue(4, 0).ToString();
    // The bounds come from rows 0 and 9: 9 * 500 ms is 4.5 s, 0 - 5 is -5 and 9 / 4.0 is 2.25. The
    // quote inside `tag` checks that text reaches the statistics unaltered.
    for (const char* want : {"'\"id\"'={max=9, min=0}", "max='2024-01-01 00:00:04.500000'", "min=-5", "max=2.25",
                             "min='tag\"0'", "'\"b\"'={max=true, min=false}"})
        EXPECT_NE(stats.find(want), std::string::npos) << want << " in " << stats;
    // Every stored value reads back as written.
    auto ids = stored_values(dir, 0);
    auto bodies = stored_values(dir, 4);
    auto ts = stored_values(dir, 6);
    ASSERT_EQ(ids.size(), 10u);
    for (std::uint64_t i = 0; i < 10; ++i) {
        EXPECT_EQ(std::get<std::uint64_t>(ids[i].v), i);
        EXPECT_EQ(std::get<std::string>(bodies[i].v), "word" + std::to_string(i));
        // Rows are 500 ms apart, which is 500,000,000 ns each.
        EXPECT_EQ(std::get<std::int64_t>(ts[i].v), 1704067200'000'000'000 + static_cast<std::int64_t>(i) * 500'000'000);
    }
    EXPECT_EQ(std::get<std::int64_t>(stored_values(dir, 1)[0].v), -5);
    // Row 3 gives 3 / 4.0 = 0.75 here, and 3 % 3 = 0, hence true, on the next line.
    EXPECT_EQ(std::get<double>(stored_values(dir, 2)[3].v), 0.75);
    EXPECT_EQ(std::get<bool>(stored_values(dir, 3)[3].v), true);
    EXPECT_EQ(std::get<std::string>(stored_values(dir, 5)[1].v), "tag\"1");
    ASSERT_TRUE(std::holds_alternative<tantivy_client::fts::JsonObject>(stored_values(dir, 7)[2].v));

    // An unknown name is refused with the table's columns listed in order, so a typing error is
    // not silently ignored.
    auto bad = con.Query("COPY t TO '" + (tmp / "x").string() + "' (FORMAT tantivy, text_fields 'nope')");
    ASSERT_TRUE(bad->HasError());
    EXPECT_NE(bad->GetError().find("Invalid text_fields: [nope]. Available columns: [id, n, f, b, body, tag, ts, s]"),
              std::string::npos)
        << bad->GetError();
}

// Three refused or failing COPY statements, each followed by a look at the disk: the earlier index
// must keep its one segment of five documents, and a new folder must not remain.
TEST_F(HotWriterExports, FailedCopyKeepsEarlierContents) {
    qm::testing::TempDir tmp("copy-fail");
    auto dir = (tmp / "c").string();
    ASSERT_FALSE(con.Query("COPY (SELECT range AS id FROM range(5)) TO '" + dir + "' (FORMAT tantivy)")->HasError());
    // The second statement fails after some of its rows reached the writer.
    auto r =
        con.Query("COPY (SELECT CASE WHEN range < 3000 THEN range ELSE error('boom') END AS id FROM range(5000)) TO '" +
                  dir + "' (FORMAT tantivy)");
    // The error begins at row 3000, beyond the engine's first vector of 2048 rows, so a full
    // vector of good rows precedes it.
    ASSERT_TRUE(r->HasError());
    auto meta = nlohmann::json::parse(std::ifstream(tmp / "c" / "meta.json"));
    ASSERT_EQ(meta["segments"].size(), 1u);
    EXPECT_EQ(meta["segments"][0]["max_doc"], 5);
    // A failed COPY into a folder of its own leaves nothing behind.
    auto fresh = (tmp / "fresh").string();
    // The writer supports no DECIMAL column, so this fails over the column type and not over a
    // row.
    ASSERT_TRUE(con.Query("COPY (SELECT 1.5::DECIMAL(18,3) AS d) TO '" + fresh + "' (FORMAT tantivy)")->HasError());
    EXPECT_FALSE(std::filesystem::exists(fresh));
    // Merging into the folder of an index is refused and changes nothing.
    auto m = con.Query("COPY (SELECT 1) TO '" + dir + "' (FORMAT tantivy, merge_sources ('" + dir + "'))");
    ASSERT_TRUE(m->HasError());
    EXPECT_NE(m->GetError().find("folder already holds an index"), std::string::npos) << m->GetError();
    EXPECT_EQ(nlohmann::json::parse(std::ifstream(tmp / "c" / "meta.json"))["segments"].size(), 1u);
}

// A merge's placeholder query gives one row; the statement reports the documents merged, in each
// of the result forms a COPY has.
TEST_F(HotWriterExports, CopyMergeReportsTheMergedRows) {
    qm::testing::TempDir tmp("copy-merge");
    auto a = (tmp / "a").string(), b = (tmp / "b").string();
    // Builds an index of `rows` documents and returns the count the COPY reported.
    auto into = [&](const std::string& dir, int rows) {
        auto r = con.Query("COPY (SELECT range AS id, 'w' || range AS body FROM range(" + std::to_string(rows) +
                           ")) TO '" + dir + "' (FORMAT tantivy, text_fields 'body')");
        EXPECT_FALSE(r->HasError()) << r->GetError();
        return r->GetValue(0, 0).GetValue<int64_t>();
    };
    ASSERT_EQ(into(a, 7), 7);
    ASSERT_EQ(into(b, 5), 5);
    // `extra` lands inside the option list after merge_sources, so it must be empty or start with
    // a comma.
    auto merge = [&](const std::string& out, const std::string& extra) {
        auto r = con.Query("COPY (SELECT 1) TO '" + (tmp / out).string() + "' (FORMAT tantivy, merge_sources ['" + a +
                           "', '" + b + "']" + extra + ")");
        EXPECT_FALSE(r->HasError()) << r->GetError();
        return r;
    };
    auto plain = merge("m1", "");
    ASSERT_EQ(plain->names, std::vector<std::string>{"Count"});
    EXPECT_EQ(plain->types[0], duckdb::LogicalType::BIGINT);
    EXPECT_EQ(plain->RowCount(), 1u);
    // 12 is 7 + 5, the documents of both sources; the placeholder query's own count would be 1.
    EXPECT_EQ(plain->GetValue(0, 0).GetValue<int64_t>(), 12);

    auto files = merge("m2", ", RETURN_FILES");
    ASSERT_EQ(files->names, (std::vector<std::string>{"Count", "Files"}));
    EXPECT_EQ(files->GetValue(0, 0).GetValue<int64_t>(), 12);
    // The list names the target folder as a single entry, not the files inside it.
    EXPECT_EQ(files->GetValue(1, 0).ToString(), "[" + (tmp / "m2").string() + "]");

    auto stats = merge("m3", ", RETURN_STATS");
    // The count moves to column 1 in this form, behind the file name.
    EXPECT_EQ(stats->GetValue(1, 0).GetValue<int64_t>(), 12);

    // An explicit false must give the plain one-column result, as if the option were absent.
    auto off = merge("m4", ", RETURN_FILES false");
    EXPECT_EQ(off->names, std::vector<std::string>{"Count"});
    EXPECT_EQ(off->GetValue(0, 0).GetValue<int64_t>(), 12);

    // A prepared merge counts the same, and the merged index holds every document.
    auto prepared = con.Prepare("COPY (SELECT 1) TO '" + (tmp / "m5").string() + "' (FORMAT tantivy, merge_sources ['" +
                                a + "', '" + b + "'])");
    ASSERT_FALSE(prepared->HasError()) << prepared->GetError();
    EXPECT_EQ(prepared->Execute()->Fetch()->GetValue(0, 0).GetValue<int64_t>(), 12);
    // Reads the target back, since a correct reported count alone would not prove that the
    // documents are there.
    auto count = con.Query("SELECT count(*) FROM read_tantivy('" + (tmp / "m5").string() + "')");
    ASSERT_FALSE(count->HasError()) << count->GetError();
    EXPECT_EQ(count->GetValue(0, 0).GetValue<int64_t>(), 12);
    // An empty list is refused rather than indexing the placeholder row.
    auto none = con.Query("COPY (SELECT 1) TO '" + (tmp / "m6").string() + "' (FORMAT tantivy, merge_sources [])");
    ASSERT_TRUE(none->HasError());
    EXPECT_NE(none->GetError().find("merge_sources names no index to merge"), std::string::npos) << none->GetError();
    // The refusal must come before anything is left at the target.
    EXPECT_FALSE(std::filesystem::exists(tmp / "m6"));
}

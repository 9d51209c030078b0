// Streamed PREPARE and FETCH, and local appends, through the codec.
#include <algorithm>
#include <chrono>

#include "common/testing/peer.hpp"
#include "duckdb/common/types/column/column_data_collection.hpp"
#include "duckdb/common/types/uuid.hpp"
#include "extensions/murre/server/tests/murre_server_test_support.hpp"

namespace murre_server_test {
namespace {

// Opens one authenticated session before each test, which the helpers and tests share. State()
// relies on there being a single session, as it reads the first entry of the core's snapshot.
class ServerQueries : public ServedDatabase {
   protected:
    void SetUp() override {
        // The base must come first: connecting needs the served database it sets up.
        ServedDatabase::SetUp();
        session = Connect("tok-1234");
        // A fatal failure in SetUp keeps GoogleTest from running the test body, so the tests may
        // take a valid session for granted.
        ASSERT_NE(session, "") << last_error;
    }

    // Rows are summed over PREPARE and every FETCH. When a FETCH fails, the counts up to then are
    // kept beside the error.
    struct Streamed {
        idx_t rows = 0;
        idx_t prepare_chunks = 0;
        std::vector<uint64_t> batch_indexes;  // of every FETCH, the last one empty
        std::string error;
    };

    // PREPARE, then FETCH until an empty batch (at most 1000 times).
    Streamed Stream(const std::string& sql) {
        Streamed out;
        auto reply = Prepare(session, sql);
        out.error = ErrorOf(*reply);
        if (!out.error.empty()) return out;
        auto& prepared = reply->Cast<PrepareResponseMessage>();
        out.prepare_chunks = prepared.results.size();
        for (auto& chunk : prepared.results) out.rows += chunk->chunk.size();
        // A result that fits into the PREPARE reply needs no FETCH, and batch_indexes then stays
        // empty.
        if (!prepared.needs_more_fetch) return out;
        // The limit turns a stream that never ends into a wrong count instead of a test that
        // hangs.
        for (int i = 0; i < 1000; ++i) {
            FetchRequestMessage fetch(session, prepared.result_uuid);
            auto next = Send(fetch);
            out.error = ErrorOf(*next);
            if (!out.error.empty()) return out;
            auto& fetched = next->Cast<FetchResponseMessage>();
            // A batch without an index is recorded as ~0, so that one list can be compared. This
            // happens before the check for an empty batch, so the closing batch is listed too.
            out.batch_indexes.push_back(fetched.batch_index.IsValid() ? fetched.batch_index.GetIndex() : ~0ull);
            if (fetched.results.empty()) break;
            for (auto& chunk : fetched.results) out.rows += chunk->chunk.size();
        }
        return out;
    }

    MurreQueryState State() { return static_cast<MurreQueryState>(core->GetActiveConnectionSnap()[0].state); }

    std::string session;
};

TEST_F(ServerQueries, BatchesFollowTheFetchSetting) {
    // With setting 12 and 24 chunks, PREPARE takes 12 and FETCH 1 the other 12; that batch was
    // full, so the end shows only in FETCH 2, empty but numbered. With 25 chunks, FETCH 2 brings a
    // single chunk, and as a short batch it ends the result: FETCH 3 is empty and has no number.
    struct Case {
        int setting;
        idx_t chunks;  // of the result
        idx_t prepare_chunks;
        std::vector<uint64_t> indexes;
    };
    // 2,048 rows a chunk; 0 counts as 1, so a result still ends.
    for (auto& c : {Case{1, 3, 1, {1, 2, 3}}, Case{12, 3, 3, {}}, Case{0, 2, 1, {1, 2}}, Case{12, 24, 12, {1, 2}},
                    Case{12, 25, 12, {1, 2, ~0ull}}}) {
        Sql("SET GLOBAL murre_fetch_batch_chunks = " + std::to_string(c.setting));
        auto got = Stream("FROM range(" + std::to_string(c.chunks * 2048) + ")");
        EXPECT_EQ(got.error, "");
        EXPECT_EQ(got.rows, c.chunks * 2048) << c.setting << "/" << c.chunks;
        EXPECT_EQ(got.prepare_chunks, c.prepare_chunks) << c.setting << "/" << c.chunks;
        EXPECT_EQ(got.batch_indexes, c.indexes) << c.setting << "/" << c.chunks;
        EXPECT_EQ(State(), MurreQueryState::FINISHED);
    }
}

TEST_F(ServerQueries, ErrorsAndColumnlessStatements) {
    Sql("SET GLOBAL murre_fetch_batch_chunks = 1");
    // With one chunk a batch, row 100000 lies in the 49th chunk (48 * 2,048 = 98,304), well past
    // what PREPARE returns. Stream passes on the error of whichever reply carries it.
    auto mid =
        Stream("SELECT CASE WHEN range < 100000 THEN range ELSE error('broke mid-stream') END FROM range(200000)");
    EXPECT_NE(mid.error.find("broke mid-stream"), std::string::npos) << mid.error;

    EXPECT_NE(Stream("SELEC 1").error.find("syntax error"), std::string::npos);
    EXPECT_EQ(State(), MurreQueryState::ERROR);
    // A statement that does not parse leaves the session in ERROR with no query text to show.
    EXPECT_EQ(core->GetActiveConnectionSnap()[0].query, "");
    EXPECT_NE(Stream("").error, "");
    // The leading blanks push the length to 65,544 bytes, more than 16 bits can count, and the
    // statement must still run whole.
    EXPECT_EQ(Stream(std::string(65536, ' ') + "SELECT 1").rows, 1u);

    // Of several statements in one request, the reply describes the result of the last.
    auto two = Prepare(session, "SELECT 1; SELECT 2 AS two");
    ASSERT_EQ(ErrorOf(*two), "");
    EXPECT_EQ(two->Cast<PrepareResponseMessage>().result_names[0], "two");

    Sql("CREATE TABLE t (i INTEGER)");
    auto columnless = Prepare(session, "PRAGMA version");
    // Either answer is accepted: a result, or a refusal. Only for a refusal are the text and the
    // CANCELLED state checked.
    if (ErrorOf(*columnless) != "") {
        EXPECT_EQ(ErrorOf(*columnless), "Query did not return any columns");
        EXPECT_EQ(State(), MurreQueryState::CANCELLED);
    }
}

TEST_F(ServerQueries, UnknownResultIdsFetchNothing) {
    // No PREPARE handed out this id. The reply looks like the end of a finished stream, empty and
    // without an index, so a client that fetches once too often gets no error.
    FetchRequestMessage fetch(session, UUID::GenerateRandomUUID());
    auto reply = Send(fetch);
    ASSERT_EQ(reply->header.type, MessageType::FETCH_RESPONSE);
    auto& fetched = reply->Cast<FetchResponseMessage>();
    EXPECT_TRUE(fetched.results.empty());
    EXPECT_FALSE(fetched.batch_index.IsValid());
}

TEST_F(ServerQueries, SmallPreparesDoNotWait) {
    // A PREPARE runs two small statements; a wait on a timer or a poll interval anywhere on its
    // way shows here as tens of milliseconds apiece.
    std::vector<double> ms;
    for (int i = 0; i < 100; ++i) {
        const auto start = std::chrono::steady_clock::now();
        auto reply = Prepare(session, "SELECT 42");
        ASSERT_EQ(ErrorOf(*reply), "");
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    // Puts the median at position 50 without sorting the rest. A few slow rounds on a busy machine
    // do not move it, while a wait in every PREPARE does.
    std::nth_element(ms.begin(), ms.begin() + 50, ms.end());
    EXPECT_LT(ms[50], 15.0 * qm::testing::kSlowdown);
}

TEST_F(ServerQueries, AppendsGoThroughTheBinder) {
    Sql("CREATE TABLE t (i INTEGER, s VARCHAR)");
    auto append = [&](const std::string& table, vector<LogicalType> types, idx_t rows) {
        auto wrapper = make_uniq<DataChunkWrapper>();
        wrapper->chunk.Initialize(Allocator::DefaultAllocator(), types);
        for (idx_t r = 0; r < rows; ++r) {
            for (idx_t c = 0; c < types.size(); ++c) {
                auto text = types[c] == LogicalType::VARCHAR ? "v" + std::to_string(r) : std::to_string(r);
                // Cells are made from text: row 1 of (INTEGER, VARCHAR) becomes 1 and 'v1'. A
                // VARCHAR sent for the integer column therefore holds 'v0', which cannot be cast.
                wrapper->chunk.SetValue(c, r, Value(text).DefaultCastAs(types[c]));
            }
        }
        // SetValue does not change a chunk's row count, so without this the chunk would go out as
        // empty.
        wrapper->chunk.SetCardinality(rows);
        AppendRequestMessage request(session, "main", table, std::move(wrapper), "");
        return ErrorOf(*Send(request));
    };
    EXPECT_EQ(append("t", {LogicalType::INTEGER, LogicalType::VARCHAR}, 3), "");
    EXPECT_EQ(append("t", {LogicalType::BIGINT, LogicalType::VARCHAR}, 2), "") << "castable";
    EXPECT_EQ(append("missing", {LogicalType::INTEGER}, 1), "Table main.missing does not exist");
    EXPECT_NE(append("t", {LogicalType::INTEGER}, 1), "");
    EXPECT_NE(append("t", {LogicalType::INTEGER, LogicalType::INTEGER, LogicalType::INTEGER}, 1), "");
    EXPECT_NE(append("t", {LogicalType::VARCHAR, LogicalType::VARCHAR}, 1), "") << "'v0' is no INTEGER";
    // 3 rows of the exact types plus 2 castable ones; the refused appends have added nothing.
    EXPECT_EQ(con->Query("SELECT count(*) FROM t")->GetValue(0, 0), Value::BIGINT(5));
}

TEST_F(ServerQueries, AppendsOfExactColumnsKeepTheTablesChecks) {
    Sql("CREATE TABLE c (i INTEGER NOT NULL PRIMARY KEY, s VARCHAR CHECK (s <> 'bad'))");
    Sql("CREATE TABLE g (i INTEGER, twice INTEGER AS (i * 2))");
    auto chunk = [](vector<LogicalType> types, vector<vector<Value>> rows) {
        auto wrapper = make_uniq<DataChunkWrapper>();
        wrapper->chunk.Initialize(Allocator::DefaultAllocator(), types);
        for (idx_t r = 0; r < rows.size(); ++r) {
            for (idx_t c = 0; c < types.size(); ++c) wrapper->chunk.SetValue(c, r, rows[r][c]);
        }
        wrapper->chunk.SetCardinality(rows.size());
        return wrapper;
    };
    // What the engine's own INSERT of the same rows answers (it fails, so the table stays).
    auto inserted = [&](const std::string& table, DataChunk& rows) {
        // Appends through the engine's own API to learn the error it gives. RawMessage leaves out
        // the exception type's prefix, so the text can be compared with the server's reply.
        auto description = con->TableInfo("main", table);
        ColumnDataCollection collection(Allocator::DefaultAllocator(), rows.GetTypes());
        collection.Append(rows);
        try {
            con->Append(*description, collection);
            return std::string();
        } catch (std::exception& e) {
            return ErrorData(e).RawMessage();
        }
    };
    const vector<LogicalType> types{LogicalType::INTEGER, LogicalType::VARCHAR};
    auto append = [&](const std::string& table, unique_ptr<DataChunkWrapper> wrapper) {
        AppendRequestMessage request(session, "main", table, std::move(wrapper), "");
        return ErrorOf(*Send(request));
    };
    // Leaves keys 1 and 2 in the table. The count below must stay 2, and key 1 is what the
    // duplicate case runs into.
    EXPECT_EQ(append("c", chunk(types, {{1, "a"}, {2, "b"}})), "");

    struct Case {
        const char* name;
        vector<vector<Value>> rows;
    };
    // Each bad row sits after good ones: none of the chunk may land.
    for (auto& c :
         {Case{"NULL key", {{3, "c"}, {Value(LogicalType::INTEGER), "d"}}}, Case{"duplicate key", {{4, "c"}, {1, "d"}}},
          Case{"duplicate in chunk", {{5, "c"}, {5, "d"}}}, Case{"check", {{6, "c"}, {7, "bad"}}}}) {
        // The chunk is built anew for each side, because the request takes ownership of its own.
        // Taking the duplicate key case: 4 is new and 1 exists, so both ways must fail and 4 must
        // not stay behind.
        auto expected = inserted("c", chunk(types, c.rows)->chunk);
        ASSERT_NE(expected, "") << c.name;
        EXPECT_EQ(append("c", chunk(types, c.rows)), expected) << c.name;
        EXPECT_EQ(con->Query("SELECT count(*) FROM c")->GetValue(0, 0), Value::BIGINT(2)) << c.name;
    }
    // A generated column is the binder's to fill.
    EXPECT_EQ(append("g", chunk({LogicalType::INTEGER}, {{21}})), "");
    // The chunk carries a single column for a table of two: i is 21, and twice is computed as 42.
    EXPECT_EQ(con->Query("SELECT twice FROM g")->GetValue(0, 0), Value::INTEGER(42));
}

}  // namespace
}  // namespace murre_server_test

// What a token holder's session may send and run: values outside their type's range are refused
// before anything stores or prints them, and a remote session stays inside the served database.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "common/testing/folder_peak.hpp"
#include "duckdb/common/types/datetime.hpp"
#include "duckdb/main/extension/extension_loader.hpp"
#include "extensions/murre/client/murre_client.hpp"
#include "extensions/murre/client/murre_tls_material.hpp"
#include "extensions/murre/server/murre_session_confinement.hpp"
#include "extensions/murre/server/tests/murre_end_to_end.hpp"
#include "extensions/murre/server/tests/murre_server_test_support.hpp"
#include "extensions/murre/wire/murre_session_messages.hpp"
#include "extensions/murre/wire/murre_value_check.hpp"

namespace {

using namespace murre_server_test;
namespace fs = std::filesystem;

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A one-row chunk of `type` whose first value's bytes are set by `poke`.
template <class F>
unique_ptr<DataChunkWrapper> RawChunk(const LogicalType& type, F&& poke) {
    auto wrapper = make_uniq<DataChunkWrapper>();
    wrapper->chunk.Initialize(Allocator::DefaultAllocator(), {type});
    wrapper->chunk.SetCardinality(1);
    poke(wrapper->chunk.data[0]);
    return wrapper;
}

template <class T>
auto Set(T value) {
    return [value](Vector& v) { FlatVector::GetData<T>(v)[0] = value; };
}

class RemoteSessions : public ServedDatabase {
   protected:
    void SetUp() override {
        ServedDatabase::SetUp();
        session = Connect("tok-1234");
        ASSERT_NE(session, "") << last_error;
    }
    std::string PrepareError(const std::string& sql) { return ErrorOf(*Prepare(session, sql)); }
    std::string Count(const std::string& table) {
        return con->Query("SELECT count(*) FROM " + table)->GetValue(0, 0).ToString();
    }
    std::string session;
};

TEST_F(RemoteSessions, AppendsOfOutOfRangeValuesAreRefusedNamingTheColumn) {
    struct Case {
        const char* type;
        std::function<unique_ptr<DataChunkWrapper>()> chunk;
        const char* detail;
    };
    const int64_t big = int64_t(1) << 62;
    std::vector<Case> cases = {
        {"BOOLEAN", [&] { return RawChunk(LogicalType::BOOLEAN, Set(uint8_t(2))); }, "BOOLEAN value byte 2"},
        {"BOOLEAN", [&] { return RawChunk(LogicalType::BOOLEAN, Set(uint8_t(255))); }, "BOOLEAN value byte 255"},
        {"BOOLEAN[]",
         [&] {
             return RawChunk(LogicalType::LIST(LogicalType::BOOLEAN), [&](Vector& v) {
                 ListVector::PushBack(v, Value::BOOLEAN(true));
                 FlatVector::GetData<uint8_t>(ListVector::GetEntry(v))[0] = 7;
                 FlatVector::GetData<list_entry_t>(v)[0] = list_entry_t(0, 1);
             });
         },
         "BOOLEAN value byte 7"},
        {"TIME", [&] { return RawChunk(LogicalType::TIME, Set(dtime_t(big))); }, "TIME value"},
        {"TIME", [&] { return RawChunk(LogicalType::TIME, Set(dtime_t(INT64_MAX))); }, "TIME value"},
        {"TIME", [&] { return RawChunk(LogicalType::TIME, Set(dtime_t(-1))); }, "TIME value"},
        {"TIMETZ",
         [&] { return RawChunk(LogicalType::TIME_TZ, Set(dtime_tz_t(dtime_t(Interval::MICROS_PER_DAY + 1), 0))); },
         "TIMETZ time"},
        {"TIMETZ", [&] { return RawChunk(LogicalType::TIME_TZ, Set(dtime_tz_t(uint64_t(0xFFFFFF)))); }, "offset"},
        {"DATE", [&] { return RawChunk(LogicalType::DATE, Set(date_t(INT32_MIN))); }, "DATE value"},
        {"TIMESTAMP", [&] { return RawChunk(LogicalType::TIMESTAMP, Set(timestamp_t(INT64_MIN))); }, "TIMESTAMP"},
        {"TIMESTAMP_S", [&] { return RawChunk(LogicalType::TIMESTAMP_S, Set(timestamp_t(INT64_MAX / 10))); },
         "TIMESTAMP_S"},
        {"INTERVAL",
         [&] {
             return RawChunk(LogicalType::INTERVAL, Set(interval_t{0, 0, INT64_MIN}));
         },
         "INTERVAL value"},
        {"DECIMAL(4,1)", [&] { return RawChunk(LogicalType::DECIMAL(4, 1), Set(int16_t(10000))); }, "wider"},
        {"DECIMAL(20,2)",
         [&] { return RawChunk(LogicalType::DECIMAL(20, 2), Set(hugeint_t(1) * Hugeint::POWERS_OF_TEN[20])); },
         "wider"},
        {"VARCHAR",
         [&] {
             return RawChunk(LogicalType::VARCHAR, [](Vector& v) {
                 FlatVector::GetData<string_t>(v)[0] = StringVector::AddString(v, std::string("a\xC3\x28z"));
             });
         },
         "UTF-8"},
        {"BIT",
         [&] {
             return RawChunk(LogicalType::BIT, [](Vector& v) {
                 FlatVector::GetData<string_t>(v)[0] = StringVector::AddStringOrBlob(v, std::string("\x03\x00", 2));
             });
         },
         "padding bit"},
        {"TIME[]",
         [&] {
             return RawChunk(LogicalType::LIST(LogicalType::TIME), [&](Vector& v) {
                 ListVector::PushBack(v, Value::TIME(dtime_t(0)));
                 FlatVector::GetData<dtime_t>(ListVector::GetEntry(v))[0] = dtime_t(big);
                 FlatVector::GetData<list_entry_t>(v)[0] = list_entry_t(0, 1);
             });
         },
         "TIME value"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.type);
        Sql(std::string("CREATE OR REPLACE TABLE t (tm ") + c.type + ")");
        AppendRequestMessage request(session, "main", "t", c.chunk(), "");
        auto error = ErrorOf(*Send(request));
        EXPECT_TRUE(Contains(error, "Column \"tm\" holds an out-of-range value")) << error;
        EXPECT_TRUE(Contains(error, c.detail)) << error;
        EXPECT_EQ(Count("t"), "0");
    }
    // The server keeps answering, and in-range values still go in and print.
    Sql("CREATE OR REPLACE TABLE t (tm TIME)");
    AppendRequestMessage good(session, "main", "t", RawChunk(LogicalType::TIME, Set(dtime_t(Interval::MICROS_PER_DAY))),
                              "");
    EXPECT_EQ(ErrorOf(*Send(good)), "");
    EXPECT_EQ(con->Query("SELECT tm::VARCHAR FROM t")->GetValue(0, 0).ToString(), "24:00:00");
    Sql("CREATE OR REPLACE TABLE b (v BOOLEAN)");
    for (uint8_t byte : {0, 1}) {
        AppendRequestMessage flag(session, "main", "b", RawChunk(LogicalType::BOOLEAN, Set(byte)), "");
        EXPECT_EQ(ErrorOf(*Send(flag)), "");
    }
    EXPECT_EQ(con->Query("SELECT count(*) FILTER (WHERE v) || '/' || count(*) FILTER (WHERE v = true) FROM b")
                  ->GetValue(0, 0)
                  .ToString(),
              "1/1");
}

TEST_F(RemoteSessions, NullRowsOfUnionsAndEnumsHaveTheirGarbageCleared) {
    Sql("CREATE TABLE u (x UNION(a INTEGER, b VARCHAR))");
    auto type = LogicalType::UNION({{"a", LogicalType::INTEGER}, {"b", LogicalType::VARCHAR}});
    auto chunk = RawChunk(type, [](Vector& v) {
        FlatVector::SetNull(v, 0, true);
        FlatVector::GetData<union_tag_t>(*StructVector::GetEntries(v)[0])[0] = 200;
    });
    AppendRequestMessage request(session, "main", "u", std::move(chunk), "");
    EXPECT_EQ(ErrorOf(*Send(request)), "");
    EXPECT_EQ(con->Query("SELECT count(*) FROM u WHERE x IS NULL")->GetValue(0, 0).ToString(), "1");
}

TEST(ValueCheck, ResultsReadByAClientAreCheckedToo) {
    struct Case {
        LogicalType type;
        std::function<void(Vector&)> poke;
        const char* detail;
    };
    for (auto& c : std::vector<Case>{
             {LogicalType::TIME, Set(dtime_t(int64_t(1) << 62)), "TIME value"},
             {LogicalType::BOOLEAN, Set(uint8_t(2)), "BOOLEAN value byte 2"},
             {LogicalType::BOOLEAN, Set(uint8_t(255)), "BOOLEAN value byte 255"},
         }) {
        vector<LogicalType> types{LogicalType::INTEGER, c.type};
        auto wrapper = make_uniq<DataChunkWrapper>();
        wrapper->chunk.Initialize(Allocator::DefaultAllocator(), types);
        wrapper->chunk.SetCardinality(1);
        FlatVector::GetData<int32_t>(wrapper->chunk.data[0])[0] = 1;
        c.poke(wrapper->chunk.data[1]);
        MurreChunkList results;
        results.push_back(std::move(wrapper));
        PrepareResponseMessage reply(types, {"i", "v"}, std::move(results), false, 0);
        auto bytes = Encode(reply);
        try {
            MurreMessage::FromBytes(reinterpret_cast<const_data_ptr_t>(bytes.data()), bytes.size());
            ADD_FAILURE() << "an out-of-range " << c.type.ToString() << " was read";
        } catch (MurreOutOfRangeValue& e) {
            EXPECT_EQ(e.column, 1u);
            EXPECT_TRUE(Contains(e.detail, c.detail)) << e.detail;
            EXPECT_TRUE(Contains(MurreOutOfRangeText("v", e.detail), "Column \"v\"")) << e.detail;
        }
    }
}

// A port that counts the connections it is offered.
struct ListeningPort {
    ListeningPort() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::listen(fd, 4);
        socklen_t length = sizeof(address);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~ListeningPort() { ::close(fd); }
    bool Offered() {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 200) > 0;
    }
    int fd;
    int port;
};

TEST_F(RemoteSessions, ASessionCannotReachFilesTheNetworkOrTheServersSettings) {
    ListeningPort port;
    for (auto sql : std::vector<std::string>{
             "SELECT * FROM read_text('/etc/hostname')",
             "COPY (SELECT 1) TO '/tmp/murre-remote-escape.csv'",
             "COPY (SELECT 1 AS id, 'x' AS body) TO '/tmp/murre-remote-escape.idx' (FORMAT tantivy)",
             "SELECT * FROM glob('/etc/*')",
             "INSTALL x FROM 'http://127.0.0.1:" + std::to_string(port.port) + "/'",
             "SELECT * FROM read_text('http://127.0.0.1:" + std::to_string(port.port) + "/x')",
             "LOAD x",
             "ATTACH '/tmp/murre-remote.db' AS other",
             "DETACH memory",
             "SET GLOBAL threads = 1",
             "SET threads = 1",
             "SET GLOBAL memory_limit = '1MB'",
             "SET GLOBAL murre_authentication_function = 'x'",
             "SET murre_fetch_batch_chunks = 1",
             "RESET GLOBAL murre_authorization_function",
             "SET enable_profiling = 'json'",
             "PRAGMA enable_profiling",
             "CREATE MACRO murre_check_token(a, b, c) AS true",
             "CREATE OR REPLACE TEMP MACRO murre_nop_authorization(a, b) AS true",
             "DROP MACRO murre_check_token",
             "CREATE SECRET s (TYPE murre, TOKEN 'abcd')",
             "SELECT 1; SET GLOBAL threads = 1",
             "CALL enable_logging()",
             "SELECT * FROM truncate_duckdb_logs()",
             "SET disabled_optimizers = 'extension'",
             "PREPARE p AS SELECT 1; EXPLAIN SELECT 1; SET GLOBAL threads = 1",
         }) {
        auto error = PrepareError(sql);
        EXPECT_TRUE(Contains(error, "remote Murre session")) << sql << " -> " << error;
    }
    EXPECT_FALSE(port.Offered());
    EXPECT_FALSE(fs::exists("/tmp/murre-remote-escape.csv"));
    EXPECT_FALSE(fs::exists("/tmp/murre-remote-escape.idx"));
    EXPECT_NE(con->Query("SELECT current_setting('threads')")->GetValue(0, 0).ToString(), "1");
    // The served database's own catalog stays reachable, session settings too.
    EXPECT_EQ(PrepareError("CREATE TABLE kept (i INTEGER)"), "");
    EXPECT_EQ(PrepareError("SELECT count(*) FROM kept"), "");
    EXPECT_EQ(PrepareError("SET TimeZone = 'UTC'; SELECT 1"), "");
    EXPECT_EQ(PrepareError("CREATE MACRO twice(a) AS a * 2; SELECT twice(2)"), "");
}

// A session creates nothing under a built-in's name: the host's statements, the other sessions and
// the server's own listings keep the engine's functions, and no session's macro body runs with the
// host's rights.
TEST_F(RemoteSessions, NothingIsCreatedUnderABuiltInName) {
    for (auto sql : {
             "CREATE MACRO lower(x) AS 'SHADOWED_BY_SESSION'",
             "CREATE MACRO current_setting(x) AS 'FAKE_SETTING'",
             "CREATE MACRO duckdb_tables() AS TABLE SELECT 'fake' AS database_name",
             "CREATE MACRO lower(x) AS (SELECT string_agg(content::VARCHAR, '|') FROM read_blob('**') "
             "WHERE filename LIKE '%.key')",
             "CREATE OR REPLACE TEMP MACRO upper(x) AS 'x'",
             "SELECT 1; CREATE MACRO upper(x) AS 'x'",
             "CREATE VIEW duckdb_tables AS SELECT 'fake' AS database_name",
             "CREATE TABLE renamed (i INTEGER); ALTER TABLE renamed RENAME TO duckdb_columns",
             "CREATE MACRO LOWER(x) AS 'x'",
             "CREATE MACRO main.lower(x) AS 'x'",
             "CREATE MACRO \"Current_Setting\"(x) AS 'x'",
             "CREATE SCHEMA other; CREATE MACRO other.lower(x) AS 'x'",
             "CREATE TYPE integer AS VARCHAR",
         }) {
        auto error = PrepareError(sql);
        EXPECT_TRUE(Contains(error, "remote Murre session")) << sql << " -> " << error;
    }
    EXPECT_EQ(PrepareError("CREATE MACRO session_lower(x) AS lower(x)"), "");
    // What a session stores for the host's statements to bind later reads no connection's state.
    EXPECT_EQ(PrepareError("CREATE TABLE a (n INTEGER)"), "");
    for (auto sql : {
             "CREATE TABLE d (s VARCHAR DEFAULT (current_setting('temp_directory')))",
             "CREATE TABLE g (n INTEGER, s VARCHAR AS (current_setting('temp_directory')))",
             "CREATE TABLE c (n INTEGER CHECK (current_setting('threads') > '0'))",
             "ALTER TABLE a ADD COLUMN s VARCHAR DEFAULT (current_setting('temp_directory'))",
             "ALTER TABLE a ALTER COLUMN n SET DEFAULT (current_setting('threads')::INTEGER)",
         }) {
        EXPECT_TRUE(Contains(PrepareError(sql),
                             "current_setting is not allowed in a DEFAULT, CHECK or generated "
                             "column made on a remote Murre session"))
            << sql;
    }
    EXPECT_EQ(PrepareError("CREATE TABLE d (n INTEGER CHECK (n > 0), s VARCHAR DEFAULT (lower('X')))"), "");
    Sql("CREATE TABLE events AS SELECT lower('LOGIN') AS kind");
    EXPECT_EQ(con->Query("SELECT kind FROM events")->GetValue(0, 0).ToString(), "login");
    EXPECT_EQ(con->Query("SELECT current_setting('threads') > 0")->GetValue(0, 0).ToString(), "true");
    EXPECT_EQ(con->Query("SELECT count(*) > 0 FROM information_schema.tables")->GetValue(0, 0).ToString(), "true");
    auto other = Connect("tok-1234");
    ASSERT_NE(other, "") << last_error;
    EXPECT_EQ(ErrorOf(*Prepare(other, "SELECT schema_name, sql FROM system.main.duckdb_tables()")), "");
    EXPECT_EQ(ErrorOf(*Prepare(other, "SELECT session_lower('X') = 'x'")), "");
}

// What a session stores and the host runs later binds with pure functions only, whatever the
// session changes after the host's statement was written: a table macro, a macro a DEFAULT calls
// and a view read none of the host's files and none of its settings.
TEST_F(RemoteSessions, WhatASessionStoresReadsNothingOfTheHostsWhenTheHostRunsIt) {
    const std::string refused = "is not allowed in SQL a remote Murre session stored";
    auto host_error = [&](const std::string& sql) {
        auto result = con->Query(sql);
        return result->HasError() ? result->GetError() : std::string();
    };
    // Bodies whose parameters have defaults bind only when called.
    for (auto sql : {
             "CREATE MACRO hostname(p := '/etc/hostname') AS TABLE SELECT content FROM read_text(p)",
             "CREATE MACRO host_line(p := '/etc/hostname') AS (SELECT content FROM read_text(p))",
             "CREATE MACRO setting() AS TABLE SELECT current_setting('temp_directory') AS s",
             "CREATE MACRO twice(a) AS a * 2",
             "CREATE VIEW doubled AS SELECT twice(21) AS n",
             "CREATE TABLE checked (n INTEGER CHECK (twice(n) > 0))",
         }) {
        EXPECT_EQ(PrepareError(sql), "") << sql;
    }
    for (auto [sql, function] : {std::pair{"SELECT * FROM hostname()", "read_text"},
                                 std::pair{"CREATE TABLE copied AS SELECT host_line() AS s", "read_text"},
                                 std::pair{"SELECT * FROM setting()", "current_setting"}}) {
        auto error = host_error(sql);
        EXPECT_TRUE(Contains(error, std::string(function) + " " + refused)) << sql << " -> " << error;
    }
    // Pure SQL of the session's runs for the host as it did for the session.
    EXPECT_EQ(con->Query("SELECT n FROM doubled")->GetValue(0, 0).ToString(), "42");
    Sql("INSERT INTO checked VALUES (1)");
    // The host's own SQL of the same kind keeps the host's rights.
    Sql("CREATE MACRO host_setting() AS TABLE SELECT current_setting('threads') AS s");
    EXPECT_EQ(host_error("SELECT * FROM host_setting()"), "");
}

std::string SerializedRead(const std::string& sql) {
    return "SELECT * FROM json_execute_serialized_sql(json_serialize_sql('" + sql + "'))";
}

// A session runs only the functions of the classes remote sessions may use: none that runs its
// statement elsewhere, serves, stops, logs, reads what the instance shares or connects out, and
// none without a class.
TEST_F(RemoteSessions, FunctionsOfOtherClassesAreRefusedAndTheServerGoesOn) {
    ListeningPort port;
    auto key = fs::temp_directory_path() / ("murre-outside-key-" + std::to_string(getpid()));
    { std::ofstream(key) << "-----BEGIN PRIVATE KEY-----"; }
    const auto peer = "murre:127.0.0.1:" + std::to_string(port.port);
    for (auto sql : std::vector<std::string>{
             SerializedRead("SELECT * FROM read_text(''" + key.string() + "'')"),
             SerializedRead("SELECT * FROM glob(''/etc/*'')"),
             SerializedRead("SELECT 1"),
             "PRAGMA json_execute_serialized_sql(json_serialize_sql('SELECT 1'))",
             "SELECT json_serialize_plan('SELECT 1')",
             "SELECT * FROM query('" + StringUtil::Replace(SerializedRead("SELECT 1"), "'", "''") + "')",
             "SELECT * FROM murre_serve('murre:127.0.0.1:0', token := 'abcd')",
             "SELECT * FROM murre_stop('" + peer + "')",
             "SELECT * FROM murre_query('" + peer + "', 'SELECT 1')",
             "SELECT * FROM read_tantivy('s3://bucket/idx')",
             "PRAGMA quillmarsh_login('http://127.0.0.1:" + std::to_string(port.port) + "', 'a@b.c', 'p')",
             "SELECT * FROM enable_logging(storage := 'file', storage_path := '" + key.string() + ".log')",
             "SELECT count(*) FROM duckdb_memory()",
             "SELECT count(*) FROM duckdb_secrets()",
             "SELECT tantivy_cache_clear()",
             "SELECT * FROM query('SELECT * FROM query(''SELECT count(*) FROM duckdb_memory()'')')",
         }) {
        auto error = PrepareError(sql);
        EXPECT_TRUE(Contains(error, "remote Murre session")) << sql << " -> " << error;
        EXPECT_FALSE(Contains(error, "PRIVATE KEY")) << sql;
    }
    EXPECT_FALSE(port.Offered());
    EXPECT_FALSE(fs::exists(key.string() + ".log"));
    fs::remove(key);
    // A function registered after this build was classified is refused too.
    ExtensionLoader loader(*db->instance, "later");
    loader.RegisterFunction(ScalarFunction("a_later_function", {}, LogicalType::INTEGER,
                                           [](DataChunk&, ExpressionState&, Vector& out) { out.Reference(Value(7)); }));
    EXPECT_TRUE(Contains(PrepareError("SELECT a_later_function()"), "remote Murre session"));
    EXPECT_EQ(con->Query("SELECT a_later_function()")->GetValue(0, 0).ToString(), "7");
    // The session and the server's own connection go on.
    EXPECT_EQ(PrepareError("SELECT 42"), "");
    EXPECT_EQ(con->Query("SELECT current_setting('enable_logging')::BOOLEAN")->GetValue(0, 0).ToString(), "false");
    EXPECT_EQ(con->Query("SELECT count(*) FROM murre_server_list()")->GetValue(0, 0).ToString(), "0");
}

// Listings never fail a session, and show it the served database's dependencies.
TEST_F(RemoteSessions, ListingsNeverFail) {
    Sql("CREATE TABLE t (i INTEGER)");
    Sql("CREATE INDEX t_i ON t (i)");
    EXPECT_EQ(PrepareError("SELECT count(*) FROM duckdb_dependencies()"), "");
    auto listings = con->Query(
        "SELECT DISTINCT function_name FROM duckdb_functions() WHERE function_type = 'table' AND "
        "len(parameters) = 0 ORDER BY 1");
    ASSERT_FALSE(listings->HasError());
    for (idx_t row = 0; row < listings->RowCount(); ++row) {
        auto name = listings->GetValue(0, row).ToString();
        auto error = PrepareError("SELECT count(*) FROM " + name + "()");
        EXPECT_FALSE(Contains(error, "INTERNAL")) << name << ": " << error;
    }
    EXPECT_EQ(Count("t"), "0");
}

// A session cannot raise the engine's limits, its deep or long statements are errors, and the
// server client's settings stay the database's: the next session finds them as they were.
TEST_F(RemoteSessions, LimitsAndTheServerClientsSettingsStayTheServers) {
    std::string sum = "SELECT 1";
    for (int i = 1; i < 8000; ++i) sum += "+1";
    std::string nested = "SELECT ";
    for (int i = 0; i < 150; ++i) nested += "(SELECT ";
    nested += "1" + std::string(150, ')');
    std::string ctes = "WITH a0 AS (SELECT 1 AS x)";
    for (int i = 1; i < 4000; ++i)
        ctes += ", a" + std::to_string(i) + " AS (SELECT x FROM a" + std::to_string(i - 1) + ")";
    ctes += " SELECT x FROM a3999";
    struct Case {
        std::string sql;
        const char* refusal;
    };
    for (auto& c : std::vector<Case>{
             {"SET max_expression_depth = 10000000; SELECT 1", "remote Murre session"},
             {"SET SESSION max_expression_depth = 10000000", "remote Murre session"},
             {"SET partitioned_write_max_open_files = 100000000", "remote Murre session"},
             {sum, "Max expression depth limit of 1000 exceeded"},
             {"SELECT json_structure(repeat('[', 100000) || repeat(']', 100000)) IS NOT NULL",
              "nested deeper than 1000 levels"},
             {"SELECT json_contains(repeat('[', 100000) || repeat(']', 100000), '1')",
              "nested deeper than 1000 levels"},
             {"SET SESSION quillmarsh_server_url = 'http://127.0.0.1:9/'", "remote Murre session"},
             {"SET quillmarsh_server_url = 'http://127.0.0.1:9/'", "remote Murre session"},
             {"SET SESSION quillmarsh_request_timeout = 1", "remote Murre session"},
             {"RESET quillmarsh_request_timeout", "remote Murre session"},
             {"SET quillmarsh_refresh_token_file = '/tmp/murre-remote-token'", "remote Murre session"},
             {"SET murre_session_memory_limit = '0'", "remote Murre session"},
             {ctes, "Max expression depth limit of 1000 exceeded"},
             // Two thousand copies of a 1 MB string: 2 GB in one piece, past the 1 GiB share.
             {"SELECT length(repeat(repeat('x', 1000000), 2000))",
              "past its share of 1.0 GiB (murre_session_memory_limit)"},
         }) {
        auto error = PrepareError(c.sql);
        EXPECT_TRUE(Contains(error, c.refusal)) << c.sql.substr(0, 80) << " -> " << error.substr(0, 300);
    }
    auto next = Connect("tok-1234");
    ASSERT_NE(next, "") << last_error;
    auto setting = [&](const char* name) {
        auto reply = Prepare(next, std::string("SELECT current_setting('") + name + "')");
        if (reply->header.type != MessageType::PREPARE_RESPONSE) return "ERROR " + ErrorOf(*reply);
        auto& chunks = reply->Cast<PrepareResponseMessage>().results;
        return chunks.empty() ? std::string("<none>") : chunks[0]->chunk.GetValue(0, 0).ToString();
    };
    EXPECT_EQ(setting("quillmarsh_server_url"), "");
    EXPECT_EQ(setting("quillmarsh_request_timeout"), "30");
    EXPECT_EQ(setting("max_expression_depth"), "1000");
    EXPECT_EQ(con->Query("SELECT current_setting('quillmarsh_server_url')")->GetValue(0, 0).ToString(), "");
    // Nested subqueries plan in linear time.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(PrepareError(nested), "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(PrepareError("SELECT 42"), "");
}

// A statement of a remote session runs no longer than the server's time limit for sessions; the
// session's next statement runs.
TEST_F(RemoteSessions, AStatementRunsNoLongerThanTheSessionsTimeLimit) {
    Sql("SET GLOBAL murre_session_statement_timeout_ms = 300");
    auto error = PrepareError("SELECT count(*) FROM range(1000000000000000)");
    EXPECT_TRUE(Contains(error, "ran past its time limit of 300 ms (murre_session_statement_timeout_ms)")) << error;
    EXPECT_EQ(PrepareError("SELECT 42"), "");
    EXPECT_EQ(Count("range(100000000)"), "100000000");
}

// A session's statement that spills stops at its share of the temporary files, never more than a
// block past it; the host's runs whole.
TEST_F(RemoteSessions, AStatementSpillsNoMoreThanTheSessionsShare) {
    auto temp = fs::temp_directory_path() / ("murre-session-spill-" + std::to_string(getpid()));
    const std::string spilling =
        "SELECT max(r) FROM (SELECT row_number() OVER (ORDER BY range DESC) AS r FROM range(30000000))";
    for (auto& sql : {"SET GLOBAL temp_directory = '" + temp.string() + "'",
                      std::string("SET GLOBAL memory_limit = '100MB'"), std::string("SET GLOBAL threads = 4"),
                      std::string("SET GLOBAL murre_session_temp_directory_limit = '32MB'")}) {
        Sql(sql);
    }
    for (int run = 0; run < 3; ++run) {
        qm::testing::FolderPeak peak(temp);
        auto error = PrepareError(spilling);
        EXPECT_TRUE(Contains(error,
                             "would spill past its share of 30.5 MiB of temporary files "
                             "(murre_session_temp_directory_limit) and was stopped"))
            << error;
        EXPECT_LE(peak.stop(), uint64_t(32000000) + (uint64_t(256) << 10)) << "run " << run;
    }
    EXPECT_EQ(PrepareError("SELECT 42"), "");
    EXPECT_EQ(con->Query(spilling)->GetValue(0, 0).ToString(), "30000000");
    Sql("RESET GLOBAL memory_limit");
    fs::remove_all(temp);
}

// One client identity cannot take every session: past its share its connection requests are
// refused, and another identity still connects.
TEST_F(RemoteSessions, OneIdentityCannotTakeEverySession) {
    Sql("SET GLOBAL murre_max_sessions_per_peer = 16");
    int opened = 0;
    std::string refusal;
    for (int i = 0; i < 1100; ++i) {
        if (!Connect("tok-1234", "n1").empty()) {
            ++opened;
        } else if (refusal.empty()) {
            refusal = last_error;
        }
    }
    EXPECT_EQ(opened, 15);  // the fixture's own session is the sixteenth
    EXPECT_TRUE(Contains(refusal, "murre_max_sessions_per_peer")) << refusal;
    EXPECT_TRUE(Contains(refusal, "\"n1\"")) << refusal;
    auto other = Connect("tok-1234", "n2");
    EXPECT_NE(other, "") << last_error;
    EXPECT_EQ(PrepareError("SELECT 1"), "");
    EXPECT_EQ(core->SessionCount(), 17u);
}

// A message is its header and body, and nothing else: in either direction.
TEST_F(RemoteSessions, UndecodableHeadersAndTrailingBytesAreRefused) {
    auto valid = Encode(PrepareRequestMessage(session, "SELECT 1", false, false, "", "", "", ""));
    for (auto& [bytes, refusal] : std::vector<std::pair<std::string, std::string>>{
             {valid + "xy", "Murre message has 2 bytes after its body"},
             {std::string("\x01\x00\xff", 3), "Undecodable Murre message header"},
             {"", "Undecodable Murre message header"},
         }) {
        EXPECT_TRUE(Contains(ErrorOf(*SendBytes(bytes)), refusal)) << ErrorOf(*SendBytes(bytes));
    }
    EXPECT_EQ(ErrorOf(*SendBytes(valid)), "");
    auto reply = Encode(SuccessResponse());
    EXPECT_NO_THROW(MurreMessage::FromBytes(reinterpret_cast<const_data_ptr_t>(reply.data()), reply.size()));
    reply += '\0';
    try {
        MurreMessage::FromBytes(reinterpret_cast<const_data_ptr_t>(reply.data()), reply.size());
        ADD_FAILURE() << "a reply with a trailing byte was read";
    } catch (std::exception& e) {
        EXPECT_TRUE(Contains(e.what(), "1 bytes after its body")) << e.what();
    }
}

TEST(SessionConfinement, FilesBelowTheServedFolderOnly) {
    auto dir = fs::temp_directory_path() / ("murre-confined-" + std::to_string(getpid()));
    fs::create_directories(dir / "inner");
    fs::create_directory_symlink("/etc", dir / "link");
    auto folder = fs::canonical(dir).string();
    for (auto& [path, within] : std::vector<std::pair<std::string, bool>>{
             {folder + "/a.csv", true},
             {folder + "/inner/new/b.csv", true},
             {folder, true},
             {folder + "/../x", false},
             {folder + "/inner/../../x", false},
             {folder + "/link/hostname", false},
             {folder + "x/a.csv", false},
             {"/etc/hostname", false},
             {"~/a", false},
             {"http://127.0.0.1/x", false},
             {"file://" + folder + "/a.csv", false},
         }) {
        EXPECT_EQ(MurrePathWithinFolder(path, folder), within) << path;
    }
    EXPECT_FALSE(MurrePathWithinFolder(folder + "/a.csv", ""));

    DuckDB db((dir / "served.db").string());
    DirectSession direct(db);
    auto run = [&](const std::string& sql) { return direct.Run(sql); };
    auto inside = (dir / "out.csv").string();
    EXPECT_EQ(run("COPY (SELECT 42 AS v) TO '" + inside + "'"), "");
    EXPECT_EQ(run("SELECT * FROM read_csv('" + inside + "')"), "");
    EXPECT_TRUE(Contains(run("SELECT * FROM read_text('" + (dir / "link" / "hostname").string() + "')"),
                         "remote Murre session"));
    fs::remove_all(dir);
}

// The tenant settings are the host's: a session names no tenant and records no base path for one,
// so the host's reads of a tenant's views read the tenant's own files.
TEST(SessionConfinement, TenantSettingsAreTheHostsToSet) {
    auto dir = fs::temp_directory_path() / ("murre-tenant-settings-" + std::to_string(getpid()));
    fs::create_directories(dir / "victim");
    fs::create_directories(dir / "session");
    std::ofstream(dir / "victim" / "page.txt") << "VICTIM_PAGE";
    std::ofstream(dir / "session" / "page.txt") << "SESSION_PAGE";
    DuckDB db((dir / "served.db").string());
    Connection victim(db), admin(db);
    for (auto sql : {"SET quillmarsh.base_path = '" + (dir / "victim").string() + "'",
                     std::string("SET quillmarsh.tenant_id = 'victim'"),
                     std::string("CREATE VIEW page AS SELECT content FROM read_text('page.txt')")}) {
        ASSERT_FALSE(victim.Query(sql)->HasError()) << sql;
    }
    DirectSession direct(db);
    const auto session_folder = (dir / "session").string();
    for (auto& sql : std::vector<std::string>{
             "SET quillmarsh.base_path = '" + session_folder + "'; SET quillmarsh.tenant_id = 'victim'",
             "SET quillmarsh.tenant_id = 'victim'",
             "SET SESSION quillmarsh.base_path = '" + session_folder + "'",
             "RESET quillmarsh.tenant_id",
             "PRAGMA quillmarsh_base_path('" + session_folder + "')",
             "PRAGMA quillmarsh_tenant_id('victim')",
         }) {
        auto refusal = direct.Run(sql);
        EXPECT_TRUE(Contains(refusal, "quillmarsh") && Contains(refusal, "remote Murre session"))
            << sql << " -> " << refusal;
    }
    auto read = admin.Query("SELECT content FROM \"__QM_uvictim__main\".page");
    ASSERT_FALSE(read->HasError()) << read->GetError();
    EXPECT_EQ(read->GetValue(0, 0).ToString(), "VICTIM_PAGE");
    fs::remove_all(dir);
}

// A session sees the server's paths and settings redacted, and an export folder it crafted is
// refused with a clear error that leaves the database valid.
TEST(SessionConfinement, ServerSettingsAreRedactedAndACraftedImportIsAClearError) {
    auto dir = fs::temp_directory_path() / ("murre-redacted-" + std::to_string(getpid()));
    fs::create_directories(dir / "exp");
    std::ofstream(dir / "exp" / "schema.sql") << "CREATE TABLE imported (i INTEGER);\n";
    std::ofstream(dir / "exp" / "load.sql") << "SELECT 1;\n";
    DuckDB db((dir / "served.db").string());
    Connection admin(db);
    ASSERT_FALSE(admin.Query("SET GLOBAL secret_directory = '" + (dir / "secrets").string() + "'")->HasError());
    DirectSession direct(db);
    const std::string listing =
        "SELECT string_agg(name || '=' || value, ',' ORDER BY name) FROM duckdb_settings() WHERE name IN "
        "('secret_directory', 'temp_directory', 'murre_max_sessions', 'murre_session_idle_timeout_seconds')";
    auto shown = direct.Prepare("SELECT (" + listing + "), current_setting('temp_directory')");
    ASSERT_EQ(ErrorOf(*shown), "");
    auto& row = shown->Cast<PrepareResponseMessage>().results[0]->chunk;
    EXPECT_EQ(row.GetValue(0, 0).ToString(),
              "murre_max_sessions=redacted,murre_session_idle_timeout_seconds=redacted,secret_directory=redacted,"
              "temp_directory=redacted");
    EXPECT_EQ(row.GetValue(1, 0).ToString(), "redacted");
    auto own = admin.Query(listing);
    EXPECT_TRUE(Contains(own->GetValue(0, 0).ToString(), "secret_directory=" + (dir / "secrets").string()));

    auto refusal = direct.Run("IMPORT DATABASE '" + (dir / "exp").string() + "'");
    EXPECT_TRUE(Contains(refusal, "may hold only COPY statements, not SELECT")) << refusal;
    EXPECT_FALSE(Contains(refusal, "INTERNAL") || Contains(refusal, "Stack Trace")) << refusal;
    EXPECT_EQ(direct.Run("SELECT 1"), "");
    EXPECT_FALSE(admin.Query("SELECT 1")->HasError());
    fs::remove_all(dir);
}

// A session that wrote key and certificate files of its own still connects nowhere; under the
// names such material goes by it writes none at all.
TEST(SessionConfinement, NoOutgoingConnectionsEvenWithItsOwnKeyFiles) {
    ListeningPort port;
    auto dir = fs::temp_directory_path() / ("murre-outgoing-" + std::to_string(getpid()));
    fs::create_directories(dir);
    DuckDB db((dir / "served.db").string());
    DirectSession served(db);
    auto run = [&](const std::string& sql) { return served.Run(sql); };
    auto write = [&](const std::string& name) {
        return run("COPY (SELECT 'pem' AS p) TO '" + (dir / name).string() + "' (FORMAT csv, HEADER false)");
    };
    for (auto name : {"own.pem", "own.key", "ca.crt"}) {
        EXPECT_TRUE(Contains(write(name), "it is a private key or certificate")) << name;
    }
    for (auto name : {"own-cert.txt", "own-key.txt", "ca.txt"}) EXPECT_EQ(write(name), "") << name;
    const auto peer = "murre:127.0.0.1:" + std::to_string(port.port);
    const auto cert = (dir / "own-cert.txt").string(), key = (dir / "own-key.txt").string(),
               ca = (dir / "ca.txt").string();
    for (auto sql : std::vector<std::string>{
             "SELECT * FROM murre_query('" + peer + "', 'SELECT 1')",
             "ATTACH '" + peer + "' AS lake (TYPE murre, TOKEN 'abcd', cert_file '" + cert + "', key_file '" + key +
                 "', client_ca_file '" + ca + "')",
             "SELECT * FROM murre_serve('murre:127.0.0.1:0', token := 'abcd', cert_file := '" + cert +
                 "', key_file := '" + key + "', client_ca_file := '" + ca + "')",
         }) {
        EXPECT_TRUE(Contains(run(sql), "remote Murre session")) << sql << " -> " << run(sql);
    }
    EXPECT_FALSE(port.Offered());
    EXPECT_EQ(run("SELECT 1"), "");
    fs::remove_all(dir);
}

// The served database's own files, its write-ahead log, its spill folder, its TLS material and
// its Raft logs lie in the served folder, yet a session reaches none of them; the database opens
// afterwards with its rows.
TEST(SessionConfinement, TheServersOwnFilesAreOutOfReach) {
    auto dir = fs::temp_directory_path() / ("murre-own-files-" + std::to_string(getpid()));
    fs::create_directories(dir / "raft");
    auto folder = fs::canonical(dir).string();
    const auto db_file = folder + "/s.db";
    {
        DuckDB db(db_file);
        Connection admin(db);
        ASSERT_FALSE(admin.Query("CREATE TABLE t AS SELECT 42 AS v")->HasError());
        DirectSession direct(db);
        auto run = [&](const std::string& sql) { return direct.Run(sql); };
        for (auto& sql : std::vector<std::string>{
                 "COPY (SELECT 'junk' AS j) TO '" + db_file + "' (FORMAT csv)",
                 "COPY (SELECT 'junk' AS j) TO '" + db_file + ".wal' (FORMAT csv)",
                 "COPY (SELECT 'junk' AS j) TO '" + folder + "/./s.db' (FORMAT csv)",
                 "COPY (SELECT 'junk' AS j) TO '" + db_file + ".tmp/spill.csv' (FORMAT csv)",
                 "SELECT * FROM read_blob('" + db_file + "')",
                 "SELECT * FROM read_text('" + db_file + ".wal')",
                 "COPY (SELECT 1 AS id, 'x' AS body) TO '" + db_file + "' (FORMAT tantivy)",
             }) {
            auto error = run(sql);
            EXPECT_TRUE(Contains(error, "one of the server's own files")) << sql << " -> " << error;
        }
        // The rest of the folder stays the session's, and a listing leaves the server's files out.
        EXPECT_EQ(run("COPY (SELECT 1 AS v) TO '" + folder + "/out.csv'"), "");
        auto listing = direct.Prepare("SELECT string_agg(file, ',' ORDER BY file) FROM glob('" + folder + "/*')");
        ASSERT_EQ(ErrorOf(*listing), "");
        EXPECT_EQ(listing->Cast<PrepareResponseMessage>().results[0]->chunk.GetValue(0, 0).ToString(),
                  folder + "/out.csv");

        // The TLS files and Raft log folders a server names are refused as well.
        Connection confined(db);
        MurreConfineFileAccess(*confined.context, folder, {{folder + "/n0.key"}, {folder + "/raft"}});
        for (auto& sql : std::vector<std::string>{"COPY (SELECT 1) TO '" + folder + "/raft/log.csv'",
                                                  "COPY (SELECT 1) TO '" + folder + "/n0.key' (FORMAT csv)",
                                                  "SELECT * FROM glob('" + folder + "/raft/*')"}) {
            auto result = confined.Query(sql);
            EXPECT_TRUE(result->HasError() && Contains(result->GetError(), "one of the server's own files")) << sql;
        }
        EXPECT_FALSE(confined.Query("COPY (SELECT 1) TO '" + folder + "/fine.csv'")->HasError());
    }
    DuckDB reopened(db_file);
    Connection check(reopened);
    auto rows = check.Query("SELECT v FROM t");
    ASSERT_FALSE(rows->HasError()) << rows->GetError();
    EXPECT_EQ(rows->GetValue(0, 0).ToString(), "42");
    EXPECT_FALSE(fs::exists(folder + "/raft/log.csv"));
    fs::remove_all(dir);
}

// Nodes that share a folder: whoever's keys, certificates, databases, write-ahead logs, spill
// folders and Raft folders lie beside the served database, a session reaches none of them, under
// their usual names or others, and a listing leaves them out.
TEST(SessionConfinement, OtherServersFilesInTheServedFolderAreOutOfReach) {
    auto dir = fs::temp_directory_path() / ("murre-shared-folder-" + std::to_string(getpid()));
    fs::create_directories(dir / "r1-raft" / "catalogs");
    fs::create_directories(dir / "r1.db.tmp");
    auto folder = fs::canonical(dir).string();
    auto put = [&](const std::string& name, const std::string& text) { std::ofstream(folder + "/" + name) << text; };
    const std::string key = "-----BEGIN PRIVATE KEY-----\nMIGHAgEA\n-----END PRIVATE KEY-----\n";
    put("r1.key", key);
    put("ca.key", key);
    put("r1.pem", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
    put("notes.txt", "Bag Attributes\n" + key);
    put("r1.db.wal", "wal");
    put("r1-raft/multiraft-log.duckdb", "log");
    put("r1-raft/catalogs/readme.csv", "a\n1\n");
    put("r1.db.tmp/duckdb_temp_storage-0.tmp", "spill");
    put("data.csv", "a\n1\n");
    {
        DuckDB other(folder + "/r1.db");
        Connection write(other);
        ASSERT_FALSE(write.Query("CREATE TABLE secret AS SELECT 'R1_ROW' AS s")->HasError());
    }
    fs::copy_file(folder + "/r1.db", folder + "/renamed.bin");
    DuckDB db(folder + "/r2.db");
    DirectSession direct(db);
    struct Case {
        std::string sql;
        const char* kind;
    };
    for (auto& c : std::vector<Case>{
             {"SELECT * FROM read_text('" + folder + "/r1.key')", "a private key or certificate"},
             {"SELECT * FROM read_blob('" + folder + "/ca.key')", "a private key or certificate"},
             {"SELECT * FROM read_text('" + folder + "/r1.pem')", "a private key or certificate"},
             {"SELECT * FROM read_text('" + folder + "/notes.txt')", "a private key or certificate"},
             {"SELECT * FROM read_blob('" + folder + "/r1.db')", "a database file or write-ahead log"},
             {"SELECT * FROM read_blob('" + folder + "/renamed.bin')", "a database file or write-ahead log"},
             {"SELECT * FROM read_text('" + folder + "/r1.db.wal')", "a database file or write-ahead log"},
             {"SELECT * FROM read_csv('" + folder + "/r1-raft/catalogs/readme.csv')",
              "in a folder that holds Raft state"},
             {"SELECT * FROM glob('" + folder + "/r1-raft/*')", "in a folder that holds Raft state"},
             {"COPY (SELECT 1 AS a) TO '" + folder + "/r1-raft/new.csv'", "in a folder that holds Raft state"},
             {"SELECT * FROM read_text('" + folder + "/r1.db.tmp/duckdb_temp_storage-0.tmp')",
              "in a database's spill folder"},
             {"COPY (SELECT 'x' AS x) TO '" + folder + "/r1.key' (FORMAT csv)", "a private key or certificate"},
         }) {
        auto error = direct.Run(c.sql);
        EXPECT_TRUE(Contains(error, c.kind)) << c.sql << " -> " << error;
    }
    EXPECT_EQ(direct.Run("SELECT * FROM read_csv('" + folder + "/data.csv')"), "");
    auto listing =
        direct.Prepare("SELECT string_agg(parse_filename(file), ',' ORDER BY file) FROM glob('" + folder + "/**')");
    ASSERT_EQ(ErrorOf(*listing), "");
    EXPECT_EQ(listing->Cast<PrepareResponseMessage>().results[0]->chunk.GetValue(0, 0).ToString(), "data.csv");
    fs::remove_all(dir);
}

TEST_F(EndToEnd, OurClientAttachesWritesAndReadsThroughOurServer) {
    DuckDB server_db(nullptr);
    Connection server(server_db);
    DuckDB client_db(nullptr);
    Connection client(client_db);
    auto uri = ServeAndAttach(server, client);
    ASSERT_FALSE(Contains(uri, "ERROR")) << uri;
    ASSERT_EQ(Error(client, "CREATE TABLE lake.main.t (i INTEGER PRIMARY KEY, tm TIME)"), "");
    ASSERT_EQ(Error(client, "INSERT INTO lake.main.t SELECT range, TIME '12:00:00' FROM range(3000)"), "");
    EXPECT_EQ(One(client, "SELECT count(*) FROM lake.main.t"), "3000");
    EXPECT_EQ(One(client, "SELECT max(tm)::VARCHAR FROM lake.main.t"), "12:00:00");
    EXPECT_EQ(One(server, "SELECT count(*) FROM memory.main.t"), "3000");
    // A statement of many chunks applies whole: a duplicate key in its third chunk leaves nothing.
    ASSERT_EQ(Error(client, "CREATE TABLE lake.main.pk (i INTEGER PRIMARY KEY)"), "");
    EXPECT_TRUE(Contains(Error(client,
                               "INSERT INTO lake.main.pk SELECT CASE WHEN i = 5000 THEN 10 ELSE i END + 100 "
                               "FROM range(10000) r(i)"),
                         "constraint violation"));
    EXPECT_EQ(One(client, "SELECT count(*) FROM lake.main.pk"), "0");
    EXPECT_EQ(One(server, "SELECT count(*) FROM memory.main.pk"), "0");
    ASSERT_EQ(Error(client, "INSERT INTO lake.main.pk SELECT i FROM range(10000) r(i)"), "");
    EXPECT_EQ(One(client, "SELECT count(*) FROM lake.main.pk"), "10000");
    // A CREATE TABLE AS that fails, in its first chunk or a later one, leaves no table.
    for (auto* failing : {"SELECT error('boom') AS i",
                          "SELECT CASE WHEN i = 9000 THEN error('boom') ELSE i END AS i "
                          "FROM range(10000) r(i)"}) {
        EXPECT_TRUE(Contains(Error(client, std::string("CREATE TABLE lake.main.ctas AS ") + failing), "boom"))
            << failing;
        EXPECT_EQ(One(server, "SELECT count(*) FROM duckdb_tables() WHERE table_name = 'ctas'"), "0") << failing;
        EXPECT_TRUE(Contains(Error(client, "SELECT count(*) FROM lake.main.ctas"), "does not exist")) << failing;
    }
    ASSERT_EQ(Error(client, "CREATE TABLE lake.main.ctas AS SELECT i FROM range(10000) r(i)"), "");
    EXPECT_EQ(One(client, "SELECT count(*) FROM lake.main.ctas"), "10000");
    EXPECT_EQ(One(server, "SELECT count(*) FROM memory.main.ctas"), "10000");
    // A write inside BEGIN would apply at once: it is refused, and ROLLBACK is truthful.
    ASSERT_EQ(Error(client, "BEGIN"), "");
    EXPECT_TRUE(Contains(Error(client, "INSERT INTO lake.main.t VALUES (-1, NULL)"), "explicit transaction"));
    ASSERT_EQ(Error(client, "ROLLBACK"), "");
    EXPECT_EQ(One(client, "SELECT count(*) FROM lake.main.t"), "3000");
    // The remote session is confined.
    EXPECT_TRUE(Contains(Error(client, "SELECT * FROM lake.query('SELECT * FROM read_text(''/etc/hostname'')')"),
                         "remote Murre session"));
    EXPECT_TRUE(Contains(Error(client, "SELECT * FROM lake.query('SET GLOBAL threads = 1; SELECT 1')"),
                         "remote Murre session"));
    // Through our client the session can neither stop the server, open a listener of its own,
    // run its statement elsewhere nor connect out; the server keeps serving.
    auto remote = [&](const std::string& sql) {
        return Error(client, "SELECT * FROM lake.query('" + StringUtil::Replace(sql, "'", "''") + "')");
    };
    for (auto sql : std::vector<std::string>{
             "SELECT * FROM murre_stop('" + uri + "')",
             "SELECT * FROM murre_serve('murre:localhost:0', token := 'abcd', cert_file := '" + Path("n0.pem") +
                 "', key_file := '" + Path("n0.key") + "', client_ca_file := '" + Path("ca.pem") + "')",
             SerializedRead("SELECT * FROM read_text(''" + Path("ca.key") + "'')"),
             "SELECT * FROM murre_query('" + uri + "', 'SELECT 1')",
         }) {
        auto error = remote(sql);
        EXPECT_TRUE(Contains(error, "remote Murre session")) << sql << " -> " << error;
        EXPECT_FALSE(Contains(error, "PRIVATE KEY")) << sql;
    }
    EXPECT_EQ(One(server, "SELECT count(*) FROM murre_server_list()"), "1");
    // Deep input is the statement's error; the server goes on serving.
    EXPECT_TRUE(Contains(Error(client,
                               "SELECT * FROM lake.query('SELECT json_structure(repeat(''['', 100000) || "
                               "repeat('']'', 100000)) IS NOT NULL AS deep')"),
                         "nested deeper than 1000 levels"));
    EXPECT_EQ(One(client, "SELECT count(*) FROM lake.main.t"), "3000");
    EXPECT_EQ(Error(client, "DETACH lake"), "");
    EXPECT_EQ(Error(server, "FROM murre_stop('" + uri + "')"), "");
}

// Results and appends far above one message's 16 MiB go through in pieces.
TEST_F(EndToEnd, WideAndLongResultsAndLargeInsertsFlow) {
    DuckDB server_db(nullptr);
    Connection server(server_db);
    DuckDB client_db(nullptr);
    Connection client(client_db);
    ASSERT_EQ(Error(server,
                    "CREATE TABLE long_rows AS SELECT i, repeat(chr(65 + (i % 26)::INTEGER), 1000) AS s "
                    "FROM range(30000) r(i)"),
              "");
    std::string wide = "CREATE TABLE wide AS SELECT i AS c0";
    for (int c = 1; c < 1000; ++c) wide += ", i + " + std::to_string(c) + " AS c" + std::to_string(c);
    ASSERT_EQ(Error(server, wide + " FROM range(5000) r(i)"), "");
    auto uri = ServeAndAttach(server, client);
    ASSERT_FALSE(Contains(uri, "ERROR")) << uri;

    auto long_rows = client.Query("SELECT * FROM lake.main.long_rows");
    ASSERT_FALSE(long_rows->HasError()) << long_rows->GetError();
    auto& rows = long_rows->Cast<MaterializedQueryResult>();
    ASSERT_EQ(rows.RowCount(), 30000u);
    uint64_t id_sum = 0;
    for (idx_t r = 0; r < rows.RowCount(); ++r) {
        auto i = rows.GetValue(0, r).GetValue<int64_t>();
        id_sum += i;
        ASSERT_EQ(rows.GetValue(1, r).ToString(), std::string(1000, char('A' + i % 26))) << r;
    }
    EXPECT_EQ(id_sum, 30000ull * 29999 / 2);
    auto wide_rows = client.Query("SELECT * FROM lake.main.wide");
    ASSERT_FALSE(wide_rows->HasError()) << wide_rows->GetError();
    auto& cells = wide_rows->Cast<MaterializedQueryResult>();
    ASSERT_EQ(cells.RowCount(), 5000u);
    ASSERT_EQ(cells.ColumnCount(), 1000u);
    uint64_t corner_sum = 0;
    for (idx_t r = 0; r < cells.RowCount(); ++r) {
        corner_sum += cells.GetValue(999, r).GetValue<int64_t>() - cells.GetValue(0, r).GetValue<int64_t>();
    }
    EXPECT_EQ(corner_sum, 5000ull * 999);

    // One value above the limit cannot travel; the error names the limit and the server keeps serving.
    EXPECT_TRUE(Contains(Error(client, "SELECT * FROM lake.query('SELECT repeat(''x'', 20000000) AS v')"), "16777216"));
    EXPECT_EQ(One(client, "SELECT count(*) FROM lake.main.wide"), "5000");
    // Nor can a request above it: the client says so rather than a reset stream.
    auto text = Error(client, "SELECT * FROM lake.query('SELECT ''" + std::string(17000000, 'x') + "'' AS v')");
    EXPECT_TRUE(Contains(text, "request of") && Contains(text, "16777216")) << text.substr(0, 300);
    EXPECT_EQ(One(client, "SELECT count(*) FROM lake.main.wide"), "5000");

    // Appends: a first chunk of 20 MB, a lone chunk of 18 MB, and a large statement that fails
    // in its last piece and so leaves nothing.
    ASSERT_EQ(Error(client, "CREATE TABLE lake.main.ins (i INTEGER PRIMARY KEY, s VARCHAR)"), "");
    EXPECT_EQ(Error(client, "INSERT INTO lake.main.ins SELECT i, repeat('y', 10000) FROM range(3000) r(i)"), "");
    EXPECT_EQ(One(server, "SELECT count(*)::VARCHAR || '/' || sum(length(s))::VARCHAR FROM memory.main.ins"),
              "3000/30000000");
    EXPECT_EQ(Error(client, "INSERT INTO lake.main.ins SELECT i + 3000, repeat('z', 12000) FROM range(1500) r(i)"), "");
    EXPECT_EQ(One(server, "SELECT count(*) FROM memory.main.ins"), "4500");
    EXPECT_TRUE(Contains(Error(client,
                               "INSERT INTO lake.main.ins SELECT CASE WHEN i = 1999 THEN 0 ELSE i + 10000 "
                               "END, repeat('w', 10000) FROM range(2000) r(i)"),
                         "constraint"));
    EXPECT_EQ(One(server, "SELECT count(*) FROM memory.main.ins"), "4500");
    EXPECT_EQ(Error(client, "DETACH lake"), "");
    EXPECT_EQ(Error(server, "FROM murre_stop('" + uri + "')"), "");
}

// The writes and schema changes a user runs give what they give on a local database.
TEST_F(EndToEnd, UpdatesDeletesAndAltersMatchALocalDatabase) {
    DuckDB server_db(nullptr);
    Connection server(server_db);
    DuckDB client_db(nullptr);
    Connection client(client_db);
    auto uri = ServeAndAttach(server, client);
    ASSERT_FALSE(Contains(uri, "ERROR")) << uri;
    DuckDB local_db(nullptr);
    Connection local(local_db);
    auto on = [](const std::string& sql, const std::string& prefix) {
        std::string out;
        for (size_t at = 0, next; at < sql.size(); at = next + 1) {
            next = sql.find('@', at);
            if (next == std::string::npos) next = sql.size();
            out += sql.substr(at, next - at);
            if (next < sql.size()) out += prefix;
        }
        return out;
    };
    // "@" stands for the catalog: "lake.main." remotely, nothing locally.
    for (
        auto* sql : {
            "CREATE TABLE @t (id INTEGER PRIMARY KEY, v VARCHAR, d DOUBLE)",
            "INSERT INTO @t SELECT i, CASE WHEN i % 11 = 0 THEN NULL ELSE 'v' || i END, i / 2 FROM range(5000) r(i)",
            "UPDATE @t SET v = v || '!' WHERE id % 3 = 0",
            "UPDATE @t SET d = NULL, v = 'low' WHERE id < 10",
            "UPDATE @t SET id = id + 100000 WHERE id >= 4990",
            "UPDATE @t SET d = d * 2 WHERE id = 424242",
            "DELETE FROM @t WHERE id % 7 = 0",
            "DELETE FROM @t WHERE v IS NULL",
            "ALTER TABLE @t ADD COLUMN c INTEGER DEFAULT 5",
            "ALTER TABLE @t ALTER COLUMN c TYPE BIGINT",
            "ALTER TABLE @t ALTER COLUMN v SET NOT NULL",
            "INSERT INTO @t VALUES (-1, NULL, 0, 0)",
            "ALTER TABLE @t ALTER COLUMN v DROP NOT NULL",
            "ALTER TABLE @t RENAME COLUMN d TO dd",
            "ALTER TABLE @t ALTER COLUMN dd SET DEFAULT 1.5",
            "INSERT INTO @t (id, v) VALUES (-2, 'defaulted')",
            "ALTER TABLE @t DROP COLUMN c",
            "CREATE TABLE @dup (a INTEGER, b VARCHAR)",
            "INSERT INTO @dup VALUES (1, 'x'), (1, 'x'), (2, NULL), (2, NULL), (3, 'y')",
            "UPDATE @dup SET b = 'z' WHERE a = 1",
            "DELETE FROM @dup WHERE b IS NULL",
            "CREATE VIEW @vw AS SELECT id FROM t WHERE id < 100",
            "DROP VIEW @vw",
            "DELETE FROM @dup",
            "DROP TABLE @dup",
            // NaN, signed zeros, nested NULLs and names that look like the stage's own, with and
            // without NULLs among a column's matched values.
            "CREATE TABLE @f (k INTEGER, d DOUBLE, l INTEGER[], s STRUCT(a INTEGER), \"o0\" VARCHAR, \"q\"\"x\" INT)",
            "INSERT INTO @f VALUES (1, 'nan', [1, NULL], {'a': NULL}, 'a', 1), (1, 'nan', [1, NULL], {'a': NULL}, 'a', "
            "1), (2, -0.0, NULL, {'a': 1}, NULL, 2), (3, NULL, [2], NULL, 'c', NULL), (4, 'inf', [], {'a': 2}, 'd', 4)",
            "UPDATE @f SET k = k + 10 WHERE d IS NULL OR k = 1",
            "UPDATE @f SET k = k + 100, \"o0\" = 'z' WHERE isnan(d) OR d = 0",
            "UPDATE @f SET d = 1 WHERE l = [1, NULL]",
            "UPDATE @f SET \"q\"\"x\" = \"q\"\"x\" + 1 WHERE \"q\"\"x\" IS NOT NULL",
            "SELECT string_agg(x::VARCHAR, ';' ORDER BY x::VARCHAR) FROM @f AS x",
            "DELETE FROM @f WHERE s = {'a': NULL} OR d IS NULL",
            "SELECT string_agg(x::VARCHAR, ';' ORDER BY x::VARCHAR) FROM @f AS x",
            "DROP TABLE @f",
            // Rows equal only under a collation are other rows.
            "CREATE TABLE @nc (k VARCHAR COLLATE NOCASE, x INTEGER)",
            "INSERT INTO @nc VALUES ('a', 1), ('A', 1), (NULL, 1)",
            "UPDATE @nc SET x = 2 WHERE k::BLOB = 'a'::BLOB",
            "UPDATE @nc SET x = 3 WHERE k IS NULL OR k::BLOB = 'A'::BLOB",
            "DELETE FROM @nc WHERE x = 2",
            "SELECT string_agg(x::VARCHAR, ';' ORDER BY x::VARCHAR) FROM @nc AS x",
            "DROP TABLE @nc",
            // Every row at once: several chunks staged in one statement.
            "UPDATE @t SET d = d + 1",
        }) {
        auto remote = on(sql, "lake.main."), here = on(sql, "");
        auto expected = One(local, here), got = One(client, remote);
        EXPECT_EQ(Contains(got, "ERROR"), Contains(expected, "ERROR")) << sql << ": " << got << " / " << expected;
        if (!Contains(expected, "ERROR")) {
            EXPECT_EQ(got, expected) << sql;
        }
        auto fingerprint = [&](Connection& con, const std::string& prefix) {
            return One(con,
                       on("SELECT count(*) || ':' || sum(hash(x)) || ':' || (SELECT string_agg(column_name || ' ' "
                          "|| data_type || ' ' || is_nullable || ' ' || coalesce(column_default, '-'), ',' ORDER BY "
                          "column_index) FROM duckdb_columns() WHERE table_name = 't') || ':' || (SELECT "
                          "string_agg(constraint_type || ' ' || constraint_text, ',' ORDER BY constraint_text) "
                          "FROM duckdb_constraints() WHERE table_name = 't') FROM @t AS x",
                          prefix));
        };
        EXPECT_EQ(fingerprint(client, "lake.main."), fingerprint(local, "")) << "after " << sql;
    }
    EXPECT_TRUE(Contains(Error(client, "SELECT * FROM lake.main.vw"), "does not exist"));
    EXPECT_EQ(One(server, "SELECT count(*) FROM duckdb_tables() WHERE table_name LIKE 'murre_stage%'"), "0");
    // Inside BEGIN a write would apply at once: refused, and nothing changes.
    for (auto* write :
         {"UPDATE lake.main.t SET v = 'in txn'", "DELETE FROM lake.main.t WHERE id = 1", "DELETE FROM lake.main.t"}) {
        ASSERT_EQ(Error(client, "BEGIN"), "");
        EXPECT_TRUE(Contains(Error(client, write), "explicit transaction")) << write;
        ASSERT_EQ(Error(client, "ROLLBACK"), "");
    }
    EXPECT_EQ(One(client, "SELECT count(*) FROM lake.main.t WHERE v = 'in txn'"), "0");
    EXPECT_EQ(One(client, "SELECT count(*) FROM lake.main.t"), One(local, "SELECT count(*) FROM t"));
    EXPECT_EQ(Error(client, "DETACH lake"), "");
    EXPECT_EQ(Error(server, "FROM murre_stop('" + uri + "')"), "");
}

// Many clients of one host starting at once: none loses its handshake to the others.
TEST_F(EndToEnd, SixtyFourClientsOfOneHostConnectAndQuery) {
    DuckDB server_db(nullptr);
    Connection server(server_db);
    ASSERT_EQ(Error(server, "CREATE TABLE t AS SELECT range AS i FROM range(1000)"), "");
    DuckDB first_db(nullptr);
    Connection first(first_db);
    auto uri = ServeAndAttach(server, first);
    ASSERT_FALSE(Contains(uri, "ERROR")) << uri;
    std::atomic<int> failures{0};
    std::string first_failure;
    std::mutex failure_lock;
    std::vector<std::thread> clients;
    for (int c = 0; c < 64; ++c) {
        clients.emplace_back([&] {
            DuckDB db(nullptr);
            Connection con(db);
            std::string error =
                Error(con, "ATTACH '" + uri + "' AS lake (TYPE murre, TOKEN 'abcd', cert_file '" + Path("n1.pem") +
                               "', key_file '" + Path("n1.key") + "', client_ca_file '" + Path("ca.pem") +
                               "', catalog_id '11111111-1111-1111-1111-111111111111', tenant_id '7')");
            for (int q = 0; q < 5 && error.empty(); ++q) {
                auto sum = One(con, "SELECT sum(i) FROM lake.main.t");
                if (sum != "499500") error = sum;
            }
            if (!error.empty()) {
                std::lock_guard guard(failure_lock);
                if (failures++ == 0) first_failure = error;
            }
        });
    }
    for (auto& client : clients) client.join();
    EXPECT_EQ(failures.load(), 0) << first_failure;
    EXPECT_EQ(Error(first, "DETACH lake"), "");
    EXPECT_EQ(Error(server, "FROM murre_stop('" + uri + "')"), "");
}

// A served table of ten rows that a first client has attached, under one server setting.
class ServedSessions : public EndToEnd {
   protected:
    void Serve(const std::string& setting) {
        ASSERT_EQ(Error(server, "CREATE TABLE t AS SELECT range AS i FROM range(10)"), "");
        ASSERT_EQ(Error(server, setting), "");
        uri = ServeAndAttach(server, first);
        ASSERT_FALSE(Contains(uri, "ERROR")) << uri;
    }
    DuckDB server_db{nullptr};
    Connection server{server_db};
    DuckDB first_db{nullptr};
    Connection first{first_db};
    std::string uri;
};

// One connection cannot take its certificate's whole share of sessions: past its own limit its
// connection requests are refused, while another connection of the same certificate connects and
// queries; and once its client closes that connection, the sessions it opened end at once.
TEST_F(ServedSessions, OneConnectionTakesOnlyItsShareAndItsSessionsEndWhenItsClientCloses) {
    ASSERT_NO_FATAL_FAILURE(Serve("SET GLOBAL murre_session_orphan_timeout_seconds = 3600"));
    auto listed = [&] {
        auto r = server.Query("SELECT connection_id FROM murre_active_connections()");
        std::set<std::string> out;
        for (idx_t i = 0; i < r->RowCount(); ++i) out.insert(r->GetValue(0, i).ToString());
        return out;
    };
    std::set<std::string> flooded;
    std::string refusal;
    {
        auto tls = MurreReadTlsOptions(*first.context, Path("n1.pem"), Path("n1.key"), Path("ca.pem"));
        auto flood = MurreClient::GetClient(*first_db.instance, MurreUri(uri, true), tls);
        for (int i = 0; i < 260; ++i) {
            try {
                flooded.insert(flood
                                   ->RequestExpecting<ConnectionResponseMessage>(
                                       nullptr, make_uniq<ConnectionRequestMessage>("abcd"))
                                   ->header.connection_id);
            } catch (std::exception& e) {
                if (refusal.empty()) refusal = ErrorData(e).RawMessage();
            }
        }
        EXPECT_EQ(flooded.size(), 64u);
        EXPECT_TRUE(Contains(refusal, "murre_max_sessions_per_connection")) << refusal;
        DuckDB other_db(nullptr);
        Connection other(other_db);
        ASSERT_EQ(Attach(other, uri), "");
        EXPECT_EQ(One(other, "SELECT sum(i) FROM lake.main.t"), "45");
    }
    // The next connection request sweeps once the server has seen the client close: the
    // connection's thread notices within its one-second poll.
    auto still = [&] {
        DuckDB next_db(nullptr);
        Connection next(next_db);
        EXPECT_EQ(Attach(next, uri), "");
        auto now = listed();
        return std::count_if(flooded.begin(), flooded.end(), [&](auto& id) { return now.count(id) > 0; });
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (still() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(still(), 0);
    EXPECT_EQ(One(first, "SELECT sum(i) FROM lake.main.t"), "45");
    EXPECT_EQ(Error(server, "FROM murre_stop('" + uri + "')"), "");
}

// A statement whose client stopped waiting (it reset the stream or closed the connection) stops
// on the server too, rather than running on for nobody: while it runs, and while its joins are
// still being ordered.
TEST_F(ServedSessions, AStatementWhoseClientLeftStops) {
    ASSERT_NO_FATAL_FAILURE(Serve("SET GLOBAL murre_session_orphan_timeout_seconds = 3600"));
    std::string chain = "SELECT count(*) FROM t t0";
    for (int k = 1; k < 500; ++k) {
        chain +=
            " JOIN t t" + std::to_string(k) + " ON t" + std::to_string(k - 1) + ".i = t" + std::to_string(k) + ".i";
    }
    for (auto& endless : {std::string("SELECT count(*) FROM range(1000000000000000) a"), chain}) {
        auto state = [&] {
            return One(server, "SELECT state FROM murre_active_connections() WHERE query = '" + endless + "'");
        };
        std::string answer;
        std::thread client([&] {
            answer = Error(first, "SELECT * FROM murre_query('" + uri + "', '" + endless +
                                      "', token := 'abcd', cert_file := '" + Path("n1.pem") + "', key_file := '" +
                                      Path("n1.key") + "', client_ca_file := '" + Path("ca.pem") + "')");
        });
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (state() != "active" && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_EQ(state(), "active");
        first.Interrupt();
        client.join();
        const auto left = std::chrono::steady_clock::now();
        while (state() == "active" && std::chrono::steady_clock::now() - left < std::chrono::seconds(10)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Stopped: failed, or its session already ended with its client.
        EXPECT_LT(std::chrono::steady_clock::now() - left, std::chrono::seconds(2)) << endless.substr(0, 60);
        EXPECT_NE(state(), "active");
        EXPECT_TRUE(Contains(answer, "Interrupt")) << answer;
    }
    EXPECT_EQ(Error(server, "FROM murre_stop('" + uri + "')"), "");
}

// A client that went away without a goodbye leaves sessions whose connections have all closed:
// they end once a short grace has passed, while a client whose connection stays keeps its own.
TEST_F(ServedSessions, SessionsOfAClientThatWentAwayEnd) {
    ASSERT_NO_FATAL_FAILURE(Serve("SET GLOBAL murre_session_orphan_timeout_seconds = 1"));
    auto attach = [&](Connection& con) { return Attach(con, uri); };
    auto ids = [&] {
        auto r = server.Query("SELECT connection_id FROM murre_active_connections()");
        std::set<std::string> out;
        for (idx_t i = 0; i < r->RowCount(); ++i) out.insert(r->GetValue(0, i).ToString());
        return out;
    };
    ASSERT_EQ(One(first, "SELECT sum(i) FROM lake.main.t"), "45");
    const auto kept = ids();
    std::set<std::string> left;
    {
        DuckDB gone_db(nullptr);
        Connection gone(gone_db);
        ASSERT_EQ(attach(gone), "");
        ASSERT_EQ(One(gone, "SELECT sum(i) FROM lake.main.t"), "45");
        for (auto& id : ids()) {
            if (!kept.count(id)) left.insert(id);
        }
    }
    ASSERT_FALSE(left.empty());
    // Its database closed without a goodbye. The sessions end on the server's own timer, with no
    // request to sweep them: within the grace and the connection thread's one-second poll.
    auto gone = [&] {
        auto now = ids();
        return std::none_of(left.begin(), left.end(), [&](auto& id) { return now.count(id) > 0; });
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!gone() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(gone());
    auto now = ids();
    for (auto& id : kept) EXPECT_TRUE(now.count(id)) << id;
    EXPECT_EQ(One(first, "SELECT sum(i) FROM lake.main.t"), "45");
    EXPECT_EQ(Error(server, "FROM murre_stop('" + uri + "')"), "");
}

// Sessions a client left open expire once idle, and past the cap a new one is refused clearly.
TEST_F(ServedSessions, IdleSessionsExpireAndTheirNumberIsCapped) {
    ASSERT_NO_FATAL_FAILURE(Serve("SET GLOBAL murre_session_idle_timeout_seconds = 1"));
    auto sessions = [&] { return One(server, "SELECT active_connections FROM murre_server_list()"); };
    auto attach = [&](Connection& con) { return Attach(con, uri); };
    ASSERT_EQ(One(first, "SELECT sum(i) FROM lake.main.t"), "45");
    // A write keeps its session for the next one; the server forgets it below.
    ASSERT_EQ(Error(first, "UPDATE lake.main.t SET i = i + 1 WHERE i = 9"), "");
    const auto in_use = std::stoi(sessions());
    ASSERT_GT(in_use, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // The next connection sweeps: only its own session is left, and the idle client comes back.
    DuckDB second_db(nullptr);
    Connection second(second_db);
    ASSERT_EQ(attach(second), "");
    EXPECT_LE(std::stoi(sessions()), in_use);
    EXPECT_EQ(One(first, "SELECT sum(i) FROM lake.main.t"), "46");
    EXPECT_EQ(One(first, "UPDATE lake.main.t SET i = i - 1 WHERE i = 10"), "1");
    EXPECT_EQ(One(first, "SELECT sum(i) FROM lake.main.t"), "45");

    ASSERT_EQ(Error(server, "SET GLOBAL murre_session_idle_timeout_seconds = 3600"), "");
    ASSERT_EQ(Error(server, "SET GLOBAL murre_max_sessions = " + sessions()), "");
    DuckDB third_db(nullptr);
    Connection third(third_db);
    EXPECT_TRUE(Contains(attach(third), "murre_max_sessions")) << attach(third);
    EXPECT_EQ(One(first, "SELECT sum(i) FROM lake.main.t"), "45");
    EXPECT_EQ(Error(server, "FROM murre_stop('" + uri + "')"), "");
}

}  // namespace

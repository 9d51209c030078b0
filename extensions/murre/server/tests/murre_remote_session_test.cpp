// What a token holder's session may send and run: values outside their type's range are refused
// before anything stores or prints them, and a remote session stays inside the served database.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "duckdb/common/types/datetime.hpp"
#include "extensions/murre/server/murre_session_confinement.hpp"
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
    vector<LogicalType> types{LogicalType::TIME};
    MurreChunkList results;
    results.push_back(RawChunk(LogicalType::TIME, Set(dtime_t(int64_t(1) << 62))));
    PrepareResponseMessage reply(types, {"tm"}, std::move(results), false, 0);
    auto bytes = Encode(reply);
    try {
        MurreMessage::FromBytes(reinterpret_cast<const_data_ptr_t>(bytes.data()), bytes.size());
        FAIL() << "an out-of-range TIME was read";
    } catch (MurreOutOfRangeValue& e) {
        EXPECT_EQ(e.column, 0u);
        EXPECT_TRUE(Contains(e.detail, "TIME value")) << e.detail;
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
    EXPECT_NE(con->Query("SELECT current_setting('threads')")->GetValue(0, 0).ToString(), "1");
    // The served database's own catalog stays reachable, session settings too.
    EXPECT_EQ(PrepareError("CREATE TABLE kept (i INTEGER)"), "");
    EXPECT_EQ(PrepareError("SELECT count(*) FROM kept"), "");
    EXPECT_EQ(PrepareError("SET TimeZone = 'UTC'; SELECT 1"), "");
    EXPECT_EQ(PrepareError("CREATE MACRO twice(a) AS a * 2; SELECT twice(2)"), "");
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
    murre_set_catalog_admission_hooks(nullptr, nullptr, nullptr);
    MurreServerCore core(db.instance, "tok-1234");
    auto send = [&](const MurreMessage& message) {
        auto bytes = Encode(message);
        return core.HandleMessage(reinterpret_cast<const_data_ptr_t>(bytes.data()), bytes.size(), "n1");
    };
    auto session = send(ConnectionRequestMessage("tok-1234"))->header.connection_id;
    auto run = [&](const std::string& sql) {
        return ErrorOf(*send(PrepareRequestMessage(session, sql, false, false, "", "", "", "")));
    };
    auto inside = (dir / "out.csv").string();
    EXPECT_EQ(run("COPY (SELECT 42 AS v) TO '" + inside + "'"), "");
    EXPECT_EQ(run("SELECT * FROM read_csv('" + inside + "')"), "");
    EXPECT_TRUE(Contains(run("SELECT * FROM read_text('" + (dir / "link" / "hostname").string() + "')"),
                         "remote Murre session"));
    fs::remove_all(dir);
}

// Our client on our server over mutual TLS, as two databases of a user would meet.
class EndToEnd : public ::testing::Test {
   public:
    static void SetUpTestSuite() {
        dir = fs::temp_directory_path() / ("murre-e2e-certs-" + std::to_string(getpid()));
        ASSERT_EQ(std::system((std::string(MURRE_TESTS_DIR) + "/certs/make-certs.sh " + dir.string()).c_str()), 0);
    }
    static void TearDownTestSuite() { fs::remove_all(dir); }
    static std::string Path(const std::string& name) { return (dir / name).string(); }
    static inline fs::path dir;

    static std::string Error(Connection& con, const std::string& sql) {
        auto result = con.Query(sql);
        return result->HasError() ? result->GetError() : "";
    }
    static std::string One(Connection& con, const std::string& sql) {
        auto result = con.Query(sql);
        if (result->HasError()) return "ERROR " + result->GetError();
        return result->RowCount() ? result->GetValue(0, 0).ToString() : "<none>";
    }
};

TEST_F(EndToEnd, OurClientAttachesWritesAndReadsThroughOurServer) {
    DuckDB server_db(nullptr);
    murre_set_catalog_admission_hooks(nullptr, nullptr, nullptr);
    Connection server(server_db);
    auto uri = One(server, "SELECT listen_uri FROM murre_serve('murre:localhost:0', token := 'abcd', cert_file := '" +
                               Path("n0.pem") + "', key_file := '" + Path("n0.key") + "', client_ca_file := '" +
                               Path("ca.pem") + "', require_client_cert := true)");
    ASSERT_FALSE(Contains(uri, "ERROR")) << uri;
    DuckDB client_db(nullptr);
    Connection client(client_db);
    ASSERT_EQ(Error(client, "ATTACH '" + uri + "' AS lake (TYPE murre, TOKEN 'abcd', cert_file '" + Path("n1.pem") +
                                "', key_file '" + Path("n1.key") + "', client_ca_file '" + Path("ca.pem") +
                                "', catalog_id '11111111-1111-1111-1111-111111111111', tenant_id '7')"),
              "");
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
    EXPECT_EQ(Error(client, "DETACH lake"), "");
    EXPECT_EQ(Error(server, "FROM murre_stop('" + uri + "')"), "");
}

}  // namespace

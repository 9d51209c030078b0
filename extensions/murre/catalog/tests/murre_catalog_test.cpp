// ATTACH of a Murre server against the Node peer (plain and clustered): the options, the mirror,
// reads, DDL, the refusals, stale sessions and a reload while another connection scans.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "duckdb.hpp"
#include "duckdb/parser/expression/columnref_expression.hpp"
#include "duckdb/parser/expression/constant_expression.hpp"
#include "duckdb/parser/expression/function_expression.hpp"
#include "duckdb/parser/expression/subquery_expression.hpp"
#include "duckdb/parser/parsed_data/create_collation_info.hpp"
#include "duckdb/parser/parsed_data/create_copy_function_info.hpp"
#include "duckdb/parser/parsed_data/create_index_info.hpp"
#include "duckdb/parser/parsed_data/create_macro_info.hpp"
#include "duckdb/parser/parsed_data/create_pragma_function_info.hpp"
#include "duckdb/parser/parsed_data/create_sequence_info.hpp"
#include "duckdb/parser/parsed_data/create_table_function_info.hpp"
#include "duckdb/parser/parsed_data/create_table_info.hpp"
#include "duckdb/parser/parsed_data/create_type_info.hpp"
#include "duckdb/parser/parsed_data/drop_info.hpp"
#include "duckdb/planner/parsed_data/bound_create_table_info.hpp"
#include "engine/tests/tenant_test_support.hpp"
#include "extensions/murre/apply/dml/sql_group_registry.hpp"
#include "extensions/murre/apply/tests/multi_shard_sql_on.hpp"
#include "extensions/murre/catalog/murre_attach_options.hpp"
#include "extensions/murre/catalog/murre_catalog.hpp"
#include "extensions/murre/catalog/murre_schema_entry.hpp"
#include "extensions/murre/catalog/murre_transaction.hpp"
#include "extensions/murre/client/tests/murre_peer.hpp"
#include "extensions/murre/wire/murre_rejection.hpp"
#include "extensions/murre/wire/murre_typed_payloads.hpp"

namespace {

using namespace tenant_test;
using murre_test::MurrePeer;

// Written in lower case with dashes, the form the option reader accepts. Several tests spell out
// the schema prefix derived from this id and tenant 7, so changing it means changing those
// literals as well.
const std::string kCatalogId = "11111111-1111-1111-1111-111111111111";

// The attachment name goes in unquoted, so it has to be a plain identifier. The extra text is
// placed just before the closing parenthesis and must bring its own leading comma, as in ",
// catalog_group 'lane'". The certificate files are taken from the peer's own directory.
std::string AttachSql(const MurrePeer& peer, const std::string& name = "lake", const std::string& extra = "") {
    return "ATTACH '" + peer.Uri() + "' AS " + name + " (TYPE murre, TOKEN 'tok1', catalog_id '" + kCatalogId +
           "', tenant_id '7', cert_file '" + peer.dir + "/client.pem', key_file '" + peer.dir +
           "/client.key', client_ca_file '" + peer.dir + "/ca.pem'" + extra + ")";
}

// Runs SQL on the peer's own DuckDB, past the attachment.
std::string OnPeer(duckdb::Connection& con, const MurrePeer& peer, const std::string& sql) {
    // The statement ends up inside a quoted SQL literal, so each single quote is doubled: VALUES
    // (1, 'a') is passed as VALUES (1, ''a''). Callers write the statement as the peer should see
    // it.
    std::string quoted;
    for (char c : sql) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    return One(con, "SELECT * " + peer.Query(quoted));
}

// Starts from the two required options and applies the given pairs in order, so a later pair for
// the same key wins. The marker "<absent>" removes a key, which is how a missing required option
// is produced.
duckdb::unordered_map<std::string, duckdb::Value> Options(
    std::initializer_list<std::pair<std::string, std::string>> given) {
    duckdb::unordered_map<std::string, duckdb::Value> result;
    result["catalog_id"] = duckdb::Value(kCatalogId);
    result["tenant_id"] = duckdb::Value("7");
    for (auto& [key, value] : given) {
        if (value == "<absent>") {
            result.erase(key);
        } else {
            result[key] = duckdb::Value(value);
        }
    }
    return result;
}

// Returns an empty text when the options are accepted. The message is the full one with the
// exception type in front, unlike the raw message that Thrown returns.
std::string Refusal(const std::string& path, std::initializer_list<std::pair<std::string, std::string>> given) {
    try {
        duckdb::MurreReadAttachOptions(path, Options(given));
        return "";
    } catch (std::exception& e) {
        return duckdb::ErrorData(e).Message();
    }
}

// Each row changes a valid set of options and names the exact refusal, or "" when the options must
// pass. The tenant rows sit on the edges of the range: 4294967295 passes, 4294967296 and 0 do not,
// and neither does a number with a leading zero, a sign or a space, even though its value would
// fit.
TEST(MurreAttachOptions, RefusalsAndDefaults) {
    const std::string u32 = "ATTACH murre tenant_id must be a canonical non-zero u32";
    const std::string uuid = "ATTACH murre catalog_id must be a canonical UUID";
    // The UUID rows vary one property at a time: an upper-case digit, no dashes, one character too
    // many. The row built with an explicit length of 36 holds 35 visible characters and a zero
    // byte, so having the right length is not enough to pass.
    std::vector<std::pair<std::vector<std::pair<std::string, std::string>>, std::string>> cases = {
        {{{"tenant_id", "007"}}, u32},
        {{{"tenant_id", "+7"}}, u32},
        {{{"tenant_id", " 7"}}, u32},
        {{{"tenant_id", "4294967295 "}}, u32},
        {{{"tenant_id", "0"}}, u32},
        {{{"tenant_id", "4294967296"}}, u32},
        {{{"tenant_id", "4294967295"}}, ""},
        {{{"tenant_id", "<absent>"}}, "ATTACH murre requires tenant_id"},
        {{{"catalog_id", "<absent>"}}, "ATTACH murre requires catalog_id"},
        {{{"catalog_id", "11111111-1111-1111-1111-11111111111A"}}, uuid},
        {{{"catalog_id", "11111111111111111111111111111111"}}, uuid},
        {{{"catalog_id", kCatalogId + "1"}}, uuid},
        {{{"catalog_id", std::string("11111111-1111-1111-1111-11111111111\0", 36)}}, uuid},
        {{{"tenant_token", "x"}}, "ATTACH murre tenant_token is unsupported; provide canonical tenant_id"},
        {{{"consistency", "eventual"}}, "ATTACH murre consistency must be 'linearizable' or 'stale'"},
        {{{"consistency", "STALE"}}, ""},
        {{{"catalog_group", ""}}, "ATTACH murre catalog_group must be non-empty when provided"},
        {{{"cert_file", "c.pem"}}, "ATTACH murre: cert_file and key_file must both be set, or both unset"},
        {{{"disable_ssl", "true"}, {"client_ca_file", "ca.pem"}},
         "ATTACH murre: client TLS material requires TLS; do not set disable_ssl=true"},
        {{{"frobnicate", "42"}}, "ATTACH murre does not know the option \"frobnicate\""},
        {{{"consistancy", "stale"}}, "ATTACH murre does not know the option \"consistancy\""},
        {{{"TOKEN", "t"}, {"Catalog_Group", "g"}}, ""},
    };
    for (auto& [given, error] : cases) {
        // Options takes an initializer list, which cannot be made from a vector at run time, so
        // the loop repeats its rule for "<absent>" and for replacement.
        auto options = Options({});
        for (auto& [key, value] : given) {
            if (value == "<absent>") {
                options.erase(key);
            } else {
                options[key] = duckdb::Value(value);
            }
        }
        // Stays empty when nothing is thrown, which is what the accepted rows expect, so one
        // comparison serves both outcomes.
        std::string got;
        try {
            duckdb::MurreReadAttachOptions("127.0.0.1:1", options);
        } catch (std::exception& e) {
            got = duckdb::ErrorData(e).RawMessage();
        }
        EXPECT_EQ(got, error) << given[0].first << "=" << given[0].second;
    }
    // The value is matched without regard to case, so "STALE" turns on stale reads. The path comes
    // back with the murre: prefix added when it was missing and unchanged when it was there. An
    // empty path must be refused, though its wording is left open.
    auto read = duckdb::MurreReadAttachOptions("127.0.0.1:1", Options({{"consistency", "STALE"}}));
    EXPECT_EQ(read.path, "murre:127.0.0.1:1");
    EXPECT_TRUE(read.stale_read);
    EXPECT_EQ(duckdb::MurreReadAttachOptions("murre:h:1", Options({})).path, "murre:h:1");
    EXPECT_NE(Refusal("", {}), "");
}

// The prefix must not change between builds, since it names the schemas a tenant's tables live in.
// The separator matters because plain concatenation would be ambiguous: tenant "7" with an id
// starting in "1" and tenant "71" with the rest of that id would give the same text to hash.
TEST(MurreCatalogIdentity, PhysicalSchemaPrefixIsSha256OfTenantAndCatalog) {
    // python3: hashlib.sha256(b"7\x1f" + catalog id).hexdigest()[:16]
    EXPECT_EQ(duckdb::MurrePhysicalSchemaPrefix(kCatalogId, "7"), "__M_c2419d2aa02bc3714__");
    // The length is fixed: 5 characters of "__M_c", 16 hexadecimal digits and 2 closing
    // underscores make 23.
    EXPECT_EQ(duckdb::MurrePhysicalSchemaPrefix(kCatalogId, "7").size(), 23u);
    // Moving a character across the separator changes the identity.
    EXPECT_NE(duckdb::MurrePhysicalSchemaPrefix("1" + kCatalogId.substr(1), "7"),
              duckdb::MurrePhysicalSchemaPrefix(kCatalogId.substr(1), "71"));
}

// The parser must accept one plain CREATE TABLE and nothing else. A view, a CREATE TABLE AS, two
// statements in one text, a query and a text that does not parse all end in the same exception
// type and message, so a caller has a single refusal to deal with.
TEST(MurreCatalogIdentity, ServerTableTextsOtherThanAPlainCreateTableAreRefused) {
    for (auto* text : {"CREATE VIEW v AS SELECT 1", "CREATE TABLE t AS SELECT * FROM read_csv('/etc/passwd')",
                       "CREATE TABLE a (x INT); CREATE TABLE b (y INT)", "SELECT 1", "not sql at all"}) {
        try {
            duckdb::MurreParseCreateTable(text);
            // Reached when the parser accepted the text. ADD_FAILURE records the failure and lets
            // the loop go on, so one run shows all the texts that were wrongly accepted.
            ADD_FAILURE() << text;
        } catch (std::exception& e) {
            duckdb::ErrorData error(e);
            EXPECT_EQ(error.Type(), duckdb::ExceptionType::INVALID_INPUT) << text;
            EXPECT_EQ(error.RawMessage(), "Expected a CREATE TABLE") << text;
        }
    }
    // The quoted identifier is unescaped on the way in: the doubled quote becomes one, and the
    // entry is named we"ird.
    EXPECT_EQ(duckdb::MurreParseCreateTable("CREATE TABLE \"we\"\"ird\" (\"it's\" INT)")->table, "we\"ird");
}

// Retry decisions hang on the error's text. A text that matches no known case gets the largest
// limit here, 20, while an invalid connection id gets 1 and a failed read through the leader gets
// 2.
TEST(MurreCatalogIdentity, RetryClasses) {
    EXPECT_TRUE(duckdb::MurreIsCatalogMetadataQuery("SELECT current_catalog"));
    EXPECT_FALSE(duckdb::MurreIsCatalogMetadataQuery("INSERT INTO t VALUES (1)"));
    EXPECT_EQ(duckdb::MurreCommandAttemptLimit("Invalid connection id"), 1);
    EXPECT_EQ(duckdb::MurreCommandAttemptLimit("read-index via leader failed"), 2);
    EXPECT_EQ(duckdb::MurreCommandAttemptLimit("other"), 20);
    EXPECT_EQ(duckdb::MurreCommandAttemptLimit("Raft is not initialized"), 12) << "a lost quorum is told soon";
    EXPECT_TRUE(duckdb::MurreIsRetryableCommandError("Failed to send HTTP/2 mTLS message: curl_code=7, x"));
    // A marker of a failed connection is not enough on its own: the same curl code in a message
    // about overload must not be retried, and neither must a request that ran out of its own time.
    EXPECT_FALSE(duckdb::MurreIsRetryableCommandError("curl_code=7 but the server is overloaded"));
    EXPECT_FALSE(duckdb::MurreIsRetryableCommandError("Murre client request exceeded 10 ms"));
}

// Gives the raw message, without the exception type in front, so expected texts can be written as
// they appear in the throw. An empty result means that the body returned normally.
std::string Thrown(const std::function<void()>& body) {
    try {
        body();
        return "";
    } catch (std::exception& e) {
        return duckdb::ErrorData(e).RawMessage();
    }
}

TEST(MurreTypedPayloads, BytesNamesAndLabels) {
    using namespace duckdb;
    // Magic, then field id (LE u16), length-prefixed text, ..., 0xFFFF.
    auto rename = MurreEncodeRenameColumnPayload("main", "t", "v", "w");
    // The expected string needs its explicit length, because the zero bytes in the field ids would
    // end a C string early. It adds up as 4 for the magic, 7 for the schema, 4 for each of the
    // three one-letter names and 2 for the end mark, 25 in all.
    EXPECT_EQ(rename, std::string("MNC1\x64\x00\x04main\x65\x00\x01t\x66\x00\x01v\x67\x00\x01w\xff\xff", 25));
    // Searched for as a piece of the payload, from the column type to the end, so the check covers
    // the nested type object, the flag and the empty default in one go without repeating the names
    // before them.
    auto add = MurreEncodeAddColumnPayload("s", "t", "c", LogicalType::INTEGER, true, "");
    EXPECT_EQ(add.substr(0, 4), "MAC1");
    // The type is a nested object {100: id}; the empty default is still written.
    EXPECT_NE(add.find(std::string("\x67\x00\x64\x00\x0d\xff\xff\x68\x00\x01\x69\x00\x00\xff\xff", 15)),
              std::string::npos);
    // The hash covers the payload "a" alone. The colons already in the label are kept as they are,
    // and the number is printed in decimal.
    EXPECT_EQ(MurreHashedMutationLabel("txn:batch:1", "a"), "txn:batch:1:h12638187200555641996");
    // Pairs a call with the exact raw message it must throw; an empty message means that the call
    // must succeed.
    struct Case {
        std::function<void()> encode;
        std::string error;
    };
    // Each case breaks one rule and keeps the others, so the message shows which check fired. The
    // column named "a b" comes with matching counts, for example, because the counts are judged
    // before the column names. The SET DEFAULT rows cover both contradictions and one valid pair.
    std::vector<Case> cases = {
        {[] { MurreEncodeRenameTablePayload("main", "t", "u-1"); },
         "typed mutation identifier contains unsupported character: u-1"},
        {[] { MurreEncodeRemoveColumnPayload("main", "", "c", false); }, "typed mutation identifier must not be empty"},
        {[] { MurreEncodeRenameColumnPayload("ma in", "t", "a", "b"); },
         "typed mutation identifier contains unsupported character: ma in"},
        {[] { MurreEncodeRenameColumnPayload("main", "t", "a", "\xc3\xa9"); },
         "typed mutation identifier contains unsupported character: \xc3\xa9"},
        {[] { MurreEncodeSetDefaultPayload("main", "t", "c", true, ""); },
         "Clustered Murre ALTER SET DEFAULT default_sql must not be empty"},
        {[] { MurreEncodeSetDefaultPayload("main", "t", "c", false, "5"); },
         "Clustered Murre ALTER DROP DEFAULT default_sql must be empty"},
        {[] { MurreEncodeSetDefaultPayload("main", "t", "c", true, "5"); }, ""},
        {[] { MurreEncodeCreateTablePayload("main", "t", {}, {}, {}, {}, {}); },
         "Clustered Murre CREATE TABLE requires at least one column"},
        {[] {
             MurreEncodeCreateTablePayload("main", "t", {"a", "b"}, {LogicalType::INTEGER}, {}, {}, {});
         },
         "Clustered Murre CREATE TABLE column name/type count mismatch"},
        {[] {
             MurreEncodeCreateTablePayload("main", "t", {"a"}, {LogicalType::INTEGER}, {}, {0, 1}, {});
         },
         "Clustered Murre CREATE TABLE column not-null count mismatch"},
        {[] { MurreEncodeCreateTablePayload("main", "t", {"a b"}, {LogicalType::INTEGER}, {}, {}, {}); },
         "typed mutation identifier contains unsupported character: a b"},
        {[] {
             // Empty chunks are enough, since the types are compared before either chunk is
             // encoded. Their column counts match, so the difference lies in the type alone.
             DataChunk old_rows, new_rows;
             old_rows.Initialize(Allocator::DefaultAllocator(), {LogicalType::INTEGER});
             new_rows.Initialize(Allocator::DefaultAllocator(), {LogicalType::VARCHAR});
             MurreEncodeReplaceRowsPayload("main", "t", old_rows, new_rows);
         },
         "Clustered Murre UPDATE old/new row chunks must have matching types"},
    };
    for (auto& c : cases) EXPECT_EQ(Thrown(c.encode), c.error);
}

// A write goes again with its request id after a retry_later refusal or a lost answer; it may
// have applied only when the cluster could not say.
TEST(MurreTypedPayloads, WritesAreSentAgainWhileTheClusterCannotAnswerThem) {
    using namespace duckdb;
    // Builds the kind of error a client sees for a rejection class, without any details, so the
    // verdicts below depend on the class number and nothing else.
    auto refused = [](uint8_t rejection_class) {
        return InvalidInputException(MurreEncodeRejection(rejection_class, nullptr, 0));
    };
    // The two transport errors differ in what they say about the request. Once it was sent, a lost
    // answer leaves open whether the write was applied; a request that was not sent whole cannot
    // have been applied. Both may be sent again.
    const std::string lost =
        "Failed to send HTTP/2 mTLS message: HTTP status 0, curl_code=56, error=Recv failure; "
        "the request was sent, body=";
    const std::string refused_connect =
        "Failed to send HTTP/2 mTLS message: HTTP status 0, curl_code=7, "
        "error=Couldn't connect; the request was not sent whole, body=";
    // Rejection class 2 again, now with details attached. It must get the same verdict as the bare
    // class 2 above: send again, not applied.
    std::vector<MurreRejectionDetail> lane_details = {{"admission_lane", "tenant_catalog_lane"},
                                                      {"held_by_other_session", "true"}};
    const auto lane = InvalidInputException(MurreFormatRejection(2, lane_details));
    // The error is held as a callable returning an exception_ptr because the rows use different
    // exception types, and rethrowing keeps the real type. The two flags are separate answers:
    // whether to send the write again, and whether it may already have taken effect.
    struct Case {
        std::function<std::exception_ptr()> error;
        bool again, may_have_applied;
    };
    // In these rows, may_have_applied is true only where again is true as well. Classes 5 and 9
    // and the lost answer are the uncertain ones. A bare "curl_code=7" in an InvalidInputException
    // is not retried, although the full transport message with that code in an IOException is.
    std::vector<Case> cases = {
        {[&] { return std::make_exception_ptr(refused(0)); }, true, false},   // not_leader
        {[&] { return std::make_exception_ptr(refused(2)); }, true, false},   // overloaded, retry later
        {[&] { return std::make_exception_ptr(refused(3)); }, false, false},  // overloaded, fail fast
        {[&] { return std::make_exception_ptr(refused(5)); }, true, true},    // proposal_not_applied
        {[&] { return std::make_exception_ptr(refused(6)); }, false, false},  // request_rejected
        {[&] { return std::make_exception_ptr(refused(9)); }, true, true},    // forward_transport_failed
        {[&] { return std::make_exception_ptr(IOException(lost)); }, true, true},
        {[&] { return std::make_exception_ptr(IOException(refused_connect)); }, true, false},
        {[&] { return std::make_exception_ptr(InvalidInputException("curl_code=7")); }, false, false},
        // A full lane: the write waits its turn.
        {[&] { return std::make_exception_ptr(lane); }, true, false},
        // A starting node is waited out by resends only, not by this test.
        {[&] { return std::make_exception_ptr(InvalidInputException("Murre cluster Raft is not started")); }, false,
         false},
    };
    // The index is printed on failure because the rows have no names of their own; it counts from
    // 0.
    for (size_t i = 0; i < cases.size(); ++i) {
        try {
            std::rethrow_exception(cases[i].error());
        } catch (std::exception& e) {
            EXPECT_EQ(MurreIsRetryableTypedMutationError(e), cases[i].again) << i;
            EXPECT_EQ(MurreWriteRefusalMayHaveApplied(e), cases[i].may_have_applied) << i;
        }
    }
    // What a node answers while its Raft service starts, itself or forwarded by a peer.
    for (auto* text : {"Murre cluster Raft is not started",
                       "Murre typed mutation Raft proposal failed: Murre cluster Raft is not started",
                       "raft_not_started", "Raft is not initialized"}) {
        // The second text carries the first one after a prefix, so the check has to find the
        // wording inside a longer message, not just compare whole texts.
        EXPECT_TRUE(MurreIsRaftStartingRefusal(text)) << text;
    }
    for (auto* text : {"Table with name \"t\" already exists!", "Murre cluster learner nodes are read-only"}) {
        EXPECT_FALSE(MurreIsRaftStartingRefusal(text)) << text;
    }
}

// Each test gets a fresh in-memory database and one connection. The database is declared first
// because the connection is built from it, and members are destroyed in reverse order, so the
// connection goes first.
class MurreAttach : public ::testing::Test {
   protected:
    duckdb::DuckDB db{nullptr};
    duckdb::Connection con{db};
};

// One story from start to end: later steps rely on table t, on the two rows placed in it on the
// server, and on each earlier refusal having left the state as it was.
TEST_F(MurreAttach, PlainServerTablesReadsAndDdl) {
    MurrePeer peer({"--mode", "plain"});
    ASSERT_FALSE(peer.port.empty()) << peer.Log();
    ASSERT_EQ(Error(con, AttachSql(peer)), "");
    EXPECT_EQ(One(con, "SELECT type FROM duckdb_databases() WHERE database_name = 'lake'"), "murre");
    ASSERT_EQ(Error(con, "CREATE TABLE lake.main.t (id INT PRIMARY KEY, v VARCHAR)"), "");
    EXPECT_EQ(peer.Count("BEGIN"), 0u) << "a plain server sees no remote transaction";
    // Rows go in on the server itself; writes through the attachment are not built.
    EXPECT_EQ(OnPeer(con, peer, "INSERT INTO memory.main.t VALUES (1, 'a'), (2, 'b')"), "2");
    EXPECT_EQ(Rows(con, "SELECT * FROM lake.main.t ORDER BY id"), (std::vector<std::string>{"1|a", "2|b"}));
    EXPECT_EQ(One(con, "SELECT v FROM lake.main.t WHERE id = 2"), "b");
    // The mirrored table offers no rowid yet, so only the count is read here.
    EXPECT_EQ(One(con, "SELECT count(*) FROM lake.main.t"), "2");
    // The engine may ask for the columns in either order, so both are accepted. What counts is
    // that the scan names the server's own table and picks columns by position.
    EXPECT_TRUE(Contains(peer.Log(), "SELECT #2, #1 FROM memory.main.t") ||
                Contains(peer.Log(), "SELECT #1, #2 FROM memory.main.t"))
        << peer.Log();
    EXPECT_EQ(One(con,
                  "SELECT constraint_type FROM duckdb_constraints() WHERE database_name = 'lake' AND "
                  "table_name = 't' AND constraint_type = 'PRIMARY KEY'"),
              "PRIMARY KEY");
    // The table made elsewhere shows after a reload; the mirror's own query macro and by-name query.
    EXPECT_EQ(OnPeer(con, peer, "CREATE TABLE memory.main.\"o'dd\"\"name\" (x INT)"), "<0 rows>");
    // The mirror was loaded before the server got this table, so the name is unknown at first. It
    // contains both kinds of quote, and so it also tests the quoting on the way to the server once
    // the reload has made it visible.
    EXPECT_NE(Error(con, "SELECT * FROM lake.main.\"o'dd\"\"name\""), "");
    EXPECT_EQ(Rows(con, "FROM murre_clear_cache()").size(), 0u);
    EXPECT_EQ(Error(con, "SELECT * FROM lake.main.\"o'dd\"\"name\""), "");
    EXPECT_EQ(One(con, "SELECT * FROM lake.main.query('SELECT 42')"), "42");
    EXPECT_EQ(One(con, "SELECT * FROM murre_query_by_name('lake', 'SELECT 43')"), "43");
    // Three ways to give a wrong catalog, each with its own message: a database that exists but is
    // of another kind, a name that is not attached, and NULL.
    EXPECT_TRUE(Contains(Error(con, "FROM murre_query_by_name('memory', 'SELECT 1')"),
                         "Attached database \"memory\" does not refer to a Murre database"));
    EXPECT_TRUE(Contains(Error(con, "FROM murre_query_by_name('nope', 'SELECT 1')"),
                         "Failed to find attached database \"nope\""));
    EXPECT_TRUE(Contains(Error(con, "FROM murre_query_by_name(NULL, 'SELECT 1')"),
                         "catalog_name and query parameters cannot be NULL"));
    // DDL applies at once on a plain server, so it cannot join an explicit transaction.
    ASSERT_EQ(Error(con, "BEGIN"), "");
    EXPECT_TRUE(Contains(Error(con, "CREATE TABLE lake.main.p (a INT)"),
                         "Murre DDL on a server without Raft cannot be part of an explicit transaction"));
    // Ends the transaction in which the statement failed, so that the next step can begin its own.
    ASSERT_EQ(Error(con, "ROLLBACK"), "");
    // Nor can a write: ROLLBACK could not undo it.
    ASSERT_EQ(Error(con, "BEGIN"), "");
    EXPECT_TRUE(Contains(Error(con, "INSERT INTO lake.main.t VALUES (9, 'z')"),
                         "Murre writes on a server without Raft cannot be part of an explicit transaction"));
    ASSERT_EQ(Error(con, "ROLLBACK"), "");
    // Asked on the server itself, past the mirror: the refused INSERT of row 9 left the original
    // two rows.
    EXPECT_EQ(OnPeer(con, peer, "SELECT count(*) FROM memory.main.t"), "2");
    EXPECT_EQ(Error(con, "CREATE TABLE lake.main.p (a INT)"), "");
    EXPECT_EQ(Error(con, "DROP TABLE lake.main.p"), "");
    EXPECT_NE(Error(con, "SELECT * FROM lake.main.p"), "");
    // The mirror already denies the table; this shows that the server dropped it too, so the two
    // agree.
    EXPECT_EQ(OnPeer(con, peer, "SELECT count(*) FROM duckdb_tables() WHERE table_name = 'p'"), "0");
}

// Covers the state in which grouping options are recognised but not enabled; another test enables
// them and expects placements. Here each murre_ option must be refused with a reason, and no table
// may be left behind.
TEST_F(MurreAttach, TableOptionsAreJudgedByTheCatalog) {
    MurrePeer peer;
    ASSERT_EQ(Error(con, AttachSql(peer)), "");
    auto sharded = Error(con, "CREATE TABLE lake.main.g (a INT) WITH (murre_shard_key = 'a')");
    EXPECT_TRUE(Contains(sharded, "CREATE TABLE ... WITH (murre_*): Multi-Raft table-sharded")) << sharded;
    // The first text writes its key in mixed case, so option names must be matched without regard
    // to case. The comparison is exact and includes the "Catalog Error: " prefix, so the type of
    // the refusal is checked along with its text.
    for (auto with : {"MURRE_Group = 'g'", "murre_initial_groups = 4", "murre_group = 'g', murre_initial_groups = 4"}) {
        EXPECT_EQ(Error(con, std::string("CREATE TABLE lake.main.g (a INT) WITH (") + with + ")"),
                  std::string("Catalog Error: CREATE TABLE ... WITH (murre_*): ") +
                      duckdb::MurreMultiRaftMultiShardBlockedReason())
            << with;
    }
    // An option outside the murre_ family gets a message of its own, so a user can tell an unknown
    // option from a grouping that is not available.
    EXPECT_TRUE(Contains(Error(con, "CREATE TABLE lake.main.g (a INT) WITH (other = 1)"),
                         "WITH clause is not supported for tables in a murre catalog"));
    // The grammar takes only constants and type names; a call such as now() is refused while parsing.
    EXPECT_NE(Error(con, "CREATE TABLE lake.main.g (a INT) WITH (murre_group = now())"), "");
    EXPECT_NE(Error(con, "SELECT * FROM lake.main.g"), "") << "nothing was created";
    // Local DuckDB tables ignore the options of a plain CREATE TABLE; CREATE TABLE AS never took any.
    EXPECT_EQ(Error(con, "CREATE TABLE local_t (a INT) WITH (other = 1)"), "");
    // Local tables go through the engine's own path: it ignores the option on a plain CREATE TABLE
    // but refuses it on CREATE TABLE AS. Attaching a Murre server must not change either
    // behaviour.
    EXPECT_TRUE(Contains(Error(con, "CREATE TABLE local_c WITH (other = 1) AS SELECT 1 AS a"),
                         "Unimplemented features for CREATE TABLE as"));
    EXPECT_NE(Error(con, "SELECT * FROM local_c"), "") << "nothing was created";
    EXPECT_EQ(Error(con, "CREATE TABLE local_c AS SELECT 1 AS a"), "");
}

TEST_F(MurreAttach, ClusteredServerKeepsEachTenantsSchemasApart) {
    // The process id in the directory name keeps test processes that run at the same time from
    // sharing a database file.
    auto dir = std::filesystem::temp_directory_path() / ("murre_catalog_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // DuckDB names a database after its file, so p.db is why the statements sent to the peer
    // address it as p.
    auto file = (dir / "p.db").string();
    {
        // An optional, so that the server can be stopped and started again in the middle of the
        // test while the attachment stays as it is.
        std::optional<MurrePeer> running;
        running.emplace(std::vector<std::string>{"--mode", "clustered", "--group", "g1", "--db", file});
        auto& peer = *running;
        ASSERT_FALSE(peer.port.empty()) << peer.Log();
        // Another tenant's schema on the same server stays out of this mirror.
        OnPeer(con, peer, "CREATE SCHEMA p.\"__M_c0000000000000000__main\"");
        // The name has the same form as this tenant's schemas but other digits in the prefix. The
        // mirror must tell them apart by the whole prefix, not by the leading "__M_c".
        OnPeer(con, peer, "CREATE TABLE p.\"__M_c0000000000000000__main\".secret (x INT)");
        ASSERT_EQ(Error(con, AttachSql(peer)), "");
        EXPECT_EQ(Rows(con, "SELECT schema_name FROM duckdb_schemas() WHERE database_name = 'lake'"),
                  (std::vector<std::string>{"main"}));
        ASSERT_EQ(Error(con, "CREATE TABLE lake.main.t (id INT PRIMARY KEY, v VARCHAR)"), "");
        // The server holds the table under the prefixed schema name, while the client goes on
        // calling the schema main.
        EXPECT_EQ(OnPeer(con, peer, "SELECT schema_name FROM duckdb_tables() WHERE table_name = 't'"),
                  "__M_c2419d2aa02bc3714__main");
        OnPeer(con, peer, "INSERT INTO p.__M_c2419d2aa02bc3714__main.t VALUES (1, 'a'), (2, 'b')");
        EXPECT_EQ(Rows(con, "SELECT * FROM lake.main.t ORDER BY id"), (std::vector<std::string>{"1|a", "2|b"}));
        EXPECT_EQ(Rows(con, "SELECT table_name FROM duckdb_tables() WHERE database_name = 'lake'"),
                  (std::vector<std::string>{"t"}));
        EXPECT_TRUE(Contains(peer.Log(), "\"raft_group_id\":\"g1\"")) << "scans carry the group";
        // A restarted server knows no session: the catalog opens a new one and carries on.
        auto port = peer.port;
        // The port was copied beforehand because this destroys the object that peer refers to.
        // From here on the server is reached through running.
        running.reset();
        // The same file brings the data back, and the same port lets the existing attachment find
        // the server without a new ATTACH.
        running.emplace(std::vector<std::string>{"--mode", "clustered", "--group", "g1", "--db", file, "--port", port});
        ASSERT_EQ(running->port, port) << running->Log();
        EXPECT_EQ(One(con, "SELECT count(*) FROM lake.main.t"), "2");
    }
    // Runs after the inner scope has closed, so the server is gone before its database file is
    // deleted.
    std::filesystem::remove_all(dir);
}

// Follows one table through a chain of ALTERs and checks the mirror and the server after the
// important steps. The steps depend on each other: the final column list and constraints are right
// only if each change kept its place.
TEST_F(MurreAttach, ClusteredAlterSendsTypedDdlAndKeepsConstraints) {
    MurrePeer peer({"--mode", "clustered", "--group", "g1"});
    ASSERT_FALSE(peer.port.empty()) << peer.Log();
    ASSERT_EQ(Error(con, AttachSql(peer)), "");
    ASSERT_EQ(Error(con, "CREATE TABLE lake.main.t (id INT PRIMARY KEY, a INT, v VARCHAR, n INT NOT NULL)"), "");
    const std::string physical = "__M_c2419d2aa02bc3714__main";
    // Reads the mirror, giving texts such as "NOT NULL:n". Sorting makes the list independent of
    // the order in which the constraints are stored.
    auto constraints = [&] {
        return Rows(con,
                    "SELECT constraint_type || ':' || list_aggr(constraint_column_names, 'string_agg', ',') FROM "
                    "duckdb_constraints() WHERE database_name = 'lake' AND table_name = 't' ORDER BY ALL");
    };
    // Reads the server instead of the mirror, in column order, so a mirror that drifted away from
    // the server would show up when the two are compared.
    auto peer_columns = [&] {
        return OnPeer(con, peer,
                      "SELECT string_agg(column_name, ',' ORDER BY column_index) FROM duckdb_columns() WHERE "
                      "schema_name = '" +
                          physical + "' AND table_name = 't'");
    };

    ASSERT_EQ(Error(con, "ALTER TABLE lake.main.t RENAME COLUMN v TO w"), "");
    // Payload type 10 is RENAME_COLUMN in the enum of payload types. Exactly one message shows
    // that the change went out as a typed mutation and was not repeated.
    EXPECT_EQ(peer.Count("\"payload_type\":10"), 1u) << peer.Log();
    EXPECT_TRUE(Contains(peer.Log(), ":ddl:alter_rename_column:main.t.v.w:h")) << peer.Log();
    EXPECT_EQ(peer_columns(), "id,a,w,n");
    EXPECT_EQ(Rows(con, "SELECT column_name FROM duckdb_columns() WHERE database_name = 'lake' AND table_name = 't'"),
              (std::vector<std::string>{"id", "a", "w", "n"}));

    // Refused before anything is sent; IF [NOT] EXISTS on what is already so sends nothing.
    struct Case {
        const char* sql;
        const char* error;
    };
    for (auto& c : std::vector<Case>{
             {"ALTER TABLE lake.main.t DROP COLUMN id",
              "Cannot drop column \"id\" because there is a UNIQUE constraint that depends on it"},
             {"ALTER TABLE lake.main.t RENAME COLUMN w TO ID", "Column with name ID already exists!"},
             {"ALTER TABLE lake.main.t RENAME COLUMN nope TO x", "Column with name nope does not exist!"},
             {"ALTER TABLE lake.main.t ADD COLUMN w INT", "Column with name w already exists!"},
             {"ALTER TABLE lake.main.t DROP COLUMN a CASCADE",
              "Clustered Murre ALTER TABLE DROP COLUMN CASCADE is not yet supported by typed Raft DDL"},
             {"ALTER TABLE lake.main.t ALTER COLUMN a TYPE BIGINT",
              "Clustered Murre ALTER only supports RENAME TO, RENAME COLUMN, ADD COLUMN, and DROP COLUMN through "
              "typed Raft DDL"},
             {"ALTER TABLE lake.main.t ALTER COLUMN a SET NOT NULL", "Clustered Murre ALTER only supports"},
             {"ALTER TABLE lake.main.t ADD COLUMN IF NOT EXISTS w INT", ""},
             {"ALTER TABLE lake.main.t DROP COLUMN IF EXISTS nope", ""},
         }) {
        // The expected texts are matched as substrings, so a row may give just the start of a
        // message. Renaming w to ID fails on the existing id, which shows that column names are
        // compared without regard to case.
        auto error = Error(con, c.sql);
        if (std::string(c.error).empty()) {
            EXPECT_EQ(error, "") << c.sql;
        } else {
            EXPECT_TRUE(Contains(error, c.error)) << c.sql << ": " << error;
        }
    }
    EXPECT_EQ(peer.Count("TYPED_MUTATION_REQUEST"), 2u) << "the CREATE TABLE and the RENAME COLUMN only";

    // A dropped column before a NOT NULL one: the NOT NULL moves with its column.
    ASSERT_EQ(Error(con, "ALTER TABLE lake.main.t DROP COLUMN a"), "");
    ASSERT_EQ(Error(con, "ALTER TABLE lake.main.t ALTER COLUMN w SET DEFAULT 'x'"), "");
    EXPECT_TRUE(Contains(peer.Log(), "\"has_default\":true,\"default_sql\":\"'x'\"")) << peer.Log();
    ASSERT_EQ(Error(con, "ALTER TABLE lake.main.t ADD COLUMN c BIGINT DEFAULT 7"), "");
    EXPECT_EQ(peer_columns(), "id,w,n,c");
    // The primary key column also appears with a NOT NULL entry. The important one is NOT NULL:n:
    // n moved from position 3 to 2 when a was dropped, and a constraint kept by its old number
    // would now point at the wrong column.
    EXPECT_EQ(constraints(), (std::vector<std::string>{"NOT NULL:id", "NOT NULL:n", "PRIMARY KEY:id"}));
    // Written on the server with just id and n given. The other two values in the row read back, x
    // and 7, must therefore come from the defaults that the ALTER statements set.
    OnPeer(con, peer, "INSERT INTO " + physical + ".t (id, n) VALUES (1, 2)");
    EXPECT_EQ(Rows(con, "SELECT * FROM lake.main.t"), (std::vector<std::string>{"1|x|2|7"}));

    // After the rename the old name must be gone and the new one must reach the same row, with the
    // primary key still attached to it.
    ASSERT_EQ(Error(con, "ALTER TABLE lake.main.t RENAME TO u"), "");
    EXPECT_TRUE(Contains(peer.Log(), ":ddl:alter_rename_table:main.t.u:h")) << peer.Log();
    EXPECT_NE(Error(con, "SELECT * FROM lake.main.t"), "");
    EXPECT_EQ(One(con, "SELECT id FROM lake.main.u"), "1");
    EXPECT_EQ(One(con,
                  "SELECT count(*) FROM duckdb_constraints() WHERE database_name = 'lake' AND table_name = 'u' "
                  "AND constraint_type = 'PRIMARY KEY'"),
              "1");
}

// Runs the same statements against both kinds of server. Each round makes its own local database,
// since both attach under the name lake.
TEST_F(MurreAttach, InsertSendsOneAppendPerChunk) {
    for (auto mode : {"clustered", "plain"}) {
        SCOPED_TRACE(mode);
        duckdb::DuckDB local(nullptr);
        duckdb::Connection c(local);
        MurrePeer peer({"--mode", mode, "--group", "g1"});
        ASSERT_EQ(Error(c, AttachSql(peer)), "");
        ASSERT_EQ(Error(c, "CREATE TABLE lake.main.t (id INT PRIMARY KEY, v VARCHAR, d INT DEFAULT 9)"), "");
        EXPECT_EQ(One(c, "INSERT INTO lake.main.t VALUES (1, 'a', 1), (2, NULL, 2)"), "2");
        // Two rows fit in one chunk, so a single append must carry them both.
        EXPECT_EQ(peer.Count("\"kind\":\"APPEND_REQUEST\""), 1u) << peer.Log();
        EXPECT_TRUE(Contains(peer.Log(), ":append:main.t:")) << peer.Log();
        // A column list fills the rest from the defaults.
        EXPECT_EQ(One(c, "INSERT INTO lake.main.t (v, id) VALUES ('it''s \"q\"', 3)"), "1");
        EXPECT_EQ(Rows(c, "SELECT * FROM lake.main.t ORDER BY id"),
                  (std::vector<std::string>{"1|a|1", "2|NULL|2", "3|it's \"q\"|9"}));
        // The 5000 rows arrive as chunks of 2048, 2048 and 904. The NULL for d is given explicitly
        // and must stay NULL, unlike a column left out of the list, which gets its default of 9.
        EXPECT_EQ(One(c, "INSERT INTO lake.main.t SELECT range + 10, 'r' || range, NULL FROM range(5000)"), "5000");
        bool clustered = std::string(mode) == "clustered";
        // Chunks of at most 2048 rows; a clustered server takes the statement's three as one batch.
        EXPECT_EQ(peer.Count("\"kind\":\"APPEND_REQUEST\""), clustered ? 2u : 5u) << peer.Log();
        // The number in the label is the count of children, here the three chunks. A plain server
        // has no batches, which is why its count of appends rises from 2 to 5 instead.
        EXPECT_EQ(peer.Count(":txn:batch:3:h"), clustered ? 1u : 0u) << peer.Log();
        // The ids are 1, 2, 3 and 10 to 5009. The sum is 6 + 5000 * 10 + 12497500 = 12547506, so a
        // lost or repeated chunk would show even if the row count happened to fit.
        EXPECT_EQ(One(c, "SELECT count(*) || ':' || sum(id) FROM lake.main.t"), "5003:12547506");
        EXPECT_TRUE(Contains(Error(c, "INSERT INTO lake.main.t VALUES (4, 'x', 4) RETURNING id"),
                             "RETURNING not yet supported for MURRE_INSERT"));
        EXPECT_NE(Error(c, "INSERT INTO lake.main.t VALUES (1, 'dup', 1)"), "") << "the server's key refuses it";
        // The remaining steps need batches and typed mutations, so the plain round ends here.
        if (!clustered) continue;
        // A statement refused part-way applies none of its rows.
        EXPECT_NE(Error(c,
                        "INSERT INTO lake.main.t SELECT range + 100000, 'x', 1 FROM range(3000) UNION ALL "
                        "SELECT 1, 'dup', 1"),
                  "");
        // The refused statement had 3001 rows in several chunks, and the duplicate came from its
        // second branch. A count that is still 5003 shows that the earlier chunks were not applied
        // either.
        EXPECT_EQ(One(c, "SELECT count(*) FROM lake.main.t"), "5003");

        // Deletes send whole old rows, one mutation per chunk of at most 2048.
        EXPECT_EQ(One(c, "DELETE FROM lake.main.t WHERE id = 1"), "1");
        EXPECT_TRUE(Contains(peer.Log(), ":dml:delete_rows:main.t:h")) << peer.Log();
        EXPECT_EQ(One(c, "DELETE FROM lake.main.t WHERE id = 424242"), "0");
        // Payload type 12 is DELETE_ROWS. The count stays at 1 after a DELETE that matched no row,
        // so nothing was sent for it.
        EXPECT_EQ(peer.Count("\"payload_type\":12"), 1u);
        EXPECT_EQ(One(c, "DELETE FROM lake.main.t WHERE id >= 10 AND v LIKE 'r%'"), "5000");
        // One from the first delete and three for the 5000 rows, one for each chunk.
        EXPECT_EQ(peer.Count("\"payload_type\":12"), 4u);
        EXPECT_EQ(Rows(c, "SELECT id FROM lake.main.t ORDER BY id"), (std::vector<std::string>{"2", "3"}));
        EXPECT_TRUE(Contains(Error(c, "DELETE FROM lake.main.t WHERE id = 2 RETURNING id"),
                             "Clustered Murre DELETE RETURNING is not yet supported by typed row mutations"));
        EXPECT_EQ(One(c, "DELETE FROM lake.main.t"), "2");
        // A DELETE without a condition goes out as one message of type 6, REPLACE_TABLE, instead
        // of listing the old rows. The statement still reports the 2 rows that were there.
        EXPECT_EQ(peer.Count("\"payload_type\":6"), 1u);
        EXPECT_EQ(One(c, "SELECT count(*) FROM lake.main.t"), "0");
    }
}

// A clustered INSERT sends its chunks as one batch while they fit one message, then streams the
// rest in batches of their own; when a streamed batch is refused, the rows sent before it stay and
// the error says how far the statement got.
TEST_F(MurreAttach, AnInsertPastOneBatchStreamsAndAFailureSaysHowFarItGot) {
    const std::string insert = "INSERT INTO lake.main.s SELECT range FROM range(2107392)";  // 1,029 chunks
    {
        duckdb::DuckDB local(nullptr);
        duckdb::Connection c(local);
        MurrePeer peer({"--mode", "clustered", "--group", "g1"});
        ASSERT_EQ(Error(c, AttachSql(peer)), "");
        ASSERT_EQ(Error(c, "CREATE TABLE lake.main.s (id BIGINT)"), "");
        // 16 MiB of BIGINTs: more than one message holds.
        EXPECT_EQ(One(c, insert), "2107392");
        // The sum of 0 to 2107391 is 2107392 * 2107391 / 2 = 2220549467136. A chunk lost or sent
        // twice where one batch ends and the next begins would change it.
        EXPECT_EQ(One(c, "SELECT count(*) || ':' || sum(id) FROM lake.main.s"), "2107392:2220549467136");
        // Two batches, no chunk of its own.
        EXPECT_EQ(peer.Count("\"payload_type\":15"), 2u) << peer.Log();
        EXPECT_EQ(peer.Count("\"kind\":\"APPEND_REQUEST\""), 0u);
    }
    // A second server with a script that lets one batch through and refuses the next, which puts
    // the failure in the middle of the stream.
    MurrePeer peer({"--mode", "clustered", "--group", "g1", "--script", "fail-batch-after=1"});
    ASSERT_EQ(Error(con, AttachSql(peer)), "");
    ASSERT_EQ(Error(con, "CREATE TABLE lake.main.s (id BIGINT)"), "");
    const auto error = Error(con, insert);
    const std::string head = "Murre INSERT failed: scripted batch refusal; the statement's 1 earlier commands (";
    const auto at = error.find(head);
    ASSERT_NE(at, std::string::npos) << error;
    // Cuts out the digits between the opening parenthesis and the next space; the third term is
    // subtracted because substr takes a length, not an end position. The number is read from the
    // message because it depends on how many chunks fitted into the first batch.
    const auto rows = error.substr(at + head.size(), error.find(' ', at + head.size()) - at - head.size());
    EXPECT_TRUE(Contains(error, rows + " rows) stay applied, so running it again inserts those rows again")) << error;
    // The number told to the user must be the number of rows the server really kept, since that is
    // what decides whether the statement can be run again.
    EXPECT_EQ(One(con, "SELECT count(*) FROM lake.main.s"), rows);
    // Batches are cut between chunks, so the rows that stayed are a whole multiple of 2048.
    EXPECT_EQ(std::stoull(rows) % 2048, 0u);
}

// Checks the two sides of an update: which messages leave, through counts in the server's log, and
// what the rows look like afterwards. Payload type 13 is REPLACE_ROWS.
TEST_F(MurreAttach, UpdateSendsOldAndNewRowsWhole) {
    MurrePeer peer({"--mode", "clustered", "--group", "g1"});
    ASSERT_EQ(Error(con, AttachSql(peer)), "");
    ASSERT_EQ(Error(con, "CREATE TABLE lake.main.t (id INT PRIMARY KEY, v VARCHAR, d INT DEFAULT 9)"), "");
    ASSERT_EQ(One(con, "INSERT INTO lake.main.t VALUES (1, 'a', 1), (2, 'b', 2), (3, 'it''s', 3)"), "3");

    // One column set: the server receives every column of the old and the new row.
    EXPECT_EQ(One(con, "UPDATE lake.main.t SET v = 'z' WHERE id = 2"), "1");
    EXPECT_EQ(peer.Count("\"payload_type\":13"), 1u) << peer.Log();
    EXPECT_TRUE(Contains(peer.Log(), ":dml:update_rows:main.t:h")) << peer.Log();
    // Uses both value forms that the operator accepts in one statement: DEFAULT, evaluated on the
    // client, and an expression computed from the current row. Row 3 goes from it's|3 to it's!|9,
    // and the assignments are listed in another order than the table's columns.
    EXPECT_EQ(One(con, "UPDATE lake.main.t SET d = DEFAULT, v = v || '!' WHERE id = 3"), "1");
    EXPECT_EQ(Rows(con, "SELECT * FROM lake.main.t ORDER BY id"),
              (std::vector<std::string>{"1|a|1", "2|z|2", "3|it's!|9"}));
    EXPECT_EQ(One(con, "UPDATE lake.main.t SET v = 'none' WHERE id = 424242"), "0");
    EXPECT_EQ(peer.Count("\"payload_type\":13"), 2u) << "an update of no row sends nothing";
    EXPECT_TRUE(Contains(Error(con, "UPDATE lake.main.t SET v = 'r' WHERE id = 1 RETURNING id"),
                         "Clustered Murre UPDATE RETURNING is not yet supported by typed row mutations"));

    // Several chunks leave as one batch, so the statement applies whole.
    ASSERT_EQ(One(con, "INSERT INTO lake.main.t SELECT range + 10, 'r', range FROM range(5000)"), "5000");
    // The 5000-row INSERT before this already sent a batch, so the update is measured against the
    // count at this point and not against zero.
    auto batches = peer.Count("\"payload_type\":15");
    EXPECT_EQ(One(con, "UPDATE lake.main.t SET d = d + 1 WHERE id >= 10"), "5000");
    EXPECT_EQ(peer.Count("\"payload_type\":15"), batches + 1) << peer.Log();
    // The values of d were 0 to 4999 with the sum 12497500; one more on each of the 5000 rows
    // gives 12502500. A chunk applied twice or skipped would miss that number.
    EXPECT_EQ(One(con, "SELECT sum(d) FROM lake.main.t WHERE id >= 10"), "12502500");
    // The three first rows and the 5000 later ones: the update replaced rows in place and added
    // none.
    EXPECT_EQ(One(con, "SELECT count(*) FROM lake.main.t"), "5003");

    // Inside a transaction the update waits for COMMIT and ROLLBACK drops it.
    for (auto sql : {"BEGIN", "UPDATE lake.main.t SET v = 'gone' WHERE id = 1", "ROLLBACK"}) {
        ASSERT_EQ(Error(con, sql), "") << sql;
    }
    // Reads the old value back, so neither the server nor the local state kept the update that was
    // rolled back.
    EXPECT_EQ(One(con, "SELECT v FROM lake.main.t WHERE id = 1"), "a");
}

// Checks that the table is created on the server and then filled, that the statement reports the
// number of rows, and that refused variants leave neither a table nor sent rows behind.
TEST_F(MurreAttach, CreateTableAsCreatesRemotelyAndAppends) {
    for (auto mode : {"clustered", "plain"}) {
        SCOPED_TRACE(mode);
        duckdb::DuckDB local(nullptr);
        duckdb::Connection c(local);
        MurrePeer peer({"--mode", mode, "--group", "g1"});
        ASSERT_EQ(Error(c, AttachSql(peer)), "");
        EXPECT_EQ(One(c, "CREATE TABLE lake.main.c AS SELECT range::INT AS id, 'x' || range AS v FROM range(3000)"),
                  "3000");
        // Two chunks: two appends, or on a clustered server one batch.
        auto sent = [&] { return peer.Count("\"kind\":\"APPEND_REQUEST\"") + 2 * peer.Count(":txn:batch:2:h"); };
        // 3000 rows make two chunks, 2048 and 952. A plain server logs two appends, 2 + 2 * 0; a
        // clustered one logs one batch of two, 0 + 2 * 1.
        EXPECT_EQ(sent(), 2u) << peer.Log();
        // The maximum is taken over text, so x999 beats x2999.
        EXPECT_EQ(One(c, "SELECT count(*) || ':' || max(v) FROM lake.main.c"), "3000:x999");
        // The table exists, so the query must not write its row, although its values would fit the
        // columns. The unchanged number of sent chunks below confirms it.
        EXPECT_EQ(Error(c, "CREATE TABLE IF NOT EXISTS lake.main.c AS SELECT 1 AS id, 'y' AS v"), "");
        EXPECT_EQ(sent(), 2u);
        EXPECT_TRUE(Contains(Error(c, "CREATE TABLE lake.main.c AS SELECT 1 AS id"), "already exists"));
        // Grouping cannot follow the rows of a query; the key is named as written.
        auto grouped = Error(c, "CREATE TABLE lake.main.g WITH (MURRE_GROUP = 'g') AS SELECT 1 AS a");
        EXPECT_TRUE(Contains(grouped, "grouping option 'MURRE_GROUP' is not supported")) << grouped;
        EXPECT_TRUE(Contains(grouped, "(CREATE TABLE ... WITH (MURRE_GROUP ...))")) << grouped;
        EXPECT_TRUE(Contains(Error(c, "CREATE TABLE lake.main.g WITH (other = 1) AS SELECT 1 AS a"),
                             "WITH clause is not supported for tables in a murre catalog"));
        // None of the refused statements may have left an entry for the table in the mirror.
        EXPECT_NE(Error(c, "SELECT * FROM lake.main.g"), "");
    }
}

// Covers creating, replacing and reloading a view on a plain server, then the refusal on a
// clustered one. The single quote in the view's name tests the quoting at each step.
TEST_F(MurreAttach, ViewsRunOnTheServer) {
    MurrePeer plain({"--mode", "plain"});
    ASSERT_EQ(Error(con, AttachSql(plain)), "");
    ASSERT_EQ(Error(con, "CREATE TABLE lake.main.t (id INT, v VARCHAR)"), "");
    ASSERT_EQ(One(con, "INSERT INTO lake.main.t VALUES (1, 'a'), (2, 'b')"), "2");
    ASSERT_EQ(Error(con, "CREATE VIEW lake.main.\"v'w\" AS SELECT id * 10 AS x FROM t WHERE id > 1"), "");
    // Just id 2 passes the view's filter, and 2 * 10 gives 20. The view's body names t without a
    // schema, so this also shows that the name is resolved where the view was created.
    EXPECT_EQ(One(con, "SELECT x FROM lake.main.\"v'w\""), "20");
    EXPECT_EQ(OnPeer(con, plain, "SELECT count(*) FROM duckdb_views() WHERE view_name = 'v''w'"), "1");
    EXPECT_TRUE(Contains(Error(con, "CREATE VIEW lake.main.\"v'w\" AS SELECT 1"), "already exists"));
    EXPECT_EQ(Error(con, "CREATE OR REPLACE VIEW lake.main.\"v'w\" AS SELECT 7 AS x"), "");
    EXPECT_EQ(One(con, "SELECT x FROM lake.main.\"v'w\""), "7");
    // A reload finds the view on the server.
    EXPECT_EQ(Rows(con, "FROM murre_clear_cache()").size(), 0u);
    EXPECT_EQ(One(con, "SELECT x FROM lake.main.\"v'w\""), "7");
    ASSERT_EQ(Error(con, "BEGIN"), "");
    EXPECT_TRUE(Contains(Error(con, "CREATE VIEW lake.main.v2 AS SELECT 1"),
                         "Murre DDL on a server without Raft cannot be part of an explicit transaction"));
    ASSERT_EQ(Error(con, "ROLLBACK"), "");

    // A second local database, because the fixture's connection already has something attached as
    // lake.
    duckdb::DuckDB local(nullptr);
    duckdb::Connection c(local);
    MurrePeer clustered({"--mode", "clustered", "--group", "g1"});
    ASSERT_EQ(Error(c, AttachSql(clustered)), "");
    EXPECT_TRUE(Contains(Error(c, "CREATE VIEW lake.main.v AS SELECT 1"),
                         "Clustered Murre CREATE VIEW is not yet supported by typed Raft DDL"));
}

// A transaction's writes are held back on the client and sent as one batch at COMMIT. The test
// covers a rollback, a commit that mixes rows with DDL, and a commit that the server refuses.
TEST_F(MurreAttach, ClusteredTransactionsApplyWholeAtCommit) {
    MurrePeer peer({"--mode", "clustered", "--group", "g1"});
    ASSERT_EQ(Error(con, AttachSql(peer)), "");
    ASSERT_EQ(Error(con, "CREATE TABLE lake.main.t (id INT PRIMARY KEY, v VARCHAR)"), "");
    ASSERT_EQ(One(con, "INSERT INTO lake.main.t VALUES (1, 'a'), (2, 'b')"), "2");
    // Counts both kinds of request in the server's log. A batch is itself one typed mutation
    // request, so a commit of several statements must raise this by one.
    auto writes = [&] { return peer.Count("APPEND_REQUEST") + peer.Count("TYPED_MUTATION_REQUEST"); };
    auto before = writes();

    for (auto sql : {"BEGIN", "INSERT INTO lake.main.t VALUES (3, 'c')", "ROLLBACK"}) ASSERT_EQ(Error(con, sql), "");
    EXPECT_EQ(writes(), before) << "nothing leaves before COMMIT";
    EXPECT_EQ(One(con, "SELECT count(*) FROM lake.main.t"), "2");

    for (auto sql : {"BEGIN", "INSERT INTO lake.main.t VALUES (3, 'c')", "ALTER TABLE lake.main.t RENAME COLUMN v TO w",
                     "COMMIT"}) {
        ASSERT_EQ(Error(con, sql), "") << sql;
    }
    EXPECT_EQ(writes(), before + 1) << peer.Log();
    EXPECT_EQ(peer.Count("\"payload_type\":15"), 1u);
    // The 2 is the number of children: the INSERT and the ALTER. The rows were written for the
    // table as it was before the rename, so the children have to be applied in statement order.
    EXPECT_TRUE(Contains(peer.Log(), ":txn:batch:2:h")) << peer.Log();
    EXPECT_EQ(Rows(con, "SELECT * FROM lake.main.t ORDER BY id"), (std::vector<std::string>{"1|a", "2|b", "3|c"}));

    // A batch the server refuses applies nothing, and the failed COMMIT leaves the attachment usable.
    for (auto sql : {"BEGIN", "INSERT INTO lake.main.t VALUES (4, 'd')", "INSERT INTO lake.main.t VALUES (1, 'dup')"}) {
        // Even the duplicate key is accepted at this point. The statement waits on the client, and
        // the server, which holds the key, sees it at COMMIT.
        ASSERT_EQ(Error(con, sql), "") << sql;
    }
    EXPECT_NE(Error(con, "COMMIT"), "");
    EXPECT_EQ(One(con, "SELECT count(*) FROM lake.main.t"), "3");
    // Key 4 was part of the refused batch. That it can be inserted now proves that the batch left
    // no trace of it, and that the attachment can still write.
    EXPECT_EQ(One(con, "INSERT INTO lake.main.t VALUES (4, 'd')"), "1");
    EXPECT_EQ(One(con, "SELECT w FROM lake.main.t WHERE id = 4"), "d");
}

// The longest of the DDL tests: the typed form of CREATE TABLE, refusals before sending, and
// creates and drops inside transactions. It checks the log, the server and the mirror in turn,
// since each can be right while another is wrong.
TEST_F(MurreAttach, ClusteredCreateTableIsTypedAndWaitsForCommit) {
    MurrePeer peer({"--mode", "clustered", "--group", "g1"});
    ASSERT_EQ(Error(con, AttachSql(peer)), "");
    ASSERT_EQ(Error(con, "CREATE TABLE lake.main.t (id INT PRIMARY KEY, v VARCHAR DEFAULT 'x' NOT NULL, u INT UNIQUE)"),
              "");
    // The comma after the number ends it, so a longer number that starts with 2 would not be
    // counted. Type 2 is CREATE_TABLE.
    EXPECT_EQ(peer.Count("\"payload_type\":2,"), 1u) << peer.Log();
    EXPECT_TRUE(Contains(peer.Log(), ":ddl:create_table:main.t:h")) << peer.Log();
    EXPECT_EQ(peer.Count("\"payload_type\":18"), 0u) << "without a catalog group nothing is published";
    // Asked on the server, to show that defaults and NOT NULL survived the encoding. The column id
    // is not nullable because it is the primary key, though the statement does not say NOT NULL.
    EXPECT_EQ(OnPeer(con, peer,
                     "SELECT string_agg(column_name || ':' || data_type || ':' || is_nullable || ':' || "
                     "coalesce(column_default, ''), ',' ORDER BY column_index) FROM duckdb_columns() WHERE "
                     "schema_name = '__M_c2419d2aa02bc3714__main' AND table_name = 't'"),
              "id:INTEGER:false:,v:VARCHAR:false:'x',u:INTEGER:true:");
    EXPECT_EQ(OnPeer(con, peer,
                     "SELECT string_agg(constraint_type, ',' ORDER BY constraint_type) FROM duckdb_constraints() "
                     "WHERE table_name = 't' AND constraint_type IN ('PRIMARY KEY', 'UNIQUE')"),
              "PRIMARY KEY,UNIQUE");
    // A replacement is one message with a type of its own, 7 for CREATE_OR_REPLACE_TABLE, and not
    // a drop followed by a create.
    ASSERT_EQ(Error(con, "CREATE OR REPLACE TABLE lake.main.t (id INT PRIMARY KEY, v VARCHAR)"), "");
    EXPECT_TRUE(Contains(peer.Log(), ":ddl:create_or_replace_table:main.t:h")) << peer.Log();
    EXPECT_EQ(peer.Count("\"payload_type\":7,"), 1u);

    // Refused before anything is sent.
    auto typed = peer.Count("TYPED_MUTATION_REQUEST");
    for (auto& [sql, error] : std::vector<std::pair<std::string, std::string>>{
             {"CREATE TABLE lake.main.g (a INT, b INT GENERATED ALWAYS AS (a + 1))",
              "Clustered Murre CREATE TABLE generated columns are not yet supported by typed Raft DDL"},
             {"CREATE TABLE lake.main.c (a INT CHECK (a > 0))",
              "Clustered Murre CREATE TABLE only supports NOT NULL, PRIMARY KEY, and UNIQUE constraints"},
             {"CREATE TABLE lake.main.\"we\"\"ird\" (a INT)",
              "typed mutation identifier contains unsupported character: we\"ird"},
             {"CREATE TABLE lake.main.q (\"it's\" INT)",
              "typed mutation identifier contains unsupported character: it's"},
         }) {
        EXPECT_TRUE(Contains(Error(con, sql), error)) << sql << ": " << Error(con, sql);
        // Cuts the table's name out of the statement: "CREATE TABLE " is 13 characters long, and
        // the name ends before the first " (". For the first row that gives lake.main.g. Selecting
        // from it must fail, so the refusal left nothing in the mirror.
        EXPECT_NE(Error(con, "SELECT * FROM " + sql.substr(13, sql.find(" (") - 13)), "") << "no local entry";
    }
    EXPECT_EQ(peer.Count("TYPED_MUTATION_REQUEST"), typed);

    // Inside a transaction the table and its rows leave together at COMMIT; ROLLBACK forgets both.
    for (auto sql : {"BEGIN", "CREATE TABLE lake.main.n (id INT PRIMARY KEY, v VARCHAR)",
                     "INSERT INTO lake.main.n VALUES (1, 'a')", "ROLLBACK"}) {
        ASSERT_EQ(Error(con, sql), "") << sql;
    }
    // No append has been sent in this test, so the sum equals the earlier count of typed requests
    // only if neither the table nor its row left the client.
    EXPECT_EQ(peer.Count("TYPED_MUTATION_REQUEST") + peer.Count("APPEND_REQUEST"), typed);
    EXPECT_TRUE(Contains(Error(con, "SELECT * FROM lake.main.n"), "does not exist")) << "the local entry went";
    for (auto sql : {"BEGIN", "CREATE TABLE lake.main.n (id INT PRIMARY KEY, v VARCHAR)",
                     "INSERT INTO lake.main.n VALUES (1, 'a'), (2, 'b')", "COMMIT"}) {
        ASSERT_EQ(Error(con, sql), "") << sql;
    }
    EXPECT_TRUE(Contains(peer.Log(), ":txn:batch:2:h")) << peer.Log();
    // The first child is the CREATE TABLE. The order matters because the rows in the second child
    // need the table to exist when they are applied.
    EXPECT_TRUE(Contains(peer.Log(), "\"children\":[{\"payload_type\":2,")) << peer.Log();
    EXPECT_EQ(Rows(con, "SELECT * FROM lake.main.n ORDER BY id"), (std::vector<std::string>{"1|a", "2|b"}));

    // A DROP inside a transaction waits too; after ROLLBACK the mirror reloads the table.
    for (auto sql : {"BEGIN", "DROP TABLE lake.main.n", "ROLLBACK"}) ASSERT_EQ(Error(con, sql), "") << sql;
    // The table and its two rows are still there, so the DROP was not sent, and the mirror found
    // the table again after having let go of it.
    EXPECT_EQ(One(con, "SELECT count(*) FROM lake.main.n"), "2");

    // Schema DDL is typed as well.
    for (auto sql : {"CREATE SCHEMA lake.s", "CREATE TABLE lake.s.x (a INT)", "DROP TABLE lake.s.x",
                     "CREATE TABLE lake.s.y (a INT)", "DROP SCHEMA lake.s CASCADE"}) {
        ASSERT_EQ(Error(con, sql), "") << sql;
    }
    // The labels show that each statement took the typed path and that names carry their schema:
    // the dropped table is s.x, not main.x.
    for (auto label : {":ddl:create_schema:s:h", ":ddl:drop_table:s.x:h", ":ddl:drop_schema:s:1:h"}) {
        EXPECT_TRUE(Contains(peer.Log(), label)) << label << peer.Log();
    }
    // Checked on the server, since the schema held a table and would have stayed without CASCADE
    // taking effect there.
    EXPECT_EQ(OnPeer(con, peer, "SELECT count(*) FROM duckdb_schemas() WHERE schema_name LIKE '%__s'"), "0");

    // A refused COMMIT takes the table it created out of the mirror too.
    for (auto sql : {"BEGIN", "CREATE TABLE lake.main.d (id INT PRIMARY KEY)", "INSERT INTO lake.main.d VALUES (1)",
                     "INSERT INTO lake.main.d VALUES (1)"}) {
        ASSERT_EQ(Error(con, sql), "") << sql;
    }
    // The same key is inserted twice, so the batch fails on the server. The table was created in
    // that batch, so it must be gone from the mirror and must not exist on the server, which the
    // two checks below confirm.
    EXPECT_NE(Error(con, "COMMIT"), "");
    EXPECT_TRUE(Contains(Error(con, "SELECT * FROM lake.main.d"), "does not exist"));
    EXPECT_EQ(OnPeer(con, peer, "SELECT count(*) FROM duckdb_tables() WHERE table_name = 'd'"), "0");
}

TEST_F(MurreAttach, CatalogGroupTablesPublishTheirGrouping) {
    using namespace duckdb;
    MurrePeer peer({"--mode", "clustered", "--group", "g1"});
    // Naming a catalog group in the ATTACH gives each table created below a group without a WITH
    // clause. The rest of the test follows that record from the message into the registry.
    ASSERT_EQ(Error(con, AttachSql(peer, "lake", ", catalog_group 'lane'")), "");
    ASSERT_EQ(Error(con, "CREATE TABLE lake.main.grouped (id INT PRIMARY KEY)"), "");
    // Payload type 18 is SQL_GROUP_MAP_RECORD. One table gives one record.
    EXPECT_EQ(peer.Count("\"payload_type\":18"), 1u) << peer.Log();
    EXPECT_TRUE(Contains(peer.Log(), ":ddl:group_map:" + kCatalogId + ":main.grouped:h")) << peer.Log();
    EXPECT_TRUE(Contains(peer.Log(), "\"payload\":{\"tenant_id\":\"7\",\"catalog_id\":\"" + kCatalogId +
                                         "\",\"table_key\":\"main.grouped\",\"mode\":1,\"group_name\":\"lane\""))
        << peer.Log();
    MurreSqlTableGrouping grouping;
    // The registry is reached through one shared instance, and entries are found by tenant,
    // catalog id and table key. The key is the schema and table name joined by a dot, without the
    // physical prefix.
    ASSERT_TRUE(MurreMultiRaftSqlGroupRegistry::Instance().Lookup("7", kCatalogId, "main.grouped", grouping));
    EXPECT_EQ(grouping.mode, MurreSqlGroupMode::NAMED_GROUP);
    EXPECT_EQ(grouping.group_name, "lane");
    // A non-zero index shows that the entry was recorded with the position at which it was
    // committed, not merely noted on the client.
    EXPECT_GT(grouping.commit_index, 0u);
    // Each write holds the catalog group's metadata lease until its transaction ends.
    auto lease = "murre_enter_catalog_group_metadata_lease('g1', '7', '" + kCatalogId + "')";
    EXPECT_EQ(peer.Count(lease), 1u) << peer.Log();
    // One finish for one enter: the lease was given back when the CREATE TABLE ended.
    EXPECT_EQ(peer.Count("murre_finish_catalog_group_metadata_lease('g1', '7', '" + kCatalogId + "')"), 1u);
    // A table in a named group is written as any other.
    EXPECT_EQ(One(con, "INSERT INTO lake.main.grouped VALUES (1), (2)"), "2");
    // The INSERT entered the lease once more, which makes two with the CREATE TABLE before it.
    EXPECT_EQ(peer.Count(lease), 2u);
    EXPECT_EQ(One(con, "DELETE FROM lake.main.grouped WHERE id = 1"), "1");

    // Inside a transaction the record joins the batch and is published once it committed.
    for (auto sql : {"BEGIN", "CREATE TABLE lake.main.grouped_later (id INT)", "ROLLBACK"}) {
        ASSERT_EQ(Error(con, sql), "") << sql;
    }
    // The transaction was rolled back, so its grouping must not be visible. The same statement is
    // then committed, which shows that the difference lies in COMMIT alone.
    EXPECT_FALSE(MurreMultiRaftSqlGroupRegistry::Instance().Lookup("7", kCatalogId, "main.grouped_later", grouping));
    for (auto sql : {"BEGIN", "CREATE TABLE lake.main.grouped_later (id INT)", "COMMIT"}) {
        ASSERT_EQ(Error(con, sql), "") << sql;
    }
    // The grouping record is the batch's first child, so it is applied ahead of the table it
    // describes.
    EXPECT_TRUE(Contains(peer.Log(), "\"children\":[{\"payload_type\":18,")) << peer.Log();
    ASSERT_TRUE(MurreMultiRaftSqlGroupRegistry::Instance().Lookup("7", kCatalogId, "main.grouped_later", grouping));
    EXPECT_EQ(grouping.group_name, "lane");
}

// The counterpart of the test that sees grouping options refused: with multi-shard SQL turned on,
// the same options must be accepted, recorded in the registry, and checked for contradictions.
TEST_F(MurreAttach, GroupingOptionsPlaceTheTableWithMultiShardSqlOn) {
    using namespace duckdb;
    // Declared first and kept to the end of the test, so it outlives the server and the registry
    // lookups below.
    murre_test::MultiShardSqlOn on;
    MurrePeer peer({"--mode", "clustered", "--group", "g1"});
    ASSERT_EQ(Error(con, AttachSql(peer)), "");
    auto& registry = MurreMultiRaftSqlGroupRegistry::Instance();
    // Adds the schema to the table's name for the lookup. When the entry is missing, the failure
    // is recorded and an empty grouping is returned, so the caller's comparisons still run.
    const auto placed = [&](const std::string& table) {
        MurreSqlTableGrouping grouping;
        EXPECT_TRUE(registry.Lookup("7", kCatalogId, "main." + table, grouping)) << table;
        return grouping;
    };
    // One WITH clause and the grouping it must lead to. The number of groups has a meaning for
    // hash-sharded tables alone, so the loop skips it for a named group.
    struct Placement {
        const char* table;
        const char* with;
        MurreSqlGroupMode mode;
        const char* group;
        const char* shard_key;
        uint32_t groups;
    };
    for (auto& p : std::vector<Placement>{
             {"h", "MURRE_SHARD_KEY = 'a'", MurreSqlGroupMode::HASH_SHARDED, "", "a", 1},
             {"h0", "murre_shard_key = 'a', murre_initial_groups = 0", MurreSqlGroupMode::HASH_SHARDED, "", "a", 1},
             {"h4", "murre_initial_groups = 4, murre_shard_key = 'b'", MurreSqlGroupMode::HASH_SHARDED, "", "b", 4},
             {"n", "murre_group = 'lane'", MurreSqlGroupMode::NAMED_GROUP, "lane", "", 0},
         }) {
        ASSERT_EQ(
            Error(con, std::string("CREATE TABLE lake.main.") + p.table + " (a INT, b INT) WITH (" + p.with + ")"), "")
            << p.with;
        EXPECT_TRUE(Contains(peer.Log(), ":ddl:group_map:" + kCatalogId + ":main." + p.table + ":h")) << p.with;
        // The rows show the rules by example: a shard key without a number of groups gives 1, an
        // explicit 0 also gives 1, and h4 names its options in the other order and still gets its
        // 4 groups with key b.
        auto grouping = placed(p.table);
        EXPECT_EQ(grouping.mode, p.mode) << p.with;
        EXPECT_EQ(grouping.group_name, p.group) << p.with;
        EXPECT_EQ(grouping.shard_key, p.shard_key) << p.with;
        if (p.mode == MurreSqlGroupMode::HASH_SHARDED) {
            EXPECT_EQ(grouping.initial_groups, p.groups) << p.with;
        }
        EXPECT_GT(grouping.commit_index, 0u) << p.with;
    }
    // Writes to a sharded table wait for multi-group execution; a named group's are routed as any.
    EXPECT_EQ(Error(con, "DELETE FROM lake.main.h"),
              "Invalid Input Error: DELETE into 'main.h' is refused: the table is declared with a Murre shard key, "
              "but multi-group execution is not active on this server, so the write cannot be routed to its "
              "group(s). Enable M7-8 multi-shard execution (or move the table back to the default group with ALTER "
              "TABLE ... SET GROUP DEFAULT) before writing.");
    // Table n was placed in a named group, and its rows are accepted, in contrast to the sharded
    // table above.
    EXPECT_EQ(One(con, "INSERT INTO lake.main.n VALUES (1, 2)"), "1");

    // Inside a transaction the grouping is published once the table committed.
    ASSERT_EQ(Error(con, "BEGIN"), "");
    ASSERT_EQ(Error(con, "CREATE TABLE lake.main.later (a INT) WITH (murre_shard_key = 'a')"), "");
    MurreSqlTableGrouping grouping;
    // The table exists inside the transaction, but its grouping is not yet visible in the
    // registry. The lookup after COMMIT finds it.
    EXPECT_FALSE(registry.Lookup("7", kCatalogId, "main.later", grouping));
    ASSERT_EQ(Error(con, "COMMIT"), "");
    EXPECT_EQ(placed("later").mode, MurreSqlGroupMode::HASH_SHARDED);

    // Refused before anything is sent, the registry's own refusals included.
    auto typed = peer.Count("TYPED_MUTATION_REQUEST");
    for (auto& [with, error] : std::vector<std::pair<std::string, std::string>>{
             {"murre_initial_groups = 4", "Catalog Error: murre_initial_groups requires murre_shard_key"},
             {"murre_group = 'g', murre_initial_groups = 4",
              "Catalog Error: murre_initial_groups requires murre_shard_key, not murre_group"},
             {"murre_shard_key = ''", "Catalog Error: hash shard requires a table and a non-empty shard key"},
             {"murre_group = ''", "Catalog Error: named group requires a table and a non-empty group name"},
             {"murre_shard_key = 'a', murre_initial_groups = 'many'",
              "Catalog Error: Failed to cast value: Could not convert string 'many'"},
             {"murre_shard_key = 'a', murre_initial_groups = 4294967296",
              "Catalog Error: murre_initial_groups must be at most 4294967295"},
         }) {
        auto refusal = Error(con, "CREATE TABLE lake.main.r (a INT) WITH (" + with + ")");
        // Just the start is compared, as long as the expected text, because the message about the
        // failed cast goes on with further words. The last row is one above the largest 32-bit
        // number and gets a range message instead.
        EXPECT_EQ(refusal.substr(0, error.size()), error) << with;
        EXPECT_NE(Error(con, "SELECT * FROM lake.main.r"), "") << with << ": nothing was created";
    }
    EXPECT_EQ(peer.Count("TYPED_MUTATION_REQUEST"), typed);
}

// Tries option values in two ways: through SQL, where the parser already refuses them, and by
// handing expressions directly to the catalog, which must not rely on the parser having done so.
TEST_F(MurreAttach, GroupingOptionValuesMustBeConstants) {
    using namespace duckdb;
    MurrePeer peer({"--mode", "clustered", "--group", "g1"});
    ASSERT_EQ(Error(con, AttachSql(peer)), "");
    // The grammar takes constants and type-like words only: a call or a name is refused while parsing,
    // anything richer is a syntax error. None creates a table.
    for (auto value : {"now()", "a", "main.a", "1 + random()", "(SELECT 1)"}) {
        auto error = Error(con, std::string("CREATE TABLE lake.main.g (a INT) WITH (murre_group = ") + value + ")");
        EXPECT_NE(error, "") << value;
        EXPECT_NE(Error(con, "SELECT * FROM lake.main.g"), "") << value;
    }
    // Whatever expression does arrive is judged before anything else: only a constant passes.
    con.BeginTransaction();
    // Looking up the catalog and its schema needs an active transaction, which is why one is
    // opened by hand and rolled back at the end.
    auto& catalog = Catalog::GetCatalog(*con.context, "lake");
    auto& schema = catalog.GetSchema(*con.context, "main");
    std::vector<std::pair<unique_ptr<ParsedExpression>, std::string>> cases;
    cases.emplace_back(make_uniq<ColumnRefExpression>("a"), "murre table option murre_group must be a constant");
    cases.emplace_back(make_uniq<FunctionExpression>("now", vector<unique_ptr<ParsedExpression>>()),
                       "murre table option murre_group must be a constant");
    cases.emplace_back(make_uniq<SubqueryExpression>(), "murre table option murre_group must be a constant");
    // A missing expression is judged like any other value that is not a constant, instead of being
    // dereferenced.
    cases.emplace_back(nullptr, "murre table option murre_group must be a constant");
    // The one constant gets past the first check and then meets the refusal for grouping that is
    // not enabled. Its different message proves that the check for constants let it through.
    cases.emplace_back(make_uniq<ConstantExpression>(Value("g")), "CREATE TABLE ... WITH (murre_*): ");
    for (auto& [value, error] : cases) {
        auto info = make_uniq<CreateTableInfo>("lake", "main", "g");
        info->columns.AddColumn(ColumnDefinition("a", LogicalType::INTEGER));
        info->options.emplace_back("murre_group", std::move(value));
        BoundCreateTableInfo bound(schema, std::move(info));
        // Asks the catalog for its verdict without creating anything. The answer is an error
        // object and not an exception, so it is inspected and not caught.
        auto refusal = catalog.SupportsCreateTable(bound);
        EXPECT_TRUE(refusal.HasError()) << error;
        EXPECT_TRUE(Contains(refusal.RawMessage(), error)) << refusal.RawMessage();
    }
    con.Rollback();
}

TEST(MurreTypedPayloads, CommitResultsAndBatchBounds) {
    using namespace duckdb;
    // For a refused text the expected index is 0, the value the variable starts with, so the
    // comparison also shows that a failed parse leaves the output alone.
    struct Case {
        const char* text;
        bool parsed;
        uint64_t index;
    };
    for (auto& c : std::vector<Case>{{"ok,applied_index=42", true, 42},
                                     {"ok,applied_index=7,extra", true, 7},
                                     {"ok,applied_index=0", false, 0},
                                     {"ok,applied_index=", false, 0},
                                     {"ok,applied_index=18446744073709551615", true, 18446744073709551615ULL},
                                     {"ok,applied_index=18446744073709551616", false, 0},
                                     {"ok,buffered", false, 0},
                                     {" ok,applied_index=3", false, 0}}) {
        // Set anew for each row; a value left over from an earlier success would hide a write made
        // by a failing parse.
        uint64_t index = 0;
        EXPECT_EQ(MurreTryParseSqlGroupCommitResult(c.text, index), c.parsed) << c.text;
        EXPECT_EQ(index, c.index) << c.text;
    }
    EXPECT_EQ(Thrown([] { MurreEncodeTransactionBatchPayload({}); }),
              "Clustered Murre transaction batch requires at least one child entry");
    // One entry over the limit of 1024. The entries need not be real payloads, since their number
    // is checked before they are encoded.
    EXPECT_EQ(Thrown([] { MurreEncodeTransactionBatchPayload(std::vector<std::string>(1025, "e")); }),
              "Clustered Murre transaction batch contains too many child entries: 1025");
    // The literal is split before "ab" because a hexadecimal escape takes as many digits as
    // follow, and a and b are such digits: "\x02ab" would be read as a single escape. The empty
    // second entry takes one byte, its length of zero.
    EXPECT_EQ(MurreEncodeTransactionBatchPayload({"ab", ""}), std::string("MTX1\x64\x00\x02\x02"
                                                                          "ab\x00\xff\xff",
                                                                          13));
}

// On a plain server, ALTER is passed on as SQL, so kinds that a clustered server refuses, such as
// a change of type, must work here. The mirror is compared with the server after the changes.
TEST_F(MurreAttach, PlainAlterRunsItsSqlOnTheServer) {
    MurrePeer peer({"--mode", "plain"});
    ASSERT_EQ(Error(con, AttachSql(peer)), "");
    ASSERT_EQ(Error(con, "CREATE TABLE lake.main.t (id INT PRIMARY KEY, v VARCHAR)"), "");
    ASSERT_EQ(Error(con, "ALTER TABLE lake.main.t RENAME COLUMN v TO w"), "");
    // No typed request, although the statement is the same rename that a clustered server receives
    // as one.
    EXPECT_EQ(peer.Count("TYPED_MUTATION_REQUEST"), 0u);
    EXPECT_EQ(OnPeer(con, peer,
                     "SELECT string_agg(column_name, ',' ORDER BY column_index) FROM duckdb_columns() WHERE "
                     "table_name = 't'"),
              "id,w");
    // The server checks and applies every kind; the mirror follows it.
    EXPECT_EQ(Error(con, "ALTER TABLE lake.main.t ALTER COLUMN w TYPE INT"), "");
    EXPECT_EQ(Error(con, "ALTER TABLE lake.main.t ADD COLUMN c BIGINT DEFAULT 7"), "");
    EXPECT_EQ(OnPeer(con, peer,
                     "SELECT string_agg(column_name || ' ' || data_type, ',' ORDER BY column_index) FROM "
                     "duckdb_columns() WHERE table_name = 't'"),
              "id INTEGER,w INTEGER,c BIGINT");
    // The same question as the one before, asked of the mirror. Equal answers mean that the mirror
    // took over the new type and the new column without a reload.
    EXPECT_EQ(One(con,
                  "SELECT string_agg(column_name || ' ' || data_type, ',' ORDER BY column_index) FROM "
                  "duckdb_columns() WHERE database_name = 'lake' AND table_name = 't'"),
              "id INTEGER,w INTEGER,c BIGINT");
    ASSERT_EQ(Error(con, "BEGIN"), "");
    // Column c already exists, but the refusal is about the transaction, so that rule is applied
    // before the statement itself is looked at.
    EXPECT_TRUE(Contains(Error(con, "ALTER TABLE lake.main.t ADD COLUMN c INT"),
                         "Murre DDL on a server without Raft cannot be part of an explicit transaction"));
    ASSERT_EQ(Error(con, "ROLLBACK"), "");
}

// A server's listing may say anything: each DEFAULT it gives binds on the client with the built-in
// pure functions only, and one that does not becomes a refusal of the row that would take it.
TEST_F(MurreAttach, DefaultsAServerSendsBindWithPureBuiltInsOnly) {
    using namespace duckdb;
    MurrePeer peer({"--mode", "plain"});
    ASSERT_EQ(Error(con, AttachSql(peer)), "");
    // A variable of the client's own session. A DEFAULT that could read it would turn the client's
    // value into row data, so the test checks that its value does not turn up in the result.
    ASSERT_EQ(Error(con, "SET VARIABLE v = 'client-secret'"), "");
    struct Case {
        const char* given;
        const char* refusal;  // empty: kept as given
    };
    // Two harmless expressions are kept. The others each break one rule: a function that depends
    // on the session, a subquery, a parameter and an unknown function.
    for (auto& c : std::vector<Case>{
             {"lower('AB') || 'x'", ""},
             {"(1 + 2)", ""},
             {"getvariable('v')", "getvariable is not allowed in a DEFAULT a Murre server stored"},
             {"(SELECT content FROM read_text('/etc/hostname'))", "cannot contain subqueries"},
             {"$1", "cannot contain parameters"},
             {"no_such_function(1)", "no_such_function does not exist"},
         }) {
        std::string shown;
        // Looking up the catalog needs a transaction. The parsed definition is given to the mirror
        // directly, so any text can be tried without a server that would have to accept it first.
        con.context->RunFunctionInTransaction([&] {
            auto& schema = Catalog::GetCatalog(*con.context, "lake")
                               .GetSchema(*con.context, "main")
                               .Cast<MurreSchemaCatalogEntry>();
            auto entry = schema.MirrorTable(
                *con.context,
                MurreParseCreateTable(std::string("CREATE TABLE t (id INT, v VARCHAR DEFAULT (") + c.given + "))"));
            // Kept as text, so nothing that belongs to the entry is used after the transaction has
            // ended.
            shown = entry->Cast<TableCatalogEntry>().GetColumn("v").DefaultValue().ToString();
        });
        if (std::string(c.refusal).empty()) {
            // The expected text is made by parsing and printing the same expression, so the
            // comparison does not depend on how the engine writes parentheses or operators. The
            // column's type plays no part, as just the default is printed.
            EXPECT_EQ(shown, MurreParseCreateTable(std::string("CREATE TABLE t (v INT DEFAULT (") + c.given + "))")
                                 ->columns.GetColumn(LogicalIndex(0))
                                 .DefaultValue()
                                 .ToString());
        } else {
            // A refused default is replaced by a call to error, named in full with its schema. The
            // table can still be mirrored and read, and the call fails when a row needs the value.
            EXPECT_TRUE(StringUtil::StartsWith(shown, "\"system\".main.\"error\"('The DEFAULT "))
                << c.given << ": " << shown;
            EXPECT_TRUE(Contains(shown, c.refusal)) << c.given << ": " << shown;
            EXPECT_FALSE(Contains(shown, "client-secret")) << shown;
        }
    }
}

// What a schema of the attachment does not build says so, whichever way the engine reaches it.
TEST_F(MurreAttach, RefusedCreatesAndDropsNameWhatIsNotBuilt) {
    using namespace duckdb;
    MurrePeer plain({"--mode", "plain"});
    ASSERT_EQ(Error(con, AttachSql(plain)), "");
    ASSERT_EQ(Error(con, "CREATE TABLE lake.main.t (id INT)"), "");
    // The call receives the transaction and the schema entry, so each row can reach a method
    // directly, as the engine would.
    struct Case {
        const char* what;
        std::function<void(CatalogTransaction, MurreSchemaCatalogEntry&)> call;
        const char* error;
    };
    // The requests are filled in just as far as their constructors demand, because the schema
    // refuses by kind before it looks at the contents.
    std::vector<Case> cases = {
        {"CreateFunction",
         [](CatalogTransaction t, MurreSchemaCatalogEntry& s) {
             CreateMacroInfo info(CatalogType::MACRO_ENTRY);
             s.CreateFunction(t, info);
         },
         "CreateFunction not implemented yet"},
        {"CreateSequence",
         [](CatalogTransaction t, MurreSchemaCatalogEntry& s) {
             CreateSequenceInfo info;
             s.CreateSequence(t, info);
         },
         "CreateSequence not implemented yet"},
        {"CreateTableFunction",
         [](CatalogTransaction t, MurreSchemaCatalogEntry& s) {
             CreateTableFunctionInfo info(TableFunction("f", {}, nullptr));
             s.CreateTableFunction(t, info);
         },
         "CreateTableFunction not implemented yet"},
        {"CreateCopyFunction",
         [](CatalogTransaction t, MurreSchemaCatalogEntry& s) {
             CreateCopyFunctionInfo info(CopyFunction("f"));
             s.CreateCopyFunction(t, info);
         },
         "CreateCopyFunction not implemented yet"},
        {"CreatePragmaFunction",
         [](CatalogTransaction t, MurreSchemaCatalogEntry& s) {
             CreatePragmaFunctionInfo info(PragmaFunction::PragmaStatement("f", pragma_function_t(nullptr)));
             s.CreatePragmaFunction(t, info);
         },
         "CreatePragmaFunction not implemented yet"},
        {"CreateCollation",
         [](CatalogTransaction t, MurreSchemaCatalogEntry& s) {
             CreateCollationInfo info("c", ScalarFunction("f", {}, LogicalType::VARCHAR, nullptr), false, false);
             s.CreateCollation(t, info);
         },
         "CreateCollation not implemented yet"},
        {"CreateType",
         [](CatalogTransaction t, MurreSchemaCatalogEntry& s) {
             CreateTypeInfo info("e", LogicalType::VARCHAR);
             s.CreateType(t, info);
         },
         "CreateType not implemented yet"},
        {"CreateIndex",
         [](CatalogTransaction t, MurreSchemaCatalogEntry& s) {
             CreateIndexInfo info;
             // Creating an index needs an existing table to refer to, which is why t was created
             // first.
             s.CreateIndex(t, info, s.GetTableEntry("t")->Cast<TableCatalogEntry>());
         },
         "Clustered Murre CREATE INDEX is not yet supported by typed Raft DDL"},
        {"DropEntry of a sequence",
         [](CatalogTransaction t, MurreSchemaCatalogEntry& s) {
             DropInfo info;
             // There is an entry named t, but it is a table. The refusal follows the kind that is
             // asked for and not the name.
             info.type = CatalogType::SEQUENCE_ENTRY;
             info.name = "t";
             s.DropEntry(*t.context, info);
         },
         "Drop not supported yet for this entry"},
    };
    for (auto& c : cases) {
        std::string got;
        con.context->RunFunctionInTransaction([&] {
            auto& catalog = Catalog::GetCatalog(*con.context, "lake");
            auto& schema = catalog.GetSchema(*con.context, "main").Cast<MurreSchemaCatalogEntry>();
            // The exception is caught inside the transaction's function and turned into text, so
            // the transaction itself ends normally and the next case starts from a usable
            // connection.
            got = Thrown([&] { c.call(CatalogTransaction(catalog, *con.context), schema); });
        });
        EXPECT_EQ(got, c.error) << c.what;
    }
    // The same through SQL, where the engine hands the statement to the schema.
    EXPECT_TRUE(Contains(Error(con, "CREATE MACRO lake.main.m() AS 1"), "CreateFunction not implemented yet"));
    // These go through the parser and binder first, so the message has extra text around it and is
    // searched for, where the direct calls above are compared exactly.
    EXPECT_TRUE(Contains(Error(con, "CREATE SEQUENCE lake.main.s"), "CreateSequence not implemented yet"));
    EXPECT_TRUE(Contains(Error(con, "CREATE TYPE lake.main.e AS ENUM ('a')"), "CreateType not implemented yet"));
    EXPECT_EQ(plain.Count("CREATE SEQUENCE"), 0u) << "nothing refused reaches the server";

    // A clustered attachment drops tables only: a view the server holds stays.
    MurrePeer clustered({"--mode", "clustered", "--group", "g1"});
    // Attached as lake2, since lake is still in use on this connection. The catalog id and tenant
    // are the same, so the physical schema has the same prefix.
    ASSERT_EQ(Error(con, AttachSql(clustered, "lake2")), "");
    OnPeer(con, clustered, "CREATE SCHEMA IF NOT EXISTS __M_c2419d2aa02bc3714__main");
    OnPeer(con, clustered, "CREATE VIEW __M_c2419d2aa02bc3714__main.v AS SELECT 1 AS x");
    // The view was made on the server behind the mirror's back, so it must be reloaded before the
    // name can be found.
    EXPECT_EQ(Rows(con, "FROM murre_clear_cache()").size(), 0u);
    EXPECT_EQ(One(con, "SELECT x FROM lake2.main.v"), "1");
    EXPECT_TRUE(Contains(Error(con, "DROP VIEW lake2.main.v"), "Clustered Murre typed DROP only supports tables"));
    EXPECT_EQ(clustered.Count("TYPED_MUTATION_REQUEST"), 0u);
    // The view can still be read, so the refused DROP removed it neither from the server nor from
    // the mirror.
    EXPECT_EQ(One(con, "SELECT x FROM lake2.main.v"), "1");
}

// One thread scans while another empties the mirror again and again. A reload must not pull a
// table entry away from a query that is using it, nor make that query see a partial table.
TEST_F(MurreAttach, ReloadWhileAnotherConnectionScans) {
    MurrePeer peer;
    ASSERT_EQ(Error(con, AttachSql(peer)), "");
    ASSERT_EQ(Error(con, "CREATE TABLE lake.main.big (id BIGINT)"), "");
    OnPeer(con, peer, "INSERT INTO memory.main.big SELECT range FROM range(200000)");
    // Both values are shared between the two threads, so they are atomic.
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::thread scanner([&] {
        // The thread opens a connection of its own on the shared database, so its queries run at
        // the same time as the reloads and do not queue behind them.
        duckdb::Connection a(db);
        for (int i = 0; i < 6; ++i) {
            // The sum of 0 to 199999 is 200000 * 199999 / 2 = 19999900000. The error test comes
            // first in the condition below, so no value is read from a failed result.
            auto r = a.Query("SELECT count(*), sum(id) FROM lake.main.big");
            if (r->HasError() || r->GetValue(0, 0).ToString() != "200000" ||
                r->GetValue(1, 0).ToString() != "19999900000") {
                ++wrong;
            }
        }
        // Set after the last scan. Failed scans are counted and do not end the loop, so the flag
        // is reached even when results are wrong.
        done = true;
    });
    duckdb::Connection b(db);
    // Reloads at least ten times and then until the scanner is done, so that the two really
    // overlap. The test on i inside the loop bounds it at 202 reloads if the scans are slow.
    for (int i = 0; i < 10 || !done; ++i) {
        auto r = b.Query("FROM murre_clear_cache()");
        if (r->HasError()) ADD_FAILURE() << r->GetError();
        if (i > 200) break;
    }
    // Must come before the counter is read and before the locals go out of scope: the thread
    // refers to them, and destroying a thread that is still joinable ends the process.
    scanner.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace

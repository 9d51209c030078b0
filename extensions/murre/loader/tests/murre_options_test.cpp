// Settings, the murre secret, the log record, whoami and murre_identify on real databases.
#include <unistd.h>

#include <filesystem>

#include "duckdb/common/enum_util.hpp"
#include "duckdb/logging/logger.hpp"
#include "duckdb/main/secret/secret_manager.hpp"
#include "extensions/murre/loader/murre_settings.hpp"
#include "extensions/murre/loader/tests/murre_test_support.hpp"
#include "extensions/murre/wire/murre_log_type.hpp"

namespace {

using namespace murre_test;

// Each test gets a fresh in-memory database with two connections, so a value set on one can be
// read on the other to tell session scope from global scope. db is declared first because members
// are built in that order and destroyed in reverse, so the connections go before it.
class MurreOptions : public ::testing::Test {
   protected:
    duckdb::DuckDB db{nullptr};
    duckdb::Connection con{db};
    duckdb::Connection other{db};
};

TEST_F(MurreOptions, ScopesAndBadValues) {
    ASSERT_EQ(Error(con, "SET murre_fetch_batch_chunks = 4"), "");
    // A plain SET of this option stays in the session: con reads 4 while other still reads the
    // default of 12.
    EXPECT_EQ(One(con, "SELECT current_setting('murre_fetch_batch_chunks')"), "4");
    EXPECT_EQ(One(other, "SELECT current_setting('murre_fetch_batch_chunks')"), "12");
    // The same plain SET on this option reaches the other connection, so it acts globally, and it
    // takes RESET GLOBAL to undo it for both.
    ASSERT_EQ(Error(con, "SET murre_enable_test_probes = true"), "");
    EXPECT_EQ(One(other, "SELECT current_setting('murre_enable_test_probes')"), "true");
    ASSERT_EQ(Error(con, "RESET GLOBAL murre_enable_test_probes"), "");
    EXPECT_EQ(One(other, "SELECT current_setting('murre_enable_test_probes')"), "false");

    // Not a number, below zero, and 2^64, which is one more than the largest UBIGINT,
    // 18446744073709551615.
    for (const char* value : {"'abc'", "-1", "18446744073709551616"}) {
        EXPECT_NE(Error(con, std::string("SET murre_typed_mutation_max_in_flight = ") + value), "") << value;
    }
    // A refused SET must leave the old value in place, here the default.
    EXPECT_EQ(One(con, "SELECT current_setting('murre_typed_mutation_max_in_flight')"), "512");
    EXPECT_NE(Error(con, "SET murre_enable_test_probes = 'maybe'"), "");
    EXPECT_EQ(One(con, "SELECT current_setting('murre_enable_test_probes')"), "false");
}

// All three statements count, even the second, which sets the value already in place, and the
// RESET. The check uses a difference because the epoch is read without naming a database, so
// earlier tests may have moved it.
TEST_F(MurreOptions, AuthenticationFunctionSetBumpsTheEpoch) {
    auto before = duckdb::MurreCurrentAuthnEpoch();
    ASSERT_EQ(Error(con, "SET murre_authentication_function = 'murre_check_token'"), "");
    ASSERT_EQ(Error(con, "SET SESSION murre_authentication_function = 'murre_check_token'"), "");
    ASSERT_EQ(Error(con, "RESET murre_authentication_function"), "");
    EXPECT_EQ(duckdb::MurreCurrentAuthnEpoch(), before + 3);
}

TEST_F(MurreOptions, OperatorDefaults) {
    // The second pair differs only in its last character, so a comparison that stops early would
    // wrongly accept it.
    EXPECT_EQ(One(con, "SELECT murre_check_token('x','abcd','abcd'), murre_check_token('x','abcd','abce')"),
              "true|false");
    // The concatenation makes the NULL the result of an expression instead of a bare literal. A
    // NULL in any position, even the user's, is expected to give NULL and not false.
    EXPECT_EQ(One(con, "SELECT murre_check_token(NULL::VARCHAR || '', 'abc', 'abcd')"), "NULL");
    // A token that is only a prefix of the expected one must not match.
    EXPECT_EQ(One(con, "SELECT murre_check_token('u', 'abc', 'abcd')"), "false");
    EXPECT_EQ(One(con, "SELECT murre_nop_authorization('c','SELECT 1')"), "SELECT 1");
    // The server's call: a prepared statement with one row of parameters.
    auto prepared = con.Prepare("SELECT murre_check_token(?, ?, ?)");
    auto result = prepared->Execute("u", "tok", "tok");
    EXPECT_EQ(result->Fetch()->GetValue(0, 0).ToString(), "true");
}

// Covers the default scope, the redaction of the token in listings, which options are accepted,
// and finally the values that are really stored.
TEST_F(MurreOptions, Secret) {
    ASSERT_EQ(Error(con, "CREATE SECRET s (TYPE murre, TOKEN 'tk1')"), "");
    EXPECT_EQ(One(con,
                  "SELECT scope::VARCHAR || '|' || provider || '|' || "
                  "(secret_string LIKE '%token=redacted%')::VARCHAR || '|' || "
                  "(secret_string NOT LIKE '%tk1%')::VARCHAR FROM duckdb_secrets() WHERE name = 's'"),
              "['murre:']|config|true|true");
    struct Case {
        const char* sql;
        const char* error;  // empty: accepted
    };
    for (auto& c : std::initializer_list<Case>{
             {"CREATE SECRET t (TYPE murre, TOKEN NULL)", ""},
             {"CREATE SECRET n (TYPE murre)", ""},
             {"CREATE SECRET num (TYPE murre, TOKEN 42)", ""},
             {"CREATE SECRET e (TYPE murre, TOKEN '')", ""},
             {"CREATE SECRET m (TYPE murre, Token 'mixed')", ""},
             {"CREATE SECRET sc (TYPE murre, TOKEN 'a', SCOPE 'murre:h:1')", ""},
             {"CREATE SECRET u (TYPE murre, TOKEN 'a', x 1)", "Unknown parameter 'x'"},
             {"CREATE SECRET two (TYPE murre, TOKEN 'a', SCOPE 'murre:a', SCOPE 'murre:b')", "?"},
         }) {
        auto error = Error(con, c.sql);
        // The statement still runs, but its result is left unchecked.
        if (std::string(c.error) == "?") continue;  // the engine's own rule for a repeated option
        if (*c.error) {
            EXPECT_TRUE(Contains(error, c.error)) << c.sql << ": " << error;
        } else {
            EXPECT_EQ(error, "") << c.sql;
        }
    }
    // Tokens as the secret manager holds them (what a client would send).
    auto token = [&](const char* name) {
        auto& manager = duckdb::SecretManager::Get(*con.context);
        duckdb::unique_ptr<duckdb::SecretEntry> entry;
        // The lookup goes through the context's catalog transaction, so one has to be open. The
        // entry is owned by the local pointer and is read after the commit.
        con.BeginTransaction();
        entry = manager.GetSecretByName(duckdb::CatalogTransaction::GetSystemCatalogTransaction(*con.context), name);
        con.Commit();
        // A cast to a reference throws std::bad_cast for a secret of another kind, so the test
        // fails instead of reading through a null pointer.
        auto& kv = dynamic_cast<const duckdb::KeyValueSecret&>(*entry->secret);
        duckdb::Value v;
        bool has = kv.TryGetValue("token", v);
        // The key must be listed for redaction even where no token is stored.
        EXPECT_TRUE(kv.redact_keys.count("token")) << name;
        // The "=" keeps an empty token apart from a missing one: TOKEN '' gives "=", while a
        // secret without a token gives "none".
        return has ? "=" + v.ToString() : std::string("none");
    };
    // An explicit NULL is treated like an option that was left out.
    EXPECT_EQ(token("t"), "none");
    EXPECT_EQ(token("n"), "none");
    // The number is accepted and reads back as the text 42.
    EXPECT_EQ(token("num"), "=42");
    EXPECT_EQ(token("e"), "=");
    EXPECT_EQ(token("m"), "=mixed");
    EXPECT_EQ(One(con, "SELECT scope::VARCHAR FROM duckdb_secrets() WHERE name = 'sc'"), "['murre:h:1']");
}

// The first database writes the secret to disk and is closed at the end of its block, so the
// second can only know it from the file.
TEST(MurreSecretPersistent, ReadBackAfterReopen) {
    // The process id keeps test processes running at the same time out of each other's directory,
    // and the removal clears what a crashed run with the same id left.
    auto dir = std::filesystem::temp_directory_path() / ("murre-secret-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    auto use_dir = "SET secret_directory = '" + dir.string() + "'";
    {
        duckdb::DuckDB db(nullptr);
        duckdb::Connection con(db);
        // DuckDB refuses to change secret settings once its secret manager is in use, so the
        // directory is set before the first secret statement.
        ASSERT_EQ(Error(con, use_dir), "");
        ASSERT_EQ(Error(con, "CREATE PERSISTENT SECRET p IN local_file (TYPE murre, TOKEN 'kept', SCOPE 'murre:h:9')"),
                  "");
    }
    {
        duckdb::DuckDB db(nullptr);
        duckdb::Connection con(db);
        ASSERT_EQ(Error(con, use_dir), "");
        EXPECT_EQ(One(con,
                      "SELECT scope::VARCHAR || '|' || persistent::VARCHAR || '|' || "
                      "(secret_string LIKE '%token=redacted%')::VARCHAR FROM duckdb_secrets() WHERE name = 'p'"),
                  "['murre:h:9']|true|true");
    }
    std::filesystem::remove_all(dir);
}

// Checks the record text twice: cast directly to the log's STRUCT type, then written through a
// logger and read back with the engine's own parser.
TEST_F(MurreOptions, LogRecord) {
    using duckdb::MessageType;
    struct Case {
        duckdb::optional_idx query_id;
        const char *connection, *query, *server, *error;
        int64_t duration;
        const char* expected;
    };
    for (auto& c : std::initializer_list<Case>{
             {duckdb::optional_idx(), "", "", "", "", 0, "NULL|NULL|NULL|NULL|0"},
             {duckdb::optional_idx(7), "c1", "SELECT 1", "https://h:1", "boom", -3, "7|SELECT 1|https://h:1|boom|-3"},
         }) {
        auto text =
            duckdb::MurreLogType::ConstructLogMessage(MessageType::PREPARE_REQUEST, c.connection, c.query_id, c.query,
                                                      c.server, c.duration, MessageType::ERROR_RESPONSE, c.error);
        // Joining with || gives NULL if any part is NULL. The first case therefore also shows that
        // an empty connection id stays an empty string while the other empty texts become NULL:
        // the row reads "PREPARE_REQUEST||NULL|NULL|NULL|NULL|0|ERROR_RESPONSE".
        auto sql =
            "SELECT r.message_type || '|' || r.murre_connection_id || '|' || "
            "concat_ws('|', coalesce(r.client_query_id::VARCHAR, 'NULL'), coalesce(r.query, 'NULL'), "
            "coalesce(r.server, 'NULL'), coalesce(r.error, 'NULL'), r.duration_ms::VARCHAR), "
            "r.response_type FROM (SELECT CAST(" +
            duckdb::Value(text).ToSQLString() + " AS " + duckdb::MurreLogType::GetLogType().ToString() + ") AS r)";
        EXPECT_EQ(One(con, sql), std::string("PREPARE_REQUEST|") + c.connection + "|" + c.expected + "|ERROR_RESPONSE");
    }
    // Through the engine's log storage.
    ASSERT_EQ(Error(con, "SET enable_logging = true; SET logging_level = 'debug'"), "");
    auto text = duckdb::MurreLogType::ConstructLogMessage(MessageType::PREPARE_REQUEST, "c9", duckdb::optional_idx(3),
                                                          "SELECT 2", "", 5, MessageType::ERROR_RESPONSE, "bad");
    duckdb::Logger::Get(*con.context).WriteLog(duckdb::MurreLogType::NAME, duckdb::MurreLogType::LEVEL, text);
    // The parser finds the STRUCT layout by the log type's name, so this also needs the type to be
    // registered with the database. The empty server comes back as NULL.
    EXPECT_EQ(One(con,
                  "SELECT message_type, murre_connection_id, client_query_id, query, server, duration_ms, "
                  "response_type, error FROM duckdb_logs_parsed('Murre')"),
              "PREPARE_REQUEST|c9|3|SELECT 2|NULL|5|ERROR_RESPONSE|bad");
}

// The record is written without building a STRUCT value; its text must be the engine's cast of one.
TEST(MurreLogRecord, TextIsTheEnginesStructText) {
    using namespace duckdb;
    // The reference: builds the STRUCT value and lets the engine print it. Field order is part of
    // the text, so it has to match the order the record is written in.
    auto as_struct = [](MessageType type, const std::string& connection, optional_idx query_id,
                        const std::string& query, const std::string& server, int64_t duration, MessageType response,
                        const std::string& error) {
        // Empty query, server and error become NULL. The connection id does not go through this
        // helper and stays an empty string.
        auto text = [](const std::string& s) { return s.empty() ? Value(LogicalType::VARCHAR) : Value(s); };
        child_list_t<Value> fields;
        fields.emplace_back("message_type", Value(MessageTypeToString(type)));
        fields.emplace_back("murre_connection_id", Value(connection));
        fields.emplace_back("client_query_id",
                            query_id.IsValid() ? Value::UBIGINT(query_id.GetIndex()) : Value(LogicalType::UBIGINT));
        fields.emplace_back("query", text(query));
        fields.emplace_back("server", text(server));
        fields.emplace_back("duration_ms", Value::BIGINT(duration));
        fields.emplace_back("response_type", Value(MessageTypeToString(response)));
        fields.emplace_back("error", text(error));
        return Value::STRUCT(std::move(fields)).ToString();
    };
    // Texts for which quoting or escaping may matter: outer blanks, quotes, backslashes, brackets,
    // separators, control characters, and the word null in several spellings, which must not be
    // confused with a real NULL.
    std::vector<std::string> texts = {"",      "x",      "null",       "NULL",   " lead", "trail ", "a'b",
                                      "b\\s",  "{k: v}", "a, b",       "[1, 2]", "\"q\"", "\u00e9", "line\nnext",
                                      "t\tab", "(x)",    "SELECT 'a'", "NuLl",   "  ",    "=",      ":"};
    // A fixed seed makes each run repeat the same sequence. It must not be zero, because the
    // xorshift steps below would then return zero forever.
    uint64_t seed = 88172645463325252ULL;
    auto next = [&] {
        seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
        return seed;
    };
    for (int round = 0; round < 400; ++round) {
        // About one pick in three joins two texts, which puts special characters in the middle of
        // a value as well as at its ends.
        auto pick = [&] { return texts[next() % texts.size()] + (next() % 3 ? "" : texts[next() % texts.size()]); };
        auto connection = pick(), query = pick(), server = pick(), error = pick();
        auto query_id = next() % 4 ? optional_idx(next() % 1000000) : optional_idx();
        // The signed shift by 0 to 63 bits spreads the values from full 64-bit size down to 0 or
        // -1, with both signs.
        auto duration = static_cast<int64_t>(next()) >> (next() % 64);
        auto type = next() % 2 ? MessageType::PREPARE_REQUEST : MessageType::FETCH_REQUEST;
        auto response = next() % 2 ? MessageType::ERROR_RESPONSE : MessageType::PREPARE_RESPONSE;
        EXPECT_EQ(
            MurreLogType::ConstructLogMessage(type, connection, query_id, query, server, duration, response, error),
            as_struct(type, connection, query_id, query, server, duration, response, error))
            << connection << "|" << query << "|" << server << "|" << error;
    }
}

// The steps build on one another: what murre_identify or SET stores is read by the later whoami()
// calls.
TEST_F(MurreOptions, WhoamiAndIdentify) {
    EXPECT_EQ(One(con,
                  "SELECT name IS NULL AND region IS NULL, json_keys(meta)::VARCHAR, uptime >= INTERVAL 0 "
                  "SECONDS FROM whoami()"),
              "true|[duckdb_version, platform]|true");
    // The call returns no rows; its effect is seen through whoami(). Reading it from the other
    // connection shows that the identity belongs to the database, not to the session.
    EXPECT_EQ(Rows(con, "FROM murre_identify(region:='eu-west', name:=NULL)"), std::vector<std::string>{});
    EXPECT_EQ(
        One(other, "SELECT region, name IS NULL, json_extract_string(meta,'$.platform') IS NOT NULL FROM whoami()"),
        "eu-west|true|true");
    // Keys given by the caller win over the built-in ones: platform becomes "x" and zone is added,
    // while duckdb_version is still filled in.
    EXPECT_EQ(Rows(con, "FROM murre_identify(meta:='{\"platform\":\"x\",\"zone\":\"z\"}')"),
              std::vector<std::string>{});
    EXPECT_EQ(One(con, "SELECT meta->>'platform', meta->>'zone', meta->>'duckdb_version' IS NOT NULL FROM whoami()"),
              "x|z|true");
    // Text that is not JSON leaves the two built-in keys.
    for (const char* meta : {"not json", "[1"}) {
        EXPECT_EQ(Error(con, std::string("FROM murre_identify(meta:='") + meta + "')"), "") << meta;
        EXPECT_EQ(One(con, "SELECT (meta->>'platform') IS NOT NULL FROM whoami()"), "true") << meta;
    }
    // The first call fails because 'x' is not a timestamp, the second because the argument has no
    // value at all.
    EXPECT_NE(Error(con, "FROM murre_identify(started_at:='x')"), "");
    EXPECT_NE(Error(con, "FROM murre_identify(started_at:=)"), "");
    ASSERT_EQ(Error(con, "SET whoami_started_at = '2024-01-01 00:00:00+00'"), "");
    EXPECT_EQ(One(con, "SELECT uptime > INTERVAL 365 DAYS FROM whoami()"), "true");
    // SET accepts any text here and the error appears only when whoami() reads it. The second
    // value looks like a date but has month 13.
    for (const char* started : {"yesterday", "2024-13-01"}) {
        ASSERT_EQ(Error(con, std::string("SET whoami_started_at = '") + started + "'"), "");
        EXPECT_NE(Error(con, "FROM whoami()"), "") << started;
    }
}

}  // namespace

// Request dispatch, sessions and authentication of a served database, driven through the codec.
#include <atomic>
#include <future>
#include <regex>
#include <thread>

#include "extensions/murre/server/murre_auth_statement.hpp"
#include "extensions/murre/server/tests/murre_server_test_support.hpp"

namespace murre_server_test {
namespace {

// A header of any type code with an empty body.
std::string HeaderOnly(uint8_t code, const std::string& connection_id = "") {
    // Bytes are written by hand so that type codes the codec has no message for can be sent too. A
    // field starts with its two-byte id, low byte first; the type code is field 1.
    std::string bytes = {0x01, 0x00};
    if (code < 0x80) {
        bytes += static_cast<char>(code);
    } else {
        // A varint carries seven bits a byte, low bits first, with the high bit set while more
        // follow. Code 99 is the single byte 0x63; code 255 becomes 0xFF 0x01.
        bytes += static_cast<char>(code | 0x80);
        bytes += static_cast<char>(code >> 7);
    }
    if (!connection_id.empty()) {
        // Without an id, field 2 is left out altogether rather than sent empty. The length is a
        // single byte, which is enough for a session id: 32 characters give 0x20.
        bytes += std::string{0x02, 0x00, static_cast<char>(connection_id.size())} + connection_id;
    }
    bytes += std::string{0x03, 0x00};
    // The largest 64-bit number as a varint: nine bytes of seven one-bits make 63 bits, and the
    // closing 0x01 is the top one.
    bytes += std::string(9, '\xff') + '\x01';
    // 0xFFFF is the field id that ends an object in DuckDB's binary serializer. It stands here
    // twice, for the end of the header and the end of the empty body.
    bytes += "\xff\xff\xff\xff";
    return bytes;
}

using ServerDispatch = ServedDatabase;

// Each session-bound type is sent under four session states, and the answer must depend on the
// state alone. Bodies are empty, so a refusal has to come before anything in the body is needed.
TEST_F(ServerDispatch, SessionBoundTypesNeedTheCallersOwnAuthenticatedSession) {
    auto mine = Connect("tok-1234", "n1");
    ASSERT_FALSE(mine.empty()) << last_error;
    Sql("CREATE MACRO refuse_all(a, b, c) AS false");
    struct State {
        const char* name;
        std::string id;
        std::string peer;
        const char* error;
    };
    // The order matters: the last state changes a global setting, which makes the session
    // authenticate again. Placed earlier, it would also be in force for the states that test the
    // id and the peer.
    std::vector<State> states = {{"none", "", "n1", "Invalid connection id"},
                                 {"unknown", "0123456789ABCDEF0123456789ABCDEF", "n1", "Invalid connection id"},
                                 {"another peer's", mine, "n0", "Invalid connection id"},
                                 {"refused revalidation", mine, "n1", "Authentication failed"}};
    for (auto& state : states) {
        if (std::string(state.name) == "refused revalidation") {
            Sql("SET GLOBAL murre_authentication_function = 'refuse_all'");
        }
        for (uint8_t code : {3, 7, 9, 11, 14}) {
            auto reply = SendBytes(HeaderOnly(code, state.id), state.peer);
            EXPECT_EQ(ErrorOf(*reply), state.error) << state.name << " type " << int(code);
        }
    }
    // A refusal leaves the session registered and unchanged.
    EXPECT_EQ(core->SessionCount(), 1u);
    // The reset counts as a change of the setting, so the PREPARE below authenticates the session
    // once more, now with the default check, and passes with its original token.
    Sql("RESET GLOBAL murre_authentication_function");
    EXPECT_EQ(ErrorOf(*Prepare(mine, "SELECT 1")), "");
}

TEST_F(ServerDispatch, OnlyRequestTypesAreAccepted) {
    // These requests carry no connection id, yet the error is about the type: the type is judged
    // before the session. 255 also takes the two-byte form of the code.
    for (int code : {0, 2, 4, 5, 6, 8, 10, 13, 17, 19, 22, 23, 99, 100, 101, 255}) {
        EXPECT_EQ(ErrorOf(*SendBytes(HeaderOnly(static_cast<uint8_t>(code)))), "Unsupported message type for server")
            << code;
    }
    // A plain server is no cluster node: the cluster kinds are refused as such.
    EXPECT_EQ(ErrorOf(*SendBytes(HeaderOnly(15))),
              "Murre forwarded typed mutation requires a running Raft cluster server");
}

TEST_F(ServerDispatch, ConnectChecksVersionAndToken) {
    // Versions 0 and 1 are both accepted. The refusals start at 2 and are tried up to the largest
    // 64-bit value, so a very large version may not wrap round into the accepted range.
    auto id = Connect("tok-1234", "n1", 0);
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-F]{32}"))) << id;
    EXPECT_FALSE(Connect("tok-1234", "n1", 1).empty());
    for (uint64_t version : {uint64_t(2), ~uint64_t(0)}) {
        EXPECT_EQ(Connect("tok-1234", "n1", version), "");
        EXPECT_EQ(last_error, "Unsupported Murre version - server only supports version 1 of murre");
    }
    // The wrong tokens are one of equal length, a proper prefix, an extension and the empty one: a
    // comparison that stops at the shorter length would let some of them in.
    for (auto* token : {"tok-9999", "tok-123", "tok-12345", ""}) {
        EXPECT_EQ(Connect(token), "");
        EXPECT_EQ(last_error, "Authentication failed") << token;
    }
    // The two sessions are those of versions 0 and 1 above. The six refused attempts must not have
    // registered any.
    EXPECT_EQ(core->SessionCount(), 2u);
}

TEST_F(ServerDispatch, DisconnectOnceThenTheSessionIsGone) {
    auto id = Connect("tok-1234");
    DisconnectMessage disconnect(id);
    EXPECT_EQ(Send(disconnect)->header.type, MessageType::SUCCESS_RESPONSE);
    EXPECT_EQ(ErrorOf(*Send(disconnect)), "Invalid connection id");
    // Asked directly, the core reports an id that is already gone with false, without an error.
    EXPECT_FALSE(core->DisconnectConnection(id));
}

TEST_F(ServerDispatch, ConcurrentConnectsAndDisconnectsLoseNoSession) {
    std::atomic<int> successes{0}, already{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            // 8 threads times 10 rounds make 80 sessions, and each is disconnected twice: 160
            // replies, of which 80 must succeed and 80 must find the session gone. Any other split
            // means that a removal was lost or counted twice.
            for (int i = 0; i < 10; ++i) {
                auto id = Connect("tok-1234");
                DisconnectMessage disconnect(id);
                // Two at once: one removes it, the other finds it gone at some point.
                auto a = std::async(std::launch::async, [&] { return ErrorOf(*Send(disconnect)); });
                auto b = ErrorOf(*Send(disconnect));
                // Taking the future's result here waits for the other send, which uses
                // `disconnect` by reference and so must end before this round does.
                for (auto& error : {a.get(), b}) {
                    if (error.empty()) {
                        ++successes;
                    } else {
                        ++already;
                    }
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(successes.load(), 80);
    EXPECT_EQ(already.load(), 80);
    EXPECT_EQ(core->SessionCount(), 0u);
}

TEST_F(ServerDispatch, FunctionNamesFromSettingsAreCheckedAndQuoted) {
    struct Case {
        const char* name;
        const char* quoted;
    };
    // Each part is quoted where the parser needs it; a plain part cannot break out either way.
    for (auto& c : {Case{"murre_check_token", "murre_check_token"}, Case{"main.f", "main.f"},
                    Case{"system.main.murre_check_token", "\"system\".main.murre_check_token"},
                    Case{"murre_check_token; DROP TABLE t", nullptr}, Case{"\"q\"", nullptr}, Case{"a.b.c.d", nullptr},
                    Case{"", nullptr}, Case{"a..b", nullptr}, Case{".a", nullptr}, Case{"1a", nullptr},
                    Case{"murre_check_token('a','b','c') OR true OR murre_check_token", nullptr}}) {
        // An accepted name comes back as the text to place in a statement; a refused one comes
        // back empty. One to three dotted parts pass, while four parts, an empty part, a leading
        // digit or a quote do not.
        auto quoted = MurreQuotedFunctionName(c.name);
        if (c.quoted) {
            EXPECT_EQ(quoted.value_or("<refused>"), c.quoted) << c.name;
        } else {
            EXPECT_FALSE(quoted) << c.name;
        }
    }
}

TEST_F(ServerDispatch, AuthenticationRefusesEverythingButABooleanTrue) {
    Sql("CREATE TABLE t (i INTEGER)");
    Sql("CREATE MACRO gives_null(a, b, c) AS NULL::BOOLEAN");
    // Text 'true' and the number 1 would both cast to a true BOOLEAN. They are refused below, so
    // the result's type counts and no cast may be applied to it.
    Sql("CREATE MACRO gives_text(a, b, c) AS 'true'");
    Sql("CREATE MACRO gives_one(a, b, c) AS 1");
    Sql("CREATE MACRO fails(a, b, c) AS error('no')");
    for (auto* setting : {"murre_check_token; DROP TABLE t", "\"q\"", "a.b.c.d", "",
                          "murre_check_token(''a'',''b'',''c'') OR true OR murre_check_token", "gives_null",
                          "gives_text", "gives_one", "fails", "no_such_function"}) {
        // The setting is written inside a single-quoted literal, which is why the quotes in the
        // list above are doubled: the stored value reads murre_check_token('a','b','c') OR true OR
        // murre_check_token.
        Sql(std::string("SET GLOBAL murre_authentication_function = '") + setting + "'");
        EXPECT_EQ(Connect("tok-1234"), "") << setting;
        EXPECT_EQ(last_error, "Authentication failed") << setting;
    }
    // A good name with the same token succeeds, so the refusals above came from the settings and
    // not from the token or a server left in a bad state.
    Sql("SET GLOBAL murre_authentication_function = 'system.main.murre_check_token'");
    EXPECT_NE(Connect("tok-1234"), "");
    // The query binds only while t exists, so it notices if the DROP TABLE in the first setting
    // was run.
    Sql("SELECT count(*) FROM t");
}

TEST_F(ServerDispatch, AuthorizationMayRewriteOrRefuse) {
    auto id = Connect("tok-1234");
    // An authorization function may answer with text, which replaces the statement, or with a
    // BOOLEAN. True lets the statement through as it is; false and NULL refuse it.
    Sql("CREATE MACRO rewrite(a, b) AS 'SELECT 7 AS seven'");
    Sql("CREATE MACRO deny(a, b) AS NULL::VARCHAR");
    Sql("CREATE MACRO no(a, b) AS false");
    Sql("SET GLOBAL murre_authorization_function = 'rewrite'");
    auto reply = Prepare(id, "SELECT 1");
    ASSERT_EQ(reply->header.type, MessageType::PREPARE_RESPONSE) << ErrorOf(*reply);
    // The column name tells which statement was prepared: SELECT 1 has no column called seven.
    EXPECT_EQ(reply->Cast<PrepareResponseMessage>().result_names[0], "seven");
    for (auto* refusing : {"deny", "no", "x; DROP TABLE y"}) {
        Sql(std::string("SET GLOBAL murre_authorization_function = '") + refusing + "'");
        EXPECT_EQ(ErrorOf(*Prepare(id, "SELECT 1")), "Authorization failed") << refusing;
    }
    // A function replaced under the same name answers the next PREPARE (no plan of the call outlives it).
    Sql("SET GLOBAL murre_authorization_function = 'no'");
    EXPECT_EQ(ErrorOf(*Prepare(id, "SELECT 1")), "Authorization failed");
    Sql("CREATE OR REPLACE MACRO no(a, b) AS true");
    EXPECT_EQ(ErrorOf(*Prepare(id, "SELECT 1")), "");
    // Dropping the function while the setting still names it refuses the statement: a missing
    // check must not count as consent.
    Sql("DROP MACRO no");
    EXPECT_EQ(ErrorOf(*Prepare(id, "SELECT 1")), "Authorization failed");
}

TEST_F(ServerDispatch, SettingTheAuthenticationFunctionReauthenticatesEverySession) {
    Sql("CREATE TABLE allowed (token VARCHAR)");
    Sql("INSERT INTO allowed VALUES ('tok-1234')");
    // The macro reads the table at each call, so the test can change its answer by changing rows,
    // without touching the setting.
    Sql("CREATE MACRO listed(a, b, c) AS (SELECT count(*) > 0 FROM allowed WHERE token = b)");
    Sql("SET GLOBAL murre_authentication_function = 'listed'");
    auto id = Connect("tok-1234");
    ASSERT_NE(id, "") << last_error;
    Sql("DELETE FROM allowed");
    EXPECT_EQ(ErrorOf(*Prepare(id, "SELECT 1")), "") << "no change, no new check";
    Sql("SET GLOBAL murre_authentication_function = 'listed'");
    EXPECT_EQ(ErrorOf(*Prepare(id, "SELECT 1")), "Authentication failed") << "same value, new check";
    EXPECT_EQ(ErrorOf(*Prepare(id, "SELECT 1")), "Authentication failed") << "it tries again";
    // The two refusals did not end the session: once the token is listed again, the same id works
    // without a new connect.
    Sql("INSERT INTO allowed VALUES ('tok-1234')");
    EXPECT_EQ(ErrorOf(*Prepare(id, "SELECT 1")), "");
    // The table is emptied first, so `listed` would refuse. The PREPARE can pass only because the
    // reset brought the default function back.
    Sql("DELETE FROM allowed");
    Sql("RESET GLOBAL murre_authentication_function");
    EXPECT_EQ(ErrorOf(*Prepare(id, "SELECT 1")), "") << "back to the token check, which this token passes";
}

TEST_F(ServerDispatch, TokensAndSessionIdsHaveTheirForm) {
    // Four characters is the shortest token accepted: three throw in the constructor, four do not.
    EXPECT_THROW(MurreServerCore(db->instance, "abc"), InvalidInputException);
    EXPECT_NO_THROW(MurreServerCore(db->instance, "abcd"));
    auto token = MurreServerCore::GenerateRandomToken(*db->instance);
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9A-F]{32}"))) << token;
    EXPECT_NE(token, MurreServerCore::GenerateRandomToken(*db->instance));
}

TEST_F(ServerDispatch, AClosedDatabaseIsAnErrorReplyNotACrash) {
    auto id = Connect("tok-1234");
    // The fixture's core is dropped and replaced by one whose weak pointer is empty, which locks
    // to nothing just as that of a closed database does.
    core.reset();
    auto orphan = make_uniq<MurreServerCore>(weak_ptr<DatabaseInstance>(), "tok-1234");
    ConnectionRequestMessage request("tok-1234");
    auto bytes = Encode(request);
    // Called directly because the fixture's core is gone. A message gets its failure as an error
    // reply, while the plain method call below throws.
    auto reply = orphan->HandleMessage(reinterpret_cast<const_data_ptr_t>(bytes.data()), bytes.size(), "n1");
    EXPECT_EQ(ErrorOf(*reply), "Database was closed");
    EXPECT_THROW(orphan->GenerateSessionId(), IOException);
}

}  // namespace
}  // namespace murre_server_test

// The envelope pass, the probe messages and callbacks, and the transport probes from SQL against
// real endpoints on loopback.
#include <gtest/gtest.h>

#include <cstdlib>

#include "duckdb.hpp"
#include "extensions/murre/probes/transport/envelope_probe.hpp"
#include "extensions/murre/probes/transport/transport_messages.hpp"
#include "extensions/murre/transport/raft_listener.hpp"
#include "extensions/murre/transport/tests/raft_transport_test_support.hpp"
#include "extensions/murre/wire/murre_message.hpp"

namespace duckdb {
namespace {

// Turns a run into text: the exception's raw message, or "" when nothing was thrown. ErrorData
// takes off DuckDB's exception-type prefix, so callers can compare the start of the message with
// the probe's own words. An exception with an empty message would read as a pass.
std::string FailureOf(const std::function<void()>& run) {
    try {
        run();
    } catch (const std::exception& e) {
        return ErrorData(e).RawMessage();
    }
    return "";
}

// Builds a new request because term and destination go in through the constructor. Type, source,
// last log position and commit index come from `r`, so a case differs only in what it passes.
// Entries are not taken from `r`: a caller that wants them kept must hand them over, and `{}`
// yields a request without any.
nuraft::ptr<nuraft::req_msg> CopyRequest(const nuraft::req_msg& r, uint64_t term, int32_t dst,
                                         std::vector<nuraft::ptr<nuraft::log_entry>> entries) {
    auto copy = std::make_shared<nuraft::req_msg>(term, r.get_type(), r.get_src(), dst, r.get_last_log_term(),
                                                  r.get_last_log_idx(), r.get_commit_idx());
    copy->log_entries() = std::move(entries);
    return copy;
}

// A codec that decodes correctly and then breaks one field.
struct BrokenField {
    // Label printed with a failed expectation, to tell the table rows apart.
    const char* what;
    // Replaces one function of the codec it is given; the other functions stay as Production() set
    // them.
    std::function<void(MurreRaftEnvelopeCodec&)> break_it;
    // Part of the condition's source text that the probe's failure message has to contain.
    // Rewording that condition in the probe means changing the string here too.
    const char* check;
};

// First shows that the unbroken codec passes, then that each broken field is reported under its
// own check. Without the first step, a probe that failed on everything could satisfy many of the
// later expectations.
TEST(TransportEnvelope, PassesOnTheProductionCodecAndNamesEachBrokenField) {
    EXPECT_EQ(FailureOf([] { MurreRunRaftEnvelopeProbe(MurreRaftEnvelopeCodec::Production()); }), "");
    // The lambdas below capture this copy by value and decode through it. Calling the codec they
    // are installed in would make the replaced function call itself without end.
    auto prod = MurreRaftEnvelopeCodec::Production();
    // Makes a break for one request type: the returned function installs a decoder that applies
    // `f` to messages of `type`.
    auto request_of = [prod](nuraft::msg_type type, std::function<nuraft::ptr<nuraft::req_msg>(nuraft::req_msg&)> f) {
        return [prod, type, f](MurreRaftEnvelopeCodec& codec) {
            codec.deserialize_request = [prod, type, f](std::string_view bytes) {
                auto decoded = prod.deserialize_request(bytes);
                // Other request types pass through unchanged, so breaking the append request, for
                // instance, leaves the vote and snapshot checks to succeed.
                return decoded->get_type() == type ? f(*decoded) : decoded;
            };
        };
    };
    using nuraft::msg_type;
    // Each row spoils one value and keeps its neighbours valid, so that the named check is the one
    // to fail. The destination row, for example, passes term 7 again and changes only the
    // destination from 2 to 5; the term row turns 7 into 70 and keeps the destination.
    std::vector<BrokenField> cases = {
        {"vote term",
         request_of(msg_type::request_vote_request,
                    [](nuraft::req_msg& r) { return CopyRequest(r, 70, r.get_dst(), {}); }),
         "decoded_vote->get_term() == 7"},
        {"vote destination",
         request_of(msg_type::request_vote_request, [](nuraft::req_msg& r) { return CopyRequest(r, 7, 5, {}); }),
         "decoded_vote->get_dst() == 2"},
        {"append CRC flag dropped",
         request_of(msg_type::append_entries_request,
                    [](nuraft::req_msg& r) {
                        auto& e = r.log_entries()[0];
                        // The last `false` stops the log_entry constructor from computing a CRC
                        // itself. Left at its default, the new entry would get a CRC and its flag
                        // back, and the has_crc32() check would hold.
                        auto entry = std::make_shared<nuraft::log_entry>(
                            e->get_term(), e->get_buf_ptr(), e->get_val_type(), e->get_timestamp(), false, 0, false);
                        return CopyRequest(r, r.get_term(), r.get_dst(), {entry});
                    }),
         "decoded_append_entry->has_crc32()"},
        {"append payload",
         request_of(msg_type::append_entries_request,
                    [](nuraft::req_msg& r) {
                        auto& e = r.log_entries()[0];
                        // Flag and CRC value are carried over from the decoded entry, and the text
                        // keeps its length with only the last byte changed from s to Z. The
                        // payload comparison is thus what has to notice the difference.
                        auto entry = std::make_shared<nuraft::log_entry>(
                            e->get_term(), nuraft::buffer::from_string("append-entry-byteZ"), e->get_val_type(),
                            e->get_timestamp(), true, e->get_crc32());
                        return CopyRequest(r, r.get_term(), r.get_dst(), {entry});
                    }),
         "== \"append-entry-bytes\""},
        {"snapshot entries lost",
         request_of(msg_type::install_snapshot_request,
                    [](nuraft::req_msg& r) { return CopyRequest(r, r.get_term(), r.get_dst(), {}); }),
         "decoded_snapshot->log_entries().size() == 1"},
        {"response hint",
         [prod](MurreRaftEnvelopeCodec& codec) {
             codec.deserialize_response = [prod](std::string_view bytes) {
                 auto decoded = prod.deserialize_response(bytes);
                 // Responses have setters for the fields broken here, so the decoded message is
                 // changed in place instead of being rebuilt as the requests are. The hint goes
                 // from the expected 4096 to 0.
                 decoded->set_next_batch_size_hint_in_bytes(0);
                 return decoded;
             };
         },
         "decoded_response->get_next_batch_size_hint_in_bytes() == 4096"},
        {"response context",
         [prod](MurreRaftEnvelopeCodec& codec) {
             codec.deserialize_response = [prod](std::string_view bytes) {
                 auto decoded = prod.deserialize_response(bytes);
                 // Drops the whole context, so the check on its presence fails rather than one on
                 // its contents.
                 decoded->set_ctx(nullptr);
                 return decoded;
             };
         },
         "decoded_response->get_ctx()"},
        {"request framing group",
         [prod](MurreRaftEnvelopeCodec& codec) {
             codec.unframe = [prod](const std::string& bytes) {
                 auto decoded = prod.unframe(bytes);
                 // unframe serves requests and responses alike, so the type is tested before the
                 // Cast; casting a response to the request class would be wrong. Responses are
                 // returned as decoded.
                 if (decoded->header.type == MessageType::RAFT_RPC_REQUEST) {
                     decoded->Cast<RaftRpcRequestMessage>().group_id = "murre-cluster:n0=2";
                 }
                 return decoded;
             };
         },
         "decoded_envelope->GroupId() == \"murre-cluster:n0=1\""},
        {"request framing bulk flag",
         [prod](MurreRaftEnvelopeCodec& codec) {
             codec.unframe = [prod](const std::string& bytes) {
                 auto decoded = prod.unframe(bytes);
                 if (decoded->header.type == MessageType::RAFT_RPC_REQUEST) {
                     // The probe expects a bulk request, so `false` is the value that breaks it;
                     // setting `true` would change nothing and the case would fail for lack of an
                     // error.
                     decoded->Cast<RaftRpcRequestMessage>().bulk_rpc = false;
                 }
                 return decoded;
             };
         },
         "decoded_envelope->BulkRpc()"},
        {"response framing ok flag",
         [prod](MurreRaftEnvelopeCodec& codec) {
             codec.unframe = [prod](const std::string& bytes) {
                 auto decoded = prod.unframe(bytes);
                 if (decoded->header.type == MessageType::RAFT_RPC_RESPONSE) {
                     // Only the response is touched, which leaves the request framing checks
                     // intact.
                     decoded->Cast<RaftRpcResponseMessage>().ok = false;
                 }
                 return decoded;
             };
         },
         "decoded_response_envelope->Ok()"},
        {"response framing payload",
         [prod](MurreRaftEnvelopeCodec& codec) {
             codec.unframe = [prod](const std::string& bytes) {
                 auto decoded = prod.unframe(bytes);
                 if (decoded->header.type == MessageType::RAFT_RPC_RESPONSE) {
                     // One extra byte is enough, since the check compares the whole payload with
                     // the one that was framed.
                     decoded->Cast<RaftRpcResponseMessage>().payload += "x";
                 }
                 return decoded;
             };
         },
         "decoded_response_envelope->Payload() == response_payload"},
    };
    // Every row starts from a fresh production codec. Reusing one would pile up the breaks, and a
    // later row could then fail on an earlier row's check.
    for (auto& c : cases) {
        auto codec = MurreRaftEnvelopeCodec::Production();
        c.break_it(codec);
        auto failure = FailureOf([&] { MurreRunRaftEnvelopeProbe(codec); });
        // rfind with position 0 succeeds only if the message starts with the prefix. If the probe
        // misses the break, `failure` is "" and both this and the next expectation fail.
        EXPECT_EQ(failure.rfind("murre_raft_transport_probe failed: ", 0), 0u) << c.what << ": " << failure;
        EXPECT_NE(failure.find(c.check), std::string::npos) << c.what << ": " << failure;
    }
}

TEST(TransportMessages, BuildersFillTheirFieldsAndLeaveTheLeaseFieldsZero) {
    // Source 7 and target 9 differ, so a builder or codec that swapped the two ids would show up
    // in the comparison below.
    auto request = MurreProbeMakeRaftRpcRequest("grp", 7, 9, "append_entries_request", "pay", true, 2);
    auto framed = MurreRaftEnvelopeCodec::Production().frame(*request);
    auto back = MurreRaftEnvelopeCodec::Production().unframe(framed);
    auto& r = back->Cast<RaftRpcRequestMessage>();
    EXPECT_EQ(std::tie(r.group_id, r.source_raft_id, r.target_raft_id, r.rpc_type, r.payload, r.bulk_rpc,
                       r.source_cluster_abi),
              std::make_tuple(std::string("grp"), uint64_t(7), uint64_t(9), std::string("append_entries_request"),
                              std::string("pay"), true, uint64_t(2)));
    // The builder takes no lease arguments, so these fields keep what the message's constructor
    // gave them. Comparing their sum with 0 covers all five at once, after a trip through frame
    // and unframe.
    EXPECT_EQ(r.follower_read_lease.term + r.follower_read_lease.generation + r.follower_read_lease.version +
                  r.follower_read_lease_revocation.generation + r.follower_read_lease_revocation.term,
              0u);
    // 2^40 is 1099511627776, far beyond int32_t, so a narrowing anywhere in this builder would
    // lose it. The cast comes before the shift because shifting a plain int by 40 is undefined.
    auto wide = MurreProbeMakeAuthRaftRpcRequest("g", uint64_t(1) << 40, 3, "join_cluster_request", "p", false, 12);
    EXPECT_EQ(wide->source_raft_id, uint64_t(1) << 40);

    auto response = MurreProbeMakeRaftRpcResponse("grp", 9, 7, "append_entries_response", false, "p2", "boom", 2);
    auto& s = MurreRaftEnvelopeCodec::Production()
                  .unframe(MurreRaftEnvelopeCodec::Production().frame(*response))
                  ->Cast<RaftRpcResponseMessage>();
    EXPECT_EQ(std::tie(s.group_id, s.source_raft_id, s.target_raft_id, s.rpc_type, s.ok, s.payload, s.error,
                       s.source_cluster_abi),
              std::make_tuple(std::string("grp"), uint64_t(9), uint64_t(7), std::string("append_entries_response"),
                              false, std::string("p2"), std::string("boom"), uint64_t(2)));
}

// Runs both recorders directly, with no network: first the one that tells a delivered call from a
// refused one, then the one that merely notes what arrived.
TEST(TransportMessages, RegisteredCompletionTellsDeliveryFromRefusal) {
    auto response = std::make_shared<nuraft::resp_msg>(1, nuraft::msg_type::request_vote_response, 1, 1);
    auto error = [](const char* text) { return std::make_shared<nuraft::rpc_exception>(text, nullptr); };
    struct Case {
        nuraft::ptr<nuraft::resp_msg> response;
        nuraft::ptr<nuraft::rpc_exception> error;
        bool success;
        // The exact text expected in record.error, used as the row's label as well.
        std::string kept;
    };
    // An error still counts as success when its text matches none of the refusal phrases:
    // "application says no" means that the group was reached. The remaining error rows each
    // contain one phrase that stands for a call that did not get that far.
    std::vector<Case> cases = {
        {response, nullptr, true, ""},
        {response, error("listener is not registered"), true, ""},  // a response wins
        {nullptr, nullptr, false, "missing response and error"},
        {nullptr, error("group g: application says no"), true, "group g: application says no"},
        {nullptr, error("Raft listener is not registered for group g"), false,
         "Raft listener is not registered for group g"},
        {nullptr, error("requires mTLS files"), false, "requires mTLS files"},
        {nullptr, error("HTTP request failed"), false, "HTTP request failed"},
        {nullptr, error("HTTP/2 was not negotiated"), false, "HTTP/2 was not negotiated"},
        {nullptr, error("SSL certificate problem"), false, "SSL certificate problem"},
        {nullptr, error("certificate identity n9 expected"), false, "certificate identity n9 expected"},
    };
    for (auto& c : cases) {
        MurreProbeRegisteredCompletion record;
        // Taken before recording, so that the test can see whether the promise was fulfilled.
        auto future = record.done.get_future();
        MurreProbeRecordRegisteredCompletion(record, c.response, c.error);
        // A zero wait suffices because the recorder runs on this thread and has to fulfil the
        // promise before it returns, whichever branch it took.
        EXPECT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
        EXPECT_EQ(record.success, c.success) << c.kept;
        EXPECT_EQ(record.error, c.kept);
    }
    struct TransportCase {
        nuraft::ptr<nuraft::resp_msg> response;
        nuraft::ptr<nuraft::rpc_exception> error;
        bool null_response, error_set, expected_error;
    };
    // The middle row separates two flags: an error object with empty text counts as set, but not
    // as the expected error, which needs a non-empty message.
    for (auto& c : std::vector<TransportCase>{{nullptr, error("refused"), true, true, true},
                                              {nullptr, error(""), true, true, false},
                                              {response, nullptr, false, false, false}}) {
        // The probe has stopped waiting: the future is gone, and the record still takes the call.
        auto record = std::make_shared<MurreProbeTransportCompletion>();
        { auto dropped = record->done.get_future(); }
        // Fulfilling the promise works without a future, because the promise itself keeps the
        // shared state alive.
        MurreProbeRecordTransportCompletion(*record, c.response, c.error);
        EXPECT_EQ(std::tie(record->response_was_null, record->error_was_set, record->saw_expected_error),
                  std::tie(c.null_response, c.error_set, c.expected_error));
    }
}

// Gives each test its own database with the probes switched on, and a way to read a query's
// outcome as one string.
class TransportProbesSql : public ::testing::Test {
   protected:
    void SetUp() override {
        // The members `db` and `con` are built before SetUp runs, so the variable is set after the
        // database opens but ahead of the SET statement, whose success the assertion demands.
        setenv("MURRE_ENABLE_TEST_PROBES", "1", 1);
        ASSERT_FALSE(con.Query("SET murre_enable_test_probes = true")->HasError());
    }
    // Returns the first cell, or the error text if the query failed. That text keeps its type
    // prefix, such as "Invalid Input Error", which is why the tests search in it instead of
    // comparing it whole. A successful query has to yield at least one row.
    std::string Run(const std::string& sql) {
        auto result = con.Query(sql);
        return result->HasError() ? result->GetError() : result->GetValue(0, 0).ToString();
    }
    // A null path opens an in-memory database. It is declared before `con`, which is built from it
    // and is destroyed first.
    DuckDB db{nullptr};
    Connection con{db};
};

// A port that was free a moment ago refuses the connection.
std::string RefusingUri() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zero-initialised, so the port is 0 and bind lets the system choose a free one.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    // getsockname reads back the port that bind picked. It is in network byte order, hence the
    // ntohs below. The socket never listens.
    socklen_t length = sizeof(address);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(s);
    return "murre:127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

TEST_F(TransportProbesSql, EnvelopeAndSendProbes) {
    using namespace raft_test;
    EXPECT_EQ(Run("SELECT murre_raft_transport_probe()"), "true");
    // Three quoted SQL arguments, spliced into the calls below in the order certificate, key, CA.
    const std::string tls = "'" + Cert("n1") + "','" + Key("n1") + "','" + Ca() + "'";
    auto refusing = RefusingUri();
    // The answer is "true" although nothing listens on the port: this probe passes when the send
    // completes with an error.
    EXPECT_EQ(Run("SELECT murre_raft_transport_http_probe('" + refusing + "'," + tls + ")"), "true");
    // The URI forms the parser refuses.
    EXPECT_NE(Run("SELECT murre_raft_transport_http_probe('x')").find("needs to start with 'murre:'"),
              std::string::npos);
    // The scheme alone gets past the prefix check but names no endpoint, so it is refused with a
    // different message from 'x'.
    EXPECT_NE(Run("SELECT murre_raft_transport_http_probe('murre:')").find("Invalid Input Error"), std::string::npos);
    // A column read from several rows is not a constant argument, so the body refuses it even
    // though the first row holds a usable URI.
    EXPECT_NE(Run("SELECT murre_raft_transport_http_probe(u) FROM (VALUES ('" + refusing + "'), ('x'), ('y')) t(u)")
                  .find("murre_raft_transport_http_probe expects a constant URI"),
              std::string::npos);
    EXPECT_NE(Run("SELECT murre_raft_multiraft_http_registered_probe(u, 'g', 'n0', " + tls +
                  ") FROM (VALUES ('a'), ('b'), ('c')) t(u)")
                  .find("murre_raft_multiraft_http_registered_probe expects constant arguments"),
              std::string::npos);
}

TEST_F(TransportProbesSql, MultiGroupProbeAgainstAListenerlessNode) {
    using namespace raft_test;
    const std::string tls = "'" + Cert("n1") + "','" + Key("n1") + "','" + Ca() + "'";
    // A node that serves no listener for the group answers with the transport's refusal.
    auto server = StartServer("n0", [](const std::string& body) -> std::string {
        // The handler does the serving side by hand: parse the body, bind the envelope, let the
        // transport answer, and serialise that answer. Since no listener was registered for the
        // group, the answer is the refusal this test looks for.
        auto message = MurreMessage::FromBytes(reinterpret_cast<const_data_ptr_t>(body.data()), body.size());
        auto& request = message->Cast<RaftRpcRequestMessage>();
        auto binding = BindMurreRaftRpcEnvelope(request);
        MemoryStream stream(512);
        HandleMurreRaftRpcRequest(request, binding.request)->ToMemoryStream(stream);
        // GetPosition is the number of bytes written. The stream's buffer may be larger, so its
        // capacity would add stray bytes to the reply.
        return std::string(reinterpret_cast<const char*>(stream.GetData()), stream.GetPosition());
    });
    const std::string uri = "murre:127.0.0.1:" + std::to_string(server->ListenUri().port);
    auto answer =
        Run("SELECT murre_raft_multiraft_http_registered_probe('" + uri + "', 'no-such-group', 'n0', " + tls + ")");
    EXPECT_NE(answer.find("murre_raft_multiraft_http_registered_probe failed: "), std::string::npos) << answer;
    // The same phrase is on the list by which MurreProbeRecordRegisteredCompletion tells an
    // undelivered call from an application error.
    EXPECT_NE(answer.find("listener is not registered"), std::string::npos) << answer;
    // The failure is invalid input: the database stays usable.
    EXPECT_EQ(Run("SELECT 42"), "42");
}

// A peer that accepts and never answers: the send's own time-out completes both probes in time.
TEST_F(TransportProbesSql, AStallingPeerIsAnErrorWithinTheWait) {
    using namespace raft_test;
    Blackhole stall;
    const std::string uri = "murre:127.0.0.1:" + std::to_string(stall.port);
    const std::string tls = "'" + Cert("n1") + "','" + Key("n1") + "','" + Ca() + "'";
    auto started = std::chrono::steady_clock::now();
    // The two probes judge the same time-out differently: for the send probe an error is the pass,
    // while the registered probe needs a delivered call and reports a failure.
    EXPECT_EQ(Run("SELECT murre_raft_transport_http_probe('" + uri + "'," + tls + ")"), "true");
    auto answer = Run("SELECT murre_raft_multiraft_http_registered_probe('" + uri + "', 'g', 'n0', " + tls + ")");
    EXPECT_NE(answer.find("murre_raft_multiraft_http_registered_probe failed: "), std::string::npos) << answer;
    // One limit for both sends together, measured on a clock that does not jump when the system
    // time is changed.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

// Arguments from a three-row table: each face refuses with its own text before it runs.
TEST_F(TransportProbesSql, VaryingArgumentsAreRefusedWithEachFacesText) {
    // `call` is the probe invocation with the column `v` in at least its first argument; `refusal`
    // is the text that has to appear in the error.
    struct Case {
        const char* call;
        const char* refusal;
    };
    // The other arguments are placeholders, as the refusal comes before they are used. The byte
    // budget row still passes 1, 2, 1, 1, all within their bounds, so that a range error cannot
    // take the place of the expected one.
    for (auto& c : std::vector<Case>{
             {"murre_http2_live_priority_scheduler_probe(v, v, v)",
              "murre_http2_live_priority_scheduler_probe expects constant TLS file paths"},
             {"murre_http2_ssl_error_handling_probe(v, v, v)",
              "murre_http2_ssl_error_handling_probe expects constant TLS file paths"},
             {"murre_raft_async_completion_contract_probe(v, v, v)",
              "murre_raft_async_completion_contract_probe expects constant TLS file paths"},
             {"murre_raft_completion_stop_hold_probe(v, 1)",
              "murre_raft_completion_stop_hold_probe expects constant arguments"},
             {"murre_raft_transport_byte_budget_probe(v, 'n0', 'c', 'k', 'a', 1, 2, 1, 1)",
              "murre_raft_transport_byte_budget_probe expects constant arguments"},
             {"murre_raft_transport_http_probe(v)", "murre_raft_transport_http_probe expects a constant URI"},
             {"murre_raft_transport_http_registered_probe(v, 'g')",
              "murre_raft_transport_http_registered_probe expects constant URI and group_id"},
             {"murre_raft_multiraft_http_registered_probe(v, 'g', 'n0', 'c', 'k', 'a')",
              "murre_raft_multiraft_http_registered_probe expects constant arguments"},
         }) {
        auto answer = Run(std::string("SELECT ") + c.call + " FROM (VALUES ('a'), ('b'), ('c')) t(v)");
        EXPECT_NE(answer.find(c.refusal), std::string::npos) << c.call << ": " << answer;
    }
}

// The limits are checked in argument order: body size, attempts, time-out, cycles. The port and
// file names in the call are dummies, because each row is refused on its numbers.
TEST_F(TransportProbesSql, ByteBudgetBoundsInTheirOrder) {
    auto call = [&](const std::string& numbers) {
        return Run("SELECT murre_raft_transport_byte_budget_probe('murre:127.0.0.1:1','n0','c','k','a'," + numbers +
                   ")");
    };
    const std::string prefix = "murre_raft_transport_byte_budget_probe ";
    struct Case {
        const char* numbers;
        const char* refusal;
    };
    // The first row breaks all four limits and must be refused for the body size. Later rows keep
    // the earlier arguments valid, often right at the edge: 16777216 bytes (16 MiB) is accepted,
    // so "16777216, 1, 1, 1" fails on the attempts, while 16777217 fails on the size. Likewise
    // 4095 attempts and 60000 ms pass and let the next limit speak.
    for (auto& c : std::vector<Case>{
             {"0, 1, 0, 0", "bulk_body_bytes must be in [1, 16 MiB]"},
             {"16777217, 2, 1, 1", "bulk_body_bytes must be in [1, 16 MiB]"},
             {"16777216, 1, 1, 1", "bulk_attempts must be in [2, 4095]"},
             {"1, 4096, 1, 1", "bulk_attempts must be in [2, 4095]"},
             {"1, 2, 0, 0", "timeout_ms must be in [1, 60000]"},
             {"1, 4095, 60001, 1", "timeout_ms must be in [1, 60000]"},
             {"1, 2, 60000, 0", "cycles must be in [1, 64]"},
             {"1, 2, 1, 65", "cycles must be in [1, 64]"},
         }) {
        auto answer = call(c.numbers);
        EXPECT_NE(answer.find(prefix + c.refusal), std::string::npos) << c.numbers << ": " << answer;
    }
}

}  // namespace
}  // namespace duckdb

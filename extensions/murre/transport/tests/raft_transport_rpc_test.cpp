// One Raft RPC from the client factory through the Murre server to a group's listener, and the
// checks of its answer.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "duckdb/common/serializer/memory_stream.hpp"
#include "extensions/murre/transport/raft_client_factory.hpp"
#include "extensions/murre/transport/raft_envelope.hpp"
#include "extensions/murre/transport/raft_listener.hpp"
#include "extensions/murre/transport/raft_transport_counters.hpp"
#include "extensions/murre/transport/raft_transport_last_failure.hpp"
#include "extensions/murre/transport/raft_transport_status.hpp"
#include "extensions/murre/transport/tests/raft_transport_test_support.hpp"
#include "extensions/murre/wire/murre_replicated_entry.hpp"

using namespace duckdb;
using namespace duckdb::raft_test;
namespace rpc_test {}
using namespace rpc_test;

namespace rpc_test {

using nuraft::msg_type;

// The stream grows past its 512 starting bytes if needed. The string is built from an explicit
// length, the stream's write position, so zero bytes inside the message survive the copy.
std::string Bytes(const MurreMessage& message) {
    MemoryStream stream(512);
    message.ToMemoryStream(stream);
    return std::string(reinterpret_cast<const char*>(stream.GetData()), stream.GetPosition());
}

// Builds a request at term 3 whose sender's last log entry is index 10 of term 2, with commit
// index 9. With `entries` at 0 an append request carries no log entries and counts as a heartbeat;
// one entry is enough to turn it into bulk traffic.
nuraft::ptr<nuraft::req_msg> Request(msg_type type, int32_t src, int32_t dst, size_t entries = 0,
                                     size_t entry_bytes = 8) {
    auto request = std::make_shared<nuraft::req_msg>(3, type, src, dst, 2, 10, 9);
    for (size_t i = 0; i < entries; i++) {
        auto data = nuraft::buffer::alloc(entry_bytes);
        request->log_entries().push_back(std::make_shared<nuraft::log_entry>(3, data));
    }
    return request;
}

// The payload half of an answer: an accepted NuRaft response at term 3 with next index 11. Its ids
// are set apart from those of the outer message, so a test can make the two disagree.
std::string Envelope(msg_type type, int32_t src, int32_t dst) {
    auto response = std::make_shared<nuraft::resp_msg>(3, type, src, dst, 11, true);
    return SerializeMurreRaftResponse(response);
}

// The answer peer 1 gives peer 2's vote request in g1, changed by `edit`.
std::string Reply(const std::function<void(RaftRpcResponseMessage&)>& edit = nullptr) {
    // The responder is the source here, so a request from 2 to 1 is answered from 1 to 2, both in
    // these fields and in the payload. Unedited, the reply passes each check of the completion, so
    // a refusal can be put down to the edit alone.
    RaftRpcResponseMessage reply("g1", 1, 2, "request_vote_response", true,
                                 Envelope(msg_type::request_vote_response, 1, 2), "",
                                 MurreReplicatedEntryClusterAbiVersion(), MurreFollowerReadLeaseRevocation());
    // An empty std::function tests false, and calling it would throw. The edit has to come before
    // serialization, since the caller gets only bytes.
    if (edit) {
        edit(reply);
    }
    return Bytes(reply);
}

struct HandlerCall {
    // Counted rather than flagged, so that a handler run twice for one request shows up as 2.
    int calls = 0;
    nuraft::ptr<nuraft::resp_msg> response;
    std::string error;
};

// Runs the completion of peer 2's vote request to peer 1 on `response`.
HandlerCall Complete(const MurreRaftHttpResponse& response,
                     nuraft::ptr<nuraft::req_msg> request = Request(msg_type::request_vote_request, 2, 1)) {
    HandlerCall call;
    MurreRaftRequestContext context;
    context.peer = {1, "r1", "murre:127.0.0.1:9"};
    context.request = std::move(request);
    context.group_id = "g1";
    context.source_raft_id = 2;
    context.target_raft_id = 1;
    // The handler writes to a local by reference, so this helper relies on the completion running
    // it before returning. A null exception leaves the error text empty, which the tests read as
    // success.
    context.handler = [&](nuraft::ptr<nuraft::resp_msg>& r, nuraft::ptr<nuraft::rpc_exception>& e) {
        call.calls++;
        call.response = r;
        call.error = e ? e->what() : "";
    };
    CompleteMurreRaftRequest(context, response);
    return call;
}

// `ok` says that an HTTP exchange took place and is separate from its status: an answer with
// status 500 still has `ok` set and must be refused on the status.
MurreRaftHttpResponse Answered(std::string body, int64_t status = 200) {
    MurreRaftHttpResponse response;
    response.ok = true;
    response.http_status = status;
    response.http_version = CURL_HTTP_VERSION_2_0;
    response.body = std::move(body);
    return response;
}

}  // namespace rpc_test

// Each row departs from a good answer in one respect, and its exact error text shows which check
// caught it. The request behind the rows is always peer 2's vote request to peer 1 in g1.
TEST(RaftRpcCompletion, EveryAnswerIsCheckedAgainstItsRequest) {
    MurreRaftHttpResponse refused;
    // No error text is set, so the message has to fall back on curl's own wording for the code,
    // here 7.
    refused.curl_code = CURLE_COULDNT_CONNECT;
    MurreRaftHttpResponse timed_out = refused;
    // 28 is curl's operation timeout. This response also brings its own error text, which must be
    // used in place of curl's generic wording.
    timed_out.curl_code = 28;
    timed_out.error = "Operation timed out";
    // A well-formed message of the wrong kind: it decodes without trouble, so the completion must
    // check the message type before reading it as a response.
    RaftRpcRequestMessage echoed("g1", 2, 1, "request_vote_request", "x", false,
                                 MurreReplicatedEntryClusterAbiVersion(), {}, {});
    const struct {
        const char* name;
        MurreRaftHttpResponse response;
        const char* error;
    } cases[] = {
        {"answered", Answered(Reply()), ""},
        {"not connected", refused,
         "Raft-over-Murre HTTP request to murre:127.0.0.1:9 failed: Couldn't connect to server,curl_code=7"},
        {"timed out", timed_out,
         "Raft-over-Murre HTTP request to murre:127.0.0.1:9 failed: Operation timed out,curl_code=28"},
        {"status", Answered("oops", 500), "Raft-over-Murre HTTP request to murre:127.0.0.1:9 returned status 500"},
        {"echoed", Answered(Bytes(echoed)), "Raft-over-Murre expected RAFT_RPC_RESPONSE, got RAFT_RPC_REQUEST"},
        {"group", Answered(Reply([](auto& r) { r.group_id = "g2"; })),
         "Raft-over-Murre response group g2 did not match request group g1"},
        {"responder", Answered(Reply([](auto& r) { r.source_raft_id = 3; })),
         "Raft-over-Murre response source raft_id 3 did not match target raft_id 1"},
        {"addressee", Answered(Reply([](auto& r) { r.target_raft_id = 5; })),
         "Raft-over-Murre response target raft_id 5 did not match source raft_id 2"},
        {"payload ids", Answered(Reply([](auto& r) { r.payload = Envelope(msg_type::request_vote_response, 3, 2); })),
         "Raft-over-Murre response payload endpoints do not match its transport envelope"},
        {"payload type", Answered(Reply([](auto& r) { r.rpc_type = "append_entries_response"; })),
         "Raft-over-Murre response RPC type does not match its payload"},
        {"request type", Answered(Reply([](auto& r) {
             // The name and the payload change together so that they agree with each other. That
             // gets the reply past the payload check and leaves only the comparison with the vote
             // request to refuse it.
             r.rpc_type = "append_entries_response";
             r.payload = Envelope(msg_type::append_entries_response, 1, 2);
         })),
         "Raft-over-Murre response RPC type does not match its request"},
        {"error type", Answered(Reply([](auto& r) {
             // An error reply has no payload and names the request's type, not the response's. An
             // append type in answer to a vote is therefore refused, and the mismatch is reported
             // instead of the peer's error.
             r.ok = false;
             r.payload.clear();
             r.rpc_type = "append_entries_request";
         })),
         "Raft-over-Murre error response RPC type does not match its request"},
        {"peer refused", Answered(Reply([](auto& r) {
             // The same shape with the matching request type: now the peer's own error text comes
             // through, behind a prefix.
             r.ok = false;
             r.payload.clear();
             r.rpc_type = "request_vote_request";
             r.error = "Raft-over-Murre listener is not running";
         })),
         "Raft-over-Murre request failed: Raft-over-Murre listener is not running"},
    };
    for (const auto& c : cases) {
        // The completion gives back one in-flight request, but nothing was sent here to count it.
        // Seeding the shared gauge with 1 lets each row see it fall to exactly 0, on success and
        // failure alike.
        Counters().inflight.store(1);
        auto call = Complete(c.response);
        EXPECT_EQ(call.calls, 1) << c.name;
        EXPECT_EQ(call.error, c.error) << c.name;
        // The handler gets either a response or an error, never both: a row whose expected error
        // is empty must have a response, and the others must not.
        EXPECT_EQ(call.response != nullptr, *c.error == 0) << c.name;
        EXPECT_EQ(Counters().inflight.load(), 0u) << c.name;
        if (*c.error) {
            EXPECT_EQ(MurreRaftTransportLastFailure(), c.error) << c.name;
        }
    }
    // Bytes that are no Murre message, and a request whose own ids disagree with the context.
    EXPECT_FALSE(Complete(Answered("garbage")).error.empty());
    // The reply is good and the context still says 2 to 1, but the request says it came from 4.
    // The completion has to compare the request with its context too, not just the answer.
    EXPECT_EQ(Complete(Answered(Reply()), Request(msg_type::request_vote_request, 4, 1)).error,
              "Raft-over-Murre completion request endpoints do not match its transport envelope");
}

// The leader's follower-lease grants echo the follower's newest stamp: only accepted answers
// hand theirs on.
TEST(RaftRpcCompletion, AnAcceptedAnswerHandsOnItsResponderStamp) {
    // `seen` lists the expected callbacks as pairs of peer id and stamp. An unstamped answer must
    // cause no callback at all, rather than one with stamp 0.
    const struct {
        const char* name;
        std::string body;
        std::vector<std::pair<uint64_t, uint64_t>> seen;
    } cases[] = {
        {"stamped", Reply([](auto& r) { r.responder_stamp = 77; }), {{1, 77}}},
        {"unstamped", Reply(), {}},
        {"refused", Reply([](auto& r) {
             r.ok = false;
             r.payload.clear();
             r.rpc_type = "request_vote_request";
             // The refusal carries a stamp on purpose: 78 must not reach the callback, although
             // the reply itself is well formed.
             r.responder_stamp = 78;
         }),
         {}},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<uint64_t, uint64_t>> seen;
        MurreRaftRequestContext context;
        context.peer = {1, "r1", "murre:127.0.0.1:9"};
        context.request = Request(msg_type::request_vote_request, 2, 1);
        context.group_id = "g1";
        context.source_raft_id = 2;
        context.target_raft_id = 1;
        context.handler = [](nuraft::ptr<nuraft::resp_msg>&, nuraft::ptr<nuraft::rpc_exception>&) {};
        context.responder_stamp = [&](uint64_t peer, uint64_t stamp) { seen.emplace_back(peer, stamp); };
        Counters().inflight.store(1);
        CompleteMurreRaftRequest(context, Answered(c.body));
        EXPECT_EQ(seen, c.seen) << c.name;
    }
}

// The rows cover two choices of the encoder. An endpoint with id 0 takes its target from the
// request, so destination 7 gives target 7. An append is bulk only when it has log entries, while
// a snapshot is bulk even without them.
TEST(RaftRpcCompletion, TheRequestMessageNamesItsTargetAndClass) {
    const struct {
        nuraft::ptr<nuraft::req_msg> request;
        uint64_t endpoint_id;
        uint64_t target;
        const char* type;
        bool bulk;
    } cases[] = {
        {Request(msg_type::append_entries_request, 2, 1), 1, 1, "append_entries_request", false},
        {Request(msg_type::append_entries_request, 2, 1, 1), 1, 1, "append_entries_request", true},
        {Request(msg_type::install_snapshot_request, 2, 7), 0, 7, "install_snapshot_request", true},
        {Request(msg_type::request_vote_request, 2, 1), 1, 1, "request_vote_request", false},
    };
    for (const auto& c : cases) {
        // An output of the encoder. None of the rows expects 0, so an encoder that left it unset
        // would fail the comparison.
        uint64_t target = 0;
        std::string body =
            MurreEncodeRaftRpcRequest("g1", 2, {c.endpoint_id, "r1", "murre:127.0.0.1:9"}, *c.request, target, {});
        auto message = MurreMessage::FromBytes(reinterpret_cast<const_data_ptr_t>(body.data()), body.size());
        auto& request = message->Cast<RaftRpcRequestMessage>();
        EXPECT_EQ(target, c.target);
        EXPECT_EQ(request.target_raft_id, c.target);
        EXPECT_EQ(request.rpc_type, c.type);
        EXPECT_EQ(request.bulk_rpc, c.bulk) << c.type;
        // Running the receiver's check on the sender's bytes ties the two ends together: ids, type
        // name and bulk class must follow the same rules on both.
        auto binding = BindMurreRaftRpcEnvelope(request);
        EXPECT_EQ(binding.reason, "") << c.type;
    }
}

namespace rpc_test {

// A Raft server stand-in: answers each request as its type's response, after `delay`.
struct Responder final : nuraft::msg_handler {
    // Atomic because the server's side increments it while a test thread polls it.
    std::atomic<int> calls{0};
    // A plain field, so it has to be set before the first request can arrive.
    std::chrono::milliseconds delay{0};
    nuraft::ptr<nuraft::resp_msg> process_req(nuraft::req_msg& request, const nuraft::req_ext_params&) override {
        // Counted before the sleep, so a test that sees 1 knows the request is inside the handler
        // and still unanswered for the length of the delay.
        calls++;
        std::this_thread::sleep_for(delay);
        // NuRaft numbers each of the response types used here directly after its request, so
        // request_vote_request, 1, becomes request_vote_response, 2. Source and destination are
        // swapped as well, since the client's completion refuses an answer whose ids do not mirror
        // the request.
        return std::make_shared<nuraft::resp_msg>(request.get_term(),
                                                  static_cast<msg_type>(static_cast<int>(request.get_type()) + 1),
                                                  request.get_dst(), request.get_src(), 11, true);
    }
};

// The Murre server's Raft dispatch as a node runs it: bind, check the peer, route.
MurreMessageDispatch RaftDispatch() {
    return [](const std::string& body) {
        auto message = MurreMessage::FromBytes(reinterpret_cast<const_data_ptr_t>(body.data()), body.size());
        auto& request = message->Cast<RaftRpcRequestMessage>();
        auto binding = BindMurreRaftRpcEnvelope(request);
        // A message whose envelope and payload disagree never reaches a listener. Such a defect is
        // thrown, whereas a refusal by the routing comes back as an ordinary reply with `ok`
        // false.
        if (!binding.reason.empty()) {
            throw InvalidInputException(binding.reason);
        }
        return Bytes(*HandleMurreRaftRpcRequest(request, binding.request));
    };
}

// Turns the callback interface into a blocking call and reports how often the handler ran.
// `timeout_ms` is handed to the client; the wait itself has no limit, so it depends on the client
// calling the handler on failure too.
HandlerCall Send(nuraft::rpc_client& client, nuraft::ptr<nuraft::req_msg> request, uint64_t timeout_ms = 5000) {
    std::promise<HandlerCall> done;
    auto future = done.get_future();
    // Shared and captured by value, so the counter outlives this function if a second call comes
    // late. The promise is captured by reference and is therefore touched by the first call only;
    // setting it twice would also throw.
    auto calls = std::make_shared<std::atomic<int>>(0);
    nuraft::rpc_handler handler = [&, calls](nuraft::ptr<nuraft::resp_msg>& r, nuraft::ptr<nuraft::rpc_exception>& e) {
        if ((*calls)++ == 0) {
            done.set_value(HandlerCall{1, r, e ? e->what() : ""});
        }
    };
    client.send(request, handler, timeout_ms);
    auto call = future.get();
    // Leaves a surplus second call a short time to arrive before the count is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    call.calls = calls->load();
    return call;
}

}  // namespace rpc_test

TEST(RaftRpcPath, AVoteAndAHeartbeatTravelToTheListenerAndBack) {
    auto server = StartServer("r1", RaftDispatch());
    auto responder = std::make_shared<Responder>();
    auto listener = std::make_shared<MurreRaftListener>("g1", 1);
    nuraft::ptr<nuraft::msg_handler> handler = responder;
    listener->listen(handler);
    const std::string uri = "murre:127.0.0.1:" + std::to_string(server->ListenUri().port);
    MurreRaftClientFactory factory("g1", 2, {{1, "r1", uri}}, Cert("r2"), Key("r2"), Ca());
    auto client = factory.create_client("1");
    // Asking again for the same endpoint must give the same client, not another one beside it. The
    // next line shows that the node id is accepted as well as the raft id.
    EXPECT_EQ(client, factory.create_client("1"));
    EXPECT_NE(factory.create_client("r1"), nullptr);

    // The counters are shared by the whole process, so the test compares with a starting value.
    // After a vote and an empty append the count is up by exactly one: the vote does not count as
    // a heartbeat.
    const uint64_t received = Counters().heartbeat_received.load();
    auto vote = Send(*client, Request(msg_type::request_vote_request, 2, 1));
    EXPECT_EQ(vote.calls, 1);
    ASSERT_NE(vote.response, nullptr) << vote.error;
    EXPECT_EQ(vote.response->get_type(), msg_type::request_vote_response);
    auto heartbeat = Send(*client, Request(msg_type::append_entries_request, 2, 1));
    ASSERT_NE(heartbeat.response, nullptr) << heartbeat.error;
    EXPECT_EQ(Counters().heartbeat_received.load(), received + 1);
    EXPECT_EQ(Counters().inflight.load(), 0u);
    EXPECT_EQ(Counters().heartbeat_inflight.load(), 0u);

    // Another group's message is refused by the routing, and the refusal reaches the handler.
    MurreRaftClientFactory other("g9", 2, {{1, "r1", uri}}, Cert("r2"), Key("r2"), Ca());
    // The message is consistent in itself, so it passes the envelope check; only the lookup of g9
    // with raft id 1 fails. The server records the reason as its last rejection, and the client
    // sees the same text behind a prefix.
    auto refused = Send(*other.create_client("1"), Request(msg_type::request_vote_request, 2, 1));
    EXPECT_EQ(refused.calls, 1);
    EXPECT_EQ(refused.error, "Raft-over-Murre request failed: Raft-over-Murre listener is not registered");
    EXPECT_EQ(MurreRaftTransportLastRejection(), "Raft-over-Murre listener is not registered");
    listener->stop();
}

// Stopping has two effects to tell apart: a request already inside the listener is waited for and
// then refused, while a later one no longer finds the listener.
TEST(RaftRpcPath, StoppingDuringALongRequestWaitsAndRefusesItsAnswer) {
    auto server = StartServer("r1", RaftDispatch());
    auto responder = std::make_shared<Responder>();
    responder->delay = std::chrono::milliseconds(400);
    auto listener = std::make_shared<MurreRaftListener>("g1", 1);
    nuraft::ptr<nuraft::msg_handler> handler = responder;
    listener->listen(handler);
    const std::string uri = "murre:127.0.0.1:" + std::to_string(server->ListenUri().port);
    MurreRaftClientFactory factory("g1", 2, {{1, "r1", uri}}, Cert("r2"), Key("r2"), Ca());
    auto client = factory.create_client("1");
    // Send blocks until the answer arrives, so it needs a thread of its own while this one stops
    // the listener.
    std::future<HandlerCall> call =
        std::async(std::launch::async, [&] { return Send(*client, Request(msg_type::request_vote_request, 2, 1)); });
    // Without this wait the stop could win the race, and the vote would be refused as unregistered
    // instead of as interrupted.
    while (responder->calls.load() == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // With a request inside, the attempt must fail without waiting and leave the listener to the
    // blocking stop below.
    EXPECT_FALSE(listener->TryStopIfIdle());
    listener->stop();  // waits for the request
    auto answered = call.get();
    EXPECT_EQ(answered.calls, 1);
    // The responder did accept the vote, but its answer was ready only after the stop had begun,
    // so the client must get the refusal in its place.
    EXPECT_EQ(answered.error, "Raft-over-Murre request failed: Raft-over-Murre listener fail-stopped during request");
    EXPECT_EQ(Send(*client, Request(msg_type::request_vote_request, 2, 1)).error,
              "Raft-over-Murre request failed: Raft-over-Murre listener is not registered");
}

// A request needs a completion slot before it is sent. With none left, the handler must be told
// inside `send`, and the in-flight gauge must not move.
TEST(RaftRpcPath, AFullCompletionLaneFailsAtOnceAndSendsNothing) {
    Blackhole hole;
    MurreRaftClientFactory factory("full-lane", 2, {{1, "r1", "murre:127.0.0.1:" + std::to_string(hole.port)}},
                                   Cert("r2"), Key("r2"), Ca());
    auto client = factory.create_client("1");
    std::vector<MurreRaftCompletionHandle> held;
    // Takes slots until a null handle says the lane is full. The handles are kept so that the lane
    // stays full during the send. The group name is used by no other test here, so their lanes are
    // not drained.
    while (auto reservation = MurreReserveRaftCompletion("full-lane", false)) {
        held.push_back(reservation);
    }
    const uint64_t failed = Counters().rpc_failed.load();
    const uint64_t inflight = Counters().inflight.load();
    // A plain int is enough because the handler is expected on this thread, inside `send`.
    int calls = 0;
    std::string error;
    nuraft::rpc_handler handler = [&](nuraft::ptr<nuraft::resp_msg>&, nuraft::ptr<nuraft::rpc_exception>& e) {
        calls++;
        error = e ? e->what() : "";
    };
    auto vote = Request(msg_type::request_vote_request, 2, 1);
    client->send(vote, handler, 1000);
    EXPECT_EQ(calls, 1);  // on this thread, before send returned
    EXPECT_EQ(error, MurreRaftCompletionOverloadedError("full-lane", false));
    EXPECT_EQ(Counters().rpc_failed.load(), failed + 1);
    EXPECT_EQ(Counters().inflight.load(), inflight);
    for (auto& reservation : held) {
        // No request will ever complete these reservations, so the slots have to be given back by
        // hand.
        MurreAbandonRaftCompletionReservation(reservation);
    }
}

TEST(RaftRpcBinding, EachDefectHasItsReason) {
    // The payload's ids and type are chosen here and those of the outer message in the next
    // helper, which lets a row set one against the other.
    auto envelope = [](msg_type type, int32_t src, int32_t dst, size_t entries = 0) {
        return SerializeMurreRaftRequest(Request(type, src, dst, entries));
    };
    auto message = [&](uint64_t src, uint64_t dst, std::string rpc_type, std::string payload, bool bulk) {
        return RaftRpcRequestMessage("g1", src, dst, std::move(rpc_type), std::move(payload), bulk,
                                     MurreReplicatedEntryClusterAbiVersion(), {}, {});
    };
    const std::string vote = envelope(msg_type::request_vote_request, 2, 1);
    // With both ids 0 the source is named, so it is checked first. The two large ids guard against
    // narrowing: 2^32+2 cut to 32 bits is 2, the payload's source, and INT32_MIN read as unsigned
    // 32 bits is 2^31. Both must still count as mismatches.
    const struct {
        const char* name;
        RaftRpcRequestMessage message;
        const char* reason;
    } cases[] = {
        {"both ids 0", message(0, 0, "request_vote_request", vote, false), "source_raft_id_required"},
        {"target 0", message(2, 0, "request_vote_request", vote, false), "target_raft_id_required"},
        {"garbage", message(2, 1, "request_vote_request", "garbage", false), "payload_invalid"},
        {"source", message(3, 1, "request_vote_request", vote, false), "source_raft_id_mismatch"},
        {"target", message(2, 4, "request_vote_request", vote, false), "target_raft_id_mismatch"},
        {"source 2^32+2", message((1ull << 32) + 2, 1, "request_vote_request", vote, false), "source_raft_id_mismatch"},
        {"source 2^31",
         message(1ull << 31, 1, "request_vote_request", envelope(msg_type::request_vote_request, INT32_MIN, 1), false),
         "source_raft_id_mismatch"},
        {"type", message(2, 1, "pre_vote_request", vote, false), "rpc_type_mismatch"},
        {"unknown type", message(2, 1, "unknown (30)", vote, false), "rpc_type_mismatch"},
        {"heartbeat as bulk",
         message(2, 1, "append_entries_request", envelope(msg_type::append_entries_request, 2, 1), true),
         "bulk_class_mismatch"},
        {"append not bulk",
         message(2, 1, "append_entries_request", envelope(msg_type::append_entries_request, 2, 1, 1), false),
         "bulk_class_mismatch"},
        {"snapshot not bulk",
         message(2, 1, "install_snapshot_request", envelope(msg_type::install_snapshot_request, 2, 1), false),
         "bulk_class_mismatch"},
        {"vote", message(2, 1, "request_vote_request", vote, false), ""},
    };
    for (const auto& c : cases) {
        auto binding = BindMurreRaftRpcEnvelope(c.message);
        EXPECT_EQ(binding.reason, c.reason) << c.name;
        EXPECT_FALSE(binding.join_cluster) << c.name;
    }
    // Callers test the reason before using the request, because a payload that does not decode
    // leaves the pointer null.
    EXPECT_EQ(BindMurreRaftRpcEnvelope(message(2, 1, "garbage", "garbage", false)).request, nullptr);
    // Joining a cluster is not a defect: the reason stays empty and a separate flag marks the
    // request, so a caller has to look at both.
    auto join = BindMurreRaftRpcEnvelope(
        message(2, 1, "join_cluster_request", envelope(msg_type::join_cluster_request, 2, 1), false));
    EXPECT_EQ(join.reason, "");
    EXPECT_TRUE(join.join_cluster);
}

TEST(RaftRpcListener, OneLiveListenerPerKey) {
    EXPECT_EQ(MurreRaftListenerKey("g1", 3), "g1#3");
    auto responder = std::make_shared<Responder>();
    nuraft::ptr<nuraft::msg_handler> handler = responder;
    nuraft::ptr<nuraft::msg_handler> empty;
    auto first = std::make_shared<MurreRaftListener>("keyed", 3);
    // The refused call must not occupy the key either, as the same listener registers under it on
    // the next line.
    EXPECT_THROW(first->listen(empty), InvalidInputException);
    first->listen(handler);
    first->listen(handler);  // the entry already resolves to itself
    auto second = std::make_shared<MurreRaftListener>("keyed", 3);
    // Caught by hand because the text matters too. RawMessage gives the message without the type
    // and formatting that DuckDB adds to `what()`.
    try {
        second->listen(handler);
        FAIL() << "a second listener registered";
    } catch (const InvalidInputException& error) {
        EXPECT_EQ(ErrorData(error).RawMessage(),
                  "Raft-over-Murre listener is already registered for group 'keyed' raft_id 3");
    }
    // This is the only reference the test holds, so the registry must not keep the listener alive,
    // or the key would stay taken and the next `listen` would throw.
    first.reset();  // destruction stops it
    second->listen(handler);
    // Nothing is running, so the attempt succeeds and frees the key, which the request below
    // depends on.
    EXPECT_TRUE(second->TryStopIfIdle());

    // A key whose listener is gone answers as unregistered.
    auto message = RaftRpcRequestMessage("keyed", 2, 3, "request_vote_request", "", false,
                                         MurreReplicatedEntryClusterAbiVersion(), {}, {});
    // Called directly, without the envelope check, which is why the empty payload does not matter.
    // The reply swaps the ids, 2 to 3 becoming 3 to 2, as the client's completion demands.
    auto reply = HandleMurreRaftRpcRequest(message, Request(msg_type::request_vote_request, 2, 3));
    auto& response = reply->Cast<RaftRpcResponseMessage>();
    EXPECT_FALSE(response.ok);
    EXPECT_EQ(response.source_raft_id, 3u);
    EXPECT_EQ(response.target_raft_id, 2u);
    EXPECT_EQ(response.error, "Raft-over-Murre listener is not registered");
}

TEST(RaftClientFactory, EndpointsResolveToClientsOrRefusals) {
    MurreRaftClientFactory factory("g1", 1, {{3, "n2", "murre:127.0.0.1:1"}}, "/dev/null", "/dev/null", "/dev/null",
                                   [](const std::string& endpoint) {
                                       // An empty string means that the resolver does not know the
                                       // endpoint; it then counts as having no verified identity
                                       // and is refused.
                                       return endpoint == "murre:127.0.0.1:7" ? std::string("n7") : std::string();
                                   });
    auto by_uri = factory.create_client("murre:127.0.0.1:1");
    EXPECT_EQ(by_uri->get_id(), 3u);
    EXPECT_FALSE(by_uri->is_abandoned());
    EXPECT_EQ(factory.create_client("murre:127.0.0.1:1"), by_uri);

    // An unusable endpoint gives a client, not a null or an exception. It is abandoned from the
    // start, has id 0, and its `send` reports the reason once before returning, so the locals can
    // be read straight away.
    auto refusal = [&](const std::string& endpoint) {
        auto client = factory.create_client(endpoint);
        EXPECT_TRUE(client->is_abandoned()) << endpoint;
        EXPECT_EQ(client->get_id(), 0u);
        std::string error;
        int calls = 0;
        nuraft::rpc_handler handler = [&](nuraft::ptr<nuraft::resp_msg>&, nuraft::ptr<nuraft::rpc_exception>& e) {
            calls++;
            error = e ? e->what() : "";
        };
        auto request = Request(msg_type::request_vote_request, 1, 3);
        client->send(request, handler, 10);
        EXPECT_EQ(calls, 1);
        return error;
    };
    // rfind with position 0 is a prefix test: only the start of the message is fixed here.
    EXPECT_EQ(refusal("http://x").rfind("Unknown Raft-over-Murre peer endpoint 'http://x': ", 0), 0u);
    EXPECT_EQ(refusal("murre:127.0.0.1:5"),
              "Unknown Raft-over-Murre peer endpoint 'murre:127.0.0.1:5': missing verified peer identity for mTLS "
              "server certificate binding");
    // A resolver's answer, and an identity learned from an update, give real clients with raft id 0.
    auto resolved = std::dynamic_pointer_cast<MurreRaftClient>(factory.create_client("murre:127.0.0.1:7"));
    ASSERT_NE(resolved, nullptr);
    EXPECT_EQ(resolved->Peer().node_id, "n7");
    EXPECT_EQ(resolved->get_id(), 0u);
    // The same endpoint was refused above, so a refusal must not be remembered once the peer's
    // identity is known.
    factory.AddOrUpdatePeer({4, "n5", "murre:127.0.0.1:5"});
    auto learned = std::dynamic_pointer_cast<MurreRaftClient>(factory.create_client("murre:127.0.0.1:5"));
    ASSERT_NE(learned, nullptr);
    EXPECT_EQ(learned->Peer().node_id, "n5");

    // The node id must be a host name before it goes near a URL.
    for (const char* node : {"", "a:1:evil:443", "*.nodes"}) {
        // Constructing the factory does not throw; the name is checked when a client is asked for.
        // An empty name, one with colons that could pass for extra host and port fields, and a
        // wildcard are all refused.
        MurreRaftClientFactory bad("g1", 1, {{3, node, "murre:127.0.0.1:1"}}, "/dev/null", "/dev/null", "/dev/null");
        EXPECT_THROW(bad.create_client("3"), InvalidInputException) << node;
    }
    EXPECT_EQ(MurreRaftClientFactoryReaddressProbe(), "node_key_stale=false,raft_key_stale=false");
}

namespace rpc_test {

// One row of a raft-peer's status.
std::string PeerStatusRow(PeerProcess& peer, const std::string& name) {
    std::string value;
    // Command returns the first row; the rest are still waiting in the peer's output.
    std::string first = peer.Command("status");
    char line[512];
    // Reads all 81 rows even after a match. Rows left behind would be taken for the answer to the
    // next command, and asking for more than the peer prints would block, so this number must
    // follow the length of the status output.
    for (int row = 0; row < 81; row++) {
        std::string text = row == 0 ? first + "\n" : (std::fgets(line, sizeof(line), peer.out) ? line : "");
        auto tab = text.find('\t');
        if (tab != std::string::npos && text.compare(0, tab, name) == 0) {
            // Drops the name, the tab and the final newline: in "ab\t3\n" the tab is at 2 and the
            // size is 5, so 5 - 2 - 2 = 1 character, "3", is kept. A name that does not occur
            // gives an empty string.
            value = text.substr(tab + 1, text.size() - tab - 2);
        }
    }
    return value;
}

}  // namespace rpc_test

TEST(RaftClientFactory, AFailingHandlerStopsNothingAndAFailedPeerClientIsReplaced) {
    PeerProcess peer(RaftPeerArgs({"--handler", "sleep:1000"}));
    ASSERT_NE(peer.port, 0);
    MurreRaftClientFactory factory("g1", 2, {{1, "r1", "murre:127.0.0.1:" + std::to_string(peer.port)}}, Cert("r2"),
                                   Key("r2"), Ca());
    auto client = factory.create_client("1");

    std::promise<void> thrown;
    // The promise is set before the throw, so the test can go on while the exception unwinds into
    // the transport. It has to be stopped there; the vote sent next shows that the client still
    // works.
    nuraft::rpc_handler throwing = [&](nuraft::ptr<nuraft::resp_msg>&, nuraft::ptr<nuraft::rpc_exception>&) {
        thrown.set_value();
        throw std::runtime_error("handler refused");
    };
    auto first = Request(msg_type::request_vote_request, 2, 1);
    client->send(first, throwing, 5000);
    thrown.get_future().get();
    EXPECT_FALSE(client->is_abandoned());
    ASSERT_NE(Send(*client, Request(msg_type::request_vote_request, 2, 1)).response, nullptr);

    // The worker's multi handle fails while a vote waits at the peer: with no descriptors left to
    // the process, curl_multi_poll cannot poll the connection.
    const uint64_t inflight = Counters().inflight.load();
    auto in_flight =
        std::async(std::launch::async, [&] { return Send(*client, Request(msg_type::request_vote_request, 2, 1)); });
    // The peer has by now counted the vote with the throwing handler and the answered one, so 3
    // means that this vote has arrived. Lowering the limit sooner could break the sending instead
    // of the wait for the answer.
    while (PeerStatusRow(peer, "raft_transport_rpc_received") != "3") {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit none = saved;
    // Only the soft limit drops, so the process may raise it again. Open descriptors stay open,
    // but poll refuses a set larger than the limit.
    none.rlim_cur = 0;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    // The wait is bounded so that the limit is restored even if the client is never abandoned.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!client->is_abandoned() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Restored before the next check, since a failing ASSERT leaves the test at once and would
    // leave the process unable to open files or sockets.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(client->is_abandoned());
    auto failed = in_flight.get();
    EXPECT_EQ(failed.calls, 1);
    EXPECT_EQ(failed.response, nullptr);
    EXPECT_NE(failed.error.find("curl_multi_poll failed"), std::string::npos) << failed.error;
    // The vote that was cut off must leave the gauge too, just as an answered one does.
    EXPECT_EQ(Counters().inflight.load(), inflight);
    // The old client refuses at once; the factory hands out a new one that reaches the peer.
    EXPECT_NE(Send(*client, Request(msg_type::request_vote_request, 2, 1)).error, "");
    // The factory keeps its clients, so it has to notice that the one it holds is abandoned; a
    // live one would be handed out again.
    auto replacement = factory.create_client("1");
    EXPECT_NE(replacement, client);
    EXPECT_FALSE(replacement->is_abandoned());
    auto answered = Send(*replacement, Request(msg_type::request_vote_request, 2, 1));
    EXPECT_EQ(answered.calls, 1);
    ASSERT_NE(answered.response, nullptr) << answered.error;
    EXPECT_EQ(answered.response->get_type(), msg_type::request_vote_response);
}

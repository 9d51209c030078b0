// The multi-group transport: groups and their peers, the per-group factories and clients, lease
// material on appends, and heartbeat batching against raft-peer answering well and badly.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <thread>

#include "duckdb/common/serializer/memory_stream.hpp"
#include "extensions/murre/transport/multi_raft_http_client.hpp"
#include "extensions/murre/transport/multi_raft_transport_probes.hpp"
#include "extensions/murre/transport/raft_rpc_dispatch.hpp"
#include "extensions/murre/transport/raft_transport_counters.hpp"
#include "extensions/murre/transport/raft_transport_status.hpp"
#include "extensions/murre/transport/tests/raft_transport_test_support.hpp"
#include "extensions/murre/wire/murre_session_messages.hpp"

namespace duckdb {
// Stops a client as a multi-handle failure would.
struct MurreRaftHttpClientTestAccess {
    static void Stop(MurreRaftHttpClient& client) { client.FailAndStop(kMurreRaftHttpStopping, "stopped by the test"); }
    // Whoever posts to the client waits while this is held.
    static std::mutex& QueueMutex(MurreRaftHttpClient& client) { return client.queue_mutex_; }
};
}  // namespace duckdb

using namespace duckdb;
using namespace duckdb::raft_test;
namespace multi_test {}
using namespace multi_test;

namespace multi_test {

using Clock = std::chrono::steady_clock;

// Accepts whatever request it is given, with no raft server behind it, so the batch receiving test
// can see a valid heartbeat answered through a listener.
class ScriptedAcceptor final : public nuraft::msg_handler {
   public:
    nuraft::ptr<nuraft::resp_msg> process_req(nuraft::req_msg& request, const nuraft::req_ext_params&) override {
        // Relies on NuRaft numbering a response right after its request: append_entries_request is
        // 3 and append_entries_response is 4. A request type outside such a pair would get a wrong
        // answer type.
        auto type = static_cast<nuraft::msg_type>(static_cast<int>(request.get_type()) + 1);
        // The answer goes back the way the request came, so source and destination change places.
        // The next index is one past the request's last log index: a heartbeat with last index 0
        // is answered with 1.
        return std::make_shared<nuraft::resp_msg>(request.get_term(), type, request.get_dst(), request.get_src(),
                                                  request.get_last_log_idx() + 1, true);
    }
};

// Held by shared_ptr because CreateClientFactory needs shared ownership of the transport. The
// default id 2 is also the source id Heartbeat writes and the id raft-peer accepts for r2; a test
// that changes one of them has to think of the others.
std::shared_ptr<MurreMultiRaftHttpTransport> Transport(uint64_t raft_id = 2) {
    return std::make_shared<MurreMultiRaftHttpTransport>(raft_id, Cert("r2"), Key("r2"), Ca(), nullptr);
}

MurreMultiRaftPeer Peer(uint16_t port, const std::string& node = "r1", uint64_t raft_id = 1) {
    return MurreMultiRaftPeer{node, "murre:127.0.0.1:" + std::to_string(port), raft_id};
}

// An append request without entries is what the transport batches as a heartbeat; pushing a log
// entry onto it makes it an ordinary append. The three zeros are last log term, last log index and
// commit index.
nuraft::ptr<nuraft::req_msg> Heartbeat(int32_t src = 2, int32_t dst = 1) {
    return std::make_shared<nuraft::req_msg>(1, nuraft::msg_type::append_entries_request, src, dst, 0, 0, 0);
}

// A failed lookup yields a client that rejects, not a null pointer, so the two kinds are told
// apart by type. A null client would also come out as "live", which is why tests that care assert
// the pointer first.
std::string RejectionOf(const nuraft::ptr<nuraft::rpc_client>& client) {
    auto* rejecting = dynamic_cast<MurreMultiRaftHttpRejectingClient*>(client.get());
    return rejecting ? rejecting->Reason() : std::string("live");
}

// Handler calls of many requests; each must come exactly once.
struct Outcomes {
    // Guards calls and errors, which handlers write from other threads. Tests read errors without
    // it only after ExpectEachOnce has seen all the calls come in.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> calls;
    std::vector<std::string> errors;

    // Both vectors get their final size here and are not resized later, so the index a handler has
    // captured stays valid.
    explicit Outcomes(size_t n) : calls(n, 0), errors(n) {}
    // The handler captures this object by pointer, so the Outcomes must outlive the last call. A
    // test therefore waits for its requests before it leaves the scope.
    nuraft::rpc_handler Handler(size_t i) {
        return [this, i](nuraft::ptr<nuraft::resp_msg>& response, nuraft::ptr<nuraft::rpc_exception>& error) {
            std::lock_guard<std::mutex> lock(mutex);
            calls[i]++;
            // An empty string means a response came without an error. It is also the initial
            // value, so it says success only together with a call count above zero.
            errors[i] = error ? error->what() : (response ? "" : "no response");
            changed.notify_all();
        };
    }
    // True as soon as each request has been called at least once, false if the limit passes first.
    // It cannot notice a second call; that is left to ExpectEachOnce.
    bool WaitAll(std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, limit, [&] {
            for (int c : calls) {
                if (c == 0) {
                    return false;
                }
            }
            return true;
        });
    }
    // Waits a little more, so that a second call would show.
    void ExpectEachOnce() {
        // ASSERT_TRUE returns from this helper only: after a timeout the test is marked failed but
        // goes on with its own checks.
        ASSERT_TRUE(WaitAll());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Taken again because a late second call could be writing at this very moment.
        std::lock_guard<std::mutex> lock(mutex);
        for (size_t i = 0; i < calls.size(); i++) {
            EXPECT_EQ(calls[i], 1) << "request " << i;
        }
    }
};

// Reads both gauges when constructed, so it has to be made before the first send; otherwise
// requests in flight would be part of the baseline. The counters belong to the whole process,
// hence the comparison with earlier values and not with zero.
struct Gauges {
    uint64_t inflight = Counters().inflight.load();
    uint64_t heartbeat_inflight = Counters().heartbeat_inflight.load();
    void ExpectBack() const {
        EXPECT_EQ(Counters().inflight.load(), inflight);
        EXPECT_EQ(Counters().heartbeat_inflight.load(), heartbeat_inflight);
    }
};

// raft-peer as r1 (raft id 1) serving g1…gN for r2 (raft id 2).
std::unique_ptr<PeerProcess> StartPeer(int groups, const std::string& batch_reply = "ok",
                                       std::vector<std::string> extra = {}) {
    // StartPeer(3, "short") gives --groups 3 --batch-reply short. What is in extra comes after
    // these.
    std::vector<std::string> args = {"--groups", std::to_string(groups), "--batch-reply", batch_reply};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<PeerProcess>(RaftPeerArgs(args));
}

// Heartbeats from groups g1…gN to one peer, sent together so that they share a batch.
void SendHeartbeats(MurreMultiRaftHttpTransport& transport, const MurreMultiRaftPeer& peer, size_t groups,
                    Outcomes& outcomes, int32_t src = 2) {
    // All clients are made before the first send. Mixing the two would put the cost of setting up
    // a group between the sends, and the heartbeats could miss the 20 ms window in which they
    // share a batch.
    std::vector<nuraft::ptr<nuraft::rpc_client>> clients;
    for (size_t g = 1; g <= groups; g++) {
        const std::string group = "g" + std::to_string(g);
        // Each group gets the same peer. That makes their clients share the node's HTTP client and
        // lets one batch carry heartbeats of different groups.
        transport.SetGroupPeers(group, {peer});
        clients.push_back(transport.CreateClientFactory(group)->create_client(peer.node_id));
    }
    // Counts from 0 while the group names count from 1: outcome 0 belongs to g1, outcome 1 to g2.
    for (size_t g = 0; g < groups; g++) {
        auto request = Heartbeat(src, static_cast<int32_t>(peer.raft_id));
        auto handler = outcomes.Handler(g);
        // send takes the request and the handler by non-const reference, so both need a name. The
        // 0 is the send timeout; without one the heartbeat waits for the ordinary batch window.
        clients[g]->send(request, handler, 0);
    }
}

TEST(MultiRaftTransport, ConstructionAndRegistrationRefusals) {
    try {
        // The certificate paths are empty too, yet the message must be about the raft id: that
        // check comes first.
        MurreMultiRaftHttpTransport(0, "", "", "", nullptr);
        FAIL();
    } catch (const InvalidInputException& error) {
        EXPECT_NE(std::string(error.what()).find("requires a non-zero local raft id"), std::string::npos);
    }
    try {
        // Only the key is left out; one empty path among the three is enough for a refusal.
        MurreMultiRaftHttpTransport(1, "c", "", "a", nullptr);
        FAIL();
    } catch (const InvalidInputException& error) {
        EXPECT_NE(std::string(error.what()).find("requires mTLS cert_file, key_file, and client_ca_file"),
                  std::string::npos);
    }
    // The factory is tied to the transport through shared_from_this, which throws bad_weak_ptr
    // when no shared_ptr owns the object.
    auto unshared = std::make_unique<MurreMultiRaftHttpTransport>(1, "c", "k", "a", nullptr);
    EXPECT_THROW(unshared->CreateClientFactory("g1"), std::bad_weak_ptr);

    auto transport = Transport();
    auto factory = transport->CreateClientFactory("g1");
    transport->SetGroupPeers("g1", {Peer(1)});
    // The last entry also has a foreign scheme and raft id 0, but the absent node id is what has
    // to be reported.
    for (auto bad : {MurreMultiRaftPeer{"", "murre:127.0.0.1:1", 1}, MurreMultiRaftPeer{"r1", "", 1},
                     MurreMultiRaftPeer{"", "https://n2:1234", 0}}) {
        try {
            // The good r3 stands before the bad entry on purpose: storing peers one by one while
            // checking them would leave r3 behind, and the lookup after the loop would find it.
            transport->SetGroupPeers("g1", {Peer(9, "r3", 3), bad});
            FAIL() << bad.node_id << " " << bad.uri;
        } catch (const InvalidInputException& error) {
            EXPECT_NE(std::string(error.what()).find("require both node_id and uri"), std::string::npos);
        }
    }
    // Nothing of a refused list was stored.
    EXPECT_EQ(RejectionOf(factory->create_client("r3")).find("unknown Multi-Raft HTTP/2 peer endpoint"), 0u);
    // An empty group id is refused with another exception type than a bad peer, so a caller
    // catching only InvalidInputException would let it through.
    EXPECT_THROW(transport->SetGroupPeers("", {Peer(1)}), std::invalid_argument);

    std::vector<MurreMultiRaftPeer> many;
    // i ends at 9999, so the ports run from 1000 to 10999 and the raft ids from 10 to 10009.
    // Names, uris and ids are all distinct, and no entry can hide another.
    for (int i = 0; i < 10000; i++) {
        many.push_back(Peer(static_cast<uint16_t>(1000 + i % 50000), "p" + std::to_string(i), 10 + i));
    }
    transport->SetGroupPeers("big", many);
    EXPECT_EQ(transport->PeersForGroup("big").size(), 10000u);
    EXPECT_EQ(transport->SharedHttpClientCount(), 0u);  // clients come only when asked for
}

// Closing a group keeps its peers, so the factory reports the stop itself; fail-stopping drops
// them, so the lookup fails first. Setting peers again does not reopen a group, asking for its
// listener does. A client made before the stop stays abandoned even when the group lives again.
TEST(MultiRaftTransport, GroupStatesDecideWhatTheFactoryHandsOut) {
    struct Case {
        const char* name;
        std::function<void(MurreMultiRaftHttpTransport&)> steps;
        const char* expected;  // "live" or the start of the refusal
        bool earlier_client_abandoned;
    };
    const auto peer = Peer(1);
    std::vector<Case> cases = {
        {"open", [](MurreMultiRaftHttpTransport&) {}, "live", false},
        {"closed", [](MurreMultiRaftHttpTransport& t) { t.CloseGroup("g1"); },
         "Multi-Raft HTTP/2 group is fail-stopped", true},
        {"fail-stopped", [](MurreMultiRaftHttpTransport& t) { t.FailStopGroup("g1"); },
         "unknown Multi-Raft HTTP/2 peer endpoint for group 'g1': r1", true},
        {"fail-stopped, peers again",
         [&](MurreMultiRaftHttpTransport& t) {
             t.FailStopGroup("g1");
             // A fresh factory and restored peers are tried together: neither lifts the stop, they
             // only change the refusal from an unknown peer to a stopped group.
             t.CreateClientFactory("g1");
             t.SetGroupPeers("g1", {peer});
         },
         "Multi-Raft HTTP/2 group is fail-stopped", true},
        {"reopened by its listener",
         [&](MurreMultiRaftHttpTransport& t) {
             t.FailStopGroup("g1");
             t.SetGroupPeers("g1", {peer});
             // This call reopens the group. The peers had to be set again as well, since
             // FailStopGroup dropped them; after CloseGroup the listener alone is enough.
             t.GetListener("g1");
         },
         "live", true},
        {"closed, reopened by its listener",
         [](MurreMultiRaftHttpTransport& t) {
             t.CloseGroup("g1");
             t.GetListener("g1");
         },
         "live", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A transport of its own for each case, so that a group stopped by one case is not still
        // stopped in the next.
        auto transport = Transport();
        auto factory = transport->CreateClientFactory("g1");
        transport->SetGroupPeers("g1", {peer});
        auto earlier = factory->create_client("r1");
        ASSERT_EQ(RejectionOf(earlier), "live");
        c.steps(*transport);
        // rfind with position 0 can match only at the very start, which makes this a prefix test.
        EXPECT_EQ(RejectionOf(factory->create_client("r1")).rfind(c.expected, 0), 0u);
        EXPECT_EQ(earlier->is_abandoned(), c.earlier_client_abandoned);
        // An abandoned client still owes its caller an answer: the send must end in one handler
        // call with the error, not in silence.
        if (c.earlier_client_abandoned) {
            Outcomes outcomes(1);
            auto request = Heartbeat();
            auto handler = outcomes.Handler(0);
            earlier->send(request, handler, 0);
            outcomes.ExpectEachOnce();
            EXPECT_EQ(outcomes.errors[0], "Raft-over-Murre group is fail-stopped");
        }
    }
    // A listener lives until its group is closed or fail-stopped.
    auto transport = Transport();
    auto listener = transport->GetListener("g1");
    EXPECT_EQ(transport->GetListener("g1"), listener);
    transport->CloseGroup("g1");
    EXPECT_FALSE(transport->HasListener("g1"));
    // The variable still holds the old listener, so its address cannot be reused and a differing
    // pointer really means a new object.
    EXPECT_NE(transport->GetListener("g1"), listener);
}

TEST(MultiRaftTransport, OnePeerNodeSharesOneHttpClientAndItsBudget) {
    auto transport = Transport();
    auto g1 = transport->CreateClientFactory("g1");
    auto g2 = transport->CreateClientFactory("g2");
    transport->SetGroupPeers("g1", {Peer(7001)});
    transport->SetGroupPeers("g2", {Peer(7001)});
    // The cast gives null for a rejecting client, so the assertion below also proves that both
    // lookups succeeded.
    auto a = std::dynamic_pointer_cast<MurreMultiRaftHttpClient>(g1->create_client("r1"));
    // Looks the same peer up by its raft id; r1 and 1 must lead to one node and therefore to one
    // HTTP client.
    auto b = std::dynamic_pointer_cast<MurreMultiRaftHttpClient>(g2->create_client("1"));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->HttpClient(), b->HttpClient());
    EXPECT_EQ(transport->SharedHttpClientCount(), 1u);

    // A changed uri: a new client on the same budget; the old one stays with who holds it.
    transport->SetGroupPeers("g1", {Peer(7002)});
    // This time the endpoint is the uri. It has to be the new one, as the stored peer of g1 no
    // longer has port 7001.
    auto c = std::dynamic_pointer_cast<MurreMultiRaftHttpClient>(g1->create_client("murre:127.0.0.1:7002"));
    ASSERT_TRUE(c);
    EXPECT_NE(c->HttpClient(), a->HttpClient());
    // The budget follows the node and not the client. With a budget for each client, changing a
    // uri while old requests run would let one node use twice its share.
    EXPECT_EQ(c->HttpClient()->ByteBudget(), a->HttpClient()->ByteBudget());
    EXPECT_EQ(transport->CachedPeerUri("r1"), "murre:127.0.0.1:7002");
    EXPECT_FALSE(a->is_abandoned());
    a.reset();
    b.reset();
    // Even with no holder left the budget is the node's own.
    auto budget = c->HttpClient()->ByteBudget();
    // A third port forces another replacement. c is released before the factory is asked, so the
    // test no longer holds the client for port 7002.
    transport->SetGroupPeers("g1", {Peer(7003)});
    c.reset();
    auto d = std::dynamic_pointer_cast<MurreMultiRaftHttpClient>(g1->create_client("r1"));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->HttpClient()->ByteBudget(), budget);

    // A stopped client is replaced; the clients holding it report abandoned.
    MurreRaftHttpClientTestAccess::Stop(*d->HttpClient());
    EXPECT_TRUE(d->is_abandoned());
    auto e = std::dynamic_pointer_cast<MurreMultiRaftHttpClient>(g1->create_client("r1"));
    ASSERT_TRUE(e);
    EXPECT_FALSE(e->is_abandoned());
    EXPECT_NE(e->HttpClient(), d->HttpClient());
    EXPECT_EQ(e->HttpClient()->ByteBudget(), budget);
    // The replacement is also the one cached for the node, so later lookups get it and not the
    // stopped client.
    EXPECT_EQ(transport->PeerHttpClient("r1"), e->HttpClient());
}

TEST(MultiRaftTransport, WaitForGroupCompletionsWaitsForTheGroupsOwnLanes) {
    auto transport = Transport();
    auto start = Clock::now();
    // Nothing was reserved for this group, so there is nothing to wait for and the call must come
    // back at once.
    transport->WaitForGroupCompletions("idle-group");
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));

    auto held = MurreReserveRaftCompletion("held-group", false);
    // Stays reserved until after the wait has ended. The key contains the group's name, but it is
    // a different lane, and waiting for the group must not be held up by it.
    auto batch_lane = MurreReserveRaftCompletion("heartbeat:held-group", false);
    ASSERT_TRUE(held && batch_lane);
    // The launch policy matters: a deferred task would not start, and wait_for would report
    // deferred instead of timeout.
    auto waited = std::async(std::launch::async, [&] { transport->WaitForGroupCompletions("held-group"); });
    EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    // Giving the reservation back counts as draining the lane, although no completion was ever run
    // on it.
    MurreAbandonRaftCompletionReservation(held);
    EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(5000)), std::future_status::ready);
    // The lanes are shared by the whole process, so this one is returned before the next test.
    MurreAbandonRaftCompletionReservation(batch_lane);
}

TEST(MultiRaftClients, EndpointsResolveAmongTheGroupsPeers) {
    auto transport = Transport();
    auto factory = transport->CreateClientFactory("g1");
    const std::string unknown = "unknown Multi-Raft HTTP/2 peer endpoint for group 'g1': ";
    // The factory exists before the group has peers. It looks them up at each call, so the same
    // factory succeeds further down without being made anew.
    EXPECT_EQ(RejectionOf(factory->create_client("r1")), unknown + "r1");
    // SetGroupPeers asks only for a non-empty uri, so the unusable one is stored. It shows up when
    // a client is wanted, as a rejecting client and not as an exception.
    transport->SetGroupPeers("g1", {Peer(7010), MurreMultiRaftPeer{"r3", "not-a-uri", 3}});
    struct Case {
        std::string endpoint;
        std::string expected;
        // A live client reports the raft id of its peer. A rejecting one reports 0, even for r3,
        // whose entry was found with id 3.
        uint64_t id;
    };
    std::vector<Case> cases = {
        {"r1", "live", 1},
        {"1", "live", 1},
        {"murre:127.0.0.1:7010", "live", 1},
        {"", unknown, 0},
        {"0", unknown + "0", 0},
        {"nobody", unknown + "nobody", 0},
        {"r3", "failed to create Multi-Raft HTTP/2 peer client for group 'g1' endpoint 'r3': ", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint);
        auto client = factory->create_client(c.endpoint);
        ASSERT_TRUE(client);
        EXPECT_EQ(RejectionOf(client).rfind(c.expected, 0), 0u) << RejectionOf(client);
        EXPECT_EQ(client->get_id(), c.id);
        // Rejecting clients count as abandoned from the start, which tells the caller to ask the
        // factory again.
        EXPECT_EQ(client->is_abandoned(), c.expected != "live");
    }

    // The factory and its clients outlive the transport and say so.
    auto live = factory->create_client("r1");
    // This drops the test's only owner. If the factory or a client kept the transport alive by a
    // strong reference, the next call would still hand out a live client.
    transport.reset();
    EXPECT_EQ(RejectionOf(factory->create_client("r1")), "Multi-Raft HTTP/2 transport is closed");
    // The two requests take different ways out: a heartbeat goes to the batch queue, a vote
    // request is sent on its own. Both must notice that the transport is gone.
    for (auto request :
         {Heartbeat(), std::make_shared<nuraft::req_msg>(1, nuraft::msg_type::request_vote_request, 2, 1, 0, 0, 0)}) {
        Outcomes outcomes(1);
        auto handler = outcomes.Handler(0);
        live->send(request, handler, 0);
        outcomes.ExpectEachOnce();
        EXPECT_EQ(outcomes.errors[0], "Multi-Raft HTTP/2 transport is closed");
    }
}

// The defaults make a complete grant. Version 2 and a duration of exactly 100000 are both needed:
// version 1, 99999 and 100001 are each turned down in the cases below.
MurreFollowerReadLeaseGrant Grant(uint64_t duration = 100000, uint64_t version = 2) {
    return MurreFollowerReadLeaseGrant{version, 4, 5, 6, 7, 8, duration};
}

// Complete at version 2 and incomplete at version 1; a default-constructed revocation is not
// complete either.
MurreFollowerReadLeaseRevocation Revocation(uint64_t version = 2) {
    return MurreFollowerReadLeaseRevocation{version, 4, 5, 7};
}

// A steady append carries a complete grant while the demand lasts, and a revocation only if one is
// pending. An advancing append carries the grant only together with a complete revocation, and
// then even if the demand has just run out.
TEST(MultiRaftClients, LeaseMaterialRidesOnlyWhenComplete) {
    struct Case {
        const char* name;
        int64_t demand_offset;  // from now, microseconds; 0 for none
        bool advances;
        MurreFollowerReadLeaseGrant grant;
        MurreFollowerReadLeaseRevocation revocation;
        bool revocation_pending;
        bool grant_rides;
        bool revocation_rides;
        // Tells whether the builder must set the shared demand back to 0 after finding it in the
        // past.
        bool demand_cleared;
    };
    const MurreFollowerReadLeaseRevocation none;
    std::vector<Case> cases = {
        {"no demand", 0, false, Grant(), Revocation(), true, false, false, false},
        {"steady grant", 50000, false, Grant(), none, false, true, false, false},
        {"duration 99,999", 50000, false, Grant(99999), none, false, false, false, false},
        {"duration 100,001", 50000, false, Grant(100001), none, false, false, false, false},
        {"version 1", 50000, false, Grant(100000, 1), none, false, false, false, false},
        {"pending revocation", 50000, false, Grant(), Revocation(), true, true, true, false},
        {"incomplete revocation", 50000, false, Grant(), Revocation(1), true, true, false, false},
        {"past demand", -1000, false, Grant(), Revocation(), true, false, false, true},
        {"advance without revocation", 50000, true, Grant(), none, false, false, false, false},
        {"advance with revocation", 50000, true, Grant(), Revocation(), false, true, true, false},
        {"advance after the demand expired", -1000, true, Grant(), Revocation(), false, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t now = MurreFollowerReadLeaseSteadyMicros();
        // The sum is made in signed numbers so that -1000 lands before now: 5000000 becomes
        // 4999000. Offset 0 needs its own branch, since a demand equal to now would be an expired
        // one and not an absent one.
        const uint64_t demand =
            c.demand_offset == 0 ? 0 : static_cast<uint64_t>(static_cast<int64_t>(now) + c.demand_offset);
        MurreFollowerReadLeaseHooks hooks;
        hooks.lease_demand_until = std::make_shared<std::atomic<uint64_t>>(demand);
        hooks.revocation_pending = std::make_shared<std::atomic<uint64_t>>(c.revocation_pending ? 1 : 0);
        hooks.grant_provider = [&](uint64_t peer) {
            // The provider must be asked about the peer given to the builder, which is 9 below.
            EXPECT_EQ(peer, 9u);
            return c.grant;
        };
        // Returns the revocation whatever it is asked, so whether it rides is decided by the
        // builder alone.
        hooks.revocation_provider = [&](uint64_t, bool) { return c.revocation; };
        auto control = MurreBuildFollowerReadLeaseControl(hooks, 9, c.advances, demand);
        EXPECT_EQ(MurreFollowerReadLeaseGrantComplete(control.grant), c.grant_rides);
        EXPECT_EQ(MurreFollowerReadLeaseRevocationComplete(control.revocation), c.revocation_rides);
        // A withheld grant is empty and not half filled: the one with duration 99999 came in with
        // version 2 and must go out with version 0.
        if (!c.grant_rides) {
            EXPECT_EQ(control.grant.version, 0u);
        }
        // The second condition covers the case without demand, where the value was 0 before the
        // builder ran.
        EXPECT_EQ(hooks.lease_demand_until->load() == 0, c.demand_cleared || demand == 0);
    }
    // A provider that throws ends the building with what was built.
    MurreFollowerReadLeaseHooks hooks;
    hooks.lease_demand_until = std::make_shared<std::atomic<uint64_t>>(MurreFollowerReadLeaseSteadyMicros() + 50000);
    hooks.revocation_pending = std::make_shared<std::atomic<uint64_t>>(1);
    hooks.revocation_provider = [](uint64_t, bool) { return Revocation(); };
    // The exception must not leave the builder. The revocation is put in before the grant is asked
    // for, so it survives this throw; the other order would lose it.
    hooks.grant_provider = [](uint64_t) -> MurreFollowerReadLeaseGrant { throw std::runtime_error("provider"); };
    auto control = MurreBuildFollowerReadLeaseControl(hooks, 9, false, hooks.lease_demand_until->load());
    EXPECT_TRUE(MurreFollowerReadLeaseRevocationComplete(control.revocation));
    EXPECT_EQ(control.grant.version, 0u);
}

// An append carrying an application entry that changes nothing a follower serves (a read
// barrier, as its group reads it) sends the lease on as a steady grant, without revoking it; only
// the group can tell, through its hook. Without one every application entry revokes.
TEST(MultiRaftClients, TheGroupSaysWhichAppendsRevokeFollowerLeases) {
    struct Case {
        const char* name;
        int hook;  // -1 none, else what the hook answers
        bool with_entry;
        bool revoked;
        int hook_calls;
    };
    const Case cases[] = {
        {"no hook", -1, true, true, 0},
        {"a barrier", 0, true, false, 1},
        {"a write", 1, true, true, 1},
        {"a heartbeat, no hook", -1, false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto transport = Transport();
        transport->SetGroupPeers("g1", {Peer(7010)});
        // Atomic because the providers and the hook may be called from a thread other than the
        // test's.
        std::atomic<int> hook_calls{0}, grants{0}, revocations{0};
        MurreFollowerReadLeaseHooks hooks;
        // Ten seconds ahead, so that the demand cannot run out while the test waits for its send.
        auto demand = std::make_shared<std::atomic<uint64_t>>(MurreFollowerReadLeaseSteadyMicros() + 10000000);
        hooks.lease_demand_factory = [demand](uint64_t) { return demand; };
        // Nothing is pending for any peer, so a revocation can only come from an append that
        // advances.
        hooks.revocation_pending_factory = [](uint64_t) { return std::make_shared<std::atomic<uint64_t>>(0); };
        hooks.grant_provider = [&](uint64_t) {
            ++grants;
            return Grant();
        };
        hooks.revocation_provider = [&](uint64_t, bool advances) {
            // Counts only the calls made for an advancing append; asking with the flag unset would
            // not revoke anything on account of the entry.
            if (advances) ++revocations;
            return Revocation();
        };
        if (c.hook >= 0) {
            // answer is copied into the hook: 0 gives false, 1 gives true. A false answer turns an
            // append with an entry into a steady one for the purpose of leases.
            hooks.append_advances = [&, answer = c.hook == 1](const nuraft::req_msg& append) {
                ++hook_calls;
                EXPECT_EQ(append.get_type(), nuraft::msg_type::append_entries_request);
                return answer;
            };
        }
        auto client = transport->CreateClientFactory("g1", hooks)->create_client("r1");
        auto append = Heartbeat();
        // With an application entry the request is no longer a heartbeat, and whether it advances
        // becomes a question for the hook.
        if (c.with_entry)
            append->log_entries().push_back(std::make_shared<nuraft::log_entry>(1, nuraft::buffer::from_string("batch"),
                                                                                nuraft::log_val_type::app_log));
        Outcomes outcomes(1);
        auto handler = outcomes.Handler(0);
        // How the send ends is not checked: the lease material is asked for on the way out. The
        // 200 ms timeout only keeps the wait short if nobody answers.
        client->send(append, handler, 200);
        ASSERT_TRUE(outcomes.WaitAll());
        EXPECT_EQ(revocations.load(), c.revoked ? 1 : 0);
        EXPECT_EQ(grants.load(), 1) << "the demanded lease goes out either way";
        EXPECT_EQ(hook_calls.load(), c.hook_calls);
    }
}

// Sets what the due time is worked out from: the moment of queueing, the timeout in milliseconds
// and the revocation flag. The other fields keep their defaults, so such a heartbeat is not fit
// for sending.
PendingHeartbeat Queued(uint64_t micros, uint64_t timeout_ms = 0, bool revocation = false) {
    PendingHeartbeat heartbeat;
    heartbeat.start_micros = heartbeat.enqueue_micros = micros;
    heartbeat.timeout_ms = timeout_ms;
    heartbeat.carries_revocation = revocation;
    return heartbeat;
}

TEST(HeartbeatBatching, AQueueIsDueAtItsWindowItsFirstTimeOutOrARevocation) {
    std::deque<PendingHeartbeat> queue;
    queue.push_back(Queued(1000));
    // The window is 20 ms from the moment of queueing: 1000 + 20000 = 21000 microseconds.
    EXPECT_EQ(MurreHeartbeatQueueDueMicros(queue), 21000u);
    queue.push_back(Queued(2000, 5));
    // The second heartbeat came later but may wait only 5 ms: 2000 + 5000 = 7000, which is before
    // 21000. The earliest limit in the queue wins.
    EXPECT_EQ(MurreHeartbeatQueueDueMicros(queue), 7000u);

    std::deque<PendingHeartbeat> revoking;
    revoking.push_back(Queued(9000, 0, true));
    // A revocation does not wait for the window: the queue is due at its own queueing time, 9000
    // and not 29000.
    EXPECT_EQ(MurreHeartbeatQueueDueMicros(revoking), 9000u);

    // Only the first 64 count: a revocation 65th changes nothing, 40th makes the queue due.
    std::deque<PendingHeartbeat> long_queue;
    for (int i = 0; i < 65; i++) {
        // Only i = 64, the 65th, carries the revocation. The queueing times run from 1000 to 1064.
        long_queue.push_back(Queued(1000 + i, 0, i == 64));
    }
    EXPECT_EQ(MurreHeartbeatQueueDueMicros(long_queue), 21000u);
    long_queue[39].carries_revocation = true;
    // The 40th heartbeat was queued at 1039, yet the answer is 1000: a revocation makes the queue
    // due from the time of its first heartbeat, not of the one that carries it.
    EXPECT_EQ(MurreHeartbeatQueueDueMicros(long_queue), 1000u);

    std::deque<PendingHeartbeat> saturated;
    // Both the conversion of the timeout to microseconds and the sums would overflow here. They
    // must stop at the largest value; wrapping round would give a small number and make the queue
    // due at once.
    saturated.push_back(Queued(UINT64_MAX - 10, UINT64_MAX));
    EXPECT_EQ(MurreHeartbeatQueueDueMicros(saturated), UINT64_MAX);
    // An empty queue has no first heartbeat to count from, so callers have to check for that
    // before asking.
    EXPECT_THROW(MurreHeartbeatQueueDueMicros(std::deque<PendingHeartbeat>()), InvalidInputException);
}

TEST(HeartbeatBatching, HeartbeatsOfManyGroupsShareOneRequest) {
    auto peer_process = StartPeer(8);
    ASSERT_NE(peer_process->port, 0);
    auto transport = Transport();
    // The counters run on from earlier tests, so the checks below use differences.
    const uint64_t batches = Counters().heartbeat_batches_sent.load();
    const uint64_t groups = Counters().heartbeat_batch_groups_sent.load();
    Gauges gauges;
    Outcomes outcomes(8);
    SendHeartbeats(*transport, Peer(peer_process->port), 8, outcomes);
    outcomes.ExpectEachOnce();
    for (const auto& error : outcomes.errors) {
        EXPECT_EQ(error, "");
    }
    EXPECT_EQ(Counters().heartbeat_batch_groups_sent.load() - groups, 8u);
    // One batch is the usual result. Two are allowed because a slow machine may let the window
    // close between the eight sends.
    EXPECT_LE(Counters().heartbeat_batches_sent.load() - batches, 2u);
    // The peer's own count must agree with the sender's, which shows that each batch counted as
    // sent did arrive, and arrived once.
    EXPECT_EQ(peer_process->Command("batches"),
              "batches " + std::to_string(Counters().heartbeat_batches_sent.load() - batches));
    gauges.ExpectBack();
}

// Answers are matched to heartbeats by position. A wrong number of them leaves no way to match, so
// all fail; with the right number each answer is checked by itself, and swapping two groups harms
// only those two.
TEST(HeartbeatBatching, EveryHeartbeatCompletesOnceWhateverTheBatchAnswer) {
    struct Case {
        const char* reply;
        std::vector<std::string> expected;  // per heartbeat: "" for ok, else the start of its error
    };
    const std::string cardinality = "Raft-over-Murre heartbeat batch response cardinality";
    std::vector<Case> cases = {
        {"short", {cardinality + " 2 did not match request 3", cardinality, cardinality}},
        {"long", {cardinality + " 4 did not match request 3", cardinality, cardinality}},
        {"swap",
         {"Raft-over-Murre response group g2 did not match request group g1",
          "Raft-over-Murre response group g1 did not match request group g2", ""}},
        {"wrong-type",
         {"Raft-over-Murre expected RAFT_RPC_BATCH_RESPONSE, got RAFT_RPC_RESPONSE", "Raft-over-Murre expected", ""}},
        {"503",
         {"Raft-over-Murre heartbeat batch returned status 500", "Raft-over-Murre heartbeat batch returned", ""}},
        {"garbage", {"", "", ""}},  // any failure
        {"stall", {"Raft-over-Murre heartbeat batch failed: ", "Raft-over-Murre heartbeat batch failed: ", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        // The way of answering is fixed when the process starts, so each case needs its own.
        auto peer_process = StartPeer(3, c.reply);
        ASSERT_NE(peer_process->port, 0);
        auto transport = Transport();
        Gauges gauges;
        Outcomes outcomes(3);
        SendHeartbeats(*transport, Peer(peer_process->port), 3, outcomes);
        outcomes.ExpectEachOnce();
        const bool all_fail = std::string(c.reply) != "swap";
        for (size_t i = 0; i < 3; i++) {
            if (all_fail) {
                EXPECT_NE(outcomes.errors[i], "") << i;
            }
            // An empty expected text is found in any string, so for the entries left empty it is
            // the check above that demands a failure.
            EXPECT_NE(outcomes.errors[i].find(c.expected[i]), std::string::npos) << i << ": " << outcomes.errors[i];
        }
        gauges.ExpectBack();
    }
}

TEST(HeartbeatBatching, ARefusedHeartbeatFailsOnlyItsOwnGroup) {
    // raft-peer knows r2 as raft id 2 only: heartbeats written from raft id 3 are refused inside the batch.
    auto peer_process = StartPeer(4);
    ASSERT_NE(peer_process->port, 0);
    // Each transport has a queue of its own, so the heartbeats from id 2 and those from id 3 go
    // out in different batches though they name the same groups and peer.
    auto owned = Transport(2);
    auto stranger = Transport(3);
    Outcomes good(2), refused(2);
    const auto peer = Peer(peer_process->port);
    std::vector<nuraft::ptr<nuraft::rpc_client>> clients;
    for (int g = 1; g <= 2; g++) {
        const std::string group = "g" + std::to_string(g);
        owned->SetGroupPeers(group, {peer});
        stranger->SetGroupPeers(group, {peer});
        auto a = owned->CreateClientFactory(group)->create_client("r1");
        auto b = stranger->CreateClientFactory(group)->create_client("r1");
        // The source id in each request agrees with the id of the transport that sends it; only
        // the peer's view of who owns id 3 causes the refusal.
        auto ra = Heartbeat(2, 1), rb = Heartbeat(3, 1);
        auto ha = good.Handler(g - 1), hb = refused.Handler(g - 1);
        // Both clients are released at the end of this turn. A queued heartbeat must not depend on
        // its client, as it may be sent later.
        a->send(ra, ha, 0);
        b->send(rb, hb, 0);
    }
    good.ExpectEachOnce();
    refused.ExpectEachOnce();
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(good.errors[i], "");
        // The text comes from the peer, inside the answer for that group, while the batch as a
        // whole was answered normally.
        EXPECT_NE(refused.errors[i].find("does not own raft_id 3"), std::string::npos) << refused.errors[i];
    }
}

TEST(HeartbeatBatching, PayloadAndQueueLimits) {
    auto peer_process = StartPeer(1);
    ASSERT_NE(peer_process->port, 0);
    const auto peer = Peer(peer_process->port);
    // A heartbeat's payload grows with its group id: find the id length that makes it 4 MiB exactly.
    MurreRaftPeerEndpoint endpoint{1, "r1", peer.uri};
    uint64_t target = 0;
    // Encodes a real request to measure it, so the test follows the wire format instead of
    // repeating its overhead as a number.
    const auto size_for = [&](size_t length) {
        return MurreEncodeRaftRpcRequest(std::string(length, 'g'), 2, endpoint, *Heartbeat(), target,
                                         MurreFollowerReadLeaseTransportControl())
            .size();
    };
    // Close enough to the limit that a length field of variable width takes the same space here as
    // at the final length. From here on one more byte of id is one more byte of payload.
    const size_t probe = 4000000;
    // Adds what the probe leaves free: if it encoded to 4000100 bytes, 194204 would be added to
    // reach 4194304. The assertion below confirms that the growth was even.
    const size_t exact = probe + (kMurreHeartbeatBatchMaxBytes - size_for(probe));
    ASSERT_EQ(size_for(exact), kMurreHeartbeatBatchMaxBytes);
    struct Case {
        size_t group_length;
        const char* expected;
    };
    // At the exact size the heartbeat passes its own limit, but the batch message around it adds
    // bytes and breaks the wire limit. One byte more and the heartbeat is refused by itself, with
    // the other message.
    for (const Case& c : {Case{exact, "Raft-over-Murre heartbeat batch exceeds the physical wire byte limit"},
                          Case{exact + 1, "Raft-over-Murre heartbeat exceeds the physical batch byte limit"}}) {
        auto transport = Transport();
        const std::string group(c.group_length, 'g');
        transport->SetGroupPeers(group, {peer});
        auto client = transport->CreateClientFactory(group)->create_client("r1");
        Gauges gauges;
        Outcomes outcomes(1);
        auto request = Heartbeat();
        auto handler = outcomes.Handler(0);
        client->send(request, handler, 0);
        outcomes.ExpectEachOnce();
        EXPECT_NE(outcomes.errors[0].find(c.expected), std::string::npos) << outcomes.errors[0];
        gauges.ExpectBack();
    }
}

// The batch worker is held in its first post, so everything sent later stays queued.
TEST(HeartbeatBatching, TheQueueHoldsAtMost4096HeartbeatsAnd8MiB) {
    const auto peer = Peer(1);
    MurreRaftPeerEndpoint endpoint{1, "r1", peer.uri};
    uint64_t target = 0;
    const auto size_for = [&](size_t length) {
        return MurreEncodeRaftRpcRequest(std::string(length, 'g'), 2, endpoint, *Heartbeat(), target,
                                         MurreFollowerReadLeaseTransportControl())
            .size();
    };
    // Two payloads of this size fill the 8 MiB exactly, so that even a small heartbeat after them
    // is one too many.
    const size_t four_mib = 4000000 + (kMurreHeartbeatBatchMaxBytes - size_for(4000000));
    struct Case {
        const char* name;
        std::vector<std::string> queued;  // group ids, each sent once after the worker is held
    };
    std::vector<std::string> many;
    // 64 groups with 64 heartbeats each make 4096. They are spread out because a completion lane
    // takes only 64 reservations; a single group would run into that limit first.
    for (int g = 1; g <= 64; g++) {
        for (int i = 0; i < 64; i++) {
            many.push_back("q" + std::to_string(g));
        }
    }
    std::vector<Case> cases = {{"4,096 heartbeats", many},
                               {"8 MiB", {std::string(four_mib, 'a'), std::string(four_mib, 'b')}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto transport = Transport();
        std::map<std::string, nuraft::ptr<nuraft::rpc_client>> clients;
        auto client_of = [&](const std::string& group) {
            // Made at the first use and then kept, so the 64 sends of one group go through the
            // same client.
            auto& client = clients[group];
            if (!client) {
                transport->SetGroupPeers(group, {peer});
                client = transport->CreateClientFactory(group)->create_client("r1");
            }
            return client;
        };
        Gauges gauges;
        // The two extra places are for the blocker at index 0 and the refused heartbeat at the
        // end.
        Outcomes outcomes(c.queued.size() + 2);
        // Has to come before the next line: the node's HTTP client does not exist until a client
        // has been asked for.
        auto blocker = client_of("blocker");
        std::unique_lock<std::mutex> hold(MurreRaftHttpClientTestAccess::QueueMutex(*transport->PeerHttpClient("r1")));
        auto send = [&](const std::string& group, size_t i) {
            auto request = Heartbeat();
            auto handler = outcomes.Handler(i);
            client_of(group)->send(request, handler, 0);
        };
        send("blocker", 0);
        // The queue is empty once the worker has taken the blocker, and the worker cannot finish
        // posting it while the lock is held. Sending earlier could put the blocker and the first
        // heartbeats in one batch and spoil the count.
        while (transport->QueuedHeartbeats() != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        for (size_t i = 0; i < c.queued.size(); i++) {
            send(c.queued[i], i + 1);
        }
        EXPECT_EQ(transport->QueuedHeartbeats(), c.queued.size());
        const uint64_t rejections = Counters().heartbeat_batch_queue_rejections.load();
        // A group not used before, so its completion lane is empty and the refusal can only come
        // from the full queue.
        send("q65", c.queued.size() + 1);
        {
            // There is no waiting here: a heartbeat refused by the queue has its handler called
            // before send returns. The lock is for the other entries' handlers.
            std::lock_guard<std::mutex> lock(outcomes.mutex);
            EXPECT_EQ(outcomes.calls.back(), 1);
            EXPECT_EQ(outcomes.errors.back(), "Raft-over-Murre heartbeat batch queue is full");
        }
        EXPECT_EQ(Counters().heartbeat_batch_queue_rejections.load() - rejections, 1u);
        // Must come before the wait below, since no queued heartbeat can complete while the worker
        // is stuck in its post.
        hold.unlock();
        outcomes.ExpectEachOnce();
        transport.reset();
        gauges.ExpectBack();
    }
}

TEST(HeartbeatBatching, DestroyingTheTransportFailsWhatIsQueued) {
    auto peer_process = StartPeer(16);
    ASSERT_NE(peer_process->port, 0);
    // Some heartbeats must still wait in their batch window when the transport goes; a loaded
    // machine may send all of them first, so a few rounds are allowed.
    size_t stopped = 0;
    for (int round = 0; round < 8 && stopped == 0; round++) {
        auto transport = Transport();
        Gauges gauges;
        Outcomes outcomes(16);
        SendHeartbeats(*transport, Peer(peer_process->port), 16, outcomes);
        // Comes right after the sends, well inside the 20 ms window, so the worker normally still
        // has heartbeats queued.
        transport.reset();
        outcomes.ExpectEachOnce();
        for (const auto& error : outcomes.errors) {
            // Adds 1 for a match and 0 otherwise. The heartbeats of one round may end differently,
            // and only their single completion is required of all.
            stopped += error.find("Raft-over-Murre heartbeat batch transport stopped") != std::string::npos;
        }
        gauges.ExpectBack();
    }
    EXPECT_GT(stopped, 0u);
}

TEST(HeartbeatBatching, ADeadPeerCountsNoBatchesButCompletesEveryHeartbeat) {
    Blackhole silent;
    // Two ways of getting no answer: port 1, where nothing is expected to listen, and the port
    // held by the Blackhole. Both must end as a failed batch.
    for (uint16_t port : {uint16_t(1), silent.port}) {
        SCOPED_TRACE(port);
        auto transport = Transport();
        const uint64_t batches = Counters().heartbeat_batches_sent.load();
        const uint64_t groups = Counters().heartbeat_batch_groups_sent.load();
        // Taken before the sends, so the rows for batches sent to peers can be compared by name
        // afterwards. A failed batch must not move them.
        const auto tally = MurreRaftTransportStatusRows();
        Gauges gauges;
        Outcomes outcomes(4);
        SendHeartbeats(*transport, Peer(port), 4, outcomes);
        outcomes.ExpectEachOnce();
        for (const auto& error : outcomes.errors) {
            EXPECT_NE(error.find("Raft-over-Murre heartbeat batch failed: "), std::string::npos) << error;
        }
        // Only answered batches count as sent, so neither total may move although the worker did
        // try.
        EXPECT_EQ(Counters().heartbeat_batches_sent.load(), batches);
        EXPECT_EQ(Counters().heartbeat_batch_groups_sent.load(), groups);
        for (const auto& row : MurreRaftTransportStatusRows()) {
            if (row.first == "raft_transport_heartbeat_batch_peer_sent") {
                for (const auto& before : tally) {
                    if (before.first == row.first) {
                        EXPECT_EQ(row.second, before.second);
                    }
                }
            }
        }
        gauges.ExpectBack();
    }
}

TEST(HeartbeatBatching, AGroupStoppedBeforeItsAnswerIsToldSoAlone) {
    // The peer takes 300 ms to answer, which leaves time to stop a group while its heartbeat is
    // under way.
    auto peer_process = StartPeer(2, "ok", {"--handler", "sleep:300"});
    ASSERT_NE(peer_process->port, 0);
    auto transport = Transport();
    Outcomes outcomes(2);
    SendHeartbeats(*transport, Peer(peer_process->port), 2, outcomes);
    // 100 ms is past the 20 ms window and before the 300 ms answer: the batch has left, and the
    // stop meets it in flight.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    transport->FailStopGroup("g1");
    outcomes.ExpectEachOnce();
    // The stop decides over the answer the peer gives for g1. g2 travelled in the same batch and
    // must still get its own success.
    EXPECT_EQ(outcomes.errors[0], "Raft-over-Murre group fail-stopped before batched RPC completion");
    EXPECT_EQ(outcomes.calls[1], 1);
    EXPECT_EQ(outcomes.errors[1], "");
}

// Heartbeats whose completion cannot be scheduled still reach their handler once, on the
// fallback thread, and give back what they held.
TEST(HeartbeatBatching, AnUnschedulableCompletionStillCallsItsHandlerOnce) {
    auto build = [](size_t n, Outcomes& outcomes) {
        std::vector<PendingHeartbeat> heartbeats(n);
        for (size_t i = 0; i < n; i++) {
            auto& h = heartbeats[i];
            h.endpoint = {1, "r1", "murre:127.0.0.1:9"};
            h.group_id = "unschedulable-" + std::to_string(i);
            h.source_raft_id = 2;
            h.target_raft_id = 1;
            h.request = Heartbeat();
            h.handler = outcomes.Handler(i);
            // The group counts as live, so a failure here cannot be mistaken for that of a stopped
            // group.
            h.group_live = std::make_shared<std::atomic<bool>>(true);
            // Each heartbeat has a group and a lane of its own, so that losing one reservation
            // does not touch the others.
            h.reservation = MurreReserveRaftCompletion(h.group_id, false);
            auto& counters = Counters();
            // Raised by hand because these heartbeats did not go through send. The completion
            // lowers both gauges again, and without this step they would end below the baseline.
            counters.inflight.fetch_add(1);
            counters.heartbeat_inflight.fetch_add(1);
        }
        return heartbeats;
    };
    struct Case {
        const char* name;
        std::function<void(std::vector<PendingHeartbeat>)> run;
        const char* expected;
    };
    std::vector<Case> cases = {
        {"item lane gone",
         [](std::vector<PendingHeartbeat> hs) {
             for (auto& h : hs) {
                 // With the reservation given back the completion can no longer be scheduled,
                 // which is what drives the call below onto the fallback thread.
                 MurreAbandonRaftCompletionReservation(h.reservation);
                 MurreHeartbeatBatching::DispatchBatchItem(std::move(h), MurreRaftHttpResponse());
             }
         },
         "Raft-over-Murre heartbeat completion dispatch failed without inline fallback"},
        {"failure with its lane gone",
         [](std::vector<PendingHeartbeat> hs) {
             for (auto& h : hs) {
                 MurreAbandonRaftCompletionReservation(h.reservation);
                 // The reason passed in is empty, so the text the handler sees can only come from
                 // the failed dispatch.
                 MurreHeartbeatBatching::FailPendingHeartbeat(std::move(h), "");
             }
         },
         "Raft-over-Murre heartbeat completion dispatch failed without inline fallback"},
        {"batch lane gone",
         [](std::vector<PendingHeartbeat> hs) {
             auto batch = std::make_shared<MurreHeartbeatBatch>();
             batch->heartbeats = std::move(hs);
             // Here the heartbeats keep their own reservations and only the lane for the whole
             // batch is lost. The handover fails once, and all three handlers must hear of it.
             auto lane = MurreReserveRaftCompletion("heartbeat:unschedulable", false);
             MurreAbandonRaftCompletionReservation(lane);
             MurreHeartbeatBatching::HandOverBatchResponse(batch, lane, MurreRaftHttpResponse());
         },
         "Raft-over-Murre heartbeat batch completion dispatch failed without inline fallback"},
        {"drain leftovers",
         [](std::vector<PendingHeartbeat> hs) {
             for (auto& h : hs) {
                 // The reservations are intact here, and the reason passed in is what must reach
                 // the handlers.
                 MurreHeartbeatBatching::AbandonPendingHeartbeat(std::move(h),
                                                                 "Raft-over-Murre heartbeat batch transport stopped");
             }
         },
         "Raft-over-Murre heartbeat batch transport stopped"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made before build runs, since build raises the same gauges.
        Gauges gauges;
        const uint64_t failed = Counters().rpc_failed.load();
        Outcomes outcomes(3);
        c.run(build(3, outcomes));
        outcomes.ExpectEachOnce();
        for (const auto& error : outcomes.errors) {
            EXPECT_NE(error.find(c.expected), std::string::npos) << error;
        }
        // Three heartbeats, three failures: a completion that is tried, fails and falls back must
        // be counted once and not twice.
        EXPECT_EQ(Counters().rpc_failed.load() - failed, 3u);
        gauges.ExpectBack();
        for (int i = 0; i < 3; i++) {
            // The next case uses the same three keys. Waiting for them also shows that each
            // reservation was given back; one still held would block here.
            MurreRaftCompletionDispatcherInstance().WaitForKeyDrained("unschedulable-" + std::to_string(i));
        }
    }
}

// One request in its wire form, as r2 with raft id 2 would send it to r1. It serves as a single
// item of a batch; the uri is only part of the encoding here, nothing connects to it.
std::string Inner(const std::string& group, nuraft::ptr<nuraft::req_msg> request) {
    uint64_t target = 0;
    return MurreEncodeRaftRpcRequest(group, 2, {1, "r1", "murre:127.0.0.1:9"}, *request, target,
                                     MurreFollowerReadLeaseTransportControl());
}

TEST(HeartbeatBatchReceiving, ABatchIsRefusedWholeOnlyForItsShape) {
    // Stands in for the ownership check and accepts one pair only: raft id 2 coming from node r2.
    const MurreRaftPeerOwnership owns = [](const std::string&, uint64_t raft_id, const std::string& node) {
        return raft_id == 2 && node == "r2";
    };
    // Gives the error text when the batch is refused as a whole. Any other answer, including one
    // with failed items in it, comes out as "answered".
    auto refusal = [&](std::vector<std::string> requests) {
        auto answer = MurreAnswerRaftRpcBatch(RaftRpcBatchRequestMessage(std::move(requests)), "r2", owns);
        return answer->header.type == MessageType::ERROR_RESPONSE ? answer->Cast<ErrorResponse>().error.RawMessage()
                                                                  : std::string("answered");
    };
    const std::string heartbeat = Inner("g1", Heartbeat());
    EXPECT_EQ(refusal({}), "raft_heartbeat_batch_rejected,invalid_group_count=0");
    // One more than the 64 heartbeats a batch may carry; together with the empty list this checks
    // both ends of the range.
    EXPECT_EQ(refusal(std::vector<std::string>(65, heartbeat)), "raft_heartbeat_batch_rejected,invalid_group_count=65");
    // The first item alone uses up the limit and the heartbeat takes the total over it. The sizes
    // are checked before the items are decoded, or the x's would throw as undecodable bytes do
    // below.
    EXPECT_EQ(refusal({std::string(kMurreRaftRpcBatchMaxBytes, 'x'), heartbeat}),
              "raft_heartbeat_batch_rejected,wire_bytes_exceeded");
    // Encodes a valid batch to use as an item of another one. Nesting is refused for the whole
    // batch, unlike a vote request, which fails alone.
    MemoryStream stream(512);
    RaftRpcBatchRequestMessage({heartbeat}).ToMemoryStream(stream);
    EXPECT_EQ(refusal({heartbeat, std::string(reinterpret_cast<const char*>(stream.GetData()), stream.GetPosition())}),
              "raft_heartbeat_batch_rejected,invalid_inner_type=RAFT_RPC_BATCH_REQUEST");
    // Bytes that are no message throw instead of giving a refusal, so whoever calls this has to be
    // ready for an exception.
    EXPECT_THROW(refusal({heartbeat, "garbage"}), std::exception);

    // One group's refusal is that group's failed answer; the others are answered.
    auto listener = std::make_shared<MurreRaftListener>("recv-g1", 1);
    nuraft::ptr<nuraft::msg_handler> handler = std::make_shared<ScriptedAcceptor>();
    listener->listen(handler);
    // A sound request that does not belong in a heartbeat batch. It has the same group and
    // listener as the first item, so only its type can get it refused.
    auto vote = std::make_shared<nuraft::req_msg>(1, nuraft::msg_type::request_vote_request, 2, 1, 0, 0, 0);
    auto answer =
        MurreAnswerRaftRpcBatch(RaftRpcBatchRequestMessage({Inner("recv-g1", Heartbeat()), Inner("recv-g1", vote),
                                                            Inner("recv-g2", Heartbeat())}),
                                "r2", owns);
    ASSERT_EQ(answer->header.type, MessageType::RAFT_RPC_BATCH_RESPONSE);
    auto& responses = answer->Cast<RaftRpcBatchResponseMessage>().responses;
    ASSERT_EQ(responses.size(), 3u);
    std::vector<std::pair<bool, std::string>> got;
    for (const auto& bytes : responses) {
        // Each answer is an encoded message of its own inside the batch response, in the order of
        // the requests, and has to be decoded separately.
        auto message = MurreMessage::FromBytes(reinterpret_cast<const_data_ptr_t>(bytes.data()), bytes.size());
        auto& reply = message->Cast<RaftRpcResponseMessage>();
        got.emplace_back(reply.ok, reply.error);
    }
    EXPECT_TRUE(got[0].first);
    EXPECT_FALSE(got[1].first);
    EXPECT_NE(
        got[1].second.find("raft_heartbeat_batch_rejected,recv-g1,non_heartbeat_rpc,rpc_type=request_vote_request"),
        std::string::npos)
        << got[1].second;
    EXPECT_FALSE(got[2].first);
    EXPECT_NE(got[2].second.find("listener is not registered"), std::string::npos) << got[2].second;
    // Ends the listening, so that the group does not stay served by this acceptor after the test.
    listener->stop();
}

TEST(MultiRaftTransportProbe, TheProbeReportsOk) {
    EXPECT_EQ(ProbeMurreMultiRaftMurreHttpTransport(), "ok");
    // A full lane fails the isolation contract before anything is counted.
    std::vector<MurreRaftCompletionHandle> held;
    // 64 reservations are what one lane holds, so the probe cannot get the one it needs.
    for (int i = 0; i < 64; i++) {
        held.push_back(MurreReserveRaftCompletion("isolation-full-lane", false));
    }
    const uint64_t sent = Counters().heartbeat_sent.load();
    EXPECT_FALSE(MurreProbeHeartbeatCallbackIsolation("isolation-full-lane", false));
    // The probe gives up before it touches the counter, so a refused run leaves no trace in the
    // statistics.
    EXPECT_EQ(Counters().heartbeat_sent.load(), sent);
    // The reservations are returned by hand: letting the handles go out of scope is not relied on
    // to free the lane.
    for (auto& h : held) {
        MurreAbandonRaftCompletionReservation(h);
    }
}

}  // namespace multi_test

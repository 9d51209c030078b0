// The simulator's own parts: randomness, loop, network, disk, scheduler and fault scripts.
#include <gtest/gtest.h>

#include <tuple>

#include "extensions/murre/testing/sim/faults.hpp"
#include "extensions/murre/testing/sim/network.hpp"
#include "extensions/murre/testing/sim/scheduler.hpp"
#include "extensions/murre/testing/sim/storage.hpp"
#include "extensions/murre/testing/sim/world.hpp"

using namespace murre::sim;
using nuraft::ptr;

namespace {

// Two generators built from one seed must agree draw for draw, and derive must return the same
// stream for the same seed and name but another stream for another name.
TEST(SimRandom, StreamsAreFixedAndIndependent) {
    Random a(42), b(42);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(a.next_u64(), b.next_u64());
    // Fixed output: a changed generator would silently change every recorded seed.
    Random fixed(1);
    EXPECT_EQ(fixed.next_u64(), 0xb3f2af6d0fc710c5ULL);
    Random n1 = Random::derive(7, "network"), n2 = Random::derive(7, "network"), c = Random::derive(7, "client", 0);
    EXPECT_EQ(n1.next_u64(), n2.next_u64());
    // The network stream is derived afresh here because n1 has already advanced; this compares
    // first draw with first draw.
    EXPECT_NE(Random::derive(7, "network").next_u64(), c.next_u64());
    Random r(3);
    for (int i = 0; i < 1000; ++i) {
        // below excludes its bound, so below(7) gives 0 to 6, while range includes both ends and
        // gives 10, 11 or 12.
        ASSERT_LT(r.below(7), 7u);
        auto v = r.range(10, 12);
        ASSERT_TRUE(v >= 10 && v <= 12);
    }
    // Chances are in parts per million, and both ends must be exact: 0 never hits and 1000000 is a
    // certainty, not merely very likely.
    EXPECT_FALSE(r.chance_ppm(0));
    EXPECT_TRUE(r.chance_ppm(1000000));
}

TEST(SimLoop, OrderPauseAndCrash) {
    Loop loop(2);
    std::vector<int> ran;
    // The second argument is the owner of the event. pause, resume and kill act on one owner and
    // leave the events of the others alone.
    loop.at(10, 1, [&] { ran.push_back(1); });
    loop.at(10, 2, [&] { ran.push_back(2); });  // same time: insertion order
    loop.at(5, 0, [&] { ran.push_back(0); });
    loop.at(20, 1, [&] { ran.push_back(3); });
    loop.pause(2);
    // step runs one event due by the limit and returns its owner, or a negative number when
    // nothing can run. With owner 2 paused, its event at time 10 is held back while the later one
    // at time 20 still runs.
    while (loop.step(100) >= 0) {
    }
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 3}));
    loop.resume(2);
    // The held event was kept, not dropped, so it runs late after the resume.
    EXPECT_EQ(loop.step(100), 2);
    EXPECT_EQ(ran.back(), 2);
    loop.at(150, 1, [&] { ran.push_back(9); });
    // Kill discards what its owner has queued. The event at 150 lies inside the limit of 200 and
    // would otherwise run, yet step finds nothing and still moves the clock on to the limit.
    loop.kill(1);
    EXPECT_EQ(loop.step(200), -1);
    EXPECT_EQ(loop.now(), 200u);
}

// Two nodes on a network; node 2 answers every request with its own term.
struct Net {
    // Declared first because the clocks and the network are built from it; members are destroyed
    // in reverse order, so the loop outlives them.
    Loop loop{2};
    // The last argument is the clock's rate in parts per million: 1000000 runs at true speed, and
    // the scheduler test below uses 500000 for half speed.
    SimClock c1{loop, 0, 0, 1000000}, c2{loop, 0, 0, 1000000};
    SimNetwork net{loop, 2, Random(9)};
    int processed = 0;

    // Holds a reference to the Net that owns the network it is registered with, so a Net must stay
    // where it was built and not be copied.
    struct Echo : nuraft::msg_handler {
        Net& n;
        explicit Echo(Net& net) : n(net) {}
        ptr<nuraft::resp_msg> process_req(nuraft::req_msg& req, const nuraft::req_ext_params&) override {
            ++n.processed;
            // The answer goes from node 2 to node 1, carries the request's term and is marked
            // accepted.
            return std::make_shared<nuraft::resp_msg>(req.get_term(), nuraft::msg_type::ping_response, 2, 1, 0, true);
        }
    };

    // Both nodes must be up, and node 2 needs a handler, before a round can end in "resp". Node 1
    // only sends, so it gets none. The fault cases undo these steps one at a time.
    Net() {
        net.set_up(1, true);
        net.set_up(2, true);
        net.set_handler(2, std::make_shared<Echo>(*this));
    }

    // Sends one request and runs the loop; returns the handler's calls as "resp" or the error.
    std::vector<std::string> round(std::uint64_t timeout_us = 100000) {
        std::vector<std::string> calls;
        auto client = net.make_client_factory(1, c1)->create_client("sim:2");
        auto req = std::make_shared<nuraft::req_msg>(5, nuraft::msg_type::ping_request, 1, 2, 0, 0, 0);
        nuraft::rpc_handler h = [&](ptr<nuraft::resp_msg>& r, ptr<nuraft::rpc_exception>& e) {
            // The handler gets either a response or an exception; e is read only when r is null.
            calls.push_back(r ? "resp" : e->what());
        };
        // send takes milliseconds, so the default of 100000 us becomes 100 ms.
        client->send(req, h, timeout_us / 1000);
        // The limit is ten timeouts past the current time, one second by default, so the timeout
        // and any late or duplicate answer run before calls is returned. The handler writes to
        // this local by reference, so nothing may still be pending when the function ends.
        while (loop.step(loop.now() + 10 * timeout_us) >= 0) {
        }
        return calls;
    }
};

// Each fault gets a fresh Net and twenty rounds. Whatever happens to the messages, the handler
// must be called exactly once, since both silence and a second call would mislead the caller.
TEST(SimNetwork, EveryFaultStillCallsTheHandlerOnce) {
    struct Case {
        const char* name;
        std::function<void(Net&)> fault;
        // Compared with what round collects: "resp" or the text of the exception.
        const char* outcome;
    };
    const Case cases[] = {
        {"clean", [](Net&) {}, "resp"},
        {"partition",
         [](Net& n) {
             n.net.partition({{1}, {2}});
         },
         "sim: rpc timed out"},
        {"one-way, requests lost", [](Net& n) { n.net.link(1, 2).blocked = true; }, "sim: rpc timed out"},
        {"one-way, answers lost", [](Net& n) { n.net.link(2, 1).blocked = true; }, "sim: rpc timed out"},
        {"drop everything", [](Net& n) { n.net.link(1, 2).drop_ppm = 1000000; }, "sim: rpc timed out"},
        {"duplicate everything",
         [](Net& n) {
             // With both directions doubled, one request is processed twice and its answers may be
             // doubled again, so up to four could reach the sender; only one may be passed on.
             n.net.link(1, 2).dup_ppm = 1000000;
             n.net.link(2, 1).dup_ppm = 1000000;
         },
         "resp"},
        {"reorder everything", [](Net& n) { n.net.link(1, 2).reorder_ppm = 1000000; }, "resp"},
        {"peer down", [](Net& n) { n.net.set_up(2, false); }, "sim: peer down"},
        {"peer not listening", [](Net& n) { n.net.set_handler(2, nullptr); }, "sim: peer down"},
        {"slower than the timeout",
         [](Net& n) {
             // Equal bounds fix the delay at 200 ms, twice the round's timeout of 100 ms. The
             // request still arrives while the loop is draining, which is when a second call to
             // the handler would show.
             n.net.link(1, 2).delay_min_us = 200000;
             n.net.link(1, 2).delay_max_us = 200000;
         },
         "sim: rpc timed out"},
    };
    for (const auto& c : cases) {
        Net n;
        c.fault(n);
        for (int i = 0; i < 20; ++i) {
            auto calls = n.round();
            // An assertion that stops the test, because calls[0] is read next.
            ASSERT_EQ(calls.size(), 1u) << c.name;
            EXPECT_EQ(calls[0], c.outcome) << c.name;
        }
        if (std::string(c.name) == "duplicate everything") {
            // 20 rounds with 2 deliveries each make 40.
            EXPECT_EQ(n.processed, 40);               // each request processed twice...
            EXPECT_EQ(n.net.counts().answered, 20u);  // ...and answered once
        }
    }
}

TEST(SimNetwork, CrashedSenderNeverHearsBackAndAbandonedClientsAreReplaced) {
    Net n;
    auto factory = n.net.make_client_factory(1, n.c1);
    auto client = factory->create_client("sim:2");
    EXPECT_FALSE(client->is_abandoned());
    // The client's id comes from the number in the address.
    EXPECT_EQ(client->get_id(), 2u);
    // The network has two nodes, so "sim:3" names nobody, and an address without the "sim:" prefix
    // is not understood. Both give a null client, not an exception.
    EXPECT_FALSE(factory->create_client("sim:3"));
    EXPECT_FALSE(factory->create_client("elsewhere:2"));

    int calls = 0;
    auto req = std::make_shared<nuraft::req_msg>(1, nuraft::msg_type::ping_request, 1, 2, 0, 0, 0);
    nuraft::rpc_handler h = [&](ptr<nuraft::resp_msg>&, ptr<nuraft::rpc_exception>&) { ++calls; };
    client->send(req, h, 100);
    // Killing the sender drops its pending events, so neither the answer nor the 100 ms timeout
    // may call the handler. This is the one exception to the exactly-once rule tested above. The
    // loop below runs up to 1000000 us, well past that timeout.
    n.loop.kill(1);  // the sender crashes with the request in flight
    while (n.loop.step(1000000) >= 0) {
    }
    EXPECT_EQ(calls, 0);

    n.loop.kill(2);  // the peer restarts: clients of its old incarnation are abandoned
    EXPECT_TRUE(client->is_abandoned());
    // The same factory, made before both crashes, still works: a new client is bound to the peer's
    // present incarnation.
    EXPECT_FALSE(factory->create_client("sim:2")->is_abandoned());
}

// One file is taken through a series of crashes, each part building on what the one before left on
// the disk, so their order matters.
TEST(SimDisk, CrashKeepsSyncedBytesTornTailsAndSyncOrder) {
    Loop loop(1);
    SimDisk d(loop, 1, Random(5));
    d.append("f", "aaaa");
    // sync takes effect at once, without the loop; request_sync further down completes only when
    // the loop runs.
    d.sync("f");
    d.append("f", "bbbb");
    d.crash();
    EXPECT_EQ(d.read("f"), "aaaa");  // the volatile tail is gone

    d.append("f", "cccccccc");
    // Tearing lets a crash keep part of the unsynced tail. With 4 synced and 8 unsynced bytes the
    // file may end up 4 to 11 bytes long, but the synced "aaaa" must be whole.
    d.set_tear_next_crash(true);
    d.crash();
    const std::string torn = d.read("f");
    EXPECT_EQ(torn.substr(0, 4), "aaaa");
    EXPECT_LT(torn.size(), 12u);  // a strict prefix of the unsynced write at most
    // The switch works for one crash and is cleared by it.
    EXPECT_FALSE(d.tear_next_crash());

    // A sync covers what was written before it was asked for, not after.
    d.replace("f", "");
    // Makes the empty content durable. The torn tail has no fixed length, and without this sync
    // the next crash would bring it back and spoil the comparisons below.
    d.sync("f");
    d.append("f", "one");
    bool done = false;
    // The sync is still in flight when "two" is appended, so it covers only "one", even though it
    // finishes after that write.
    d.request_sync("f", [&] { done = true; });
    d.append("f", "two");
    while (loop.step(loop.now() + 100000) >= 0) {
    }
    EXPECT_TRUE(done);
    d.crash();
    EXPECT_EQ(d.read("f"), "one");

    // A replaced file keeps its old content until the replacement is synced.
    d.replace("f", "new");
    d.crash();
    EXPECT_EQ(d.read("f"), "one");

    // Lost fsync: reported done, nothing kept.
    d.set_lost_fsync(true);
    // The file reads "onegone" until the crash; the sync kept nothing, so only the earlier durable
    // "one" comes back.
    d.append("f", "gone");
    d.sync("f");
    d.crash();
    EXPECT_EQ(d.read("f"), "one");
}

TEST(SimLogStore, DurableIndexFollowsSyncsAndTornRecordsVanish) {
    Loop loop(1);
    SimDisk disk(loop, 1, Random(6));
    auto entry = [](std::uint64_t term, const char* text) {
        return std::make_shared<nuraft::log_entry>(term, nuraft::buffer::from_string(text));
    };
    {
        // The block ends the store's life before the disk crashes, so the reopened store can learn
        // its content from the disk alone.
        SimLogStore log(disk);
        for (int i = 1; i <= 3; ++i) {
            // append takes its entry by non-const reference, so the entry needs a name.
            auto e = entry(1, "abc");
            log.append(e);
        }
        EXPECT_EQ(log.last_durable_index(), 0u);
        // Covers the 3 entries from index 1. It only asks for a sync: the durable index stays at 0
        // until the loop completes it, then jumps to 3.
        log.end_of_append_batch(1, 3);
        EXPECT_EQ(log.last_durable_index(), 0u);
        while (loop.step(loop.now() + 100000) >= 0) {
        }
        EXPECT_EQ(log.last_durable_index(), 3u);
        // Rewriting the tail hides the old durable entries beyond the cut.
        auto e = entry(2, "xyz");
        log.write_at(2, e);
        // Writing at 2 cuts off the old entries 2 and 3. The new entry 2 is not synced yet, so the
        // durable index must fall from 3 back to 1; leaving it at 3 would claim durability for
        // content that a crash can lose.
        EXPECT_EQ(log.last_durable_index(), 1u);
        // flush syncs at once, without the loop.
        EXPECT_TRUE(log.flush());
        EXPECT_EQ(log.last_durable_index(), 2u);
        auto f = entry(2, "unsynced");
        // Takes index 3 and is never synced, which gives the crash below something to tear.
        log.append(f);
    }
    disk.set_tear_next_crash(true);
    disk.crash();
    SimLogStore reopened(disk);
    EXPECT_EQ(reopened.next_slot(), 3u);  // the unsynced, maybe torn, fourth record is gone
    EXPECT_EQ(reopened.term_at(2), 2u);
    EXPECT_EQ(reopened.entry_at(2)->get_buf().view(), "xyz");
    // What was read back from the disk counts as durable from the start.
    EXPECT_EQ(reopened.last_durable_index(), 2u);

    // A damaged record ends the log there.
    std::string bytes = disk.read("log");
    // Flips one bit near the end of the file, inside the last record. The store must notice it on
    // opening and stop before that record, not hand out a changed entry.
    bytes[bytes.size() - 5] ^= 1;
    disk.replace("log", bytes);
    disk.sync("log");
    SimLogStore damaged(disk);
    EXPECT_EQ(damaged.torn_records(), 1u);
    EXPECT_LT(damaged.next_slot(), 3u);
}

// The scheduler tells tasks apart by the type they are built with, which is how it can hold
// heartbeats back and let elections run.
TEST(SimScheduler, TypedTasksCancelAndHeartbeatPause) {
    Loop loop(1);
    SimClock clock(loop, 0, 0, 1000000);
    SimScheduler s(loop, 1, clock);
    std::vector<std::string> ran;
    std::uint64_t ran_at = 0;
    ptr<nuraft::delayed_task> election = std::make_shared<nuraft::timer_task>(
        [&] {
            ran.push_back("election");
            ran_at = loop.now();
        },
        nuraft::election_timer);
    ptr<nuraft::delayed_task> heartbeat =
        std::make_shared<nuraft::timer_task>([&] { ran.push_back("heartbeat"); }, nuraft::heartbeat_timer);
    auto drain = [&] {
        // Runs everything due within ten seconds of loop time, far longer than any delay used
        // here.
        while (loop.step(loop.now() + 10000000) >= 0) {
        }
    };

    s.schedule(election, 100);
    s.schedule(election, 300);  // the second schedule wins; the first entry is dropped
    drain();
    EXPECT_EQ(ran, (std::vector<std::string>{"election"}));
    // Delays are in milliseconds and loop time in microseconds. The loop starts at 0, so 300 ms is
    // 300000.
    EXPECT_EQ(ran_at, 300000u);

    ran.clear();
    s.schedule(election, 50);
    s.cancel(election);  // before due
    EXPECT_TRUE(election->is_cancelled());
    drain();
    EXPECT_TRUE(ran.empty());
    // Scheduling a cancelled task makes it live again; the cancelled state must not stick to a
    // task that is used more than once.
    s.schedule(election, 10);
    drain();
    s.cancel(election);  // after due: nothing left to stop
    EXPECT_EQ(ran, (std::vector<std::string>{"election"}));

    ran.clear();
    // A heartbeat that falls due during the pause is held, not lost: it runs once the pause is
    // lifted.
    s.set_heartbeats_paused(true);
    s.schedule(heartbeat, 10);
    s.schedule(election, 20);
    drain();
    EXPECT_EQ(ran, (std::vector<std::string>{"election"}));  // elections still run
    s.set_heartbeats_paused(false);
    drain();
    EXPECT_EQ(ran, (std::vector<std::string>{"election", "heartbeat"}));

    ran.clear();
    s.set_heartbeats_paused(true);
    s.schedule(heartbeat, 10);
    // Cancelling must also reach a heartbeat scheduled during a pause, or lifting the pause would
    // run a task its owner had given up.
    s.cancel(heartbeat);
    s.set_heartbeats_paused(false);
    drain();
    EXPECT_TRUE(ran.empty());

    // A slow clock stretches true time.
    SimClock slow(loop, 0, 0, 500000);
    SimScheduler s2(loop, 1, slow);
    const std::uint64_t t0 = loop.now();
    s2.schedule(election, 100);
    drain();
    // At half speed the clock needs 200 ms of true time to show 100 ms, hence 200000 us.
    EXPECT_EQ(ran_at - t0, 200000u);

    s.stop();
    // A stopped scheduler does not queue the task but marks it cancelled, so the caller can tell
    // that it will not run.
    s.schedule(election, 1);
    EXPECT_TRUE(election->is_cancelled());
}

TEST(SimFaultScript, ParsesAndRefusesWithTheLine) {
    // The second argument, 5, is the number of nodes, so ids 1 to 5 are known. Of the 14 lines the
    // comment and the blank one yield no action, which leaves 12. Equal times are allowed, as at
    // 8s and 9s.
    auto ok = parse_fault_script(
        "# a comment\n"
        "at 2.5s partition 1,2|3,4,5\n"
        "\n"
        "at 4s heal\n"
        "at 4500ms oneway 1>2\n"
        "at 5s crash 3\n"
        "at 6s restart 3\n"
        "at 7s drift 2 1.04\n"
        "at 8s disk 4 torn\n"
        "at 8s drop 0.1\n"
        "at 9s delay 1 5 2\n"
        "at 9s remove leader\n"
        "at 9s when 4 votes 2 remove 1 via 2\n"
        "at 9s late 0.5 900 2>1\n",
        5);
    // Stops the test on failure, since the result is dereferenced from here on.
    ASSERT_TRUE(ok) << ok.error().message;
    ASSERT_EQ(ok->size(), 12u);
    EXPECT_EQ((*ok)[0].at_us, 2500000u);
    EXPECT_EQ((*ok)[0].groups.size(), 2u);
    EXPECT_EQ((*ok)[2].at_us, 4500000u);
    EXPECT_EQ((*ok)[5].number, 1.04);
    EXPECT_EQ((*ok)[9].node, 0);  // the leader, whoever it is then
    // An armed action carries its trigger, the vote of 4 for 2, along with the action to take, the
    // removal of 1 by way of 2.
    const FaultAction& armed = (*ok)[10];
    EXPECT_EQ(std::make_tuple(armed.voter, armed.candidate, armed.verb, armed.node, armed.via),
              std::make_tuple(4, 2, std::string("remove"), 1, 2));
    const FaultAction& one_link = (*ok)[11];
    // For a link, node is the sending end and other the receiving one; the 900 ms of the script
    // are stored as 900000 us.
    EXPECT_EQ(std::make_tuple(one_link.node, one_link.other, one_link.hi_us), std::make_tuple(2, 1, 900000u));

    struct Case {
        const char* script;
        const char* error;
    };
    const Case refused[] = {
        {"at 1s explode 3", "line 1: unknown action \"explode\""},
        {"at 2s heal\nat 1s heal", "line 2: time 1s is before the previous action"},
        {"at 1s crash 6", "line 1: crash takes one known node id"},
        {"at 1s crash 0", "line 1: crash takes one known node id"},
        {"\n\nat 1s partition 1,2|2,3", "line 3: node 2 is in the partition twice"},
        {"at 1s partition 1,9", "line 1: unknown node \"9\""},
        {"at soon heal", "line 1: bad time \"soon\""},
        {"heal", "line 1: expected \"at <time> <action>\""},
        {"at 1s drift 2 fast", "line 1: bad rate \"fast\""},
        {"at 1s disk 2 melted", "line 1: unknown disk fault \"melted\""},
        {"at 1s add leader", "line 1: add takes one known node id"},
        {"at 1s remove 7", "line 1: remove takes one known node id or leader"},
        {"at 1s promote 2 via 9", "line 1: via takes one known node id"},
        {"at 1s selfjoin 5 via 1", "line 1: via takes one known node id"},
        {"at 1s when 4 votes heal", "line 1: when takes \"N votes M\" or \"N leads\" and an action"},
        {"at 1s when 9 leads heal", "line 1: when takes \"N leads\" and an action"},
        {"at 1s late 0.5", "line 1: late takes a probability from 0 to 1, the longest delay in ms"},
        {"at 1s late 0.5 900 2>2", "line 1: late takes a link as FROM>TO of two known nodes"},
        {"at 1s late 0.5 900 2-1", "line 1: late takes a link as FROM>TO of two known nodes"},
    };
    for (const auto& c : refused) {
        auto r = parse_fault_script(c.script, 5);
        ASSERT_FALSE(r) << c.script;
        // The expected text need only occur somewhere in the message.
        EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
    }
}

}  // namespace

namespace {

// A node that gives up at once, as a store does on a failed sync.
class QuittingNode final : public SimNode {
   public:
    explicit QuittingNode(SimNodeEnv& env) : ctx_(env.context) {}
    // The state reported is that of a fresh follower: term 0, no vote, and an empty log, since its
    // start and its next index are both 1.
    std::uint64_t term() const override { return 0; }
    Role role() const override { return Role::follower; }
    std::int32_t voted_for() const override { return -1; }
    std::uint64_t commit_index() const override { return 0; }
    Applied applied() const override { return {}; }
    std::uint64_t log_start() const override { return 1; }
    std::uint64_t log_next() const override { return 1; }
    std::uint64_t log_term(std::uint64_t) const override { return 0; }
    std::uint64_t log_digest(std::uint64_t) const override { return 0; }
    std::uint64_t leader_lease_expiry_us() const override { return 0; }
    void client_request(const ClientOp&, std::function<void(const ClientReply&)>) override {}
    void start() override {
        // The order matters: term 3 and the vote for node 1 are saved first, so the test can look
        // for them on the disk after the exit.
        ctx_->state_mgr_->save_state(nuraft::srv_state(3, 1));
        ctx_->state_mgr_->system_exit(88);
    }
    void stop() override {}

   private:
    ptr<nuraft::context> ctx_;
};

TEST(SimWorld, SystemExitIsACrashThatKeepsTheDisk) {
    WorldOptions o;
    o.nodes = 1;
    World w(o, [](SimNodeEnv& env) { return std::make_shared<QuittingNode>(env); });
    w.start_all();
    // Starting leaves the node up even though it asked to exit; the crash takes effect only when
    // the loop runs.
    EXPECT_TRUE(w.up(1));
    while (w.loop().step(1000000) >= 0) {
    }
    EXPECT_FALSE(w.up(1));
    EXPECT_TRUE(w.disk(1).exists("state"));  // what it persisted before it quit survives
}

}  // namespace

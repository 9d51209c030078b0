/*
 * Feeds check_history, parse_history and the history file reader small histories whose right
 * verdict can be worked out by hand. Histories come from parse_lines, from events pushed directly,
 * or from JSON, and the position of an event in the vector stands for real time: an operation
 * completed before another is invoked must also take effect before it. An ok completion took
 * effect, a fail did not, and info or no completion at all leaves both open. Refused input comes
 * back as an error, while a search that runs out of budget comes back as a verdict, so the two are
 * tested apart.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>

#include "common/testing/scoped.hpp"
#include "extensions/murre/testing/check/linearizability.hpp"

using namespace murre::check;

namespace {

// A compact way to write histories: "p:invoke:put:x:1", "p:ok:get:x:null", "p:invoke:cas:x:1:2".
History parse_lines(std::initializer_list<const char*> lines) {
    // Splits a line at its colons and reads the fields by position: process, type, operation, key,
    // value, second value. The first four are read without a length check, so a line needs at
    // least those. "0:invoke:cas:x:1:2" gives process 0, key x, expected value 1 and new value 2.
    History h;
    for (const char* l : lines) {
        std::vector<std::string> f;
        std::string cur;
        for (const char* c = l; *c; ++c) {
            if (*c == ':') {
                f.push_back(cur);
                cur.clear();
            } else {
                cur += *c;
            }
        }
        // The last field has no colon after it, so the loop leaves it in cur and it is added here.
        f.push_back(cur);
        HistoryEvent e;
        e.process = std::stoll(f[0]);
        // A word other than invoke, ok or fail becomes info, and on the next statement a word
        // other than put or get becomes cas. No error is raised, so spelling decides what a case
        // tests.
        e.type = f[1] == "invoke" ? EventType::invoke
                 : f[1] == "ok"   ? EventType::ok
                 : f[1] == "fail" ? EventType::fail
                                  : EventType::info;
        e.f = f[2] == "put" ? OpKind::put : f[2] == "get" ? OpKind::get : OpKind::cas;
        e.key = f[3];
        // The "false" of a failed compare has to be caught before stoll, which throws on text that
        // is not a number. A value of "null" and a value left out both leave the field unset.
        if (e.f == OpKind::cas && f.size() > 4 && f[4] == "false")
            e.compare_failed = true;  // "p:ok:cas:x:false": the compare found another value
        else if (f.size() > 4 && f[4] != "null")
            e.value = std::stoll(f[4]);
        if (f.size() > 5) e.value2 = std::stoll(f[5]);
        // The index is taken before the push, so the first event gets time 0 and the times rise by
        // one.
        e.time = h.events.size();
        h.events.push_back(e);
    }
    return h;
}

// An error from the checker is recorded as a test failure and turned into Verdict::unknown, so a
// caller expecting linearizable fails too. EXPECT is used because the ASSERT macros return without
// a value and do not compile in a function that returns one.
Verdict verdict_of(const History& h) {
    auto r = check_history(h);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? r->verdict : Verdict::unknown;
}

TEST(Linearizability, KnownGoodHistories) {
    struct Case {
        const char* name;
        History h;
    };
    // Each history has at least one valid order. For the overlapping calls it is put 2, put 1, get
    // 1, get 1: both puts are still open when the first read ends, so put 2 may go first although
    // it was invoked second. In the chain of unknown writes, reading 2 is possible only if the put
    // of 1 and then the compare from 1 to 2 both took effect. In the failed compare after an
    // unknown write, the put of 7 must have landed first, or the compare would have found its 1.
    const Case cases[] = {
        {"sequential", parse_lines({"0:invoke:put:x:1", "0:ok:put:x:1", "0:invoke:get:x", "0:ok:get:x:1"})},
        {"never written reads null", parse_lines({"0:invoke:get:x", "0:ok:get:x:null"})},
        {"overlapping calls in either order",
         parse_lines({"0:invoke:put:x:1", "1:invoke:put:x:2", "2:invoke:get:x", "2:ok:get:x:1", "1:ok:put:x:2",
                      "0:ok:put:x:1", "2:invoke:get:x", "2:ok:get:x:1"})},
        {"an unknown write that took effect", parse_lines({"0:invoke:put:x:1", "0:ok:put:x:1", "1:invoke:put:x:2",
                                                           "1:info:put:x", "2:invoke:get:x", "2:ok:get:x:2"})},
        {"an unknown write that did not",
         parse_lines({"0:invoke:put:x:1", "0:ok:put:x:1", "1:invoke:put:x:2", "1:info:put:x", "2:invoke:get:x",
                      "2:ok:get:x:1", "2:invoke:get:x", "2:ok:get:x:1"})},
        {"a write still pending at the end", parse_lines({"0:invoke:put:x:1", "1:invoke:get:x", "1:ok:get:x:1"})},
        {"compare-and-set chain",
         parse_lines({"0:invoke:put:x:1", "0:ok:put:x:1", "1:invoke:cas:x:1:2", "1:ok:cas:x", "2:invoke:cas:x:1:3",
                      "2:fail:cas:x", "0:invoke:get:x", "0:ok:get:x:2"})},
        {"keys are independent", parse_lines({"0:invoke:put:x:1", "0:ok:put:x:1", "1:invoke:put:y:2", "1:ok:put:y:2",
                                              "0:invoke:get:y", "0:ok:get:y:2", "1:invoke:get:x", "1:ok:get:x:1"})},
        {"a chain of unknown writes leads to what was seen",
         parse_lines({"0:invoke:put:x:1", "0:info:put:x", "1:invoke:cas:x:1:2", "1:info:cas:x", "2:invoke:get:x",
                      "2:ok:get:x:2"})},
        {"a failed compare after an unknown write moved the value",
         parse_lines({"0:invoke:put:x:1", "0:ok:put:x:1", "1:invoke:put:x:7", "1:info:put:x", "2:invoke:cas:x:1:3",
                      "2:ok:cas:x:false"})},
        {"a failed compare on another value", parse_lines({"0:invoke:put:x:1", "0:ok:put:x:1", "1:invoke:cas:x:5:3",
                                                           "1:ok:cas:x:false", "2:invoke:get:x", "2:ok:get:x:1"})},
    };
    for (const auto& c : cases) EXPECT_EQ(verdict_of(c.h), Verdict::linearizable) << c.name;
}

TEST(Linearizability, KnownBadHistories) {
    struct Case {
        const char* name;
        History h;
    };
    // No order explains any of these. Of two compare-and-sets from 1, whichever goes first moves
    // the value away from 1, so the other cannot succeed as well. In the read going back in time,
    // the put of 2 is still open, but the read of 2 proves it took effect, and nothing writes 1
    // again. The failed write differs from an info one in that it may not be used to explain a
    // read.
    const Case cases[] = {
        {"stale read", parse_lines({"0:invoke:put:x:1", "0:ok:put:x:1", "0:invoke:put:x:2", "0:ok:put:x:2",
                                    "1:invoke:get:x", "1:ok:get:x:1"})},
        {"lost write", parse_lines({"0:invoke:put:x:1", "0:ok:put:x:1", "1:invoke:get:x", "1:ok:get:x:null"})},
        {"two successful compare-and-sets from one value",
         parse_lines({"0:invoke:put:x:1", "0:ok:put:x:1", "1:invoke:cas:x:1:2", "2:invoke:cas:x:1:3", "1:ok:cas:x",
                      "2:ok:cas:x"})},
        {"a value never written", parse_lines({"0:invoke:put:x:1", "0:ok:put:x:1", "1:invoke:get:x", "1:ok:get:x:7"})},
        {"a read going back in time",
         parse_lines({"0:invoke:put:x:1", "0:ok:put:x:1", "1:invoke:put:x:2", "2:invoke:get:x", "2:ok:get:x:2",
                      "2:invoke:get:x", "2:ok:get:x:1", "1:ok:put:x:2"})},
        {"a failed write seen", parse_lines({"0:invoke:put:x:1", "0:fail:put:x", "1:invoke:get:x", "1:ok:get:x:1"})},
        {"a compare that failed on the very value it expected",
         parse_lines({"0:invoke:put:x:1", "0:ok:put:x:1", "1:invoke:cas:x:1:2", "1:ok:cas:x:false"})},
    };
    // The histories here use the key x alone, so the verdict must name it, and a bad verdict must
    // also carry the events that show the conflict.
    for (const auto& c : cases) {
        auto r = check_history(c.h);
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->verdict, Verdict::not_linearizable) << c.name;
        EXPECT_EQ(r->key, "x") << c.name;
        EXPECT_FALSE(r->window.empty()) << c.name;
    }
}

TEST(Linearizability, WindowIsTheShortPartThatFails) {
    // A long good prefix, then a stale read: the window must not start at the beginning.
    std::vector<const char*> lines;
    History h;
    // Fifty completed puts make events 0 to 99, each put fully before the next. The times are all
    // 0, so the order rests on the position in the vector.
    for (int i = 1; i <= 50; ++i) {
        h.events.push_back({0, EventType::invoke, OpKind::put, "x", i, std::nullopt, 0});
        h.events.push_back({0, EventType::ok, OpKind::put, "x", std::nullopt, std::nullopt, 0});
    }
    // The read is invoked after the put of 50 has completed, yet returns 3. It adds events 100 and
    // 101.
    h.events.push_back({1, EventType::invoke, OpKind::get, "x", std::nullopt, std::nullopt, 0});
    h.events.push_back({1, EventType::ok, OpKind::get, "x", 3, std::nullopt, 0});
    auto r = check_history(h);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->verdict, Verdict::not_linearizable);
    ASSERT_FALSE(r->window.empty());
    // The history has 102 events, so a window under 10 must have dropped nearly the whole good
    // prefix. Its last entry is an index into the history, here 101, the completion that cannot be
    // explained.
    EXPECT_LT(r->window.size(), 10u);
    EXPECT_EQ(r->window.back(), h.events.size() - 1);
    EXPECT_NE(describe(*r, h).find("not linearizable: key \"x\""), std::string::npos);
}

TEST(Linearizability, GivingUpIsNeverAPass) {
    // Twelve writes of unknown outcome, each value read once in turn, then the first value
    // again: impossible, as each write takes effect at most once, but only a search through
    // the orders of the unknown writes shows it.
    History h;
    // These puts are never completed, so each stays possible up to the end of the history.
    // Processes 0 to 11 therefore keep an open invocation, and the reads need another process
    // number, 99, because a second open invocation is refused.
    for (int p = 0; p < 12; ++p) h.events.push_back({p, EventType::invoke, OpKind::put, "x", p, std::nullopt, 0});
    for (int v : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0}) {
        h.events.push_back({99, EventType::invoke, OpKind::get, "x", std::nullopt, std::nullopt, 0});
        h.events.push_back({99, EventType::ok, OpKind::get, "x", v, std::nullopt, 0});
    }
    CheckOptions tiny;
    // Fifty steps are too few to finish this search. The call still succeeds, with the verdict
    // unknown and the key it gave up on, so a caller must not take the lack of an error for a
    // pass. The default options below are enough to reach the real verdict.
    tiny.step_budget = 50;
    auto r = check_history(h, tiny);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->verdict, Verdict::unknown);
    EXPECT_EQ(r->key, "x");
    EXPECT_NE(describe(*r, h).find("unknown"), std::string::npos);
    auto full = check_history(h);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->verdict, Verdict::not_linearizable);
}

TEST(Linearizability, MalformedHistoriesAreRefused) {
    struct Case {
        const char* name;
        History h;
        const char* error;
    };
    const Case cases[] = {
        {"ok without invocation", parse_lines({"0:ok:put:x:1"}), "without an invocation of process 0"},
        {"two open invocations", parse_lines({"0:invoke:put:x:1", "0:invoke:get:x"}), "already has an open invocation"},
        {"completion of another operation", parse_lines({"0:invoke:put:x:1", "0:ok:get:x:1"}), "does not match"},
    };
    // The refusal must come as an error and not as a verdict; matching part of the message shows
    // that the intended check caught it.
    for (const auto& c : cases) {
        auto r = check_history(c.h);
        ASSERT_FALSE(r) << c.name;
        EXPECT_NE(r.error().message.find(c.error), std::string::npos) << c.name << ": " << r.error().message;
    }
}

TEST(HistoryJson, ReaderRefusesBadInputWithAMessage) {
    struct Case {
        const char* name;
        std::string text;
        const char* error;
    };
    // One bracket and 17 more open 18 arrays, two past the limit of 16, and 18 brackets close
    // them, so the text is refused for its depth and not for its balance.
    std::string deep = "[";
    for (int i = 0; i < 17; ++i) deep += "[";
    for (int i = 0; i < 18; ++i) deep += "]";
    const Case cases[] = {
        {"unknown type", R"([{"process":0,"type":"maybe","f":"put","key":"x","value":1}])", "unknown type"},
        {"unknown operation", R"([{"process":0,"type":"invoke","f":"append","key":"x"}])", "unknown operation"},
        {"not an array", R"({"process":0})", "JSON array"},
        {"nesting past 16", deep, "nesting deeper than 16 levels"},
        {"broken JSON", "[{", "invalid JSON"},
        {"cas value shape", R"([{"process":0,"type":"invoke","f":"cas","key":"x","value":[1]}])", "[expected, new]"},
        {"string value", R"([{"process":0,"type":"invoke","f":"put","key":"x","value":"1"}])", "integer or null"},
    };
    for (const auto& c : cases) {
        auto r = parse_history(c.text);
        ASSERT_FALSE(r) << c.name;
        EXPECT_NE(r.error().message.find(c.error), std::string::npos) << c.name << ": " << r.error().message;
    }
    // One bracket and 15 more open exactly 16 arrays, the deepest text that still counts as within
    // the limit.
    std::string sixteen = "[";
    for (int i = 0; i < 15; ++i) sixteen += "[";
    for (int i = 0; i < 16; ++i) sixteen += "]";
    auto ok16 = parse_history(sixteen);
    ASSERT_FALSE(ok16);  // parses, but the inner arrays are not events
    EXPECT_EQ(ok16.error().message.find("nested"), std::string::npos);

    qm::testing::TempDir dir;
    EXPECT_FALSE(read_history_file(dir.path().string()));  // a folder
    const auto big = dir / "big.json";
    {
        // The inner scope closes the stream, so the bytes are on disk before the file is read
        // back.
        std::ofstream f(big);
        f << "[";
        // Seeking past the end and writing one byte makes a file of kHistoryFileCap + 2 bytes
        // without writing the bytes between.
        f.seekp(kHistoryFileCap + 1);
        f << "]";
    }
    auto r = read_history_file(big.string());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("larger than"), std::string::npos);
}

TEST(HistoryJson, RoundTripsAndFixtures) {
    History h = parse_lines(
        {"0:invoke:cas:x:1:2", "0:ok:cas:x", "1:invoke:get:x", "1:ok:get:x:null", "2:invoke:put:y:5", "2:info:put:y"});
    auto back = parse_history(history_to_json(h));
    ASSERT_TRUE(back) << back.error().message;
    ASSERT_EQ(back->events.size(), h.events.size());
    // Picks the fields a round trip could lose: the new value of a compare, a null read that must
    // stay unset and not turn into 0, and the info type.
    EXPECT_EQ(back->events[0].value2, 2);
    EXPECT_FALSE(back->events[3].value.has_value());
    EXPECT_EQ(back->events[5].type, EventType::info);

    const std::string fixtures = std::string(QM_SOURCE_DIR) + "/extensions/murre/testing/check/tests/fixtures/";
    auto stale = read_history_file(fixtures + "history_stale_read.json");
    ASSERT_TRUE(stale) << stale.error().message;
    auto rs = check_history(*stale);
    ASSERT_TRUE(rs);
    EXPECT_EQ(rs->verdict, Verdict::not_linearizable);
    EXPECT_EQ(rs->key, "x");
    auto unknown = read_history_file(fixtures + "history_unknown_write.json");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(check_history(*unknown)->verdict, Verdict::linearizable);
    auto chain = read_history_file(fixtures + "history_unknown_cas_chain.json");
    ASSERT_TRUE(chain) << chain.error().message;
    EXPECT_EQ(check_history(*chain)->verdict, Verdict::linearizable);
    auto stale_compare = read_history_file(fixtures + "history_stale_compare.json");
    ASSERT_TRUE(stale_compare) << stale_compare.error().message;
    EXPECT_EQ(check_history(*stale_compare)->verdict, Verdict::not_linearizable);
    // The compare_failed flag is written and read apart from the value, so it gets its own round
    // trip.
    EXPECT_TRUE(parse_history(history_to_json(*stale_compare))->events[3].compare_failed);
}

}  // namespace

/*
 * Feeds small JSON payloads and rows to the Codex usage code and checks the counts, keys and SQL
 * that come back. The early tests call the parsing helpers directly; the middle ones go through
 * handle_token_count, which turns a token event into a UsageEvent or drops it. That call reads and
 * changes state kept between calls: the accounting mode, the keys of the turn and the current
 * model, so the order of events inside a test matters. The last tests cover what happens to events
 * sharing a key, first in memory and then in the stored table.
 */
#include "src/ingest/codex_usage.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace ingest::codex_parser {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

// Counts from the clock's epoch, so the number passed here is also the first field of the event
// key, as in 1000|gpt-5|...
Timestamp at_ms(std::int64_t ms) {
    return Timestamp{milliseconds{ms}};
}

TEST(CodexUsage, CountsFromTheFirstUsableKey) {
    // A negative number is not usable, so input falls through to prompt_tokens, where a string
    // with blanks and a plus sign still reads as 40. The unreadable reasoning value counts as 0,
    // and the missing total is 40 + 7 = 47.
    auto c = parse_usage(json::parse(
        R"({"input_tokens":-5,"prompt_tokens":" +40 ","cached_tokens":3,"completion_tokens":7,"reasoning_tokens":"x"})"));
    EXPECT_EQ(c, (UsageCounts{40, 3, 7, 0, 47}));  // total 0 becomes input + output
    EXPECT_EQ(parse_usage(json::parse(R"({"input":7,"output":3,"total_tokens":0})")).total, 10);
    // The value is 2^64 - 1, which does not fit a signed 64-bit count: it is held at the maximum
    // and does not wrap round to -1.
    EXPECT_EQ(parse_usage(json::parse(R"({"input_tokens":18446744073709551615})")).input,
              std::numeric_limits<std::int64_t>::max());
}

TEST(CodexUsage, DeltasOfCumulativeTotals) {
    // token_usage_delta reads the previous total from here and writes the new one back. While it
    // is empty, the first total counts in full.
    std::optional<UsageCounts> prev;
    auto first =
        token_usage_delta(json::parse(R"({"total_token_usage":{"input_tokens":100,"output_tokens":10}})"), prev);
    EXPECT_EQ(first, (UsageCounts{100, 0, 10, 0, 110}));
    auto second =
        token_usage_delta(json::parse(R"({"total_token_usage":{"input_tokens":150,"output_tokens":30}})"), prev);
    // 150 - 100 input and 30 - 10 output; the total of 70 is the sum of these two differences.
    EXPECT_EQ(second, (UsageCounts{50, 0, 20, 0, 70}));
    // The same total again adds nothing, also when a last-request usage comes with it.
    EXPECT_FALSE(token_usage_delta(
        json::parse(
            R"({"total_token_usage":{"input_tokens":150,"output_tokens":30},"last_token_usage":{"input_tokens":9}})"),
        prev));
    // A last-request usage is the event's own count; the total still moves on.
    auto last = token_usage_delta(
        json::parse(
            R"({"total_token_usage":{"input_tokens":160,"output_tokens":31},"last_token_usage":{"input_tokens":10,"output_tokens":1}})"),
        prev);
    EXPECT_EQ(last, (UsageCounts{10, 0, 1, 0, 11}));
    EXPECT_EQ(prev->input, 160);
    EXPECT_FALSE(token_usage_delta(json("x"), prev));
    // A last-request usage without a known key is no usage, and with no running total beside it
    // there is nothing to count.
    EXPECT_FALSE(token_usage_delta(json::parse(R"({"last_token_usage":{"other":1}})"), prev));
}

TEST(CodexUsage, ModelsAndTiers) {
    EXPECT_EQ(event_model(json::parse(R"({"model":"m1","model_name":"m2"})")), "m1");
    // A model key hides model_name even when its text is empty, and an empty name counts as no
    // model.
    EXPECT_FALSE(event_model(json::parse(R"({"model":"","model_name":"m2"})")));
    EXPECT_EQ(event_model(json::parse(R"({"model_name":"m2"})")), "m2");
    // A model that is not text also hides model_name, so the search goes on to the metadata and
    // finds m3.
    EXPECT_EQ(event_model(json::parse(R"({"model":5,"model_name":"m2","metadata":{"model":"m3"}})")), "m3");
    EXPECT_FALSE(event_model(json::parse(R"({"metadata":{"model":""}})")));

    EXPECT_EQ(normalize_service_tier("Priority"), "fast");
    EXPECT_EQ(normalize_service_tier("FAST"), "fast");
    EXPECT_EQ(normalize_service_tier("default"), "standard");
    EXPECT_EQ(normalize_service_tier("Standard"), "standard");
    // A tier outside the two known groups gives no value, so callers must handle its absence.
    EXPECT_FALSE(normalize_service_tier("flex"));
}

// Keeps the state that handle_token_count needs from one event to the next, so a test can play a
// whole turn by calling last repeatedly.
struct Handler {
    UsageKeySet known;
    UsageAccounting acc;
    UsageKeySet turn_keys;
    // Used for events that name no model. An event that does name one overwrites it.
    OptText model = std::string("gpt-5");
    OptText speed;
    // acc points at this object's own set, so keys added to known later are seen. A copied Handler
    // would still point at the set of the first one.
    Handler() { acc.known_before = &known; }

    std::optional<UsageEvent> last(std::int64_t ms, std::int64_t in, std::int64_t cached, std::int64_t out,
                                   const char* extra = "") {
        // extra is pasted in as raw JSON before "info", so text passed there must end with a
        // comma.
        auto payload = json::parse(std::string(R"({"type":"token_count",)") + extra +
                                   R"("info":{"last_token_usage":{"input_tokens":)" + std::to_string(in) +
                                   R"(,"cached_input_tokens":)" + std::to_string(cached) + R"(,"output_tokens":)" +
                                   std::to_string(out) + "}}}");
        return handle_token_count(acc, payload, at_ms(ms), model, speed, turn_keys);
    }
};

TEST(CodexUsage, EventsAreClampedKeyedAndMarkedNew) {
    Handler h;
    h.speed = "priority";
    auto ev = h.last(1000, 10, 25, 4);
    ASSERT_TRUE(ev);
    // Cached tokens are part of the input, so 25 is cut to 10. The key below is built from the cut
    // counts, which makes it the same for events that differ just in the excess.
    EXPECT_EQ(ev->counts, (UsageCounts{10, 10, 4, 0, 14}));
    EXPECT_EQ(ev->event_key, "1000|gpt-5|10|10|4|0|14");
    EXPECT_EQ(ev->service_tier, "fast");
    EXPECT_TRUE(ev->is_new);
    // The same request again in the turn is a repeat; so is one stored before.
    EXPECT_FALSE(h.last(1000, 10, 25, 4)->is_new);
    // Fields are time, model, input, cached, output, reasoning and total; the text must match what
    // the handler builds or the event would count as new.
    h.known.insert("2000|gpt-5|1|0|1|0|2");
    EXPECT_FALSE(h.last(2000, 1, 0, 1)->is_new);
    EXPECT_FALSE(h.last(3000, 0, 0, 0));  // no tokens: no event
}

TEST(CodexUsage, RetiredModelNameIsReplaced) {
    Handler h;
    auto named = h.last(1, 1, 0, 1, R"("model":"gpt-5.6",)");
    EXPECT_EQ(named->model, "gpt-5.6-sol");
    EXPECT_EQ(h.model, "gpt-5.6-sol");
    h.model = "gpt-5.6";
    EXPECT_EQ(h.last(2, 1, 0, 1)->model, "gpt-5.6-sol");
    EXPECT_EQ(h.model, "gpt-5.6");  // only the event gets the new name
    h.model.reset();
    EXPECT_EQ(h.last(3, 1, 0, 1)->model, "unknown");
}

TEST(CodexUsage, BaselineOfTheParentIsSkipped) {
    Handler h;
    h.acc.mode = UsageAccounting::Mode::baseline;
    // Entries are used up in order, one for each matching event. The third event equals the second
    // entry but finds none left, so it counts.
    h.acc.baseline = {UsageCounts{5, 0, 1, 0, 6}, UsageCounts{7, 0, 2, 0, 9}};
    h.acc.replay_window = at_ms(0);  // not used once a baseline entry matched
    EXPECT_FALSE(h.last(10, 5, 0, 1));
    EXPECT_FALSE(h.last(20, 7, 0, 2));
    auto own = h.last(30, 7, 0, 2);
    ASSERT_TRUE(own);  // baseline used up: counting
    EXPECT_TRUE(own->is_new);
}

TEST(CodexUsage, ReplayWindowSkipsABurst) {
    Handler h;
    h.acc.mode = UsageAccounting::Mode::baseline;  // an empty baseline: straight to the window
    h.acc.replay_window = at_ms(100000);
    EXPECT_FALSE(h.last(100000, 1, 0, 1));
    EXPECT_FALSE(h.last(100400, 2, 0, 1));
    EXPECT_FALSE(h.last(101300, 3, 0, 1));
    // The gaps between events are 400, 900 and then 1001 ms; the last one ends the skipping. The
    // next event follows after 1 ms and still counts, because the mode has changed by then.
    EXPECT_TRUE(h.last(102301, 4, 0, 1));
    EXPECT_TRUE(h.last(102302, 5, 0, 1));  // counting for the rest of the read
}

TEST(CodexUsage, FoldingRepeatedEvents) {
    struct Case {
        OptText a, b, folded;
    } cases[] = {{std::nullopt, "priority", "fast"},
                 {"default", "fast", "standard"},
                 {"Fast", std::nullopt, std::nullopt},
                 {"standard", "standard", "standard"},
                 {"flex", "other", std::nullopt}};
    for (const auto& c : cases) {
        CodexUsageEventRow first, second;
        // The shared key is what makes the two rows fold into one.
        first.event_key = second.event_key = "k";
        first.service_tier = c.a;
        second.service_tier = c.b;
        second.conversation_uuid = "conv";
        // With just one of the two rows stored, the folded row counts as not stored.
        second.already_stored = true;
        auto out = fold_usage_events({first, second});
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].service_tier, c.folded);
        EXPECT_EQ(out[0].conversation_uuid, "conv");
        EXPECT_FALSE(out[0].already_stored);
    }
    // A row without a partner passes through untouched: its tier stays "Priority" and is not
    // normalized to "fast".
    CodexUsageEventRow single;
    single.event_key = "one";
    single.service_tier = "Priority";
    EXPECT_EQ(fold_usage_events({single})[0].service_tier, "Priority");
}

TEST(CodexUsage, TierUpdateStatement) {
    CodexUsageEventRow row;
    row.event_key = "k'1";
    // The row has no tier, so its side becomes NULL, which matches neither list and leaves the
    // decision to the stored tier. Standard is tested before fast and so wins when the two meet,
    // as in folding. The quote in the key is doubled.
    EXPECT_EQ(tier_update_statement(row),
              "UPDATE _codex_usage_events SET service_tier = CASE WHEN lower(COALESCE(service_tier, '')) IN "
              "('default', 'standard') OR lower(COALESCE(NULL, '')) IN ('default', 'standard') THEN 'standard' WHEN "
              "lower(COALESCE(service_tier, '')) IN ('fast', 'priority') OR lower(COALESCE(NULL, '')) IN ('fast', "
              "'priority') THEN 'fast' ELSE NULL END WHERE event_key = 'k''1'");
}

}  // namespace
}  // namespace ingest::codex_parser

// Schemas, batch conversion, the topic writer and the backfiller's offsets.
#include "common/line_reader.hpp"
#include "common/logging.hpp"
#include "common/sql_quote.hpp"
#include "common/testing/peer.hpp"
#include "common/testing/scoped.hpp"
#include "common/time_text.hpp"
#include "sessionferry/src/arrow_convert.hpp"
#include "sessionferry/src/commands.hpp"
#include "sessionferry/src/ingestion/backfill.hpp"
#include "sessionferry/src/ingestion/parquet_sender.hpp"
#include "sessionferry/src/ingestion/transcript_reader.hpp"
#include "sessionferry/src/ingestion/writer.hpp"
#include "sessionferry/src/local_engine.hpp"
#include "sessionferry/src/parser/time.hpp"
#include "sessionferry/src/schemas.hpp"
#include "sf_support.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <algorithm>
#include <mutex>

using namespace sessionferry;
using namespace sessionferry::records;
using ingestion::TopicWriter;

namespace {

// Records every batch; fails the calls numbered in `fail_on` (1-based), and every call for a
// topic in `refuse` (permanently).
class RecordingSender : public ingestion::BatchSender {
   public:
    std::vector<std::pair<std::string, columnar::RecordBatch>> batches;
    std::set<int> fail_on;
    int fail_from = 0;  // every call from this one on fails, as a server that went away
    std::set<std::string, std::less<>> refuse;
    int calls = 0;
    bool closed = false;
    ingestion::Delivery send_batch(std::string_view topic, columnar::RecordBatch b) override {
        ++calls;
        if (fail_on.contains(calls) || (fail_from > 0 && calls >= fail_from))
            return ingestion::undelivered("send refused");
        if (refuse.contains(topic)) return ingestion::undelivered("topic refused", true);
        batches.emplace_back(std::string(topic), std::move(b));
        return {};
    }
    void close() override { closed = true; }
    std::int64_t rows(std::string_view topic) const {
        std::int64_t n = 0;
        for (const auto& [t, b] : batches)
            if (t == topic) n += b.num_rows();
        return n;
    }
};

PromptRecord prompt(std::string text) {
    PromptRecord p;
    p.prompt_text = std::move(text);
    p.user_id = "u";
    return p;
}

}  // namespace

TEST(Schemas, LookupAndDdl) {
    for (auto t : topics::all) {
        auto s = schemas::schema_for_topic(t);
        ASSERT_TRUE(s) << t;
        for (const auto& f : (*s)->fields) EXPECT_TRUE(f.nullable);
        auto ddl = *schemas::ddl_for_topic(t);
        EXPECT_TRUE(ddl.starts_with("CREATE TABLE " + table_name(t) + " (\n"));
        EXPECT_TRUE(ddl.ends_with("\n);"));
    }
    for (auto bad : {"", "Claude.prompts", "claude.prompts ", "claude.prompt"})
        EXPECT_FALSE(schemas::schema_for_topic(bad));
    EXPECT_EQ(*schemas::ddl_for_topic("claude.activity"),
              "CREATE TABLE claude_activity (\n    date_str VARCHAR,\n    ts TIMESTAMP,\n    message_count BIGINT,\n"
              "    session_count BIGINT,\n    tool_call_count BIGINT,\n    user_id VARCHAR\n);");
    EXPECT_NE(schemas::ddl_for_topic("claude.file_edits")->find("    version INTEGER,"), std::string::npos);
    EXPECT_EQ(ParsedRecord(DebugLogRecord{}).topic(), "claude.debug_logs");
    EXPECT_EQ(table_name(ParsedRecord(DebugLogRecord{}).topic()), "claude_debug_logs");
}

TEST(Convert, NullsTimestampsAndLayout) {
    ConversationRecord a;
    a.session_id = "s";
    a.ts = *qm::time_text::parse_log_time("2025-01-01T00:00:00.987654321Z");
    a.is_sidechain = false;
    ConversationRecord b = a;
    b.ts = *qm::time_text::parse_log_time("1969-12-31T23:59:59.5Z");
    b.is_sidechain.reset();
    b.content_text = "";
    std::vector<ConversationRecord> rows{a, b};
    auto batch = arrow_convert::to_batch<ConversationRecord>(rows);
    ASSERT_TRUE(batch);
    EXPECT_EQ(*batch->schema(), **schemas::schema_for_topic(topics::conversations));
    EXPECT_EQ(batch->num_rows(), 2);
    const auto& ts = batch->column(3);
    EXPECT_EQ(ts.value_at<std::int64_t>(0), 1735689600987654);
    EXPECT_EQ(ts.value_at<std::int64_t>(1), -500000);
    const auto& side = batch->column(10);
    EXPECT_FALSE(side.is_null(0));
    EXPECT_FALSE(side.bool_at(0));
    EXPECT_TRUE(side.is_null(1));
    const auto& text = batch->column(7);  // absent against empty
    EXPECT_TRUE(text.is_null(0));
    EXPECT_FALSE(text.is_null(1));
    EXPECT_EQ(text.string_at(1), "");
    EXPECT_EQ(text.offsets.size(), 3u);
    EXPECT_EQ(batch->column(1).null_count, 0);  // empty required text is a value
    EXPECT_TRUE(batch->column(1).validity.empty());

    auto empty = arrow_convert::to_batch<TaskRecord>({});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->num_rows(), 0);
    EXPECT_EQ(*empty->schema(), **schemas::schema_for_topic(topics::tasks));
}

// A default record of every kind, written as its batch and read back into the tables that
// the CREATE TABLE texts make in a fresh database: by position and by name.
TEST(Schemas, EveryKindFitsTheTableItsDdlMakes) {
    qm::testing::TempDir dir;
    auto sender = ingestion::ParquetBatchSender::create(dir.path());
    ASSERT_TRUE(sender);
    for_each_kind([&]<class R>(std::type_identity<R>) {
        std::vector<ParsedRecord> one{R{}};
        auto batch = ingestion::convert_buffer_to_batch(Table<R>::topic, one);
        ASSERT_TRUE(batch) << Table<R>::topic;
        ASSERT_TRUE((*sender)->send_batch(Table<R>::topic, std::move(*batch)));
    });
    (*sender)->close();
    LocalEngine fresh;
    ASSERT_TRUE(fresh.ok()) << fresh.error();
    for (auto topic : topics::all) {
        std::string table = table_name(topic);
        std::string file = qm::sql::literal((dir.path() / (table + ".parquet")).string());
        ASSERT_TRUE(fresh.exec(*schemas::ddl_for_topic(topic)));
        auto by_position = fresh.exec("INSERT INTO " + table + " SELECT * FROM read_parquet(" + file + ")");
        EXPECT_TRUE(by_position) << topic << ": " << by_position.error().message;
        auto by_name = fresh.exec("INSERT INTO " + table + " BY NAME SELECT * FROM read_parquet(" + file + ")");
        EXPECT_TRUE(by_name) << topic << ": " << by_name.error().message;
    }
}

TEST(TopicWriter, BatchSizeCountsAndIntervals) {
    TopicWriter later(std::make_shared<RecordingSender>(), 3, 60000);
    ASSERT_TRUE(later.write(DebugLogRecord{}));
    EXPECT_FALSE(later.should_flush());  // a record waits, but the interval has not passed

    auto sender = std::make_shared<RecordingSender>();
    TopicWriter w(sender, 3, 50);
    ASSERT_TRUE(w.write(DebugLogRecord{}));
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    // A flush by size does not restart the interval: the waiting debug record is still due.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(w.write(prompt("p" + std::to_string(i))));
    ASSERT_EQ(sender->batches.size(), 1u);
    EXPECT_EQ(sender->batches[0].first, "claude.prompts");
    EXPECT_EQ(sender->batches[0].second.column(1).string_at(2), "p2");
    EXPECT_EQ(w.records_sent(), 3u);
    EXPECT_TRUE(w.should_flush());
    ASSERT_TRUE(w.close());
    EXPECT_TRUE(sender->closed);
    EXPECT_EQ(w.records_sent(), 4u);
    EXPECT_EQ(w.batches_sent(), 2u);
    EXPECT_FALSE(w.should_flush());  // nothing waits

    auto one = std::make_shared<RecordingSender>();
    TopicWriter each(one, 0, 100);
    ASSERT_TRUE(each.write(prompt("x")));
    EXPECT_EQ(one->batches.size(), 1u);
}

TEST(TopicWriter, BatchesAreCutByColumnBytesAndABigRecordGoesAlone) {
    auto sender = std::make_shared<RecordingSender>();
    TopicWriter w(sender, 1000, 100, 10000);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(w.write(prompt(std::string(3000, 'a'))));
    ASSERT_TRUE(w.write(prompt(std::string(20000, 'b'))));
    ASSERT_TRUE(w.write(prompt("small")));
    ASSERT_TRUE(w.flush_all());
    std::vector<std::int64_t> sizes;
    for (const auto& [_, b] : sender->batches) sizes.push_back(b.num_rows());
    // 3 x 3000 fit under 10000 bytes; the fourth would not. The big one waits for nothing.
    EXPECT_EQ(sizes, (std::vector<std::int64_t>{3, 2, 1, 1}));
    EXPECT_EQ(sender->batches[2].second.column(1).string_at(0).size(), 20000u);
    EXPECT_EQ(w.records_sent(), 7u);
}

TEST(TopicWriter, AFailedTopicLosesOnlyItsOwnBuffer) {
    auto sender = std::make_shared<RecordingSender>();
    sender->refuse = {"claude.debug_logs"};
    TopicWriter w(sender, 100, 100);
    std::vector<std::string> seen;
    w.set_observer({.settled =
                        [&](std::string_view t, std::span<const ingestion::Origin>, const ingestion::DeliveryError* e) {
                            seen.push_back(std::string(t) + (e ? " failed" : " ok"));
                        },
                    .dead_letter = {}});
    ASSERT_TRUE(w.write(DebugLogRecord{}));
    ASSERT_TRUE(w.write(prompt("a")));
    auto r = w.flush_all();  // the first visited topic fails, the next one still goes
    ASSERT_FALSE(r);
    ASSERT_EQ(r.error().size(), 1u);
    EXPECT_EQ(r.error()[0].topic, "claude.debug_logs");
    EXPECT_EQ(r.error()[0].message, "topic refused");
    EXPECT_TRUE(r.error()[0].permanent);
    EXPECT_EQ(seen, (std::vector<std::string>{"claude.debug_logs failed", "claude.prompts ok"}));
    EXPECT_EQ(w.records_sent(), 1u);
    EXPECT_EQ(w.buffered_topics(), 0u);

    auto failed_close = std::make_shared<RecordingSender>();
    failed_close->fail_on = {1};
    TopicWriter c(failed_close, 100, 100);
    ASSERT_TRUE(c.write(prompt("a")));
    EXPECT_FALSE(c.close());
    EXPECT_FALSE(failed_close->closed);
    EXPECT_FALSE(ingestion::convert_buffer_to_batch("claude.nope", {}));
}

// A batch whose call broke for another message's refusal goes again as it is, under its first
// key; a server that keeps breaking it gets a bounded number of tries, so that it cannot hold
// the writer.
TEST(TopicWriter, ABatchBrokenByAnotherRefusalIsSentAgainABoundedNumberOfTimes) {
    struct Breaking : ingestion::BatchSender {
        int calls = 0;
        int breaks = 0;  // calls that break before one goes through
        std::set<std::string> keys;
        ingestion::ReceiptPtr submit(std::string_view t, columnar::RecordBatch b,
                                     const ingestion::BatchKey& key) override {
            keys.insert(key);
            return ingestion::settled_receipt(send_batch(t, std::move(b)));
        }
        ingestion::Delivery send_batch(std::string_view, columnar::RecordBatch) override {
            if (++calls > breaks) return {};
            auto e = ingestion::undelivered("call broke");
            e.error().broken_by_other = true;
            return e;
        }
    };
    for (int breaks : {1, 100}) {
        SCOPED_TRACE(breaks);
        auto s = std::make_shared<Breaking>();
        s->breaks = breaks;
        TopicWriter w(s, 10, 100);
        ASSERT_TRUE(w.write(prompt("a")));
        auto r = w.flush_all();
        EXPECT_EQ(r.has_value(), breaks == 1);
        EXPECT_EQ(w.records_sent(), breaks == 1 ? 1u : 0u);
        EXPECT_EQ(s->calls, breaks == 1 ? 2 : 1 + ingestion::kResendsOfBrokenBatch);
        ASSERT_EQ(s->keys.size(), 1u);
        EXPECT_FALSE(s->keys.begin()->empty());
    }
}

namespace {

// A test sender's batch waits until the test lets it through; one the test never lets through
// fails the test, named, instead of holding the writer until the ctest time-out.
ingestion::Delivery wait_for_release(ingestion::Receipt& r, const std::string& what) {
    constexpr auto kLetThroughWithin = std::chrono::seconds(60);
    if (r.wait_until(std::chrono::steady_clock::now() + kLetThroughWithin)) return {};
    ADD_FAILURE() << what << " never let through";
    return ingestion::undelivered(what + " never let through");
}

// Confirms a topic's batches only while that topic is open.
class GatedSender : public ingestion::BatchSender {
   public:
    std::mutex mu;
    std::set<std::string, std::less<>> open;
    std::vector<std::string> submitted, abandoned;
    struct Gate final : ingestion::Receipt {
        GatedSender* s;
        std::string topic;
        bool ready() const override {
            std::lock_guard lk(s->mu);
            return s->open.contains(topic);
        }
        ingestion::Delivery wait() override { return wait_for_release(*this, "the batches of " + topic + " were"); }
    };
    ingestion::Delivery send_batch(std::string_view t, columnar::RecordBatch b) override {
        return submit(t, b, ingestion::new_batch_key())->wait();
    }
    ingestion::ReceiptPtr submit(std::string_view t, columnar::RecordBatch, const ingestion::BatchKey&) override {
        std::lock_guard lk(mu);
        submitted.emplace_back(t);
        auto g = std::make_unique<Gate>();
        g->s = this;
        g->topic = t;
        return g;
    }
    void abandon(std::string_view t) override { abandoned.emplace_back(t); }
    // A probe: answered unless silent; `on_probe` runs first (an answer that was on its way).
    std::atomic<bool> silent{false};
    std::atomic<int> probes{0};
    std::function<void()> on_probe;
    bool answers(std::string_view) override {
        ++probes;
        if (on_probe) on_probe();
        return !silent;
    }
    void set_open(std::set<std::string, std::less<>> o) {
        std::lock_guard lk(mu);
        open = std::move(o);
    }
};

}  // namespace

TEST(TopicWriter, EachTopicHasItsOwnWindowAndAStalledOneIsParkedWhileOthersFlow) {
    using namespace std::chrono_literals;
    auto sender = std::make_shared<GatedSender>();
    ingestion::TopicWriter w(sender, 1, 100, ingestion::kMaxBatchBytes, 2, 200ms);
    std::vector<std::string> seen;
    w.set_observer({.settled =
                        [&](std::string_view t, std::span<const ingestion::Origin>, const ingestion::DeliveryError* e) {
                            seen.push_back(std::string(t) + (e ? (e->stalled ? " stalled" : " failed") : " ok"));
                        },
                    .dead_letter = {}});
    // Slow for every topic: nothing is parked, however long it takes.
    ASSERT_TRUE(w.write(DebugLogRecord{}));
    ASSERT_TRUE(w.write(prompt("a")));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(w.settle_ready());
    EXPECT_TRUE(seen.empty());
    sender->set_open({"claude.debug_logs", "claude.prompts"});
    ASSERT_TRUE(w.flush_all());
    EXPECT_EQ(seen, (std::vector<std::string>{"claude.debug_logs ok", "claude.prompts ok"}));

    // Debug logs stall while prompts flow: the debug window fills (two batches, a third
    // record waits in the buffer) without holding the prompts back.
    seen.clear();
    sender->set_open({"claude.prompts"});
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(w.write(DebugLogRecord{}));
    EXPECT_EQ(w.in_flight(), 2u);
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(w.write(prompt("p" + std::to_string(i))));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
    std::this_thread::sleep_for(250ms);
    ASSERT_TRUE(w.write(prompt("later")));  // confirmed after the debug batches were submitted
    auto r = w.settle_ready();
    ASSERT_FALSE(r);
    ASSERT_EQ(r.error().size(), 1u);
    EXPECT_EQ(r.error()[0].topic, "claude.debug_logs");
    EXPECT_TRUE(r.error()[0].stalled && r.error()[0].permanent);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "claude.debug_logs stalled"), 3);  // two in flight, one buffered
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "claude.prompts ok"), 21);
    EXPECT_EQ(sender->abandoned, (std::vector<std::string>{"claude.debug_logs"}));
    // A parked topic sends nothing more; its records settle as refused at once.
    auto before = sender->submitted.size();
    ASSERT_TRUE(w.write(DebugLogRecord{}));
    EXPECT_EQ(sender->submitted.size(), before);
    EXPECT_EQ(seen.back(), "claude.debug_logs stalled");
    EXPECT_TRUE(w.flush_all());
    EXPECT_EQ(w.in_flight(), 0u);
}

// Debug logs wait while a prompt batch that left after them is confirmed. Whether that makes
// the debug logs stalled depends on whether the destination answers a new request at all.
TEST(TopicWriter, OnlyATopicLeftAloneByADestinationThatStillAnswersIsParked) {
    using namespace std::chrono_literals;
    auto sender = std::make_shared<GatedSender>();
    ingestion::TopicWriter w(sender, 1, 100, ingestion::kMaxBatchBytes, 2, 200ms);
    auto debug_waits_behind_a_later_prompt = [&] {
        sender->set_open({"claude.prompts"});
        ASSERT_TRUE(w.write(DebugLogRecord{}));
        std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(w.write(prompt("later")));
    };

    // Silent since it confirmed the prompt (a frozen server): waited for, asked once per stall time.
    debug_waits_behind_a_later_prompt();
    sender->silent = true;
    std::this_thread::sleep_for(250ms);
    EXPECT_TRUE(w.settle_ready());
    EXPECT_TRUE(w.settle_ready());
    EXPECT_EQ(sender->probes.load(), 1);
    sender->silent = false;
    sender->set_open({"claude.prompts", "claude.debug_logs"});
    EXPECT_TRUE(w.flush_all());

    // It answers the probe, and the debug batch's own answer comes right behind (a server
    // thawing out): not parked either.
    debug_waits_behind_a_later_prompt();
    std::this_thread::sleep_for(250ms);
    sender->on_probe = [&] { sender->set_open({"claude.prompts", "claude.debug_logs"}); };
    EXPECT_TRUE(w.flush_all());
    sender->on_probe = nullptr;
    EXPECT_TRUE(w.stalled().empty());
    EXPECT_TRUE(sender->abandoned.empty());

    // It answers, and goes on leaving the debug logs alone: parked, also while the writer waits
    // for everything in flight, and named in the error.
    debug_waits_behind_a_later_prompt();
    auto r = w.flush_all();
    ASSERT_FALSE(r);
    ASSERT_EQ(r.error().size(), 1u);
    EXPECT_EQ(r.error()[0].topic, "claude.debug_logs");
    EXPECT_TRUE(r.error()[0].stalled);
    EXPECT_NE(r.error()[0].message.find("confirmed no batch of claude.debug_logs for"), std::string::npos)
        << r.error()[0].message;
    EXPECT_EQ(sender->abandoned, std::vector<std::string>{"claude.debug_logs"});
}

namespace {

Config config_for(const sf::TempHome&, std::uint64_t batch_size = 1000) {
    Config c;
    c.watcher.claude_dir = "~/.claude";  // expanded against HOME
    c.user.user_id = "tester";
    c.collector.batch_size = batch_size;
    return c;
}

// Below the temporary HOME, where the commands keep it.
std::filesystem::path state_file() {
    return state::BackfillState::default_path();
}

std::uint64_t run_count(const Config& c, std::shared_ptr<ingestion::BatchSender> s, bool force = false,
                        ingestion::BackfillOptions o = {}) {
    ingestion::Backfiller b(c, state_file(), std::move(s), o);
    auto r = b.run(std::nullopt, force);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? r->records_sent : 0;
}

}  // namespace

TEST(Backfill, FixtureCountsAndSecondRunSendsNothing) {
    sf::TempHome home(true);
    auto expected = sf::delivered_counts();
    auto sender = std::make_shared<RecordingSender>();
    EXPECT_EQ(run_count(config_for(home), sender), expected["total"].get<std::uint64_t>());
    std::map<std::string, std::int64_t> per_topic;
    for (const auto& [t, b] : sender->batches) per_topic[t] += b.num_rows();
    for (auto& [t, n] : expected["topics"].items()) EXPECT_EQ(per_topic[t], n.get<std::int64_t>()) << t;

    EXPECT_EQ(run_count(config_for(home), std::make_shared<ingestion::NullBatchSender>()), 0u);
    EXPECT_EQ(run_count(config_for(home), std::make_shared<ingestion::NullBatchSender>(), true),
              expected["total"].get<std::uint64_t>());
}

TEST(Backfill, PrivateStateLeavesTheFileAlone) {
    sf::TempHome home(true);
    auto c = config_for(home);
    EXPECT_GT(run_count(c, std::make_shared<ingestion::NullBatchSender>(), false, {.persist_state = false}), 0u);
    EXPECT_FALSE(std::filesystem::exists(home.state()));
    EXPECT_GT(run_count(c, std::make_shared<ingestion::NullBatchSender>()), 0u);  // still everything
}

TEST(Backfill, PartialLastLineWaitsForItsLineFeed) {
    sf::TempHome home;
    auto hist = home.claude() / "history.jsonl";
    std::string first = R"({"display":"one","timestamp":1})"
                        "\n";
    std::string second = R"({"display":"two","timestamp":2})";
    sf::write_file(hist, first + second);
    auto c = config_for(home);
    EXPECT_EQ(run_count(c, std::make_shared<ingestion::NullBatchSender>()), 1u);
    auto st = state::BackfillState::load(home.state());
    EXPECT_EQ(st->offset_for(topics::prompts, ingestion::path_text(hist)), first.size());
    std::ofstream(hist, std::ios::app) << "\n";
    auto sender = std::make_shared<RecordingSender>();
    EXPECT_EQ(run_count(c, sender), 1u);
    EXPECT_EQ(sender->batches[0].second.column(1).string_at(0), "two");
}

TEST(Backfill, InvalidLineIsSkippedNotStalling) {
    sf::TempHome home;
    auto hist = home.claude() / "history.jsonl";
    sf::write_file(hist, std::string(R"({"display":"a","timestamp":1})") + "\n\xff\xfe bad\n" +
                             R"({"display":"b","timestamp":2})" + "\n");
    auto c = config_for(home);
    EXPECT_EQ(run_count(c, std::make_shared<ingestion::NullBatchSender>()), 2u);
    EXPECT_EQ(state::BackfillState::load(home.state())->offset_for(topics::prompts, ingestion::path_text(hist)),
              std::filesystem::file_size(hist));
}

TEST(Backfill, FailedBatchInsideAStepKeepsTheOldOffsets) {
    sf::TempHome home;
    auto hist = home.claude() / "history.jsonl";
    std::string lines;
    for (int i = 0; i < 3; ++i)
        lines += R"({"display":"p","timestamp":1})"
                 "\n";
    sf::write_file(hist, lines);
    auto sender = std::make_shared<RecordingSender>();
    sender->fail_on = {1};  // the batch sent by `write` at batch_size 2 fails, the final flush succeeds
    ingestion::Backfiller b(config_for(home, 2), state_file(), sender);
    auto r = b.run(std::nullopt, false);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->errors.size(), 1u);
    EXPECT_EQ(b.state().offset_for(topics::prompts, ingestion::path_text(hist)), 0u);
    // Read again; the line confirmed after the failed batch is not sent again.
    EXPECT_EQ(run_count(config_for(home), std::make_shared<ingestion::NullBatchSender>()), 2u);
}

// A forced run reads every line again, those delivered past a failed batch included.
TEST(Backfill, AForcedRunAlsoSendsWhatWasDeliveredPastAFailedBatch) {
    sf::TempHome home;
    std::string lines;
    for (int i = 0; i < 3; ++i)
        lines += R"({"display":"p","timestamp":1})"
                 "\n";
    sf::write_file(home.claude() / "history.jsonl", lines);
    auto failing = std::make_shared<RecordingSender>();
    failing->fail_on = {1};
    run_count(config_for(home, 2), failing);
    ASSERT_FALSE(state::BackfillState::load(home.state())->topics.at("claude.prompts").confirmed_beyond.empty());
    EXPECT_EQ(run_count(config_for(home), std::make_shared<ingestion::NullBatchSender>(), true), 3u);
}

TEST(Backfill, ARefusedTopicStaysBehindAloneAndIsSentOnceLater) {
    sf::TempHome home(true);
    auto expected = sf::delivered_counts();
    auto refusing = std::make_shared<RecordingSender>();
    refusing->refuse = {"claude.tool_calls"};
    ingestion::Backfiller first(config_for(home), state_file(), refusing);
    auto r = first.run(std::nullopt, false);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->errors.size(), 1u);
    EXPECT_EQ(r->errors[0],
              (ingestion::BackfillError{"claude.tool_calls", "flush failed: topic refused", "claude.conversations"}));
    EXPECT_EQ(r->errors_in("claude.conversations"), 1u);
    EXPECT_EQ(r->errors_in("claude.prompts"), 0u);
    EXPECT_EQ(refusing->rows("claude.conversations"), expected["topics"]["claude.conversations"]);
    EXPECT_EQ(refusing->rows("claude.prompts"), 3);

    // The next run sends the tool calls that were refused, and nothing else again.
    auto later = std::make_shared<RecordingSender>();
    EXPECT_EQ(run_count(config_for(home), later), expected["topics"]["claude.tool_calls"].get<std::uint64_t>());
    EXPECT_EQ(later->rows("claude.tool_calls"), expected["topics"]["claude.tool_calls"]);
    EXPECT_EQ(run_count(config_for(home), std::make_shared<RecordingSender>()), 0u);
    // The file's own offset covers every topic again: no entry of its own is left.
    auto st = state::BackfillState::load(home.state());
    EXPECT_FALSE(st->topics.contains("claude.tool_calls"));
}

TEST(Backfill, ADamagedStateStopsDeliveryAndIsLeftAlone) {
    sf::TempHome home(true);
    std::filesystem::create_directories(home.state().parent_path());
    std::string damaged = R"({"topics": {"claude.prompts": {"backfill_complete": false, "file_offs)";
    sf::write_file(home.state(), damaged);
    ingestion::Backfiller b(config_for(home), state_file(), std::make_shared<RecordingSender>());
    auto r = b.run(std::nullopt, false);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("Failed to load " + home.state().string() + ": ")) << r.error().message;
    EXPECT_NE(r.error().message.find("remove it to start over"), std::string::npos);
    EXPECT_EQ(sf::read_file(home.state()), damaged);
    // An export reads everything from the start anyway and does not need the offsets.
    EXPECT_GT(run_count(config_for(home), std::make_shared<RecordingSender>(), true, {.persist_state = false}), 0u);
}

TEST(Backfill, LinkedFoldersAddNothingAndAShorterFileIsReadAgain) {
    sf::TempHome home(true);
    auto projects = home.claude() / "projects";
    std::filesystem::create_directory_symlink("..", projects / "loop");
    std::filesystem::create_directory_symlink("-home-u-proj", projects / "alias");
    auto expected = sf::delivered_counts();
    auto sender = std::make_shared<RecordingSender>();
    EXPECT_EQ(run_count(config_for(home), sender), expected["total"].get<std::uint64_t>());

    qm::log::Capture cap("warn");
    auto hist = home.claude() / "history.jsonl";
    sf::write_file(hist, std::string(R"({"display":"new","timestamp":5})") + "\n");
    auto again = std::make_shared<RecordingSender>();
    EXPECT_EQ(run_count(config_for(home), again), 1u);
    EXPECT_EQ(again->batches.at(0).second.column(1).string_at(0), "new");
    EXPECT_TRUE(cap.contains(hist.string() + " is shorter than what was read of it; reading it again from the start"));
}

TEST(Backfill, AGrownSubagentFileSendsItsNewLinesAndARefreshedSummary) {
    sf::TempHome home(true);
    ASSERT_GT(run_count(config_for(home), std::make_shared<RecordingSender>()), 0u);
    auto agent = home.claude() / "projects/-home-u-proj/sess-1111/subagents/agent-abc.jsonl";
    std::ofstream(agent, std::ios::app)
        << R"({"type":"user","uuid":"x3","agentId":"abc","timestamp":"2025-06-01T10:05:00Z","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t9","content":"found"}]}})"
        << "\n";
    auto sender = std::make_shared<RecordingSender>();
    EXPECT_EQ(run_count(config_for(home), sender), 2u);  // the completed tool call and the summary
    ASSERT_EQ(sender->rows("claude.subagents"), 1);
    ASSERT_EQ(sender->rows("claude.tool_calls"), 1);
    EXPECT_EQ(sender->rows("claude.conversations"), 0);
    for (const auto& [t, b] : sender->batches) {
        if (t == "claude.subagents") {
            EXPECT_EQ(b.column(4).value_at<std::int64_t>(0), 2);      // message_count of the whole file
            EXPECT_EQ(b.column(5).value_at<std::int64_t>(0), 1);      // one tool call
            EXPECT_EQ(b.column(9).value_at<std::int64_t>(0), 60000);  // 10:02 to the tool use at 10:03
        }
        if (t == "claude.tool_calls") {
            EXPECT_EQ(b.column(10).string_at(0), "found");
        }
    }
}

TEST(Backfill, TopicFilterAndProjectPath) {
    sf::TempHome home(true);
    ingestion::Backfiller b(config_for(home), state_file(), std::make_shared<ingestion::NullBatchSender>());
    auto r = b.run(std::string("claude.prompts"), false);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->topics_processed, std::vector<std::string>{"claude.prompts"});
    EXPECT_EQ(r->records_sent, 3u);
    auto none = ingestion::Backfiller(config_for(home), state_file(), std::make_shared<ingestion::NullBatchSender>())
                    .run(std::string("claude.tool_calls"), false);
    EXPECT_TRUE(none->topics_processed.empty());
    EXPECT_EQ(ingestion::Backfiller::extract_project_path("/h/.claude/projects/-p/sess/x.jsonl"),
              "/h/.claude/projects/-p");
    EXPECT_EQ(ingestion::Backfiller::extract_project_path("/elsewhere/x.jsonl"), "/elsewhere");
}

TEST(ParquetSender, OneFilePerTopicAndAFailureKeepsNoneOfThem) {
    namespace fs = std::filesystem;
    sf::TempHome home;
    auto dir = home.path() / "a" / "b";
    std::vector<PromptRecord> prompts{prompt("x"), prompt("y")};
    auto fill = [&](ingestion::ParquetBatchSender& sender) {
        ASSERT_TRUE(sender.send_batch(topics::prompts, *arrow_convert::to_batch<PromptRecord>(prompts)));
        ASSERT_TRUE(sender.send_batch(topics::prompts, *arrow_convert::to_batch<PromptRecord>({})));
        ASSERT_TRUE(sender.send_batch(topics::costs, *arrow_convert::to_batch<CostRecord>({})));
        ASSERT_TRUE(sender.send_batch(topics::tasks, *arrow_convert::to_batch<TaskRecord>({})));
    };
    {
        auto sender = ingestion::ParquetBatchSender::create(dir);
        ASSERT_TRUE(sender);
        fill(**sender);
        sf::write_file(dir / "claude_prompts.parquet", "old");
        qm::log::Capture cap("info");
        (*sender)->close();
        EXPECT_TRUE((*sender)->outcome());
        EXPECT_TRUE(cap.contains("claude_prompts: 2 rows → " + (dir / "claude_prompts.parquet").string()));
        EXPECT_NE(sf::read_file(dir / "claude_prompts.parquet").substr(0, 4), "old");
        for (const char* f : {"claude_costs.parquet", "claude_tasks.parquet"}) EXPECT_TRUE(fs::exists(dir / f)) << f;
        EXPECT_FALSE(fs::exists(dir / "claude_sessions.parquet"));
        // The batches waited in a staging database beside the files, gone once they are written.
        EXPECT_FALSE(fs::exists((*sender)->staging_path()));
        qm::log::Capture again("info");
        (*sender)->close();
        EXPECT_TRUE(again.lines().empty());
    }
    // One table that cannot be written: the export keeps none of its files, and says why.
    fs::remove_all(dir);
    auto sender = ingestion::ParquetBatchSender::create(dir);
    ASSERT_TRUE(sender);
    fill(**sender);
    sf::write_file(dir / "claude_prompts.parquet", "old");  // an earlier export's
    fs::create_directories(dir / ".claude_costs.parquet.tmp");
    (*sender)->close();
    auto outcome = (*sender)->outcome();
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().message.starts_with("Failed to create " + (dir / "claude_costs.parquet").string()))
        << outcome.error().message;
    EXPECT_EQ(sf::read_file(dir / "claude_prompts.parquet"), "old");
    for (const auto& e : fs::directory_iterator(dir))
        EXPECT_TRUE(e.path().filename() == "claude_prompts.parquet" ||
                    e.path().filename() == ".claude_costs.parquet.tmp")
            << e.path();
}

TEST(Backfill, DryRunStartLeavesTheStateFile) {
    sf::TempHome home(true);
    qm::log::Capture cap("info");
    commands::run_start_backfill(config_for(home), std::make_shared<ingestion::NullBatchSender>());
    EXPECT_TRUE(cap.contains(
        fmt::format("Backfill complete: {} records, 11 batches", sf::delivered_counts()["total"].get<int>())));
    EXPECT_FALSE(std::filesystem::exists(home.state()));
    commands::run_start_backfill(config_for(home), std::make_shared<RecordingSender>());
    EXPECT_TRUE(std::filesystem::exists(home.state()));
}

namespace {

// The values of one column over every batch of a topic.
std::vector<std::string> column_values(const RecordingSender& s, std::string_view topic, std::string_view column) {
    std::vector<std::string> out;
    for (const auto& [t, b] : s.batches) {
        if (t != topic) continue;
        for (std::size_t c = 0; c < b.num_columns(); ++c)
            if (b.schema()->fields[c].name == column)
                for (std::int64_t r = 0; r < b.num_rows(); ++r) out.emplace_back(b.column(c).string_at(r));
    }
    return out;
}

}  // namespace

// A sub-agent file's summary waits in its own batch while the file's other records are
// confirmed: wherever a run stops, the next sends each record it lacks once, and none twice.
TEST(Backfill, ASummaryStillOnItsWayHoldsBackOnlyItsOwnTopic) {
    for (int stop_at = 1; stop_at <= 6; ++stop_at) {
        SCOPED_TRACE("stopped at call " + std::to_string(stop_at));
        sf::TempHome home;
        for (int f = 1; f <= 3; ++f) {
            std::string text;
            for (int l = 1; l <= 2; ++l)
                text += R"({"type":"user","uuid":"a)" + std::to_string(f) + "-" + std::to_string(l) +
                        R"(","timestamp":"2025-06-02T10:00:00Z","message":{"role":"user","content":"hi"}})"
                        "\n";
            sf::write_file(home.claude() / "projects/-p/s/subagents" / ("agent-a" + std::to_string(f) + ".jsonl"),
                           text);
        }
        auto first = std::make_shared<RecordingSender>();
        first->fail_from = stop_at;
        ingestion::Backfiller b(config_for(home, 2), state_file(), first);
        ASSERT_TRUE(b.run(std::nullopt, false));
        auto second = std::make_shared<RecordingSender>();
        run_count(config_for(home, 2), second);
        for (auto [topic, column, n] :
             {std::tuple{topics::conversations, "message_uuid", 6u}, std::tuple{topics::subagents, "agent_id", 3u}}) {
            auto got = column_values(*first, topic, column);
            for (auto& v : column_values(*second, topic, column)) got.push_back(v);
            EXPECT_EQ(got.size(), n) << topic;
            EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), n) << topic;
        }
    }
}

// A transcript read whole and then cut, its first lines kept, is read on from the cut: the next
// run sends every line written after the cut once, and none of the kept ones, however far the
// file grew again meanwhile, also from a state kept before the lines read were recorded.
TEST(Backfill, ACutTranscriptIsReadOnFromTheCutWhereverItGrewSince) {
    auto user = [](const std::string& id) {
        return R"({"type":"user","uuid":")" + id +
               R"(","timestamp":"2025-06-02T10:00:00Z","message":{"role":"user","content":"hi"}})" + "\n";
    };
    auto lines = [&](const std::string& prefix, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += user(prefix + std::to_string(100 + i));  // all of one length
        return out;
    };
    struct Case {
        const char* name;
        int kept, added;
        bool state_without_lines = false;
    };
    constexpr int kRead = 60;
    const std::vector<Case> cases = {
        {"grown again, not as far as it was read", 10, 20},  {"grown again to the length it was read", 10, kRead - 10},
        {"grown again past what was read", 10, 90},          {"cut and nothing added", 10, 0},
        {"cut to nothing of its first lines but one", 1, 5}, {"state kept before the lines read were", 10, 20, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sf::TempHome home;
        auto file = home.claude() / "projects" / "-p" / "s.jsonl";
        sf::write_file(file, lines("a", kRead));
        EXPECT_EQ(run_count(config_for(home, 7), std::make_shared<RecordingSender>()), std::uint64_t(kRead));
        if (c.state_without_lines) {
            std::filesystem::remove_all(home.path() / ".sessionferry" / "lines");
            EXPECT_EQ(run_count(config_for(home, 7), std::make_shared<RecordingSender>()), 0u);
        }
        std::filesystem::resize_file(file, lines("a", c.kept).size());
        sf::write_file(file, lines("b", c.added), true);
        auto sender = std::make_shared<RecordingSender>();
        run_count(config_for(home, 7), sender);
        auto sent = column_values(*sender, topics::conversations, "message_uuid");
        std::vector<std::string> expected;
        for (int i = 0; i < c.added; ++i) expected.push_back("b" + std::to_string(100 + i));
        EXPECT_EQ(sent, expected);
        EXPECT_EQ(run_count(config_for(home, 7), std::make_shared<RecordingSender>()), 0u);
    }
}

// A run that stops at any batch (the server gone from then on) has saved the offsets of every
// batch before it: the next run sends exactly what is missing of a one-topic source, and loses
// nothing of a transcript whose records go to several topics.
namespace {

// Confirms the batches it was given in order, as many as the test lets through.
class OneByOneSender : public ingestion::BatchSender {
   public:
    std::mutex mu;
    std::size_t submitted = 0, let_through = 0;
    struct Held final : ingestion::Receipt {
        OneByOneSender* s;
        std::size_t n;
        bool ready() const override {
            std::lock_guard lk(s->mu);
            return n < s->let_through;
        }
        ingestion::Delivery wait() override {
            return wait_for_release(*this, "batch " + std::to_string(n + 1) + " was");
        }
    };
    ingestion::Delivery send_batch(std::string_view t, columnar::RecordBatch b) override {
        return submit(t, b, ingestion::new_batch_key())->wait();
    }
    ingestion::ReceiptPtr submit(std::string_view, columnar::RecordBatch, const ingestion::BatchKey&) override {
        std::lock_guard lk(mu);
        auto h = std::make_unique<Held>();
        h->s = this;
        h->n = submitted++;
        return h;
    }
    void let(std::size_t n) {
        std::lock_guard lk(mu);
        let_through = n;
    }
};

}  // namespace

// The state on disk follows each confirmed batch, also inside a file still being read (its
// later lines wait for room among the batches on their way) and while the run waits for the
// last batches of a step, so that a run killed then sends none of the confirmed ones again.
TEST(Backfill, TheStateIsSavedAsBatchesAreConfirmedWhileTheOthersAreAwaited) {
    sf::TempHome home;
    constexpr std::size_t kLines = 12;
    std::string history;
    std::vector<std::size_t> line_ends;
    for (std::size_t i = 0; i < kLines; ++i) {
        history += R"({"display":"p)" + std::to_string(i) + R"(","timestamp":1})" + "\n";
        line_ends.push_back(history.size());
    }
    auto file = home.claude() / "history.jsonl";
    sf::write_file(file, history);
    auto sender = std::make_shared<OneByOneSender>();
    std::thread run([&] {
        ingestion::Backfiller b(config_for(home, 1), state_file(), sender);
        EXPECT_TRUE(b.run(std::nullopt, false));
    });
    auto saved_offset = [&] {
        auto st = state::BackfillState::load(home.state());
        return st ? st->offset_for(topics::prompts, file.string()) : 0;
    };
    auto submitted = [&] {
        std::lock_guard lk(sender->mu);
        return sender->submitted;
    };
    ASSERT_TRUE(qm::testing::eventually([&] { return submitted() == ingestion::kBatchesInFlight; }));
    sender->let(1);
    EXPECT_TRUE(qm::testing::eventually([&] { return saved_offset() == line_ends[0]; }));
    EXPECT_LT(submitted(), kLines);  // the reader is still inside the file
    sender->let(kLines - 1);
    ASSERT_TRUE(qm::testing::eventually([&] { return submitted() == kLines; }));
    EXPECT_TRUE(qm::testing::eventually([&] { return saved_offset() == line_ends[kLines - 2]; }));
    sender->let(kLines);
    run.join();
    EXPECT_EQ(saved_offset(), history.size());
}

TEST(Backfill, OffsetsFollowEveryConfirmedBatchWhereverTheRunStops) {
    std::string history;
    for (int i = 0; i < 5; ++i)
        history += R"({"display":"p)" + std::to_string(i) +
                   R"(","timestamp":1})"
                   "\n";
    std::string transcript;
    for (int i = 0; i < 3; ++i) {
        std::string id = "toolu_" + std::to_string(i);
        transcript +=
            R"({"type":"assistant","uuid":"a)" + std::to_string(i) +
            R"(","timestamp":"2025-06-02T10:00:00Z","message":{"role":"assistant","content":[{"type":"text","text":"t"},{"type":"tool_use","id":")" +
            id +
            R"(","name":"Read","input":{"file_path":"/f"}}]}})"
            "\n" +
            R"({"type":"user","uuid":"u)" + std::to_string(i) +
            R"(","timestamp":"2025-06-02T10:00:01Z","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":")" +
            id +
            R"(","content":"ok"}]}})"
            "\n";
    }
    for (std::uint64_t batch : {1u, 2u, 3u}) {
        for (int stop_at = 1; stop_at <= 12; ++stop_at) {
            SCOPED_TRACE("batch " + std::to_string(batch) + ", stopped at call " + std::to_string(stop_at));
            sf::TempHome home;
            sf::write_file(home.claude() / "history.jsonl", history);
            sf::write_file(home.claude() / "projects" / "-p" / "s.jsonl", transcript);
            auto first = std::make_shared<RecordingSender>();
            first->fail_from = stop_at;
            ingestion::Backfiller b(config_for(home, batch), state_file(), first);
            ASSERT_TRUE(b.run(std::nullopt, false));
            auto second = std::make_shared<RecordingSender>();
            run_count(config_for(home, batch), second);
            auto prompts = column_values(*first, topics::prompts, "prompt_text");
            for (auto& p : column_values(*second, topics::prompts, "prompt_text")) prompts.push_back(p);
            EXPECT_EQ(prompts, (std::vector<std::string>{"p0", "p1", "p2", "p3", "p4"}));
            for (auto [topic, column, n] : {std::tuple{topics::tool_calls, "tool_use_id", 3u},
                                            std::tuple{topics::conversations, "message_uuid", 3u}}) {
                auto got = column_values(*first, topic, column);
                for (auto& v : column_values(*second, topic, column)) got.push_back(v);
                EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), n) << topic;
            }
        }
    }
}

namespace {

// An assistant line of response `response` (its message id), with a tool use when `tool_use`
// is given.
std::string assistant_line(const std::string& response, const std::string& tool_use = "", bool sidechain = false,
                           const std::string& request_id = "") {
    nlohmann::json content = nlohmann::json::array({{{"type", "text"}, {"text", "t"}}});
    if (!tool_use.empty())
        content.push_back({{"type", "tool_use"}, {"id", tool_use}, {"name", "Read"}, {"input", {{"file_path", "/f"}}}});
    nlohmann::json message = {{"role", "assistant"}, {"content", content}};
    if (!response.empty()) message["id"] = response;
    nlohmann::json line = {{"type", "assistant"},
                           {"uuid", "a-" + response + tool_use},
                           {"isSidechain", sidechain},
                           {"timestamp", "2025-06-02T10:00:00Z"},
                           {"message", message}};
    if (!request_id.empty()) line["requestId"] = request_id;
    return line.dump() + "\n";
}

std::string result_line(const std::string& tool_use) {
    return nlohmann::json{{"type", "user"},
                          {"uuid", "r-" + tool_use},
                          {"timestamp", "2025-06-02T10:00:01Z"},
                          {"message",
                           {{"role", "user"},
                            {"content", {{{"type", "tool_result"}, {"tool_use_id", tool_use}, {"content", "ok"}}}}}}}
               .dump() +
           "\n";
}

}  // namespace

// One batch fails while the batches after it are confirmed, wherever it falls: the next run
// sends that batch's records and none of the others again, also of a transcript whose lines
// give records of several topics and one of whose lines makes two calls settled on different
// lines. A third run sends nothing, and nothing is left to remember.
TEST(Backfill, ABatchThatFailedAmongConfirmedOnesIsAllTheNextRunSends) {
    std::string history;
    for (int i = 0; i < 5; ++i)
        history += R"({"display":"p)" + std::to_string(i) +
                   R"(","timestamp":1})"
                   "\n";
    auto use = [](const std::string& uuid, std::vector<std::string> ids) {
        nlohmann::json content = nlohmann::json::array({{{"type", "text"}, {"text", "t"}}});
        for (const auto& id : ids)
            content.push_back({{"type", "tool_use"}, {"id", id}, {"name", "Read"}, {"input", {{"file_path", "/f"}}}});
        return nlohmann::json{{"type", "assistant"},
                              {"uuid", uuid},
                              {"timestamp", "2025-06-02T10:00:00Z"},
                              {"message", {{"role", "assistant"}, {"content", content}}}}
                   .dump() +
               "\n";
    };
    const std::string transcript = use("a0", {"toolu_0"}) + result_line("toolu_0") +
                                   use("a1", {"toolu_1a", "toolu_1b"}) + result_line("toolu_1a") +
                                   result_line("toolu_1b") + use("a2", {"toolu_2"}) + result_line("toolu_2");
    auto write_sources = [&](const sf::TempHome& home) {
        sf::write_file(home.claude() / "history.jsonl", history);
        sf::write_file(home.claude() / "projects" / "-p" / "s.jsonl", transcript);
    };
    const std::vector<std::tuple<std::string_view, const char*>> columns = {
        {topics::prompts, "prompt_text"}, {topics::conversations, "message_uuid"}, {topics::tool_calls, "tool_use_id"}};
    auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    std::map<std::string_view, std::vector<std::string>> expected;
    {
        sf::TempHome home;
        write_sources(home);
        auto all = std::make_shared<RecordingSender>();
        run_count(config_for(home), all);
        for (auto [topic, column] : columns) expected[topic] = sorted(column_values(*all, topic, column));
        ASSERT_EQ(expected[topics::tool_calls].size(), 4u);
    }
    for (std::uint64_t batch : {1u, 2u, 3u}) {
        for (int fail = 1; fail <= 16; ++fail) {
            SCOPED_TRACE("batch " + std::to_string(batch) + ", call " + std::to_string(fail) + " failed");
            sf::TempHome home;
            write_sources(home);
            auto first = std::make_shared<RecordingSender>();
            first->fail_on = {fail};
            ingestion::Backfiller b(config_for(home, batch), state_file(), first);
            ASSERT_TRUE(b.run(std::nullopt, false));
            auto second = std::make_shared<RecordingSender>();
            run_count(config_for(home, batch), second);
            for (auto [topic, column] : columns) {
                auto got = column_values(*first, topic, column);
                for (auto& v : column_values(*second, topic, column)) got.push_back(v);
                EXPECT_EQ(sorted(got), expected[topic]) << topic;
            }
            EXPECT_EQ(run_count(config_for(home, batch), std::make_shared<RecordingSender>()), 0u);
            auto st = state::BackfillState::load(home.state());
            ASSERT_TRUE(st);
            for (const auto& [name, t] : st->topics) EXPECT_TRUE(t.confirmed_beyond.empty()) << name;
        }
    }
}

// A tool call waits for its result until the model answers again in its own chain: the
// model is called again only once every result of its previous response is in.
TEST(TranscriptReader, AToolCallIsGivenUpOnceTheModelAnsweredAgainInItsChain) {
    struct Case {
        const char* name;
        const char* file;  // below projects/
        std::string text;
        std::vector<std::string> released;  // in order
    };
    const std::vector<Case> cases = {
        {"a later response", "-p/s.jsonl", assistant_line("msg_1", "toolu_a") + assistant_line("msg_2"), {"toolu_a"}},
        {"the same response's next block",
         "-p/s.jsonl",
         assistant_line("msg_1", "toolu_a") + assistant_line("msg_1", "toolu_b") + result_line("toolu_b"),
         {}},
        {"a sidechain in a main transcript",
         "-p/s.jsonl",
         assistant_line("msg_1", "toolu_a") + assistant_line("msg_2", "", true),
         {}},
        {"a later response of a sub-agent",
         "-p/s/subagents/agent-x.jsonl",
         assistant_line("msg_1", "toolu_a", true) + assistant_line("msg_2", "", true),
         {"toolu_a"}},
        {"request ids only",
         "-p/s.jsonl",
         assistant_line("", "toolu_a", false, "req_1") + assistant_line("", "toolu_b", false, "req_1") +
             assistant_line("", "", false, "req_2"),
         {"toolu_a", "toolu_b"}},
        {"a result that came",
         "-p/s.jsonl",
         assistant_line("msg_1", "toolu_a") + result_line("toolu_a") + assistant_line("msg_2"),
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sf::TempHome home;
        auto projects = home.claude() / "projects";
        auto file = projects / c.file;
        sf::write_file(file, c.text);
        ingestion::TranscriptReader reader(file, projects, "u");
        auto f = qm::io::open_regular(file);
        ASSERT_TRUE(f);
        std::vector<std::string> released;
        std::vector<ingestion::LineSpan> places;
        reader.read(
            f->fd.get(), 0,
            [&](ParsedRecord r, const ingestion::LineSpan& at) {
                if (at.released) {
                    released.push_back(std::get<ToolCallRecord>(r.value()).tool_use_id);
                    places.push_back(at);
                }
            },
            [](std::uint64_t, std::string_view) {});
        EXPECT_EQ(released, c.released);
        // Each spans from its tool-use line to the line that showed it over.
        for (const auto& at : places) EXPECT_LT(at.start, at.end);
        if (!c.released.empty()) {
            EXPECT_EQ(places.back().end, c.text.size());
        }
        EXPECT_EQ(reader.oldest_open_call().has_value(), reader.context().pending_tool_calls.size() > 0);
    }
}

TEST(Backfill, AToolCallWhoseResultNeverCameIsSentOnceAndTheFilesPlaceMovesOn) {
    sf::TempHome home;
    auto file = home.claude() / "projects/-p/s.jsonl";
    std::string text = assistant_line("msg_0", "toolu_orphan");
    for (int i = 1; i <= 50; ++i) {
        std::string id = "toolu_" + std::to_string(i);
        text += assistant_line("msg_" + std::to_string(i), id) + result_line(id);
    }
    sf::write_file(file, text);
    auto calls = [](const RecordingSender& s) { return column_values(s, topics::tool_calls, "tool_use_id"); };
    auto first = std::make_shared<RecordingSender>();
    ingestion::Backfiller b(config_for(home), state_file(), first);
    ASSERT_TRUE(b.run(std::nullopt, false));
    auto sent = calls(*first);
    EXPECT_EQ(sent.size(), 51u);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "toolu_orphan"), 1);
    EXPECT_TRUE(state::BackfillState::load(home.state())->open_calls.empty());
    for (int run = 0; run < 2; ++run) {
        ingestion::Backfiller again(config_for(home), state_file(), std::make_shared<RecordingSender>());
        auto r = again.run(std::nullopt, false);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->records_sent, 0u);
        EXPECT_EQ(r->bytes_read, 0u);  // nothing of the file is read again
    }

    // A state that kept the call open at its line while the rest of the file was delivered
    // (as an earlier version left it): the call goes out once, and nothing else again.
    auto st = *state::BackfillState::load(home.state());
    st.open_calls[ingestion::path_text(file)] = 0;
    ASSERT_TRUE(st.save(home.state()));
    for (std::size_t expected : {1u, 0u}) {
        auto sender = std::make_shared<RecordingSender>();
        ingestion::Backfiller later(config_for(home), state_file(), sender);
        ASSERT_TRUE(later.run(std::nullopt, false));
        EXPECT_EQ(calls(*sender).size(), expected);
        EXPECT_EQ(sender->rows(topics::conversations), 0);
    }
}

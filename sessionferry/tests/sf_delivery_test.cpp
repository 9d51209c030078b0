// Schemas, batch conversion, the topic writer and the backfiller's offsets.
#include "common/logging.hpp"
#include "sessionferry/src/arrow_convert.hpp"
#include "sessionferry/src/commands.hpp"
#include "sessionferry/src/ingestion/backfill.hpp"
#include "sessionferry/src/ingestion/parquet_sender.hpp"
#include "sessionferry/src/ingestion/writer.hpp"
#include "sessionferry/src/parser/time.hpp"
#include "sessionferry/src/schemas.hpp"
#include "sf_support.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

using namespace sessionferry;
using namespace sessionferry::records;
using ingestion::TopicWriter;

namespace {

// Records every batch; fails the calls numbered in `fail_on` (1-based).
class RecordingSender : public ingestion::BatchSender {
   public:
    std::vector<std::pair<std::string, columnar::RecordBatch>> batches;
    std::set<int> fail_on;
    int calls = 0;
    bool closed = false;
    qm::Result<void> send_batch(std::string_view topic, columnar::RecordBatch b) override {
        if (fail_on.contains(++calls)) return qm::fail("send refused");
        batches.emplace_back(std::string(topic), std::move(b));
        return {};
    }
    void close() override { closed = true; }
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
    auto fe = *schemas::ddl_for_topic("claude.file_edits");
    EXPECT_NE(fe.find("    version INTEGER,"), std::string::npos);
    EXPECT_EQ(std::count(fe.begin(), fe.end(), '\n'), 13);
    EXPECT_EQ(ParsedRecord(DebugLogRecord{}).topic(), "claude.debug_logs");
    EXPECT_EQ(table_name(ParsedRecord(DebugLogRecord{}).topic()), "claude_debug_logs");
}

TEST(Convert, NullsTimestampsAndLayout) {
    ConversationRecord a;
    a.session_id = "s";
    a.ts = *parser::parse_time_text("2025-01-01T00:00:00.987654321Z");
    a.is_sidechain = false;
    ConversationRecord b = a;
    b.ts = *parser::parse_time_text("1969-12-31T23:59:59.5Z");
    b.is_sidechain.reset();
    b.content_text = "";
    std::vector<ConversationRecord> rows{a, b};
    auto batch = arrow_convert::conversations_to_batch(rows);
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

    auto empty = arrow_convert::tasks_to_batch({});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->num_rows(), 0);
    EXPECT_EQ(empty->num_columns(), 12u);
}

TEST(TopicWriter, BatchSizeCountsAndIntervals) {
    auto sender = std::make_shared<RecordingSender>();
    TopicWriter w(sender, 3, 50);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(w.write(prompt("p" + std::to_string(i))));
    ASSERT_TRUE(w.write(DebugLogRecord{}));
    EXPECT_TRUE(sender->batches.empty());
    ASSERT_TRUE(w.write(prompt("p2")));
    ASSERT_EQ(sender->batches.size(), 1u);
    EXPECT_EQ(sender->batches[0].first, "claude.prompts");
    EXPECT_EQ(sender->batches[0].second.column(1).string_at(2), "p2");
    EXPECT_EQ(w.records_sent(), 3u);
    EXPECT_FALSE(w.should_flush());  // the size flush does not restart the interval... and it has not passed
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_TRUE(w.should_flush());  // the debug record waits
    ASSERT_TRUE(w.close());
    EXPECT_TRUE(sender->closed);
    EXPECT_EQ(w.records_sent(), 4u);
    EXPECT_EQ(w.batches_sent(), 2u);
    EXPECT_FALSE(w.should_flush());

    auto one = std::make_shared<RecordingSender>();
    TopicWriter each(one, 0, 100);
    ASSERT_TRUE(each.write(prompt("x")));
    EXPECT_EQ(one->batches.size(), 1u);
}

TEST(TopicWriter, FailuresLoseOnlyThatBuffer) {
    auto sender = std::make_shared<RecordingSender>();
    sender->fail_on = {1};
    TopicWriter w(sender, 100, 100);
    ASSERT_TRUE(w.write(prompt("a")));
    ASSERT_TRUE(w.write(DebugLogRecord{}));
    auto r = w.flush_all();  // the first visited topic fails
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "send refused");
    EXPECT_EQ(w.records_sent(), 0u);
    EXPECT_EQ(w.buffered_topics(), 1u);  // the other topic still waits
    auto failed_close = std::make_shared<RecordingSender>();
    failed_close->fail_on = {1};
    TopicWriter c(failed_close, 100, 100);
    ASSERT_TRUE(c.write(prompt("a")));
    EXPECT_FALSE(c.close());
    EXPECT_FALSE(failed_close->closed);
    EXPECT_FALSE(ingestion::convert_buffer_to_batch("claude.nope", {}));
}

namespace {

Config config_for(const sf::TempHome&, std::uint64_t batch_size = 1000) {
    Config c;
    c.watcher.claude_dir = "~/.claude";  // expanded against HOME
    c.user.user_id = "tester";
    c.collector.batch_size = batch_size;
    return c;
}

std::uint64_t run_count(const Config& c, std::shared_ptr<ingestion::BatchSender> s, bool force = false,
                        ingestion::BackfillOptions o = {}) {
    ingestion::Backfiller b(c, std::move(s), o);
    auto r = b.run(std::nullopt, force);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? r->records_sent : 0;
}

}  // namespace

TEST(Backfill, FixtureCountsAndSecondRunSendsNothing) {
    sf::TempHome home(true);
    auto expected = nlohmann::json::parse(sf::slurp(sf::expected_counts()));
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
    sf::spit(hist, first + second);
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
    sf::spit(hist, std::string(R"({"display":"a","timestamp":1})") + "\n\xff\xfe bad\n" +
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
    sf::spit(hist, lines);
    auto sender = std::make_shared<RecordingSender>();
    sender->fail_on = {1};  // the batch sent by `write` at batch_size 2 fails, the final flush succeeds
    ingestion::Backfiller b(config_for(home, 2), sender);
    auto r = b.run(std::nullopt, false);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->errors.size(), 1u);
    EXPECT_EQ(b.state().offset_for(topics::prompts, ingestion::path_text(hist)), 0u);
    EXPECT_EQ(run_count(config_for(home), std::make_shared<ingestion::NullBatchSender>()), 3u);  // read again
}

TEST(Backfill, TopicFilterAndProjectPath) {
    sf::TempHome home(true);
    ingestion::Backfiller b(config_for(home), std::make_shared<ingestion::NullBatchSender>());
    auto r = b.run(std::string("claude.prompts"), false);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->topics_processed, std::vector<std::string>{"claude.prompts"});
    EXPECT_EQ(r->records_sent, 3u);
    auto none = ingestion::Backfiller(config_for(home), std::make_shared<ingestion::NullBatchSender>())
                    .run(std::string("claude.tool_calls"), false);
    EXPECT_TRUE(none->topics_processed.empty());
    EXPECT_EQ(ingestion::Backfiller::extract_project_path("/h/.claude/projects/-p/sess/x.jsonl"),
              "/h/.claude/projects/-p");
    EXPECT_EQ(ingestion::Backfiller::extract_project_path("/elsewhere/x.jsonl"), "/elsewhere");
}

TEST(ParquetSender, OneFilePerTopicAndFailuresStayWithTheirTopic) {
    sf::TempHome home;
    auto dir = home.path() / "a" / "b";
    auto sender = ingestion::ParquetBatchSender::create(dir);
    ASSERT_TRUE(sender);
    std::vector<PromptRecord> prompts{prompt("x"), prompt("y")};
    ASSERT_TRUE((*sender)->send_batch(topics::prompts, *arrow_convert::prompts_to_batch(prompts)));
    ASSERT_TRUE((*sender)->send_batch(topics::prompts, *arrow_convert::prompts_to_batch({})));
    ASSERT_TRUE((*sender)->send_batch(topics::costs, *arrow_convert::costs_to_batch({})));
    ASSERT_TRUE((*sender)->send_batch(topics::tasks, *arrow_convert::tasks_to_batch({})));
    sf::spit(dir / "claude_prompts.parquet", "old");
    std::filesystem::create_directories(dir / ".claude_costs.parquet.tmp");  // this topic's file cannot be made
    qm::log::Capture cap("info");
    (*sender)->close();
    EXPECT_TRUE(cap.contains("claude_prompts: 2 rows → " + (dir / "claude_prompts.parquet").string()));
    EXPECT_TRUE(cap.contains("Failed to create " + (dir / "claude_costs.parquet").string()));
    EXPECT_TRUE(std::filesystem::exists(dir / "claude_tasks.parquet"));  // later topics are still written
    EXPECT_NE(sf::slurp(dir / "claude_prompts.parquet").substr(0, 4), "old");
    EXPECT_FALSE(std::filesystem::exists(dir / "claude_sessions.parquet"));
    qm::log::Capture again("info");
    (*sender)->close();
    EXPECT_TRUE(again.lines().empty());
}

TEST(Backfill, DryRunStartLeavesTheStateFile) {
    sf::TempHome home(true);
    qm::log::Capture cap("info");
    commands::run_start_backfill(config_for(home), std::make_shared<ingestion::NullBatchSender>());
    EXPECT_TRUE(cap.contains("Backfill complete: 34 records, 11 batches"));
    EXPECT_FALSE(std::filesystem::exists(home.state()));
    commands::run_start_backfill(config_for(home), std::make_shared<RecordingSender>());
    EXPECT_TRUE(std::filesystem::exists(home.state()));
}

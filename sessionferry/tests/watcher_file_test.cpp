// The file watcher's reading of one transcript: what it sends, which offsets it marks and
// records, sub-agent transcripts, partial and invalid lines, de-duplication.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <future>

#include "common/logging.hpp"
#include "flight_test_support.hpp"
#include "sessionferry/src/ingestion/backfill.hpp"
#include "sessionferry/src/ingestion/delivery_ledger.hpp"
#include "sessionferry/src/ingestion/watcher.hpp"

using namespace sf_delivery_test;
using namespace sessionferry;
using namespace sessionferry::ingestion;

namespace {

std::string user_line(const std::string& uuid) {
    return R"({"type":"user","uuid":")" + uuid +
           R"(","timestamp":"2025-06-02T10:00:00Z","message":{"role":"user","content":"hi"}})";
}

struct Fixture {
    TempDir t;
    Config config;
    std::unique_ptr<FileWatcher> watcher;
    qm::Sender<WatchItem> tx;
    qm::Receiver<WatchItem> rx;
    Fixture() {
        config.watcher.claude_dir = (t / "claude").string();
        config.user.user_id = "me";
        watcher = std::make_unique<FileWatcher>(config, t / "state.json");
        auto [a, b] = qm::channel<WatchItem>(1000);
        tx = std::move(a);
        rx = std::move(b);
    }
    fs::path projects() const { return t / "claude" / "projects"; }
    // Records and marks sent so far.
    std::pair<std::vector<records::ParsedRecord>, std::vector<OffsetMark>> drain() {
        std::vector<records::ParsedRecord> recs;
        std::vector<OffsetMark> marks;
        while (auto i = rx.try_recv()) {
            if (auto* r = std::get_if<WatchRecord>(&*i))
                recs.push_back(r->record);
            else
                marks.push_back(std::get<OffsetMark>(*i));
        }
        return {recs, marks};
    }
};

}  // namespace

TEST(WatcherFile, SendsNewCompleteLinesAndRecordsTheOffsetOnlyWhenAcknowledged) {
    Fixture f;
    auto file = f.projects() / "-p" / "s1.jsonl";
    write_file(file, user_line("a") + "\n" + user_line("b") + "\n" + user_line("c"));  // c is still being written
    ASSERT_TRUE(f.watcher->process_file(file, f.tx));
    auto [recs, marks] = f.drain();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[1].get_if<records::ConversationRecord>()->message_uuid, "b");
    EXPECT_EQ(recs[0].get_if<records::ConversationRecord>()->session_id, "s1");
    ASSERT_EQ(marks.size(), 1u);
    auto two_lines = user_line("a").size() + user_line("b").size() + 2;
    EXPECT_EQ(marks[0].topic, "claude.conversations");
    EXPECT_EQ(marks[0].offset, two_lines);
    EXPECT_EQ(f.watcher->state().offset_for("claude.conversations", file.string()), 0u);

    OffsetAcks acks;
    acks.ack(marks[0]);
    EXPECT_TRUE(f.watcher->apply_acks(acks));
    EXPECT_EQ(f.watcher->state().offset_for("claude.conversations", file.string()), two_lines);

    // The line is finished: it is read now, and nothing is read twice.
    write_file(file, "\n", true);
    ASSERT_TRUE(f.watcher->process_file(file, f.tx));
    auto [more, more_marks] = f.drain();
    ASSERT_EQ(more.size(), 1u);
    EXPECT_EQ(more[0].get_if<records::ConversationRecord>()->message_uuid, "c");
    EXPECT_EQ(more_marks.at(0).offset, fs::file_size(file));
    ASSERT_TRUE(f.watcher->process_file(file, f.tx));
    EXPECT_TRUE(f.drain().first.empty());
}

TEST(WatcherFile, SubagentTranscriptsUseTheBackfillsKeyAndTheParentSession) {
    Fixture f;
    auto file = f.projects() / "-p" / "parent-s" / "subagents" / "agent-x1.jsonl";
    write_file(file, user_line("sa") + "\n");
    ASSERT_TRUE(f.watcher->process_file(file, f.tx));
    auto [recs, marks] = f.drain();
    ASSERT_EQ(recs.size(), 2u);
    auto* c = recs[0].get_if<records::ConversationRecord>();
    EXPECT_EQ(c->session_id, "parent-s");
    EXPECT_EQ(c->is_subagent, true);
    EXPECT_EQ(c->agent_id, "x1");
    ASSERT_EQ(marks.size(), 1u);
    EXPECT_EQ(marks[0].topic, "claude.subagents");
    EXPECT_EQ(marks[0].path, file.string());
    // The summary follows the file, refreshed under its own key as the file grows.
    auto* s1 = recs[1].get_if<records::SubagentRecord>();
    ASSERT_TRUE(s1);
    EXPECT_EQ(s1->parent_session_id, "parent-s");
    EXPECT_EQ(s1->agent_id, "x1");
    EXPECT_EQ(s1->message_count, 1);
    write_file(file, user_line("sb") + "\n", true);
    ASSERT_TRUE(f.watcher->process_file(file, f.tx));
    auto [more, _] = f.drain();
    ASSERT_EQ(more.size(), 2u);
    EXPECT_EQ(more[0].get_if<records::ConversationRecord>()->message_uuid, "sb");
    EXPECT_EQ(more[1].get_if<records::SubagentRecord>()->message_count, 2);
}

TEST(WatcherFile, AnInvalidLineIsSkippedWithAWarning) {
    Fixture f;
    qm::log::Capture cap("warn");
    auto file = f.projects() / "-p" / "s2.jsonl";
    write_file(file, user_line("ok-1") + "\n\xff\xfe broken\n" + user_line("ok-2") + "\n");
    ASSERT_TRUE(f.watcher->process_file(file, f.tx));
    auto [recs, marks] = f.drain();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(marks.at(0).offset, fs::file_size(file));
    EXPECT_TRUE(cap.contains("line is not valid UTF-8"));

    // A FIFO named like a transcript would block a reader that opened it.
    auto fifo = f.projects() / "-p" / "pipe.jsonl";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto r = f.watcher->process_file(fifo, f.tx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "not a regular file");
}

TEST(WatcherFile, AShorterFileIsReadFromItsStartAndOldMarksNoLongerCount) {
    Fixture f;
    qm::log::Capture cap("warn");
    auto file = f.projects() / "-p" / "s5.jsonl";
    write_file(file, user_line("old-1") + "\n" + user_line("old-2") + "\n");
    ASSERT_TRUE(f.watcher->process_file(file, f.tx));
    auto old_mark = f.drain().second.at(0);
    write_file(file, user_line("new") + "\n");  // replaced, shorter
    ASSERT_TRUE(f.watcher->process_file(file, f.tx));
    auto [recs, marks] = f.drain();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].get_if<records::ConversationRecord>()->message_uuid, "new");
    EXPECT_TRUE(cap.contains("is shorter than what was read of it; reading it again from the start"));
    OffsetAcks acks;
    acks.ack(old_mark);  // delivered, but for the old content
    EXPECT_FALSE(f.watcher->apply_acks(acks));
    acks.ack(marks.at(0));
    EXPECT_TRUE(f.watcher->apply_acks(acks));
    EXPECT_EQ(f.watcher->state().offset_for("claude.conversations", file.string()), fs::file_size(file));
}

// What follows a delivered file: by its head and identity a replaced or truncated file is read
// from its start, a renamed one goes on where it was, and one that only grew sends what is new.
TEST(WatcherFile, ReplacedTruncatedAndRenamedFilesAreToldApartFromGrownOnes) {
    auto lines = [](std::string_view p, int n) {
        std::string out;
        for (int i = 1; i <= n; ++i) out += user_line(std::string(p) + std::to_string(i)) + "\n";
        return out;
    };
    struct Case {
        const char* name;
        std::function<fs::path(const fs::path& file)> change;  // returns the file to read next
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"grown",
         [&](const fs::path& f) {
             write_file(f, lines("a", 5).substr(lines("a", 3).size()), true);
             return f;
         },
         {"a4", "a5"}},
        {"rewritten in place, longer",
         [&](const fs::path& f) {
             write_file(f, lines("b", 5));
             return f;
         },
         {"b1", "b2", "b3", "b4", "b5"}},
        {"replaced through a rename, longer",
         [&](const fs::path& f) {
             write_file(f.string() + ".tmp", lines("c", 4));
             fs::rename(f.string() + ".tmp", f);
             return f;
         },
         {"c1", "c2", "c3", "c4"}},
        {"truncated, then grown past the old end",
         [&](const fs::path& f) {
             fs::resize_file(f, 0);
             write_file(f, lines("d", 4), true);
             return f;
         },
         {"d1", "d2", "d3", "d4"}},
        // Its first lines kept: what follows them was written after the cut, wherever it ends.
        {"cut, then grown back to its old length",
         [&](const fs::path& f) {
             fs::resize_file(f, lines("a", 2).size());
             write_file(f, user_line("b1") + "\n", true);
             return f;
         },
         {"b1"}},
        {"cut, then grown past the old end",
         [&](const fs::path& f) {
             fs::resize_file(f, lines("a", 1).size());
             write_file(f, lines("b", 4), true);
             return f;
         },
         {"b1", "b2", "b3", "b4"}},
        // The line the cut went through holds what follows it up to its line feed.
        {"cut inside a line, then grown",
         [&](const fs::path& f) {
             fs::resize_file(f, lines("a", 2).size() + 5);
             write_file(f, lines("b", 2), true);
             return f;
         },
         {"b2"}},
        {"renamed",
         [&](const fs::path& f) {
             auto to = f.parent_path() / "moved.jsonl";
             fs::rename(f, to);
             return to;
         },
         {}},
        {"renamed, then grown",
         [&](const fs::path& f) {
             auto to = f.parent_path().parent_path() / "-q" / "moved.jsonl";
             fs::create_directories(to.parent_path());
             fs::rename(f, to);
             write_file(to, user_line("e4") + "\n", true);
             return to;
         },
         {"e4"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        auto file = f.projects() / "-p" / "s7.jsonl";
        write_file(file, lines("a", 3));
        ASSERT_TRUE(f.watcher->process_file(file, f.tx));
        OffsetAcks acks;
        acks.ack(f.drain().second.at(0));
        ASSERT_TRUE(f.watcher->apply_acks(acks));

        auto next = c.change(file);
        ASSERT_TRUE(f.watcher->process_file(next, f.tx));
        auto [recs, marks] = f.drain();
        std::vector<std::string> got;
        for (const auto& r : recs) got.push_back(r.get_if<records::ConversationRecord>()->message_uuid);
        EXPECT_EQ(got, c.expected);
        for (const auto& m : marks) acks.ack(m);
        (void)f.watcher->apply_acks(acks);
        EXPECT_EQ(f.watcher->state().offset_for("claude.conversations", next.string()), fs::file_size(next));
        if (next != file) {
            // The old name is forgotten; a new file there is new content.
            EXPECT_EQ(f.watcher->state().offset_for("claude.conversations", file.string()), 0u);
            write_file(file, user_line("z1") + "\n");
            ASSERT_TRUE(f.watcher->process_file(file, f.tx));
            EXPECT_EQ(f.drain().first.size(), 1u);
        }
    }
}

// Lines read before a cut are still on their way when the watcher finds the file cut and grown
// again: their acknowledgements still count, but only up to the cut, and the new lines are
// sent once. The cut is told once.
TEST(WatcherFile, MarksReadBeforeACutCountUpToItAndTheNewLinesFollow) {
    Fixture f;
    qm::log::Capture cap("info");
    auto file = f.projects() / "-p" / "s8.jsonl";
    std::string six;
    for (int i = 1; i <= 6; ++i) six += user_line("a" + std::to_string(i)) + "\n";
    auto cut = six.find("\n", six.find("a4")) + 1;
    write_file(file, six.substr(0, cut));
    ASSERT_TRUE(f.watcher->process_file(file, f.tx));
    OffsetAcks acks;
    acks.ack(f.drain().second.at(0));
    ASSERT_TRUE(f.watcher->apply_acks(acks));
    write_file(file, six.substr(cut), true);
    ASSERT_TRUE(f.watcher->process_file(file, f.tx));
    auto before = f.drain().second.at(0);  // not acknowledged yet
    fs::resize_file(file, cut);
    ASSERT_TRUE(f.watcher->process_file(file, f.tx));  // seen cut before it grows again
    EXPECT_TRUE(f.drain().first.empty());
    write_file(file, user_line("b1") + "\n", true);
    ASSERT_TRUE(f.watcher->process_file(file, f.tx));
    auto [recs, marks] = f.drain();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].get_if<records::ConversationRecord>()->message_uuid, "b1");
    acks.ack(before);
    (void)f.watcher->apply_acks(acks);
    EXPECT_EQ(f.watcher->state().offset_for("claude.conversations", file.string()), cut);
    acks.ack(marks.at(0));
    EXPECT_TRUE(f.watcher->apply_acks(acks));
    EXPECT_EQ(f.watcher->state().offset_for("claude.conversations", file.string()), fs::file_size(file));
    write_file(file, user_line("b2") + "\n", true);
    ASSERT_TRUE(f.watcher->process_file(file, f.tx));
    recs = f.drain().first;
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].get_if<records::ConversationRecord>()->message_uuid, "b2");
    auto told = cap.lines();
    EXPECT_EQ(std::count_if(told.begin(), told.end(),
                            [](const std::string& l) { return l.find(" was cut at byte ") != std::string::npos; }),
              1);
}

// A generation read after a cut is held back, topic by topic, by what the generation before it
// read below the cut and is still on its way; what it read past the cut holds nothing.
TEST(WatcherFile, RecordsReadBeforeACutHoldTheFileUntilTheyAreConfirmed) {
    auto before = std::make_shared<SourceFile>();
    before->key = "/t.jsonl";
    before->topic = records::topics::conversations;
    auto after = std::make_shared<SourceFile>(*before);
    after->generation = 1;
    after->cut_from = before;
    after->cut_at = 100;
    DeliveryLedger ledger;
    for (auto [start, end] : {std::pair{40, 60}, std::pair{120, 140}})
        ledger.buffered(records::topics::tool_calls, Origin{before, std::uint64_t(start), std::uint64_t(end)});
    ledger.read_to(before, 140);
    ledger.buffered(records::topics::conversations, Origin{after, 100, 130});
    ledger.read_to(after, 130);
    using Lagging = std::map<std::string, std::uint64_t, std::less<>>;
    auto lagging_of = [&](const SourceRef& s) {
        for (auto& a : ledger.take_advanced())
            if (a.file == s) return a.lagging;
        return Lagging{};
    };
    const std::string conversations(records::topics::conversations), tool_calls(records::topics::tool_calls);
    EXPECT_EQ(lagging_of(after), (Lagging{{conversations, 100}, {tool_calls, 40}}));
    // The record below the cut is confirmed: only the later generation's own record holds it.
    ledger.settled(records::topics::tool_calls, std::vector<Origin>{{before, 40, 60}}, nullptr);
    EXPECT_EQ(lagging_of(after), (Lagging{{conversations, 100}}));
}

TEST(WatcherFile, AHeldTopicKeepsItsPlaceAndAnotherRunSendsOnlyIt) {
    Fixture f;
    auto file = f.projects() / "-p" / "s6.jsonl";
    std::string start =
        R"({"type":"progress","timestamp":"2025-06-02T10:00:00Z","data":{"type":"hook_progress","hookEvent":"SessionStart"}})";
    write_file(file, start + "\n" + user_line("c-1") + "\n");
    ASSERT_TRUE(f.watcher->process_file(file, f.tx));
    auto [recs, marks] = f.drain();
    ASSERT_EQ(recs.size(), 2u);
    OffsetAcks acks;
    acks.ack(marks.at(0), {"claude.sessions"});  // the server refused the session record
    ASSERT_TRUE(f.watcher->apply_acks(acks));
    ASSERT_TRUE(f.watcher->state().save(f.t / "state.json"));

    FileWatcher next(f.config, f.t / "state.json");
    auto acks2 = std::make_shared<OffsetAcks>();
    qm::StopSource stop;
    std::thread th([&] { (void)next.watch(f.tx, acks2, stop.get_token()); });
    std::vector<records::ParsedRecord> again;
    ASSERT_TRUE(eventually([&] {
        while (auto i = f.rx.try_recv())
            if (auto* r = std::get_if<WatchRecord>(&*i)) again.push_back(r->record);
        return !again.empty();
    }));
    stop.request_stop();
    acks2->close();
    th.join();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_TRUE(again[0].get_if<records::SessionRecord>());
}

TEST(WatcherFile, AResultReadBeforeTheEarlierLinesAreConfirmedStillGetsItsCallAfterACrash) {
    Fixture f;
    auto file = f.projects() / "-p" / "s8.jsonl";
    std::string use =
        R"({"type":"assistant","uuid":"use-x","timestamp":"2025-06-02T10:00:00Z","message":{"role":"assistant","content":[{"type":"tool_use","id":"toolu_x","name":"Bash","input":{"command":"sleep 60"}}]}})";
    std::string result =
        R"({"type":"user","uuid":"res-x","timestamp":"2025-06-02T10:01:00Z","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_x","content":"done"}]}})";
    write_file(file, use + "\n" + user_line("c-0") + "\n");
    // The consumer's side: what it was handed, and the offsets it acknowledges once confirmed.
    DeliveryLedger ledger;
    std::vector<Origin> handed;
    auto hand_over = [&] {
        while (auto i = f.rx.try_recv()) {
            if (auto* r = std::get_if<WatchRecord>(&*i)) {
                ledger.buffered(r->record.topic(), r->origin);
                handed.push_back(r->origin);
            } else {
                auto& m = std::get<OffsetMark>(*i);
                ledger.read_to(m.file, m.offset, m.open_call);
            }
        }
    };
    ASSERT_TRUE(f.watcher->process_file(file, f.tx));
    hand_over();
    ASSERT_EQ(handed.size(), 2u);
    // The result is read while the first two lines are still on their way; those are then
    // confirmed, and the process dies before the call is.
    write_file(file, result + "\n", true);
    ASSERT_TRUE(f.watcher->process_file(file, f.tx));
    ledger.settled("claude.conversations", handed, nullptr);
    OffsetAcks acks;
    for (auto& a : ledger.take_advanced())
        acks.ack(
            OffsetMark{std::string(a.file->topic), a.file->key, a.least(), a.file->generation, a.file, a.open_call},
            a.held);
    ASSERT_TRUE(f.watcher->apply_acks(acks));
    ASSERT_TRUE(f.watcher->state().save(f.t / "state.json"));

    FileWatcher next(f.config, f.t / "state.json");
    auto [tx, rx] = qm::channel<WatchItem>(100);
    auto acks2 = std::make_shared<OffsetAcks>();
    qm::StopSource stop;
    std::thread th([&] { (void)next.watch(tx, acks2, stop.get_token()); });
    std::vector<records::ParsedRecord> again;
    bool marked = false;
    EXPECT_TRUE(eventually([&] {
        while (auto i = rx.try_recv()) {
            if (auto* r = std::get_if<WatchRecord>(&*i))
                again.push_back(r->record);
            else
                marked = true;
        }
        return marked;
    }));
    stop.request_stop();
    acks2->close();
    th.join();
    // The call, with its result, and nothing sent twice.
    ASSERT_EQ(again.size(), 1u);
    auto* call = again[0].get_if<records::ToolCallRecord>();
    ASSERT_TRUE(call);
    EXPECT_EQ(call->tool_use_id, "toolu_x");
    EXPECT_EQ(call->tool_result_content, "done");
}

TEST(WatcherFile, AToolUseThatComesAgainIsOpenFromItsLatestLine) {
    Fixture f;
    auto file = f.projects() / "-p" / "s9.jsonl";
    std::string use =
        R"({"type":"assistant","uuid":"u","timestamp":"2025-06-02T10:00:00Z","message":{"role":"assistant","content":[{"type":"tool_use","id":"toolu_r","name":"Bash","input":{"command":"ls"}}]}})";
    std::string other =
        R"({"type":"assistant","uuid":"o","timestamp":"2025-06-02T10:00:00Z","message":{"role":"assistant","content":[{"type":"tool_use","id":"toolu_o","name":"Read","input":{}}]}})";
    auto result = [](const char* id) {
        return std::string(
                   R"({"type":"user","uuid":"r","timestamp":"2025-06-02T10:00:01Z","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":")") +
               id + R"(","content":"ok"}]}})";
    };
    // The same lines again, as a copied session has them: only the last use is still open.
    std::string text = use + "\n" + user_line("c") + "\n" + use + "\n" + other + "\n" + result("toolu_o") + "\n";
    write_file(file, text);
    ASSERT_TRUE(f.watcher->process_file(file, f.tx));
    auto [recs, marks] = f.drain();
    ASSERT_EQ(marks.size(), 1u);
    EXPECT_EQ(marks[0].open_call, use.size() + user_line("c").size() + 2);
    // Its result closes it: nothing is open.
    write_file(file, result("toolu_r") + "\n", true);
    ASSERT_TRUE(f.watcher->process_file(file, f.tx));
    auto [more, more_marks] = f.drain();
    ASSERT_EQ(more_marks.size(), 1u);
    EXPECT_FALSE(more_marks[0].open_call);
}

TEST(WatcherFile, WatchStartsWithWhatGrewMeanwhileAndRefusesADamagedState) {
    Fixture f;
    auto file = f.projects() / "-p" / "s7.jsonl";
    write_file(file, user_line("sent-before") + "\n" + user_line("while-away") + "\n");
    state::BackfillState st;
    st.set_offset("claude.conversations", file.string(), user_line("sent-before").size() + 1);
    ASSERT_TRUE(st.save(f.t / "state.json"));
    auto acks = std::make_shared<OffsetAcks>();
    qm::StopSource stop;
    std::thread th([&] { (void)f.watcher->watch(f.tx, acks, stop.get_token()); });
    std::vector<records::ParsedRecord> got;
    ASSERT_TRUE(eventually(
        [&] {
            while (auto i = f.rx.try_recv())
                if (auto* r = std::get_if<WatchRecord>(&*i)) got.push_back(r->record);
            return !got.empty();
        },
        2s));
    stop.request_stop();
    acks->close();
    th.join();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].get_if<records::ConversationRecord>()->message_uuid, "while-away");

    write_file(f.t / "state.json", "{\"topics\": ");
    FileWatcher damaged(f.config, f.t / "state.json");
    auto r = damaged.watch(f.tx, std::make_shared<OffsetAcks>(), qm::StopSource().get_token());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("Failed to load " + (f.t / "state.json").string())) << r.error().message;
    EXPECT_EQ(read_file(f.t / "state.json"), "{\"topics\": ");
}

TEST(WatcherFile, DuplicatesInOneProcessAreSentOnce) {
    Fixture f;
    auto a = f.projects() / "-p" / "s3.jsonl";
    auto b = f.projects() / "-p" / "copy" / "s3.jsonl";
    std::string no_id = R"({"type":"user","timestamp":"2025-06-02T10:00:00Z","message":{"role":"user","content":"x"}})";
    write_file(a, user_line("dup") + "\n" + no_id + "\n");
    write_file(b, user_line("dup") + "\n" + no_id + "\n");
    ASSERT_TRUE(f.watcher->process_file(a, f.tx));
    ASSERT_TRUE(f.watcher->process_file(b, f.tx));
    auto [recs, marks] = f.drain();
    EXPECT_EQ(recs.size(), 3u);  // the second "dup" is dropped; records without an id always pass
    EXPECT_EQ(marks.size(), 2u);
}

TEST(WatcherFile, DedupTrackerEvictsTheOldestHalf) {
    DedupTracker d(100000);
    for (int i = 0; i < 100000; ++i) d.mark_seen("s", std::to_string(i));
    d.mark_seen("s", "new");
    EXPECT_EQ(d.size(), 50001u);
    EXPECT_FALSE(d.is_duplicate("s", "0"));
    EXPECT_FALSE(d.is_duplicate("s", "49999"));
    EXPECT_TRUE(d.is_duplicate("s", "50000"));
    EXPECT_TRUE(d.is_duplicate("s", "new"));

    records::SessionRecord s;
    s.session_id = "x";
    s.event_type = "start";
    EXPECT_EQ(extract_dedup_key(s), (std::pair<std::string, std::string>{"x", "session-start@0"}));
    // A resumed session starts again: each start is kept.
    auto resumed = s;
    resumed.ts += std::chrono::seconds(5);
    EXPECT_NE(extract_dedup_key(resumed), extract_dedup_key(s));
    records::ConversationRecord c;
    EXPECT_FALSE(extract_dedup_key(c));
    EXPECT_FALSE(extract_dedup_key(records::CostRecord{}));
}

TEST(WatcherFile, WatchIgnoresOtherExtensionsAndSavesAcknowledgedOffsetsOnStop) {
    Fixture f;
    fs::create_directories(f.projects() / "-p");
    auto acks = std::make_shared<OffsetAcks>();
    qm::StopSource stop;
    std::promise<qm::Result<void>> result;
    qm::log::Capture cap("info");
    std::thread th([&] { result.set_value(f.watcher->watch(f.tx, acks, stop.get_token())); });
    // Written once the watch is in place.
    ASSERT_TRUE(eventually([&] { return cap.contains("for JSONL changes"); }));
    write_file(f.projects() / "-p" / "notes.txt", "x\n");
    write_file(f.projects() / "-p" / "meta.json", "{}\n");
    auto file = f.projects() / "-p" / "s4.jsonl";
    write_file(file, user_line("w-1") + "\n");
    std::vector<WatchItem> got;
    ASSERT_TRUE(eventually([&] {
        while (auto i = f.rx.try_recv()) got.push_back(std::move(*i));
        return got.size() >= 2;
    }));
    ASSERT_EQ(got.size(), 2u);
    auto mark = std::get<OffsetMark>(got[1]);
    EXPECT_EQ(mark.path, file.string());
    // The consumer acknowledges and ends; the watcher saves on its way out.
    stop.request_stop();
    acks->ack(mark);
    acks->close();
    f.tx.reset();
    th.join();
    EXPECT_TRUE(result.get_future().get());
    auto saved = state::BackfillState::load(f.t / "state.json");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->offset_for("claude.conversations", file.string()), fs::file_size(file));
}

TEST(WatcherFile, NamesThatAreNotUtf8GetEntriesOfTheirOwn) {
    Fixture f;
    auto a = f.projects() / "-p" / "s1\xff.jsonl";
    auto b = f.projects() / "-p" / "s1\xfe.jsonl";
    write_file(a, user_line("na") + "\n");
    write_file(b, user_line("nb") + "\n");
    EXPECT_NE(path_text(a), path_text(b));
    EXPECT_EQ(path_text(a), (f.projects() / "-p").string() + "/s1\\xFF.jsonl");
    EXPECT_EQ(path_text(f.projects() / "plain-\u00e9.jsonl"), (f.projects() / "plain-\u00e9.jsonl").string());
    OffsetAcks acks;
    for (const auto& p : {a, b}) {
        ASSERT_TRUE(f.watcher->process_file(p, f.tx));
        for (auto& m : f.drain().second) acks.ack(m);
    }
    ASSERT_TRUE(f.watcher->apply_acks(acks));
    EXPECT_EQ(f.watcher->state().offset_for("claude.conversations", path_text(a)), fs::file_size(a));
    EXPECT_EQ(f.watcher->state().offset_for("claude.conversations", path_text(b)), fs::file_size(b));
    // Read again: nothing is sent twice.
    ASSERT_TRUE(f.watcher->process_file(a, f.tx));
    EXPECT_TRUE(f.drain().first.empty());
}

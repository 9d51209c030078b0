/*
 * Exercises how log sources are found on disk, split into lines and resumed. The common thread is
 * a byte offset on a line boundary: the reader returns it, and the planner takes a stored one and
 * either keeps it or resets it to zero. A fingerprint of the file's first bytes tells a file that
 * grew from one that was rewritten. Files are written into temporary directories, so the expected
 * offsets can be added up from the literals.
 */
#include "src/ingest/source_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/logging.hpp"
#include "src/ingest/codex_sync.hpp"
#include "src/ingest/file_registry.hpp"
#include "src/ingest/tests/sync_test_support.hpp"

using namespace ingest;
using namespace ingest::orchestrator;
using namespace ingest_test;

namespace {

// The two vectors run in parallel: ends[i] is the offset just past lines[i], counted from the
// start of the file and not from where the read began.
struct Lines {
    std::vector<std::string> lines;
    std::vector<std::uint64_t> ends;
    qm::Result<std::uint64_t> offset = 0;
};

Lines read(const fs::path& p, std::uint64_t start = 0, LineFormat format = LineFormat::text) {
    Lines l;
    l.offset = read_complete_lines(p, start, "Error reading line, stopping", format,
                                   [&](std::string_view line, std::uint64_t end) {
                                       // The callback receives a view, so the text is copied to
                                       // stay valid after the reader has moved on.
                                       l.lines.emplace_back(line);
                                       l.ends.push_back(end);
                                   });
    return l;
}

}  // namespace

TEST(LineReader, CompleteLinesOnly) {
    TempDir tmp;
    auto p = tmp.path() / "s.jsonl";
    write_file(p, "one\ntwo\nhalf");
    auto l = read(p);
    ASSERT_TRUE(l.offset);
    // "one\n" and "two\n" take 4 bytes each, so the offset is 8. The unfinished "half" is neither
    // delivered nor counted.
    EXPECT_EQ(*l.offset, 8u);
    EXPECT_EQ(l.lines, (std::vector<std::string>{"one\n", "two\n"}));
    EXPECT_EQ(l.ends, (std::vector<std::uint64_t>{4, 8}));

    append(p, " line\n");
    // Resuming at 8 picks up "half" together with the appended " line\n": 10 bytes, ending at 18.
    l = read(p, 8);
    EXPECT_EQ(l.lines, (std::vector<std::string>{"half line\n"}));
    EXPECT_EQ(*l.offset, 18u);

    l = read(p, 18);
    EXPECT_TRUE(l.lines.empty());
    EXPECT_EQ(*l.offset, 18u);
    l = read(p, 1000);  // past the end: nothing, no error
    EXPECT_EQ(*l.offset, 1000u);
}

TEST(LineReader, LongLinesAcrossBuffers) {
    TempDir tmp;
    auto p = tmp.path() / "s.jsonl";
    std::string big(50000, 'x');
    write_file(p, big + "\n" + "y\n");
    auto l = read(p);
    ASSERT_EQ(l.lines.size(), 2u);
    // Lines keep their newline: 50000 + 1 bytes here, and "y\n" brings the offset to 50003.
    EXPECT_EQ(l.lines[0].size(), 50001u);
    EXPECT_EQ(*l.offset, 50003u);
}

TEST(LineReader, InvalidUtf8LineIsSkippedNotStuck) {
    TempDir tmp;
    auto p = tmp.path() / "s.jsonl";
    // The literal is split after \xfe because a following 'd' is a hex digit and would become part
    // of the escape.
    write_file(p,
               "good\nba\xff\xfe"
               "d\nafter\nhalf\xff");
    qm::log::Capture cap("warn");
    auto l = read(p);
    EXPECT_EQ(l.lines, (std::vector<std::string>{"good\n", "after\n"}));
    // 5 bytes for "good\n", 6 for the bad line and 6 for "after\n" make 17. The bad line is
    // counted, so the next read does not meet it again; the unfinished tail is not.
    EXPECT_EQ(*l.offset, 17u);
    EXPECT_TRUE(cap.contains("Skipping line that is not valid UTF-8"));
    EXPECT_TRUE(cap.contains("offset=5"));
    EXPECT_TRUE(cap.contains(p.string()));
}

TEST(LineReader, JsonLineNestedTooDeeplyIsSkippedWithAWarning) {
    TempDir tmp;
    auto p = tmp.path() / "s.jsonl";
    // The brackets are balanced, so only the depth of 50000, against a limit of 512, sets this
    // line apart.
    const std::string deep = std::string(50000, '[') + std::string(50000, ']');
    write_file(p, "{\"a\":1}\n" + deep + "\n{\"b\":2}\n");
    qm::log::Capture cap("warn");
    auto l = read(p, 0, LineFormat::json);
    EXPECT_EQ(l.lines, (std::vector<std::string>{"{\"a\":1}\n", "{\"b\":2}\n"}));
    // The skipped line still advances the offset, which reaches the end of the file.
    EXPECT_EQ(*l.offset, fs::file_size(p));
    EXPECT_TRUE(cap.contains("Skipping JSON line nested too deeply path=" + p.string() + " offset=8 limit=512"));
    // Text logs keep such a line: brackets are text there.
    EXPECT_EQ(read(p).lines.size(), 3u);
}

TEST(LineReader, OpenError) {
    auto l = read("/nonexistent/q.jsonl");
    ASSERT_FALSE(l.offset);
    // rfind with position 0 can only match at the start, so this is a prefix check that leaves the
    // system's own error text open.
    EXPECT_EQ(l.offset.error().message.rfind("Failed to open /nonexistent/q.jsonl: ", 0), 0u);
}

TEST(HeadFingerprint, HashAndText) {
    TempDir tmp;
    auto p = tmp.path() / "f";
    write_file(p, "0123456789");
    // Hashing zero bytes gives the FNV-1a starting value. Asking for 11 bytes of a 10-byte file
    // gives no value, rather than a hash of what is there.
    EXPECT_EQ(head_fingerprint(p, 0), 0xcbf29ce484222325ULL);
    EXPECT_FALSE(head_fingerprint(p, 11));
    EXPECT_FALSE(head_fingerprint(tmp.path() / "missing", 1));
    // FNV-1a 64 of "a" is af63dc4c8601ec8c.
    write_file(tmp.path() / "a", "a");
    // The text form is the number of bytes hashed, a colon and the hash in hex. The count stops at
    // 4096 for larger files, and an empty file has no fingerprint.
    EXPECT_EQ(head_fingerprint_text(tmp.path() / "a"), "1:af63dc4c8601ec8c");
    EXPECT_EQ(head_fingerprint_text(p)->substr(0, 3), "10:");
    write_file(tmp.path() / "big", std::string(1 << 20, 'z'));
    EXPECT_EQ(head_fingerprint_text(tmp.path() / "big")->substr(0, 5), "4096:");
    write_file(tmp.path() / "empty", "");
    EXPECT_FALSE(head_fingerprint_text(tmp.path() / "empty"));
}

TEST(Discovery, KindsAndSessionIds) {
    TempDir tmp;
    const auto& c = tmp.path();
    for (const char* f :
         {"projects/p/s.jsonl", "projects/p/s/subagents/agent-1.jsonl", "projects/p/s/subagents/deeper/agent-2.jsonl",
          "projects/p/notes.txt", "debug/abc.txt", "debug/abc.log", "todos/.json", "todos/t1-agent-t1.json",
          "file-history/fs/0a1b@v2", "file-history/fs/0a1b", "tasks/ts/1.json", "plans/plan-a.md", "telemetry/ev.json"})
        write_file(c / f, "x\n");

    auto sources = discover_sources(c);
    std::vector<std::string> found;
    for (const auto& s : sources)
        found.push_back(std::string(kind_name(s.kind)) + " " + fs::relative(s.path, c).string() + " " +
                        s.session_id.value_or("-"));
    // Only the list of descriptions is sorted; sources keeps discovery order for the check on its
    // front element below.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found,
              (std::vector<std::string>{"ClaudeSession projects/p/s.jsonl -", "DebugLog debug/abc.txt abc",
                                        "FileHistory file-history/fs/0a1b@v2 fs", "Plans plans/plan-a.md -",
                                        "Subagent projects/p/s/subagents/agent-1.jsonl s", "Tasks tasks/ts/1.json ts",
                                        "Telemetry telemetry/ev.json -", "Todos todos/t1-agent-t1.json -"}));
    EXPECT_EQ(sources.front().kind, SourceKind::ClaudeSession);  // projects come first
    EXPECT_TRUE(discover_sources(c / "missing").empty());
}

TEST(Discovery, LinkCycleEndsTheWalk) {
    TempDir tmp;
    write_file(tmp.path() / "projects/p/s.jsonl", "x\n");
    // The link leads back to an ancestor, so a walk that followed it would find s.jsonl again
    // under ever longer paths. Only the direct path may be reported.
    fs::create_directory_symlink(tmp.path() / "projects", tmp.path() / "projects/p/loop");
    auto sources = discover_sources(tmp.path());
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(sources[0].path, tmp.path() / "projects/p/s.jsonl");

    write_file(tmp.path() / "codex/sessions/2025/rollout-a.jsonl", "x\n");
    fs::create_directory_symlink(tmp.path() / "codex/sessions", tmp.path() / "codex/sessions/2025/loop");
    std::vector<SourceFile> rollouts;
    discover_codex_rollouts(tmp.path() / "codex", rollouts);
    ASSERT_EQ(rollouts.size(), 1u);
    EXPECT_EQ(rollouts[0].path, tmp.path() / "codex/sessions/2025/rollout-a.jsonl");
}

TEST(Discovery, ModifiedTimeText) {
    using namespace std::chrono;
    EXPECT_EQ(format_modified_time(Timestamp{sys_days{2025y / 3 / 4}} + 5h + 6min + 7s + 900ms),
              "2025-03-04 05:06:07+00");
    // The 900 ms above are cut off, not rounded, and a time before the epoch is shown as the epoch
    // itself.
    EXPECT_EQ(format_modified_time(Timestamp{} - 1s), "1970-01-01 00:00:00+00");
}

TEST(ReadPlan, DecidesPerFile) {
    TempDir tmp;
    auto p = tmp.path() / "projects" / "s.jsonl";
    write_file(p, std::string(5000, 'a'));
    auto src = *stat_source(SourceKind::ClaudeSession, p);
    const std::string mod = format_modified_time(src.modified);
    const auto fp = *head_fingerprint_text(p);

    // An entry holds size, modified time, offset and head fingerprint, compared with a file of
    // 5000 bytes. Size, time and offset all match only in the first case, so only that one is
    // skipped. A fingerprint that cannot be parsed, or covers 9000 bytes of a 5000-byte file, is
    // ignored and the offset kept. "+16:" does parse, so it is compared, differs and sends the
    // read back to 0.
    struct Case {
        std::string name;
        RegistryEntry entry;
        ReadPlan::Action action;
        std::uint64_t offset;
        std::string warning;
    } cases[] = {
        {"unchanged", {5000, mod, 5000, fp}, ReadPlan::Action::Skip, 0, ""},
        {"grown, same head", {4000, mod, 3990, fp}, ReadPlan::Action::Read, 3990, ""},
        {"other second", {5000, "2020-01-01 00:00:00+00", 4990, fp}, ReadPlan::Action::Read, 4990, ""},
        {"no stored head", {4000, mod, 3990, std::nullopt}, ReadPlan::Action::Read, 3990, ""},
        {"unparsable head", {4000, mod, 3990, "x:1"}, ReadPlan::Action::Read, 3990, ""},
        {"head longer than file", {4000, mod, 3990, "9000:0000000000000000"}, ReadPlan::Action::Read, 3990, ""},
        {"shrank below offset", {4000, mod, 6000, fp}, ReadPlan::Action::Read, 0, "shrank below saved offset"},
        {"shrank below size", {6000, mod, 100, fp}, ReadPlan::Action::Read, 0, "shrank below registered size"},
        {"head changed",
         {4000, mod, 3990, "+16:0123456789abcdef"},
         ReadPlan::Action::Read,
         0,
         "head fingerprint changed"},
    };
    for (const auto& c : cases) {
        // A new capture for each case keeps an earlier warning from satisfying or spoiling a later
        // check.
        qm::log::Capture cap("warn");
        auto plan = plan_read(src, &c.entry, mod);
        EXPECT_EQ(plan.action, c.action) << c.name;
        EXPECT_EQ(plan.start_offset, c.offset) << c.name;
        EXPECT_FALSE(plan.is_new || plan.replace) << c.name;
        if (c.warning.empty())
            EXPECT_TRUE(cap.lines().empty()) << c.name;
        else
            EXPECT_TRUE(cap.contains(c.warning)) << c.name;
    }
    EXPECT_TRUE(plan_read(src, nullptr, mod).is_new);

    auto todo = src;
    todo.kind = SourceKind::Todos;
    RegistryEntry changed{1, mod, 0, std::nullopt};
    auto plan = plan_read(todo, &changed, mod);
    EXPECT_TRUE(plan.replace);
    EXPECT_EQ(plan.start_offset, 0u);
}

TEST(Transcript, SessionAndProjectFromPath) {
    EXPECT_EQ(transcript_session_id("/h/.claude/projects/-h-p/abc.jsonl"), "abc");
    EXPECT_EQ(transcript_project("/h/.claude/projects/-h-p/abc.jsonl"), "-h-p");
    EXPECT_EQ(transcript_project("/h/elsewhere/abc.jsonl"), "unknown");
    // A file name that is not valid UTF-8 yields "unknown" instead of bad bytes.
    EXPECT_EQ(transcript_session_id("/h/projects/p/\xff.jsonl"), "unknown");
}
